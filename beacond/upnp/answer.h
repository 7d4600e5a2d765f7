#pragma once

#include <string_view>

#include "beacond/upnp/device_record.h"

namespace beacond {

// Sends length bytes (if length > 0) with one send() that never waits (what
// the socket cannot take at once is not sent); closes the connection and
// frees the slot when close_flag is not 0. Returns what send() returned, or
// -1 when nothing was sent.
int send_and_close(http_session* session, const char* data, int length, int close_flag);

// Sends a whole fixed answer and closes the connection; every request gets
// one answer at most.
void answer_and_close(http_session* session, std::string_view text);

}  // namespace beacond

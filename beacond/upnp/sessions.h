#pragma once

#include <sys/select.h>

#include <cstdint>

#include "beacond/http/http_message.h"
#include "beacond/upnp/device_record.h"

namespace beacond {

// Answers a request for the presentation URL on the session and closes it.
using presentation_hook = void (*)(http_session* session, http_message* message);
// Installed by the program; null answers such requests with 404.
extern presentation_hook presentation_handler;

// The HTTP server's share of device_pre_select: watches busy slots and, while
// a slot is free, the listening socket (unless accepting rests after running
// out of descriptors); with every slot busy it lowers *block_ms to 1.
void sessions_pre_select(upnp_device* device, fd_set* read_set, fd_set* except_set,
                         std::int32_t* block_ms);

// The HTTP server's share of device_post_select: accepts one waiting
// connection into the lowest free slot and serves the busy ones. Never waits.
void sessions_post_select(upnp_device* device, fd_set* read_set, fd_set* except_set);

// Releases what the slots still hold (messages, body buffers).
void sessions_destroy(upnp_device* device);

}  // namespace beacond

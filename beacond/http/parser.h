#pragma once

#include <cstdint>

#include "beacond/http/http_message.h"

namespace beacond {

// Parses buffer[start, end) in place: writes NUL bytes behind the method, path,
// names and values, and into buffer[end] when the range does not end with a
// line break, so one writable byte must follow the range. Returns nullptr for
// a malformed block (header line without a colon, too few words on the first
// line, empty range). The message and its header records are one allocation.
[[nodiscard]] http_message* parse_http_message(char* buffer, std::int32_t start, std::int32_t end);

// Frees the message, its header records, and the texts its flags say it owns.
// Records and owned texts are released with std::free, each text on its own,
// so whoever builds a message by hand allocates them with malloc.
void free_http_message(http_message* message);

}  // namespace beacond

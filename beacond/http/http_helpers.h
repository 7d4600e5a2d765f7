#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "beacond/http/http_message.h"

namespace beacond {

// What more than one reader of HTTP needs besides the parser: the device's
// server and the client pool find the end of a header block and read a
// Content-Length the same way, and the server's handlers test a service path
// the same way.

// Where the first CR LF CR LF of text begins, at `from` or later, or npos.
[[nodiscard]] std::size_t find_header_end(std::string_view text, std::size_t from);

// The value of the first header whose name begins with "content-length" in
// any letter case, read as atoi reads it (leading blanks, one sign, the
// leading digits; no digits give 0), with values beyond int32 held at its
// limits: that header says how long the body is, whatever its value reads.
// Returns if_absent when the message has no such header.
[[nodiscard]] std::int32_t read_content_length(const http_message* message, std::int32_t if_absent);

// Whether path is the service path whose bytes after the first are rest. The
// first byte is not examined: any character followed by rest matches.
[[nodiscard]] bool is_service_path(std::string_view path, std::string_view rest);

}  // namespace beacond

#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

namespace beacond {

struct header_field {
    std::string_view name;   // as received (case and blanks kept), NUL-terminated in the buffer
    std::string_view value;  // blanks trimmed, NUL-terminated in the buffer
    int owned;               // nonzero: name and value are heap copies of this record
    header_field* next;
};

// A parsed header block. In a parsed message every text points into the
// receive buffer, which must outlive the message.
struct http_message {
    std::string_view method;   // request only; data() null in a response
    std::string_view path;     // request only
    std::int32_t status_code;  // response only; -1 in a request
    std::string_view reason;   // response only; the third word of the status line
    std::string_view version;  // text after the last '/' of the version word; not NUL-terminated
    std::string_view body;     // set by receivers; empty until then
    int owns_texts;            // nonzero: method, path, reason and body are heap copies
    int owns_version;          // nonzero: version is a heap copy
    header_field* first_header;
    header_field* last_header;
    const sockaddr_in* sender_address;  // SSDP: where the datagram came from
    std::uint32_t local_address;        // outbound client: local address, network order
    // How many records at the front of the header list lie behind the message
    // in its own block (a parsed message's); free_http_message frees the
    // others one by one.
    std::int32_t inline_headers;
};

}  // namespace beacond

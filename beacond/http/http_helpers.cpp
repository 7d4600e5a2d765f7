#include "beacond/http/http_helpers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "beacond/http/http_message.h"
#include "beacond/text/number.h"
#include "beacond/text/prefix.h"

namespace beacond {

std::size_t find_header_end(std::string_view text, std::size_t from) {
    if (text.size() < from + 4) {
        return std::string_view::npos;
    }
    // It looks for the LF that ends the empty line, one memchr per line.
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    for (const char* p = begin + from + 3; p < end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (p == nullptr) {
            break;
        }
        if (p[-1] == '\r' && p[-2] == '\n' && p[-3] == '\r') {
            return static_cast<std::size_t>(p - 3 - begin);
        }
    }
    return std::string_view::npos;
}

std::int32_t read_content_length(const http_message* message, std::int32_t if_absent) {
    constexpr std::string_view name = "content-length";
    const header_field* field = message->first_header;
    while (field != nullptr && !has_prefix_nocase(field->name, name)) {
        field = field->next;
    }
    if (field == nullptr) {
        return if_absent;
    }
    std::int32_t value = 0;
    static_cast<void>(parse_int(field->value, &value));  // bytes after the number do not matter
    return value;
}

bool is_service_path(std::string_view path, std::string_view rest) {
    return path.size() == rest.size() + 1 && std::string_view(path.data() + 1, rest.size()) == rest;
}

}  // namespace beacond

#pragma once

#include <strings.h>

#include <string_view>

namespace beacond {

// Whether text begins with prefix. string_view::starts_with goes through
// substr, whose out_of_range throw would link the exception machinery.
constexpr bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text.data(), prefix.size()) == prefix;
}

// The same with ASCII letters compared in either case, as header names are.
inline bool has_prefix_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace beacond

#pragma once

#include <cstdint>
#include <string_view>

namespace beacond {

// One piece of a split text; points into that text, not NUL-terminated.
struct token {
    std::string_view text;
    token* next;
};

struct token_list {
    token* first;
    token* last;
    std::int32_t count;  // always at least 1
};

}  // namespace beacond

#pragma once

#include <cstdint>
#include <string_view>

#include "beacond/text/token.h"

namespace beacond {

// Cuts text[start, end) at every occurrence of delimiter (one or more bytes),
// left to right without overlap. Empty tokens are kept; a delimiter cut off by
// `end` belongs to the last token. Returns nullptr only when memory is short.
// The text must outlive the list; free it with free_token_list.
[[nodiscard]] token_list* split_string(const char* text, std::int32_t start, std::int32_t end,
                                       std::string_view delimiter);

// Frees the records of the list, never the text.
void free_token_list(token_list* list);

}  // namespace beacond

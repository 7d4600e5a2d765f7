#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string_view>

namespace beacond {

// Allocates a value-initialised record for the tokenizer and the parser;
// nullptr when memory is short. A daemon that has started must outlive a
// failed allocation: it drops the one datagram or request being read.
template <class T>
T* allocate_record() {
    void* storage = std::malloc(sizeof(T));
    return storage != nullptr ? ::new (storage) T{} : nullptr;
}

// Whether text begins with prefix. string_view::starts_with goes through
// substr, whose out_of_range throw would link the exception machinery.
constexpr bool has_prefix(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && std::string_view(text.data(), prefix.size()) == prefix;
}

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

// Cuts text[start, end) at every occurrence of delimiter (one or more bytes),
// left to right without overlap. Empty tokens are kept; a delimiter cut off by
// `end` belongs to the last token. Returns nullptr only when memory is short.
// The text must outlive the list; free it with free_token_list.
[[nodiscard]] token_list* split_string(const char* text, std::int32_t start, std::int32_t end,
                                       std::string_view delimiter);

// Frees the records of the list, never the text.
void free_token_list(token_list* list);

// Converts a decimal text with strtol rules (leading white space, one sign).
// Returns 0, or -1 when bytes are left over, there is no number in a non-empty
// text, or the value is outside int32; the value is stored in every case.
[[nodiscard]] int parse_int(std::string_view text, std::int32_t* value);

// The same with strtoul rules and the uint32 range; a leading '-' fails.
[[nodiscard]] int parse_uint(std::string_view text, std::uint32_t* value);

}  // namespace beacond

#include "beacond/text/split.h"

#include <cstdlib>
#include <cstring>

#include "beacond/loop/intrusive_list.h"
#include "beacond/loop/record.h"

namespace beacond {
namespace {

// Returns -1 when memory is short; the list keeps the tokens before.
[[nodiscard]] int append_token(token_list* list, const char* begin, std::int32_t length) {
    auto* piece = new_record<token>();
    if (piece == nullptr) {
        return -1;
    }
    piece->text = std::string_view(begin, static_cast<std::size_t>(length));
    list_append(&list->first, &list->last, piece);
    ++list->count;
    return 0;
}

}  // namespace

token_list* split_string(const char* text, std::int32_t start, std::int32_t end,
                         std::string_view delimiter) {
    auto* list = new_record<token_list>();
    if (list == nullptr) {
        return nullptr;
    }
    if (end < start) {
        end = start;  // a reversed range is empty rather than a huge one
    }
    const auto delimiter_length = static_cast<std::int32_t>(delimiter.size());
    std::int32_t begin = start;
    std::int32_t position = start;
    // An empty delimiter would match everywhere without moving on: it cuts nothing.
    while (delimiter_length > 0 && end - position >= delimiter_length) {
        // Only positions where the whole delimiter still fits can start a match,
        // so a delimiter cut off by the end stays part of the last token.
        const std::int32_t starts = end - position - delimiter_length + 1;
        const auto candidates = static_cast<std::size_t>(starts);
        const void* hit = std::memchr(text + position, delimiter.front(), candidates);
        if (hit == nullptr) {
            break;
        }
        const auto match = static_cast<std::int32_t>(static_cast<const char*>(hit) - text);
        if (std::memcmp(text + match + 1, delimiter.data() + 1,
                        static_cast<std::size_t>(delimiter_length - 1)) == 0) {
            if (append_token(list, text + begin, match - begin) != 0) {
                free_token_list(list);
                return nullptr;
            }
            begin = match + delimiter_length;
            position = begin;  // matches never overlap
        } else {
            position = match + 1;
        }
    }
    // A half-built list would look like a text with fewer delimiters.
    if (append_token(list, text + begin, end - begin) != 0) {
        free_token_list(list);
        return nullptr;
    }
    return list;
}

void free_token_list(token_list* list) {
    if (list == nullptr) {
        return;
    }
    token* piece = list->first;
    while (piece != nullptr) {
        token* next = piece->next;
        std::free(piece);
        piece = next;
    }
    std::free(list);
}

}  // namespace beacond

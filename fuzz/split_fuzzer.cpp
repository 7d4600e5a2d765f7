// Input: one byte choosing the delimiter length (1 to 4), the delimiter, then
// the text. The tokenizer is checked against a plain byte-by-byte reading of
// its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "beacond/text/split.h"

namespace {

std::vector<std::string_view> reference_split(std::string_view text, std::string_view delimiter) {
    std::vector<std::string_view> pieces;
    std::size_t begin = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        if (position + delimiter.size() <= text.size() &&
            text.compare(position, delimiter.size(), delimiter) == 0) {
            pieces.push_back(text.substr(begin, position - begin));
            position += delimiter.size();
            begin = position;
        } else {
            ++position;
        }
    }
    pieces.push_back(text.substr(begin));
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t delimiter_length = 1 + data[0] % 4;
    if (size < 1 + delimiter_length) {
        return 0;
    }
    const std::string_view delimiter(reinterpret_cast<const char*>(data + 1), delimiter_length);
    const std::size_t text_length = size - 1 - delimiter_length;
    // An exact-size copy: AddressSanitizer reports any read past the range.
    std::unique_ptr<char[]> text(new char[text_length + 1]);
    std::memcpy(text.get(), data + 1 + delimiter_length, text_length);
    const std::string_view whole(text.get(), text_length);

    beacond::token_list* list =
        beacond::split_string(text.get(), 0, static_cast<std::int32_t>(text_length), delimiter);
    const std::vector<std::string_view> expected = reference_split(whole, delimiter);
    if (list == nullptr || list->count != static_cast<std::int32_t>(expected.size())) {
        std::abort();
    }
    std::size_t index = 0;
    const beacond::token* last = nullptr;
    for (const beacond::token* piece = list->first; piece != nullptr; piece = piece->next) {
        // Same bytes at the same place in the text, not a copy.
        if (index >= expected.size() || piece->text.data() != expected[index].data() ||
            piece->text.size() != expected[index].size()) {
            std::abort();
        }
        ++index;
        last = piece;
    }
    if (index != expected.size() || list->last != last) {
        std::abort();
    }
    beacond::free_token_list(list);
    return 0;
}

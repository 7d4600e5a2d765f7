#include "beacond/text/split.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fenced_buffer.h"

namespace beacond {
namespace {

struct token_list_free {
    void operator()(token_list* list) const { free_token_list(list); }
};
using token_list_ptr = std::unique_ptr<token_list, token_list_free>;

// Walks the list and checks that count, first and last agree with the chain.
std::vector<std::string_view> pieces_of(const token_list* list) {
    std::vector<std::string_view> pieces;
    const token* last = nullptr;
    for (const token* piece = list->first; piece != nullptr; piece = piece->next) {
        pieces.push_back(piece->text);
        last = piece;
    }
    EXPECT_EQ(list->count, static_cast<std::int32_t>(pieces.size()));
    EXPECT_EQ(list->last, last);
    return pieces;
}

struct split_case {
    const char* description;
    std::string_view text;
    std::string_view delimiter;
    std::vector<std::string_view> pieces;
};

const split_case split_cases[] = {
    {"EmptyTokensKept", "a,b,,c", ",", {"a", "b", "", "c"}},
    {"DelimiterAtBothEnds", ",x,", ",", {"", "x", ""}},
    {"EmptyRange", "", ",", {""}},
    {"NoDelimiter", "abc", ",", {"abc"}},
    {"OnlyDelimiter", ",", ",", {"", ""}},
    {"CutOffDelimiterBelongsToLastToken", "a\r\nb\r", "\r\n", {"a", "b\r"}},
    {"AdjacentTwoByteDelimiters", "a\r\n\r\nb", "\r\n", {"a", "", "b"}},
    {"LoneLineFeedIsNoBreak", "a\nb\r\n", "\r\n", {"a\nb", ""}},
    {"LoneCarriageReturnIsNoBreak", "a\rb\r\r\nc", "\r\n", {"a\rb\r", "c"}},
    {"VersionWord", "HTTP/1.1", "/", {"HTTP", "1.1"}},
    {"MatchesDoNotOverlap", "aaaaa", "aa", {"", "", "a"}},
    {"PartialPrefixThenMatch", "xabababx", "abab", {"x", "abx"}},
    {"CaseSensitive", "aXbxc", "x", {"aXb", "c"}},
    {"DelimiterLongerThanText", "ab", "abc", {"ab"}},
    {"NulBytesAreOrdinary",
     std::string_view("a\0b\0", 4),
     std::string_view("\0", 1),
     {"a", "b", ""}},
    {"BlanksSeparateEveryTime", "GET  / HTTP/1.1", " ", {"GET", "", "/", "HTTP/1.1"}},
};

TEST(SplitString, CutsAtEveryDelimiter) {
    for (const split_case& row : split_cases) {
        SCOPED_TRACE(row.description);
        // The text ends at a page boundary: a read past the range crashes.
        test_support::fenced_buffer bytes(row.text);
        token_list_ptr list(
            split_string(bytes.data(), 0, static_cast<std::int32_t>(bytes.size()), row.delimiter));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(pieces_of(list.get()), row.pieces);
        // Every token points into the split text, in order, each right behind
        // the delimiter that ended the token before it.
        const char* expected = bytes.data();
        for (const token* piece = list->first; piece != nullptr; piece = piece->next) {
            EXPECT_EQ(piece->text.data(), expected);
            expected = piece->text.data() + piece->text.size() + row.delimiter.size();
        }
        EXPECT_EQ(list->last->text.data() + list->last->text.size(), bytes.data() + bytes.size());
    }
}

TEST(SplitString, RangeInsideLargerTextStaysInsideIt) {
    // Delimiters right outside the range must neither cut nor be read past:
    // the range ends at the fence.
    test_support::fenced_buffer bytes(",,a,b\r\nc\r");
    char* text = bytes.data();
    token_list_ptr list(split_string(text, 2, 9, "\r\n"));
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->first->text.data(), text + 2);
    EXPECT_EQ(list->first->text, "a,b");
    EXPECT_EQ(list->last->text.data(), text + 7);
    EXPECT_EQ(list->last->text, "c\r");

    // The same bytes cut short: the delimiter that follows the range is not seen.
    token_list_ptr inner(split_string(text, 2, 6, "\r\n"));
    ASSERT_EQ(inner->count, 1);
    EXPECT_EQ(inner->first->text, "a,b\r");
    EXPECT_EQ(inner->first->text.data(), text + 2);

    token_list_ptr empty(split_string(text, 4, 4, ","));
    ASSERT_EQ(empty->count, 1);
    EXPECT_EQ(empty->first->text.data(), text + 4);
    EXPECT_TRUE(empty->first->text.empty());
}

TEST(SplitString, LeavesTheTextUnchanged) {
    const std::string original = "a\r\nb\r\n\r\nc";
    test_support::fenced_buffer bytes(original);
    token_list_ptr list(
        split_string(bytes.data(), 0, static_cast<std::int32_t>(bytes.size()), "\r\n"));
    EXPECT_EQ(list->count, 4);
    EXPECT_EQ(bytes.view(), original);
}

TEST(SplitString, OddArgumentsGiveOneToken) {
    test_support::fenced_buffer bytes("a,b");
    // An empty delimiter cannot mark a cut; it must not loop forever either.
    token_list_ptr no_delimiter(split_string(bytes.data(), 0, 3, ""));
    EXPECT_EQ(pieces_of(no_delimiter.get()), std::vector<std::string_view>{"a,b"});
    // A reversed range is empty, not a huge one.
    token_list_ptr reversed(split_string(bytes.data(), 2, 1, ","));
    EXPECT_EQ(pieces_of(reversed.get()), std::vector<std::string_view>{""});
    EXPECT_EQ(reversed->first->text.data(), bytes.data() + 2);
}

TEST(SplitString, ManyTokensAreAllFreed) {
    // Under AddressSanitizer a leaked token record fails this test.
    std::string text(10000, ',');
    token_list_ptr list(split_string(text.data(), 0, static_cast<std::int32_t>(text.size()), ","));
    EXPECT_EQ(list->count, 10001);
    free_token_list(nullptr);
}

}  // namespace
}  // namespace beacond

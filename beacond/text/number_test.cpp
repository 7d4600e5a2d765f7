#include "beacond/text/number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "testing/fenced_buffer.h"

namespace beacond {
namespace {

template <class T>
struct number_case {
    std::string_view text;
    int result;
    T stored;
};

// One row per strtol rule the converter keeps or overrides.
constexpr number_case<std::int32_t> parse_int_cases[] = {
    {"42", 0, 42},
    {" 7", 0, 7},  // leading white space is skipped
    {"\t\n7", 0, 7},
    {"+5", 0, 5},
    {"-12", 0, -12},
    {"007", 0, 7},
    {"", 0, 0},       // an empty text is a zero
    {"42 ", -1, 42},  // trailing bytes fail, the leading number is stored
    {"12abc", -1, 12},
    {"x", -1, 0},
    {" ", -1, 0},  // white space alone holds no number
    {"-", -1, 0},
    {"+-1", -1, 0},
    {"0x10", -1, 0},  // base 10 only
    {std::string_view("4\0"
                      "2",
                      3),
     -1, 4},  // a NUL inside the text is a byte left over
    {"2147483647", 0, 2147483647},
    {"-2147483648", 0, -2147483647 - 1},
    {"2147483648", -1, 2147483647},  // outside int32: the limit is stored
    {"-2147483649", -1, -2147483647 - 1},
    {"99999999999", -1, 2147483647},
    {"-99999999999", -1, -2147483647 - 1},
    {"99999999999999999999999", -1, 2147483647},  // beyond 64 bits as well
    {"-99999999999999999999999", -1, -2147483647 - 1},
    {"4294967296x", -1, 2147483647},
};

constexpr number_case<std::uint32_t> parse_uint_cases[] = {
    {"42", 0, 42},
    {" 7", 0, 7},
    {"+5", 0, 5},
    {"", 0, 0},
    {"42 ", -1, 42},
    {"x", -1, 0},
    {" ", -1, 0},
    {"4294967295", 0, 4294967295u},
    {"4294967296", -1, 4294967295u},  // overflow stores the limit
    {"99999999999999999999999", -1, 4294967295u},
    // A minus sign fails; the value stored is strtoul's negation modulo 2^32.
    {"-1", -1, 4294967295u},
    {"-5", -1, 4294967291u},
    {"-0", -1, 0},
    {"-4294967295", -1, 1},
    {"-4294967296", -1, 4294967295u},  // the magnitude itself overflows
    {"-18446744073709551615", -1, 4294967295u},
    {"-99999999999999999999999", -1, 4294967295u},
    {" -1", -1, 4294967295u},  // also behind white space
    {"\t-3", -1, 4294967293u},
    {"-x", -1, 0},
    {std::string_view("1\0", 2), -1, 1},
};

TEST(ParseInt, FollowsStrtolRulesWithinInt32) {
    for (const auto& row : parse_int_cases) {
        SCOPED_TRACE(::testing::Message() << "text=\"" << row.text << "\"");
        // The bytes end at a page boundary: any read past the length crashes.
        test_support::fenced_buffer bytes(row.text);
        std::int32_t stored = 12345;
        EXPECT_EQ(parse_int(bytes.view(), &stored), row.result);
        EXPECT_EQ(stored, row.stored);
    }
}

TEST(ParseUint, FollowsStrtoulRulesWithinUint32) {
    for (const auto& row : parse_uint_cases) {
        SCOPED_TRACE(::testing::Message() << "text=\"" << row.text << "\"");
        test_support::fenced_buffer bytes(row.text);
        std::uint32_t stored = 12345;
        EXPECT_EQ(parse_uint(bytes.view(), &stored), row.result);
        EXPECT_EQ(stored, row.stored);
    }
}

TEST(ParseNumber, EarlierRangeErrorHasNoInfluence) {
    errno = ERANGE;
    std::int32_t signed_value = 0;
    EXPECT_EQ(parse_int("17", &signed_value), 0);
    EXPECT_EQ(signed_value, 17);
    errno = ERANGE;
    std::uint32_t unsigned_value = 0;
    EXPECT_EQ(parse_uint("4294967295", &unsigned_value), 0);
    EXPECT_EQ(unsigned_value, 4294967295u);
}

TEST(ParseNumber, ReadsOnlyTheGivenLength) {
    // Digits follow the view in memory; they must not join the number.
    const char digits[] = "12345";
    std::int32_t signed_value = 0;
    EXPECT_EQ(parse_int(std::string_view(digits, 2), &signed_value), 0);
    EXPECT_EQ(signed_value, 12);
    std::uint32_t unsigned_value = 0;
    EXPECT_EQ(parse_uint(std::string_view(digits, 3), &unsigned_value), 0);
    EXPECT_EQ(unsigned_value, 123u);
    EXPECT_EQ(parse_uint(std::string_view(), &unsigned_value), 0);
    EXPECT_EQ(unsigned_value, 0u);
}

}  // namespace
}  // namespace beacond

#include "runtime/format.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace runtime {
namespace {

// What the C library's vsnprintf and format_to_buffer make of one format and
// its arguments, for a buffer of the given size: both texts and both results.
struct outcome {
    // The whole buffer, including the NUL and the bytes after it, so a stray write past the
    // terminator shows up as a difference.
    std::string text;
    int result;
};

outcome ours(std::size_t size, const char* format, ...) {
    // One byte more than the formatter is told about: the '#' there must survive, and with size 0
    // it is the entire buffer.
    std::string buffer(size + 1, '#');
    std::va_list arguments;
    va_start(arguments, format);
    const int result = format_to_buffer(buffer.data(), size, format, arguments);
    va_end(arguments);
    return {buffer, result};
}

outcome library(std::size_t size, const char* format, ...) {
    std::string buffer(size + 1, '#');
    std::va_list arguments;
    va_start(arguments, format);
    const int result = std::vsnprintf(buffer.data(), size, format, arguments);
    va_end(arguments);
    return {buffer, result};
}

// A sink that keeps every piece it is handed, and a call of format into it.
struct collecting_sink : format_sink {
    collecting_sink() {
        write = [](format_sink* self, const char* piece, std::size_t length) {
            static_cast<collecting_sink*>(self)->text.append(piece, length);
        };
    }
    int run(const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        const int result = runtime::format(this, format, arguments);
        va_end(arguments);
        return result;
    }
    std::string text;
};

// Every row is formatted by both, into a roomy buffer and into small ones.
#define EXPECT_LIKE_THE_LIBRARY(format, ...)                                                     \
    for (std::size_t size : {std::size_t{64}, std::size_t{5}, std::size_t{1}, std::size_t{0}}) { \
        const outcome mine = ours(size, format, __VA_ARGS__);                                    \
        const outcome theirs = library(size, format, __VA_ARGS__);                               \
        EXPECT_EQ(mine.text, theirs.text) << format << " size " << size;                         \
        EXPECT_EQ(mine.result, theirs.result) << format << " size " << size;                     \
    }

TEST(Format, IntegersWithEveryFlagWidthAndPrecision) {
    // Zero prints no digit under "%.0d", INT_MIN has a magnitude that int cannot hold, and 65535
    // and INT_MAX lie on either side of the 16-bit pieces in which digits are computed.
    for (int value : {0, 1, -1, 7, 42, -42, 65535, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(value);
        EXPECT_LIKE_THE_LIBRARY("%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d|%.0d|%8.3d|%-+8.3d", value, value,
                                value, value, value, value, value, value, value, value, value);
        EXPECT_LIKE_THE_LIBRARY("%u|%x|%X|%o|%#x|%#X|%#o|%#.0o|%08x|%-#10x|%.5u|%#.5o", value,
                                value, value, value, value, value, value, value, value, value,
                                value, value);
        // A '*' takes its int before the value it applies to; the width of -6 means left-aligned
        // in 6.
        EXPECT_LIKE_THE_LIBRARY("%*d|%-*d|%.*d|%*.*x|%0*d", 6, value, -6, value, 4, value, 7, 3,
                                value, 5, value);
    }
}

TEST(Format, LengthModifiers) {
    // The values exceed the narrowed types on purpose: 300 prints as 44 and 70000 as 4464.
    EXPECT_LIKE_THE_LIBRARY("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
    EXPECT_LIKE_THE_LIBRARY("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefUL);
    EXPECT_LIKE_THE_LIBRARY("%lld %llu %llx %llo", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL,
                            01234567012345670123ULL);
    EXPECT_LIKE_THE_LIBRARY("%jd %ju %zu %zd %td %tu", INTMAX_MIN, UINTMAX_MAX, SIZE_MAX,
                            static_cast<std::ptrdiff_t>(-5), static_cast<std::ptrdiff_t>(-7),
                            static_cast<std::size_t>(9));
    // The first value is 2 to the 32nd, whose lower 16-bit pieces are all zero; the second is
    // beyond the signed 64-bit range.
    EXPECT_LIKE_THE_LIBRARY("%lld %llu", 4294967296LL, 10000000000000000000ULL);
}

TEST(Format, CharactersStringsAndPercent) {
    EXPECT_LIKE_THE_LIBRARY("%c|%3c|%-3c|%%", 'x', 'y', 'z');
    EXPECT_LIKE_THE_LIBRARY("%s|%8s|%-8s|%.2s|%.0s|%8.3s|%-8.3s|", "text", "text", "text", "text",
                            "text", "text", "text");
    EXPECT_LIKE_THE_LIBRARY("%.253s (zenKite Lite)", "box");
    EXPECT_LIKE_THE_LIBRARY("%s%s", "", "");
    // The last precision, -1, counts as none given, so the whole "ab" is printed.
    EXPECT_LIKE_THE_LIBRARY("%*s|%-*s|%.*s|%.*s", 6, "ab", -6, "ab", 1, "ab", -1, "ab");
    EXPECT_LIKE_THE_LIBRARY("uuid:%s%s", "3b9c1e42-5d07-4a8e-8088-", "198.51.100.10");
    EXPECT_LIKE_THE_LIBRARY("%u.%u.%u.%u", 198u, 51u, 100u, 10u);
    // The macro needs at least one argument after the format; the 0 is passed and never read.
    EXPECT_LIKE_THE_LIBRARY("no conversion at all", 0);
}

TEST(Format, PrecisionReadsNoFurtherThanItsBytes) {
    // With no NUL in the array, measuring it by strlen would read past its end; the precision has
    // to bound the search.
    const char unterminated[3] = {'a', 'b', 'c'};
    char buffer[8];
    auto run = [&](const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        const int result = format_to_buffer(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
        return result;
    };
    EXPECT_EQ(run("%.3s", unterminated), 3);
    EXPECT_STREQ(buffer, "abc");
}

TEST(Format, PointersAsHexadecimalWithPrefix) {
    int object = 0;
    EXPECT_LIKE_THE_LIBRARY("%p|%20p|%-20p|", static_cast<void*>(&object),
                            static_cast<void*>(&object), static_cast<void*>(&object));
}

TEST(Format, SinkSeesThePiecesInOrderAndTheTotal) {
    collecting_sink sink;
    EXPECT_EQ(sink.run("NOTIFY %s:%d/ %-40s|", "198.51.100.10", 50000, "x"), 69);
    EXPECT_EQ(sink.text, "NOTIFY 198.51.100.10:50000/ x                                       |");
    EXPECT_EQ(sink.written, 69u);
}

// Widths and precisions at and beyond INT_MAX, in the format and through
// '*': the result is -1 with EOVERFLOW, as from the C library, and nothing of
// the conversion that does not fit is emitted (no gigabytes of padding
// first). A long has 32 bits on the box, so the number is read without one.
TEST(Format, TooLongATextFailsAtOnceWithEoverflow) {
    // Each format takes the '*' value (where it has one), then 7, then "s".
    const char* const formats[] = {
        "%99999999999d", "%4294967297d",   "%2147483648d",     "%.2147483648d",
        "%.4294967297x", "%+.2147483647d", "ab%-2147483647d|", "%#.2147483647x",
        "%*d",           "|%2147483647c",  "%d%99999999999s",  "%dx%2147483647s",
    };
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        collecting_sink sink;
        errno = 0;
        const bool star = std::strchr(format, '*') != nullptr;
        const int result = star ? sink.run(format, INT_MIN, 7) : sink.run(format, 7, "s");
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EOVERFLOW);
        EXPECT_LE(sink.text.size(), 3u);  // at most what comes before it
        // What a buffer gets: the result, and a terminated text within it.
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        auto to_buffer = [&](const char* text, ...) {
            std::va_list arguments;
            va_start(arguments, text);
            const int length = format_to_buffer(buffer, sizeof buffer, text, arguments);
            va_end(arguments);
            return length;
        };
        EXPECT_EQ(star ? to_buffer(format, INT_MIN, 7) : to_buffer(format, 7, "s"), -1);
        EXPECT_NE(std::memchr(buffer, '\0', sizeof buffer), nullptr);
    }
    // Up to INT_MAX a width is read whole, however many digits spell it.
    EXPECT_LIKE_THE_LIBRARY("%0000000000000000000005d|%.00000000003d", 42, 7);
}

TEST(FormatDeathTest, ConversionsOutsideTheSetEndTheProcess) {
    char buffer[16];
    auto run = [&](const char* format, ...) {
        std::va_list arguments;
        va_start(arguments, format);
        format_to_buffer(buffer, sizeof buffer, format, arguments);
        va_end(arguments);
    };
    // EXPECT_DEATH runs the statement in a child process, so the abort does not end the test run;
    // the empty pattern accepts any error output.
    EXPECT_DEATH(run("%f", 1.5), "");
    EXPECT_DEATH(run("%n", nullptr), "");
}

}  // namespace
}  // namespace runtime

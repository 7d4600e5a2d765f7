#pragma once

// The printf family's formatting for the static build: the conversions of
// integers, characters, strings and pointers with every flag, width,
// precision and length modifier of C's printf, written out the way the C
// library writes them. Floating-point conversions, %n and positional
// arguments are not provided: the programs use none, and the C library's
// formatter costs the static programs about 17 KB for them. A conversion
// outside the set ends the process (abort) rather than print something else.

#include <cstdarg>
#include <cstddef>

namespace runtime {

// Where formatted text goes: written is what the whole text takes, whether or
// not it all fitted; `write` receives the pieces in order.
struct format_sink {
    void (*write)(format_sink* sink, const char* text, std::size_t length);
    std::size_t written = 0;
};

// Formats into sink; returns the text's length. When the text would exceed
// INT_MAX, or a width or precision does, it returns -1 with errno EOVERFLOW,
// as the C library does, having emitted only the pieces before the one that
// did not fit.
int format(format_sink* sink, const char* format_text, std::va_list arguments);

// vsnprintf's contract: at most size - 1 bytes and a NUL (nothing when size is
// 0); returns the length the whole text takes.
int format_to_buffer(char* buffer, std::size_t size, const char* format_text,
                     std::va_list arguments);

}  // namespace runtime

/*
 * Turns a printf format and its arguments into pieces of text handed to a sink's write function.
 * The main loop passes literal runs through, parses flags, width, precision and length modifier in
 * that order, then fetches the argument and sends its digits or text through the padding helpers.
 * All output goes through emit, which keeps the running total, so the result counts text that a
 * sink drops. The buffer variant at the end is one such sink, which stores what fits and keeps a
 * place for the NUL.
 */
#include "runtime/format.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace runtime {
namespace {

// What was parsed between a '%' and its conversion letter; a fresh one is made for every
// conversion, so no flag carries over.
struct conversion {
    bool left = false;       // '-'
    bool zero = false;       // '0'
    bool plus = false;       // '+'
    bool space = false;      // ' '
    bool alternate = false;  // '#'
    int width = 0;
    int precision = -1;  // -1: none given
};

enum class length_modifier { none, hh, h, l, ll, j, z, t };

// Adds the full length to written whatever the sink's write keeps, which is how a truncated text
// still reports its whole length. Empty pieces never reach write.
void emit(format_sink* sink, const char* text, std::size_t length) {
    if (length != 0) {
        sink->write(sink, text, length);
        sink->written += length;
    }
}

// Sends the fill in pieces of at most 16 bytes, so a count of 40 goes out as 16, 16 and 8. A count
// of zero or less emits nothing.
void emit_padding(format_sink* sink, char fill, int count) {
    char block[16];
    std::memset(block, fill, sizeof block);
    while (count > 0) {
        const int piece =
            count < static_cast<int>(sizeof block) ? count : static_cast<int>(sizeof block);
        emit(sink, block, static_cast<std::size_t>(piece));
        count -= piece;
    }
}

// Reads a decimal field width or precision (C caps neither; a text beyond
// INT_MAX is refused by the caller's overflow check).
int read_number(const char*& text) {
    long value = 0;
    while (*text >= '0' && *text <= '9') {
        if (value < INT_MAX) {
            value = value * 10 + (*text - '0');
        }
        ++text;
    }
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// The list is taken by reference so that the caller's position moves on with the argument read.
// Variadic calls promote char and short to int, so hh and h read an int-sized argument and then
// narrow it: 300 under hh becomes 44.
std::uintmax_t unsigned_argument(length_modifier length, std::va_list& arguments) {
    switch (length) {
        case length_modifier::hh:
            return static_cast<unsigned char>(va_arg(arguments, unsigned int));
        case length_modifier::h:
            return static_cast<unsigned short>(va_arg(arguments, unsigned int));
        case length_modifier::l:
            return va_arg(arguments, unsigned long);
        case length_modifier::ll:
            return va_arg(arguments, unsigned long long);
        case length_modifier::j:
            return va_arg(arguments, std::uintmax_t);
        case length_modifier::z:
            return va_arg(arguments, std::size_t);
        case length_modifier::t:
            return va_arg(arguments, std::make_unsigned_t<std::ptrdiff_t>);
        case length_modifier::none:
            break;
    }
    return va_arg(arguments, unsigned int);
}

// The signed counterpart: the narrowing cast also restores the sign, and 70000 under h becomes
// 4464. The type read must match the one passed, or later arguments would be read from the wrong
// place.
std::intmax_t signed_argument(length_modifier length, std::va_list& arguments) {
    switch (length) {
        case length_modifier::hh:
            return static_cast<signed char>(va_arg(arguments, int));
        case length_modifier::h:
            return static_cast<short>(va_arg(arguments, int));
        case length_modifier::l:
            return va_arg(arguments, long);
        case length_modifier::ll:
            return va_arg(arguments, long long);
        case length_modifier::j:
            return va_arg(arguments, std::intmax_t);
        case length_modifier::z:
            return va_arg(arguments, std::make_signed_t<std::size_t>);
        case length_modifier::t:
            return va_arg(arguments, std::ptrdiff_t);
        case length_modifier::none:
            break;
    }
    return va_arg(arguments, int);
}

// Digits of value in base (8, 10 or 16), written backwards from end; returns
// the first digit. The division goes by 16-bit pieces: on this processor a
// 64-bit division is a library call of a kilobyte.
char* digits(std::uintmax_t value, unsigned base, bool upper, char* end) {
    const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The pieces run from most to least significant. A pass divides all four by base, carrying the
    // remainder down, and yields the lowest digit: 65536 is {0, 0, 1, 0}, and the first pass in
    // base 10 leaves {0, 0, 0, 6553} with remainder 6. The remainder is below 16, so current stays
    // within 20 bits.
    std::uint32_t pieces[4] = {static_cast<std::uint32_t>(value >> 48) & 0xffff,
                               static_cast<std::uint32_t>(value >> 32) & 0xffff,
                               static_cast<std::uint32_t>(value >> 16) & 0xffff,
                               static_cast<std::uint32_t>(value) & 0xffff};
    char* p = end;
    // Zero yields no digits at all; the caller adds the '0' unless the precision is 0, where C
    // prints nothing.
    bool more = value != 0;
    while (more) {
        std::uint32_t remainder = 0;
        more = false;
        for (std::uint32_t& piece : pieces) {
            const std::uint32_t current = remainder << 16 | piece;
            piece = current / base;
            remainder = current % base;
            more = more || piece != 0;
        }
        *--p = symbols[remainder];
    }
    return p;
}

// An integer conversion: prefix (sign or 0x), zeros up to the precision,
// the digits, all within the field width.
void emit_integer(format_sink* sink, const conversion& conv, const char* prefix, const char* body,
                  int body_length) {
    const int prefix_length = static_cast<int>(std::strlen(prefix));
    int zeros = conv.precision > body_length ? conv.precision - body_length : 0;
    int total = prefix_length + zeros + body_length;
    // The '0' flag counts only without '-' and without a precision. The fill goes into zeros
    // rather than padding so that it lands after the sign: "%05d" of -42 gives "-0042", while
    // "%08.3d" of 7 gives five spaces and "007".
    if (conv.zero && !conv.left && conv.precision < 0 && conv.width > total) {
        zeros += conv.width - total;
        total = conv.width;
    }
    const int padding = conv.width > total ? conv.width - total : 0;
    if (!conv.left) {
        emit_padding(sink, ' ', padding);
    }
    emit(sink, prefix, static_cast<std::size_t>(prefix_length));
    emit_padding(sink, '0', zeros);
    emit(sink, body, static_cast<std::size_t>(body_length));
    if (conv.left) {
        emit_padding(sink, ' ', padding);
    }
}

// Pads text to the field width and never cuts it; a precision has already been applied to length
// by the caller. The width is not negative here, because a negative one was turned into the '-'
// flag, so the cast to size_t keeps its value.
void emit_text(format_sink* sink, const conversion& conv, const char* text, std::size_t length) {
    const std::size_t width = static_cast<std::size_t>(conv.width);
    const int padding = width > length ? static_cast<int>(width - length) : 0;
    if (!conv.left) {
        emit_padding(sink, ' ', padding);
    }
    emit(sink, text, length);
    if (conv.left) {
        emit_padding(sink, ' ', padding);
    }
}

}  // namespace

// Walks the text once, alternating literal runs and conversions. The result is the sink's running
// total, which is not reset here, so a sink must start at zero for the result to be this text's
// own length.
int format(format_sink* sink, const char* text, std::va_list arguments) {
    std::va_list list;
    // On some platforms va_list is an array type, which a parameter turns into a pointer; a local
    // copy is a true va_list that the argument helpers can take by reference.
    va_copy(list, arguments);
    while (*text != '\0') {
        const char* percent = std::strchr(text, '%');
        if (percent == nullptr) {
            emit(sink, text, std::strlen(text));
            break;
        }
        emit(sink, text, static_cast<std::size_t>(percent - text));
        text = percent + 1;

        conversion conv;
        // Flags may come in any order and repeat. A '0' met here is a flag, so in "%05d" the width
        // read afterwards is 5.
        for (;; ++text) {
            if (*text == '-') {
                conv.left = true;
            } else if (*text == '0') {
                conv.zero = true;
            } else if (*text == '+') {
                conv.plus = true;
            } else if (*text == ' ') {
                conv.space = true;
            } else if (*text == '#') {
                conv.alternate = true;
            } else {
                break;
            }
        }
        if (*text == '*') {
            ++text;
            conv.width = va_arg(list, int);
            if (conv.width < 0) {  // a negative width is a '-' flag and its size
                conv.left = true;
                // INT_MIN has no positive counterpart in int, and negating it would overflow.
                conv.width = conv.width == INT_MIN ? INT_MAX : -conv.width;
            }
        } else {
            conv.width = read_number(text);
        }
        if (*text == '.') {
            ++text;
            if (*text == '*') {
                ++text;
                conv.precision = va_arg(list, int);
                if (conv.precision < 0) {  // as if none were given
                    conv.precision = -1;
                }
            } else {
                // A '.' without digits gives precision 0, not -1: "%.d" of 0 prints nothing, while
                // "%d" prints "0".
                conv.precision = read_number(text);
            }
        }

        length_modifier length = length_modifier::none;
        // The doubled letters are tested first; otherwise the second 'h' or 'l' would be taken for
        // the conversion letter and end in abort.
        if (text[0] == 'h' && text[1] == 'h') {
            length = length_modifier::hh;
            text += 2;
        } else if (text[0] == 'l' && text[1] == 'l') {
            length = length_modifier::ll;
            text += 2;
        } else if (*text == 'h' || *text == 'l' || *text == 'j' || *text == 'z' || *text == 't') {
            constexpr struct {
                char letter;
                length_modifier value;
            } modifiers[] = {{'h', length_modifier::h},
                             {'l', length_modifier::l},
                             {'j', length_modifier::j},
                             {'z', length_modifier::z},
                             {'t', length_modifier::t}};
            for (const auto& modifier : modifiers) {
                if (modifier.letter == *text) {
                    length = modifier.value;
                }
            }
            ++text;
        }

        // Room for any integer's digits in octal, plus a leading zero.
        char buffer[sizeof(std::uintmax_t) * 3 + 2];
        // Digits are written backwards from here and are not terminated, so the length is end -
        // first, also after a leading zero is put in front.
        char* const end = buffer + sizeof buffer;
        // A '%' that ends the text brings the NUL here as its letter, which falls to the default
        // case before anything is read beyond it.
        const char conversion_letter = *text++;
        switch (conversion_letter) {
            case '%':
                emit(sink, "%", 1);
                break;
            case 'c': {
                // A char arrives promoted to int. The length is given as 1, so even a NUL
                // character is emitted as a byte.
                const char c = static_cast<char>(va_arg(list, int));
                emit_text(sink, conv, &c, 1);
                break;
            }
            case 's': {
                const char* string = va_arg(list, const char*);
                if (string == nullptr) {
                    string = "(null)";
                }
                // With a precision the text need not be terminated within it.
                const std::size_t size =
                    conv.precision >= 0 ? strnlen(string, static_cast<std::size_t>(conv.precision))
                                        : std::strlen(string);
                emit_text(sink, conv, string, size);
                break;
            }
            case 'd':
            case 'i': {
                const std::intmax_t value = signed_argument(length, list);
                // Negated as unsigned, where wrapping is defined: the lowest intmax_t becomes 2 to
                // the 63rd, which the signed type could not hold.
                const std::uintmax_t magnitude = value < 0 ? 0 - static_cast<std::uintmax_t>(value)
                                                           : static_cast<std::uintmax_t>(value);
                char* first = digits(magnitude, 10, false, end);
                // A '+' flag overrides the space flag, and a minus sign overrides both.
                const char* sign = value < 0 ? "-" : conv.plus ? "+" : conv.space ? " " : "";
                if (magnitude == 0 && conv.precision != 0) {
                    *--first = '0';
                }
                emit_integer(sink, conv, sign, first, static_cast<int>(end - first));
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'p': {
                std::uintmax_t value;
                if (conversion_letter == 'p') {
                    value = reinterpret_cast<std::uintptr_t>(va_arg(list, void*));
                    conv.alternate = true;
                } else {
                    value = unsigned_argument(length, list);
                }
                const unsigned base = conversion_letter == 'u'   ? 10
                                      : conversion_letter == 'o' ? 8
                                                                 : 16;
                char* first = digits(value, base, conversion_letter == 'X', end);
                const char* prefix = "";
                // Zero gets its one digit here unless the precision is 0. The octal '#' zero
                // counts as a digit, so the precision includes it: "%#.5o" of 42 has the body
                // "052" and is filled to "00052".
                if (value == 0 && conv.precision != 0) {
                    *--first = '0';
                } else if (conversion_letter == 'o' && conv.alternate &&
                           (value != 0 || conv.precision == 0)) {
                    // '#': the digits start with a zero (one of the precision's, if any).
                    *--first = '0';
                }
                // Zero takes no 0x prefix, so "%#x" of 0 is plain "0".
                if (conv.alternate && value != 0 && base == 16) {
                    prefix = conversion_letter == 'X' ? "0X" : "0x";
                }
                emit_integer(sink, conv, prefix, first, static_cast<int>(end - first));
                break;
            }
            default:
                // Floating point, %n, wide characters, positional arguments.
                std::abort();
        }
    }
    va_end(list);
    return sink->written > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(sink->written);
}

namespace {

struct buffer_sink : format_sink {
    char* buffer;
    std::size_t room;  // bytes that may still be stored, the NUL's place excluded
};

// Stores what fits and drops the rest, yet keeps accepting pieces once room is 0. The cast holds
// because format_to_buffer installs this function only in a buffer_sink.
void write_to_buffer(format_sink* sink, const char* text, std::size_t length) {
    auto* self = static_cast<buffer_sink*>(sink);
    const std::size_t stored = length < self->room ? length : self->room;
    std::memcpy(self->buffer, text, stored);
    self->buffer += stored;
    self->room -= stored;
}

}  // namespace

int format_to_buffer(char* buffer, std::size_t size, const char* format_text,
                     std::va_list arguments) {
    char scratch;
    buffer_sink sink;
    sink.write = write_to_buffer;
    // With size 0 the caller's pointer may be null, and memcpy needs a valid pointer even for zero
    // bytes, so scratch stands in; nothing is stored in it.
    sink.buffer = size != 0 ? buffer : &scratch;
    sink.room = size != 0 ? size - 1 : 0;
    const int length = format(&sink, format_text, arguments);
    // The sink's pointer now stands just past the last stored byte, and room left one place free.
    // With size 5, "abcdef" stores "abcd" and the NUL, and the result is 6.
    if (size != 0) {
        *sink.buffer = '\0';
    }
    return length;
}

}  // namespace runtime

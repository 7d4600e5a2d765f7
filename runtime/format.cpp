#include "runtime/format.h"

#include <cerrno>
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

void emit_padding(format_sink* sink, char fill, std::size_t count) {
    char block[16];
    std::memset(block, fill, sizeof block);
    while (count > 0) {
        const std::size_t piece = count < sizeof block ? count : sizeof block;
        emit(sink, block, piece);
        count -= piece;
    }
}

// Reads a decimal field width or precision into *value; false when the
// number exceeds INT_MAX, which no text of a valid length can carry. The
// digits are all consumed either way.
bool read_number(const char*& text, int* value) {
    int number = 0;
    bool fits = true;
    while (*text >= '0' && *text <= '9') {
        const int digit = *text - '0';
        // Checked before it is multiplied: on the box a long has 32 bits too.
        if (number > (INT_MAX - digit) / 10) {
            fits = false;
        } else {
            number = number * 10 + digit;
        }
        ++text;
    }
    *value = number;
    return fits;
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

// Whether length more bytes keep the whole text within INT_MAX, the most
// that the result can tell. Checked before a piece is emitted, so that a
// conversion whose width or precision makes the text too long fails at once
// instead of writing gigabytes of padding first.
bool room_for(const format_sink* sink, std::size_t length) {
    return length <= static_cast<std::size_t>(INT_MAX) - sink->written;
}

// An integer conversion: prefix (sign or 0x), zeros up to the precision,
// the digits, all within the field width. False, with nothing emitted, when
// it would not fit.
bool emit_integer(format_sink* sink, const conversion& conv, const char* prefix, const char* body,
                  int body_length) {
    // Sizes, not ints: a precision near INT_MAX and the prefix and digits
    // together go beyond it.
    const std::size_t prefix_length = std::strlen(prefix);
    const auto digits_length = static_cast<std::size_t>(body_length);
    const auto width = static_cast<std::size_t>(conv.width);
    std::size_t zeros =
        conv.precision > body_length ? static_cast<std::size_t>(conv.precision) - digits_length : 0;
    std::size_t total = prefix_length + zeros + digits_length;
    if (conv.zero && !conv.left && conv.precision < 0 && width > total) {
        zeros += width - total;
        total = width;
    }
    const std::size_t padding = width > total ? width - total : 0;
    if (!room_for(sink, total + padding)) {
        return false;
    }
    if (!conv.left) {
        emit_padding(sink, ' ', padding);
    }
    emit(sink, prefix, prefix_length);
    emit_padding(sink, '0', zeros);
    emit(sink, body, digits_length);
    if (conv.left) {
        emit_padding(sink, ' ', padding);
    }
    return true;
}

bool emit_text(format_sink* sink, const conversion& conv, const char* text, std::size_t length) {
    const auto width = static_cast<std::size_t>(conv.width);
    const std::size_t padding = width > length ? width - length : 0;
    if (!room_for(sink, length + padding)) {
        return false;
    }
    if (!conv.left) {
        emit_padding(sink, ' ', padding);
    }
    emit(sink, text, length);
    if (conv.left) {
        emit_padding(sink, ' ', padding);
    }
    return true;
}

// Reads the flags, width, precision and length modifier that follow a '%',
// taking '*' values from the arguments. False when a width or precision is
// beyond INT_MAX.
bool read_conversion(const char*& text, std::va_list& list, conversion* conv,
                     length_modifier* length) {
    for (;; ++text) {
        if (*text == '-') {
            conv->left = true;
        } else if (*text == '0') {
            conv->zero = true;
        } else if (*text == '+') {
            conv->plus = true;
        } else if (*text == ' ') {
            conv->space = true;
        } else if (*text == '#') {
            conv->alternate = true;
        } else {
            break;
        }
    }
    if (*text == '*') {
        ++text;
        conv->width = va_arg(list, int);
        if (conv->width < 0) {  // a negative width is a '-' flag and its size
            if (conv->width == INT_MIN) {
                return false;
            }
            conv->left = true;
            conv->width = -conv->width;
        }
    } else if (!read_number(text, &conv->width)) {
        return false;
    }
    if (*text == '.') {
        ++text;
        if (*text == '*') {
            ++text;
            conv->precision = va_arg(list, int);
            if (conv->precision < 0) {  // as if none were given
                conv->precision = -1;
            }
        } else if (!read_number(text, &conv->precision)) {
            return false;
        }
    }

    if (text[0] == 'h' && text[1] == 'h') {
        *length = length_modifier::hh;
        text += 2;
    } else if (text[0] == 'l' && text[1] == 'l') {
        *length = length_modifier::ll;
        text += 2;
    } else {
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
                *length = modifier.value;
                ++text;
                break;
            }
        }
    }
    return true;
}

bool emit_signed(format_sink* sink, const conversion& conv, std::intmax_t value) {
    // Room for any integer's digits in octal, plus a leading zero.
    char buffer[sizeof(std::uintmax_t) * 3 + 2];
    char* const end = buffer + sizeof buffer;
    const std::uintmax_t magnitude =
        value < 0 ? 0 - static_cast<std::uintmax_t>(value) : static_cast<std::uintmax_t>(value);
    char* first = digits(magnitude, 10, false, end);
    const char* sign = value < 0 ? "-" : conv.plus ? "+" : conv.space ? " " : "";
    if (magnitude == 0 && conv.precision != 0) {
        *--first = '0';
    }
    return emit_integer(sink, conv, sign, first, static_cast<int>(end - first));
}

// %u, %o, %x, %X and %p (which is %#x of the pointer's value).
bool emit_unsigned(format_sink* sink, const conversion& conv, char letter, std::uintmax_t value) {
    char buffer[sizeof(std::uintmax_t) * 3 + 2];
    char* const end = buffer + sizeof buffer;
    const unsigned base = letter == 'u' ? 10 : letter == 'o' ? 8 : 16;
    char* first = digits(value, base, letter == 'X', end);
    const char* prefix = "";
    if (value == 0 && conv.precision != 0) {
        *--first = '0';
    } else if (letter == 'o' && conv.alternate && (value != 0 || conv.precision == 0)) {
        // '#': the digits start with a zero (one of the precision's, if any).
        *--first = '0';
    }
    if (conv.alternate && value != 0 && base == 16) {
        prefix = letter == 'X' ? "0X" : "0x";
    }
    return emit_integer(sink, conv, prefix, first, static_cast<int>(end - first));
}

// One conversion with its argument; false when its text would not fit.
bool emit_conversion(format_sink* sink, conversion conv, length_modifier length, char letter,
                     std::va_list& list) {
    switch (letter) {
        case '%':
            return emit_text(sink, conversion{}, "%", 1);
        case 'c': {
            const char c = static_cast<char>(va_arg(list, int));
            return emit_text(sink, conv, &c, 1);
        }
        case 's': {
            const char* string = va_arg(list, const char*);
            if (string == nullptr) {
                string = "(null)";
            }
            // With a precision the text need not be terminated within it.
            const std::size_t size = conv.precision >= 0
                                         ? strnlen(string, static_cast<std::size_t>(conv.precision))
                                         : std::strlen(string);
            return emit_text(sink, conv, string, size);
        }
        case 'd':
        case 'i':
            return emit_signed(sink, conv, signed_argument(length, list));
        case 'p':
            conv.alternate = true;
            return emit_unsigned(sink, conv, letter,
                                 reinterpret_cast<std::uintptr_t>(va_arg(list, void*)));
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            return emit_unsigned(sink, conv, letter, unsigned_argument(length, list));
        default:
            // Floating point, %n, wide characters, positional arguments.
            std::abort();
    }
}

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

int format(format_sink* sink, const char* text, std::va_list arguments) {
    std::va_list list;
    va_copy(list, arguments);
    bool fits = true;
    while (fits && *text != '\0') {
        const char* percent = std::strchr(text, '%');
        const std::size_t plain =
            percent != nullptr ? static_cast<std::size_t>(percent - text) : std::strlen(text);
        fits = room_for(sink, plain);
        if (!fits || percent == nullptr) {
            emit(sink, text, fits ? plain : 0);
            break;
        }
        emit(sink, text, plain);
        text = percent + 1;
        conversion conv;
        length_modifier length = length_modifier::none;
        fits = read_conversion(text, list, &conv, &length) &&
               emit_conversion(sink, conv, length, *text++, list);
    }
    va_end(list);
    if (!fits) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int>(sink->written);
}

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

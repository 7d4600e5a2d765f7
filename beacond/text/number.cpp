#include "beacond/text/number.h"

#include <cstdint>
#include <string_view>

namespace beacond {
namespace {

// What strtol and strtoul would read of a text: white space, one sign, then
// decimal digits. The magnitude saturates at the uint32 limit, which is enough
// for both converters to tell an out-of-range number.
struct decimal_text {
    std::uint32_t magnitude;
    bool negative;
    bool overflow;
    // Bytes are left over, or a non-empty text holds no number (the C
    // converters then report the start of the text as where they stopped).
    bool incomplete;
};

bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads only the given bytes: no copy, no terminator, and a NUL inside the
// text is a byte left over like any other.
decimal_text read_decimal(std::string_view text) {
    decimal_text read{};
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end && is_c_space(*p)) {
        ++p;
    }
    if (p != end && (*p == '+' || *p == '-')) {
        read.negative = *p == '-';
        ++p;
    }
    const char* const digits = p;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const std::uint64_t next =
            std::uint64_t{read.magnitude} * 10 + static_cast<unsigned>(*p - '0');
        if (next > UINT32_MAX) {
            read.overflow = true;
            read.magnitude = UINT32_MAX;
        } else {
            read.magnitude = static_cast<std::uint32_t>(next);
        }
    }
    if (p == digits) {
        read.negative = false;  // nothing converted, nothing negated
    }
    read.incomplete = p != end || (p == digits && !text.empty());
    return read;
}

}  // namespace

int parse_int(std::string_view text, std::int32_t* value) {
    const decimal_text read = read_decimal(text);
    // -2147483648 is the one magnitude that fits on the negative side only.
    const std::uint32_t limit = read.negative ? 0x80000000u : 0x7FFFFFFFu;
    const bool out_of_range = read.overflow || read.magnitude > limit;
    const std::uint32_t magnitude = out_of_range ? limit : read.magnitude;
    *value = static_cast<std::int32_t>(read.negative ? 0u - magnitude : magnitude);
    return out_of_range || read.incomplete ? -1 : 0;
}

int parse_uint(std::string_view text, std::uint32_t* value) {
    const decimal_text read = read_decimal(text);
    // strtoul negates "-N" modulo 2^32, or stores the limit when N itself is
    // too large; the minus sign fails the conversion either way.
    *value = read.overflow ? UINT32_MAX : read.negative ? 0u - read.magnitude : read.magnitude;
    return read.overflow || read.negative || read.incomplete ? -1 : 0;
}

}  // namespace beacond

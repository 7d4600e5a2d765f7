#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "beacond/text/token.h"

namespace beacond {
namespace {

// A NUL-terminated heap copy of a (pointer, length) text for the C converters.
// Nothing in the daemon can carry on without it, so a failed allocation aborts.
class terminated_copy {
public:
    explicit terminated_copy(std::string_view text)
        : bytes_(static_cast<char*>(std::malloc(text.size() + 1))), size_(text.size()) {
        if (bytes_ == nullptr) {
            std::abort();
        }
        if (!text.empty()) {
            std::memcpy(bytes_, text.data(), text.size());
        }
        bytes_[text.size()] = '\0';
    }
    terminated_copy(const terminated_copy&) = delete;
    terminated_copy& operator=(const terminated_copy&) = delete;
    ~terminated_copy() { std::free(bytes_); }

    const char* c_str() const { return bytes_; }
    // Only a conversion that ends at the terminator consumed every byte; a NUL
    // inside the text counts as a byte left over.
    bool consumed_all(const char* stop) const { return stop == bytes_ + size_; }

private:
    char* bytes_;
    std::size_t size_;
};

// The sign strtoull would take: white space first, as it skips it.
bool has_minus_sign(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
        ++text;
    }
    return *text == '-';
}

}  // namespace

int parse_int(std::string_view text, std::int32_t* value) {
    terminated_copy copy(text);
    char* stop = nullptr;
    // strtoll is 64 bits wide on the box and on the host alike, so the int32
    // range test below gives the same results on both. errno may hold a
    // leftover ERANGE from any earlier call.
    errno = 0;
    const long long converted = std::strtoll(copy.c_str(), &stop, 10);
    const bool out_of_range = errno == ERANGE;
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    int result = 0;
    if (out_of_range || converted > highest || converted < lowest) {
        *value = converted < 0 ? lowest : highest;
        result = -1;
    } else {
        *value = static_cast<std::int32_t>(converted);
    }
    if (!copy.consumed_all(stop) || (stop == copy.c_str() && !text.empty())) {
        result = -1;
    }
    return result;
}

int parse_uint(std::string_view text, std::uint32_t* value) {
    terminated_copy copy(text);
    char* stop = nullptr;
    errno = 0;
    const unsigned long long converted = std::strtoull(copy.c_str(), &stop, 10);
    const bool out_of_range = errno == ERANGE;
    constexpr auto highest = std::numeric_limits<std::uint32_t>::max();
    const bool converted_any = stop != copy.c_str();
    const bool negative = converted_any && has_minus_sign(copy.c_str());
    // strtoull negates "-N" modulo 2^64. The stored value is the one a 32-bit
    // strtoul gives: N negated modulo 2^32, or the limit when N itself is too large.
    const unsigned long long magnitude = negative ? 0 - converted : converted;
    int result = 0;
    if (out_of_range || magnitude > highest) {
        *value = highest;
        result = -1;
    } else {
        *value = static_cast<std::uint32_t>(converted);
    }
    // A minus sign makes any number a failure, also behind leading white space.
    if (negative || !copy.consumed_all(stop) || (!converted_any && !text.empty())) {
        result = -1;
    }
    return result;
}

}  // namespace beacond

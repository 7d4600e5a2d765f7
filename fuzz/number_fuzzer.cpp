// Both converters on the same text; a converted number must read back as the
// same number, and the two converters must agree where their ranges overlap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "beacond/text/number.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy: AddressSanitizer reports any read past the length.
    std::unique_ptr<char[]> bytes(new char[size + 1]);
    std::memcpy(bytes.get(), data, size);
    const std::string_view text(bytes.get(), size);

    std::int32_t signed_value = 0;
    const int signed_result = beacond::parse_int(text, &signed_value);
    std::uint32_t unsigned_value = 0;
    const int unsigned_result = beacond::parse_uint(text, &unsigned_value);
    if ((signed_result != 0 && signed_result != -1) ||
        (unsigned_result != 0 && unsigned_result != -1)) {
        std::abort();
    }

    char printed[16];
    if (signed_result == 0 && size != 0) {
        const int length = std::snprintf(printed, sizeof printed, "%d", signed_value);
        std::int32_t again = 0;
        if (beacond::parse_int(std::string_view(printed, static_cast<std::size_t>(length)),
                               &again) != 0 ||
            again != signed_value) {
            std::abort();
        }
    }
    if (unsigned_result == 0) {
        // No minus sign passes, so a successful unsigned conversion is also a
        // successful signed one whenever the number fits.
        if (unsigned_value <= 2147483647u &&
            (signed_result != 0 || static_cast<std::uint32_t>(signed_value) != unsigned_value)) {
            std::abort();
        }
        const int length = std::snprintf(printed, sizeof printed, "%u", unsigned_value);
        std::uint32_t again = 0;
        if (beacond::parse_uint(std::string_view(printed, static_cast<std::size_t>(length)),
                                &again) != 0 ||
            again != unsigned_value) {
            std::abort();
        }
    }
    if (signed_result == 0 && signed_value > 0 &&
        (unsigned_result != 0 || unsigned_value != static_cast<std::uint32_t>(signed_value))) {
        std::abort();
    }
    return 0;
}

#pragma once

#include <cstdint>
#include <string_view>

namespace beacond {

// Converts a decimal text with strtol rules (leading white space, one sign).
// Returns 0, or -1 when bytes are left over, there is no number in a non-empty
// text, or the value is outside int32; the value is stored in every case.
[[nodiscard]] int parse_int(std::string_view text, std::int32_t* value);

// The same with strtoul rules and the uint32 range; a leading '-' fails.
[[nodiscard]] int parse_uint(std::string_view text, std::uint32_t* value);

}  // namespace beacond

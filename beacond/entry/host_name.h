#pragma once

#include <cstddef>

namespace beacond {

// Reads the "hostname" file of the working directory into buffer (at most
// size bytes, zero-padded) and prints it. Returns 0, or -1 when the file is
// missing, not a regular file, empty, 80 bytes or longer, or unreadable.
[[nodiscard]] int read_host_name(char* buffer, std::size_t size);

}  // namespace beacond

#pragma once

#include <cstddef>

namespace beacond {

// Writes the bytes to standard output at once, unbuffered; gives up on an
// error. The daemon prints so little, and only before it handles any signal,
// that the C library's buffered streams would cost more than they save.
void print_text(const char* text, std::size_t length);

}  // namespace beacond

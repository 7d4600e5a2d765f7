#pragma once

#include <cstdlib>

namespace beacond {

// A random number from 0 to bound - 1 out of the low 16 bits of rand(), which
// the chain seeds from the clock: the same draw for ports and delays alike.
inline int random_below(int bound) {
    return (std::rand() & 0xFFFF) % bound;
}

}  // namespace beacond

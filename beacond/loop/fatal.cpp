#include "beacond/loop/fatal.h"

#include <cstdlib>

namespace beacond {

void fatal_exit() {
    // exit() rather than _exit(): the exit handlers still run (the sanitizer
    // builds check for leaks in them).
    std::exit(1);
}

}  // namespace beacond

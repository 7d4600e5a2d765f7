#include "beacond/loop/fatal.h"

#include <cstdlib>

namespace beacond {

void fatal_exit() {
    // exit() rather than _exit(): what was already printed (the host name)
    // still reaches a pipe.
    std::exit(1);
}

}  // namespace beacond

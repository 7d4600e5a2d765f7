#include "beacond/entry/beacond_main.h"

namespace beacond {

int beacond_main(int, char**) { return 0; }

}  // namespace beacond

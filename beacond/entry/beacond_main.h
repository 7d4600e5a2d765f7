#pragma once

namespace beacond {

// The whole daemon: reads the command line and the "hostname" file, runs the
// device until SIGINT or SIGTERM, and returns the exit status.
int beacond_main(int argc, char** argv);

}  // namespace beacond

/*
 * Hands the command line to the daemon and returns its status.
 */
#include "beacond/entry/beacond_main.h"

int main(int argc, char** argv) {
    return beacond::beacond_main(argc, argv);
}

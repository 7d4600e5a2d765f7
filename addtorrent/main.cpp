#include <csignal>

#include "addtorrent/torrent_add.h"

int main(int argc, char** argv) {
    // An ignored SIGCHLD is inherited from whoever started us; it would make
    // the kernel reap the commands by itself, so that waiting for one could
    // not tell how it ended and the tool would report a failure after a
    // success.
    std::signal(SIGCHLD, SIG_DFL);
    return addtorrent::add_torrent(argc > 1 ? argv[1] : nullptr);
}

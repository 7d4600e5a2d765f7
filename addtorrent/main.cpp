#include "addtorrent/torrent_add.h"

int main(int argc, char** argv) {
    return addtorrent::add_torrent(argc > 1 ? argv[1] : nullptr);
}

"""What the benchmarks share: the checks before a run, the figures as JSON
for bench/table.py, a clean exit on SIGTERM, the namespace pair beacond is
measured in, and the write-back of a program's pages before it starts."""

import json
import os
import shutil
import signal
import sys
import tempfile

from lab import programs


def prepare(args, tools):
    """Checks what a benchmark needs and points the lab at the beacond to
    measure (args.beacond)."""
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit("needs %s (scripts/bootstrap.sh installs it)" % tool)
    programs.BEACOND = os.path.abspath(args.beacond)
    write_back(programs.BEACOND)
    exit_cleanly_on_sigterm()


def add_json_option(parser):
    parser.add_argument("--json", metavar="FILE",
                        help="also write the figures to FILE (bench/table.py reads them)")


def write_json(args, figures):
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1, sort_keys=True)


def exit_cleanly_on_sigterm():
    """A SIGTERM unwinds like an exception, so that every namespace and
    process is removed on that way out too."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)


def player_pair(lab, suffix, work, player_address, cp_address):
    """A player namespace and a control-point namespace joined by a veth pair
    (addresses without their /24), and a folder in work for beacond to run
    in, with its "hostname" file. Returns (player, control point, folder)."""
    player = lab.ns("player" + suffix)
    cp = lab.ns("cp" + suffix)
    lab.link(player, player_address + "/24", cp, cp_address + "/24")
    folder = tempfile.mkdtemp(prefix="beacond-", dir=work)
    with open(os.path.join(folder, "hostname"), "w") as f:
        f.write("bench\n")
    return player, cp, folder


def write_back(path):
    """Writes a file's pages to the disk. A program started from a file
    written moments ago (a copy, a fresh build) maps pages the page cache
    still holds as dirty, and they would count as its private dirty memory."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)

"""scripts/emulated_player.py: boots the emulated player, runs one command in
it, streams the console and exits with the command's status:

    scripts/emulated_player.py [options] -- COMMAND
    scripts/emulated_player.py --fetch      (only fill the cache)

    --binary PATH      a target program to carry into the machine, at the same
                       absolute path as on the host (repeatable); the C
                       library's loader and libraries follow from the cross
                       toolchain's sysroot when the program needs them
    --address A/N      the player's address on its network interface
                       (default 198.51.100.10/24)
    --host-address A/N the address of the network's host side, in the
                       namespace the script makes (default 198.51.100.20/24)
    --timeout S        power the machine off after S seconds (default 300)

The network is a tap device inside a network namespace that the script
creates (its name is printed): control points there talk to the emulated
player as to any box on the documentation range.
"""

import argparse
import os
import shutil
import signal
import sys
import time

from lab.player.base import log
from lab.player.cache import fetch
from lab.player.hostnet import ip
from lab.player.machine import Machine


def main():
    parser = argparse.ArgumentParser(
        description="Boots the emulated MIPS player, runs COMMAND in it and exits with its "
                    "status.")
    parser.add_argument("--binary", action="append", default=[],
                        help="a target program to carry into the machine (repeatable)")
    parser.add_argument("--address", default="198.51.100.10/24")
    parser.add_argument("--host-address", default="198.51.100.20/24")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--memory", type=int, default=128)
    parser.add_argument("--fetch", action="store_true",
                        help="only fetch the kernel and busybox into the cache")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.fetch:
        fetch()
        return 0
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    missing = ("needs root for network namespaces" if os.geteuid() != 0 else
               "needs qemu-system-mipsel (scripts/bootstrap.sh installs it)"
               if shutil.which("qemu-system-mipsel") is None else None)
    if missing:
        # A test runner skips on 77; under CI a missing capability is a failure.
        log(missing)
        return 1 if os.environ.get("CI") == "true" else 77
    machine = Machine(options.binary, links=1, command=" ".join(command),
                      address=options.address, memory=options.memory, console=sys.stdout)

    def interrupted(signum, _frame):
        machine.close()
        sys.exit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    try:
        began = time.monotonic()
        machine.start()
        # The host side of the player's network, for control points.
        ip(machine.namespace, "addr", "add", options.host_address, "dev", "br0")
        ip(machine.namespace, "route", "add", "224.0.0.0/4", "dev", "br0")
        log("network namespace %s (%s on br0)" % (machine.namespace, options.host_address))
        status = machine.wait(options.timeout)
        if status is None:
            log("no exit status after %.0f s%s" % (
                time.monotonic() - began,
                "" if machine._ended.is_set() else ": timed out, powering off"))
            return 124 if not machine._ended.is_set() else 125
        log("exit status %d after %.1f s" % (status, time.monotonic() - began))
        return status
    finally:
        machine.close()

"""The programs under test and how they run, as CTest hands them to a test.

CTest sets BEACOND (and, for the tools, MKEXPORTS and ADDTORRENT), EMULATOR
(empty for host builds), BEACOND_PLAYER=emulated for the target builds,
whose daemon then runs in the emulated player, and OLD_KERNEL there for the
static build. Under CI (CI=true) a missing capability fails a test instead
of skipping it.
"""

import os
import shlex
import subprocess
import time
import unittest

# The programs under test and how to run them (the target build goes through
# the emulator); set by CTest.
BEACOND = os.environ.get("BEACOND", "")
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
# The target build's daemon runs in the emulated player rather than under
# user-mode emulation.
EMULATED_PLAYER = os.environ.get("BEACOND_PLAYER") == "emulated"
# There the static build runs under the old-kernel launcher (tests/old_kernel.c):
# "LAUNCHER RELEASE", set by CTest.
OLD_KERNEL = shlex.split(os.environ.get("OLD_KERNEL", "")) if EMULATED_PLAYER else []
# Either way the target build is emulated, and several times slower.
UNDER_EMULATOR = bool(EMULATOR) or EMULATED_PLAYER
# What the whole-program tests multiply their waits and time limits by.
SLACK = 4.0 if UNDER_EMULATOR else 1.0
UNDER_CI = os.environ.get("CI") == "true"


def need(condition, reason):
    """Skips the test when a capability is missing; under CI it fails instead."""
    if condition:
        return
    if UNDER_CI:
        raise AssertionError("missing capability: " + reason)
    raise unittest.SkipTest(reason)


def need_lab():
    need(os.geteuid() == 0, "needs root for network namespaces")
    need(subprocess.run(["ip", "-V"], capture_output=True).returncode == 0, "needs iproute2")


def program(path, *args):
    """The command line that runs a built program (through the emulator if any;
    in the emulated player the program is at the same path, under the
    old-kernel launcher if there is one)."""
    return EMULATOR + OLD_KERNEL + [path] + [str(a) for a in args]


def program_name(argv):
    """The name the kernel gives a program started with argv (from program())."""
    return os.path.basename(argv[len(OLD_KERNEL)])[:15]


def announcements_unavailable():
    """Why announcement tests cannot run here, or None.

    qemu-user 7.2 cannot translate IP_MULTICAST_IF (it answers ENOPROTOOPT), so a
    target build under user-mode emulation sends no multicast announcements;
    the target build's tests run in the emulated player, whose kernel is MIPS.
    """
    if EMULATOR:
        return ("qemu-user cannot translate IP_MULTICAST_IF: no multicast announcements under "
                "emulation")
    return None


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def main():
    unittest.main(verbosity=2)

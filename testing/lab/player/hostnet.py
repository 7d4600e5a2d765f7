"""The host side of the emulated player: the machine's namespace, `ip` in a
namespace, and what runs killed outright left behind."""

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def remove_stale():
    """Removes what runs that are gone left behind (a run killed outright
    cannot clean up): namespaces em<pid>_* and share folders /tmp/em<pid>_*."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.match(r"em(\d+)_", name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        match = re.match(r"em(\d+)_", name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def ip(namespace, *words, check=True):
    return subprocess.run(["ip", "-n", namespace] + list(words), capture_output=True,
                          text=True, check=check)


def die_with_parent():
    # The machine must not outlive whoever started it, even one killed
    # outright (a test runner's time-out).
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setpgrp()

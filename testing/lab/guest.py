"""The emulated player as the first namespace of a lab (lab.netns), for the
target build's whole-program tests (BEACOND_PLAYER=emulated, set by CTest).

The machine is booted once per test process, on first use, and shared by its
labs one at a time. The temporary folders of the test process are on a folder
the machine shares, so that working directories and "hostname" files are the
same on both sides; the processes started there answer like
subprocess.Popen objects.
"""

import atexit
import os
import subprocess
import sys

from lab import programs
from lab.player import Machine


class GuestNamespace(str):
    """The name a lab gives the emulated player's namespace."""


_machine = None
_machine_user = None
_share = None


def _prepare_share():
    """The folder the machine shares: the test process's temporary folders
    go there, so that paths are the same inside the machine."""
    global _share
    if _share is None:
        import shutil
        import tempfile
        _share = tempfile.mkdtemp(prefix="em%d_share_" % os.getpid())
        tempfile.tempdir = _share
        atexit.register(shutil.rmtree, _share, True)
    return _share


def machine():
    """The emulated player of this test process, booted on first use."""
    global _machine
    if _machine is None:
        programs.need_lab()
        import shutil
        programs.need(shutil.which("qemu-system-mipsel") is not None,
                      "needs qemu-system-mipsel (scripts/bootstrap.sh installs it)")
        started = Machine([programs.BEACOND] + programs.OLD_KERNEL[:1], links=2,
                          share=_prepare_share())
        started.start()
        sys.stderr.write("emulated player: booted in %.1f s\n" % started.boot_seconds)
        _machine = started
    return _machine


def booted():
    """The emulated player of this test process if it was booted, or None."""
    return _machine


def claim(lab):
    """Makes the machine the player of `lab`, which must be the only open lab
    using it."""
    global _machine_user
    if _machine_user is not None and _machine_user is not lab:
        raise AssertionError("the emulated player is in use by another open lab")
    machine()
    _machine_user = lab


def release(lab):
    """The machine is no longer the player of `lab`."""
    global _machine_user
    if _machine_user is lab:
        _machine_user = None


if programs.EMULATED_PLAYER:
    _prepare_share()


def _guest_redirect(stream, host_name, files):
    if stream == subprocess.PIPE:
        path = os.path.join(_share, ".%s.%d.%s" % (host_name, len(files), "out"))
        files.append(path)
        return path
    if stream == subprocess.STDOUT:
        return "&1"
    if stream is None or stream == subprocess.DEVNULL:
        return "/dev/null"
    raise ValueError("the emulated player takes PIPE, STDOUT, DEVNULL or None, not %r"
                     % (stream,))


class _GuestStream:
    """A process's output as a pipe would give it: read() returns all of it
    once the process has ended."""

    def __init__(self, proc, path):
        self.proc = proc
        self.path = path

    def read(self):
        self.proc.wait()
        with open(self.path, "rb") as f:
            return f.read()

    def close(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass


_guest_spawned = [0]


def popen(argv, cwd=None, stdin=None, stdout=None, stderr=None, closed=(), **_ignored):
    """Starts argv in the emulated player (environment and host-side hooks
    do not cross into the machine)."""
    _guest_spawned[0] += 1
    files = []
    name = "proc%d" % _guest_spawned[0]
    streams = {0: "/dev/null", 1: _guest_redirect(stdout, name + "o", files),
               2: _guest_redirect(stderr, name + "e", files)}
    if stdin not in (None, subprocess.DEVNULL):
        raise ValueError("no standard input for programs in the emulated player")
    for fd in closed:
        streams[fd] = None
    if cwd is not None and not os.path.abspath(cwd).startswith(_share + os.sep):
        raise ValueError("%s is not on the folder the emulated player shares" % cwd)
    proc = machine().spawn(argv, cwd=cwd, stdin=streams[0], stdout=streams[1],
                           stderr=streams[2])
    proc.stdin = None
    proc.stdout = _GuestStream(proc, streams[1]) if stdout == subprocess.PIPE else None
    proc.stderr = _GuestStream(proc, streams[2]) if stderr == subprocess.PIPE else None
    return proc

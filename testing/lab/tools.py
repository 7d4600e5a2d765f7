"""A private file-system view (and network) for whole-program tests of the tools.

`mkexports` and `addtorrent` run as root and write to /tmp, /etc, /mnt and
/opt. Their tests re-execute themselves in a mount namespace of their own
(and, when asked, a network namespace of their own) where all four are fresh
tmpfs mounts; /etc starts as a copy of the real one. Nothing the tests do
reaches the machine's own files, and everything vanishes with the process.

With TOOLS_PLAYER=emulated (set by CTest for the static build) the tools run
in the emulated player instead, whose files and network are its own, under
the old-kernel launcher (OLD_KERNEL, as for beacond's tests). The tests reach
files and programs through `box`, which acts on the host's sandbox or in the
machine alike.
"""

import os
import shlex
import shutil
import signal
import subprocess
import sys
import unittest

from lab import player
from lab.programs import EMULATOR, UNDER_CI

SKIP_STATUS = 77  # registered as the tests' SKIP_RETURN_CODE
IN_PLAYER = os.environ.get("TOOLS_PLAYER") == "emulated"
OLD_KERNEL = shlex.split(os.environ.get("OLD_KERNEL", "")) if IN_PLAYER else []
UNDER_EMULATOR = bool(EMULATOR) or IN_PLAYER

_INSIDE = "TOOLS_SANDBOX_OUTER_MNT_NS"
_OUTER_NET = "TOOLS_SANDBOX_OUTER_NET_NS"
_PRIVATE_DIRS = ("/tmp", "/mnt", "/opt", "/etc")


def skip_or_fail(reason):
    """A missing capability fails under CI; elsewhere the whole script is skipped."""
    if UNDER_CI:
        print("missing capability: " + reason, file=sys.stderr)
        sys.exit(1)
    print("SKIPPED: " + reason)
    sys.exit(SKIP_STATUS)


def _namespace(kind):
    return os.readlink("/proc/self/ns/" + kind)


def _run(*command):
    subprocess.run(list(command), check=True)


def _trees_to_keep():
    """The top folders of the build and source trees when they lie inside one
    of the directories the sandbox replaces (a checkout under /tmp, say)."""
    paths = [sys.executable, os.path.abspath(sys.argv[0])]
    paths += [a for a in sys.argv if a.startswith("/")]
    for name in ("MKEXPORTS", "ADDTORRENT", "BEACOND", "TESTS_DIR"):
        if os.environ.get(name):
            paths.append(os.path.abspath(os.environ[name]))
    keep = set()
    for path in paths:
        parts = os.path.realpath(path).split("/")
        if len(parts) > 2 and "/" + parts[1] in _PRIVATE_DIRS:
            keep.add("/".join(parts[:3]))
    return sorted(keep)


def _mount_private_dirs():
    # Hold on to trees the tmpfs mounts would hide, and bind them back after.
    kept = [(tree, os.open(tree, os.O_RDONLY | os.O_DIRECTORY)) for tree in _trees_to_keep()]
    # The real /etc is copied before the tmpfs hides it: programs still need
    # ld.so.cache, passwd and the like.
    _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tools-tmp", "/tmp")
    _run("cp", "-a", "/etc", "/tmp/etc-copy")
    _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tools-etc", "/etc")
    _run("cp", "-a", "/tmp/etc-copy/.", "/etc/")
    shutil.rmtree("/tmp/etc-copy")
    for path in ("/mnt", "/opt"):
        _run("mount", "-t", "tmpfs", "-o", "mode=0755", "tools" + path.replace("/", "-"), path)
    for tree, fd in kept:
        os.makedirs(tree, exist_ok=True)
        _run("mount", "--no-canonicalize", "--bind", "/proc/%d/fd/%d" % (os.getpid(), fd), tree)
        os.close(fd)
    # Refuse to go on unless every directory is really a private tmpfs.
    with open("/proc/self/mountinfo") as mounts:
        fields = [line.split() for line in mounts]
    tops = {}
    for row in fields:
        separator = row.index("-")
        tops[row[4]] = row[separator + 1]  # the last mount on a path wins
    for path in _PRIVATE_DIRS:
        if tops.get(path) != "tmpfs":
            raise RuntimeError("%s is not a private tmpfs in the sandbox" % path)


def enter(network):
    """Re-executes the calling script in the sandbox; returns inside it.

    With network=True the sandbox has its own network namespace with only a
    loopback interface, which this brings up. In the emulated player this
    boots the machine instead.
    """
    if IN_PLAYER:
        if os.geteuid() != 0:
            skip_or_fail("needs root for the emulated player's network namespaces")
        box.start([os.environ.get("MKEXPORTS", ""), os.environ.get("ADDTORRENT", "")])
        return
    if os.environ.get(_INSIDE):
        if os.environ[_INSIDE] == _namespace("mnt"):
            raise RuntimeError("not in a mount namespace of its own: refusing to run")
        if network and os.environ[_OUTER_NET] == _namespace("net"):
            raise RuntimeError("not in a network namespace of its own: refusing to run")
        _mount_private_dirs()
        if network:
            _run("ip", "link", "set", "lo", "up")
        return
    if os.geteuid() != 0:
        skip_or_fail("needs root for private mount and network namespaces")
    flags = ["-m", "--propagation", "private"] + (["-n"] if network else [])
    probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        skip_or_fail("unshare %s failed: %s" % (" ".join(flags), probe.stderr.strip()))
    environment = dict(os.environ)
    environment[_INSIDE] = _namespace("mnt")
    environment[_OUTER_NET] = _namespace("net")
    command = ["unshare"] + flags + [sys.executable] + sys.argv
    sys.exit(subprocess.call(command, env=environment))


def program(path, *args, launcher=()):
    """The command line that runs a built program (through the emulator if
    any; in the emulated player under the old-kernel launcher, with
    `launcher` as more of its options). The launcher refuses nothing to the
    programs the tools start: they stand for the box's own, built for its
    kernel (the machine's busybox, built with glibc 2.36, needs 2.6.27)."""
    if IN_PLAYER:
        return (OLD_KERNEL[:1] + ["--this-program-only"] + list(launcher) + OLD_KERNEL[1:]
                + [path] + [str(a) for a in args])
    return EMULATOR + [path] + [str(a) for a in args]


def tool_environment(**extra):
    """A small, predictable environment for the tools and what they start."""
    environment = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": "/tmp",
        "LC_ALL": "C",
    }
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            environment[name] = os.environ[name]
    environment.update(extra)
    return environment


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, content, mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)


# --- where the tools run: the host's sandbox or the emulated player ---------

class _HostBox:
    """Files and programs of the sandbox on the host."""

    server_address = "127.0.0.1"

    def start(self, _binaries):
        pass

    def lexists(self, path):
        return os.path.lexists(path)

    def isdir(self, path):
        return os.path.isdir(path)

    def islink(self, path):
        return os.path.islink(path)

    def listdir(self, path):
        return os.listdir(path)

    def mode(self, path):
        return os.stat(path).st_mode & 0o7777

    def read_bytes(self, path):
        return read_bytes(path)

    def write_bytes(self, path, content, mode=0o644):
        write_bytes(path, content, mode)

    def shell(self, command):
        subprocess.run(["sh", "-c", command], check=True)

    def popen(self, argv, env, ignore_sigchld=False):
        # A parent that ignores SIGCHLD passes that on to the programs it starts.
        return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                preexec_fn=_ignore_sigchld if ignore_sigchld else None)

    def inside(self):
        return _Nowhere()

    def unmount(self, path):
        subprocess.run(["umount", "-R", path], check=True)


def _ignore_sigchld():
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)


class _Nowhere:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


class _GuestBox(_HostBox):
    """Files and programs of the emulated player, reached through its agent;
    file contents cross through the folder it shares with the host."""

    server_address = "198.51.100.20"  # the host side of the player's network
    player_address = "198.51.100.10/24"

    def __init__(self):
        self.machine = None
        self.share = None
        self._files = 0

    def start(self, binaries):
        import tempfile
        if shutil.which("qemu-system-mipsel") is None:
            skip_or_fail("needs qemu-system-mipsel (scripts/bootstrap.sh installs it)")
        self.share = tempfile.mkdtemp(prefix="em%d_share_" % os.getpid())
        wanted = [b for b in binaries if b] + OLD_KERNEL[:1]
        self.machine = player.Machine(wanted, links=1, address=self.player_address,
                                      share=self.share)
        self.machine.start()
        player.ip(self.machine.namespace, "addr", "add", self.server_address + "/24", "dev",
                  "br0")
        sys.stderr.write("emulated player: booted in %.1f s\n" % self.machine.boot_seconds)
        self.machine.check("mkdir -p /mnt /opt")

    def close(self):
        if self.machine is not None:
            self.machine.close()
            self.machine = None
        if self.share:
            shutil.rmtree(self.share, ignore_errors=True)
            self.share = None

    def _test(self, condition, path):
        return self.machine.run("[ %s %s ]" % (condition, shlex.quote(path)))[0] == 0

    def lexists(self, path):
        return self._test("-e", path) or self._test("-L", path)

    def isdir(self, path):
        return self._test("-d", path)

    def islink(self, path):
        return self._test("-L", path)

    def listdir(self, path):
        return self.machine.check("ls -A %s" % shlex.quote(path)).decode().split()

    def mode(self, path):
        return int(self.machine.check("stat -c %%a %s" % shlex.quote(path)), 8)

    def _scratch(self):
        self._files += 1
        return os.path.join(self.share, ".file%d" % self._files)

    def read_bytes(self, path):
        scratch = self._scratch()
        self.machine.check("cat %s > %s" % (shlex.quote(path), scratch))
        content = read_bytes(scratch)
        os.unlink(scratch)
        return content

    def write_bytes(self, path, content, mode=0o644):
        scratch = self._scratch()
        write_bytes(scratch, content)
        self.machine.check("cat %s > %s && chmod %o %s" % (scratch, shlex.quote(path), mode,
                                                           shlex.quote(path)))
        os.unlink(scratch)

    def shell(self, command):
        self.machine.check(command)

    def popen(self, argv, env, ignore_sigchld=False):
        if ignore_sigchld:
            if not OLD_KERNEL:
                raise AssertionError("the emulated player starts programs through the launcher")
            argv = argv[:1] + ["--ignore-sigchld"] + argv[1:]
        command = ["env", "-i"] + ["%s=%s" % item for item in sorted(env.items())] + argv
        return _GuestRun(self, command)

    def inside(self):
        return self.machine.inside()

    def unmount(self, path):
        self.machine.check("umount -l %s" % shlex.quote(path))


class _GuestRun:
    """A program running in the emulated player, as much of subprocess.Popen
    as the tests use: communicate, kill, returncode, args."""

    def __init__(self, box, argv):
        self.args = argv
        self._out = box._scratch()
        self._err = box._scratch()
        self._proc = box.machine.spawn(argv, stdout=self._out, stderr=self._err)
        self.returncode = None

    def communicate(self, timeout=None):
        # The machine's shell reports an exit with 255 as 128 + 127, which
        # GuestProcess takes for signal 127: the tools never die by a signal
        # in these tests, so every status is an exit status here.
        status = self._proc.wait(timeout=timeout)
        self.returncode = 128 - status if status < 0 else status
        outputs = []
        for path in (self._out, self._err):
            outputs.append(read_bytes(path))
            os.unlink(path)
        return tuple(outputs)

    def kill(self):
        self._proc.kill()


box = _GuestBox() if IN_PLAYER else _HostBox()


def main():
    """Runs the unittest cases of the calling module; exit status 0 or 1."""
    try:
        result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"], exit=False).result
    finally:
        if IN_PLAYER:
            box.close()
    sys.exit(0 if result.wasSuccessful() else 1)

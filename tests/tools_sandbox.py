"""A private file-system view (and network) for whole-program tests of the tools.

`mkexports` and `addtorrent` run as root and write to /tmp, /etc, /mnt and
/opt. Their tests re-execute themselves in a mount namespace of their own
(and, when asked, a network namespace of their own) where all four are fresh
tmpfs mounts; /etc starts as a copy of the real one. Nothing the tests do
reaches the machine's own files, and everything vanishes with the process.
"""

import os
import shlex
import shutil
import subprocess
import sys
import unittest

SKIP_STATUS = 77  # registered as the tests' SKIP_RETURN_CODE
UNDER_CI = os.environ.get("CI") == "true"
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
UNDER_EMULATOR = bool(EMULATOR)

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
    paths = [sys.executable, os.path.abspath(sys.argv[0])] + [a for a in sys.argv if a.startswith("/")]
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
    loopback interface, which this brings up.
    """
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


def program(path, *args):
    """The command line that runs a built program (through the emulator if any)."""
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


def main():
    """Runs the unittest cases of the calling module; exit status 0 or 1."""
    result = unittest.main(module="__main__", argv=[sys.argv[0], "-v"], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

"""minissdpd, the SSDP peer of the benchmarks: Debian's SSDP daemon,
downloaded with `apt-get download` and unpacked with `dpkg-deb -x`, its
binary alone kept in build/minissdpd-cache; never installed (so its system
service cannot start); its one library comes from scripts/bootstrap.sh. Each
run copies the binary into its own temporary folder and starts the copy only
inside a namespace of its lab, with its socket and pid file in that folder;
it answers searches for the services registered through that socket."""

import atexit
import ctypes
import fcntl
import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from lab import ROOT, programs
from lab.bench.common import write_back

CACHE = os.path.join(ROOT, "build", "minissdpd-cache")
PACKAGE = "minissdpd"
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


def fetch_minissdpd(cache=CACHE):
    """The minissdpd binary, downloaded and unpacked into the cache once
    (the binary alone: nothing of the package's service files is kept)."""
    binary = os.path.join(cache, "minissdpd")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(binary):
            work = tempfile.mkdtemp(prefix="fetch-", dir=cache)
            try:
                # As root into a folder apt's sandbox user cannot write.
                result = subprocess.run(["apt-get", "-q", "-o", "APT::Sandbox::User=root",
                                         "download", PACKAGE], cwd=work, capture_output=True,
                                        text=True)
                if result.returncode != 0:
                    sys.exit("apt-get download %s failed:\n%s" % (PACKAGE, result.stderr))
                debs = glob.glob(os.path.join(work, PACKAGE + "_*.deb"))
                if len(debs) != 1:
                    sys.exit("apt-get download %s: no single package file" % PACKAGE)
                unpacked = os.path.join(work, "package")
                subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
                shutil.copy(os.path.join(unpacked, "usr", "sbin", PACKAGE), binary + ".new")
                os.rename(binary + ".new", binary)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    missing = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    if "not found" in missing:
        sys.exit("minissdpd lacks a library (scripts/bootstrap.sh installs it):\n" + missing)
    return binary


def codelength(text):
    """A string of minissdpd's socket protocol: its length in 7-bit groups,
    most significant first, the high bit set on all but the last."""
    length = len(text)
    groups = [length & 0x7F]
    length >>= 7
    while length:
        groups.insert(0, 0x80 | (length & 0x7F))
        length >>= 7
    return bytes(groups) + text


def become_subreaper():
    """minissdpd puts itself in the background: its parent exits at once and
    the daemon is handed to the nearest subreaper, which is then this
    process. So it stays a child of the bench, to be waited for by its id."""
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def _netns_inode(ns):
    return os.stat("/run/netns/" + ns).st_ino


_running = []  # every Minissdpd not yet closed, closed on every way out


@atexit.register
def _close_all():
    for daemon in list(_running):
        daemon.close()


# Keeps minissdpd in the foreground under callgrind, whose controls cannot
# reach a process forked into the background.
FOREGROUND_SHIM = r"""
int daemon(int nochdir, int noclose) {
    (void)nochdir;
    (void)noclose;
    return 0;
}
"""


class Minissdpd:
    """minissdpd in namespace ns on one interface, with its files in a
    folder of its own. With a Callgrind it runs under callgrind and stays in
    the foreground (its daemon() call made a no-op): only the way it starts
    differs, not what it does per search."""

    def __init__(self, lab, ns, interface, binary, callgrind=None):
        self.lab = lab
        self.ns = ns
        self.folder = tempfile.mkdtemp(prefix="minissdpd-bench-")
        # A copy per run: every process running it is this run's.
        self.binary = os.path.join(self.folder, "minissdpd")
        shutil.copy(binary, self.binary)
        write_back(self.binary)
        self.socket = os.path.join(self.folder, "minissdpd.sock")
        self.pid_file = os.path.join(self.folder, "minissdpd.pid")
        self.pid = None
        self.proc = None
        become_subreaper()
        _running.append(self)
        try:
            self._start(lab, ns, interface, callgrind)
        except BaseException:
            self.close()
            raise

    def _start(self, lab, ns, interface, callgrind):
        argv = [self.binary, "-i", interface, "-s", self.socket, "-p", self.pid_file]
        # Its output goes to a file: a pipe would stay open as long as the
        # daemon.
        log = os.path.join(self.folder, "output")
        with open(log, "w") as out:
            if callgrind is None:
                launcher = lab.run(ns, argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   timeout=60)
                if launcher.returncode != 0:
                    with open(log) as f:
                        raise RuntimeError("minissdpd did not start:\n" + f.read())
            else:
                source = os.path.join(self.folder, "foreground.c")
                with open(source, "w") as f:
                    f.write(FOREGROUND_SHIM)
                shim = os.path.join(self.folder, "foreground.so")
                subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, source], check=True)
                write_back(shim)
                self.proc = lab.popen(ns, ["env", "LD_PRELOAD=" + shim] +
                                      callgrind.command(argv),
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.pid = programs.wait_for(lambda: os.path.exists(self.socket) and self._read_pid(), 30)
        if not self.pid:
            raise RuntimeError("minissdpd wrote no pid file")
        # Never trust a pid file blindly: the process must be this copy's and
        # must live in the namespace made for it.
        if os.readlink("/proc/%d/ns/net" % self.pid) != "net:[%d]" % _netns_inode(ns):
            raise RuntimeError("minissdpd is not in the bench's namespace")

    def _read_pid(self):
        try:
            with open(self.pid_file) as f:
                text = f.read().strip()
        except OSError:
            return None
        return int(text) if text.isdigit() and self._is_ours(int(text)) else None

    def _is_ours(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return self.binary.encode() in f.read().split(b"\0")
        except OSError:
            return False

    def register(self, services):
        """Submits (ST, USN, SERVER, LOCATION) tuples through the socket."""
        for service in services:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(self.socket)
                s.sendall(b"\x04" + b"".join(codelength(field) for field in service))
        time.sleep(0.2)  # read and stored by its next loop iteration

    def stop(self):
        """Ends the daemon (SIGTERM, then SIGKILL) and waits for it."""
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        if not self._is_ours(pid):
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc is not None:
                done = self.proc.poll() is not None
            else:
                try:
                    done = os.waitpid(pid, os.WNOHANG)[0] == pid
                except ChildProcessError:  # not handed to this process
                    done = not self._is_ours(pid)
            if done:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
            return
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass

    def leftovers(self):
        """Processes still running this run's copy (there must be none)."""
        return [int(p) for p in os.listdir("/proc") if p.isdigit() and self._is_ours(int(p))]

    def close(self):
        if self in _running:
            _running.remove(self)
        try:
            self.stop()
            left = self.leftovers()
            for pid in left:
                os.kill(pid, signal.SIGKILL)
            if left:
                sys.stderr.write("minissdpd processes %s were left and are ended\n" % left)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)

"""What the benchmarks share: the peers beacond is measured against, and the
ways they measure a running server.

Peers:
  minissdpd  Debian's SSDP daemon, downloaded with `apt-get download` and
             unpacked with `dpkg-deb -x`, its binary alone kept in
             build/minissdpd-cache; never installed (so its system service
             cannot start); its one library comes from
             scripts/bootstrap.sh. Each run copies the binary into its own
             temporary folder and starts the copy only inside a namespace
             of its lab, with its socket and pid file in that folder; it
             answers searches for the services registered through that
             socket.
  reference  a minimal HTTP server built here: one thread, select, accept,
             read to the empty line, one send of a fixed answer, close.

Measures (all of a process started by the bench, by its id):
  run_seconds      time on a CPU, user and system, from /proc/PID/schedstat
  private_dirty    Private_Dirty from /proc/PID/smaps_rollup
  Callgrind        user instructions between two points of a run
                   (callgrind_control --zero, then --dump), start-up excluded
  perf_syscalls    system calls entered, counted by perf stat without tracing
  strace_syscalls  the same by name, traced (slower: the counts shift a little);
                   strace_calls_and_errors counts the failed ones apart
"""

import atexit
import ctypes
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
import netlab  # noqa: E402

CACHE = os.path.join(ROOT, "build", "minissdpd-cache")
PACKAGE = "minissdpd"
PR_SET_CHILD_SUBREAPER = 36
_libc = ctypes.CDLL(None, use_errno=True)


def prepare(args, tools):
    """Checks what a benchmark needs and points netlab at the beacond to
    measure (args.beacond)."""
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit("needs %s (scripts/bootstrap.sh installs it)" % tool)
    netlab.BEACOND = os.path.abspath(args.beacond)
    write_back(netlab.BEACOND)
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


# --- minissdpd ----------------------------------------------------------------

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
        self.pid = netlab.wait_for(lambda: os.path.exists(self.socket) and self._read_pid(), 30)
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


# --- the minimal HTTP server ---------------------------------------------------

REFERENCE_SOURCE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static char answer[65536];
    FILE* file = fopen(argv[1], "rb");
    size_t length = fread(answer, 1, sizeof answer, file);
    fclose(file);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[2]));
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 5) != 0) {
        return 1;
    }
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(listener, &read_set);
        if (select(listener + 1, &read_set, NULL, NULL, NULL) <= 0) {
            continue;
        }
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            continue;
        }
        char request[2048];
        size_t held = 0;
        for (;;) {
            ssize_t got = recv(fd, request + held, sizeof request - held, 0);
            if (got <= 0) {
                break;
            }
            held += (size_t)got;
            if (memmem(request, held, "\r\n\r\n", 4) != NULL || held == sizeof request) {
                send(fd, answer, length, MSG_NOSIGNAL);
                break;
            }
        }
        close(fd);
    }
}
"""


def build_reference(work):
    """Compiles the minimal server into work; returns its path."""
    source = os.path.join(work, "reference.c")
    with open(source, "w") as f:
        f.write(REFERENCE_SOURCE)
    binary = os.path.join(work, "reference")
    subprocess.run(["cc", "-Os", "-o", binary, source], check=True)
    write_back(binary)
    return binary


# --- measures -------------------------------------------------------------------

def run_seconds(pid):
    """Time spent on a CPU, user and system, in seconds (nanosecond counts)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def write_back(path):
    """Writes a file's pages to the disk. A program started from a file
    written moments ago (a copy, a fresh build) maps pages the page cache
    still holds as dirty, and they would count as its private dirty memory."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def private_dirty_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    raise RuntimeError("no Private_Dirty for %d" % pid)


class Callgrind:
    """Counts a program's user instructions under callgrind between zero()
    and dump(), so that start-up and shut-down are left out."""

    def __init__(self, work, name):
        self.pattern = os.path.join(work, "callgrind.%s" % name)

    def command(self, argv):
        return ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % self.pattern] \
            + list(argv)

    @staticmethod
    def _control(option, pid):
        subprocess.run(["callgrind_control", option, str(pid)], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def zero(self, pid):
        self._control("--zero", pid)

    def dump(self, pid):
        """Instructions since zero(): the last dump's summary."""
        before = set(glob.glob("%s.%d.*" % (self.pattern, pid)))
        self._control("--dump", pid)
        found = netlab.wait_for(lambda: set(glob.glob("%s.%d.*" % (self.pattern, pid))) - before,
                                30)
        if not found:
            raise RuntimeError("callgrind wrote no dump for %d" % pid)
        (path,) = found
        text = netlab.wait_for(lambda: _complete_dump(path), 10)
        return int(re.search(r"^summary: (\d+)", text, re.M).group(1))


def _complete_dump(path):
    with open(path) as f:
        text = f.read()
    return text if re.search(r"^totals: \d+", text, re.M) else None


def _while_attached(argv, load):
    """Runs load() while argv (perf stat or strace attached to a process)
    runs, and returns what argv wrote to its output file (-o)."""
    out = tempfile.NamedTemporaryFile(prefix="counts-", suffix=".txt", delete=False)
    out.close()
    try:
        counter = subprocess.Popen(argv + ["-o", out.name], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached
        try:
            load()
        finally:
            counter.send_signal(signal.SIGINT)
            counter.wait(timeout=30)
        with open(out.name) as f:
            return f.read()
    finally:
        os.unlink(out.name)


def perf_syscalls(pid, load):
    """System calls pid enters while load() runs, counted by perf stat
    (no tracing, so the process runs at full speed), or None without perf."""
    if shutil.which("perf") is None:
        return None
    summary = _while_attached(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                               str(pid)], load)
    for line in summary.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0])
    return None


def strace_syscalls(pid, load):
    """System calls pid makes while load() runs, by name, from strace -c -f."""
    return {name: calls for name, (calls, _) in strace_calls_and_errors(pid, load).items()}


def strace_calls_and_errors(pid, load):
    """The same as (calls, failed calls) by name."""
    summary = _while_attached(["strace", "-c", "-f", "-p", str(pid)], load)
    # Rows: % time, seconds, usecs/call, calls, [errors,] name.
    calls = {}
    for line in summary.splitlines():
        fields = line.split()
        if len(fields) in (5, 6) and re.fullmatch(r"[\d.]+", fields[0]):
            calls[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) == 6 else 0)
    calls.pop("total", None)
    return calls

"""Test hosts for whole-program tests: network namespaces joined by veth pairs.

Everything that sends SSDP or multicast runs only inside namespaces made here,
on the documentation ranges 198.51.100.0/24 and 203.0.113.0/24. The namespaces
are deleted when the lab closes, and only processes started here are ended.
"""

import atexit
import ctypes
import os
import shlex
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

# The programs under test and how to run them (the target build goes through
# the emulator); set by CTest.
BEACOND = os.environ.get("BEACOND", "")
EMULATOR = shlex.split(os.environ.get("EMULATOR", ""))
UNDER_EMULATOR = bool(EMULATOR)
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
    """The command line that runs a built program (through the emulator if any)."""
    return EMULATOR + [path] + [str(a) for a in args]


def announcements_unavailable():
    """Why announcement tests cannot run here, or None.

    qemu-user 7.2 cannot translate IP_MULTICAST_IF (it answers ENOPROTOOPT), so a
    target build under user-mode emulation sends no multicast announcements
    unless the test build's stand-in for that option is preloaded (CTest puts
    it into QEMU_SET_ENV).
    """
    if UNDER_EMULATOR and "LD_PRELOAD=" not in os.environ.get("QEMU_SET_ENV", ""):
        return "qemu-user cannot translate IP_MULTICAST_IF: no multicast announcements under emulation"
    return None


def _remove_stale_namespaces():
    """Deletes the namespaces of earlier runs whose process is gone (a run
    killed by a time-out cannot clean up after itself)."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith("bl") or "_" not in name:
            continue
        pid = name[2:].split("_", 1)[0]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Lab:
    """A set of namespaces; use as a context manager."""

    _counter = 0

    def __init__(self):
        Lab._counter += 1
        self.prefix = "bl%d_%d" % (os.getpid(), Lab._counter)
        _remove_stale_namespaces()
        self.namespaces = []
        self.processes = []
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self._closed = False
        atexit.register(self.close)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ns(self, name):
        """Creates namespace <prefix>_<name> with loopback up; returns its full name."""
        full = "%s_%s" % (self.prefix, name)
        subprocess.run(["ip", "netns", "add", full], check=True)
        self.namespaces.append(full)
        self.ip(full, "link set lo up")
        return full

    def ip(self, ns, command):
        subprocess.run(["ip", "-n", ns] + command.split(), check=True)

    def link(self, ns_a, addr_a, ns_b, addr_b, name_a=None, name_b=None):
        """Joins two namespaces with a veth pair; addresses in CIDR form (or None)."""
        Lab._counter += 1
        tmp_a = "va%d_%d" % (os.getpid() % 100000, Lab._counter)
        tmp_b = "vb%d_%d" % (os.getpid() % 100000, Lab._counter)
        subprocess.run(["ip", "link", "add", tmp_a, "netns", ns_a, "type", "veth",
                        "peer", "name", tmp_b, "netns", ns_b], check=True)
        name_a = name_a or tmp_a
        name_b = name_b or tmp_b
        if name_a != tmp_a:
            self.ip(ns_a, "link set %s name %s" % (tmp_a, name_a))
        if name_b != tmp_b:
            self.ip(ns_b, "link set %s name %s" % (tmp_b, name_b))
        for ns, name, addr in ((ns_a, name_a, addr_a), (ns_b, name_b, addr_b)):
            if addr:
                self.ip(ns, "addr add %s dev %s" % (addr, name))
            self.ip(ns, "link set %s up" % name)
            # Multicast leaves through this interface when nothing else says where.
            subprocess.run(["ip", "-n", ns, "route", "add", "239.0.0.0/8", "dev", name],
                           capture_output=True)
        return name_a, name_b

    def run(self, ns, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), **kwargs)

    def popen(self, ns, argv, **kwargs):
        proc = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kwargs)
        self.processes.append(proc)
        return proc

    def inside(self, ns):
        """Context manager: sockets created inside belong to namespace ns."""
        lab = self

        class _Inside:
            def __enter__(self_inner):
                fd = os.open("/run/netns/" + ns, os.O_RDONLY)
                try:
                    if _libc.setns(fd, CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns " + ns)
                finally:
                    os.close(fd)

            def __exit__(self_inner, *exc):
                if _libc.setns(lab._home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns home")

        return _Inside()

    def udp_socket(self, ns, bind_addr=("0.0.0.0", 0), group=None, interface=None):
        """A UDP socket in namespace ns; joins an SSDP-style group if asked."""
        with self.inside(ns):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(bind_addr)
            if group:
                mreq = socket.inet_aton(group) + socket.inet_aton(interface or "0.0.0.0")
                s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        return s

    def tcp_connect(self, ns, address, timeout=5.0):
        with self.inside(ns):
            s = socket.create_connection(address, timeout=timeout)
        return s

    def stop(self, proc, sig=signal.SIGINT, timeout=10):
        """Signals a process started here and waits for it; returns its status."""
        if proc.poll() is None:
            proc.send_signal(sig)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise

    def close(self):
        if self._closed:
            return
        self._closed = True
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
            for stream in (proc.stdin, proc.stdout, proc.stderr):
                if stream is not None:
                    stream.close()
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces = []
        os.close(self._home)


def start_beacond(lab, ns, args=(), cwd=None, hostname=None, **kwargs):
    """Starts beacond in namespace ns, in working directory cwd (a fresh temporary
    directory with a "hostname" file holding `hostname` when given)."""
    import tempfile
    if cwd is None:
        cwd = tempfile.mkdtemp(prefix="beacond-")
    if hostname is not None:
        with open(os.path.join(cwd, "hostname"), "wb") as f:
            f.write(hostname if isinstance(hostname, bytes) else hostname.encode())
    # The program path through `ip netns exec` must be absolute.
    argv = program(os.path.abspath(BEACOND), *args)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return lab.popen(ns, argv, cwd=cwd, **kwargs)


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def _catches_sigint(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16) & (1 << (signal.SIGINT - 1))
    except OSError:
        pass
    return False


def _udp_port_bound(pid, port):
    try:
        with open("/proc/%d/net/udp" % pid) as f:
            return any(":%04X " % port in line.split(None, 2)[1] + " " for line in list(f)[1:])
    except OSError:
        return False


def wait_until_running(lab, ns, proc, timeout=30):
    """Waits until beacond has installed its SIGINT handler, so that SIGINT
    asks it to stop instead of killing it.

    The host build is watched through its caught-signal mask. The emulator
    catches every signal itself, so there the SSDP socket on port 1900 (bound
    just before the handler is installed) tells, plus a short grace period.
    """
    if not UNDER_EMULATOR:
        if not wait_for(lambda: proc.poll() is not None or _catches_sigint(proc.pid), timeout):
            raise AssertionError("beacond did not start within %d s" % timeout)
        return
    wait_for(lambda: proc.poll() is not None or _udp_port_bound(proc.pid, 1900), timeout)
    time.sleep(1.0)


# --- SSDP on the wire -------------------------------------------------------

SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def sysctl(lab, ns, key, value):
    lab.run(ns, ["sysctl", "-q", "-w", "%s=%s" % (key, value)], check=True)


def ssdp_listener(lab, ns, interfaces):
    """A socket in ns on port 1900 that hears the SSDP group on each of the
    given local addresses, with the kernel's receive time of every datagram."""
    s = lab.udp_socket(ns, ("0.0.0.0", SSDP_PORT))
    with lab.inside(ns):
        for address in interfaces:
            mreq = socket.inet_aton(SSDP_GROUP) + socket.inet_aton(address)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.setsockopt(socket.SOL_SOCKET, _SO_TIMESTAMPNS, 1)
    return s


def receive_datagrams(sock, quiet=0.5, limit=30.0, until=None):
    """Datagrams as (time, sender address, bytes), in the order the kernel
    took them in (across interfaces too), until nothing came for `quiet`
    seconds, `limit` seconds passed, or until(list) is true."""
    received = []
    deadline = time.monotonic() + limit
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (until is not None and until(received)):
            break
        sock.settimeout(min(quiet, left))
        try:
            data, ancillary, _flags, sender = sock.recvmsg(65536, 64)
        except socket.timeout:
            break
        stamp = time.time()
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == _SO_TIMESTAMPNS and len(payload) >= 16:
                seconds, nanoseconds = struct.unpack("qq", payload[:16])
                stamp = seconds + nanoseconds / 1e9
        received.append((stamp, sender[0], data))
    received.sort(key=lambda item: item[0])
    return received


def msearch(st=None, mx="1", man='"ssdp:discover"', first_line="M-SEARCH * HTTP/1.1",
            extra=b""):
    """An M-SEARCH request; None leaves a header out."""
    lines = [first_line.encode(), b"HOST: 239.255.255.250:1900"]
    if man is not None:
        lines.append(b"MAN: " + (man if isinstance(man, bytes) else man.encode()))
    if mx is not None:
        lines.append(b"MX:" + ((b" " + mx.encode()) if mx else b""))
    if st is not None:
        lines.append(b"ST: " + (st if isinstance(st, bytes) else st.encode()))
    return b"\r\n".join(lines) + b"\r\n" + extra + b"\r\n"


def searcher(lab, ns, address):
    """A UDP socket in ns bound to address that sends to the SSDP group from it."""
    with lab.inside(ns):
        # No SO_REUSEADDR: two searchers must never share a port and so
        # receive each other's replies.
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, 0))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)
    return s


# Two networks between a player and a control point: the player on
# 198.51.100.10/25 (interface pa) and 203.0.113.10/24 (pb), the control point on
# 198.51.100.20/24 (ca) and 203.0.113.20/24 (cb). The control point also holds
# 198.51.100.200, which the player can reach (a route, not its subnet).
PLAYER_A = "198.51.100.10"
PLAYER_B = "203.0.113.10"
CP_A = "198.51.100.20"
CP_B = "203.0.113.20"
OUTSIDER = "198.51.100.200"


def two_network_lab(lab, player_addresses=True, outsider=True):
    """Builds the namespaces above; returns (player, control point). Without
    player_addresses the player's interfaces are up but have no address yet;
    without outsider the control point has only its two addresses."""
    player = lab.ns("player")
    cp = lab.ns("cp")
    lab.link(player, PLAYER_A + "/25" if player_addresses else None, cp, CP_A + "/24",
             name_a="pa", name_b="ca")
    lab.link(player, PLAYER_B + "/24" if player_addresses else None, cp, CP_B + "/24",
             name_a="pb", name_b="cb")
    if outsider:
        lab.ip(cp, "addr add %s/24 dev ca" % OUTSIDER)
    # Replies from one network reach the control point through the other.
    for ns in (player, cp):
        for key in ("all", "default", "pa", "pb") if ns == player else ("all", "default", "ca", "cb"):
            sysctl(lab, ns, "net.ipv4.conf.%s.rp_filter" % key, 0)
    lab.ip(player, "route add 198.51.100.128/25 dev pa")
    return player, cp


# --- Processes and ports ----------------------------------------------------

def cpu_seconds(pid):
    """CPU time a process has used so far: utime + stime from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def http_port(lab, ns):
    """beacond's HTTP port in namespace ns (a listening TCP port from 50000 to
    64999, from /proc/net/tcp), or None while there is none."""
    table = lab.run(ns, ["cat", "/proc/net/tcp"], capture_output=True, check=True).stdout
    for line in table.decode().splitlines()[1:]:
        fields = line.split()
        if len(fields) > 3 and fields[3] == "0A":
            port = int(fields[1].split(":")[1], 16)
            if 50000 <= port <= 64999:
                return port
    return None


def main():
    unittest.main(verbosity=2)

"""Test hosts for whole-program tests: network namespaces joined by veth pairs.

Everything that sends SSDP or multicast runs only inside namespaces made here,
on the documentation ranges 198.51.100.0/24 and 203.0.113.0/24. The namespaces
are deleted when the lab closes, and only processes started here are ended.

The player: the first namespace a lab makes is the one beacond runs in. For
the target build (BEACOND_PLAYER=emulated, set by CTest) that namespace is
the emulated MIPS player instead (scripts/emulated_player.py), booted once
per test process and shared by its labs one at a time: `ip`, `run`, `popen`,
`link` and `tcp_connect` act inside the machine, the processes started there
answer like subprocess.Popen objects, and the temporary folders of the test
process are on a folder the machine shares, so that working directories and
"hostname" files are the same on both sides. Sockets cannot be made inside
the machine: `inside` and `udp_socket` refuse it.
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
# The target build's daemon runs in the emulated player rather than under
# user-mode emulation.
EMULATED_PLAYER = os.environ.get("BEACOND_PLAYER") == "emulated"
# There the static build runs under the old-kernel launcher (tests/old_kernel.c):
# "LAUNCHER RELEASE", set by CTest.
OLD_KERNEL = shlex.split(os.environ.get("OLD_KERNEL", "")) if EMULATED_PLAYER else []
# Either way the target build is emulated, and several times slower.
UNDER_EMULATOR = bool(EMULATOR) or EMULATED_PLAYER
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
        return "qemu-user cannot translate IP_MULTICAST_IF: no multicast announcements under emulation"
    return None


# --- the emulated player ------------------------------------------------------

class GuestNamespace(str):
    """The name a lab gives the emulated player's namespace."""


_machine = None
_machine_user = None
_share = None


def _emulated_player_module():
    scripts = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "scripts")
    if scripts not in sys.path:
        sys.path.insert(0, scripts)
    import emulated_player
    return emulated_player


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
        need_lab()
        import shutil
        need(shutil.which("qemu-system-mipsel") is not None,
             "needs qemu-system-mipsel (scripts/bootstrap.sh installs it)")
        player = _emulated_player_module()
        started = player.Machine([BEACOND] + OLD_KERNEL[:1], links=2, share=_prepare_share())
        started.start()
        sys.stderr.write("emulated player: booted in %.1f s\n" % started.boot_seconds)
        _machine = started
    return _machine


if EMULATED_PLAYER:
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


def _guest_popen(argv, cwd=None, stdin=None, stdout=None, stderr=None, closed=(), **_ignored):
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


def proc_text(proc, name):
    """The text of /proc/<pid>/<name> of a process started by a lab (read in
    the emulated player for processes there)."""
    if hasattr(proc, "proc_text"):
        return proc.proc_text(name)
    with open("/proc/%d/%s" % (proc.pid, name)) as f:
        return f.read()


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
        self.guest = None
        self._guest_cards = []  # (card, name given) of the player's cards in use
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self._closed = False
        atexit.register(self.close)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def ns(self, name, player=None):
        """Creates namespace <prefix>_<name> with loopback up; returns its full name.

        The player's namespace (by default the lab's first) is the emulated
        player when the target build is tested there."""
        full = "%s_%s" % (self.prefix, name)
        if player is None:
            player = not self.namespaces and self.guest is None
        if player and EMULATED_PLAYER:
            global _machine_user
            if _machine_user is not None and _machine_user is not self:
                raise AssertionError("the emulated player is in use by another open lab")
            machine()
            _machine_user = self
            self.guest = GuestNamespace(full)
            return self.guest
        subprocess.run(["ip", "netns", "add", full], check=True)
        self.namespaces.append(full)
        self.ip(full, "link set lo up")
        return full

    def ip(self, ns, command):
        if isinstance(ns, GuestNamespace):
            machine().check("ip " + command)
            return
        subprocess.run(["ip", "-n", ns] + command.split(), check=True)

    def _guest_link(self, addr_a, ns_b, addr_b, name_a, name_b):
        """The player's next card joined to ns_b: its host side is a bridge
        in the machine's namespace, which a veth pair from ns_b joins."""
        card = len(self._guest_cards)
        if card >= machine().links:
            raise AssertionError("the emulated player has only %d cards" % machine().links)
        Lab._counter += 1
        name_a = name_a or "eth%d" % card
        name_b = name_b or "vb%d_%d" % (os.getpid() % 100000, Lab._counter)
        self._guest_cards.append((card, name_a))
        machine().add_port(card, ns_b, name_b, addr_b)
        steps = ["ip link set eth%d down" % card]
        if name_a != "eth%d" % card:
            steps.append("ip link set eth%d name %s" % (card, name_a))
        if addr_a:
            steps.append("ip addr add %s dev %s" % (addr_a, name_a))
        steps.append("ip link set %s up" % name_a)
        machine().check(" && ".join(steps))
        # Multicast leaves through this interface when nothing else says where.
        machine().run("ip route add 239.0.0.0/8 dev %s" % name_a)
        subprocess.run(["ip", "-n", ns_b, "route", "add", "239.0.0.0/8", "dev", name_b],
                       capture_output=True)
        return name_a, name_b

    def _release_guest(self):
        """Leaves the emulated player as it was booted: its processes from
        this lab ended, its cards without addresses under their first names,
        reverse-path filtering at its defaults."""
        global _machine_user
        if self.guest is None:
            return
        self.guest = None
        if _machine_user is self:
            _machine_user = None
        if _machine is None or _machine.process is None or _machine.process.poll() is not None:
            return
        steps = []
        for card, name in self._guest_cards:
            steps += ["ip link set %s down" % name, "ip addr flush dev %s" % name]
            if name != "eth%d" % card:
                steps.append("ip link set %s name eth%d" % (name, card))
        self._guest_cards = []
        steps.append("{ read all; read default; } < /run/rp_filter")
        steps += ["sysctl -q -w net.ipv4.conf.%s.rp_filter=$%s" % (key, key)
                  for key in ("all", "default")]
        steps += ["sysctl -q -w net.ipv4.conf.eth%d.rp_filter=$default" % card
                  for card in range(_machine.links)]
        _machine.check("; ".join(steps))

    def link(self, ns_a, addr_a, ns_b, addr_b, name_a=None, name_b=None):
        """Joins two namespaces with a veth pair; addresses in CIDR form (or None)."""
        if isinstance(ns_a, GuestNamespace):
            return self._guest_link(addr_a, ns_b, addr_b, name_a, name_b)
        if isinstance(ns_b, GuestNamespace):
            b, a = self._guest_link(addr_b, ns_a, addr_a, name_b, name_a)
            return a, b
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
        if isinstance(ns, GuestNamespace):
            return self._guest_run(argv, **kwargs)
        return subprocess.run(["ip", "netns", "exec", ns] + list(argv), **kwargs)

    def _guest_run(self, argv, capture_output=False, timeout=None, check=False, text=False,
                   stdout=None, stderr=None, **kwargs):
        if capture_output:
            stdout = stderr = subprocess.PIPE
        proc = self.popen(self.guest, argv, stdout=stdout, stderr=stderr, **kwargs)
        try:
            status = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
            raise
        out = proc.stdout.read() if proc.stdout else None
        err = proc.stderr.read() if proc.stderr else None
        if text:
            out = out.decode() if out is not None else None
            err = err.decode() if err is not None else None
        result = subprocess.CompletedProcess(argv, status, out, err)
        if check:
            result.check_returncode()
        return result

    def popen(self, ns, argv, **kwargs):
        if isinstance(ns, GuestNamespace):
            proc = _guest_popen(argv, **kwargs)
        else:
            closed = kwargs.pop("closed", ())
            if closed:
                def close_descriptors():
                    for fd in closed:
                        os.close(fd)
                kwargs["preexec_fn"] = close_descriptors
            proc = subprocess.Popen(["ip", "netns", "exec", ns] + list(argv), **kwargs)
        self.processes.append(proc)
        return proc

    def inside(self, ns):
        """Context manager: sockets created inside belong to namespace ns."""
        if isinstance(ns, GuestNamespace):
            raise AssertionError("sockets cannot be made inside the emulated player")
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
        """A TCP connection from namespace ns; from inside the emulated
        player it is relayed by the machine's agent."""
        if isinstance(ns, GuestNamespace):
            s = machine().connect(address[0], address[1], timeout=timeout)
            s.settimeout(timeout)
            return s
        with self.inside(ns):
            s = socket.create_connection(address, timeout=timeout)
        return s

    def reaches(self, ns, source, ns_b, destination):
        """Whether a datagram from `source` in ns reaches `destination` in ns_b."""
        if isinstance(ns, GuestNamespace):
            status, _ = machine().run("ping -c 1 -W 3 -I %s %s" % (source, destination))
            return status == 0
        listener = self.udp_socket(ns_b, (destination, 0))
        probe = self.udp_socket(ns, (source, 0))
        try:
            probe.sendto(b"probe", listener.getsockname())
            listener.settimeout(2)
            return listener.recvfrom(100)[0] == b"probe"
        except socket.timeout:
            return False
        finally:
            listener.close()
            probe.close()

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
        try:
            self._release_guest()
        finally:
            for ns in reversed(self.namespaces):
                subprocess.run(["ip", "netns", "del", ns], capture_output=True)
            self.namespaces = []
            os.close(self._home)


def start_beacond(lab, ns, args=(), cwd=None, hostname=None, **kwargs):
    """Starts beacond in namespace ns, in working directory cwd (a fresh temporary
    directory with a "hostname" file holding `hostname` when given). closed=(fds)
    starts it with those descriptors closed."""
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

    The host build, and the target build in the emulated player, are watched
    through the caught-signal mask. qemu-user catches every signal itself, so
    there the SSDP socket on port 1900 (bound just before the handler is
    installed) tells, plus a short grace period.
    """
    if isinstance(ns, GuestNamespace):
        def caught():
            if proc.poll() is not None:
                return True
            try:
                text = proc.proc_text("status")
            except OSError:
                return proc.poll() is not None
            fields = dict(line.split(":", 1) for line in text.splitlines() if ":" in line)
            # Until it has become beacond, the pid is the shell that starts
            # it, which catches SIGINT too.
            if fields.get("Name", "").strip() != program_name(proc.args):
                return False
            return int(fields.get("SigCgt", "0").split()[0], 16) & (1 << (signal.SIGINT - 1))
        if not wait_for(caught, timeout):
            raise AssertionError("beacond did not start within %d s" % timeout)
        return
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


# --- Hostile peers ------------------------------------------------------------

def forged_datagram(source, destination, port, payload, ttl=4):
    """An IPv4 UDP datagram from `source`, whoever sends it, for a raw socket
    (the kernel fills in the header's length and checksum). The UDP checksum
    is left out (0), which IPv4 allows."""
    udp = struct.pack("!HHHH", 40000, port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, ttl,
                         socket.IPPROTO_UDP, 0, socket.inet_aton(source),
                         socket.inet_aton(destination))
    return header + udp


def raw_socket(lab, ns):
    """A raw IPv4 socket in ns that sends datagrams with headers of its own."""
    with lab.inside(ns):
        return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)


def forged_searches(lab, ns, sources, request):
    """Flood items: `request` multicast to the SSDP group from each of the
    forged source addresses in turn, through one raw socket in ns."""
    sock = raw_socket(lab, ns)
    return [(sock, forged_datagram(source, SSDP_GROUP, SSDP_PORT, request), (SSDP_GROUP, 0))
            for source in sources]


class Flood:
    """Sends datagrams at a steady rate from a process of its own (so that
    the measurements of the process that started it keep their timing),
    cycling through (socket, bytes, destination) items: at most rate x
    seconds datagrams in at most `seconds`; stop() ends it sooner, closes
    the items' sockets and returns how many went."""

    def __init__(self, items, rate, seconds):
        import multiprocessing
        self._stop = multiprocessing.Event()
        self._sent = multiprocessing.Value("i", 0)
        self._sockets = {item[0] for item in items}
        self.process = multiprocessing.Process(target=self._run, args=(items, rate, seconds),
                                               daemon=True)
        self.process.start()

    def _run(self, items, rate, seconds):
        began = time.monotonic()
        for n in range(int(rate * seconds)):
            if self._stop.is_set():
                break
            delay = began + n / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            sock, data, destination = items[n % len(items)]
            try:
                sock.sendto(data, destination)
            except OSError:
                pass
            self._sent.value = n + 1

    def stop(self):
        self._stop.set()
        self.process.join(timeout=10)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        for sock in self._sockets:
            sock.close()
        return self._sent.value


def http_get_seconds(lab, ns, address, timeout=5.0):
    """How long a GET of "/" takes from ns, from connecting to the server's
    close, and the answer's first line."""
    began = time.monotonic()
    conn = lab.tcp_connect(ns, address, timeout=timeout)
    answer = b""
    try:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answer += chunk
    finally:
        conn.close()
    return time.monotonic() - began, answer.split(b"\r\n", 1)[0]


def udp_sockets(lab, ns):
    """The UDP sockets of ns as (local address, port, bytes queued to send,
    bytes waiting to be read), from /proc/net/udp."""
    table = lab.run(ns, ["cat", "/proc/net/udp"], capture_output=True, check=True).stdout
    sockets = []
    for line in table.decode().splitlines()[1:]:
        fields = line.split()
        address, _, port = fields[1].partition(":")
        queued, _, waiting = fields[4].partition(":")
        sockets.append((socket.inet_ntoa(struct.pack("<I", int(address, 16))), int(port, 16),
                        int(queued, 16), int(waiting, 16)))
    return sockets


# --- Processes and ports ----------------------------------------------------

def cpu_seconds(pid):
    """CPU time a process has used so far: utime + stime from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _schedstat(path):
    """(processor time, time waited runnable for a processor) of a thread of
    the host so far, in nanoseconds."""
    with open(path) as f:
        used, waited = f.read().split()[:2]
    return int(used), int(waited)


def processor_wait_seconds(proc):
    """Seconds the program of proc has been kept from running so far by the
    host's other work: it was runnable and waited for a processor. A check on
    the program's own timing may leave this out, as no program can do better
    than its machine lets it. For a program in the emulated player this is
    the wait of the emulator's busiest thread (the machine's processor),
    which the machine's clock does not stop for."""
    if not hasattr(proc, "proc_text"):
        return _schedstat("/proc/%d/schedstat" % proc.pid)[1] / 1e9
    tasks = "/proc/%d/task" % machine().process.pid
    return max(_schedstat(os.path.join(tasks, task, "schedstat"))
               for task in os.listdir(tasks))[1] / 1e9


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

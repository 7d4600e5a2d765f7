"""Test hosts for whole-program tests: network namespaces joined by veth pairs.

Everything that sends SSDP or multicast runs only inside namespaces made here,
on the documentation ranges 198.51.100.0/24 and 203.0.113.0/24. The namespaces
are named after the test process's pid, so that runs side by side (also from
other checkouts) never meet; they are deleted when the lab closes, and only
processes started here are ended.

The player: the first namespace a lab makes is the one beacond runs in. For
the target build (BEACOND_PLAYER=emulated, set by CTest) that namespace is
the emulated MIPS player instead (lab.guest): `ip`, `run`, `popen`, `link`
and `tcp_connect` act inside the machine. Sockets cannot be made inside the
machine: `inside` and `udp_socket` refuse it.
"""

import atexit
import os
import signal
import socket
import subprocess

from lab import guest, programs
from lab.guest import GuestNamespace
from lab.inside import Inside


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
        if player and programs.EMULATED_PLAYER:
            guest.claim(self)
            self.guest = GuestNamespace(full)
            return self.guest
        subprocess.run(["ip", "netns", "add", full], check=True)
        self.namespaces.append(full)
        self.ip(full, "link set lo up")
        return full

    def ip(self, ns, command):
        if isinstance(ns, GuestNamespace):
            guest.machine().check("ip " + command)
            return
        subprocess.run(["ip", "-n", ns] + command.split(), check=True)

    def _guest_link(self, addr_a, ns_b, addr_b, name_a, name_b):
        """The player's next card joined to ns_b: its host side is a bridge
        in the machine's namespace, which a veth pair from ns_b joins."""
        card = len(self._guest_cards)
        if card >= guest.machine().links:
            raise AssertionError("the emulated player has only %d cards" % guest.machine().links)
        Lab._counter += 1
        name_a = name_a or "eth%d" % card
        name_b = name_b or "vb%d_%d" % (os.getpid() % 100000, Lab._counter)
        self._guest_cards.append((card, name_a))
        guest.machine().add_port(card, ns_b, name_b, addr_b)
        steps = ["ip link set eth%d down" % card]
        if name_a != "eth%d" % card:
            steps.append("ip link set eth%d name %s" % (card, name_a))
        if addr_a:
            steps.append("ip addr add %s dev %s" % (addr_a, name_a))
        steps.append("ip link set %s up" % name_a)
        guest.machine().check(" && ".join(steps))
        # Multicast leaves through this interface when nothing else says where.
        guest.machine().run("ip route add 239.0.0.0/8 dev %s" % name_a)
        subprocess.run(["ip", "-n", ns_b, "route", "add", "239.0.0.0/8", "dev", name_b],
                       capture_output=True)
        return name_a, name_b

    def _release_guest(self):
        """Leaves the emulated player as it was booted: its processes from
        this lab ended, its cards without addresses under their first names,
        reverse-path filtering at its defaults."""
        if self.guest is None:
            return
        self.guest = None
        guest.release(self)
        machine = guest.booted()
        if machine is None or machine.process is None or machine.process.poll() is not None:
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
                  for card in range(machine.links)]
        machine.check("; ".join(steps))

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
            proc = guest.popen(argv, **kwargs)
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
        return Inside(ns)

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
            s = guest.machine().connect(address[0], address[1], timeout=timeout)
            s.settimeout(timeout)
            return s
        with self.inside(ns):
            s = socket.create_connection(address, timeout=timeout)
        return s

    def reaches(self, ns, source, ns_b, destination):
        """Whether a datagram from `source` in ns reaches `destination` in ns_b."""
        if isinstance(ns, GuestNamespace):
            status, _ = guest.machine().run("ping -c 1 -W 3 -I %s %s" % (source, destination))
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


def sysctl(lab, ns, key, value):
    lab.run(ns, ["sysctl", "-q", "-w", "%s=%s" % (key, value)], check=True)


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
    for ns, cards in ((player, ("pa", "pb")), (cp, ("ca", "cb"))):
        for key in ("all", "default") + cards:
            sysctl(lab, ns, "net.ipv4.conf.%s.rp_filter" % key, 0)
    lab.ip(player, "route add 198.51.100.128/25 dev pa")
    return player, cp

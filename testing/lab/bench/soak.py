"""Soak: beacond under bounded mixed load for minutes, in network namespaces.

beacond (by default the ASan + UBSan build) runs in a player namespace joined
by veth pairs to five others, all on documentation addresses:

  quiet    198.51.100.2    one control point: an M-SEARCH (upnp:rootdevice or
                           ssdp:all, MX 1) every two seconds; every one of
                           them must be answered
  crowd    198.51.100.18   several control points searching for every target
                           the device answers, MX 0 to 3
  hostile  198.51.100.34-36  a few hundred datagrams a second from six
                           senders: long-MX searches, searches whose ST never
                           matches, malformed and oversized datagrams
  web      198.51.100.50   HTTP clients: GETs of the description (checked
                           byte for byte at both ends), of the service
                           description and the redirect; clients that send
                           their request a byte at a time, or nothing at all;
                           clients that reset the connection mid-request
  roamer   203.0.113.2     the far end of an interface that is created and
                           deleted every few seconds (a reconnecting link):
                           once the device announces itself on it, a search
                           from there must be answered

Meanwhile a secondary address comes and goes on the quiet link. Every second
the descriptors, resident memory, CPU time and SSDP group memberships of the
beacond process are sampled from /proc. At the end the load stops, the
addresses settle, and beacond gets SIGINT: it must exit with status 0 after
its byebye burst (8 datagrams from each of its addresses, heard from the
control points), with no sanitizer report on its standard error.

Printed: a table of each figure in a window after warm-up and in the last
window of the run, side by side with their ratio; the counts of the load;
and one line per check. The exit status is 1 when a check failed. The
sanitizer's quarantine is cut to 1 MB (--quarantine-mb) so that the memory
figure shows beacond and not the quarantine filling. Needs root (network
namespaces); a benchmark, not a test: CI never runs it.

    sudo python3 bench/soak.py [--minutes 10] [--beacond build/asan/bin/beacond]
"""

import argparse
import os
import random
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from lab import ROOT, netns, programs, ssdp
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE, SERVICE_TYPE

# The player's links: (peer namespace, player interface, player address,
# peer interface, peer addresses), each a /28 of 198.51.100.0/24.
LINKS = (
    ("quiet", "pq", "198.51.100.1", "q0", ("198.51.100.2",)),
    ("crowd", "pc", "198.51.100.17", "c0", ("198.51.100.18",)),
    ("hostile", "ph", "198.51.100.33", "h0", ("198.51.100.34", "198.51.100.35", "198.51.100.36")),
    ("web", "pw", "198.51.100.49", "w0", ("198.51.100.50",)),
)
PREFIX = 28
SECONDARY = "198.51.100.3"  # comes and goes on the quiet link
ROAM_PLAYER = "203.0.113.1"  # on the interface that comes and goes
ROAM_PEER = "203.0.113.2"
GROUP = (ssdp.SSDP_GROUP, ssdp.SSDP_PORT)
GROUP_HEX = "FAFFFFEF"  # 239.255.255.250 as /proc/net/igmp prints it
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Tally:
    """Counters and lists shared by the load threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self.counts = {}
        self.values = {}
        self.errors = []  # failures of the script itself, not of beacond
        self.start = time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.start

    def add(self, name, n=1):
        with self._lock:
            self.counts[name] = self.counts.get(name, 0) + n

    def note(self, name, value):
        with self._lock:
            self.values.setdefault(name, []).append(value)

    def get(self, name):
        with self._lock:
            return self.counts.get(name, 0)


# --- the beacond process, seen through /proc --------------------------------

def beacond_pid(proc, path, timeout=10):
    """The pid of beacond itself: `ip netns exec` runs it in its own process
    or, in some versions, as a child."""
    wanted = os.path.realpath(path)

    def find():
        queue = [proc.pid]
        while queue:
            pid = queue.pop(0)
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == wanted:
                    return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    queue += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return None

    return programs.wait_for(find, timeout)


def sample(pid):
    """(descriptors, VmRSS KiB, SSDP group memberships, CPU seconds) of pid."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    # The view of the process's own namespace; only beacond joins the SSDP
    # group there, so the users of the group are its memberships on the
    # interfaces that exist. One left behind on a deleted interface does not
    # show here; it shows once the kernel's limit per socket is reached, as a
    # new interface that gets none.
    members = 0
    with open("/proc/%d/net/igmp" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == GROUP_HEX:
                members += int(fields[1])
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / CLOCK_TICKS
    return fds, rss, members, cpu


def http_port(pid):
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in list(f)[1:]:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[3] == "0A" and 50000 <= port <= 64999:
                return port
    return None


# --- SSDP load -----------------------------------------------------------------

def search_socket(lab, ns, address):
    sock = ssdp.searcher(lab, ns, address)
    sock.setblocking(False)
    return sock


def good_reply(data, port, st):
    """A search reply naming the device's HTTP port and, unless any target
    was asked for (ssdp:all), the target that was searched."""
    if not data.startswith(b"HTTP/1.1 200 OK\r\n") or not data.endswith(b"\r\n\r\n"):
        return False
    if (":%d/\r\n" % port).encode() not in data or b"\r\nUSN: uuid:" not in data:
        return False
    return st == "ssdp:all" or ("\r\nST: %s\r\n" % st).encode() in data


class SearchPoint:
    """Control points in one namespace, each with at most one search out at a
    time, from a fresh port, listening for MX + 1 seconds."""

    def __init__(self, name, ns, address, senders, targets, mx_values, pause):
        self.name, self.ns, self.address = name, ns, address
        self.senders, self.targets, self.mx_values, self.pause = senders, targets, mx_values, pause


def search_load(lab, points, port, stop, tally, rng):
    out = {}  # fd: [point, sender, socket, st, deadline, replies, sent at]
    next_send = {(p.name, i): 0.0 for p in points for i in range(p.senders)}
    busy = set()
    while not stop.is_set():
        now = time.monotonic()
        for point in points:
            for i in range(point.senders):
                if (point.name, i) in busy or now < next_send[point.name, i]:
                    continue
                st, mx = rng.choice(point.targets), rng.choice(point.mx_values)
                sock = search_socket(lab, point.ns, point.address)
                sock.sendto(ssdp.msearch(st, mx=str(mx)), GROUP)
                out[sock.fileno()] = [point, i, sock, st, now + mx + 1.0, 0, tally.elapsed()]
                busy.add((point.name, i))
        readable, _, _ = select.select(list(out), [], [], 0.05)
        for fd in readable:
            entry = out[fd]
            while True:
                try:
                    data = entry[2].recv(8192)
                except BlockingIOError:
                    break
                if good_reply(data, port, entry[3]):
                    entry[5] += 1
                else:
                    tally.add(entry[0].name + " wrong replies")
        now = time.monotonic()
        for fd in [fd for fd, entry in out.items() if now >= entry[4]]:
            point, i, sock, _st, _deadline, replies, sent_at = out.pop(fd)
            sock.close()
            busy.discard((point.name, i))
            # Counted when its time is up: searches still out at the stop are not.
            tally.add(point.name + " sent")
            tally.add(point.name + " answered", 1 if replies else 0)
            if not replies:
                tally.note(point.name + " unanswered", sent_at)
            next_send[point.name, i] = now + rng.uniform(*point.pause)
    for entry in out.values():
        entry[2].close()


def junk_table(udn):
    """The hostile mix: (weight, maker of one datagram from a random source)."""
    never = ["urn:example-org:device:Nothing:1", "uuid:00000000-0000-0000-0000-000000000000",
             DEVICE_TYPE[:-1] + "2", SERVICE_TYPE[:-1] + "7", "ssdp:al", "UPNP:ROOTDEVICE",
             udn[5:] if udn else "upnp:rootdevice "]
    bad_mx = [None, "", "abc", "-1", "1.5", "99999999999999999999"]
    bad_man = [None, "ssdp:discover", '"ssdp:']
    bad_lines = ["M-SEARCH * HTTP/1.0", "M-SEARCH / HTTP/1.1", "M-SEARCH", "M-SEARCH *",
                 "m-search * HTTP/1.1"]
    many_headers = b"".join(b"X-%d: %d\r\n" % (n, n) for n in range(300))
    return [
        (30, lambda rng: ssdp.msearch(rng.choice(never), mx="10")),
        (10, lambda rng: ssdp.msearch("ssdp:all", mx="10")),
        (5, lambda rng: ssdp.msearch("upnp:rootdevice", mx=str(rng.randint(4, 120)))),
        (5, lambda rng: ssdp.msearch(b"upnp:root\x01device\r\nX-Injected: 1", mx="3")),
        (4, lambda rng: ssdp.msearch("urn:x:" + "n" * rng.randint(1000, 3500), mx="10")),
        (4, lambda rng: ssdp.msearch("ssdp:all", mx=rng.choice(bad_mx))),
        (4, lambda rng: ssdp.msearch("ssdp:all", man=rng.choice(bad_man))),
        (4, lambda rng: ssdp.msearch("ssdp:all", first_line=rng.choice(bad_lines))),
        (4, lambda rng: b"M-SEARCH * HTTP/1.1\r\nHOST 239.255.255.250:1900\r\n\r\n"),
        (4, lambda rng: rng.randbytes(rng.randint(1, 1400))),
        (2, lambda rng: b"A" * 4096),
        (2, lambda rng: ssdp.msearch("ssdp:all", mx="1", extra=b"X: " + b"p" * 4200 + b"\r\n")),
        (3, lambda rng: ssdp.msearch("ssdp:all", mx="2", extra=many_headers)),
        (3, lambda rng: b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n"
                        b"NT: upnp:rootdevice\r\nUSN: uuid:fake::upnp:rootdevice\r\n"
                        b"LOCATION: http://198.51.100.34:1/\r\n\r\n"),
        (2, lambda rng: b"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nUSN: uuid:fake\r\n\r\n"),
        (2, lambda rng: b""),
        (2, lambda rng: b"\r\n\r\n"),
    ]


def hostile_load(lab, ns, addresses, rate, stop, tally, rng, udn):
    table = junk_table(udn)
    weights = [weight for weight, _ in table]
    makers = [make for _, make in table]
    senders = []
    for address in addresses:
        for _ in range(2):
            senders.append(search_socket(lab, ns, address))
    started = time.monotonic()
    sent = 0
    while not stop.wait(0.01):
        due = int((time.monotonic() - started) * rate) - sent
        for _ in range(due):
            try:
                senders[sent % len(senders)].sendto(rng.choices(makers, weights)[0](rng), GROUP)
            except OSError:
                tally.add("hostile not sent")
            sent += 1
        # Answers to its matching searches pile up unread and are dropped.
    tally.add("hostile sent", sent)
    for sock in senders:
        sock.close()


# --- HTTP load -------------------------------------------------------------------

def exchange(lab, ns, address, request, byte_gap=0.0, timeout=10.0):
    """Sends the request (a byte at a time when byte_gap is given) and reads
    the answer to the end of the connection."""
    sock = lab.tcp_connect(ns, address, timeout=timeout)
    try:
        if byte_gap:
            for i in range(len(request)):
                sock.sendall(request[i:i + 1])
                time.sleep(byte_gap)
        else:
            sock.sendall(request)
        answer = b""
        while True:
            data = sock.recv(65536)
            if not data:
                return answer
            answer += data
    finally:
        sock.close()


def is_description(answer):
    return answer.startswith(b"HTTP/1.0 200  OK\r\n") and answer.endswith(b"</root>")


def requests_table(host):
    head = "Host: %s\r\n\r\n" % host
    return [
        # weight, request, test of the answer
        (6, "GET / HTTP/1.0\r\n" + head, is_description),
        (1, "GET /MediaService/scpd.xml HTTP/1.0\r\n" + head,
         lambda a: len(a) == 304 and a.endswith(b"</scpd>")),
        (1, "GET /web HTTP/1.0\r\n" + head,
         lambda a: a.startswith(b"HTTP/1.0 302 Temporary Redirect\r\n")),
        (1, "HEAD / HTTP/1.0\r\n" + head, lambda a: a.startswith(b"HTTP/1.0 200 OK\r\n")),
    ]


def getter_load(lab, ns, server, rate, stop, tally, rng):
    table = requests_table("%s:%d" % server)
    weights = [w for w, _, _ in table]
    while not stop.wait(1.0 / rate):
        _, request, test = rng.choices(table, weights)[0]
        tally.add("get sent")
        try:
            answer = exchange(lab, ns, server, request.encode())
        except OSError:
            answer = None
        tally.add("get ok", 1 if answer is not None and test(answer) else 0)


def slow_load(lab, ns, server, stop, tally, rng):
    """Alternately a request sent a byte at a time (done within the header
    time-out) and a connection that says nothing until the server ends it."""
    request = ("GET / HTTP/1.0\r\nHost: %s:%d\r\n\r\n" % server).encode()
    gap = 2.0 / len(request)  # the whole request within two seconds
    trickle = True
    while not stop.wait(rng.uniform(1.0, 3.0)):
        if trickle:
            tally.add("trickle sent")
            try:
                answer = exchange(lab, ns, server, request, byte_gap=gap)
                tally.add("trickle ok", 1 if is_description(answer) else 0)
            except OSError:
                pass
        else:
            tally.add("silent sent")
            started = time.monotonic()
            try:
                sock = lab.tcp_connect(ns, server, timeout=8.0)
                try:
                    closed = sock.recv(1) == b""
                except ConnectionResetError:
                    closed = True
                except socket.timeout:
                    closed = False
                sock.close()
            except OSError:
                closed = False
            if closed:
                tally.add("silent closed")
                tally.note("silent closed after", time.monotonic() - started)
        trickle = not trickle


def reset_load(lab, ns, server, rate, stop, tally, rng):
    """Connections reset (SO_LINGER 0) before, during or right after the request."""
    request = ("GET / HTTP/1.0\r\nHost: %s:%d\r\n\r\n" % server).encode()
    while not stop.wait(1.0 / rate):
        try:
            sock = lab.tcp_connect(ns, server, timeout=5.0)
            sock.sendall(request[:rng.randint(0, len(request))])
            time.sleep(rng.choice([0, 0, 0.001, 0.01]))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            tally.add("resets")
        except OSError:
            tally.add("reset failed")


# --- address and interface churn ---------------------------------------------------

def announced(sock, address, deadline, stop):
    """Whether an alive from address arrives on sock before the deadline."""
    while not stop.is_set():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(min(left, 0.5))
        try:
            data, sender = sock.recvfrom(8192)
        except socket.timeout:
            continue
        if sender[0] == address and b"\r\nNTS: ssdp:alive\r\n" in data:
            return True
    return False


def roam_check(lab, roamer, port, deadline, stop, tally):
    """Waits for the device's announcement on the new interface, then searches
    from its far end."""
    listener = ssdp.ssdp_listener(lab, roamer, [ROAM_PEER])
    try:
        heard = announced(listener, ROAM_PLAYER, deadline, stop)
    finally:
        listener.close()
    if stop.is_set() and not heard:
        return  # cut short by the end of the run: not counted
    tally.add("churn rounds")
    if not heard:
        return
    tally.add("roam announced")
    sock = ssdp.searcher(lab, roamer, ROAM_PEER)
    try:
        sock.sendto(ssdp.msearch("upnp:rootdevice", mx="1"), GROUP)
        replies = ssdp.receive_datagrams(sock, quiet=2.0, limit=2.0,
                                           until=lambda got: len(got) > 0)
    finally:
        sock.close()
    answered = any(good_reply(data, port, "upnp:rootdevice") for _, _, data in replies)
    tally.add("roam answered", 1 if answered else 0)


def churn_load(lab, player, roamer, port, half, stop, tally):
    """Every `half` seconds the roaming interface and the secondary address
    appear or go away together; each state lasts longer than the device's
    4-second address check, so every change is seen."""
    present = False
    try:
        while not stop.is_set():
            started = time.monotonic()
            lab.link(player, "%s/%d" % (ROAM_PLAYER, PREFIX),
                     roamer, "%s/%d" % (ROAM_PEER, PREFIX), name_a="pr", name_b="r0")
            lab.ip(player, "addr add %s/%d dev pq" % (SECONDARY, PREFIX))
            present = True
            tally.note("changes", tally.elapsed())
            roam_check(lab, roamer, port, started + 9.0, stop, tally)
            if stop.wait(max(0.0, started + half - time.monotonic())):
                break
            lab.ip(player, "link del pr")
            lab.ip(player, "addr del %s/%d dev pq" % (SECONDARY, PREFIX))
            present = False
            tally.note("changes", tally.elapsed())
            stop.wait(half)
    finally:
        if present:
            lab.ip(player, "link del pr")
            lab.ip(player, "addr del %s/%d dev pq" % (SECONDARY, PREFIX))


# --- the run -----------------------------------------------------------------------

def guarded(tally, stop, work, *args):
    """Runs one load in a thread; a failure of the script stops the run."""
    def run():
        try:
            work(*args)
        except Exception as error:  # noqa: BLE001 - reported, then the run stops
            tally.errors.append("%s: %r" % (work.__name__, error))
            stop.set()
    thread = threading.Thread(target=run, name=work.__name__, daemon=True)
    thread.start()
    return thread


def build_lab(lab):
    player = lab.ns("player")
    peers = {}
    for name, player_if, player_address, peer_if, peer_addresses in LINKS:
        peers[name] = lab.ns(name)
        lab.link(player, "%s/%d" % (player_address, PREFIX), peers[name],
                 "%s/%d" % (peer_addresses[0], PREFIX), name_a=player_if, name_b=peer_if)
        for extra in peer_addresses[1:]:
            lab.ip(peers[name], "addr add %s/%d dev %s" % (extra, PREFIX, peer_if))
    peers["roamer"] = lab.ns("roamer")
    # Replies leave from every address of the player, also those of other
    # links: the peers must take datagrams from sources they have no route to.
    for ns in [player] + list(peers.values()):
        for key in ("all", "default"):
            netns.sysctl(lab, ns, "net.ipv4.conf.%s.rp_filter" % key, 0)
    return player, peers


def player_addresses(lab, player):
    listing = lab.run(player, ["ip", "-4", "-o", "addr", "show"], capture_output=True,
                      text=True, check=True).stdout
    return sorted(line.split()[3].split("/")[0] for line in listing.splitlines()
                  if line.split()[1] != "lo")


def window(samples, start, end):
    return [s for s in samples if start <= s[0] <= end]


def figures(samples):
    """Floor and peak of descriptors and memberships, peak RSS, CPU share."""
    if len(samples) < 2:
        return None
    cpu = (samples[-1][4] - samples[0][4]) / (samples[-1][0] - samples[0][0])
    return {
        "descriptors, floor": min(s[1] for s in samples),
        "descriptors, peak": max(s[1] for s in samples),
        "SSDP memberships, floor": min(s[3] for s in samples),
        "SSDP memberships, peak": max(s[3] for s in samples),
        "resident memory, peak (KiB)": max(s[2] for s in samples),
        "CPU share (%)": 100.0 * cpu,
    }


def progress(minute, tally, samples):
    last = samples[-1] if samples else (0, 0, 0, 0, 0)
    print("minute %d: quiet %d/%d answered, crowd %d/%d, GET %d/%d, churn %d (roamer %d/%d), "
          "fds %d, memberships %d, RSS %d KiB" % (
              minute, tally.get("quiet answered"), tally.get("quiet sent"),
              tally.get("crowd answered"), tally.get("crowd sent"), tally.get("get ok"),
              tally.get("get sent"), tally.get("churn rounds"), tally.get("roam answered"),
              tally.get("roam announced"), last[1], last[3], last[2]))
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default = os.path.join(ROOT, "build", "asan", "bin", "beacond")
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", default))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hostile-rate", type=int, default=300, help="datagrams per second")
    parser.add_argument("--get-rate", type=float, default=4.0, help="GETs per second")
    parser.add_argument("--reset-rate", type=float, default=2.0, help="resets per second")
    parser.add_argument("--churn-seconds", type=float, default=5.0,
                        help="time between address and interface changes (above 4)")
    parser.add_argument("--trace", help="write every sample to this CSV file")
    parser.add_argument("--quarantine-mb", type=int, default=1,
                        help="the sanitizer's quarantine of freed memory, in MB (at light "
                        "load it takes minutes to fill; 0 turns it off)")
    args = parser.parse_args()
    # The load stays bounded in time and rate, whatever is asked.
    if not (0 < args.minutes <= 60 and 0 <= args.hostile_rate <= 2000 and
            0 < args.get_rate <= 50 and 0 < args.reset_rate <= 50):
        sys.exit("at most 60 minutes, 2000 hostile datagrams and 50 GETs or resets a second")
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    if not os.access(args.beacond, os.X_OK):
        sys.exit("no beacond at %s (build the asan preset first)" % args.beacond)
    programs.BEACOND = os.path.abspath(args.beacond)
    # A stop from outside still removes the namespaces and processes (a
    # shell starts background jobs with SIGINT ignored: take it back).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    try:
        passed = soak(args)
    except KeyboardInterrupt:
        sys.exit("interrupted; namespaces and processes removed")
    sys.exit(0 if passed else 1)


def beacond_environment(args):
    """The sanitizer's quarantine holds freed memory back from reuse, 256 MB
    of it by default and 1 MB more per thread: the resident memory would grow
    with it for hours and tell nothing about beacond. A small one fills within
    seconds under the default load and still catches a use of what was freed
    just before."""
    env = dict(os.environ)
    options = "quarantine_size_mb=%d:thread_local_quarantine_size_kb=%d:detect_leaks=1" % (
        args.quarantine_mb, min(64, args.quarantine_mb * 1024))
    if env.get("ASAN_OPTIONS"):
        options += ":" + env["ASAN_OPTIONS"]  # the later setting wins
    env["ASAN_OPTIONS"] = options
    return env


def soak(args):
    seconds = args.minutes * 60.0
    warmup = min(60.0, seconds / 3)
    span = min(30.0, seconds / 4)
    work = tempfile.mkdtemp(prefix="beacond-soak-")
    tally = Tally()
    stop = threading.Event()
    samples = []  # (time since start, fds, rss, memberships, cpu)
    try:
        return run(args, work, tally, stop, samples, (warmup, span, seconds))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def run(args, work, tally, stop, samples, times):
    seconds = times[2]
    stderr_path = os.path.join(work, "stderr")
    threads = []
    with netns.Lab() as lab:
        try:
            player, peers = build_lab(lab)
            with open(stderr_path, "wb") as err, open(os.path.join(work, "stdout"), "wb") as out:
                proc = start_beacond(lab, player, cwd=work, hostname="soak\n", stdout=out,
                                            stderr=err, env=beacond_environment(args))
            wait_until_running(lab, player, proc)
            pid = beacond_pid(proc, args.beacond)
            port = programs.wait_for(lambda: pid and http_port(pid), 10)
            if not pid or not port:
                print("beacond did not start (status %s); its standard error is in %s" % (
                    proc.poll(), stderr_path))
                return False
            print("beacond %s, pid %d, HTTP port %d, seed %d, %.1f minutes of load" % (
                os.path.realpath(args.beacond), pid, port, args.seed, args.minutes))
            print("ASAN_OPTIONS=%s" % beacond_environment(args)["ASAN_OPTIONS"])
            sys.stdout.flush()
            threads += start_load(lab, args, player, peers, port, stop, tally)
            died = watch(proc, pid, seconds, stop, tally, samples)
        finally:
            # The load ends before its namespaces do, on every way out.
            stop.set()
            for thread in threads:
                thread.join(timeout=30)
        addresses, status, byebyes = finish(lab, player, peers, proc, died)

    with open(stderr_path, "rb") as f:
        report = f.read().decode(errors="replace")
    if args.trace:
        with open(args.trace, "w") as f:
            f.write("seconds,descriptors,rss_kib,memberships,cpu_seconds\n")
            for row in samples:
                f.write("%.1f,%d,%d,%d,%.2f\n" % row)
    passed = summary(tally, samples, times, died, status, addresses, byebyes, report)
    if passed:
        shutil.rmtree(work)
    else:
        print("beacond's standard error: " + stderr_path)
    return passed


def start_load(lab, args, player, peers, port, stop, tally):
    udn = learn_udn(lab, peers["quiet"], port)
    rng = random.Random(args.seed)
    seeds = [rng.getrandbits(32) for _ in range(5)]
    web = (LINKS[3][2], port)
    quiet = SearchPoint("quiet", peers["quiet"], LINKS[0][4][0], 1,
                        ["upnp:rootdevice", "ssdp:all"], [1], (0.0, 0.0))
    crowd = SearchPoint("crowd", peers["crowd"], LINKS[1][4][0], 4,
                        ["ssdp:all", "upnp:rootdevice", DEVICE_TYPE, SERVICE_TYPE] +
                        ([udn] if udn else []), [0, 1, 2, 3], (0.2, 1.0))
    tally.start = time.monotonic()
    return [
        guarded(tally, stop, search_load, lab, [quiet, crowd], port, stop, tally,
                random.Random(seeds[0])),
        guarded(tally, stop, hostile_load, lab, peers["hostile"], LINKS[2][4], args.hostile_rate,
                stop, tally, random.Random(seeds[1]), udn),
        guarded(tally, stop, getter_load, lab, peers["web"], web, args.get_rate, stop, tally,
                random.Random(seeds[2])),
        guarded(tally, stop, slow_load, lab, peers["web"], web, stop, tally,
                random.Random(seeds[3])),
        guarded(tally, stop, reset_load, lab, peers["web"], web, args.reset_rate, stop, tally,
                random.Random(seeds[4])),
        guarded(tally, stop, churn_load, lab, player, peers["roamer"], port,
                max(4.5, args.churn_seconds), stop, tally),
    ]


def watch(proc, pid, seconds, stop, tally, samples):
    """Samples beacond every second until the time is up; returns when it
    died (seconds into the load), or None."""
    minute = 0
    while not stop.is_set():
        elapsed = tally.elapsed()
        if elapsed >= seconds:
            return None
        if proc.poll() is not None:
            return elapsed
        try:
            samples.append((elapsed,) + sample(pid))
        except OSError:
            pass  # exiting right now: seen at the next poll
        if int(elapsed // 60) > minute:
            minute = int(elapsed // 60)
            progress(minute, tally, samples)
        time.sleep(1.0)
    return None


def finish(lab, player, peers, proc, died):
    """SIGINT once the addresses have settled; returns the player's addresses,
    the exit status and the byebyes heard from each address."""
    # The device checks its addresses every 4 seconds: let it see the last change.
    time.sleep(5.0)
    addresses = player_addresses(lab, player)
    listeners = [ssdp.ssdp_listener(lab, peers[name], [peer_addresses[0]])
                 for name, _, _, _, peer_addresses in LINKS]
    if died is None and proc.poll() is None:
        try:
            status = lab.stop(proc, sig=signal.SIGINT, timeout=60)
        except subprocess.TimeoutExpired:
            status = "no exit within 60 s of SIGINT"
    else:
        status = proc.wait()
    byebyes = {}
    for sock in listeners:
        for _, sender, data in ssdp.receive_datagrams(sock, quiet=0.5, limit=5.0):
            if b"\r\nNTS: ssdp:byebye\r\n" in data:
                byebyes[sender] = byebyes.get(sender, 0) + 1
        sock.close()
    return addresses, status, byebyes


def learn_udn(lab, ns, port):
    """The device's UDN, from the USN of an answer to a search."""
    sock = ssdp.searcher(lab, ns, LINKS[0][4][0])
    try:
        for _ in range(5):
            sock.sendto(ssdp.msearch("upnp:rootdevice", mx="1"), GROUP)
            for _, _, data in ssdp.receive_datagrams(sock, quiet=1.5, limit=1.5):
                for line in data.split(b"\r\n"):
                    if line.startswith(b"USN: uuid:") and b"::" in line:
                        return line[5:].split(b"::")[0].decode()
    finally:
        sock.close()
    return None


def summary(tally, samples, times, died, status, addresses, byebyes, report):
    warmup, span, seconds = times
    end = samples[-1][0] if samples else 0.0
    early = figures(window(samples, warmup - span, warmup))
    late = figures(window(samples, end - span, end))
    print()
    print("%-30s %14s %14s %9s" % ("", "after warm-up", "end", "end/warm"))
    print("%-30s %14s %14s" % ("window (s)", "%.0f-%.0f" % (max(0, warmup - span), warmup),
                                "%.0f-%.0f" % (max(0, end - span), end)))
    if early and late:
        for name in early:
            ratio = late[name] / early[name] if early[name] else float("nan")
            print("%-30s %14.1f %14.1f %9.3f" % (name, early[name], late[name], ratio)
                  if isinstance(early[name], float) else
                  "%-30s %14d %14d %9.3f" % (name, early[name], late[name], ratio))
    print()
    closes = tally.values.get("silent closed after", [])
    for label, a, b in (
            ("quiet searches answered", "quiet answered", "quiet sent"),
            ("crowd searches answered", "crowd answered", "crowd sent"),
            ("searches on the new interface answered", "roam answered", "roam announced"),
            ("new interface announced", "roam announced", "churn rounds"),
            ("GETs answered as expected", "get ok", "get sent"),
            ("byte-at-a-time GETs answered", "trickle ok", "trickle sent"),
            ("silent connections closed by beacond", "silent closed", "silent sent")):
        print("%-40s %6d / %-6d" % (label, tally.get(a), tally.get(b)))
    if closes:
        print("%-40s %6.2f s (median), %.2f s (longest)" % (
            "silent connection closed after", statistics.median(closes), max(closes)))
    changes = tally.values.get("changes", [])
    unanswered = tally.values.get("quiet unanswered", [])
    for when in unanswered[:5]:
        since = [when - c for c in changes if c <= when]
        print("  quiet search unanswered at %.1f s%s" % (
            when, ", %.1f s after an address change" % min(since) if since else ""))
    if len(unanswered) > 5:
        print("  ... and %d more, the last at %.1f s" % (len(unanswered) - 5, unanswered[-1]))
    print("%-40s %6d, %d failed to connect" % ("resetting connections", tally.get("resets"),
                                               tally.get("reset failed")))
    print("%-40s %6d in %.0f s, %d not sent (buffer full)" % (
        "hostile datagrams", tally.get("hostile sent"), end, tally.get("hostile not sent")))
    print("%-40s %6d, %d" % ("replies not as expected: crowd, quiet",
                             tally.get("crowd wrong replies"), tally.get("quiet wrong replies")))
    print("%-40s %s" % ("exit status after SIGINT", status))
    print("%-40s %s" % ("byebye datagrams per address",
                        ", ".join("%s %d" % (a, byebyes.get(a, 0)) for a in addresses)))
    marks = [line for line in report.splitlines() if any(m in line for m in SANITIZER_MARKS)]
    for line in marks[:5]:
        print("  stderr: " + line)

    flat = early and late
    checks = [
        ("beacond ran the whole time", died is None and end >= seconds - 5),
        ("every quiet search answered",
         tally.get("quiet sent") > 0 and tally.get("quiet answered") == tally.get("quiet sent")),
        ("every new interface announced, and a search on it answered",
         tally.get("churn rounds") > 0 and
         tally.get("roam announced") == tally.get("churn rounds") and
         tally.get("roam answered") == tally.get("roam announced")),
        ("every GET answered as expected", tally.get("get ok") == tally.get("get sent") and
         tally.get("trickle ok") == tally.get("trickle sent")),
        ("descriptors flat", flat and late["descriptors, floor"] == early["descriptors, floor"]),
        ("memberships flat", flat and
         late["SSDP memberships, floor"] == early["SSDP memberships, floor"] and
         late["SSDP memberships, peak"] == early["SSDP memberships, peak"]),
        ("resident memory flat (within 5 %)", flat and
         late["resident memory, peak (KiB)"] <= 1.05 * early["resident memory, peak (KiB)"]),
        ("exit status 0 after SIGINT", status == 0),
        ("byebye burst: 8 from each address",
         bool(addresses) and all(byebyes.get(a, 0) == 8 for a in addresses)),
        ("no sanitizer report", not marks),
        ("the load ran without errors of its own", not tally.errors),
    ]
    print()
    for name, ok in checks:
        print("%-4s %s" % ("ok" if ok else "FAIL", name))
    for error in tally.errors:
        print("  " + error)
    return all(ok for _, ok in checks)

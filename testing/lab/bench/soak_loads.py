"""The soak's load: six generators, each run on a thread of its own until the
run stops, counting what they sent and what came back in a Tally.

  search_load   control points searching, each answer checked (quiet, crowd)
  hostile_load  junk, long-MX and never-matching searches from six senders
  getter_load   GETs of the description, the service description, the
                redirect and HEAD, each answer checked
  slow_load     a request a byte at a time, then a connection kept silent
  reset_load    connections reset before, during or right after the request
  churn_load    an interface and an address that come and go, with a search
                from the far end of the new interface once it is announced
"""

import select
import socket
import struct
import threading
import time

from lab import ssdp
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

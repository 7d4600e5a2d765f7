"""SSDP on the wire, as the control points of a lab send and hear it, and the
hostile peers of a busy LAN: forged senders and floods at a steady rate."""

import socket
import struct
import time


SSDP_GROUP = "239.255.255.250"
SSDP_PORT = 1900
_SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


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

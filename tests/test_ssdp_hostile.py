#!/usr/bin/env python3
"""beacond on a busy or hostile LAN: searchers with forged addresses that
never answer ARP, many senders that fill the table of pending searches,
several control points on one host, and unicast datagrams to an address's
port 1900. Through all of it an honest control point's searches are
answered and its GETs of the description come back at once.

beacond runs in a player namespace on 198.51.100.10/24, joined to a LAN
namespace (198.51.100.20/24) where the control points and the hostile peers
live (lab.netns.Lab; the emulated player for the target builds).
"""

import shutil
import socket
import statistics
import subprocess
import sys
import time
import unittest

from lab import http_peer, programs, ssdp
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE
from lab.netns import CP_A, Lab, PLAYER_A
from lab.programs import SLACK, need, need_lab
from lab.ssdp import Flood, SSDP_GROUP, SSDP_PORT, msearch, receive_datagrams, searcher

# Nobody on the LAN holds these: the player's kernel asks for them by ARP
# and gets no answer, for about 3 s each time.
FORGED = ["198.51.100.%d" % k for k in range(100, 250)]


class Lan:
    """beacond in the player namespace, one link to the LAN namespace."""

    def __init__(self, lab):
        self.lab = lab
        self.player = lab.ns("player")
        self.lan = lab.ns("lan")
        lab.link(self.player, PLAYER_A + "/24", self.lan, CP_A + "/24", name_a="pa", name_b="la")
        self.proc = start_beacond(lab, self.player, hostname="box\n")
        wait_until_running(lab, self.player, self.proc)

    def search(self, st="upnp:rootdevice", mx="1", wait=1.0, expected=1, sock=None):
        """One search from CP_A; the replies that came within `wait` seconds
        (scaled for the emulator), as receive_datagrams gives them."""
        own = sock is None
        sock = sock or searcher(self.lab, self.lan, CP_A)
        try:
            sock.sendto(msearch(st, mx=mx), (SSDP_GROUP, SSDP_PORT))
            return receive_datagrams(sock, quiet=wait * SLACK, limit=wait * SLACK,
                                     until=lambda got: len(got) >= expected)
        finally:
            if own:
                sock.close()

    def http_port(self):
        got = self.search()
        assert got, "no answer to learn the HTTP port from"
        location = [line for line in got[0][2].decode().split("\r\n")
                    if line.startswith("LOCATION:")][0]
        return int(location.rsplit(":", 1)[1].rstrip("/"))

    def stop(self):
        return self.lab.stop(self.proc)


def kernel_memory_kib(lab, ns):
    """Slab and available memory of the kernel that runs ns (the emulated
    player's own, or the host's: there others' work moves it too)."""
    text = lab.run(ns, ["cat", "/proc/meminfo"], capture_output=True, check=True).stdout
    fields = dict(line.split(":", 1) for line in text.decode().splitlines() if ":" in line)
    return {key: int(fields[key].split()[0]) for key in ("Slab", "MemAvailable")}


def reply_sockets(lab, ns):
    """(port, bytes queued to send) of the sockets that send from PLAYER_A,
    other than its notify socket on port 1900."""
    return [(port, queued) for address, port, queued, _ in ssdp.udp_sockets(lab, ns)
            if address == PLAYER_A and port != SSDP_PORT]


class ForgedSearchers(unittest.TestCase):
    """Searches from forged addresses of the subnet, sent from one raw socket:
    their replies wait in the player's kernel for address resolution that
    fails, charged to the socket they were sent from."""

    def test_honest_searches_and_gets_are_served_beside_them(self):
        need_lab()
        with Lab() as lab:
            lan = Lan(lab)
            port = lan.http_port()
            quiet_get, status = http_peer.http_get_seconds(lab, lan.lan, (PLAYER_A, port))
            self.assertTrue(status.startswith(b"HTTP/1.0 200"), status)
            memory_before = kernel_memory_kib(lab, lan.player)
            ports = {reply_port for reply_port, _ in reply_sockets(lab, lan.player)}
            most_queued = 0
            rate = 100 if programs.UNDER_EMULATOR else 200
            flood = Flood(ssdp.forged_searches(lab, lan.lan, FORGED, msearch("ssdp:all", mx="1")),
                          rate, 20)
            answered, gets = [], []
            try:
                # Long enough for the forged searches' replies to fill a
                # socket's send buffer several times over.
                time.sleep(1.5)
                for _ in range(10):
                    began = time.monotonic()
                    answered.append(len(lan.search(wait=1.0)))
                    seconds, status = http_peer.http_get_seconds(lab, lan.lan, (PLAYER_A, port),
                                                                 timeout=5 * SLACK)
                    self.assertTrue(status.startswith(b"HTTP/1.0 200"), status)
                    gets.append(seconds)
                    for reply_port, queued in reply_sockets(lab, lan.player):
                        ports.add(reply_port)
                        most_queued = max(most_queued, queued)
                    time.sleep(max(0.0, began + 0.3 - time.monotonic()))
                memory_during = kernel_memory_kib(lab, lan.player)
            finally:
                sent = flood.stop()
            neighbours = lab.run(lan.player, ["ip", "neigh", "show", "dev", "pa"],
                                 capture_output=True, text=True).stdout
            asked = sum(1 for line in neighbours.splitlines() if line.split()[0] in FORGED)
            sys.stderr.write("%d forged searches; honest answers %s; GET quiet %.1f ms, during "
                             "the flood median %.1f ms, longest %.1f ms; %d forged neighbours; "
                             "%d reply sockets, up to %d bytes queued on one; kernel memory "
                             "before %s, during %s KiB\n"
                             % (sent, answered, 1000 * quiet_get, 1000 * statistics.median(gets),
                                1000 * max(gets), asked, len(ports), most_queued, memory_before,
                                memory_during))
            self.assertGreater(sent, rate * 3)
            # The player did try to reach the forged searchers, and their
            # replies filled a socket's send buffer at least once.
            self.assertGreater(asked, 20)
            self.assertGreater(len(ports), 1)
            self.assertEqual(answered, [1] * 10)
            # Tens of milliseconds: a send that waited for room in the
            # socket would hold every GET for up to the 3 s of resolution.
            self.assertLess(statistics.median(gets), 0.05 * SLACK)
            self.assertLess(max(gets), 0.3 * SLACK)
            self.assertIsNone(lan.proc.poll())
            self.assertEqual(lan.stop(), 0)


class ManySenders(unittest.TestCase):
    """64 addresses of the LAN take turns to search with MX 10, more than the
    table of pending searches holds."""

    SENDERS = ["198.51.100.%d" % (30 + k) for k in range(64)]

    def test_a_full_table_still_leaves_an_honest_control_point_answered(self):
        need_lab()
        with Lab() as lab:
            lan = Lan(lab)
            sockets = []
            for address in self.SENDERS:
                lab.ip(lan.lan, "addr add %s/24 dev la" % address)
                sock = searcher(lab, lan.lan, address)
                # Their replies are never read.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
                sockets.append(sock)
            request = msearch("upnp:rootdevice", mx="10")
            # 100 a second, each held for 0 to 9 s: after 4 s over 300 want a
            # place in the table of 256.
            flood = Flood([(sock, request, (SSDP_GROUP, SSDP_PORT)) for sock in sockets], 100, 15)
            answered = []
            try:
                time.sleep(4.0)
                for _ in range(8):
                    answered.append(len(lan.search(wait=1.0)))
                    time.sleep(0.2)
            finally:
                sent = flood.stop()
            sys.stderr.write("%d searches from %d addresses; honest answers %s\n"
                             % (sent, len(self.SENDERS), answered))
            self.assertGreater(sent, 400)
            self.assertEqual(answered, [1] * 8)
            self.assertEqual(lan.stop(), 0)


class OneHostManyControlPoints(unittest.TestCase):
    """Several control points on one computer share its address; each sends
    three searches per target at once, as GUPnP and gssdp-discover do."""

    def test_four_control_points_each_get_their_three_answers_within_3_s(self):
        need_lab()
        with Lab() as lab:
            lan = Lan(lab)
            points = [searcher(lab, lan.lan, CP_A) for _ in range(4)]
            try:
                began = time.monotonic()
                for _ in range(3):
                    for sock in points:
                        sock.sendto(msearch("ssdp:all", mx="3"), (SSDP_GROUP, SSDP_PORT))
                    time.sleep(0.1)
                # MX 3: each answer within 2 s of its search; the emulated
                # player runs slower.
                deadline = began + 3.0 + (SLACK - 1.0) * 0.5
                counts = []
                for sock in points:
                    got = receive_datagrams(sock, quiet=max(0.1, deadline - time.monotonic()),
                                            limit=max(0.1, deadline - time.monotonic()),
                                            until=lambda received: len(received) >= 12)
                    counts.append(len(got))
                    # Nothing more comes later either.
                    counts[-1] += len(receive_datagrams(sock, quiet=0.3, limit=0.3))
            finally:
                for sock in points:
                    sock.close()
            # Three searches, four replies each, from the player's one address.
            self.assertEqual(counts, [12] * 4)
            self.assertEqual(lan.stop(), 0)

    def test_four_gssdp_discovers_at_once_each_find_the_device(self):
        need_lab()
        need(shutil.which("gssdp-discover") is not None, "needs gssdp-discover (gupnp-tools)")
        with Lab() as lab:
            lan = Lan(lab)
            runs = [lab.popen(lan.lan, ["gssdp-discover", "-i", "la", "-t", DEVICE_TYPE,
                                        "-n", str(int(3 * SLACK))],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    for _ in range(4)]
            for run in runs:
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 0, err)
                self.assertIn(b"::" + DEVICE_TYPE.encode(), out)
            self.assertEqual(lan.stop(), 0)


class UnicastToPort1900(unittest.TestCase):
    def test_datagrams_to_the_address_leave_no_full_queue(self):
        need_lab()
        with Lab() as lab:
            lan = Lan(lab)
            with lab.inside(lan.lan):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                for _ in range(300):
                    sock.sendto(b"x" * 500, (PLAYER_A, SSDP_PORT))
                    time.sleep(0.001)
            finally:
                sock.close()
            time.sleep(0.5)
            queues = {address: waiting for address, port, _, waiting
                      in ssdp.udp_sockets(lab, lan.player) if port == SSDP_PORT}
            sys.stderr.write("bytes waiting on port 1900: %s\n" % queues)
            # The address's own socket took them, and holds a few at most.
            self.assertIn(PLAYER_A, queues)
            self.assertLess(queues[PLAYER_A], 16384)
            self.assertEqual(len(lan.search()), 1)
            self.assertEqual(lan.stop(), 0)


if __name__ == "__main__":
    programs.main()

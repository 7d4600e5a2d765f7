#!/usr/bin/env python3
"""beacond's answers to SSDP searches on the wire: every rule of the search
table and every rejection, replies from every local address, searchers outside
the device's networks, NOTIFYs of others, a flood of searches, one host
flooding the device beside a quiet control point, searchers on point-to-point
links, interfaces that come and go, and a device that had no address at start.

beacond runs in a player namespace with two networks to a control-point
namespace (netns.two_network_lab). Searches are multicast from the control
point; replies come back by unicast, so these tests also run for the target
build under the emulator.
"""

import os
import sys
import time
import unittest

from lab import daemon, http_peer, netns, programs
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE, SERVER, SERVICE_TYPE, UDN_PREFIX
from lab.netns import CP_A, CP_B, Lab, OUTSIDER, PLAYER_A, PLAYER_B, two_network_lab
from lab.programs import SLACK, need_lab, wait_for
from lab.ssdp import Flood, SSDP_GROUP, SSDP_PORT, msearch, receive_datagrams, searcher

SUFFIX = {1: "::upnp:rootdevice", 2: "", 3: "::" + DEVICE_TYPE, 4: "::" + SERVICE_TYPE}


def reply(kind, uuid, address, port, st):
    return ("HTTP/1.1 200 OK\r\nLOCATION: http://%s:%d/\r\nEXT:\r\nSERVER: %s\r\n"
            "USN: uuid:%s%s\r\nCACHE-CONTROL: max-age=1800\r\nST: %s\r\n\r\n"
            % (address, port, SERVER, uuid, SUFFIX[kind], st)).encode()


def send_search(sock, request):
    sock.sendto(request, (SSDP_GROUP, SSDP_PORT))


def vm_status(proc):
    """VmRSS and VmData of a process, in KiB."""
    values = {}
    for line in daemon.proc_text(proc, "status").splitlines():
        key, _, rest = line.partition(":")
        if key in ("VmRSS", "VmData"):
            values[key] = int(rest.split()[0])
    return values


def sanitized(proc):
    return "libasan" in daemon.proc_text(proc, "maps")


class Player:
    """beacond on both networks, with its identity learnt from one search."""

    def __init__(self, lab, player_addresses=True):
        self.lab = lab
        self.player, self.cp = two_network_lab(lab, player_addresses)
        # A sanitizer build would hold freed memory back in quarantine, which
        # the memory bound of the flood test would take for growth.
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "quarantine_size_mb=0"]))
        self.proc = start_beacond(lab, self.player, hostname="box\n", env=env)
        wait_until_running(lab, self.player, self.proc)

    def searcher(self, address=CP_A):
        return searcher(self.lab, self.cp, address)

    def ask(self, request, address=CP_A, wait=1.5):
        sock = self.searcher(address)
        try:
            send_search(sock, request)
            return receive_datagrams(sock, quiet=wait * SLACK, limit=wait * SLACK + 2)
        finally:
            sock.close()

    def learn_identity(self):
        """Addresses in the device's order, its uuid and HTTP port, from ssdp:all."""
        got = self.ask(msearch("ssdp:all"))
        assert got and len(got) % 4 == 0, got
        self.order = [sender for _, sender, _ in got[::4]]
        lines = got[0][2].decode().split("\r\n")
        self.port = int(lines[1].rsplit(":", 1)[1].rstrip("/"))
        self.uuid = lines[4][len("USN: uuid:"):-len(SUFFIX[1])]

    def expected(self, replies):
        """The datagrams for (kind, ST) replies: all of them from each address in turn."""
        return [(address, reply(kind, self.uuid, address, self.port, st))
                for address in self.order for kind, st in replies]


class Search(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need_lab()
        cls.lab = Lab()
        try:
            cls.device = Player(cls.lab)
            cls.device.learn_identity()
        except BaseException:
            cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_search_table_and_rejections(self):
        d = self.device
        udn = "uuid:" + d.uuid
        answered = [
            ("ssdp:all", msearch("ssdp:all"),
             [(1, "upnp:rootdevice"), (2, udn), (3, DEVICE_TYPE), (4, SERVICE_TYPE)]),
            ("root device", msearch("upnp:rootdevice"), [(1, "upnp:rootdevice")]),
            ("the UDN", msearch(udn), [(2, udn)]),
            ("device type 1", msearch(DEVICE_TYPE), [(3, DEVICE_TYPE)]),
            ("device type 0", msearch(DEVICE_TYPE[:-1] + "0"), [(3, DEVICE_TYPE[:-1] + "0")]),
            ("service type 1", msearch(SERVICE_TYPE), [(4, SERVICE_TYPE)]),
            ("header names in other cases",
             b'M-SEARCH * HTTP/1.1\r\nman: "ssdp:discover"\r\nmX: 1\r\nsT: upnp:rootdevice\r\n\r\n',
             [(1, "upnp:rootdevice")]),
            ("MX 0", msearch("upnp:rootdevice", mx="0"), [(1, "upnp:rootdevice")]),
            ("empty MX", msearch("upnp:rootdevice", mx=""), [(1, "upnp:rootdevice")]),
            ("MX 3", msearch("upnp:rootdevice", mx="3"), [(1, "upnp:rootdevice")]),
        ]
        refused = [
            ("no MAN", msearch("ssdp:all", man=None)),
            ("MAN without quotes", msearch("ssdp:all", man="ssdp:discover")),
            ("no MX", msearch("ssdp:all", mx=None)),
            ("MX not a number", msearch("ssdp:all", mx="soon")),
            ("negative MX", msearch("ssdp:all", mx="-1")),
            ("version 1.0", msearch("ssdp:all", first_line="M-SEARCH * HTTP/1.0")),
            ("path /", msearch("ssdp:all", first_line="M-SEARCH / HTTP/1.1")),
            ("no ST", msearch(None)),
            ("ST in capitals", msearch("UPNP:ROOTDEVICE")),
            ("the UUID without uuid:", msearch(d.uuid)),
            ("device type 2", msearch(DEVICE_TYPE[:-1] + "2")),
            ("service type 2", msearch(SERVICE_TYPE[:-1] + "2")),
            ("another device type", msearch("urn:schemas-upnp-org:device:MediaServer:1")),
            ("a lone CR in ST", msearch(DEVICE_TYPE.encode() + b"\rX-Injected: 1")),
            ("a lone LF in ST", msearch(SERVICE_TYPE.encode() + b"\nX-Injected: 1")),
            ("header line without a colon", msearch("ssdp:all", extra=b"garbage\r\n")),
            ("a NOTIFY", b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice"
                         b"\r\nNTS: ssdp:alive\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all"
                         b"\r\n\r\n"),
        ]
        rows = answered + [(name, request, []) for name, request in refused]
        sockets = [d.searcher() for _ in rows]
        try:
            for sock, (_, request, _) in zip(sockets, rows):
                send_search(sock, request)
            # Long enough for the largest delay asked for (MX 3: up to 2 s).
            time.sleep(3.5 * SLACK)
            for sock, (name, _, replies) in zip(sockets, rows):
                with self.subTest(name):
                    got = receive_datagrams(sock, quiet=0.1, limit=1.0)
                    self.assertEqual([(s, data) for _, s, data in got], d.expected(replies))
        finally:
            for sock in sockets:
                sock.close()

    def test_identity_is_the_last_address_set_up(self):
        d = self.device
        self.assertEqual(sorted(d.order), sorted([PLAYER_A, PLAYER_B]))
        self.assertEqual(d.uuid, UDN_PREFIX + d.order[-1])
        self.assertTrue(50000 <= d.port <= 64999, d.port)

    def test_mx_0_is_answered_without_delay(self):
        began = time.monotonic()
        got = self.device.ask(msearch("upnp:rootdevice", mx="0"), wait=0.3)
        self.assertEqual(len(got), 2)
        self.assertLess(time.monotonic() - began, 0.3 * SLACK + 1.0)

    def test_replies_come_from_every_local_address_whichever_network_asks(self):
        d = self.device
        for address in (CP_A, CP_B):
            with self.subTest(address):
                got = d.ask(msearch("upnp:rootdevice"), address=address)
                self.assertEqual([(s, data) for _, s, data in got],
                                 d.expected([(1, "upnp:rootdevice")]))

    def test_searcher_outside_every_local_subnet_gets_nothing(self):
        d = self.device
        # The player could reach it: only the check keeps the replies back.
        self.assertTrue(self.lab.reaches(d.player, PLAYER_A, d.cp, OUTSIDER))
        self.assertEqual(d.ask(msearch("ssdp:all"), address=OUTSIDER), [])
        self.assertEqual(len(d.ask(msearch("ssdp:all"))), 8)

    def test_notify_of_another_device_is_ignored(self):
        d = self.device
        notify = (b"NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n"
                  b"NTS: ssdp:alive\r\nUSN: uuid:other::upnp:rootdevice\r\n"
                  b"LOCATION: http://198.51.100.20:80/\r\nCACHE-CONTROL: max-age=1800\r\n\r\n")
        self.assertEqual(d.ask(notify), [])
        self.assertIsNone(d.proc.poll())
        self.assertEqual(len(d.ask(msearch("upnp:rootdevice"))), 2)

    def test_flood_of_searches_keeps_memory_bounded(self):
        d = self.device
        flood = [d.searcher() for _ in range(4)]
        try:
            # A short burst first fills the pending table once, so that the
            # allocator has seen every size the flood needs.
            for _ in range(100):
                for sock in flood:
                    send_search(sock, msearch("ssdp:all", mx="5"))
            time.sleep(6 * SLACK)
            before = vm_status(d.proc)
            sent = 0
            began = time.monotonic()
            # Bounded in count and time: at most 20 000 searches in 10 s.
            while sent < 20000 and time.monotonic() - began < 10:
                for sock in flood:
                    for st in ("ssdp:all", "upnp:rootdevice", "urn:x:none"):
                        send_search(sock, msearch(st, mx="5"))
                        sent += 1
                time.sleep(0.001)
            during = vm_status(d.proc)
            # Other searchers are still served while the table is full or
            # right after.
            got = []
            deadline = time.monotonic() + 15 * SLACK
            while not got and time.monotonic() < deadline:
                got = d.ask(msearch("upnp:rootdevice", mx="1"), wait=1.0)
            self.assertEqual(len(got), 2)
        finally:
            for sock in flood:
                sock.close()
        after = vm_status(d.proc)
        self.assertIsNone(d.proc.poll())
        growth = {key: max(during[key], after[key]) - before[key] for key in before}
        sys.stderr.write("flood of %d searches: VmRSS %+d KiB, VmData %+d KiB\n"
                         % (sent, growth["VmRSS"], growth["VmData"]))
        if sanitized(d.proc):
            sys.stderr.write("memory bound not checked: the sanitizer's allocator keeps "
                             "memory of its own\n")
        else:
            for key, kib in growth.items():
                self.assertLess(kib, 512, "%s grew by %d KiB after %d searches (%s -> %s)"
                                % (key, kib, sent, before, after))
        # The HTTP server still answers.
        _, status = http_peer.http_get_seconds(self.lab, d.cp, (PLAYER_A, d.port),
                                               timeout=5 * SLACK)
        self.assertEqual(status, b"HTTP/1.0 200  OK")


def search_until_answered(lab, ns, address):
    """Searches from address in ns until a reply comes or the device has had
    two looks at its addresses; returns the replies of the last search."""
    got = []
    deadline = time.monotonic() + 8 * SLACK
    while not got and time.monotonic() < deadline:
        got = search_once(lab, ns, address, wait=0.5)
    return got


def search_once(lab, ns, address, wait=1.0, until=None):
    """Multicasts one upnp:rootdevice search with MX 1 from address in ns;
    returns the replies as receive_datagrams does."""
    sock = searcher(lab, ns, address)
    try:
        send_search(sock, msearch("upnp:rootdevice", mx="1"))
        return receive_datagrams(sock, quiet=wait * SLACK, limit=2 * wait * SLACK, until=until)
    finally:
        sock.close()


class FloodFromOneHost(unittest.TestCase):
    """A host that floods the device with searches (junk and long-MX ones
    alike) holds no more than its share of the pending searches: another
    control point's searches are all answered meanwhile."""

    FLOODER = "203.0.113.20"
    # Over 100 ssdp:all searches a second, each held for up to 9 s: more than
    # the table of 256 holds.
    RATE = 400
    REQUESTS = [
        msearch("ssdp:all", mx="10"),                  # answered, after up to 9 s
        msearch("urn:x:never-matches", mx="10"),       # matches nothing
        msearch(None, mx="10"),                         # no ST
        msearch("upnp:rootdevice", mx="10", extra=b"junk line\r\n"),  # unparsable
    ]

    def test_searches_of_another_control_point_are_all_answered(self):
        need_lab()
        with Lab() as lab:
            player = lab.ns("player")
            cp = lab.ns("cp")
            flooder = lab.ns("flooder")
            lab.link(player, PLAYER_A + "/24", cp, CP_A + "/24", name_a="pa", name_b="ca")
            lab.link(player, PLAYER_B + "/24", flooder, self.FLOODER + "/24",
                     name_a="pb", name_b="fb")
            # Replies from the player's other network reach the control point too.
            for key in ("all", "default", "ca"):
                netns.sysctl(lab, cp, "net.ipv4.conf.%s.rp_filter" % key, 0)
            proc = start_beacond(lab, player, hostname="box\n")
            wait_until_running(lab, player, proc)

            flood_socket = searcher(lab, flooder, self.FLOODER)
            # Sent by a process of its own, on a schedule that it catches up
            # with after any wait: a sender sharing this process would slow
            # down with the searches here and with the machine's load. Bounded
            # in count and time; the flood's copy of the socket goes with it.
            began = time.monotonic()
            flood = Flood([(flood_socket.dup(), request, (SSDP_GROUP, SSDP_PORT))
                           for request in self.REQUESTS], self.RATE, 60)
            answered = []
            try:
                time.sleep(1.0)  # the flood has taken whatever it can
                for _ in range(10):
                    asked = time.monotonic()
                    got = search_once(lab, cp, CP_A, until=lambda got: len(got) >= 2)
                    answered.append(sorted(sender for _, sender, _ in got))
                    time.sleep(max(0.0, asked + 0.5 - time.monotonic()))
            finally:
                sent = flood.stop()
                took = time.monotonic() - began
                # The device did hear the flood: some of its searches were answered.
                flood_replies = len(receive_datagrams(flood_socket, quiet=0.2, limit=2.0))
                flood_socket.close()
            sys.stderr.write("%d datagrams in %.1f s from the flooder (%d replies to it) "
                             "beside 10 searches\n" % (sent, took, flood_replies))
            self.assertGreater(sent / took, 300)
            self.assertGreater(flood_replies, 0)
            self.assertEqual(answered, [sorted([PLAYER_A, PLAYER_B])] * 10)
            self.assertIsNone(proc.poll())
            self.assertEqual(lab.stop(proc), 0)


class PointToPoint(unittest.TestCase):
    """The far end of a point-to-point link (an address added with a peer) is
    on the device's network and gets answers; a /32 address without a peer
    makes a network of the device alone."""

    def test_peer_is_answered_a_host_route_neighbour_is_not(self):
        need_lab()
        with Lab() as lab:
            player = lab.ns("player")
            cp = lab.ns("cp")
            lab.link(player, None, cp, None, name_a="pa", name_b="ca")
            lab.link(player, None, cp, None, name_a="pb", name_b="cb")
            lab.ip(player, "addr add %s peer %s dev pa" % (PLAYER_A, CP_A))
            lab.ip(cp, "addr add %s peer %s dev ca" % (CP_A, PLAYER_A))
            # Host addresses that reach each other only through a route.
            lab.ip(player, "addr add %s/32 dev pb" % PLAYER_B)
            lab.ip(player, "route add %s/32 dev pb" % CP_B)
            lab.ip(cp, "addr add %s/32 dev cb" % CP_B)
            lab.ip(cp, "route add %s/32 dev cb" % PLAYER_B)
            # Replies from either address reach the control point on either link.
            for key in ("all", "default", "ca", "cb"):
                netns.sysctl(lab, cp, "net.ipv4.conf.%s.rp_filter" % key, 0)
            proc = start_beacond(lab, player, hostname="box\n")
            wait_until_running(lab, player, proc)

            cases = [
                ("the peer", cp, CP_A, sorted([PLAYER_A, PLAYER_B])),
                ("a neighbour of the /32 address", cp, CP_B, []),
                ("the /32 address itself", player, PLAYER_B, sorted([PLAYER_A, PLAYER_B])),
            ]
            for name, ns, address, expected in cases:
                with self.subTest(name):
                    got = search_once(lab, ns, address)
                    self.assertEqual(sorted(sender for _, sender, _ in got), expected)
            self.assertEqual(lab.stop(proc), 0)


def interfaces_in_the_group(lab, ns):
    """The interfaces of ns whose membership of the SSDP group the kernel lists."""
    table = lab.run(ns, ["cat", "/proc/net/igmp"], capture_output=True, text=True).stdout
    names, device = set(), None
    for line in table.splitlines()[1:]:
        if not line.startswith("\t"):
            device = line.split()[1]
        elif line.split()[0] == "FAFFFFEF":  # 239.255.255.250
            names.add(device)
    return names


class InterfaceChurn(unittest.TestCase):
    """Interfaces that come and go (links that reconnect, adapters plugged in
    and out) never use up the group memberships the kernel allows a socket
    (20 by default): the device still hears searches on a new interface."""

    def test_search_on_a_new_interface_after_40_interfaces_came_and_went(self):
        need_lab()
        with Lab() as lab:
            player = lab.ns("player")
            cp = lab.ns("cp")
            proc = start_beacond(lab, player, hostname="box\n")
            wait_until_running(lab, player, proc)
            # Four rounds of ten interfaces, each round replacing the last, so
            # that every round asks for ten memberships more.
            previous = []
            for round_number in range(4):
                names = ["c%d" % (round_number * 10 + k) for k in range(10)]
                commands = ["link del %s" % name for name in previous]
                for k, name in enumerate(names):
                    commands += ["link add %s type veth peer name %sp" % (name, name),
                                 "addr add 203.0.113.%d/32 dev %s" % (round_number * 10 + k + 1,
                                                                      name),
                                 "link set %sp up" % name, "link set %s up" % name]
                lab.run(player, ["ip", "-batch", "-"], input="\n".join(commands) + "\n",
                        text=True, check=True)
                # The device looks at the addresses every 4 s.
                joined = wait_for(lambda: interfaces_in_the_group(lab, player) == set(names),
                                  8 * SLACK, interval=0.2)
                self.assertTrue(joined, "round %d: in the group: %s"
                                % (round_number, sorted(interfaces_in_the_group(lab, player))))
                previous = names
            lab.run(player, ["ip", "-batch", "-"], text=True, check=True,
                    input="".join("link del %s\n" % name for name in previous))
            lab.link(player, PLAYER_A + "/24", cp, CP_A + "/24", name_a="pa", name_b="ca")
            got = search_until_answered(lab, cp, CP_A)
            self.assertEqual([sender for _, sender, _ in got], [PLAYER_A])
            self.assertEqual(interfaces_in_the_group(lab, player), {"pa"})
            self.assertEqual(lab.stop(proc), 0)

    def test_link_made_again_with_the_same_address_between_two_checks(self):
        # A link that reconnects within one look at the addresses (a quick PPP
        # or VPN reconnect) comes back as a new interface with the old address.
        need_lab()
        with Lab() as lab:
            player = lab.ns("player")
            cp = lab.ns("cp")
            lab.link(player, PLAYER_A + "/24", cp, CP_A + "/24", name_a="pa", name_b="ca")
            proc = start_beacond(lab, player, hostname="box\n")
            wait_until_running(lab, player, proc)
            self.assertEqual([sender for _, sender, _ in search_once(lab, cp, CP_A, wait=1.0)],
                             [PLAYER_A])
            lab.ip(player, "link del pa")
            lab.link(player, PLAYER_A + "/24", cp, CP_A + "/24", name_a="pa", name_b="ca")
            got = search_until_answered(lab, cp, CP_A)
            self.assertEqual([sender for _, sender, _ in got], [PLAYER_A])
            self.assertEqual(lab.stop(proc), 0)


class NoAddressAtStart(unittest.TestCase):
    def test_first_address_gives_the_identity_searches_are_answered_from_then_on(self):
        need_lab()
        with Lab() as lab:
            d = Player(lab, player_addresses=False)
            self.assertEqual(d.ask(msearch("ssdp:all")), [])
            lab.ip(d.player, "addr add %s/25 dev pa" % PLAYER_A)
            got = []
            deadline = time.monotonic() + 8 * SLACK
            while len(got) < 4 and time.monotonic() < deadline:
                got = d.ask(msearch("ssdp:all"), wait=0.5)
            d.learn_identity()
            self.assertEqual(d.uuid, UDN_PREFIX + PLAYER_A)
            self.assertEqual(d.order, [PLAYER_A])
            # A second address answers too, under the identity already taken.
            lab.ip(d.player, "addr add %s/24 dev pb" % PLAYER_B)
            self.assertTrue(wait_for(lambda: len(d.ask(msearch("upnp:rootdevice"), wait=0.5)) == 2,
                                     8 * SLACK))
            got = d.ask(msearch("ssdp:all"))
            self.assertEqual(sorted(s for _, s, _ in got), [PLAYER_A] * 4 + [PLAYER_B] * 4)
            for _, _, data in got:
                self.assertIn(("USN: uuid:" + UDN_PREFIX + PLAYER_A).encode(), data)
            self.assertEqual(lab.stop(d.proc), 0)


if __name__ == "__main__":
    programs.main()

#!/usr/bin/env python3
"""beacond's SSDP announcements on the wire: the byebye burst at start, the
alive cycles, the alive burst after an address change, the identity taken from
the first address when there was none at start, and the byebye burst at SIGINT
and SIGTERM.

beacond runs in a player namespace with two networks to a control-point
namespace (lab.netns.two_network_lab); the control point listens to the SSDP group
on both and orders the datagrams by the kernel's receive time. The emulated
target build chooses its multicast interface through the test build's
stand-in for the option the emulator cannot translate (lab.programs'
announcements_unavailable says more); without it these tests are skipped, or
fail under CI.
"""

import re
import signal
import time
import unittest

from lab import daemon, programs
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE, SERVER, SERVICE_TYPE, UDN_PREFIX
from lab.netns import CP_A, CP_B, Lab, PLAYER_A, PLAYER_B, two_network_lab
from lab.programs import SLACK, need_lab
from lab.ssdp import receive_datagrams, ssdp_listener


def usn(kind, uuid):
    return "uuid:" + uuid + {1: "::upnp:rootdevice", 2: "", 3: "::" + DEVICE_TYPE,
                             4: "::" + SERVICE_TYPE}[kind]


def nt(kind, uuid):
    return {1: "upnp:rootdevice", 2: "uuid:" + uuid, 3: DEVICE_TYPE, 4: SERVICE_TYPE}[kind]


def byebye(kind, uuid):
    return ("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n"
            "USN: %s\r\nNT: %s\r\nContent-Length: 0\r\n\r\n" % (usn(kind, uuid), nt(kind, uuid))
            ).encode()


def alive(kind, uuid, address, port):
    return ("NOTIFY * HTTP/1.1\r\nLOCATION: http://%s:%d/\r\nHOST: 239.255.255.250:1900\r\n"
            "SERVER: %s\r\nNTS: ssdp:alive\r\nUSN: %s\r\nCACHE-CONTROL: max-age=1800\r\n"
            "NT: %s\r\n\r\n" % (address, port, SERVER, usn(kind, uuid), nt(kind, uuid))).encode()


def burst(message, *args):
    """One burst from one address: every kind, then every kind again."""
    return [message(kind, *args) for kind in (1, 2, 3, 4)] * 2


def port_of(datagram):
    match = re.search(rb"\r\nLOCATION: http://[0-9.]+:(\d+)/\r\n", datagram)
    return int(match.group(1)) if match else None


class Announcements(unittest.TestCase):
    def setUp(self):
        reason = programs.announcements_unavailable()
        programs.need(reason is None, reason)
        need_lab()
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def start(self, player_addresses=True):
        self.player, self.cp = two_network_lab(self.lab, player_addresses)
        self.listener = ssdp_listener(self.lab, self.cp, [CP_A, CP_B])
        self.addCleanup(self.listener.close)
        self.proc = start_beacond(self.lab, self.player, hostname="box\n")
        wait_until_running(self.lab, self.player, self.proc)
        self.waited = daemon.processor_wait_seconds(self.proc)

    def waited_since(self):
        """Seconds beacond waited for a processor since the last call (or
        its start): time the machine's load, not beacond, took."""
        before, self.waited = self.waited, daemon.processor_wait_seconds(self.proc)
        return self.waited - before

    def receive(self, count, limit):
        return receive_datagrams(self.listener, quiet=limit, limit=limit,
                                 until=lambda got: len(got) >= count)

    def check_start(self):
        """The byebye burst, address after address, then every kind's alive
        twice per address within half a second. Returns (uuid, port, order)."""
        got = self.receive(32, 5 * SLACK)
        waited = self.waited_since()
        self.assertEqual(len(got), 32, [d for _, _, d in got])
        first, second = got[0][1], got[8][1]
        self.assertEqual({first, second}, {PLAYER_A, PLAYER_B})
        self.assertEqual([s for _, s, _ in got[:16]], [first] * 8 + [second] * 8)
        # The identity is the last address that was set up.
        uuid = UDN_PREFIX + second
        self.assertEqual([d for _, _, d in got[:16]], burst(byebye, uuid) * 2)
        port = port_of(got[16][2])
        self.assertTrue(port is not None and 50000 <= port <= 64999, got[16][2])
        alives = sorted((s, d) for _, s, d in got[16:])
        expected = [(address, alive(kind, uuid, address, port))
                    for address in (first, second) for kind in (1, 2, 3, 4)]
        self.assertEqual(alives, sorted(expected * 2))
        spread = got[-1][0] - got[0][0]
        self.assertLessEqual(spread - waited, 0.5 + 0.2 * SLACK,
                             "%.3f s from the first byebye to the last alive, %.3f s of them "
                             "waiting for a processor" % (spread, waited))
        return uuid, port, (first, second)

    def test_byebye_burst_first_then_every_kind_alive_twice_per_address(self):
        self.start()
        self.check_start()
        # Nothing more: an address check that finds no change (every 4 s) tells
        # the device nothing, and the cycles come round again after 450 s.
        self.assertEqual(self.receive(1, 5.0), [])

    def test_sigint_and_sigterm_send_the_byebye_burst_and_exit_with_0(self):
        for stop_signal in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop_signal.name), Lab() as lab:
                self.lab = lab
                self.start()
                _uuid, _port, order = self.check_start()
                self.proc.send_signal(stop_signal)
                got = self.receive(16, 5 * SLACK)
                self.assertEqual([s for _, s, _ in got], [order[0]] * 8 + [order[1]] * 8)
                self.assertEqual([d for _, _, d in got], burst(byebye, UDN_PREFIX + order[1]) * 2)
                self.assertEqual(self.lab.stop(self.proc), 0)

    def test_address_added_then_removed_while_running(self):
        self.start()
        uuid, port, order = self.check_start()
        added = "198.51.100.11"
        self.lab.ip(self.player, "addr add %s/25 dev pa" % added)
        self.waited_since()
        began = time.monotonic()
        got = self.receive(24, 8 * SLACK)
        took = time.monotonic() - began
        # The next look at the addresses, every 4 s, finds it.
        self.assertLessEqual(took - self.waited_since(), 5.0 * SLACK)
        self.assertEqual(len(got), 24, [d for _, _, d in got])
        by_sender = {}
        for _, sender, data in got:
            by_sender.setdefault(sender, []).append(data)
        self.assertEqual(set(by_sender), {PLAYER_A, PLAYER_B, added})
        for address, datagrams in by_sender.items():
            # The USN keeps the address of the device's creation.
            self.assertEqual(datagrams, burst(alive, uuid, address, port), address)

        self.lab.ip(self.player, "addr del %s/25 dev pa" % added)
        got = self.receive(16, 8 * SLACK)
        self.assertEqual(len(got), 16)
        self.assertEqual(sorted({s for _, s, _ in got}), sorted(order))
        self.assertEqual(self.receive(1, 1.0), [])
        self.assertEqual(self.lab.stop(self.proc), 0)

    def test_without_an_address_the_first_one_gives_the_identity(self):
        self.start(player_addresses=False)
        self.assertEqual(self.receive(1, 1.5), [])
        self.lab.ip(self.player, "addr add %s/25 dev pa" % PLAYER_A)
        got = self.receive(16, 8 * SLACK)
        uuid = UDN_PREFIX + PLAYER_A
        self.assertEqual([s for _, s, _ in got], [PLAYER_A] * 16)
        port = port_of(got[-1][2])
        self.assertEqual([d for _, _, d in got],
                         burst(byebye, uuid) + burst(alive, uuid, PLAYER_A, port))

        # A later address is announced too, under the identity already taken.
        self.lab.ip(self.player, "addr add %s/24 dev pb" % PLAYER_B)
        got = self.receive(16, 8 * SLACK)
        self.assertEqual(sorted(d for _, _, d in got),
                         sorted(burst(alive, uuid, PLAYER_A, port) +
                                burst(alive, uuid, PLAYER_B, port)))
        self.assertEqual(self.lab.stop(self.proc), 0)


if __name__ == "__main__":
    programs.main()

#!/usr/bin/env python3
"""beacond with every file descriptor taken: it neither spins nor ends, and it
serves again once the descriptors are free.

beacond runs in a player namespace on 198.51.100.1/24 with its descriptor
limit lowered, while it runs, to two above what it holds; clients in a
control-point namespace on 198.51.100.2/24 connect and stay silent, so that
two of them take the last descriptors and the others wait in the backlog.
Throughout, accept() fails with EMFILE, and so does the socket of the address
check every 4 s. The clients connect again whenever beacond drops them (after
3 s of silence), so the descriptors stay taken across several checks.
"""

import os
import resource
import select
import threading
import time
import unittest

from lab import daemon, http_peer, programs, ssdp
from lab.daemon import start_beacond
from lab.netns import Lab
from lab.programs import SLACK, need_lab, wait_for
from lab.ssdp import msearch, searcher

PLAYER = "198.51.100.1"
CONTROL_POINT = "198.51.100.2"
# The emulated target build is several times slower; time bounds grow with it.
SILENT_CLIENTS = 4


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class SilentClients:
    """Threads that connect, say nothing, and connect again once dropped."""

    def __init__(self, lab, ns, address, count):
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, args=(lab, ns, address))
                        for _ in range(count)]
        for thread in self.threads:
            thread.start()

    def client(self, lab, ns, address):
        while not self.stopping.is_set():
            try:
                sock = lab.tcp_connect(ns, address, timeout=10.0 * SLACK)
            except OSError:
                self.stopping.wait(0.05)
                continue
            with sock:
                while not self.stopping.is_set():
                    if select.select([sock], [], [], 0.1)[0]:
                        break  # dropped by beacond (its end is closed)

    def close(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=30)


class DescriptorExhaustion(unittest.TestCase):
    def test_no_spin_no_exit_and_service_resumes(self):
        need_lab()
        with Lab() as lab:
            player = lab.ns("player")
            cp = lab.ns("cp")
            lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
            proc = start_beacond(lab, player, hostname="box\n")
            daemon.wait_until_running(lab, player, proc)
            port = wait_for(lambda: http_peer.http_port(lab, player), 15 * SLACK)
            self.assertIsNotNone(port, "beacond does not listen")
            time.sleep(0.5 * SLACK)  # past the start-up announcements
            held = descriptors(proc.pid)
            _, hard = resource.prlimit(proc.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(proc.pid, resource.RLIMIT_NOFILE, (held + 2, hard))

            clients = SilentClients(lab, cp, (PLAYER, port), SILENT_CLIENTS)
            try:
                self.assertTrue(wait_for(lambda: descriptors(proc.pid) == held + 2, 5 * SLACK),
                                "the clients did not take the last descriptors")
                time.sleep(0.3)
                # CPU time over the next seconds, while accept() keeps failing.
                start, cpu_start = time.monotonic(), daemon.cpu_seconds(proc.pid)
                time.sleep(2.0)
                share = (daemon.cpu_seconds(proc.pid) - cpu_start) / (time.monotonic() - start)
                self.assertLess(share, 0.15, "beacond spins while out of descriptors")
                # Two address checks fall into the shortage as well.
                time.sleep(7.0)
                self.assertIsNone(proc.poll(), "beacond ended while out of descriptors")
                self.assertEqual(descriptors(proc.pid), held + 2)
            finally:
                clients.close()

            # Once the clients have gone, beacond serves again.
            self.assertTrue(wait_for(lambda: descriptors(proc.pid) == held, 5 * SLACK))
            answer = lab.run(cp, ["curl", "-sS", "--max-time", str(int(10 * SLACK)),
                                  "http://%s:%d/" % (PLAYER, port)], capture_output=True)
            self.assertEqual(answer.returncode, 0, answer.stderr)
            self.assertIn(b"<friendlyName>box (zenKite Lite)</friendlyName>", answer.stdout)
            with searcher(lab, cp, CONTROL_POINT) as sock:
                sock.settimeout(5 * SLACK)
                sock.sendto(msearch("upnp:rootdevice", mx="1"),
                            (ssdp.SSDP_GROUP, ssdp.SSDP_PORT))
                reply, _ = sock.recvfrom(4096)
            self.assertIn(b"\r\nLOCATION: http://%s:%d/\r\n" % (PLAYER.encode(), port), reply)
            self.assertEqual(lab.stop(proc), 0)


if __name__ == "__main__":
    programs.main()

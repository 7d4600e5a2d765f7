#!/usr/bin/env python3
"""beacond when memory runs short: a failed allocation after start-up drops
only the datagram, connection, search or reply it was for, and the daemon goes
on; one at start-up ends it with status 1 and no message. Never a signal, never
a core.

The program under test is a test build of beacond (first argument) whose
allocations come through a counter: BEACOND_FAIL_ALLOCATION=N makes the Nth
fail, once, and BEACOND_ALLOCATION_COUNT names a file that holds the number
made so far. A first run counts the allocations of a start-up, a search and a
GET; then each of them is made to fail in turn. After each failure the daemon
must answer the next search and the next GET, and stop with status 0 on SIGINT.

beacond runs in a player namespace on 198.51.100.1/24; the searches and
requests come from a control-point namespace on 198.51.100.2/24. Replies come
by unicast, so the tests also run for the target build under the emulator.
"""

import os
import queue
import re
import signal
import sys
import tempfile
import threading
import time
import unittest

from lab import programs
from lab.daemon import start_beacond, wait_until_running
from lab.http_peer import read_to_end
from lab.netns import Lab
from lab.programs import SLACK, need_lab
from lab.ssdp import SSDP_GROUP, SSDP_PORT, msearch, receive_datagrams, searcher

PLAYER = "198.51.100.1"
CONTROL_POINT = "198.51.100.2"
# Long enough for start-up and the first announcements, which the device hears
# and parses as well.
SETTLE = 1.0 * SLACK
WORKERS = 8
PROGRAM = ""
LOCATION = re.compile(rb"\r\nLOCATION: http://198\.51\.100\.1:(\d+)/\r\n")


class Run:
    """One start of the test build, with the Nth allocation failing (0: none)."""

    def __init__(self, lab, player, cp, fail_at):
        self.lab = lab
        self.cp = cp
        self.directory = tempfile.mkdtemp(prefix="beacond-allocation-")
        self.count_file = os.path.join(self.directory, "allocations")
        env = dict(os.environ)
        env["BEACOND_FAIL_ALLOCATION"] = str(fail_at)
        env["BEACOND_ALLOCATION_COUNT"] = self.count_file
        # The sanitizer's own allocator may not hand out null.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     "allocator_may_return_null=1"]))
        self.proc = start_beacond(lab, player, cwd=self.directory, hostname="box\n", env=env)
        wait_until_running(lab, player, self.proc)

    def allocations(self):
        try:
            with open(self.count_file) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return 0

    def search(self, wait):
        """The HTTP port named by the answer to an ssdp:all search, or None."""
        sock = searcher(self.lab, self.cp, CONTROL_POINT)
        try:
            sock.sendto(msearch("ssdp:all", mx="0"), (SSDP_GROUP, SSDP_PORT))
            got = receive_datagrams(sock, quiet=wait, limit=wait,
                                    until=lambda received: len(received) >= 4)
        finally:
            sock.close()
        ports = {int(m.group(1)) for _, _, data in got for m in [LOCATION.search(data)] if m}
        return ports.pop() if len(got) == 4 and len(ports) == 1 else None

    def get(self, port, wait):
        """Whether GET / answered with the whole description."""
        try:
            sock = self.lab.tcp_connect(self.cp, (PLAYER, port), timeout=wait)
        except OSError:
            return False
        with sock:
            try:
                sock.sendall(b"GET / HTTP/1.0\r\n\r\n")
                answer = read_to_end(sock)
            except OSError:
                return False
        return answer.startswith(b"HTTP/1.0 200  OK\r\n") and answer.endswith(b"</root>")

    def exchange(self, wait):
        """A search, then a GET of the description it names; whether both were answered."""
        port = self.search(wait)
        return port is not None and self.get(port, wait)

    def stop(self):
        status = self.lab.stop(self.proc, signal.SIGINT, timeout=10 * SLACK)
        return status, self.proc.stderr.read()


def trial(lab, player, cp, n):
    """Starts the test build with the nth allocation failing and lets it run
    through its start-up and a search and a GET; returns what came of it."""
    run = Run(lab, player, cp, n)
    time.sleep(SETTLE)
    if run.proc.poll() is None:
        # This exchange may lose what the failure was for.
        run.exchange(1.0 * SLACK)
        for _ in range(3):
            if run.allocations() >= n or run.proc.poll() is not None:
                break
            run.exchange(1.0 * SLACK)
    if run.proc.poll() is not None:
        return {"ended": run.proc.returncode, "stderr": run.proc.stderr.read(),
                "stdout": run.proc.stdout.read()}
    # Once the failure has happened, the next exchange must be answered.
    made = run.allocations()
    answered = run.exchange(3.0 * SLACK)
    return {"made": made, "answered": answered, "stop": run.stop()}


class AllocationFailures(unittest.TestCase):
    def setUp(self):
        need_lab()
        programs.need(os.path.exists(PROGRAM), "needs the test build of beacond")
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def pair(self, i):
        player = self.lab.ns("player%d" % i)
        cp = self.lab.ns("cp%d" % i)
        self.lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
        return player, cp

    def test_each_failed_allocation_drops_one_thing_at_most(self):
        pairs = [self.pair(i) for i in range(WORKERS)]
        counting = Run(self.lab, *pairs[0], 0)
        self.assertIsNone(counting.proc.poll(), "the test build did not start")
        time.sleep(SETTLE)
        started = counting.allocations()
        self.assertTrue(counting.exchange(3.0 * SLACK), "no answer without a failed allocation")
        total = counting.allocations()
        self.assertEqual(counting.stop(), (0, b""))
        self.assertGreater(total, started)
        print("allocations: %d by the end of start-up, %d after a search and a GET"
              % (started, total), file=sys.stderr)

        # The trials mostly wait, so several run side by side, each in a
        # network of its own.
        pending = queue.Queue()
        for n in range(1, total + 1):
            pending.put(n)
        outcomes = {}

        def work(player, cp):
            while True:
                try:
                    n = pending.get_nowait()
                except queue.Empty:
                    return
                outcomes[n] = trial(self.lab, player, cp, n)

        workers = [threading.Thread(target=work, args=pair) for pair in pairs]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

        ended_at = []
        for n in range(1, total + 1):
            outcome = outcomes[n]
            with self.subTest(failing=n):
                if "ended" in outcome:
                    # Only start-up may give up, and only the quiet way.
                    self.assertEqual(outcome["ended"], 1)
                    self.assertEqual(outcome["stderr"], b"")
                    self.assertIn(outcome["stdout"], (b"", b"box"))
                    self.assertLessEqual(n, started)
                    ended_at.append(n)
                    continue
                self.assertGreaterEqual(outcome["made"], n, "the allocation never came")
                self.assertTrue(outcome["answered"], "no answer after the failure")
                self.assertEqual(outcome["stop"], (0, b""))
        print("start-up ended with status 1 for allocations %s" % ended_at, file=sys.stderr)


if __name__ == "__main__":
    PROGRAM = programs.BEACOND = sys.argv.pop(1) if len(sys.argv) > 1 else ""
    programs.main()

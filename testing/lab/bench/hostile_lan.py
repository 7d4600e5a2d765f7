"""An honest control point on a hostile or busy LAN, side by side with a
quiet one, in one run: the share of its searches that are answered and how
long its GETs of the description take.

beacond runs in a player namespace on 198.51.100.1/24; a LAN namespace on
198.51.100.2/24 holds the honest control point, which searches (ST
upnp:rootdevice, MX 1) and then fetches "/" over HTTP, one after the other,
--searches times in each condition:

  quiet      nothing else happens
  spoofed    one raw socket in the LAN namespace multicasts "ssdp:all"
             searches (MX 1) at --spoofed-rate per second from forged
             addresses of the subnet (198.51.100.100 to .249) that nobody
             holds: their replies wait for address resolution until it
             fails, about 3 s later
  senders    --senders addresses of the LAN namespace (198.51.100.10 on)
             take turns to send "ssdp:all" searches (MX --sender-mx) at
             --sender-rate per second, each holding pending searches
  flooder    one more address of the LAN namespace (198.51.100.9) sends
             "ssdp:all" searches with MX 10 at --flooder-rate per second,
             enough to fill the table of pending searches on its own

Each build named with --beacond (label=path, or a path) is started afresh
in a lab of its own for each condition, the builds taking turns within a
condition, round after round (--rounds). Printed per build and condition: searches
answered, the median delay of an answer, the median, 90th percentile and
longest GET, the median GET as a ratio of the quiet one, and beacond's CPU
share. A GET that takes over 5 s counts as failed; a search unanswered
after 2 s as unanswered.

Needs root (network namespaces); not run by CI. Load is bounded: at most
rate x (condition time, under 30 s) datagrams per flood.

    sudo python3 bench/hostile_lan.py --beacond before=build/before/beacond \\
        --beacond after=build/release/bin/beacond
"""

import argparse
import os
import socket
import statistics
import sys
import tempfile
import time

from lab import http_peer, netns, programs, ssdp
from lab.daemon import cpu_seconds, start_beacond, wait_until_running

PLAYER = "198.51.100.1"
CONTROL_POINT = "198.51.100.2"
SENDERS_FROM = 10  # the many senders: 198.51.100.10 on
FLOODER = "198.51.100.9"
FORGED = ["198.51.100.%d" % k for k in range(100, 250)]  # nobody holds these
CONDITIONS = ("quiet", "spoofed", "senders", "flooder")
GET_TIMEOUT = 5.0
ANSWER_WAIT = 2.0


def parse_builds(values):
    builds = []
    for value in values or [os.environ.get("BEACOND", "build/release/bin/beacond")]:
        label, _, path = value.rpartition("=")
        builds.append((label or os.path.basename(path), os.path.abspath(path)))
    return builds


class Lan:
    """The player and the LAN namespace, with the many senders' addresses."""

    def __init__(self, lab, senders):
        self.lab = lab
        self.player = lab.ns("player")
        self.lan = lab.ns("lan")
        lab.link(self.player, PLAYER + "/24", self.lan, CONTROL_POINT + "/24",
                 name_a="pa", name_b="la")
        self.sender_addresses = ["198.51.100.%d" % (SENDERS_FROM + k) for k in range(senders)]
        for address in self.sender_addresses + [FLOODER]:
            lab.ip(self.lan, "addr add %s/24 dev la" % address)

    def flood(self, condition, args):
        seconds = 30
        if condition == "spoofed":
            items = ssdp.forged_searches(self.lab, self.lan, FORGED,
                                         ssdp.msearch("ssdp:all", mx="1"))
            return ssdp.Flood(items, args.spoofed_rate, seconds)
        if condition in ("senders", "flooder"):
            many = condition == "senders"
            request = ssdp.msearch("ssdp:all", mx=str(args.sender_mx if many else 10))
            sockets = [ssdp.searcher(self.lab, self.lan, a)
                       for a in (self.sender_addresses if many else [FLOODER])]
            # Their replies are never read: the smallest buffer takes them.
            for sock in sockets:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1)
            items = [(sock, request, (ssdp.SSDP_GROUP, ssdp.SSDP_PORT)) for sock in sockets]
            return ssdp.Flood(items, args.sender_rate if many else args.flooder_rate, seconds)
        return None


def honest_round(lab, lan, port, searcher):
    """One search and one GET; returns (answer delay or None, GET seconds or None)."""
    sent = time.time()  # the clock of the received datagrams' stamps
    searcher.sendto(ssdp.msearch("upnp:rootdevice", mx="1"),
                    (ssdp.SSDP_GROUP, ssdp.SSDP_PORT))
    got = ssdp.receive_datagrams(searcher, quiet=ANSWER_WAIT, limit=ANSWER_WAIT,
                                 until=lambda received: len(received) >= 1)
    answered = got[0][0] - sent if got else None
    # Late answers of earlier searches must not count for the next one.
    ssdp.receive_datagrams(searcher, quiet=0.01, limit=0.05)
    try:
        seconds, status = http_peer.http_get_seconds(lab, lan, (PLAYER, port), timeout=GET_TIMEOUT)
        fetched = seconds if status.startswith(b"HTTP/1.0 200") else None
    except OSError:
        fetched = None
    return answered, fetched


def measure(label, path, condition, args, results):
    """One build in one condition, in a lab of its own: the conditions leave
    nothing behind for one another (held searches, neighbour entries)."""
    programs.BEACOND = path
    entry = results.setdefault((label, condition), {
        "answers": [], "unanswered": 0, "gets": [], "failed": 0, "cpu": 0.0, "wall": 0.0,
        "sent": 0})
    with netns.Lab() as lab:
        lan = Lan(lab, args.senders)
        proc = start_beacond(lab, lan.player, cwd=tempfile.mkdtemp(prefix="beacond-bench-"),
                             hostname="bench\n")
        wait_until_running(lab, lan.player, proc)
        port = programs.wait_for(lambda: http_peer.http_port(lab, lan.player), 10)
        if port is None:
            sys.exit("%s does not listen" % label)
        time.sleep(1.0)  # past the start-up announcements
        searcher = ssdp.searcher(lab, lan.lan, CONTROL_POINT)
        flood = lan.flood(condition, args)
        try:
            time.sleep(1.0 if flood else 0.0)  # the flood is under way
            cpu_start, wall_start = cpu_seconds(proc.pid), time.monotonic()
            for _ in range(args.searches):
                began = time.monotonic()
                answered, fetched = honest_round(lab, lan.lan, port, searcher)
                if answered is None:
                    entry["unanswered"] += 1
                else:
                    entry["answers"].append(answered)
                if fetched is None:
                    entry["failed"] += 1
                else:
                    entry["gets"].append(fetched)
                time.sleep(max(0.0, began + 0.25 - time.monotonic()))
            entry["cpu"] += cpu_seconds(proc.pid) - cpu_start
            entry["wall"] += time.monotonic() - wall_start
        finally:
            if flood is not None:
                entry["sent"] += flood.stop()
            searcher.close()
        status = lab.stop(proc)
        if status != 0:
            print("%s exited with status %d" % (label, status))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def report(builds, args, results):
    print("honest control point: %d searches (upnp:rootdevice, MX 1) and GETs of / per "
          "condition and build, 4 per second" % (args.searches * args.rounds))
    print("spoofed: ssdp:all from %d forged addresses at %d/s; senders: %d addresses at %d/s, "
          "MX %d; flooder: one address at %d/s, MX 10"
          % (len(FORGED), args.spoofed_rate, args.senders, args.sender_rate, args.sender_mx,
             args.flooder_rate))
    header = "%-10s %-8s %9s %10s %10s %10s %10s %9s %8s %8s" % (
        "build", "LAN", "answered", "answer", "GET med", "GET p90", "GET max", "GET/quiet",
        "failed", "CPU")
    print(header)
    for label, _ in builds:
        quiet = results.get((label, "quiet"))
        quiet_median = statistics.median(quiet["gets"]) if quiet and quiet["gets"] else None
        for condition in CONDITIONS:
            entry = results.get((label, condition))
            if entry is None:
                continue
            total = len(entry["answers"]) + entry["unanswered"]
            gets = entry["gets"]
            median = statistics.median(gets) if gets else float("nan")
            ratio = median / quiet_median if quiet_median and gets else float("nan")
            print("%-10s %-8s %4d/%-4d %7.1f ms %7.1f ms %7.1f ms %7.1f ms %9.2f %8d %6.1f %%" % (
                label, condition, len(entry["answers"]), total,
                1000 * statistics.median(entry["answers"]) if entry["answers"] else float("nan"),
                1000 * median, 1000 * percentile(gets, 0.9),
                1000 * max(gets) if gets else float("nan"), ratio, entry["failed"],
                100 * entry["cpu"] / entry["wall"] if entry["wall"] else 0.0))
    for (label, condition), entry in sorted(results.items()):
        if entry["sent"]:
            print("%s, %s: %d datagrams sent by the flood" % (label, condition, entry["sent"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", action="append", metavar="[LABEL=]PATH",
                        help="a build to measure; give several to compare them in one run")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--searches", type=int, default=20, help="per condition and round")
    parser.add_argument("--spoofed-rate", type=int, default=200)
    parser.add_argument("--senders", type=int, default=64)
    parser.add_argument("--sender-rate", type=int, default=50)
    parser.add_argument("--sender-mx", type=int, default=5)
    parser.add_argument("--flooder-rate", type=int, default=300)
    parser.add_argument("--conditions", default=",".join(CONDITIONS),
                        help="which of %s to run, in that order" % ",".join(CONDITIONS))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    builds = parse_builds(args.beacond)
    results = {}
    conditions = [c for c in CONDITIONS if c in args.conditions.split(",")]
    for _ in range(args.rounds):
        for condition in conditions:
            for label, path in builds:
                measure(label, path, condition, args, results)
    report(builds, args, results)

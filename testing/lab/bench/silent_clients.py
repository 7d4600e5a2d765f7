"""How long a search answer takes while HTTP clients connect and stay silent,
beside the same with no clients, in one run.

beacond runs in a player namespace on 198.51.100.1/24; a control-point
namespace on 198.51.100.2/24 sends one M-SEARCH at a time (ST upnp:rootdevice,
MX 0, which asks for an answer without delay) and times each until its unicast
answer arrives. The searches come in blocks that alternate between two
conditions, so that both see the same machine:

  quiet    nothing else happens
  silent   8 clients in the control point keep connecting to the HTTP port
           and saying nothing: each holds its connection for --hold seconds
           (or until beacond closes it) and then connects again

A loop that waits for a silent client's request (a blocking receive, even a
short one) delays every search answer that falls into the wait; one that never
waits answers both conditions alike. Printed: the median, 90th and 99th
percentile delay of each condition, and the ratio silent / quiet of each;
also beacond's CPU time as a share of each condition's time.

Needs root (network namespaces); not run by CI.

    sudo python3 bench/silent_clients.py --beacond build/release/bin/beacond
"""

import argparse
import multiprocessing
import os
import random
import select
import statistics
import sys
import tempfile
import threading
import time

from lab import http_peer, netns, programs, ssdp
from lab.daemon import cpu_seconds, start_beacond, wait_until_running

PLAYER = "198.51.100.1"
CONTROL_POINT = "198.51.100.2"
CLIENTS = 8


def silent_clients(lab, ns, address, hold, stop, connections):
    """Runs in a process of its own (the searcher's timing must not share an
    interpreter with these threads): CLIENTS threads that connect, say
    nothing, and connect again until stop is set."""

    def client():
        while not stop.is_set():
            try:
                sock = lab.tcp_connect(ns, address, timeout=5.0)
            except OSError:
                time.sleep(0.01)
                continue
            with connections.get_lock():
                connections.value += 1
            with sock:
                # Until beacond closes the connection or the hold time is over.
                select.select([sock], [], [], hold)

    threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--blocks", type=int, default=10, help="blocks per condition")
    parser.add_argument("--searches", type=int, default=200, help="searches per block")
    parser.add_argument("--hold", type=float, default=0.1,
                        help="seconds a silent client keeps its connection")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    programs.BEACOND = os.path.abspath(args.beacond)

    with netns.Lab() as lab:
        player = lab.ns("player")
        cp = lab.ns("cp")
        lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
        proc = start_beacond(lab, player, cwd=tempfile.mkdtemp(prefix="beacond-bench-"),
                             hostname="bench\n")
        wait_until_running(lab, player, proc)
        port = programs.wait_for(lambda: http_peer.http_port(lab, player), 10)
        if port is None:
            sys.exit("beacond does not listen")
        time.sleep(1.0)  # past the start-up announcements
        searcher = ssdp.searcher(lab, cp, CONTROL_POINT)
        request = ssdp.msearch("upnp:rootdevice", mx="0")
        group = (ssdp.SSDP_GROUP, ssdp.SSDP_PORT)
        delays = {"quiet": [], "silent": []}
        lost = {"quiet": 0, "silent": 0}
        cpu = {"quiet": 0.0, "silent": 0.0}
        wall = {"quiet": 0.0, "silent": 0.0}
        connections = multiprocessing.Value("i", 0)
        try:
            for block in range(2 * args.blocks):
                condition = "silent" if block % 2 else "quiet"
                if condition == "silent":
                    stop = multiprocessing.Event()
                    clients = multiprocessing.Process(
                        target=silent_clients,
                        args=(lab, cp, (PLAYER, port), args.hold, stop, connections))
                    clients.start()
                    time.sleep(0.5)  # the clients are connecting by now
                block_start, cpu_start = time.monotonic(), cpu_seconds(proc.pid)
                for _ in range(args.searches):
                    sent = time.monotonic()
                    searcher.sendto(request, group)
                    ready, _, _ = select.select([searcher], [], [], 1.0)
                    if ready:
                        searcher.recv(4096)
                        delays[condition].append(time.monotonic() - sent)
                    else:
                        lost[condition] += 1
                    time.sleep(random.uniform(0.002, 0.006))
                cpu[condition] += cpu_seconds(proc.pid) - cpu_start
                wall[condition] += time.monotonic() - block_start
                if condition == "silent":
                    stop.set()
                    clients.join(timeout=30)
                    time.sleep(0.5)  # the last connections have been closed
        finally:
            searcher.close()
        status = lab.stop(proc)

    print("%d searches per condition in %d alternating blocks; %d silent connections made"
          % (args.blocks * args.searches, args.blocks, connections.value))
    print("%-14s %12s %12s %8s" % ("answer delay", "quiet", "silent", "ratio"))
    for label, share in (("median", 0.5), ("90th pct", 0.9), ("99th pct", 0.99)):
        quiet = percentile(delays["quiet"], share) * 1000
        silent = percentile(delays["silent"], share) * 1000
        print("%-14s %9.3f ms %9.3f ms %8.2f" % (label, quiet, silent, silent / quiet))
    print("%-14s %12d %12d" % ("unanswered", lost["quiet"], lost["silent"]))
    print("mean ratio silent / quiet: %.2f" % (statistics.mean(delays["silent"]) /
                                               statistics.mean(delays["quiet"])))
    quiet_share = cpu["quiet"] / wall["quiet"]
    silent_share = cpu["silent"] / wall["silent"]
    print("%-14s %10.1f %% %10.1f %% %8.2f" % ("beacond CPU", 100 * quiet_share,
                                               100 * silent_share,
                                               silent_share / quiet_share if quiet_share else 0))
    print("beacond exited with status %d" % status)

#!/usr/bin/env python3
"""Offers beacond floods of M-SEARCH requests and reports how it copes.

beacond runs in a player namespace on 198.51.100.10/24; a control-point
namespace on 198.51.100.20/24 multicasts "ssdp:all" searches with MX 1 at each
rate for a fixed time and counts the unicast replies. With one address the
device sends four replies per search, and MX 1 means no delay: each search is
answered in the loop iteration after the one that received it. The pending
table holds at most 32 searches and at most 4 from one sender address (all of
these come from one), so a search that finds no room is dropped or takes the
place of that sender's oldest.

Printed per rate: the share of searches answered (replies / 4 per search), the
daemon's CPU time per search offered, and its memory growth (VmRSS and
VmData) over the run. Needs root (network namespaces); not run by CI.

    sudo python3 bench/ssdp_flood.py --beacond build/release/bin/beacond
"""

import argparse
import os
import select
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import netlab  # noqa: E402

PLAYER = "198.51.100.10"
CONTROL_POINT = "198.51.100.20"
REPLIES_PER_SEARCH = 4
SENDERS = 16
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime + stime


def memory_kib(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmData"):
                values[key] = int(rest.split()[0])
    return values


def flood(lab, cp, pid, rate, seconds):
    senders = [netlab.searcher(lab, cp, CONTROL_POINT) for _ in range(SENDERS)]
    poller = select.epoll()
    for sock in senders:
        sock.setblocking(False)
        # Replies must not be lost on this side: a large buffer per sender.
        sock.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE
        poller.register(sock.fileno(), select.EPOLLIN)
    by_fd = {sock.fileno(): sock for sock in senders}
    request = netlab.msearch("ssdp:all", mx="1")
    group = (netlab.SSDP_GROUP, netlab.SSDP_PORT)

    def drain(timeout):
        count = 0
        for fd, _ in poller.poll(timeout):
            sock = by_fd[fd]
            while True:
                try:
                    sock.recv(2048)
                except BlockingIOError:
                    break
                count += 1
        return count

    cpu_before = cpu_seconds(pid)
    memory_before = memory_kib(pid)
    sent = 0
    replies = 0
    started = time.monotonic()
    while True:
        elapsed = time.monotonic() - started
        if elapsed >= seconds:
            break
        due = min(int(elapsed * rate), int(seconds * rate)) - sent
        for _ in range(due):
            try:
                senders[sent % SENDERS].sendto(request, group)
            except BlockingIOError:
                pass  # counted as offered all the same
            sent += 1
        replies += drain(0.0005)
    # Stragglers: the last searches are answered within a few iterations.
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 1.0:
        got = drain(0.1)
        replies += got
        if got:
            quiet_since = time.monotonic()
    cpu_after = cpu_seconds(pid)
    memory_after = memory_kib(pid)
    for sock in senders:
        sock.close()
    poller.close()
    return {
        "sent": sent,
        "answered_share": replies / (REPLIES_PER_SEARCH * sent) if sent else 0.0,
        "cpu_us_per_search": (cpu_after - cpu_before) * 1e6 / sent if sent else 0.0,
        "rss_growth_kib": memory_after["VmRSS"] - memory_before["VmRSS"],
        "data_growth_kib": memory_after["VmData"] - memory_before["VmData"],
        "rss_kib": memory_after["VmRSS"],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rates", default="1000,3000,10000",
                        help="searches per second, comma-separated")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    netlab.BEACOND = os.path.abspath(args.beacond)
    rates = [int(r) for r in args.rates.split(",")]

    with netlab.Lab() as lab:
        player = lab.ns("player")
        cp = lab.ns("cp")
        lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
        proc = netlab.start_beacond(lab, player, cwd=tempfile.mkdtemp(prefix="beacond-bench-"),
                                    hostname="bench\n")
        netlab.wait_until_running(lab, player, proc)
        time.sleep(1.0)  # past the start-up announcements
        print("%-10s %10s %10s %16s %12s %12s" % ("rate/s", "offered", "answered",
                                                   "cpu us/search", "RSS growth", "Data growth"))
        for rate in rates:
            result = flood(lab, cp, proc.pid, rate, args.seconds)
            print("%-10d %10d %9.1f%% %16.1f %9d KiB %9d KiB" % (
                rate, result["sent"], 100.0 * result["answered_share"],
                result["cpu_us_per_search"], result["rss_growth_kib"],
                result["data_growth_kib"]))
            sys.stdout.flush()
            time.sleep(2.0)
        status = lab.stop(proc)
        print("beacond exited with status %d; final VmRSS %d KiB" % (status, result["rss_kib"]))


if __name__ == "__main__":
    main()

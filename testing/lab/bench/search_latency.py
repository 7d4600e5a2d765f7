"""How soon a search with MX 0 is answered, by two builds of beacond side by side.

MX 0 asks for an answer without delay: the reply is scheduled with a delay of
0 and sent in the next loop iteration, before the daemon waits again. This
measures the time from sending an "ssdp:all" search with MX 0 to the arrival
of its first and of its fourth (last) reply, for two builds (--beacond and
--baseline, say a change and the code before it), each in a player namespace
of its own (198.51.100.10/24) searched from a control-point namespace of its
own (198.51.100.20/24). The builds are searched alternately, one search at a
time, so that the machine's load falls on both alike; the arrival times are
the kernel's receive stamps (SO_TIMESTAMPNS) and the sending time is taken on
the same clock right before the send.

Target builds run under user-mode emulation with --emulator qemu-mipsel.

Printed: median and 90th percentile of both delays for each build, and the
ratio of the first build's to the baseline's.

Needs root (network namespaces). Not run by CI.

    sudo python3 bench/search_latency.py --beacond build/release/bin/beacond \\
        --baseline /path/to/the/other/beacond
"""

import argparse
import os
import shutil
import socket
import statistics
import struct
import subprocess
import tempfile
import time

from lab import netns, programs, ssdp
from lab.bench import common, ssdp_flood

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def start(lab, argv, suffix, work):
    """beacond (argv) in a namespace pair of its own; returns (process, searching socket)."""
    player, cp, folder = common.player_pair(lab, suffix, work, ssdp_flood.PLAYER,
                                            ssdp_flood.CONTROL_POINT)
    proc = lab.popen(player, argv, cwd=folder, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
    ssdp_flood.wait_answering(lab, cp, argv[-1])
    sock = ssdp.searcher(lab, cp, ssdp_flood.CONTROL_POINT)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    return proc, sock


def delays(sock, request):
    """(first, last) reply's delay in microseconds after the send, or None
    when the four replies did not all come within a second."""
    sent = time.time_ns()
    sock.sendto(request, (ssdp.SSDP_GROUP, ssdp.SSDP_PORT))
    stamps = []
    sock.settimeout(1.0)
    try:
        while len(stamps) < ssdp_flood.REPLIES_PER_SEARCH:
            _, ancillary, _, _ = sock.recvmsg(4096, 64)
            for level, kind, payload in ancillary:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    seconds, nanoseconds = struct.unpack("qq", payload[:16])
                    stamps.append(seconds * 10**9 + nanoseconds)
    except socket.timeout:
        return None
    return (min(stamps) - sent) / 1000, (max(stamps) - sent) / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--baseline", required=True, help="the build to compare with")
    parser.add_argument("--searches", type=int, default=1000, help="searches per build")
    parser.add_argument("--gap-ms", type=float, default=5.0, help="pause between searches")
    parser.add_argument("--emulator", default="",
                        help="runs both builds through it: qemu-mipsel for target builds")
    args = parser.parse_args()
    common.prepare(args, ())
    builds = (("beacond", programs.BEACOND), ("baseline", os.path.abspath(args.baseline)))
    request = ssdp.msearch("ssdp:all", mx="0")
    work = tempfile.mkdtemp(prefix="search-latency-")
    try:
        samples, lost = measure(builds, request, args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(builds, samples, lost, args)


def measure(builds, request, args, work):
    """Each build's (first, last) delays, and its searches not answered in full."""
    samples = {name: [] for name, _ in builds}
    lost = {name: 0 for name, _ in builds}
    with netns.Lab() as lab:
        started = {name: start(lab, args.emulator.split() + [binary], "_" + name, work)
                   for name, binary in builds}
        time.sleep(1.0)  # past the start-up announcements
        for i in range(args.searches):
            for name, _ in builds if i % 2 == 0 else builds[::-1]:
                measured = delays(started[name][1], request)
                if measured is None:
                    lost[name] += 1
                else:
                    samples[name].append(measured)
                time.sleep(args.gap_ms / 1000)
        for proc, sock in started.values():
            sock.close()
            lab.stop(proc, timeout=30)
    return samples, lost


def report(builds, samples, lost, args):
    def figure(name, which, quantile):
        values = sorted(s[which] for s in samples[name])
        return values[min(len(values) - 1, int(quantile * len(values)))] if quantile else \
            statistics.median(values)

    print('"ssdp:all" searches with MX 0, %d per build, alternating' % args.searches)
    for name, binary in builds:
        print("  %-8s %s (%d searches not answered in full)" % (name, binary, lost[name]))
    print("  %-36s %10s %10s %7s" % ("", "beacond", "baseline", "ratio"))
    for which, label in ((0, "first reply"), (1, "last reply")):
        for quantile, kind in ((None, "median"), (0.9, "90th percentile")):
            ours, theirs = (figure(n, which, quantile) for n, _ in builds)
            print("  %-36s %10.0f %10.0f %7.3f" % ("%s, %s (us)" % (label, kind), ours, theirs,
                                                   ours / theirs))

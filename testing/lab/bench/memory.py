"""Private dirty memory of beacond beside minissdpd's and the minimal HTTP
server's, a few seconds after start and after a load, in one run.

Each program runs in a namespace pair of its own (ssdp_flood.py starts
beacond and minissdpd as it does, http_bench.py's minimal server answers
with beacond's whole answer to GET "/"). Private dirty memory is
Private_Dirty from /proc/PID/smaps_rollup: the pages only this process
holds and has written (heap, stack, written data, relocated tables), what
the box cannot share or drop. Read twice per program:

  after start   --settle seconds after the three have started
  after load    beacond: 10 000 "ssdp:all" searches, then 10 000 GETs at
                concurrency 5; minissdpd the same searches; the minimal
                server the same GETs (counts: --searches, --requests)

Printed in KiB with beacond's ratio to each peer. Needs root (network
namespaces), ab and a C compiler. Not run by CI.

    sudo python3 bench/memory.py --beacond build/release/bin/beacond
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

from lab import http_peer, netns, programs
from lab.bench import common, http_bench, measures, ssdp_flood
from lab.bench.minissdpd import fetch_minissdpd
from lab.bench.reference import build_reference

SEARCH_RATE = 2000


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--settle", type=float, default=5.0,
                        help="seconds after start before the first reading")
    parser.add_argument("--searches", type=int, default=10000)
    parser.add_argument("--requests", type=int, default=10000)
    common.add_json_option(parser)
    args = parser.parse_args()
    common.prepare(args, ("ab", "cc", "curl"))
    minissdpd = fetch_minissdpd()
    work = tempfile.mkdtemp(prefix="memory-bench-")
    try:
        with netns.Lab() as lab:
            common.write_json(args, measure(lab, work, minissdpd, args))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(lab, work, minissdpd, args):
    daemons = ssdp_flood.start_pair(lab, work, minissdpd)
    reference = None
    try:
        beacond, peer = daemons
        port = programs.wait_for(lambda: http_peer.http_port(lab, beacond.player), 10)
        if port is None:
            sys.exit("beacond does not listen")
        beacond_url = "http://%s:%d/" % (ssdp_flood.PLAYER, port)
        answer = lab.run(beacond.cp, ["curl", "-s", "-i", beacond_url],
                         capture_output=True).stdout
        if not answer:
            sys.exit("beacond serves nothing")
        answer_path = os.path.join(work, "answer")
        with open(answer_path, "wb") as f:
            f.write(answer)
        server = lab.ns("reference")
        client = lab.ns("client")
        lab.link(server, http_bench.PLAYER + "/24", client, http_bench.CLIENT + "/24")
        binary = build_reference(work)
        reference, reference_url = http_bench.start_reference(lab, server, binary, answer_path)
        pids = {"beacond": beacond.pid, "minissdpd": peer.pid, "reference": reference.pid}

        time.sleep(args.settle)
        started = {name: measures.private_dirty_kib(pid) for name, pid in pids.items()}

        answered = {}
        for daemon in daemons:
            result = ssdp_flood.flood(lab, daemon.cp, SEARCH_RATE, args.searches)
            answered[daemon.name] = result["replies"] / (ssdp_flood.REPLIES_PER_SEARCH *
                                                         result["sent"])
        for ns, url in ((beacond.cp, beacond_url), (client, reference_url)):
            http_bench.run_ab(lab, ns, url, args.requests, 5)
        time.sleep(1.0)
        loaded = {name: measures.private_dirty_kib(pid) for name, pid in pids.items()}
    finally:
        if reference is not None:
            lab.stop(reference, sig=signal.SIGTERM)
        ssdp_flood.stop(lab, daemons)

    print("private dirty memory (KiB)        %9s %10s %6s %10s %6s" % (
        "beacond", "minissdpd", "ratio", "reference", "ratio"))
    for label, figures in (("%.0f s after start" % args.settle, started),
                           ("after the load", loaded)):
        b = figures["beacond"]
        print("  %-31s %9d %10d %6.2f %10d %6.2f" % (
            label, b, figures["minissdpd"], b / figures["minissdpd"], figures["reference"],
            b / figures["reference"]))
    print("load: %d searches at %d/s (answered: beacond %.2f %%, minissdpd %.2f %%), "
          "%d GETs at concurrency 5 (failed: %s)" % (
              args.searches, SEARCH_RATE, 100 * answered["beacond"], 100 * answered["minissdpd"],
              args.requests, ", ".join("%d" % n for n in http_bench.FAILED.values()) or "0"))
    return {"private_dirty_kib": {"started": started, "loaded": loaded}, "answered": answered}

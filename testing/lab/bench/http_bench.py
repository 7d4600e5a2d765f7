"""GET "/" against beacond and against a minimal reference server, side by side.

Both servers run in the same network namespace (198.51.100.1), the load comes
from a second one over a veth pair. The reference is built here (lab.bench.reference):
one thread, select, accept, read to the empty line, one send of a fixed answer
as long as beacond's whole answer, close. The two are measured alternately, in
several rounds, and every figure is the median over the rounds, printed beside
the reference's and as a ratio to it:

  requests per second   ab, one connection per request, concurrency 1, 5, 50
  CPU time per request  utime + stime from /proc/<pid>/stat around each ab
                        run; the ratio per concurrency is also given as the
                        median of each round's beacond / reference pair
  on-CPU per request    the same from /proc/<pid>/schedstat (nanoseconds)
  system calls/request  strace -c -f attached over 2000 requests
  sleeps/request        voluntary context switches from /proc/<pid>/status
  untraced calls/req.   raw_syscalls:sys_enter counted by perf stat, when perf
                        is there: strace slows a server so much that a request
                        has always arrived by the time its connection is
                        accepted, which is not so at full speed
  instructions/request  user instructions counted by callgrind over 2000
                        requests at concurrency 1, both servers started
                        again under valgrind and counted with
                        callgrind_control from the first request to the last
                        (start-up left out)

Needs root (namespaces), ab, strace, valgrind and a C compiler (perf is used
when there). Not run by CI.

Usage: bench/http_bench.py [--beacond build/release/bin/beacond] [--rounds 5]
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile

from lab import ROOT, netns, programs
from lab.daemon import cpu_seconds
from lab.bench import common, measures
from lab.bench.reference import build_reference
from lab.http_peer import listening_ports

PLAYER = "198.51.100.1"
CLIENT = "198.51.100.2"
REFERENCE_PORT = 8080
CONCURRENCY = (1, 5, 50)
FAILED = {}  # url: requests ab counted as failed


def sleeps(pid):
    """Voluntary context switches so far: each one is a wait that ended in a wake-up."""
    for line in open("/proc/%d/status" % pid):
        if line.startswith("voluntary_ctxt_switches:"):
            return int(line.split()[1])
    return 0


def run_ab(lab, ns, url, requests, concurrency):
    result = lab.run(ns, ["ab", "-q", "-n", str(requests), "-c", str(concurrency), url],
                     capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("ab failed: " + result.stderr)
    # Under overload a connection can wait in the backlog until its client's
    # retransmission of the request comes later than the header time-out;
    # such answers are counted, not hidden.
    failed = int(re.search(r"Failed requests:\s+(\d+)", result.stdout).group(1))
    FAILED[url] = FAILED.get(url, 0) + failed
    return float(re.search(r"Requests per second:\s+([\d.]+)", result.stdout).group(1))


def syscalls_per_request(lab, ns, pid, url, requests, concurrency):
    calls = measures.strace_syscalls(pid, lambda: run_ab(lab, ns, url, requests, concurrency))
    return sum(calls.values()) / requests, calls


def untraced_syscalls_per_request(lab, ns, pid, url, requests, concurrency):
    """System calls per request counted by perf stat, or None without perf."""
    calls = measures.perf_syscalls(pid, lambda: run_ab(lab, ns, url, requests, concurrency))
    return None if calls is None else calls / requests


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    default = os.path.join(ROOT, "build", "release", "bin", "beacond")
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", default))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=10000, help="requests per ab run")
    common.add_json_option(parser)
    args = parser.parse_args()
    common.prepare(args, ("ab", "strace", "cc", "valgrind", "callgrind_control"))

    work = tempfile.mkdtemp(prefix="http-bench-")
    try:
        common.write_json(args, measure(args, work))
    finally:
        shutil.rmtree(work)


def start_beacond(lab, player, work, callgrind=None):
    """beacond in the player namespace; returns (process, its URL)."""
    folder = tempfile.mkdtemp(prefix="beacond-", dir=work)
    with open(os.path.join(folder, "hostname"), "w") as f:
        f.write("bench\n")
    argv = [programs.BEACOND]
    if callgrind is not None:
        argv = callgrind.command(argv)
    beacond = lab.popen(player, argv, cwd=folder, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
    ports = programs.wait_for(lambda: [p for p in listening_ports(lab, player)
                                       if 50000 <= p <= 64999], 60)
    if not ports:
        sys.exit("beacond does not listen")
    return beacond, "http://%s:%d/" % (PLAYER, ports[0])


def start_reference(lab, player, binary, answer_path, callgrind=None):
    argv = [binary, answer_path, str(REFERENCE_PORT)]
    if callgrind is not None:
        argv = callgrind.command(argv)
    reference = lab.popen(player, argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not programs.wait_for(lambda: REFERENCE_PORT in listening_ports(lab, player), 60):
        sys.exit("the reference server does not listen")
    return reference, "http://%s:%d/" % (PLAYER, REFERENCE_PORT)


def measure(args, work):
    with netns.Lab() as lab:
        player = lab.ns("player")
        client = lab.ns("client")
        lab.link(player, PLAYER + "/24", client, CLIENT + "/24")
        beacond, beacond_url = start_beacond(lab, player, work)
        description = lab.run(client, ["curl", "-s", beacond_url], capture_output=True).stdout
        # The reference answers with as many bytes as beacond's whole answer.
        answer = lab.run(client, ["curl", "-s", "-i", beacond_url], capture_output=True).stdout
        if not description:
            sys.exit("beacond has no description to serve")
        answer_path = os.path.join(work, "answer")
        with open(answer_path, "wb") as f:
            f.write(answer)
        binary = build_reference(work)
        reference, reference_url = start_reference(lab, player, binary, answer_path)
        servers = (("beacond", beacond.pid, beacond_url),
                   ("reference", reference.pid, reference_url))
        for name, pid, _ in servers:
            exe = os.readlink("/proc/%d/exe" % pid)
            print("%-9s pid %d %s" % (name, pid, exe))
        print("answer %d bytes, %d rounds of %d requests\n" % (len(answer), args.rounds,
                                                               args.requests))

        rps = {(name, c): [] for name, _, _ in servers for c in CONCURRENCY}
        cpu = {(name, c): [] for name, _, _ in servers for c in CONCURRENCY}
        run = {(name, c): [] for name, _, _ in servers for c in CONCURRENCY}
        waits = {(name, c): [] for name, _, _ in servers for c in CONCURRENCY}
        for _ in range(args.rounds):
            for c in CONCURRENCY:
                for name, pid, url in servers:
                    before = cpu_seconds(pid), measures.run_seconds(pid), sleeps(pid)
                    rps[name, c].append(run_ab(lab, client, url, args.requests, c))
                    cpu[name, c].append((cpu_seconds(pid) - before[0]) / args.requests)
                    run[name, c].append((measures.run_seconds(pid) - before[1]) / args.requests)
                    waits[name, c].append((sleeps(pid) - before[2]) / args.requests)

        calls = {}
        untraced = {}
        for c in (1, 5):
            for name, pid, url in servers:
                calls[name, c] = syscalls_per_request(lab, client, pid, url, 2000, c)
                untraced[name, c] = untraced_syscalls_per_request(lab, client, pid, url, 2000, c)
        lab.stop(reference, sig=signal.SIGTERM)
        lab.stop(beacond)

        # Both again under callgrind: user instructions from the first
        # request to the last, at concurrency 1.
        instructions = {}
        beacond, beacond_url = start_beacond(
            lab, player, work, callgrind=measures.Callgrind(work, "beacond"))
        reference, reference_url = start_reference(
            lab, player, binary, answer_path, callgrind=measures.Callgrind(work, "reference"))
        for name, proc, url in (("beacond", beacond, beacond_url),
                                ("reference", reference, reference_url)):
            counter = measures.Callgrind(work, name)
            counter.zero(proc.pid)
            run_ab(lab, client, url, 2000, 1)
            instructions[name] = counter.dump(proc.pid) / 2000
        lab.stop(reference, sig=signal.SIGTERM, timeout=30)
        lab.stop(beacond, timeout=30)

    def row(label, unit, value_of, fmt, ratio=None):
        b, r = value_of("beacond"), value_of("reference")
        if ratio is None:
            ratio = b / r if r else float("nan")
        print("%-36s %12s %12s %7.3f" % (label + " " + unit, fmt % b, fmt % r, ratio))

    def paired(c):
        # Each run of beacond is paired with the reference's run right after
        # it: the ratio of a pair cancels the machine's drift between rounds,
        # which the medians of the two columns do not. From the schedstat
        # figures: clock ticks are too coarse for a ratio of pairs.
        return statistics.median(b / r for b, r in zip(run["beacond", c], run["reference", c])
                                 if r > 0)

    print("%-36s %12s %12s %7s" % ("", "beacond", "reference", "ratio"))
    for c in CONCURRENCY:
        row("requests/s, concurrency %d" % c, "", lambda n: statistics.median(rps[n, c]),
            "%.0f")
    for c in CONCURRENCY:
        row("CPU/request, concurrency %d" % c, "(us)",
            lambda n: statistics.median(cpu[n, c]) * 1e6, "%.1f")
    for c in CONCURRENCY:
        row("on-CPU/request (schedstat), c %d" % c, "(us)",
            lambda n: statistics.median(run[n, c]) * 1e6, "%.1f")
    for c in CONCURRENCY:
        print("%-36s %12s %12s %7.3f" % ("  paired runs (median), conc. %d" % c, "", "",
                                         paired(c)))
    for c in CONCURRENCY:
        row("sleeps/request, concurrency %d" % c, "",
            lambda n: statistics.median(waits[n, c]), "%.2f")
    for c in (1, 5):
        row("system calls/request, conc. %d" % c, "", lambda n: calls[n, c][0], "%.2f")
    for c in (1, 5):
        if untraced["beacond", c] is not None and untraced["reference", c]:
            row("  untraced (perf stat), conc. %d" % c, "", lambda n: untraced[n, c], "%.2f")
    row("user instructions/request, conc. 1", "", lambda n: instructions[n], "%.0f")
    for c in (1, 5):
        for name, _, _ in servers:
            per = sorted(calls[name, c][1].items(), key=lambda kv: -kv[1])
            print("  %s, concurrency %d: %s" % (name, c, ", ".join(
                "%s %.2f" % (k, v / 2000) for k, v in per)))
    for name, _, url in servers:
        print("  %s: %d of %d requests failed" % (
            name, FAILED.get(url, 0), args.rounds * len(CONCURRENCY) * args.requests +
            (8000 if untraced["beacond", 1] is not None else 4000)))
    names = [name for name, _, _ in servers]
    return {
        "instructions_per_request": instructions,
        "cpu_us_per_request": {"%s c%d" % (n, c): statistics.median(run[n, c]) * 1e6
                               for n in names for c in CONCURRENCY},
        "cpu_ratio_paired": {"c%d" % c: paired(c) for c in CONCURRENCY},
        "syscalls_per_request": {"%s c%d" % (n, c): calls[n, c][0] for n in names for c in (1, 5)},
        "untraced_syscalls_per_request": {"%s c%d" % (n, c): untraced[n, c]
                                          for n in names for c in (1, 5)},
        "failed": {name: FAILED.get(url, 0) for name, _, url in servers},
    }

#!/usr/bin/env python3
"""GET "/" against beacond and against a minimal reference server, side by side.

Both servers run in the same network namespace (198.51.100.1), the load comes
from a second one over a veth pair. The reference is built here: one thread,
select, accept, read to the empty line, one send of a fixed answer as long as
beacond's description, close. The two are measured alternately, in several
rounds, and every figure is the median over the rounds, printed beside the
reference's and as a ratio to it:

  requests per second   ab, one connection per request, concurrency 1, 5, 50
  CPU time per request  utime + stime from /proc/<pid>/stat around each ab run
  system calls/request  strace -c -f attached over 2000 requests
  sleeps/request        voluntary context switches from /proc/<pid>/status
  untraced calls/req.   raw_syscalls:sys_enter counted by perf stat, when perf
                        is there: strace slows a server so much that a request
                        has always arrived by the time its connection is
                        accepted, which is not so at full speed

Needs root (namespaces), ab, strace and a C compiler. Not run by CI.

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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import netlab  # noqa: E402

PLAYER = "198.51.100.1"
CLIENT = "198.51.100.2"
REFERENCE_PORT = 8080
CONCURRENCY = (1, 5, 50)
FAILED = {}  # url: requests ab counted as failed

REFERENCE_SOURCE = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static char answer[65536];
    FILE* file = fopen(argv[1], "rb");
    size_t length = fread(answer, 1, sizeof answer, file);
    fclose(file);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[2]));
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 5) != 0) {
        return 1;
    }
    fcntl(listener, F_SETFL, O_NONBLOCK);
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(listener, &read_set);
        if (select(listener + 1, &read_set, NULL, NULL, NULL) <= 0) {
            continue;
        }
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            continue;
        }
        char request[2048];
        size_t held = 0;
        for (;;) {
            ssize_t got = recv(fd, request + held, sizeof request - held, 0);
            if (got <= 0) {
                break;
            }
            held += (size_t)got;
            if (memmem(request, held, "\r\n\r\n", 4) != NULL || held == sizeof request) {
                send(fd, answer, length, MSG_NOSIGNAL);
                break;
            }
        }
        close(fd);
    }
}
"""


def cpu_seconds(pid):
    """utime + stime from /proc/<pid>/stat (clock ticks, usually 10 ms)."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_seconds(pid):
    """Time spent on a CPU from /proc/<pid>/schedstat, in nanoseconds: a
    finer cross-check of the tick counts above."""
    return int(open("/proc/%d/schedstat" % pid).read().split()[0]) / 1e9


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
    log = tempfile.NamedTemporaryFile(prefix="strace-", suffix=".txt", delete=False)
    log.close()
    tracer = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", log.name],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached
    run_ab(lab, ns, url, requests, concurrency)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    summary = open(log.name).read()
    os.unlink(log.name)
    # Rows: % time, seconds, usecs/call, calls, [errors,] name.
    breakdown = {}
    for line in summary.splitlines():
        fields = line.split()
        if len(fields) in (5, 6) and re.fullmatch(r"[\d.]+", fields[0]):
            breakdown[fields[-1]] = int(fields[3])
    calls = breakdown.pop("total")
    return calls / requests, breakdown


def untraced_syscalls_per_request(lab, ns, pid, url, requests, concurrency):
    """System calls per request counted by perf stat, or None without perf."""
    if shutil.which("perf") is None:
        return None
    out = tempfile.NamedTemporaryFile(prefix="perf-", suffix=".txt", delete=False)
    out.close()
    counter = subprocess.Popen(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o",
                                out.name, "-p", str(pid)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # attached
    run_ab(lab, ns, url, requests, concurrency)
    counter.send_signal(signal.SIGINT)
    counter.wait(timeout=30)
    summary = open(out.name).read()
    os.unlink(out.name)
    for line in summary.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0]) / requests
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    default = os.path.join(HERE, "..", "build", "release", "bin", "beacond")
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", default))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=10000, help="requests per ab run")
    args = parser.parse_args()
    for tool in ("ab", "strace", "cc"):
        if shutil.which(tool) is None:
            sys.exit("needs %s" % tool)
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    netlab.BEACOND = os.path.abspath(args.beacond)

    work = tempfile.mkdtemp(prefix="http-bench-")
    try:
        measure(args, work)
    finally:
        shutil.rmtree(work)


def measure(args, work):
    with netlab.Lab() as lab:
        player = lab.ns("player")
        client = lab.ns("client")
        lab.link(player, PLAYER + "/24", client, CLIENT + "/24")
        beacond = netlab.start_beacond(lab, player, hostname="bench\n",
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ports = netlab.wait_for(lambda: [p for p in listening_ports(lab, player)
                                         if 50000 <= p <= 64999], 10)
        if not ports:
            sys.exit("beacond does not listen")
        beacond_url = "http://%s:%d/" % (PLAYER, ports[0])
        description = lab.run(client, ["curl", "-s", beacond_url], capture_output=True).stdout
        # The reference answers with as many bytes as beacond's whole answer.
        answer = lab.run(client, ["curl", "-s", "-i", beacond_url], capture_output=True).stdout
        if not description:
            sys.exit("beacond has no description to serve")
        answer_path = os.path.join(work, "answer")
        with open(answer_path, "wb") as f:
            f.write(answer)
        source = os.path.join(work, "reference.c")
        with open(source, "w") as f:
            f.write(REFERENCE_SOURCE)
        binary = os.path.join(work, "reference")
        subprocess.run(["cc", "-Os", "-o", binary, source], check=True)
        reference = lab.popen(player, [binary, answer_path, str(REFERENCE_PORT)])
        reference_url = "http://%s:%d/" % (PLAYER, REFERENCE_PORT)
        time.sleep(0.3)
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
                    before = cpu_seconds(pid), run_seconds(pid), sleeps(pid)
                    rps[name, c].append(run_ab(lab, client, url, args.requests, c))
                    cpu[name, c].append((cpu_seconds(pid) - before[0]) / args.requests)
                    run[name, c].append((run_seconds(pid) - before[1]) / args.requests)
                    waits[name, c].append((sleeps(pid) - before[2]) / args.requests)

        calls = {}
        untraced = {}
        for c in (1, 5):
            for name, pid, url in servers:
                calls[name, c] = syscalls_per_request(lab, client, pid, url, 2000, c)
                untraced[name, c] = untraced_syscalls_per_request(lab, client, pid, url, 2000, c)

        def row(label, unit, value_of, fmt):
            b, r = value_of("beacond"), value_of("reference")
            print("%-32s %12s %12s %7.3f" % (label + " " + unit, fmt % b, fmt % r, b / r))

        print("%-32s %12s %12s %7s" % ("", "beacond", "reference", "ratio"))
        for c in CONCURRENCY:
            row("requests/s, concurrency %d" % c, "", lambda n: statistics.median(rps[n, c]),
                "%.0f")
        for c in CONCURRENCY:
            row("CPU/request, concurrency %d" % c, "(us)",
                lambda n: statistics.median(cpu[n, c]) * 1e6, "%.1f")
        # Each run of beacond is paired with the reference's run right after
        # it: the ratio of a pair cancels the machine's drift between rounds,
        # which the medians of the two columns above do not.
        paired = [b / r for c in CONCURRENCY
                  for b, r in zip(cpu["beacond", c], cpu["reference", c]) if r > 0]
        print("%-32s %12s %12s %7.3f" % ("CPU/request, paired runs (median)", "", "",
                                         statistics.median(paired)))
        for c in CONCURRENCY:
            row("on-CPU/request (schedstat), c %d" % c, "(us)",
                lambda n: statistics.median(run[n, c]) * 1e6, "%.1f")
        for c in CONCURRENCY:
            row("sleeps/request, concurrency %d" % c, "",
                lambda n: statistics.median(waits[n, c]), "%.2f")
        for c in (1, 5):
            row("system calls/request, conc. %d" % c, "", lambda n: calls[n, c][0], "%.2f")
        for c in (1, 5):
            if untraced["beacond", c] is not None and untraced["reference", c]:
                row("  untraced (perf stat), conc. %d" % c, "", lambda n: untraced[n, c], "%.2f")
        for c in (1, 5):
            for name, _, _ in servers:
                per = sorted(calls[name, c][1].items(), key=lambda kv: -kv[1])
                print("  %s, concurrency %d: %s" % (name, c, ", ".join(
                    "%s %.2f" % (k, v / 2000) for k, v in per)))
        for name, _, url in servers:
            print("  %s: %d of %d requests failed" % (
                name, FAILED.get(url, 0), args.rounds * len(CONCURRENCY) * args.requests +
                (8000 if untraced["beacond", 1] is not None else 4000)))
        lab.stop(reference, sig=signal.SIGTERM)
        lab.stop(beacond)


def listening_ports(lab, ns):
    table = lab.run(ns, ["cat", "/proc/net/tcp"], capture_output=True, check=True).stdout
    ports = []
    for line in table.decode().splitlines()[1:]:
        fields = line.split()
        if len(fields) > 3 and fields[3] == "0A":
            ports.append(int(fields[1].split(":")[1], 16))
    return ports


if __name__ == "__main__":
    main()

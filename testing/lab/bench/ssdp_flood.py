"""Floods of M-SEARCH requests, offered to beacond and to minissdpd side by side.

Each daemon runs in a player namespace of its own (198.51.100.10/24), joined
by a veth pair to a control-point namespace of its own (198.51.100.20/24);
minissdpd (see lab.bench.minissdpd: downloaded, never installed, started only in its
namespace) answers for four services registered through its socket with the
very ST, USN, SERVER and LOCATION texts of beacond's four answers, so both
send four replies of the same kinds to an "ssdp:all" search. Its answers
carry a few more headers of its own: the reply bytes per search are printed.

The control point multicasts "ssdp:all" searches with MX 1 from 16 sockets of
its one address at each rate, and counts the unicast replies. MX 1 means no
delay for both: each search is answered at once (beacond: in the loop
iteration after the one that received it). beacond's pending table holds up
to 256 searches; a search that finds it full has the oldest search of the
address that holds the most (here the control point's one address) answered
at once and takes its place, so none is dropped.

The two daemons are flooded alternately, the order swapped every round, and
each figure is the median over the rounds:

  CPU time per search    time on a CPU (user + system, /proc/PID/schedstat)
                         over the flood and its last answers, per search
                         offered; the ratio is the median of each round's
                         beacond / minissdpd pair
  replies per search     unicast replies received / searches offered
  answered share         replies / (4 x searches offered)
  system calls/search    perf stat (raw_syscalls:sys_enter, untraced) over a
                         fixed number of searches; by name from strace -c -f
  instructions/search    user instructions (callgrind) over a fixed number of
                         searches at a slow rate, all answered, counted with
                         callgrind_control from the first to the last: the
                         daemons' start-up is left out

Needs root (network namespaces), valgrind, strace and perf (all installed by
scripts/bootstrap.sh). Not run by CI.

    sudo python3 bench/ssdp_flood.py --beacond build/release/bin/beacond
"""

import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from lab import netns, programs, ssdp
from lab.bench import common, measures
from lab.bench.minissdpd import Minissdpd, fetch_minissdpd
from lab.daemon import wait_until_running

PLAYER = "198.51.100.10"
CONTROL_POINT = "198.51.100.20"
REPLIES_PER_SEARCH = 4
SENDERS = 16
NAMES = ("beacond", "minissdpd")


class Daemon:
    """A daemon under test: its process id, its namespace and the control
    point's namespace that searches it; `proc` is a Popen for beacond, a
    Minissdpd for minissdpd."""

    def __init__(self, name, proc, pid, player, cp):
        self.name, self.proc, self.pid, self.player, self.cp = name, proc, pid, player, cp


def flood(lab, cp, rate, total, stragglers=1.0):
    """Offers `total` searches at `rate` per second; returns searches sent,
    replies and reply bytes received, and the seconds the sending took."""
    senders = [ssdp.searcher(lab, cp, CONTROL_POINT) for _ in range(SENDERS)]
    poller = select.epoll()
    for sock in senders:
        sock.setblocking(False)
        # Replies must not be lost on this side: a large buffer per sender.
        sock.setsockopt(socket.SOL_SOCKET, 33, 4 << 20)  # SO_RCVBUFFORCE
        poller.register(sock.fileno(), select.EPOLLIN)
    by_fd = {sock.fileno(): sock for sock in senders}
    request = ssdp.msearch("ssdp:all", mx="1")
    group = (ssdp.SSDP_GROUP, ssdp.SSDP_PORT)
    received = [0, 0]

    def drain(timeout):
        got = 0
        for fd, _ in poller.poll(timeout):
            sock = by_fd[fd]
            while True:
                try:
                    data = sock.recv(2048)
                except BlockingIOError:
                    break
                got += 1
                received[1] += len(data)
        received[0] += got
        return got

    sent = 0
    started = time.monotonic()
    while sent < total:
        due = min(int((time.monotonic() - started) * rate) + 1, total) - sent
        for _ in range(due):
            try:
                senders[sent % SENDERS].sendto(request, group)
            except BlockingIOError:
                pass  # counted as offered all the same
            sent += 1
        drain(0.0005)
    sending = time.monotonic() - started
    # The last searches are answered within a few iterations.
    quiet_since = time.monotonic()
    deadline = quiet_since + 10 * stragglers
    while time.monotonic() - quiet_since < stragglers and time.monotonic() < deadline:
        if drain(0.1):
            quiet_since = time.monotonic()
    for sock in senders:
        sock.close()
    poller.close()
    return {"sent": sent, "replies": received[0], "bytes": received[1], "seconds": sending}


def probe(lab, cp):
    """The replies to one "ssdp:all" search (all that come within a second)."""
    sock = ssdp.searcher(lab, cp, CONTROL_POINT)
    try:
        sock.sendto(ssdp.msearch("ssdp:all", mx="1"), (ssdp.SSDP_GROUP, ssdp.SSDP_PORT))
        replies = []
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if ready:
                replies.append(sock.recv(4096))
    finally:
        sock.close()
    return replies


def wait_answering(lab, cp, what, timeout=60):
    """Waits until a search gets its four replies; returns them."""
    replies = programs.wait_for(lambda: (lambda r: r if len(r) == REPLIES_PER_SEARCH else None)(
        probe(lab, cp)), timeout, interval=0.2)
    if not replies:
        sys.exit("%s does not answer a search with %d replies" % (what, REPLIES_PER_SEARCH))
    return replies


def services_of(replies):
    """(ST, USN, SERVER, LOCATION) of each reply."""
    services = []
    for reply in replies:
        headers = {}
        for line in reply.split(b"\r\n")[1:]:
            name, colon, value = line.partition(b":")
            if colon:
                headers[name.strip().upper()] = value.strip()
        services.append(tuple(headers[key] for key in (b"ST", b"USN", b"SERVER", b"LOCATION")))
    return services


def start_pair(lab, work, minissdpd_binary, suffix="", callgrind=None):
    """beacond and minissdpd, each in a namespace pair of its own, both
    answering; under callgrind when given. Returns the two Daemons."""
    daemons = []
    try:
        _start_pair(lab, work, minissdpd_binary, suffix, callgrind, daemons)
    except BaseException:
        stop(lab, daemons)
        raise
    time.sleep(1.0)  # past beacond's start-up announcements
    return daemons


def _start_pair(lab, work, minissdpd_binary, suffix, callgrind, daemons):
    player = lab.ns("beacond" + suffix)
    cp = lab.ns("bcp" + suffix)
    lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
    folder = tempfile.mkdtemp(prefix="beacond-bench-", dir=work)
    argv = [os.path.abspath(programs.BEACOND)]
    if callgrind:
        argv = callgrind["beacond"].command(argv)
    with open(os.path.join(folder, "hostname"), "w") as f:
        f.write("bench\n")
    with open(os.path.join(folder, "stderr"), "w") as err:
        proc = lab.popen(player, argv, cwd=folder, stdout=subprocess.DEVNULL, stderr=err)
    wait_until_running(lab, player, proc)
    daemons.append(Daemon("beacond", proc, proc.pid, player, cp))
    services = services_of(wait_answering(lab, cp, "beacond"))

    player = lab.ns("minissdpd" + suffix)
    cp = lab.ns("mcp" + suffix)
    interface, _ = lab.link(player, PLAYER + "/24", cp, CONTROL_POINT + "/24")
    daemon = Minissdpd(lab, player, interface, minissdpd_binary,
                       callgrind=callgrind["minissdpd"] if callgrind else None)
    daemons.append(Daemon("minissdpd", daemon, daemon.pid, player, cp))
    daemon.register(services)
    wait_answering(lab, cp, "minissdpd")


def stop(lab, daemons):
    for daemon in daemons:
        if daemon.name == "beacond":
            status = lab.stop(daemon.proc, timeout=30)
            if status != 0:
                print("beacond exited with status %d" % status)
        else:
            daemon.proc.close()


def row(label, values, fmt, ratio=None):
    b, m = values
    if ratio is None:
        ratio = b / m if m else float("nan")
    print("  %-34s %12s %12s %8.2f" % (label, fmt % b, fmt % m, ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--seconds", type=float, default=5.0, help="seconds per flood")
    parser.add_argument("--rates", default="1000,3000,10000",
                        help="searches per second, comma-separated")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--searches", type=int, default=2000,
                        help="searches counted for system calls and instructions")
    common.add_json_option(parser)
    args = parser.parse_args()
    common.prepare(args, ("valgrind", "callgrind_control", "strace"))
    rates = [int(r) for r in args.rates.split(",")]
    minissdpd = fetch_minissdpd()
    work = tempfile.mkdtemp(prefix="ssdp-flood-")
    try:
        with netns.Lab() as lab:
            common.write_json(args, measure(lab, work, minissdpd, args, rates))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(lab, work, minissdpd, args, rates):
    daemons = start_pair(lab, work, minissdpd)
    try:
        results = {(d.name, rate): [] for d in daemons for rate in rates}
        for round_ in range(args.rounds):
            for rate in rates:
                for daemon in daemons if round_ % 2 == 0 else daemons[::-1]:
                    before = measures.run_seconds(daemon.pid)
                    result = flood(lab, daemon.cp, rate, int(rate * args.seconds))
                    result["cpu"] = measures.run_seconds(daemon.pid) - before
                    results[daemon.name, rate].append(result)
                    time.sleep(0.5)
            sys.stderr.write("round %d of %d done\n" % (round_ + 1, args.rounds))

        # System calls over a fixed number of searches, at the lowest rate.
        rate = rates[0]
        untraced, traced = {}, {}
        for daemon in daemons:
            def load(daemon=daemon):
                flood(lab, daemon.cp, rate, args.searches)
            untraced[daemon.name] = measures.perf_syscalls(daemon.pid, load)
            traced[daemon.name] = measures.strace_syscalls(daemon.pid, load)
    finally:
        stop(lab, daemons)

    # Instructions: both again under callgrind, counted from the first
    # search to the last answer, at a rate both answer in full.
    callgrind = {name: measures.Callgrind(work, name) for name in NAMES}
    daemons = start_pair(lab, work, minissdpd, suffix="_cg", callgrind=callgrind)
    instructions, answered = {}, {}
    try:
        for daemon in daemons:
            callgrind[daemon.name].zero(daemon.pid)
            result = flood(lab, daemon.cp, 200, args.searches, stragglers=2.0)
            instructions[daemon.name] = callgrind[daemon.name].dump(daemon.pid)
            answered[daemon.name] = result["replies"] / (REPLIES_PER_SEARCH * result["sent"])
    finally:
        stop(lab, daemons)

    print("\"ssdp:all\" searches, MX 1, from %d sockets of one address; %d rounds of %.0f s "
          "per rate and daemon, alternating" % (SENDERS, args.rounds, args.seconds))
    print("  %-34s %12s %12s %8s" % ("", "beacond", "minissdpd", "ratio"))
    figures = {"rates": {}}
    for rate in rates:
        runs = {name: results[name, rate] for name in NAMES}

        def median(key, per=None):
            return [statistics.median(r[key] / (r[per] if per else 1) for r in runs[name])
                    for name in NAMES]

        print("%d searches/s offered" % rate)
        row("achieved searches/s", [statistics.median(r["sent"] / r["seconds"] for r in runs[n])
                                    for n in NAMES], "%.0f")
        pairs = [b["cpu"] / m["cpu"] for b, m in zip(runs["beacond"], runs["minissdpd"])
                 if m["cpu"] > 0]
        row("CPU time per search (us)", [v * 1e6 for v in median("cpu", "sent")], "%.2f",
            statistics.median(pairs) if pairs else float("nan"))
        row("replies per search", median("replies", "sent"), "%.3f")
        row("answered share (%)", [100 * v / REPLIES_PER_SEARCH
                                   for v in median("replies", "sent")], "%.2f")
        row("reply bytes per search", median("bytes", "sent"), "%.0f")
        figures["rates"][str(rate)] = {
            "cpu_us_per_search": dict(zip(NAMES, [v * 1e6 for v in median("cpu", "sent")])),
            "cpu_ratio_paired": statistics.median(pairs) if pairs else None,
            "replies_per_search": dict(zip(NAMES, median("replies", "sent"))),
        }
    print("%d searches at %d/s" % (args.searches, rates[0]))
    if untraced["beacond"] is not None and untraced["minissdpd"]:
        row("system calls per search (perf)",
            [untraced[n] / args.searches for n in NAMES], "%.2f")
    row("system calls per search (strace)",
        [sum(traced[n].values()) / args.searches for n in NAMES], "%.2f")
    for name in NAMES:
        print("    %s: %s" % (name, ", ".join(
            "%s %.2f" % (call, count / args.searches)
            for call, count in sorted(traced[name].items(), key=lambda kv: -kv[1]))))
    print("%d searches at 200/s under callgrind" % args.searches)
    row("user instructions per search", [instructions[n] / args.searches for n in NAMES],
        "%.0f")
    row("answered share (%)", [100 * answered[n] for n in NAMES], "%.2f")
    figures["instructions_per_search"] = {n: instructions[n] / args.searches for n in NAMES}
    figures["syscalls_per_search"] = {n: sum(traced[n].values()) / args.searches for n in NAMES}
    figures["untraced_syscalls_per_search"] = {
        n: None if untraced[n] is None else untraced[n] / args.searches for n in NAMES}
    return figures

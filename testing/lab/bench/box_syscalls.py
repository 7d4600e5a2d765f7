"""System calls per GET of "/" and per M-SEARCH ssdp:all on the box, beside the host build's.

On the box a system call costs what the host's vDSO hides: a clock reading is
one (MIPS kernels before 4.4 have no vDSO for the clock), and a C library
call that tries a newer system call first costs a refused one where the
kernel is older. So the target build is counted where it runs, by name, and
the host build beside it, with the same load, in one run:

  box   the static target build (build/mipsel-static/bin/beacond) under
        user-mode emulation, `qemu-mipsel -strace`, which logs every system
        call the program makes; the log is read between two marks
  host  the host build (build/release/bin/beacond) with `strace -c -f`
        attached, as http_bench.py counts it

Each daemon runs in a player namespace of its own (198.51.100.10/24), loaded
from a control-point namespace of its own (198.51.100.20/24) over a veth
pair, after a warm-up GET and search:

  GET "/"            --requests requests with ab at concurrency 1, a
                     connection each: the request comes with the connection,
                     and is mostly there when the daemon accepts it
  late GET           --late-requests GETs whose request comes --pause-ms
                     after the connection, never there at the accept: the
                     receive tried at once fails, and another select follows
  M-SEARCH ssdp:all  --searches searches, MX 1 (answered without delay),
                     at --rate per second from 16 sockets, all answered

Printed: each call per GET and per search by name (refused calls counted
apart, in parentheses), the totals, and clock readings per select() (the
loop's iterations). The monitor's address check (every 4 s) falls into the
windows as well: a few ioctl, socket, close and wake-up calls per 4 s.

qemu-user runs on the host's kernel, which has every call: refusals of an
older kernel do not show here (the unit tests script them). Another way to
run the target build, such as the emulated player under a launcher that
counts its system calls, is one more class with the two methods of
QemuStrace (start, calls) and one more --box choice.

Needs root (network namespaces), qemu-mipsel, strace and ab. Not run by CI.

    sudo python3 bench/box_syscalls.py
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

from lab import ROOT, http_peer, netns, programs
from lab.bench import common, measures, ssdp_flood

CLOCK_CALLS = ("clock_gettime", "clock_gettime64")
SELECT_CALLS = ("_newselect", "select", "pselect6", "pselect6_time64")


class HostStrace:
    """The host build with strace attached for each count."""

    label = "host"

    def __init__(self, binary):
        self.binary = binary
        self.proc = None

    def start(self, lab, ns, folder):
        self.proc = lab.popen(ns, [self.binary], cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        return self.proc

    def calls(self, load):
        """(calls, refused calls) by name while load() runs."""
        return measures.strace_calls_and_errors(self.proc.pid, load)


# One line per call: "<pid> <name>(<arguments>) = <result>"; a refused call's
# result is "-1 errno=<n> (<text>)".
QEMU_CALL = re.compile(rb"^\d+ (\w+)\(")


class QemuStrace:
    """The target build under qemu-mipsel -strace, its log read between marks."""

    label = "box"

    def __init__(self, binary, work):
        self.binary = binary
        self.log = os.path.join(work, "qemu-strace.log")
        self.proc = None

    def start(self, lab, ns, folder):
        argv = ["qemu-mipsel", "-strace", "-D", self.log, self.binary]
        self.proc = lab.popen(ns, argv, cwd=folder, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        return self.proc

    def calls(self, load):
        start = os.path.getsize(self.log)
        load()
        time.sleep(0.5)  # the last answer's close and the next select are logged
        with open(self.log, "rb") as f:
            f.seek(start)
            lines = f.read().splitlines()
        counted = {}
        for line in lines:
            match = QEMU_CALL.match(line)
            if match:
                name = match.group(1).decode()
                calls, refused = counted.get(name, (0, 0))
                counted[name] = (calls + 1, refused + (b" = -1 errno=" in line))
        return counted


def get_load(lab, cp, port, requests):
    def load():
        result = lab.run(cp, ["ab", "-q", "-n", str(requests), "-c", "1",
                              "http://%s:%d/" % (ssdp_flood.PLAYER, port)],
                         capture_output=True, text=True)
        if result.returncode != 0 or not re.search(r"Failed requests:\s+0\b", result.stdout):
            raise RuntimeError("ab: some GETs failed:\n" + result.stdout + result.stderr)
    return load


def late_get_load(lab, cp, port, requests, pause):
    """GETs whose request comes `pause` seconds after the connection, so that
    it is never there when the connection is accepted."""
    request = b"GET / HTTP/1.0\r\nHost: %s\r\n\r\n" % ssdp_flood.PLAYER.encode()

    def load():
        for _ in range(requests):
            with lab.inside(cp):
                client = socket.create_connection((ssdp_flood.PLAYER, port), timeout=10)
            with client:
                time.sleep(pause)
                client.sendall(request)
                answer = http_peer.read_to_end(client)
            if not answer.startswith(b"HTTP/1.0 200"):
                raise RuntimeError("a late GET was not answered")
    return load


def search_load(lab, cp, searches, rate, outcome):
    def load():
        outcome.update(ssdp_flood.flood(lab, cp, rate, searches))
    return load


def measure(lab, daemon, work, args, suffix):
    """Counts of one daemon: {"get": calls, "search": calls, "answered": share}."""
    player, cp, folder = common.player_pair(lab, suffix, work, ssdp_flood.PLAYER,
                                            ssdp_flood.CONTROL_POINT)
    proc = daemon.start(lab, player, folder)
    try:
        ssdp_flood.wait_answering(lab, cp, daemon.label)
        port = programs.wait_for(lambda: http_peer.http_port(lab, player), 30)
        get_load(lab, cp, port, 1)()  # warm-up
        outcome = {}
        figures = {
            "get": daemon.calls(get_load(lab, cp, port, args.requests)),
            "late get": daemon.calls(late_get_load(lab, cp, port, args.late_requests,
                                                   args.pause_ms / 1000)),
            "search": daemon.calls(search_load(lab, cp, args.searches, args.rate, outcome)),
        }
        figures["answered"] = outcome["replies"] / (ssdp_flood.REPLIES_PER_SEARCH *
                                                    outcome["sent"])
        return figures
    finally:
        status = lab.stop(proc, timeout=60)
        if status != 0:
            print("%s: beacond exited with status %d" % (daemon.label, status))


def per(calls, count):
    """{name: (per request, refused per request)}."""
    return {name: (n / count, refused / count) for name, (n, refused) in calls.items()}


def cell(value):
    if value is None:
        return ""
    calls, refused = value
    return "%.2f" % calls + (" (%.2f)" % refused if refused >= 0.005 else "")


def clock_per_select(calls):
    clock = sum(calls.get(name, (0, 0))[0] for name in CLOCK_CALLS)
    selects = sum(calls.get(name, (0, 0))[0] for name in SELECT_CALLS)
    return clock / selects if selects else float("nan")


def report(results, args):
    """Prints the table; returns the figures for --json."""
    loads = (("get", "GET", args.requests), ("late get", "late GET", args.late_requests),
             ("search", "search", args.searches))
    columns = [(load, side) for load, _, _ in loads for side in ("box", "host")]
    counts = {load: count for load, _, count in loads}
    table = {(load, side): per(results[side][load], counts[load]) for load, side in columns}
    names = sorted({name for column in table.values() for name in column},
                   key=lambda n: (-max(c.get(n, (0, 0))[0] for c in table.values()), n))
    print('system calls per GET of "/" (%d with ab, concurrency 1: the request comes with the '
          "connection),\nper late GET (%d, the request %d ms after the connection) and per "
          "M-SEARCH ssdp:all\n(%d, MX 1, %d per s); refused ones in parentheses"
          % (args.requests, args.late_requests, args.pause_ms, args.searches, args.rate))
    row = "  %-17s" + " %12s" * len(columns)
    print(row % (("",) + tuple("%s %s" % (label, side) for _, label, _ in loads
                               for side in ("box", "host"))))
    for name in names:
        shown = [table[column].get(name) for column in columns]
        if all(v is None or v[0] < 0.005 for v in shown):
            continue
        print(row % ((name,) + tuple(cell(v) for v in shown)))
    totals = {column: sum(v[0] for v in table[column].values()) for column in columns}
    print(row % (("total",) + tuple("%.2f" % totals[c] for c in columns)))
    print(row % (("clock per select",) + tuple(
        "%.2f" % clock_per_select(results[side][load]) if side == "box" else ""
        for load, side in columns)))
    for side in ("box", "host"):
        print("  %s: %.1f %% of the searches answered in full" % (side,
                                                                  100 * results[side]["answered"]))
    return {
        "syscalls": {"%s %s" % column: totals[column] for column in columns},
        "by_name": {"%s %s" % column: table[column] for column in columns},
        "clock_per_select": {load: clock_per_select(results["box"][load]) for load, _, _ in loads},
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--beacond", default=os.path.join(ROOT, "build", "release", "bin",
                                                          "beacond"), help="the host build")
    parser.add_argument("--target", default=os.path.join(ROOT, "build", "mipsel-static", "bin",
                                                         "beacond"),
                        help="the static target build")
    parser.add_argument("--box", choices=("qemu-strace",), default="qemu-strace",
                        help="how the target build is run and counted")
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--late-requests", type=int, default=200)
    parser.add_argument("--pause-ms", type=int, default=50,
                        help="how long a late GET's request comes after its connection")
    parser.add_argument("--searches", type=int, default=1000)
    parser.add_argument("--rate", type=int, default=100, help="searches per second")
    common.add_json_option(parser)
    args = parser.parse_args()
    common.prepare(args, ("qemu-mipsel", "strace", "ab"))
    target = os.path.abspath(args.target)
    common.write_back(target)
    work = tempfile.mkdtemp(prefix="box-syscalls-")
    try:
        daemons = {"box": QemuStrace(target, work), "host": HostStrace(programs.BEACOND)}
        results = {}
        with netns.Lab() as lab:
            for side in ("box", "host"):
                results[side] = measure(lab, daemons[side], work, args, "_" + side)
        print("box: %s under qemu-mipsel -strace; host: %s under strace" % (target,
                                                                            programs.BEACOND))
        common.write_json(args, report(results, args))
    finally:
        shutil.rmtree(work, ignore_errors=True)

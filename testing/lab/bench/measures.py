"""Measures of a process started by a benchmark, by its id:

  run_seconds      time on a CPU, user and system, from /proc/PID/schedstat
  private_dirty    Private_Dirty from /proc/PID/smaps_rollup
  Callgrind        user instructions between two points of a run
                   (callgrind_control --zero, then --dump), start-up excluded
  perf_syscalls    system calls entered, counted by perf stat without tracing
  strace_syscalls  the same by name, traced (slower: the counts shift a little);
                   strace_calls_and_errors counts the failed ones apart
"""

import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from lab import programs


def run_seconds(pid):
    """Time spent on a CPU, user and system, in seconds (nanosecond counts)."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0]) / 1e9


def private_dirty_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    raise RuntimeError("no Private_Dirty for %d" % pid)


class Callgrind:
    """Counts a program's user instructions under callgrind between zero()
    and dump(), so that start-up and shut-down are left out."""

    def __init__(self, work, name):
        self.pattern = os.path.join(work, "callgrind.%s" % name)

    def command(self, argv):
        return ["valgrind", "--tool=callgrind", "--callgrind-out-file=%s.%%p" % self.pattern] \
            + list(argv)

    @staticmethod
    def _control(option, pid):
        subprocess.run(["callgrind_control", option, str(pid)], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def zero(self, pid):
        self._control("--zero", pid)

    def dump(self, pid):
        """Instructions since zero(): the last dump's summary."""
        before = set(glob.glob("%s.%d.*" % (self.pattern, pid)))
        self._control("--dump", pid)
        found = programs.wait_for(
            lambda: set(glob.glob("%s.%d.*" % (self.pattern, pid))) - before, 30)
        if not found:
            raise RuntimeError("callgrind wrote no dump for %d" % pid)
        (path,) = found
        text = programs.wait_for(lambda: _complete_dump(path), 10)
        return int(re.search(r"^summary: (\d+)", text, re.M).group(1))


def _complete_dump(path):
    with open(path) as f:
        text = f.read()
    return text if re.search(r"^totals: \d+", text, re.M) else None


def _while_attached(argv, load):
    """Runs load() while argv (perf stat or strace attached to a process)
    runs, and returns what argv wrote to its output file (-o)."""
    out = tempfile.NamedTemporaryFile(prefix="counts-", suffix=".txt", delete=False)
    out.close()
    try:
        counter = subprocess.Popen(argv + ["-o", out.name], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # attached
        try:
            load()
        finally:
            counter.send_signal(signal.SIGINT)
            counter.wait(timeout=30)
        with open(out.name) as f:
            return f.read()
    finally:
        os.unlink(out.name)


def perf_syscalls(pid, load):
    """System calls pid enters while load() runs, counted by perf stat
    (no tracing, so the process runs at full speed), or None without perf."""
    if shutil.which("perf") is None:
        return None
    summary = _while_attached(["perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-p",
                               str(pid)], load)
    for line in summary.splitlines():
        fields = line.split(",")
        if len(fields) > 2 and fields[2] == "raw_syscalls:sys_enter" and fields[0].isdigit():
            return int(fields[0])
    return None


def strace_syscalls(pid, load):
    """System calls pid makes while load() runs, by name, from strace -c -f."""
    return {name: calls for name, (calls, _) in strace_calls_and_errors(pid, load).items()}


def strace_calls_and_errors(pid, load):
    """The same as (calls, failed calls) by name."""
    summary = _while_attached(["strace", "-c", "-f", "-p", str(pid)], load)
    # Rows: % time, seconds, usecs/call, calls, [errors,] name.
    calls = {}
    for line in summary.splitlines():
        fields = line.split()
        if len(fields) in (5, 6) and re.fullmatch(r"[\d.]+", fields[0]):
            calls[fields[-1]] = (int(fields[3]), int(fields[4]) if len(fields) == 6 else 0)
    calls.pop("total", None)
    return calls

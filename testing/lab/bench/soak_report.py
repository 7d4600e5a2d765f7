"""The soak's figures and report: beacond sampled through /proc every
second, the figures of a window after warm-up beside the last window's, the
counts of the load and one line per check."""

import os
import statistics
import sys

from lab import programs

GROUP_HEX = "FAFFFFEF"  # 239.255.255.250 as /proc/net/igmp prints it
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# --- the beacond process, seen through /proc --------------------------------

def beacond_pid(proc, path, timeout=10):
    """The pid of beacond itself: `ip netns exec` runs it in its own process
    or, in some versions, as a child."""
    wanted = os.path.realpath(path)

    def find():
        queue = [proc.pid]
        while queue:
            pid = queue.pop(0)
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == wanted:
                    return pid
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    queue += [int(p) for p in f.read().split()]
            except OSError:
                pass
        return None

    return programs.wait_for(find, timeout)


def sample(pid):
    """(descriptors, VmRSS KiB, SSDP group memberships, CPU seconds) of pid."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    # The view of the process's own namespace; only beacond joins the SSDP
    # group there, so the users of the group are its memberships on the
    # interfaces that exist. One left behind on a deleted interface does not
    # show here; it shows once the kernel's limit per socket is reached, as a
    # new interface that gets none.
    members = 0
    with open("/proc/%d/net/igmp" % pid) as f:
        for line in f:
            fields = line.split()
            if fields and fields[0] == GROUP_HEX:
                members += int(fields[1])
    with open("/proc/%d/stat" % pid) as f:
        stat = f.read().rsplit(")", 1)[1].split()
    cpu = (int(stat[11]) + int(stat[12])) / CLOCK_TICKS
    return fds, rss, members, cpu


def http_port(pid):
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in list(f)[1:]:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[3] == "0A" and 50000 <= port <= 64999:
                return port
    return None


def window(samples, start, end):
    return [s for s in samples if start <= s[0] <= end]


def figures(samples):
    """Floor and peak of descriptors and memberships, peak RSS, CPU share."""
    if len(samples) < 2:
        return None
    cpu = (samples[-1][4] - samples[0][4]) / (samples[-1][0] - samples[0][0])
    return {
        "descriptors, floor": min(s[1] for s in samples),
        "descriptors, peak": max(s[1] for s in samples),
        "SSDP memberships, floor": min(s[3] for s in samples),
        "SSDP memberships, peak": max(s[3] for s in samples),
        "resident memory, peak (KiB)": max(s[2] for s in samples),
        "CPU share (%)": 100.0 * cpu,
    }


def progress(minute, tally, samples):
    last = samples[-1] if samples else (0, 0, 0, 0, 0)
    print("minute %d: quiet %d/%d answered, crowd %d/%d, GET %d/%d, churn %d (roamer %d/%d), "
          "fds %d, memberships %d, RSS %d KiB" % (
              minute, tally.get("quiet answered"), tally.get("quiet sent"),
              tally.get("crowd answered"), tally.get("crowd sent"), tally.get("get ok"),
              tally.get("get sent"), tally.get("churn rounds"), tally.get("roam answered"),
              tally.get("roam announced"), last[1], last[3], last[2]))
    sys.stdout.flush()


def summary(tally, samples, times, died, status, addresses, byebyes, report):
    warmup, span, seconds = times
    end = samples[-1][0] if samples else 0.0
    early = figures(window(samples, warmup - span, warmup))
    late = figures(window(samples, end - span, end))
    print()
    print("%-30s %14s %14s %9s" % ("", "after warm-up", "end", "end/warm"))
    print("%-30s %14s %14s" % ("window (s)", "%.0f-%.0f" % (max(0, warmup - span), warmup),
                               "%.0f-%.0f" % (max(0, end - span), end)))
    if early and late:
        for name in early:
            ratio = late[name] / early[name] if early[name] else float("nan")
            print("%-30s %14.1f %14.1f %9.3f" % (name, early[name], late[name], ratio)
                  if isinstance(early[name], float) else
                  "%-30s %14d %14d %9.3f" % (name, early[name], late[name], ratio))
    print()
    closes = tally.values.get("silent closed after", [])
    for label, a, b in (
            ("quiet searches answered", "quiet answered", "quiet sent"),
            ("crowd searches answered", "crowd answered", "crowd sent"),
            ("searches on the new interface answered", "roam answered", "roam announced"),
            ("new interface announced", "roam announced", "churn rounds"),
            ("GETs answered as expected", "get ok", "get sent"),
            ("byte-at-a-time GETs answered", "trickle ok", "trickle sent"),
            ("silent connections closed by beacond", "silent closed", "silent sent")):
        print("%-40s %6d / %-6d" % (label, tally.get(a), tally.get(b)))
    if closes:
        print("%-40s %6.2f s (median), %.2f s (longest)" % (
            "silent connection closed after", statistics.median(closes), max(closes)))
    changes = tally.values.get("changes", [])
    unanswered = tally.values.get("quiet unanswered", [])
    for when in unanswered[:5]:
        since = [when - c for c in changes if c <= when]
        print("  quiet search unanswered at %.1f s%s" % (
            when, ", %.1f s after an address change" % min(since) if since else ""))
    if len(unanswered) > 5:
        print("  ... and %d more, the last at %.1f s" % (len(unanswered) - 5, unanswered[-1]))
    print("%-40s %6d, %d failed to connect" % ("resetting connections", tally.get("resets"),
                                               tally.get("reset failed")))
    print("%-40s %6d in %.0f s, %d not sent (buffer full)" % (
        "hostile datagrams", tally.get("hostile sent"), end, tally.get("hostile not sent")))
    print("%-40s %6d, %d" % ("replies not as expected: crowd, quiet",
                             tally.get("crowd wrong replies"), tally.get("quiet wrong replies")))
    print("%-40s %s" % ("exit status after SIGINT", status))
    print("%-40s %s" % ("byebye datagrams per address",
                        ", ".join("%s %d" % (a, byebyes.get(a, 0)) for a in addresses)))
    marks = [line for line in report.splitlines() if any(m in line for m in SANITIZER_MARKS)]
    for line in marks[:5]:
        print("  stderr: " + line)

    flat = early and late
    checks = [
        ("beacond ran the whole time", died is None and end >= seconds - 5),
        ("every quiet search answered",
         tally.get("quiet sent") > 0 and tally.get("quiet answered") == tally.get("quiet sent")),
        ("every new interface announced, and a search on it answered",
         tally.get("churn rounds") > 0 and
         tally.get("roam announced") == tally.get("churn rounds") and
         tally.get("roam answered") == tally.get("roam announced")),
        ("every GET answered as expected", tally.get("get ok") == tally.get("get sent") and
         tally.get("trickle ok") == tally.get("trickle sent")),
        ("descriptors flat", flat and late["descriptors, floor"] == early["descriptors, floor"]),
        ("memberships flat", flat and
         late["SSDP memberships, floor"] == early["SSDP memberships, floor"] and
         late["SSDP memberships, peak"] == early["SSDP memberships, peak"]),
        ("resident memory flat (within 5 %)", flat and
         late["resident memory, peak (KiB)"] <= 1.05 * early["resident memory, peak (KiB)"]),
        ("exit status 0 after SIGINT", status == 0),
        ("byebye burst: 8 from each address",
         bool(addresses) and all(byebyes.get(a, 0) == 8 for a in addresses)),
        ("no sanitizer report", not marks),
        ("the load ran without errors of its own", not tally.errors),
    ]
    print()
    for name, ok in checks:
        print("%-4s %s" % ("ok" if ok else "FAIL", name))
    for error in tally.errors:
        print("  " + error)
    return all(ok for _, ok in checks)

"""Runs http_bench.py, ssdp_flood.py, memory.py and box_syscalls.py one after
the other and prints their main figures as one table, each beside its peer's
(the host build's, for the counts on the box) with the ratio (the scripts'
own reports are printed first, in full).

The stripped size of the target build's beacond is read from the file the
size guard leaves beside it (build/mipsel/bin/beacond.stripped, made by
`cmake --build --preset mipsel`), when it is there.

Needs what the four scripts need (root, network namespaces; see each).
Not run by CI.

    sudo python3 bench/table.py --beacond build/release/bin/beacond
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from lab import ROOT


# Small counts for a quick look that the scripts work; not for figures.
QUICK = {
    "http_bench.py": ["--rounds", "1", "--requests", "2000"],
    "ssdp_flood.py": ["--rounds", "1", "--seconds", "2", "--searches", "500"],
    "memory.py": ["--searches", "2000", "--requests", "2000"],
    "box_syscalls.py": ["--requests", "200", "--late-requests", "50", "--searches", "200"],
}


def run(script, beacond, quick, work, extra=()):
    out = os.path.join(work, script + ".json")
    argv = [sys.executable, os.path.join(ROOT, "bench", script), "--beacond", beacond, "--json",
            out]
    argv += list(extra)
    if quick:
        argv += QUICK[script]
    print("== %s" % " ".join(argv[1:]), flush=True)
    subprocess.run(argv, check=True)
    print(flush=True)
    with open(out) as f:
        return json.load(f)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", "build/release/bin/beacond"))
    parser.add_argument("--target", default=os.path.join(ROOT, "build", "mipsel", "bin",
                                                         "beacond.stripped"),
                        help="the stripped target build of beacond")
    parser.add_argument("--box-target", default=os.path.join(ROOT, "build", "mipsel-static", "bin",
                                                             "beacond"),
                        help="the static target build, counted on the box (skipped when missing)")
    parser.add_argument("--quick", action="store_true", help="small counts, to try the scripts")
    args = parser.parse_args()
    beacond = os.path.abspath(args.beacond)
    work = tempfile.mkdtemp(prefix="bench-table-")
    box = None
    try:
        http = run("http_bench.py", beacond, args.quick, work)
        ssdp = run("ssdp_flood.py", beacond, args.quick, work)
        memory = run("memory.py", beacond, args.quick, work)
        if os.path.exists(args.box_target):
            box = run("box_syscalls.py", beacond, args.quick, work,
                      ["--target", os.path.abspath(args.box_target)])
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rows = []

    def add(figure, ours, theirs, ratio):
        rows.append((figure, ours, theirs, ratio))

    i = http["instructions_per_request"]
    add('user instructions per GET of "/"', "%.0f" % i["beacond"],
        "minimal server %.0f" % i["reference"], "%.2f" % (i["beacond"] / i["reference"]))
    i = ssdp["instructions_per_search"]
    add("user instructions per M-SEARCH ssdp:all (4 replies)", "%.0f" % i["beacond"],
        "minissdpd %.0f" % i["minissdpd"], "%.2f" % (i["beacond"] / i["minissdpd"]))
    rates = sorted(ssdp["rates"], key=int)
    per_rate = [ssdp["rates"][r] for r in rates]
    add("CPU time per search, %s per s (us)" % " / ".join(rates),
        " / ".join("%.1f" % r["cpu_us_per_search"]["beacond"] for r in per_rate),
        "minissdpd " + " / ".join("%.1f" % r["cpu_us_per_search"]["minissdpd"]
                                  for r in per_rate),
        " / ".join("%.2f" % r["cpu_ratio_paired"] for r in per_rate))
    add("searches answered, %s per s (%%)" % " / ".join(rates),
        " / ".join("%.1f" % (25 * r["replies_per_search"]["beacond"]) for r in per_rate),
        "minissdpd " + " / ".join("%.1f" % (25 * r["replies_per_search"]["minissdpd"])
                                  for r in per_rate),
        " / ".join("%.2f" % (r["replies_per_search"]["beacond"] /
                             r["replies_per_search"]["minissdpd"]) for r in per_rate))
    c = http["cpu_us_per_request"]
    add("CPU time per GET, c=1 / c=5 (us)", "%.1f / %.1f" % (c["beacond c1"], c["beacond c5"]),
        "minimal server %.1f / %.1f" % (c["reference c1"], c["reference c5"]),
        "%.2f / %.2f" % (http["cpu_ratio_paired"]["c1"], http["cpu_ratio_paired"]["c5"]))
    s = ssdp["untraced_syscalls_per_search"]
    if s["beacond"] is not None and s["minissdpd"]:
        add("system calls per search (perf stat)", "%.2f" % s["beacond"],
            "minissdpd %.2f" % s["minissdpd"], "%.2f" % (s["beacond"] / s["minissdpd"]))
    s = http["untraced_syscalls_per_request"]
    if s["beacond c1"] is not None and s["reference c1"]:
        add("system calls per GET, c=1 / c=5 (perf stat)",
            "%.2f / %.2f" % (s["beacond c1"], s["beacond c5"]),
            "minimal server %.2f / %.2f" % (s["reference c1"], s["reference c5"]),
            "%.2f / %.2f" % (s["beacond c1"] / s["reference c1"],
                             s["beacond c5"] / s["reference c5"]))
    if box is not None:
        s = box["syscalls"]
        add('system calls per GET of "/" on the box (static build, qemu-mipsel -strace), '
            "request with / 50 ms after the connection",
            "%.2f / %.2f" % (s["get box"], s["late get box"]),
            "host build %.2f / %.2f" % (s["get host"], s["late get host"]),
            "%.2f / %.2f" % (s["get box"] / s["get host"], s["late get box"] / s["late get host"]))
        add("system calls per M-SEARCH ssdp:all on the box (static build, qemu-mipsel -strace)",
            "%.2f" % s["search box"], "host build %.2f" % s["search host"],
            "%.2f" % (s["search box"] / s["search host"]))
        c = box["clock_per_select"]
        add("clock readings per select on the box, GET / late GET / search",
            " / ".join("%.2f" % c[load] for load in ("get", "late get", "search")), "—", "—")
    for label, key in (("a few seconds after start", "started"),
                       ("after the searches and GETs", "loaded")):
        m = memory["private_dirty_kib"][key]
        add("private dirty memory %s (KiB)" % label, "%d" % m["beacond"],
            "minissdpd %d, minimal server %d" % (m["minissdpd"], m["reference"]),
            "%.2f, %.2f" % (m["beacond"] / m["minissdpd"], m["beacond"] / m["reference"]))
    if os.path.exists(args.target):
        add("stripped target `beacond` (dynamic, bytes)", "%d" % os.path.getsize(args.target),
            "—", "—")

    print("| figure | beacond | peer | ratio |")
    print("|---|---:|---:|---:|")
    for row in rows:
        print("| %s | %s | %s | %s |" % row)

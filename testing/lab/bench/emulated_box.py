"""beacond on the emulated box: the two target builds side by side in the
emulated MIPS player (lab.player), one boot each.

For each build (glibc, linked dynamically; musl, fully static), one after
the other: resident, private dirty and anonymous memory 5 s after start and
again after 10 000 searches (from a control point namespace, at most 30 s of
sending), the anonymous memory once more after 1 000 searches whose replies
echo search targets of 49 to 3 900 bytes (and 4 s for the last replies to
go), and the idle wake-ups per minute (voluntary context
switches over 60 s with nothing to do). Printed side by side with the static
build's figure as a ratio of the dynamic one's, and the boot time of the two
machines (one per build's initramfs) as a ratio too. With --suites it also
times the emulated whole-program suites of both presets (ctest -L emulated,
one after the other), again side by side.

Needs root (network namespaces) and both presets built:

    sudo python3 bench/emulated_box.py --glibc build/mipsel/bin/beacond \\
        --static build/mipsel-static/bin/beacond [--suites]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from lab import ROOT, device, player
from lab.inside import Inside

PLAYER = "198.51.100.10"
CONTROL_POINT = "198.51.100.20"
SEARCHES = 10000
SEARCH = (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
          b'MAN: "ssdp:discover"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n')
# Searches whose reply echoes a long search target (the device type, version
# 1, with a tail the version reader stops at): what the heap must hold until
# each reply is due, and give up afterwards.
LONG_TARGETS = 1000
DEVICE_TYPE = device.DEVICE_TYPE.encode()


def long_target_search(length):
    target = DEVICE_TYPE + b"x" * (length - len(DEVICE_TYPE))
    return (b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            b'MAN: "ssdp:discover"\r\nMX: 3\r\nST: ' + target + b"\r\n\r\n")


def status_fields(proc, name):
    fields = {}
    for line in proc.proc_text(name).splitlines():
        key, _, rest = line.partition(":")
        fields[key.strip()] = rest.strip()
    return fields


def memory(proc):
    """(resident, private dirty, anonymous) KiB of a process in the machine.
    The machine's files live in its initramfs, where every page counts as
    dirty: the anonymous figure (heap, stack, written data) is the one a box
    with its programs on flash would show as private dirty."""
    rss = int(status_fields(proc, "status")["VmRSS"].split()[0])
    rollup = status_fields(proc, "smaps_rollup")
    return (rss, int(rollup["Private_Dirty"].split()[0]), int(rollup["Anonymous"].split()[0]))


def switches(proc):
    return int(status_fields(proc, "status")["voluntary_ctxt_switches"])


def flood(cp, searches):
    """Sends the searches (a count and a function giving the i-th datagram)
    from the control point, bounded to 30 s; returns how many went out and
    how many replies came back."""
    count, datagram = searches
    with Inside(cp):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((CONTROL_POINT, 0))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                        socket.inet_aton(CONTROL_POINT))
    sock.setblocking(False)
    sent = replies = 0
    began = time.monotonic()
    with sock:
        while sent < count and time.monotonic() - began < 30:
            sock.sendto(datagram(sent), ("239.255.255.250", 1900))
            sent += 1
            if sent % 50 == 0:
                time.sleep(0.005)  # between searches, not inside a measurement
            try:
                while sock.recv(5000):
                    replies += 1
            except BlockingIOError:
                pass
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                sock.recv(5000)
                replies += 1
            except BlockingIOError:
                time.sleep(0.05)
    return sent, replies


def measure(machine, cp, share, beacond):
    cwd = tempfile.mkdtemp(dir=share)
    with open(os.path.join(cwd, "hostname"), "w") as f:
        f.write("box\n")
    proc = machine.spawn([beacond], cwd=cwd)
    try:
        time.sleep(5)
        figures = {"start": memory(proc)}
        figures["sent"], figures["replies"] = flood(cp, (SEARCHES, lambda i: SEARCH))
        time.sleep(2)
        figures["searched"] = memory(proc)
        # Lengths 49 to 3 900 in a fixed order; every reply is due within
        # 3 s of its search, so 4 s after the last one the heap holds none.
        figures["long_sent"], figures["long_replies"] = flood(
            cp, (LONG_TARGETS, lambda i: long_target_search(49 + i * 3851 // (LONG_TARGETS - 1))))
        time.sleep(4)
        figures["long"] = memory(proc)
        before = switches(proc)
        time.sleep(60)
        figures["wakeups"] = switches(proc) - before
        proc.send_signal(signal.SIGINT)
        figures["status"] = proc.wait(timeout=20)
        return figures
    finally:
        if proc.poll() is None:
            proc.kill()


def boot(binaries, share):
    machine = player.Machine(binaries, links=1, share=share, console=open(os.devnull, "w"))
    machine.start()
    return machine


def suite_seconds(preset):
    began = time.monotonic()
    subprocess.run(["ctest", "--preset", preset, "-L", "emulated", "-j2"], cwd=ROOT,
                   stdout=subprocess.DEVNULL, check=False)
    return time.monotonic() - began


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--glibc", default=os.path.join(ROOT, "build/mipsel/bin/beacond"))
    parser.add_argument("--static", default=os.path.join(ROOT, "build/mipsel-static/bin/beacond"))
    parser.add_argument("--suites", action="store_true")
    options = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    builds = [("glibc", os.path.realpath(options.glibc)),
              ("static", os.path.realpath(options.static))]
    share = tempfile.mkdtemp(prefix="em%d_bench_" % os.getpid())
    cp = "embench%d_cp" % os.getpid()
    results = {}
    boots = {}
    try:
        # One machine per build, so that each boot carries only its build's
        # initramfs (the static one holds no C library).
        for name, beacond in builds:
            machine = boot([beacond], share)
            boots[name] = machine.boot_seconds
            try:
                subprocess.run(["ip", "netns", "add", cp], check=True)
                subprocess.run(["ip", "-n", cp, "link", "set", "lo", "up"], check=True)
                machine.add_port(0, cp, "cp0", CONTROL_POINT + "/24")
                subprocess.run(["ip", "-n", cp, "route", "add", "239.0.0.0/8", "dev", "cp0"],
                               check=True)
                machine.check("ip addr add %s/24 dev eth0 && ip link set eth0 up && "
                              "ip route add 239.0.0.0/8 dev eth0" % PLAYER)
                results[name] = measure(machine, cp, share, beacond)
            finally:
                machine.close()
                subprocess.run(["ip", "netns", "del", cp], capture_output=True)
        suites = {name: suite_seconds(preset)
                  for name, preset in (("glibc", "mipsel"), ("static", "mipsel-static"))} \
            if options.suites else None
    finally:
        subprocess.run(["ip", "netns", "del", cp], capture_output=True)
        import shutil
        shutil.rmtree(share, ignore_errors=True)

    glibc, static = results["glibc"], results["static"]
    rows = [
        ("resident KiB, 5 s after start", glibc["start"][0], static["start"][0]),
        ("private dirty KiB, 5 s after start", glibc["start"][1], static["start"][1]),
        ("anonymous KiB, 5 s after start", glibc["start"][2], static["start"][2]),
        ("resident KiB, after %d searches" % SEARCHES, glibc["searched"][0],
         static["searched"][0]),
        ("private dirty KiB, after %d searches" % SEARCHES, glibc["searched"][1],
         static["searched"][1]),
        ("anonymous KiB, after %d searches" % SEARCHES, glibc["searched"][2],
         static["searched"][2]),
        ("anonymous KiB, after %d long targets" % LONG_TARGETS, glibc["long"][2],
         static["long"][2]),
        ("idle wake-ups per minute", glibc["wakeups"], static["wakeups"]),
    ]
    print("%-40s %10s %10s %14s" % ("beacond on the emulated box", "glibc", "static",
                                    "static/glibc"))
    for label, a, b in rows:
        print("%-40s %10d %10d %14.2f" % (label, a, b, b / a if a else float("nan")))
    for name in ("glibc", "static"):
        r = results[name]
        print("%s: %d searches sent, %d replies; %d long-target searches, %d replies;"
              " exit status %d after SIGINT"
              % (name, r["sent"], r["replies"], r["long_sent"], r["long_replies"], r["status"]))
    print("%-40s %9.1fs %9.1fs %14.2f" % ("boot to a ready control agent", boots["glibc"],
                                          boots["static"], boots["static"] / boots["glibc"]))
    if suites:
        print("%-40s %9.0fs %9.0fs %14.2f" % ("emulated suites (ctest -L emulated -j2)",
                                              suites["glibc"], suites["static"],
                                              suites["static"] / suites["glibc"]))
    return 0

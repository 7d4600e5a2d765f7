"""Soak: beacond under bounded mixed load for minutes, in network namespaces.

beacond (by default the ASan + UBSan build) runs in a player namespace joined
by veth pairs to five others, all on documentation addresses:

  quiet    198.51.100.2    one control point: an M-SEARCH (upnp:rootdevice or
                           ssdp:all, MX 1) every two seconds; every one of
                           them must be answered
  crowd    198.51.100.18   several control points searching for every target
                           the device answers, MX 0 to 3
  hostile  198.51.100.34-36  a few hundred datagrams a second from six
                           senders: long-MX searches, searches whose ST never
                           matches, malformed and oversized datagrams
  web      198.51.100.50   HTTP clients: GETs of the description (checked
                           byte for byte at both ends), of the service
                           description and the redirect; clients that send
                           their request a byte at a time, or nothing at all;
                           clients that reset the connection mid-request
  roamer   203.0.113.2     the far end of an interface that is created and
                           deleted every few seconds (a reconnecting link):
                           once the device announces itself on it, a search
                           from there must be answered

Meanwhile a secondary address comes and goes on the quiet link. Every second
the descriptors, resident memory, CPU time and SSDP group memberships of the
beacond process are sampled from /proc. At the end the load stops, the
addresses settle, and beacond gets SIGINT: it must exit with status 0 after
its byebye burst (8 datagrams from each of its addresses, heard from the
control points), with no sanitizer report on its standard error.

Printed: a table of each figure in a window after warm-up and in the last
window of the run, side by side with their ratio; the counts of the load;
and one line per check. The exit status is 1 when a check failed. The
sanitizer's quarantine is cut to 1 MB (--quarantine-mb) so that the memory
figure shows beacond and not the quarantine filling. Needs root (network
namespaces); a benchmark, not a test: CI never runs it.

    sudo python3 bench/soak.py [--minutes 10] [--beacond build/asan/bin/beacond]
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from lab import ROOT, netns, programs, ssdp
from lab.bench.soak_loads import (GROUP, LINKS, PREFIX, SearchPoint, Tally, churn_load,
                                  getter_load, hostile_load, reset_load, search_load, slow_load)
from lab.bench.soak_report import beacond_pid, http_port, progress, sample, summary
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE, SERVICE_TYPE


# --- the run -----------------------------------------------------------------------

def guarded(tally, stop, work, *args):
    """Runs one load in a thread; a failure of the script stops the run."""
    def run():
        try:
            work(*args)
        except Exception as error:  # noqa: BLE001 - reported, then the run stops
            tally.errors.append("%s: %r" % (work.__name__, error))
            stop.set()
    thread = threading.Thread(target=run, name=work.__name__, daemon=True)
    thread.start()
    return thread


def build_lab(lab):
    player = lab.ns("player")
    peers = {}
    for name, player_if, player_address, peer_if, peer_addresses in LINKS:
        peers[name] = lab.ns(name)
        lab.link(player, "%s/%d" % (player_address, PREFIX), peers[name],
                 "%s/%d" % (peer_addresses[0], PREFIX), name_a=player_if, name_b=peer_if)
        for extra in peer_addresses[1:]:
            lab.ip(peers[name], "addr add %s/%d dev %s" % (extra, PREFIX, peer_if))
    peers["roamer"] = lab.ns("roamer")
    # Replies leave from every address of the player, also those of other
    # links: the peers must take datagrams from sources they have no route to.
    for ns in [player] + list(peers.values()):
        for key in ("all", "default"):
            netns.sysctl(lab, ns, "net.ipv4.conf.%s.rp_filter" % key, 0)
    return player, peers


def player_addresses(lab, player):
    listing = lab.run(player, ["ip", "-4", "-o", "addr", "show"], capture_output=True,
                      text=True, check=True).stdout
    return sorted(line.split()[3].split("/")[0] for line in listing.splitlines()
                  if line.split()[1] != "lo")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default = os.path.join(ROOT, "build", "asan", "bin", "beacond")
    parser.add_argument("--beacond", default=os.environ.get("BEACOND", default))
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hostile-rate", type=int, default=300, help="datagrams per second")
    parser.add_argument("--get-rate", type=float, default=4.0, help="GETs per second")
    parser.add_argument("--reset-rate", type=float, default=2.0, help="resets per second")
    parser.add_argument("--churn-seconds", type=float, default=5.0,
                        help="time between address and interface changes (above 4)")
    parser.add_argument("--trace", help="write every sample to this CSV file")
    parser.add_argument("--quarantine-mb", type=int, default=1,
                        help="the sanitizer's quarantine of freed memory, in MB (at light "
                        "load it takes minutes to fill; 0 turns it off)")
    args = parser.parse_args()
    # The load stays bounded in time and rate, whatever is asked.
    if not (0 < args.minutes <= 60 and 0 <= args.hostile_rate <= 2000 and
            0 < args.get_rate <= 50 and 0 < args.reset_rate <= 50):
        sys.exit("at most 60 minutes, 2000 hostile datagrams and 50 GETs or resets a second")
    if os.geteuid() != 0:
        sys.exit("needs root for network namespaces")
    if not os.access(args.beacond, os.X_OK):
        sys.exit("no beacond at %s (build the asan preset first)" % args.beacond)
    programs.BEACOND = os.path.abspath(args.beacond)
    # A stop from outside still removes the namespaces and processes (a
    # shell starts background jobs with SIGINT ignored: take it back).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    try:
        passed = soak(args)
    except KeyboardInterrupt:
        sys.exit("interrupted; namespaces and processes removed")
    sys.exit(0 if passed else 1)


def beacond_environment(args):
    """The sanitizer's quarantine holds freed memory back from reuse, 256 MB
    of it by default and 1 MB more per thread: the resident memory would grow
    with it for hours and tell nothing about beacond. A small one fills within
    seconds under the default load and still catches a use of what was freed
    just before."""
    env = dict(os.environ)
    options = "quarantine_size_mb=%d:thread_local_quarantine_size_kb=%d:detect_leaks=1" % (
        args.quarantine_mb, min(64, args.quarantine_mb * 1024))
    if env.get("ASAN_OPTIONS"):
        options += ":" + env["ASAN_OPTIONS"]  # the later setting wins
    env["ASAN_OPTIONS"] = options
    return env


def soak(args):
    seconds = args.minutes * 60.0
    warmup = min(60.0, seconds / 3)
    span = min(30.0, seconds / 4)
    work = tempfile.mkdtemp(prefix="beacond-soak-")
    tally = Tally()
    stop = threading.Event()
    samples = []  # (time since start, fds, rss, memberships, cpu)
    try:
        return run(args, work, tally, stop, samples, (warmup, span, seconds))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


def run(args, work, tally, stop, samples, times):
    seconds = times[2]
    stderr_path = os.path.join(work, "stderr")
    threads = []
    with netns.Lab() as lab:
        try:
            player, peers = build_lab(lab)
            with open(stderr_path, "wb") as err, open(os.path.join(work, "stdout"), "wb") as out:
                proc = start_beacond(lab, player, cwd=work, hostname="soak\n", stdout=out,
                                     stderr=err, env=beacond_environment(args))
            wait_until_running(lab, player, proc)
            pid = beacond_pid(proc, args.beacond)
            port = programs.wait_for(lambda: pid and http_port(pid), 10)
            if not pid or not port:
                print("beacond did not start (status %s); its standard error is in %s" % (
                    proc.poll(), stderr_path))
                return False
            print("beacond %s, pid %d, HTTP port %d, seed %d, %.1f minutes of load" % (
                os.path.realpath(args.beacond), pid, port, args.seed, args.minutes))
            print("ASAN_OPTIONS=%s" % beacond_environment(args)["ASAN_OPTIONS"])
            sys.stdout.flush()
            threads += start_load(lab, args, player, peers, port, stop, tally)
            died = watch(proc, pid, seconds, stop, tally, samples)
        finally:
            # The load ends before its namespaces do, on every way out.
            stop.set()
            for thread in threads:
                thread.join(timeout=30)
        addresses, status, byebyes = finish(lab, player, peers, proc, died)

    with open(stderr_path, "rb") as f:
        report = f.read().decode(errors="replace")
    if args.trace:
        with open(args.trace, "w") as f:
            f.write("seconds,descriptors,rss_kib,memberships,cpu_seconds\n")
            for row in samples:
                f.write("%.1f,%d,%d,%d,%.2f\n" % row)
    passed = summary(tally, samples, times, died, status, addresses, byebyes, report)
    if passed:
        shutil.rmtree(work)
    else:
        print("beacond's standard error: " + stderr_path)
    return passed


def start_load(lab, args, player, peers, port, stop, tally):
    udn = learn_udn(lab, peers["quiet"], port)
    rng = random.Random(args.seed)
    seeds = [rng.getrandbits(32) for _ in range(5)]
    web = (LINKS[3][2], port)
    quiet = SearchPoint("quiet", peers["quiet"], LINKS[0][4][0], 1,
                        ["upnp:rootdevice", "ssdp:all"], [1], (0.0, 0.0))
    crowd = SearchPoint("crowd", peers["crowd"], LINKS[1][4][0], 4,
                        ["ssdp:all", "upnp:rootdevice", DEVICE_TYPE, SERVICE_TYPE] +
                        ([udn] if udn else []), [0, 1, 2, 3], (0.2, 1.0))
    tally.start = time.monotonic()
    return [
        guarded(tally, stop, search_load, lab, [quiet, crowd], port, stop, tally,
                random.Random(seeds[0])),
        guarded(tally, stop, hostile_load, lab, peers["hostile"], LINKS[2][4], args.hostile_rate,
                stop, tally, random.Random(seeds[1]), udn),
        guarded(tally, stop, getter_load, lab, peers["web"], web, args.get_rate, stop, tally,
                random.Random(seeds[2])),
        guarded(tally, stop, slow_load, lab, peers["web"], web, stop, tally,
                random.Random(seeds[3])),
        guarded(tally, stop, reset_load, lab, peers["web"], web, args.reset_rate, stop, tally,
                random.Random(seeds[4])),
        guarded(tally, stop, churn_load, lab, player, peers["roamer"], port,
                max(4.5, args.churn_seconds), stop, tally),
    ]


def watch(proc, pid, seconds, stop, tally, samples):
    """Samples beacond every second until the time is up; returns when it
    died (seconds into the load), or None."""
    minute = 0
    while not stop.is_set():
        elapsed = tally.elapsed()
        if elapsed >= seconds:
            return None
        if proc.poll() is not None:
            return elapsed
        try:
            samples.append((elapsed,) + sample(pid))
        except OSError:
            pass  # exiting right now: seen at the next poll
        if int(elapsed // 60) > minute:
            minute = int(elapsed // 60)
            progress(minute, tally, samples)
        time.sleep(1.0)
    return None


def finish(lab, player, peers, proc, died):
    """SIGINT once the addresses have settled; returns the player's addresses,
    the exit status and the byebyes heard from each address."""
    # The device checks its addresses every 4 seconds: let it see the last change.
    time.sleep(5.0)
    addresses = player_addresses(lab, player)
    listeners = [ssdp.ssdp_listener(lab, peers[name], [peer_addresses[0]])
                 for name, _, _, _, peer_addresses in LINKS]
    if died is None and proc.poll() is None:
        try:
            status = lab.stop(proc, sig=signal.SIGINT, timeout=60)
        except subprocess.TimeoutExpired:
            status = "no exit within 60 s of SIGINT"
    else:
        status = proc.wait()
    byebyes = {}
    for sock in listeners:
        for _, sender, data in ssdp.receive_datagrams(sock, quiet=0.5, limit=5.0):
            if b"\r\nNTS: ssdp:byebye\r\n" in data:
                byebyes[sender] = byebyes.get(sender, 0) + 1
        sock.close()
    return addresses, status, byebyes


def learn_udn(lab, ns, port):
    """The device's UDN, from the USN of an answer to a search."""
    sock = ssdp.searcher(lab, ns, LINKS[0][4][0])
    try:
        for _ in range(5):
            sock.sendto(ssdp.msearch("upnp:rootdevice", mx="1"), GROUP)
            for _, _, data in ssdp.receive_datagrams(sock, quiet=1.5, limit=1.5):
                for line in data.split(b"\r\n"):
                    if line.startswith(b"USN: uuid:") and b"::" in line:
                        return line[5:].split(b"::")[0].decode()
    finally:
        sock.close()
    return None

"""Shows the target build of beacond being discovered on the emulated MIPS
player: the daemon runs inside the emulated machine (lab.player),
whose network card is joined to a "control point" namespace on the
documentation range 198.51.100.0/24; a real control point (gssdp-discover),
curl and xmllint work from there. Nothing reaches the real network.

Usage: scripts/demo_target.py path/to/target/beacond
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from lab.inside import Inside
from lab.player.machine import Machine

PLAYER = "198.51.100.10"
CONTROL_POINT = "198.51.100.20"
GROUP = "239.255.255.250"


def step(text):
    print("\n\033[1m== %s\033[0m" % text, flush=True)


def indent(text):
    return "".join("  " + line + "\n" for line in text.splitlines())


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: demo_target.py path/to/target/beacond")
    if os.geteuid() != 0:
        sys.exit("demo: needs root for network namespaces")
    beacond = os.path.realpath(sys.argv[1])
    cp = "demo%d_cp" % os.getpid()
    share = tempfile.mkdtemp(prefix="em%d_demo_" % os.getpid())
    machine = Machine([beacond], links=1, share=share, console=open(os.devnull, "w"))
    state = {"proc": None, "listener": None}

    def cleanup():
        if state["proc"] is not None and state["proc"].poll() is None:
            try:
                state["proc"].kill()
            except Exception:
                pass
        machine.close()
        if state["listener"] is not None:
            state["listener"].close()
        subprocess.run(["ip", "netns", "del", cp], capture_output=True)
        shutil.rmtree(share, ignore_errors=True)

    def interrupted(signum, _frame):
        print("\ndemo: interrupted")
        cleanup()
        os._exit(130)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    try:
        step("booting the emulated player (MIPS32r2 Malta, Debian's mipsel kernel)")
        machine.start()
        print("  booted in %.1f s" % machine.boot_seconds)
        subprocess.run(["ip", "netns", "add", cp], check=True)
        subprocess.run(["ip", "-n", cp, "link", "set", "lo", "up"], check=True)
        machine.add_port(0, cp, "cp0", CONTROL_POINT + "/24")
        subprocess.run(["ip", "-n", cp, "route", "add", "239.0.0.0/8", "dev", "cp0"], check=True)
        machine.check("ip addr add %s/24 dev eth0 && ip link set eth0 up && "
                      "ip route add 239.0.0.0/8 dev eth0" % PLAYER)
        step("player %s (the emulated machine), control point %s (namespace %s)"
             % (PLAYER, CONTROL_POINT, cp))
        print(indent(machine.check("uname -srm; cat /proc/cpuinfo | grep -m1 'cpu model'")
                     .decode()), end="")

        # The control point listens to the SSDP group, so the byebye at the end shows.
        with Inside(cp):
            listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("0.0.0.0", 1900))
            listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                                socket.inet_aton(GROUP) + socket.inet_aton(CONTROL_POINT))
        state["listener"] = listener
        heard = []

        def listen():
            while True:
                try:
                    data, sender = listener.recvfrom(5000)
                except OSError:
                    return
                if b"NTS: ssdp:" in data:
                    fields = dict(line.split(": ", 1) for line in
                                  data.decode(errors="replace").split("\r\n") if ": " in line)
                    heard.append("%-15s from %s  %s" % (fields.get("NTS", "")[5:], sender[0],
                                                        fields.get("NT", "")))

        threading.Thread(target=listen, daemon=True).start()

        with open(os.path.join(share, "hostname"), "w") as f:
            f.write("demo-player\n")
        step("starting the target build's beacond in the emulated player "
             "(host name file: demo-player)")
        proc = machine.spawn([beacond], cwd=share, stdout=os.path.join(share, "beacond.out"),
                             stderr=os.path.join(share, "beacond.err"))
        state["proc"] = proc
        print("  %s (pid %d in the machine)" % (beacond, proc.pid))
        time.sleep(3)

        step("announcements heard by the control point")
        print(indent("\n".join(heard)), end="")

        for target in ("upnp:rootdevice", "ssdp:all"):
            step("gssdp-discover -t %s, from the control point" % target)
            found = subprocess.run(["ip", "netns", "exec", cp, "gssdp-discover", "-i", "cp0",
                                    "-t", target, "-n", "4"], capture_output=True, text=True)
            print(indent(found.stdout), end="")

        step("an M-SEARCH of our own: the reply names the description's LOCATION")
        with Inside(cp):
            searcher = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            searcher.bind((CONTROL_POINT, 0))
        with searcher:
            searcher.settimeout(5)
            searcher.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                            b'MAN: "ssdp:discover"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n',
                            (GROUP, 1900))
            reply = searcher.recv(5000).decode()
        location = re.search(r"\r\nLOCATION: (\S+)\r\n", reply).group(1)
        print("  LOCATION: " + location)

        step("the device description from %s (checked by xmllint)" % location)
        fetched = subprocess.run(["ip", "netns", "exec", cp, "curl", "-s", "-i", location],
                                 capture_output=True, check=True).stdout
        head, _, body = fetched.partition(b"\r\n\r\n")
        print(indent(head.decode()), end="")
        print(indent(subprocess.run(["xmllint", "--format", "-"], input=body,
                                    capture_output=True, check=True).stdout.decode()), end="")

        step("the presentation URL %sweb is redirected to the player's web interface" % location)
        print(indent(subprocess.run(["ip", "netns", "exec", cp, "curl", "-s", "-i",
                                     location + "web"], capture_output=True).stdout.decode()),
              end="")

        if sys.stdin.isatty():
            input("\nbeacond keeps running; press Enter to stop it with SIGINT "
                  "(Ctrl-C ends the demo) ")

        step("SIGINT: beacond says byebye and exits")
        seen = len(heard)
        proc.send_signal(signal.SIGINT)
        status = proc.wait(timeout=20)
        time.sleep(0.5)
        print(indent("\n".join(heard[seen:])), end="")
        print("  beacond exited with status %d" % status)
        return 0
    finally:
        cleanup()

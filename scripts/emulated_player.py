#!/usr/bin/env python3
"""The emulated player: a little-endian MIPS32r2 machine (QEMU's Malta board
with a 24Kf processor) that runs the target build's programs on Debian's own
mipsel kernel and busybox.

As a script it boots the machine, runs one command in it, streams the console
and exits with the command's status:

    scripts/emulated_player.py [options] -- COMMAND
    scripts/emulated_player.py --fetch      (only fill the cache)

    --binary PATH      a target program to carry into the machine, at the same
                       absolute path as on the host (repeatable); the C
                       library's loader and libraries follow from the cross
                       toolchain's sysroot when the program needs them
    --address A/N      the player's address on its network interface
                       (default 198.51.100.10/24)
    --host-address A/N the address of the network's host side, in the
                       namespace the script makes (default 198.51.100.20/24)
    --timeout S        power the machine off after S seconds (default 300)

The network is a tap device inside a network namespace that the script
creates (its name is printed): control points there talk to the emulated
player as to any box on the documentation range. As a module it is also the
emulated-machine backend of the whole-program tests (tests/netlab.py), of
`make demo-target` and of bench/emulated_box.py: there the machine serves a
control channel instead of running one command (see Machine).

The kernel and busybox come from Debian's mipsel packages, fetched with
`apt-get download` and unpacked with `dpkg-deb -x` into build/emulated-cache;
nothing is installed on the host (scripts/bootstrap.sh adds the mipsel
architecture to apt and installs qemu-system-mips and cpio). The machine, its
namespace, its taps and its files are removed on every way out, including a
time-out; a run killed outright leaves a namespace that the next run removes.
"""

import argparse
import atexit
import ctypes
import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build", "emulated-cache")
SYSROOT = "/usr/mipsel-linux-gnu"
READELF = "mipsel-linux-gnu-readelf"

KERNEL_PACKAGE = "linux-image-4kc-malta:mipsel"
BUSYBOX_PACKAGE = "busybox-static:mipsel"
# Loaded in this order: the board's network card (pcnet32 needs mii), veth
# and bridge for tests that make interfaces inside the machine, then 9p over
# virtio-pci for the directory shared with the host.
MODULES = ["mii", "pcnet32", "veth", "llc", "stp", "bridge", "virtio", "virtio_ring",
           "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "failover",
           "net_failover", "virtio_net", "9pnet", "9pnet_virtio", "netfs", "fscache", "9p"]

# The control link between the host and the machine's agent: a network of
# its own on both sides (a namespace on the host, a namespace in the machine),
# so that the player's programs never see its address.
CONTROL_HOST = "203.0.113.254"
CONTROL_GUEST = "203.0.113.253"
CONTROL_PORT = 7000
CONTROL_MAC = "52:54:00:be:ac:ff"
CONTROL_HOST_MAC = "52:54:00:be:ac:fe"

MARK = "@@emulated-player:"
CLONE_NEWNET = 0x40000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class PlayerError(RuntimeError):
    pass


def _log(message):
    sys.stderr.write("emulated player: %s\n" % message)
    sys.stderr.flush()


# --- the kernel and busybox ---------------------------------------------------

def _apt_download(package, directory):
    # Downloads as root into a folder apt's sandbox user cannot write: say so
    # instead of letting apt warn about it.
    result = subprocess.run(["apt-get", "-q", "-o", "APT::Sandbox::User=root", "download",
                             package], cwd=directory, capture_output=True, text=True)
    if result.returncode != 0:
        raise PlayerError("apt-get download %s failed (is the mipsel architecture added? "
                          "scripts/bootstrap.sh does it):\n%s" % (package, result.stderr))
    names = [n for n in os.listdir(directory) if n.endswith(".deb")
             and n.startswith(package.split(":")[0] + "_")]
    if len(names) != 1:
        raise PlayerError("apt-get download %s: no single package file in %s"
                          % (package, directory))
    return os.path.join(directory, names[0])


def fetch(cache=CACHE):
    """The kernel, busybox and the kernel modules, downloaded and unpacked
    into the cache once (shared by concurrent runs through a lock); returns
    the cache folder."""
    os.makedirs(cache, exist_ok=True)
    ready = os.path.join(cache, "ready")
    wanted = "modules: %s\n" % " ".join(MODULES)
    with open(os.path.join(cache, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ready):
            with open(ready) as f:
                if wanted in f.read():
                    return cache
        _log("fetching %s and %s into %s" % (KERNEL_PACKAGE, BUSYBOX_PACKAGE, cache))
        work = tempfile.mkdtemp(prefix="fetch-", dir=cache)
        try:
            meta = _apt_download(KERNEL_PACKAGE, work)
            # The package of that name only depends on the current kernel's package.
            depends = subprocess.run(["dpkg-deb", "-f", meta, "Depends"], capture_output=True,
                                     text=True, check=True).stdout
            match = re.match(r"\s*(linux-image-[^\s,(]+)\s*\(=\s*([^)\s]+)\)", depends)
            if not match:
                raise PlayerError("unexpected dependency of %s: %r" % (KERNEL_PACKAGE, depends))
            image = _apt_download("%s:mipsel=%s" % (match.group(1), match.group(2)), work)
            busybox = _apt_download(BUSYBOX_PACKAGE, work)
            for deb, folder in ((image, "kernel"), (busybox, "busybox")):
                subprocess.run(["dpkg-deb", "-x", deb, os.path.join(work, folder)], check=True)
            boot = os.path.join(work, "kernel", "boot")
            kernels = [n for n in os.listdir(boot) if n.startswith("vmlinuz-")]
            if len(kernels) != 1:
                raise PlayerError("no single kernel in %s: %r" % (image, kernels))
            shutil.copy(os.path.join(boot, kernels[0]), os.path.join(cache, "vmlinuz"))
            shutil.copy(os.path.join(work, "busybox", "bin", "busybox"),
                        os.path.join(cache, "busybox"))
            modules = os.path.join(cache, "modules")
            os.makedirs(modules, exist_ok=True)
            found = {}
            for folder, _dirs, files in os.walk(os.path.join(work, "kernel", "lib", "modules")):
                for name in files:
                    if name.endswith(".ko") and name[:-3] in MODULES:
                        found[name[:-3]] = os.path.join(folder, name)
            missing = [m for m in MODULES if m not in found]
            if missing:
                raise PlayerError("kernel modules missing from %s: %s" % (image, missing))
            for name, path in found.items():
                shutil.copy(path, os.path.join(modules, name + ".ko"))
            with open(ready, "w") as f:
                f.write("%s\n%s\n%s" % (os.path.basename(image), os.path.basename(busybox),
                                          wanted))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        return cache


# --- the machine's first file system ----------------------------------------

INIT = r"""#!/bin/busybox sh
# First process of the emulated player.
/bin/busybox --install -s /bin
export PATH=/sbin:/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs dev /dev
# The root is already in memory: /tmp is a plain folder of it, since a file
# system mounted there would hide programs kept under /tmp on the host.
mkdir -p /tmp
mkdir -p /run
. /etc/player.conf
fail() { echo "@@emulated-player: failed: $*"; poweroff -f; }
# The cards' PCI interrupt lines are level-triggered and shared (the pcnet
# cards on one, the virtio cards on another), but QEMU's Malta starts the
# kernel without the firmware that marks them so in the interrupt
# controller's edge/level register (ELCR), and the kernel leaves that to the
# firmware. As edges, a card that raised the line while the other still held
# it was never seen, and the line stayed dead for the rest of the boot (the
# agent unreachable, a 9p read stuck). The lines are those the south bridge
# routes PCI interrupts A-D to (its registers 0x60-0x63; bit 7: unrouted).
elcr=0
for route in $(od -An -tu1 -j96 -N4 /sys/bus/pci/devices/0000:00:0a.0/config); do
    [ "$route" -lt 128 ] && elcr=$((elcr | 1 << (route & 15)))
done
printf "$(printf '\\%o\\%o' $((elcr & 255)) $((elcr >> 8)))" |
    dd of=/dev/port bs=1 seek=$((0x4d0)) 2>/dev/null
[ "$elcr" -ne 0 ] && [ "$(od -An -tu1 -j$((0x4d0)) -N2 /dev/port)" = \
    "$(printf '%4d%4d' $((elcr & 255)) $((elcr >> 8)))" ] || fail "PCI interrupts level-triggered"
for module in $MODULES; do
    insmod /lib/modules/$module.ko || fail "insmod $module"
done
ip link set lo up
# As on a usual Linux host: few descriptors by default, many on request.
ulimit -H -n 524288
if [ -n "$SHARE" ]; then
    mkdir -p "$SHARE"
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share "$SHARE" || fail "9p"
fi
# Every multicast group goes out of the first interface unless told otherwise,
# as on the box.
if [ -n "$ADDRESS" ]; then
    ip addr add "$ADDRESS" dev eth0 && ip link set eth0 up &&
        ip route add 224.0.0.0/4 dev eth0 || fail "address $ADDRESS"
fi
echo "@@emulated-player: up $(cut -d' ' -f1 /proc/uptime)"

if [ "$MODE" = command ]; then
    sh /etc/player.command
    echo "@@emulated-player: exit status $?"
    poweroff -f
fi

# Serving: the control agent listens on its own network (a namespace of its
# own, holding the last card), so the player's programs never see it.
for card in /sys/class/net/*; do
    if [ "$(cat "$card/address")" = "$CONTROL_MAC" ]; then control=${card##*/}; fi
done
[ -n "$control" ] || fail "no control card"
touch /run/player-net /run/control-net
mount --bind /proc/self/ns/net /run/player-net || fail "player namespace"
unshare --net=/run/control-net true || fail "control namespace"
nsenter -n/run/control-net sleep 60 &
holder=$!
while [ "$(readlink /proc/$holder/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do
    usleep 10000
done
ip link set "$control" netns $holder || fail "control card"
kill $holder
nsenter -n/run/control-net sh -c "ip link set lo up && ip link set $control name control &&
    ip addr add $CONTROL_GUEST/30 dev control && ip link set control up &&
    arp -i control -s $CONTROL_HOST $CONTROL_HOST_MAC" || fail "control link"
cat /proc/sys/net/ipv4/conf/all/rp_filter /proc/sys/net/ipv4/conf/default/rp_filter \
    > /run/rp_filter
# A second way in that needs neither the network nor the agent: the harness
# asks through the second serial port why the agent does not answer.
stty -F /dev/ttyS1 115200 raw -echo && /sbin/debug </dev/ttyS1 >/dev/ttyS1 2>&1 &
echo "@@emulated-player: ready"
# Each connection forks an agent; the init process stays the listener. Its
# children start with default signal dispositions (nothing here runs in the
# background of a shell, which would ignore SIGINT for them).
exec nsenter -n/run/control-net nc -ll -p $CONTROL_PORT -e /sbin/agent
"""

AGENT = r"""#!/bin/sh
# One request per connection, named by its first line; it runs in the
# player's network namespace.
exec 2>&1
read -r verb rest
case "$verb" in
run)
    exec nsenter -n/run/player-net sh -c "$rest" ;;
connect)
    set -- $rest
    exec nsenter -n/run/player-net nc "$1" "$2" ;;
*)
    echo "agent: unknown request '$verb'"
    exit 2 ;;
esac
"""

# One command line at a time from the second serial port, each answered with
# its output and a last line "@@debug <token> <status>" (the token is the
# line's first word).
DEBUG = r"""#!/bin/sh
while read -r token line; do
    sh -c "$line" </dev/null 2>&1
    echo "@@debug $token $?"
done
"""

# busybox's ip names no veth peer and reads no batch file: this makes the
# pair, then renames the peer, so that test programs can say `ip link add A
# type veth peer name B`, and runs a batch file line by line.
IP = r"""#!/bin/sh
if [ "$1" = "-batch" ] && [ $# -eq 2 ]; then
    while read -r line; do
        [ -z "$line" ] || /sbin/ip $line || exit
    done < "$2"
    exit 0
fi
if [ "$1 $2" = "link add" ] && [ "$4 $5 $6 $7" = "type veth peer name" ] && [ $# -eq 8 ]; then
    busybox ip link add "$3" type veth || exit
    peer=$(busybox ip link show dev "$3" | sed -n "1s/^[0-9]*: [^@]*@\([^:]*\):.*/\1/p")
    exec busybox ip link set dev "$peer" name "$8"
fi
exec busybox ip "$@"
"""


def _interpreter_and_needed(path):
    program = subprocess.run([READELF, "-lW", path], capture_output=True, text=True)
    dynamic = subprocess.run([READELF, "-dW", path], capture_output=True, text=True)
    if program.returncode != 0 or dynamic.returncode != 0:
        raise PlayerError("%s cannot read %s: %s" % (READELF, path, program.stderr))
    interpreter = re.search(r"Requesting program interpreter: ([^\]]+)\]", program.stdout)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic.stdout)
    return (interpreter.group(1) if interpreter else None), needed


def _libraries(binaries, sysroot=SYSROOT):
    """{path in the machine: host path} of the loader and libraries the
    binaries need, taken from the cross toolchain's sysroot."""
    wanted = {}
    queue = list(binaries)
    seen = set()
    while queue:
        path = queue.pop()
        if path in seen:
            continue
        seen.add(path)
        interpreter, needed = _interpreter_and_needed(path)
        if interpreter:
            host = os.path.join(sysroot, "lib", os.path.basename(interpreter))
            wanted[interpreter] = os.path.realpath(host)
        for name in needed:
            host = os.path.join(sysroot, "lib", name)
            if not os.path.exists(host):
                raise PlayerError("%s needs %s, which is not in %s" % (path, name, sysroot))
            wanted["/lib/" + name] = os.path.realpath(host)
            queue.append(os.path.realpath(host))
    return wanted


def build_initramfs(folder, cache, binaries, config, command=None):
    """Writes folder/initramfs.cpio: busybox, the modules, /init and the
    agent, the binaries at their own absolute paths and the libraries they
    need. Returns its path and the {machine path: host path} of the libraries."""
    stage = os.path.join(folder, "root")
    for sub in ("bin", "sbin", "lib/modules", "etc", "proc", "sys", "dev", "tmp", "run"):
        os.makedirs(os.path.join(stage, sub), exist_ok=True)
    shutil.copy(os.path.join(cache, "busybox"), os.path.join(stage, "bin", "busybox"))
    for module in MODULES:
        shutil.copy(os.path.join(cache, "modules", module + ".ko"),
                    os.path.join(stage, "lib", "modules", module + ".ko"))
    for name, text in (("init", INIT), ("sbin/agent", AGENT), ("sbin/debug", DEBUG),
                       ("sbin/ip", IP)):
        with open(os.path.join(stage, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(stage, name), 0o755)
    settings = dict(config, MODULES=" ".join(MODULES), CONTROL_MAC=CONTROL_MAC,
                    CONTROL_GUEST=CONTROL_GUEST, CONTROL_PORT=str(CONTROL_PORT),
                    CONTROL_HOST=CONTROL_HOST, CONTROL_HOST_MAC=CONTROL_HOST_MAC)
    with open(os.path.join(stage, "etc", "player.conf"), "w") as f:
        for key, value in sorted(settings.items()):
            f.write("%s=%s\n" % (key, shlex.quote(value)))
    if command is not None:
        with open(os.path.join(stage, "etc", "player.command"), "w") as f:
            f.write(command + "\n")
    binaries = [os.path.abspath(b) for b in binaries]
    libraries = _libraries(binaries)
    for inside, host in list(libraries.items()) + [(b, b) for b in binaries]:
        target = os.path.join(stage, inside.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(host, target)
    archive = os.path.join(folder, "initramfs.cpio")
    listing = subprocess.run(["find", "."], cwd=stage, capture_output=True, check=True).stdout
    with open(archive, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=stage,
                       input=listing, stdout=out, check=True)
    shutil.rmtree(stage)
    return archive, libraries


# --- host-side network --------------------------------------------------------

def _remove_stale():
    """Removes what runs that are gone left behind (a run killed outright
    cannot clean up): namespaces em<pid>_* and share folders /tmp/em<pid>_*."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        match = re.match(r"em(\d+)_", name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        match = re.match(r"em(\d+)_", name)
        if match and not os.path.exists("/proc/" + match.group(1)):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def _ip(namespace, *words, check=True):
    return subprocess.run(["ip", "-n", namespace] + list(words), capture_output=True,
                          text=True, check=check)


class _Inside:
    """Context manager: sockets made inside belong to the given namespace."""

    def __init__(self, namespace):
        self.namespace = namespace

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.namespace, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.namespace)
        finally:
            os.close(fd)

    def __exit__(self, *exc):
        try:
            if _libc.setns(self.home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(self.home)


def _process_state(pid):
    """A host process's state, CPU time and its threads' states."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tick = os.sysconf("SC_CLK_TCK")
        threads = []
        for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                name, rest = f.read().split(" (", 1)[1].rsplit(")", 1)
            threads.append("%s %s" % (name, rest.split()[0]))
        return "state %s, %.1f s user and %.1f s system CPU; threads: %s" % (
            fields[0], int(fields[11]) / tick, int(fields[12]) / tick, ", ".join(threads))
    except (OSError, ValueError, IndexError) as error:
        return "unreadable (%s)" % error


_TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2",
               6: "TIME_WAIT", 7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN",
               11: "CLOSING"}


def _proc_net_address(text):
    """An address:port of /proc/net/tcp or tcp6 (words in the machine's
    byte order, little-endian) as text."""
    host, port = text.split(":")
    raw = b"".join(bytes.fromhex(host[k:k + 8])[::-1] for k in range(0, len(host), 8))
    if len(raw) == 16 and raw[:12] == bytes(10) + b"\xff\xff":
        raw = raw[12:]
    return "%s:%d" % (socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6,
                                       raw), int(port, 16))


def _readable_netstat(text):
    """The machine's /proc/net/tcp lines as addresses, state and queues (a
    listener's receive queue is its backlog of connections not accepted), a
    card's /proc/net/dev line as its counters, and the TcpExt counters as
    those that are not zero."""
    out = []
    tcpext = []
    closed = 0
    for line in text.splitlines():
        fields = line.split()
        if len(fields) > 4 and re.match(r"[0-9A-F]+:[0-9A-F]{4}$", fields[1]):
            state = _TCP_STATES.get(int(fields[3], 16), fields[3])
            closed += state == "TIME_WAIT"
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            if state != "TIME_WAIT":
                out.append("tcp %s %s %s, send queue %d, receive queue %d" % (
                    _proc_net_address(fields[1]), _proc_net_address(fields[2]), state, tx, rx))
        elif len(fields) == 17 and fields[0].endswith(":") and fields[1].isdigit():
            out.append("card %s received %s packets (%s errors, %s dropped), sent %s packets "
                       "(%s errors, %s dropped)" % (fields[0][:-1], fields[2], fields[3],
                                                    fields[4], fields[10], fields[11], fields[12]))
        elif fields[:1] == ["TcpExt:"]:
            tcpext.append(fields[1:])
        elif fields[:1] != ["sl"]:
            out.append(line)
    out.append("tcp connections in TIME_WAIT: %d" % closed)
    if len(tcpext) == 2:
        counts = ["%s %s" % pair for pair in zip(*tcpext) if pair[1] != "0"]
        out.append("TcpExt counters not zero: " + (", ".join(counts) or "none"))
    return "\n".join(out)


def _die_with_parent():
    # The machine must not outlive whoever started it, even one killed
    # outright (a test runner's time-out).
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    os.setpgrp()


# --- the machine --------------------------------------------------------------

class Machine:
    """One emulated player.

    links: how many network cards the player has for its networks (eth0,
    eth1, ...). On the host each is a tap joined to a bridge br<k> in the
    machine's namespace (`namespace`), where veth pairs from other namespaces
    can join it (see add_port).

    command: run this shell command once booted, then power off (see
    wait()); without it the machine serves its control agent: run(),
    spawn() and connect() act inside it.

    share: a host folder the machine mounts at the same path (9p).
    """

    _counter = 0

    def __init__(self, binaries=(), links=1, command=None, address=None, share=None,
                 memory=128, console=None, boot_timeout=180, cache=CACHE):
        Machine._counter += 1
        self.name = "em%d_%d" % (os.getpid(), Machine._counter)
        self.binaries = [os.path.abspath(b) for b in binaries]
        self.links = links
        self.command = command
        self.address = address
        self.share = share
        self.memory = memory
        self.console = console if console is not None else sys.stderr
        self.boot_timeout = boot_timeout
        self.cache = cache
        self.namespace = None
        self.process = None
        self.folder = None
        self.boot_seconds = None
        self.status = None
        self._ready = threading.Event()
        self._ended = threading.Event()
        self._failure = None
        self._closed = False
        self._lines = []

    # start and stop

    def start(self):
        _remove_stale()
        fetch(self.cache)
        atexit.register(self.close)
        self.folder = tempfile.mkdtemp(prefix=self.name + "_")
        config = {"MODE": "command" if self.command is not None else "serve",
                  "SHARE": self.share or "", "ADDRESS": self.address or ""}
        archive, self.libraries = build_initramfs(self.folder, self.cache, self.binaries,
                                                  config, self.command)
        self.namespace = self.name
        subprocess.run(["ip", "netns", "add", self.namespace], check=True)
        _ip(self.namespace, "link", "set", "lo", "up")
        # nohz=off: the idle processor keeps its periodic tick. Without it, an
        # idle machine once sat for over 10 s with the control card's
        # interrupt pending and unmasked at both interrupt controllers (QEMU's
        # monitor: pic0 irr=04 imr=e0 isr=00, the card's status 1), woken only
        # by the next interrupt of another device: the emulated processor
        # missed the wake-up of its `wait`. With the tick such a miss lasts
        # one tick (4 ms), not until the next timer of the machine's kernel.
        argv = ["qemu-system-mipsel", "-M", "malta", "-cpu", "24Kf", "-m", str(self.memory),
                "-nographic", "-no-reboot", "-vga", "none",
                "-kernel", os.path.join(self.cache, "vmlinuz"), "-initrd", archive,
                "-append", "console=ttyS0 quiet panic=1 nohz=off"]
        cards = [("tap%d" % k, "52:54:00:be:ac:%02x" % k) for k in range(self.links)]
        if self.command is None:
            cards.append(("control", CONTROL_MAC))
        for k, (tap, mac) in enumerate(cards):
            _ip(self.namespace, "tuntap", "add", "mode", "tap", "name", tap)
            # The player's networks use the board's own card; the control
            # link a virtio card, which keeps up with any rate of requests.
            device = "virtio-net-pci" if tap == "control" else "pcnet"
            argv += ["-netdev", "tap,id=n%d,ifname=%s,script=no,downscript=no" % (k, tap),
                     "-device", "%s,netdev=n%d,romfile=,mac=%s" % (device, k, mac)]
            _ip(self.namespace, "link", "set", tap, "up")
        for k in range(self.links):
            # A bridge per card: the card's network, which veths can join.
            # Without snooping it floods multicast to every port, as a plain
            # switch does.
            bridge = "br%d" % k
            _ip(self.namespace, "link", "add", bridge, "type", "bridge", "forward_delay", "0",
                "mcast_snooping", "0")
            _ip(self.namespace, "link", "set", "tap%d" % k, "master", bridge)
            _ip(self.namespace, "link", "set", bridge, "up")
        if self.command is None:
            _ip(self.namespace, "addr", "add", CONTROL_HOST + "/30", "dev", "control")
            # Fixed neighbours on both ends: a machine slowed down by a busy
            # host may answer address resolution too late, and the agent
            # would then look unreachable in the middle of a test.
            _ip(self.namespace, "link", "set", "control", "address", CONTROL_HOST_MAC)
            _ip(self.namespace, "neigh", "replace", CONTROL_GUEST, "lladdr", CONTROL_MAC,
                "dev", "control", "nud", "permanent")
        if self.command is None:
            # The console, then the port that init serves the debug shell on.
            argv += ["-serial", "stdio", "-serial",
                     "unix:%s,server=on,wait=off" % os.path.join(self.folder, "debug"),
                     "-monitor", "unix:%s,server=on,wait=off" % os.path.join(self.folder,
                                                                            "monitor")]
        if self.share:
            argv += ["-fsdev", "local,id=share,path=%s,security_model=none" % self.share,
                     "-device", "virtio-9p-pci,fsdev=share,mount_tag=share"]
        began = time.monotonic()
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace] + argv,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        threading.Thread(target=self._read_console, daemon=True).start()
        if self.command is None:
            self._ready.wait(self.boot_timeout)
            if not self._ready.is_set():
                why = self._why()
                self.close()
                raise PlayerError("the machine did not come up within %d s%s"
                                  % (self.boot_timeout, why))
            # The marker comes just before the listener starts.
            deadline = time.monotonic() + 30
            while True:
                try:
                    self.run("true", timeout=10)
                    break
                except PlayerError as error:
                    if not isinstance(error.__cause__, ConnectionRefusedError):
                        raise
                    if time.monotonic() > deadline:
                        raise PlayerError("the agent did not listen within 30 s%s"
                                          % self._why()) from error
                    time.sleep(0.05)
            self.boot_seconds = time.monotonic() - began
        return self

    def _why(self):
        tail = "".join(self._lines[-20:])
        return (": %s" % self._failure if self._failure else "") + self.diagnosis() + (
            "\nlast console lines:\n" + tail if tail else "")

    def debug(self, script, timeout=20):
        """Runs a shell command line in the machine (its player namespace)
        through the second serial port, which needs neither the network nor
        the agent; returns (status, output with stderr merged)."""
        Machine._counter += 1
        token = "t%d" % Machine._counter
        if "\n" in script:
            raise ValueError("one line only")
        deadline = time.monotonic() + timeout
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(os.path.join(self.folder, "debug"))
            sock.sendall(("%s %s\n" % (token, script)).encode())
            output = b""
            end = re.compile(rb"@@debug %s (\d+)\n" % token.encode())
            while not end.search(output):
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                chunk = sock.recv(65536)
                if not chunk:
                    raise OSError("the debug port closed")
                output += chunk
        match = end.search(output)
        # Output of an earlier command that timed out may come first.
        start = output.rfind(b"@@debug ", 0, match.start())
        start = output.index(b"\n", start) + 1 if start >= 0 else 0
        return int(match.group(1)), output[start:match.start()].decode("utf-8", "replace")

    def monitor(self, command, timeout=5):
        """The answer of QEMU's monitor to one command (its view of the
        machine, which needs nothing of the guest)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(os.path.join(self.folder, "monitor"))
            answers = []
            for line in ("", command + "\n"):
                sock.sendall(line.encode())
                answer = b""
                while not answer.endswith(b"(qemu) "):
                    chunk = sock.recv(65536)
                    if not chunk:
                        raise OSError("the monitor closed")
                    answer += chunk
                answers.append(answer)
        # The monitor echoes the command as it is typed, with terminal codes.
        text = answers[1].decode("utf-8", "replace").replace("\r", "")
        return text[text.rfind("\x1b[K") + 3:-len("(qemu) ")].strip()

    def diagnosis(self):
        """What tells a broken harness from a broken program when the agent
        fails: the emulator process and what QEMU's monitor sees (interrupt
        controller, virtio cards), the host side of the control link, and
        from inside the machine, asked over the debug port, its processes,
        where the listener waits, its interrupt counts and the guest side of
        the control link."""
        lines = ["", "--- the machine's state ---"]
        process = self.process
        if process is None:
            return "\n".join(lines + ["the emulator was not started"])
        running = process.poll() is None
        if not running:
            lines.append("emulator (pid %d) ended with status %s" % (process.pid, process.poll()))
        else:
            lines.append("emulator (pid %d): %s" % (process.pid, _process_state(process.pid)))
        if running and self.command is None:
            try:
                lines.append("QEMU: " + self.monitor("info status"))
                lines.append("QEMU, interrupt controllers (elcr: level-triggered lines):\n"
                             + self.monitor("info pic"))
                for path, kind in re.findall(r"(/machine/\S+) \[([\w-]+)\]",
                                             self.monitor("info virtio")):
                    isr = re.search(r"isr:\s*(\d+)", self.monitor("info virtio-status " + path))
                    lines.append("QEMU, %s card: interrupt status %s (not 0: not yet served)"
                                 % (kind, isr.group(1) if isr else "unknown"))
            except OSError as error:
                lines.append("QEMU: no answer on the monitor (%s)" % error)
        if self.namespace and self.command is None:
            for words in (["ip", "-s", "link", "show", "dev", "control"],
                          ["ip", "neigh", "show", "dev", "control"],
                          ["ss", "-tano", "dst", CONTROL_GUEST]):
                result = subprocess.run(["ip", "netns", "exec", self.namespace] + words,
                                        capture_output=True, text=True)
                lines.append("host: %s:\n%s" % (" ".join(words),
                                                 (result.stdout + result.stderr).rstrip()))
        if running and self.command is None and self._ready.is_set() and not self._failure:
            # Kernel threads and this script's own processes left out.
            script = ("echo uptime, idle: $(cat /proc/uptime), load: $(cat /proc/loadavg); "
                      "ps -o pid,ppid,stat,rss,args | grep -v -e ' \\[[^ ]*\\]$' "
                      "-e \"^ *$$ \" -e \"^ *[0-9]* *$$ \"; "
                      "echo 'the listener (pid 1) waits in:'; cat /proc/1/stack; "
                      "grep -e CPU -e XT-PIC /proc/interrupts; "
                      "nsenter -n/run/control-net sh -c 'ip link show dev control; "
                      "grep control: /proc/net/dev; ip neigh show dev control; "
                      "cat /proc/net/tcp /proc/net/tcp6; grep ^TcpExt: /proc/net/netstat'")
            try:
                status, output = self.debug(script)
                try:
                    output = _readable_netstat(output)
                except ValueError:
                    pass
                lines.append("machine (asked over the debug port, status %d):\n%s"
                             % (status, output.rstrip()))
            except OSError as error:
                lines.append("machine: no answer on the debug port (%s)" % error)
        return "\n".join(lines)

    def _read_console(self):
        for raw in iter(self.process.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").replace("\r", "")
            self._lines.append(line)
            del self._lines[:-200]
            if line.startswith(MARK):
                word = line[len(MARK):].strip()
                if word == "ready":
                    self._ready.set()
                elif word.startswith("exit status "):
                    self.status = int(word.split()[-1])
                elif word.startswith("failed: "):
                    self._failure = word
                    self._ready.set()
                elif word.startswith("up "):
                    self.guest_uptime_at_start = float(word.split()[1])
            if self.console:
                try:
                    self.console.write(line)
                    self.console.flush()
                except (OSError, ValueError):
                    pass
        self._ended.set()
        self._ready.set()

    def wait(self, timeout):
        """Waits for the machine to power off; returns the command's exit
        status (None when it had none or the time ran out)."""
        self._ended.wait(timeout)
        if not self._ended.is_set():
            return None
        self.process.wait()
        return self.status

    def poweroff(self, timeout=30):
        if self.process is None or self.process.poll() is not None:
            return
        # Through the debug port, which works even when the agent does not.
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
                sock.settimeout(5)
                sock.connect(os.path.join(self.folder, "debug"))
                sock.sendall(b"off poweroff -f\n")
        except OSError:
            pass
        self._ended.wait(timeout)

    def close(self):
        if self._closed:
            return
        self._closed = True
        if self.process is not None:
            if self.process.poll() is None and self._ready.is_set() and self.command is None:
                self.poweroff(timeout=15)
            if self.process.poll() is None:
                self.process.kill()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self.process.stdout.close()
        if self.namespace:
            subprocess.run(["ip", "netns", "del", self.namespace], capture_output=True)
            self.namespace = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # host-side network

    def add_port(self, link, namespace, name, address=None):
        """Joins network card `link` of the player to namespace `namespace`
        through a veth pair whose end there is called `name` (with `address`
        in CIDR form, if any). The pair goes when that namespace is deleted."""
        Machine._counter += 1
        outer = "ep%d_%d" % (os.getpid() % 100000, Machine._counter)
        subprocess.run(["ip", "link", "add", outer, "netns", self.namespace, "type", "veth",
                        "peer", "name", name, "netns", namespace], check=True)
        _ip(self.namespace, "link", "set", outer, "master", "br%d" % link)
        _ip(self.namespace, "link", "set", outer, "up")
        if address:
            _ip(namespace, "addr", "add", address, "dev", name)
        _ip(namespace, "link", "set", name, "up")
        return name

    def inside(self):
        """Sockets made inside this context manager are in the machine's
        host-side namespace (the bridges and the control link)."""
        return _Inside(self.namespace)

    # the control agent

    def request(self, line, timeout=30):
        """A connection to the agent that has sent one request line."""
        if self.process is None or self.process.poll() is not None:
            raise PlayerError("the emulated player is not running" + self._why())
        try:
            with self.inside():
                sock = socket.create_connection((CONTROL_GUEST, CONTROL_PORT), timeout=timeout)
        except OSError as error:
            state = "running" if self.process.poll() is None else "ended (%s)" % self.process.poll()
            # While booting, a refusal only means that the listener is not up
            # yet, and start() tries again.
            starting = self.boot_seconds is None and isinstance(error, ConnectionRefusedError)
            raise PlayerError("cannot reach the agent (%s; the machine has %s)%s"
                              % (error, state, "" if starting else self._why())) from error
        sock.sendall(line.encode() + b"\n")
        return sock

    def run(self, script, timeout=60):
        """Runs a shell command line in the player (its network namespace);
        returns (exit status, output with stderr merged)."""
        if "\n" in script:
            raise ValueError("one line only")
        sock = self.request("run ( %s ) </dev/null 2>&1; echo \"@@status $?\"" % script,
                            timeout=timeout)
        output = b""
        deadline = time.monotonic() + timeout
        with sock:
            while True:
                sock.settimeout(max(0.1, deadline - time.monotonic()))
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    raise PlayerError("the agent did not finish %r within %d s: %r%s"
                                      % (script, timeout, output[-500:], self._why()))
                if not chunk:
                    break
                output += chunk
        match = re.search(rb"@@status (\d+)\n?$", output)
        if not match:
            raise PlayerError("no status from %r: %r%s" % (script, output[-500:], self._why()))
        return int(match.group(1)), output[:match.start()]

    def check(self, script, timeout=60):
        status, output = self.run(script, timeout)
        if status != 0:
            raise PlayerError("in the emulated player, %r failed with %d: %s"
                              % (script, status, output.decode(errors="replace")))
        return output

    def spawn(self, argv, cwd=None, stdout="/dev/null", stderr="/dev/null", stdin="/dev/null"):
        """Starts a program in the player; returns a GuestProcess. The
        streams are paths in the machine (or None for a closed descriptor)."""
        return GuestProcess(self, argv, cwd, stdout, stderr, stdin)

    def connect(self, host, port, timeout=10):
        """A stream to host:port as seen from inside the player (relayed by
        the agent): what the socket sends and receives is what a client in
        the player would."""
        return self.request("connect %s %d" % (host, port), timeout=timeout)


def _redirect(fd, path):
    if path is None:
        return "%d<&-" % fd if fd == 0 else "%d>&-" % fd
    if path == "&1":
        return "%d>&1" % fd
    return "%d%s%s" % (fd, "<" if fd == 0 else ">", shlex.quote(path))


class GuestProcess:
    """A program running in the emulated player, with the interface of
    subprocess.Popen that the tests use: pid (the machine's), poll, wait,
    send_signal, kill, returncode, and stdout/stderr whose read() returns
    everything once the program has ended."""

    def __init__(self, machine, argv, cwd, stdout, stderr, stdin):
        self.machine = machine
        self.args = list(argv)
        self.returncode = None
        self._buffer = b""
        command = " ".join(shlex.quote(str(a)) for a in argv)
        # The inner shell says its pid, then becomes the program: a
        # foreground command, so its signals are at their defaults.
        inner = 'echo "@@pid $$"; exec %s %s %s %s' % (
            command, _redirect(0, stdin), _redirect(1, stdout), _redirect(2, stderr))
        line = "%ssh -c %s; echo \"@@status $?\"" % (
            ("cd %s && " % shlex.quote(cwd)) if cwd else "", shlex.quote(inner))
        self._sock = machine.request("run " + line)
        started = self._expect(rb"@@pid (\d+)\n", 30)
        if not started:
            raise PlayerError("the agent did not start %r within 30 s: %r%s"
                              % (self.args, self._buffer, machine._why()))
        self.pid = int(started.group(1))

    def _expect(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            match = re.search(pattern, self._buffer)
            if match:
                return match
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                match = re.search(pattern, self._buffer)
                if match:
                    return match
                raise PlayerError("the agent ended %r without a %s: %r%s"
                                  % (self.args, pattern, self._buffer, self.machine._why()))
            self._buffer += chunk

    def poll(self):
        if self.returncode is None:
            match = self._expect(rb"@@status (\d+)\n", 0.001)
            if match:
                self._set_status(int(match.group(1)))
        return self.returncode

    def _set_status(self, status):
        # The shell's status for a program ended by a signal is 128 + its number.
        self.returncode = -(status - 128) if status > 128 else status
        self._sock.close()

    def wait(self, timeout=None):
        if self.returncode is None:
            match = self._expect(rb"@@status (\d+)\n", 1e9 if timeout is None else timeout)
            if not match:
                raise subprocess.TimeoutExpired(self.args, timeout)
            self._set_status(int(match.group(1)))
        return self.returncode

    def send_signal(self, sig):
        if self.poll() is None:
            self.machine.run("kill -%d %d" % (int(sig), self.pid))

    def terminate(self):
        self.send_signal(signal.SIGTERM)

    def kill(self):
        self.send_signal(signal.SIGKILL)

    def proc_text(self, name):
        """The text of /proc/<pid>/<name> in the machine."""
        status, output = self.machine.run("cat /proc/%d/%s" % (self.pid, name))
        if status != 0:
            raise OSError("no /proc/%d/%s in the emulated player" % (self.pid, name))
        return output.decode()


# --- the script ---------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(
        description="Boots the emulated MIPS player, runs COMMAND in it and exits with its "
                    "status.")
    parser.add_argument("--binary", action="append", default=[],
                        help="a target program to carry into the machine (repeatable)")
    parser.add_argument("--address", default="198.51.100.10/24")
    parser.add_argument("--host-address", default="198.51.100.20/24")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--memory", type=int, default=128)
    parser.add_argument("--fetch", action="store_true",
                        help="only fetch the kernel and busybox into the cache")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    if options.fetch:
        fetch()
        return 0
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    missing = ("needs root for network namespaces" if os.geteuid() != 0 else
               "needs qemu-system-mipsel (scripts/bootstrap.sh installs it)"
               if shutil.which("qemu-system-mipsel") is None else None)
    if missing:
        # A test runner skips on 77; under CI a missing capability is a failure.
        _log(missing)
        return 1 if os.environ.get("CI") == "true" else 77
    machine = Machine(options.binary, links=1, command=" ".join(command),
                      address=options.address, memory=options.memory, console=sys.stdout)

    def interrupted(signum, _frame):
        machine.close()
        sys.exit(128 + signum)

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)
    try:
        began = time.monotonic()
        machine.start()
        # The host side of the player's network, for control points.
        _ip(machine.namespace, "addr", "add", options.host_address, "dev", "br0")
        _ip(machine.namespace, "route", "add", "224.0.0.0/4", "dev", "br0")
        _log("network namespace %s (%s on br0)" % (machine.namespace, options.host_address))
        status = machine.wait(options.timeout)
        if status is None:
            _log("no exit status after %.0f s%s" % (
                time.monotonic() - began,
                "" if machine._ended.is_set() else ": timed out, powering off"))
            return 124 if not machine._ended.is_set() else 125
        _log("exit status %d after %.1f s" % (status, time.monotonic() - began))
        return status
    finally:
        machine.close()


if __name__ == "__main__":
    sys.exit(main())

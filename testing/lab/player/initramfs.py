"""The emulated player's first file system: busybox, the kernel's modules,
the machine's own scripts, the programs under test at their own absolute
paths and the C library's loader and libraries where a program needs them."""

import os
import re
import shlex
import shutil
import subprocess

from lab.player.base import PlayerError
from lab.player.cache import MODULES

SYSROOT = "/usr/mipsel-linux-gnu"
READELF = "mipsel-linux-gnu-readelf"

# The control link between the host and the machine's agent: a network of
# its own on both sides (a namespace on the host, a namespace in the machine),
# so that the player's programs never see its address.
CONTROL_HOST = "203.0.113.254"
CONTROL_GUEST = "203.0.113.253"
CONTROL_PORT = 7000
CONTROL_MAC = "52:54:00:be:ac:ff"
CONTROL_HOST_MAC = "52:54:00:be:ac:fe"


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

#!/bin/busybox sh
# busybox's sh is ash, which shellcheck checks as dash, its descendant:
# shellcheck shell=dash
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
# The settings (MODE, MODULES, SHARE, ADDRESS, the control link's), written
# by initramfs.py into the machine's file system: not a file of this folder.
# shellcheck source=/dev/null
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
printf '%b' "$(printf '\\%o\\%o' $((elcr & 255)) $((elcr >> 8)))" |
    dd of=/dev/port bs=1 seek=$((0x4d0)) 2>/dev/null
{ [ "$elcr" -ne 0 ] && [ "$(od -An -tu1 -j$((0x4d0)) -N2 /dev/port)" = \
    "$(printf '%4d%4d' $((elcr & 255)) $((elcr >> 8)))" ]; } ||
    fail "PCI interrupts level-triggered"
for module in $MODULES; do
    insmod "/lib/modules/$module.ko" || fail "insmod $module"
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
    { ip addr add "$ADDRESS" dev eth0 && ip link set eth0 up &&
        ip route add 224.0.0.0/4 dev eth0; } || fail "address $ADDRESS"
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
exec nsenter -n/run/control-net nc -ll -p "$CONTROL_PORT" -e /sbin/agent

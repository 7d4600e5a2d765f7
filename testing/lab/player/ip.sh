#!/bin/sh
# busybox's ip names no veth peer and reads no batch file: this makes the
# pair, then renames the peer, so that test programs can say `ip link add A
# type veth peer name B`, and runs a batch file line by line.
if [ "$1" = "-batch" ] && [ $# -eq 2 ]; then
    while read -r line; do
        # A batch line is the words of one ip command, split as the shell would.
        # shellcheck disable=SC2086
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

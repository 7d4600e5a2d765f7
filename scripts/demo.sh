#!/usr/bin/env bash
# Shows beacond being discovered: the daemon runs in a throwaway "player"
# network namespace, joined by a veth pair to a "control point" namespace, both
# on the documentation range 198.51.100.0/24. Nothing reaches the real network.
# Usage: scripts/demo.sh path/to/beacond
set -euo pipefail

beacond=$(realpath "${1:?usage: demo.sh path/to/beacond}")
[[ $(id -u) -eq 0 ]] || { echo "demo: needs root for network namespaces" >&2; exit 1; }

tag=demo$$
player=${tag}_player
cp=${tag}_cp
work=$(mktemp -d)
beacond_pid=
listener_pid=

cleanup() {
    trap - EXIT INT TERM HUP PIPE
    set +e  # a killed helper's status must not cut the clean-up short
    [[ -n $beacond_pid ]] && kill -INT "$beacond_pid" 2>/dev/null && wait "$beacond_pid" 2>/dev/null
    [[ -n $listener_pid ]] && kill "$listener_pid" 2>/dev/null && wait "$listener_pid" 2>/dev/null
    ip netns del "$player" 2>/dev/null || true
    ip netns del "$cp" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM HUP PIPE

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

ip netns add "$player"
ip netns add "$cp"
ip link add "${tag}a" netns "$player" type veth peer name "${tag}b" netns "$cp"
ip -n "$player" link set lo up
ip -n "$cp" link set lo up
ip -n "$player" addr add 198.51.100.10/24 dev "${tag}a"
ip -n "$cp" addr add 198.51.100.20/24 dev "${tag}b"
ip -n "$player" link set "${tag}a" up
ip -n "$cp" link set "${tag}b" up
for ns in "$player" "$cp"; do
    dev=${tag}a
    [[ $ns == "$cp" ]] && dev=${tag}b
    ip -n "$ns" route add 239.0.0.0/8 dev "$dev"
done

step "player 198.51.100.10 (namespace $player), control point 198.51.100.20 (namespace $cp)"

# The control point listens to the SSDP group, so the byebye at the end shows.
cat > "$work/listen.py" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("239.255.255.250") + socket.inet_aton("198.51.100.20"))
while True:
    data, sender = s.recvfrom(5000)
    if b"NTS: ssdp:" in data:
        nts = [l for l in data.split(b"\r\n") if l.startswith(b"NTS:")][0].decode()
        nt = [l for l in data.split(b"\r\n") if l.startswith(b"NT:")][0].decode()
        print("  %-15s from %s  %s" % (nts[5:], sender[0], nt), flush=True)
PY
ip netns exec "$cp" python3 -u "$work/listen.py" > "$work/notify.log" &
listener_pid=$!
# Wait until the listener holds port 1900 before the daemon speaks.
for _ in $(seq 50); do
    ip netns exec "$cp" grep -q ':076C ' /proc/net/udp && break
    sleep 0.1
done

printf 'demo-player\n' > "$work/hostname"
step "starting beacond in the player namespace (host name file: demo-player)"
(cd "$work" && exec ip netns exec "$player" "$beacond") > "$work/beacond.out" &
beacond_pid=$!
sleep 1.5

step "announcements heard by the control point"
cat "$work/notify.log"

step "gssdp-discover -t upnp:rootdevice, from the control point"
ip netns exec "$cp" gssdp-discover -i "${tag}b" -t upnp:rootdevice -n 3 | sed 's/^/  /'

step "gssdp-discover -t ssdp:all, from the control point"
ip netns exec "$cp" gssdp-discover -i "${tag}b" -t ssdp:all -n 3 | sed 's/^/  /'

step "an M-SEARCH of our own: the reply names the description's LOCATION"
location=$(ip netns exec "$cp" python3 - <<'PY'
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.51.100.20", 0))
s.settimeout(3)
s.sendto(b"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
         b"MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n",
         ("239.255.255.250", 1900))
reply = s.recv(5000).decode()
print([l for l in reply.split("\r\n") if l.startswith("LOCATION:")][0].split(" ", 1)[1])
PY
)
echo "  LOCATION: $location"

step "the device description from $location (checked by xmllint)"
ip netns exec "$cp" curl -s -i "$location" > "$work/description"
sed -n '1,/^\r$/p' "$work/description" | sed 's/^/  /'
sed '1,/^\r$/d' "$work/description" | xmllint --format - | sed 's/^/  /'

step "the presentation URL ${location}web is redirected to the player's web interface"
ip netns exec "$cp" curl -s -i "${location}web" | sed 's/^/  /'

if [[ -t 0 ]]; then
    echo
    read -rp "beacond keeps running; press Enter to stop it with SIGINT (Ctrl-C ends the demo) " _
fi

step "SIGINT: beacond says byebye and exits"
seen=$(wc -l < "$work/notify.log")
kill -INT "$beacond_pid"
status=0
wait "$beacond_pid" || status=$?
beacond_pid=
sleep 0.5
tail -n +"$((seen + 1))" "$work/notify.log"
echo "  beacond exited with status $status"

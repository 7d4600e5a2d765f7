"""HTTP as a control point of a lab speaks it to beacond: the server's port,
and a GET of "/" timed from the connection to the server's close."""

import time


def http_get_seconds(lab, ns, address, timeout=5.0):
    """How long a GET of "/" takes from ns, from connecting to the server's
    close, and the answer's first line."""
    began = time.monotonic()
    conn = lab.tcp_connect(ns, address, timeout=timeout)
    answer = b""
    try:
        conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            answer += chunk
    finally:
        conn.close()
    return time.monotonic() - began, answer.split(b"\r\n", 1)[0]


def read_to_end(sock):
    """What the peer sends until it ends the connection (a reset counts as an end)."""
    received = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return received
        if not chunk:
            return received
        received += chunk


def listening_ports(lab, ns):
    """TCP ports in LISTEN state in namespace ns, from /proc/net/tcp."""
    table = lab.run(ns, ["cat", "/proc/net/tcp"], capture_output=True, check=True).stdout
    ports = []
    for line in table.decode().splitlines()[1:]:
        fields = line.split()
        if len(fields) > 3 and fields[3] == "0A":
            ports.append(int(fields[1].split(":")[1], 16))
    return ports


def http_port(lab, ns):
    """beacond's HTTP port in namespace ns (a listening TCP port from 50000 to
    64999, from /proc/net/tcp), or None while there is none."""
    return next((port for port in listening_ports(lab, ns) if 50000 <= port <= 64999), None)

"""What tells a broken harness from a broken program: the emulator's
process, and the machine's network state made readable."""

import os
import re
import socket


def process_state(pid):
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


def readable_netstat(text):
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

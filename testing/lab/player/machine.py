"""One emulated player: its boot, its control agent, its debug port, QEMU's
monitor, and the host side of its network cards."""

import atexit
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from lab.inside import Inside
from lab.player.base import CACHE, PlayerError
from lab.player.cache import fetch
from lab.player.diagnosis import process_state, readable_netstat
from lab.player.guest_process import GuestProcess
from lab.player.hostnet import die_with_parent, ip, remove_stale
from lab.player.initramfs import CONTROL_GUEST, CONTROL_HOST, CONTROL_HOST_MAC, CONTROL_MAC, \
    CONTROL_PORT, build_initramfs

MARK = "@@emulated-player:"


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
        remove_stale()
        fetch(self.cache)
        atexit.register(self.close)
        self.folder = tempfile.mkdtemp(prefix=self.name + "_")
        config = {"MODE": "command" if self.command is not None else "serve",
                  "SHARE": self.share or "", "ADDRESS": self.address or ""}
        archive, self.libraries = build_initramfs(self.folder, self.cache, self.binaries,
                                                  config, self.command)
        self.namespace = self.name
        subprocess.run(["ip", "netns", "add", self.namespace], check=True)
        ip(self.namespace, "link", "set", "lo", "up")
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
            ip(self.namespace, "tuntap", "add", "mode", "tap", "name", tap)
            # The player's networks use the board's own card; the control
            # link a virtio card, which keeps up with any rate of requests.
            device = "virtio-net-pci" if tap == "control" else "pcnet"
            argv += ["-netdev", "tap,id=n%d,ifname=%s,script=no,downscript=no" % (k, tap),
                     "-device", "%s,netdev=n%d,romfile=,mac=%s" % (device, k, mac)]
            ip(self.namespace, "link", "set", tap, "up")
        for k in range(self.links):
            # A bridge per card: the card's network, which veths can join.
            # Without snooping it floods multicast to every port, as a plain
            # switch does.
            bridge = "br%d" % k
            ip(self.namespace, "link", "add", bridge, "type", "bridge", "forward_delay", "0",
                "mcast_snooping", "0")
            ip(self.namespace, "link", "set", "tap%d" % k, "master", bridge)
            ip(self.namespace, "link", "set", bridge, "up")
        if self.command is None:
            ip(self.namespace, "addr", "add", CONTROL_HOST + "/30", "dev", "control")
            # Fixed neighbours on both ends: a machine slowed down by a busy
            # host may answer address resolution too late, and the agent
            # would then look unreachable in the middle of a test.
            ip(self.namespace, "link", "set", "control", "address", CONTROL_HOST_MAC)
            ip(self.namespace, "neigh", "replace", CONTROL_GUEST, "lladdr", CONTROL_MAC,
                "dev", "control", "nud", "permanent")
        if self.command is None:
            # The console, then the port that init serves the debug shell on.
            argv += ["-serial", "stdio", "-serial",
                     "unix:%s,server=on,wait=off" % os.path.join(self.folder, "debug"),
                     "-monitor",
                     "unix:%s,server=on,wait=off" % os.path.join(self.folder, "monitor")]
        if self.share:
            argv += ["-fsdev", "local,id=share,path=%s,security_model=none" % self.share,
                     "-device", "virtio-9p-pci,fsdev=share,mount_tag=share"]
        began = time.monotonic()
        self.process = subprocess.Popen(["ip", "netns", "exec", self.namespace] + argv,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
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
            lines.append("emulator (pid %d): %s" % (process.pid, process_state(process.pid)))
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
                    output = readable_netstat(output)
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
        ip(self.namespace, "link", "set", outer, "master", "br%d" % link)
        ip(self.namespace, "link", "set", outer, "up")
        if address:
            ip(namespace, "addr", "add", address, "dev", name)
        ip(namespace, "link", "set", name, "up")
        return name

    def inside(self):
        """Sockets made inside this context manager are in the machine's
        host-side namespace (the bridges and the control link)."""
        return Inside(self.namespace)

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

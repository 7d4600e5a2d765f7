"""A program running in the emulated player, as a Popen."""

import re
import shlex
import signal
import socket
import subprocess
import time

from lab.player.base import PlayerError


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

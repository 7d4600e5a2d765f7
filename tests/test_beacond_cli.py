"""beacond's command line, host-name file and stop, run as a whole program."""

import os
import re
import signal
import tempfile
import threading
import unittest

from lab import daemon, http_peer, netns, programs

USAGE = (b"\nUsage : <program> [--port port] [--help]\n"
         b"\nprogram            : \"%s\""
         b"\n--port port        : server Port Number (default=8088)"
         b"\n--help             : show this usage\n")


def usage_for(program):
    return USAGE.replace(b"%s", program.encode())


class CommandLine(unittest.TestCase):
    """Options are scanned before anything touches the network; still, every
    run happens inside a namespace of its own."""

    @classmethod
    def setUpClass(cls):
        programs.need_lab()
        cls.lab = netns.Lab()
        cls.ns = cls.lab.ns("cli")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def run_beacond(self, *args):
        argv = programs.program(os.path.abspath(programs.BEACOND), *args)
        return self.lab.run(self.ns, argv, capture_output=True, timeout=60,
                            cwd=tempfile.mkdtemp(prefix="beacond-cli-"))

    def test_usage_cases(self):
        program = os.path.abspath(programs.BEACOND)
        cases = [
            (["--help"], 0),
            (["--port"], 1),                    # a value is missing
            (["--port", "9000", "--help"], 0),  # the default is shown all the same
            (["-v", "--help"], 0),              # unknown options are skipped
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = self.run_beacond(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stdout, usage_for(program))
                self.assertEqual(result.stderr, b"")

    def test_port_swallows_help_as_its_value(self):
        # "--help" is consumed as the port value: no usage, the daemon runs.
        proc = daemon.start_beacond(self.lab, self.ns, ["--port", "--help"])
        daemon.wait_until_running(self.lab, self.ns, proc)
        self.assertIsNone(proc.poll())
        self.assertEqual(self.lab.stop(proc), 0)
        self.assertNotIn(b"Usage", proc.stdout.read())

    def test_options_are_case_sensitive(self):
        proc = daemon.start_beacond(self.lab, self.ns, ["--PORT", "--Help"])
        daemon.wait_until_running(self.lab, self.ns, proc)
        self.assertIsNone(proc.poll())
        self.assertEqual(self.lab.stop(proc), 0)
        self.assertEqual(proc.stdout.read(), b"")


DEFAULT_NAME = "Media Server (zenKite Lite)"


def beside(target_name, make_target):
    """Makes the target beside "hostname" and "hostname" a symbolic link to it."""
    def make(path):
        target = os.path.join(os.path.dirname(path), target_name)
        make_target(target)
        os.symlink(target, path)
    return make


def regular_file(content):
    def make(path):
        with open(path, "wb") as f:
            f.write(content)
    return make


class HostNameFile(unittest.TestCase):
    """What the daemon prints for each "hostname" file, the friendly name its
    description shows, and that SIGINT ends it with status 0."""

    @classmethod
    def setUpClass(cls):
        programs.need_lab()
        cls.lab = netns.Lab()
        cls.ns = cls.lab.ns("host")
        # An address of its own gives the device its identity and description.
        cls.peer = cls.lab.ns("peer")
        cls.lab.link(cls.ns, "198.51.100.10/24", cls.peer, "198.51.100.20/24")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def printed_for(self, content, make=None):
        cwd = tempfile.mkdtemp(prefix="beacond-host-")
        path = os.path.join(cwd, "hostname")
        if make is not None:
            make(path)
        elif content is not None:
            with open(path, "wb") as f:
                f.write(content)
        proc = daemon.start_beacond(self.lab, self.ns, cwd=cwd)
        try:
            daemon.wait_until_running(self.lab, self.ns, proc)
            self.friendly_name = self.friendly_name_of()
        finally:
            status = self.lab.stop(proc)
        self.assertEqual(status, 0, proc.stderr.read())
        return proc.stdout.read()

    def friendly_name_of(self):
        """The friendly name in the description of the daemon running in the namespace."""
        ports = programs.wait_for(lambda: [p for p in http_peer.listening_ports(self.lab, self.ns)
                                           if 50000 <= p <= 64999], 20)
        self.assertEqual(len(ports), 1)
        conn = self.lab.tcp_connect(self.peer, ("198.51.100.10", ports[0]), timeout=10)
        try:
            conn.sendall(b"GET / HTTP/1.0\r\n\r\n")
            answer = http_peer.read_to_end(conn)
        finally:
            conn.close()
        found = re.search(rb"<friendlyName>(.*)</friendlyName>", answer)
        self.assertIsNotNone(found, answer)
        return found.group(1).decode()

    def test_host_name_cases(self):
        cases = [
            (b"box\n", b"box"),
            (b"box", b"bo"),                 # the last byte is always dropped
            (b"\n", b""),                    # empty name: the default is used, nothing printed
            (b"(none)\n", b"(none)"),        # printed, then replaced by the default
            (b"a" * 78 + b"\n", b"a" * 78),  # 79 bytes: the longest usable file
            (b"a" * 79 + b"\n", b""),        # 80 bytes: refused
            (b"", b""),                      # empty file
            (None, b""),                     # no file
            (b"two words\r\n", b"two words\r"),  # only the last byte goes
        ]
        for content, printed in cases:
            with self.subTest(content=content):
                self.assertEqual(self.printed_for(content), printed)

    def test_fifo_does_not_block_start_up(self):
        self.assertEqual(self.printed_for(None, os.mkfifo), b"")
        self.assertEqual(self.friendly_name, DEFAULT_NAME)

    def test_directory_is_refused(self):
        self.assertEqual(self.printed_for(None, os.mkdir), b"")
        self.assertEqual(self.friendly_name, DEFAULT_NAME)

    def test_symbolic_links_count_as_what_they_name(self):
        cases = [
            ("a regular file", beside("name", regular_file(b"box\n")), b"box",
             "box (zenKite Lite)"),
            ("a FIFO", beside("fifo", os.mkfifo), b"", DEFAULT_NAME),
            ("a directory", beside("dir", os.mkdir), b"", DEFAULT_NAME),
            ("a device", lambda path: os.symlink("/dev/null", path), b"", DEFAULT_NAME),
            ("nothing", lambda path: os.symlink("missing", path), b"", DEFAULT_NAME),
        ]
        for name, make, printed, friendly_name in cases:
            with self.subTest(name):
                self.assertEqual(self.printed_for(None, make), printed)
                self.assertEqual(self.friendly_name, friendly_name)

    def test_fifo_is_never_opened(self):
        # A writer waits in open() until the FIFO is opened for reading: had
        # the daemon opened it, the writer would have gone on.
        cwd = tempfile.mkdtemp(prefix="beacond-host-")
        path = os.path.join(cwd, "hostname")
        os.mkfifo(path)
        writer_went_on = threading.Event()

        def writer():
            os.close(os.open(path, os.O_WRONLY))
            writer_went_on.set()

        thread = threading.Thread(target=writer, daemon=True)
        thread.start()
        try:
            proc = daemon.start_beacond(self.lab, self.ns, cwd=cwd)
            self.addCleanup(self.lab.stop, proc)
            daemon.wait_until_running(self.lab, self.ns, proc)
            self.assertFalse(writer_went_on.wait(0.5), "the daemon opened the FIFO")
            self.assertEqual(self.lab.stop(proc), 0)
            self.assertEqual(proc.stdout.read(), b"")
        finally:
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # lets the writer go
            thread.join(5)
            os.close(reader)


class StandardDescriptors(unittest.TestCase):
    """A daemon started with descriptors 0 and 2 closed (as by a careless
    start-up script) still serves every connection."""

    @classmethod
    def setUpClass(cls):
        programs.need_lab()

    def test_serves_with_closed_standard_descriptors(self):
        with netns.Lab() as lab:
            ns = lab.ns("fds")

            proc = daemon.start_beacond(lab, ns, hostname=b"box\n", stdin=None, stderr=None,
                                        closed=(0, 2))
            daemon.wait_until_running(lab, ns, proc)
            if not programs.UNDER_EMULATOR:  # the emulator holds descriptors of its own
                self.assertEqual(os.readlink("/proc/%d/fd/0" % proc.pid), "/dev/null")
                self.assertEqual(os.readlink("/proc/%d/fd/2" % proc.pid), "/dev/null")
            ports = programs.wait_for(lambda: http_peer.listening_ports(lab, ns), 20)
            self.assertTrue(ports)
            for _ in range(8):
                conn = lab.tcp_connect(ns, ("127.0.0.1", ports[0]), timeout=10)
                conn.sendall(b"GET /web HTTP/1.0\r\n\r\n")
                answer = http_peer.read_to_end(conn)
                conn.close()
                self.assertTrue(answer.startswith(b"HTTP/1.0 302 Temporary Redirect\r\n"), answer)
            self.assertEqual(lab.stop(proc), 0)


class Stop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        programs.need_lab()

    def test_sigint_or_sigterm_ends_with_status_zero_and_a_second_is_harmless(self):
        cases = [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM),
                 (signal.SIGTERM, signal.SIGINT)]
        for first, second in cases:
            with self.subTest(first=first.name, second=second.name), netns.Lab() as lab:
                ns = lab.ns("stop")
                proc = daemon.start_beacond(lab, ns, hostname=b"box\n")
                daemon.wait_until_running(lab, ns, proc)
                proc.send_signal(first)
                proc.send_signal(second)
                self.assertEqual(proc.wait(timeout=20), 0)
                self.assertEqual(proc.stdout.read(), b"box")
                self.assertEqual(proc.stderr.read(), b"")


if __name__ == "__main__":
    programs.main()

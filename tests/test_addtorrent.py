"""Whole-program tests of addtorrent.

Runs the program in a sandbox of its own (lab.tools): a private mount
namespace with tmpfs over /tmp, /etc, /mnt and /opt, and a private network
namespace with only loopback, where an HTTP server of this script serves the
torrents that the real wget downloads. In the emulated player the server is
on the host side of the player's network and the wget is the machine's. A
stand-in client at the client's fixed path records its argument vector
(NUL-separated) and the torrent it was given.
"""

import http.server
import os
import subprocess
import threading
import time
import unittest

from lab import tools as sandbox
from lab.tools import box

ADDTORRENT = os.environ.get("ADDTORRENT", "")

CLIENT = "/mnt/kvr7302/bin/btcli"
STATE_DIR = "/opt/kvrhttpd/localhost.drives/HARD_DISK/.btpd"
DOWNLOAD_DIR = "/opt/kvrhttpd/localhost.drives/HARD_DISK/Download"
TEMPORARY = "/tmp/temp.torrent"
LOCK = "/tmp/temp.torrent.lock"
RECORDS = "/mnt/records"
FAKE_BIN = "/mnt/fake-bin"
TORRENT = b"d8:announce31:http://tracker.invalid/announce4:infod4:name1:xee"
# Served only after SLOW_DELAY seconds, each with its own content.
SLOW_TORRENTS = {
    "/slow-a.torrent": b"d8:announce31:http://tracker.invalid/announce4:infod4:name1:aee",
    "/slow-b.torrent": b"d8:announce31:http://tracker.invalid/announce4:infod4:name1:bee",
}
SLOW_DELAY = 1.0

# Records "$@" of its n-th call in <records>/<program>.argv.<n>, NUL-separated,
# keeps a copy of the torrent it was given, also per call in
# <records>/<program>.torrent.<n> (the stand-in wget writes one into its -O
# file instead) and then behaves as <records>/<program>.behaviour says:
# an exit code, or "kill".
STAND_IN = r"""#!/bin/sh
name=$(basename "$0")
records=%(records)s
calls=$(ls "$records" | grep -c "^$name\.argv\.")
printf '%%s\0' "$@" > "$records/$name.argv.$calls"
for last; do :; done
if [ "$name" = wget ]; then
    printf 'fake torrent' > "$2"
elif [ -f "$last" ]; then
    cat "$last" > "$records/$name.torrent"
    cat "$last" > "$records/$name.torrent.$calls"
fi
behaviour=$(cat "$records/$name.behaviour" 2>/dev/null || echo 0)
if [ "$behaviour" = kill ]; then
    kill -KILL $$
fi
exit "$behaviour"
"""


def add_argv(path):
    """What the client must receive after its own name."""
    return ["-d", STATE_DIR, "add", "-d", DOWNLOAD_DIR, path]


class TorrentServer(http.server.BaseHTTPRequestHandler):
    """Serves /good.torrent at once and the slow torrents late; everything else
    is missing. Counts requests, and how many slow ones wait at the same time."""

    requests = []
    slow_arrived = threading.Event()
    slow_lock = threading.Lock()
    slow_waiting = 0
    most_slow_waiting = 0

    @classmethod
    def reset(cls):
        cls.requests.clear()
        cls.slow_arrived.clear()
        cls.most_slow_waiting = 0

    def do_GET(self):
        cls = TorrentServer
        cls.requests.append(self.path)
        if self.path == "/good.torrent":
            self.send_torrent(TORRENT)
        elif self.path in SLOW_TORRENTS:
            with cls.slow_lock:
                cls.slow_waiting += 1
                cls.most_slow_waiting = max(cls.most_slow_waiting, cls.slow_waiting)
            cls.slow_arrived.set()
            time.sleep(SLOW_DELAY)
            # Counted out before the answer: its download cannot end earlier.
            with cls.slow_lock:
                cls.slow_waiting -= 1
            self.send_torrent(SLOW_TORRENTS[self.path])
        else:
            self.send_error(404)

    def send_torrent(self, content):
        self.send_response(200)
        self.send_header("Content-Type", "application/x-bittorrent")
        self.send_header("Content-Length", str(len(content)))
        self.end_headers()
        self.wfile.write(content)

    def log_message(self, *args):
        pass


def install_stand_in(path):
    box.shell("mkdir -p %s" % os.path.dirname(path))
    box.write_bytes(path, (STAND_IN % {"records": RECORDS}).encode(), 0o755)


class Addtorrent(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with box.inside():
            cls.server = http.server.ThreadingHTTPServer((box.server_address, 0), TorrentServer)
        cls.base = "http://%s:%d" % (box.server_address, cls.server.server_address[1])
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        box.shell("rm -rf %s && mkdir -p %s" % (" ".join((RECORDS, FAKE_BIN, TEMPORARY, LOCK,
                                                          "/mnt/victim", "/etc/created")),
                                                RECORDS))
        install_stand_in(CLIENT)
        TorrentServer.reset()

    def start_tool(self, *args, fake_wget=False, parent_ignores_sigchld=False):
        path = sandbox.tool_environment()["PATH"]
        if fake_wget:
            install_stand_in(os.path.join(FAKE_BIN, "wget"))
            path = FAKE_BIN + ":" + path
        return box.popen(sandbox.program(ADDTORRENT, *args), sandbox.tool_environment(PATH=path),
                         parent_ignores_sigchld)

    def finish(self, run):
        """Waits for a started run; one that outlives its time is killed and fails."""
        try:
            stdout, stderr = run.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            run.kill()
            stdout, stderr = run.communicate()
        return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)

    def run_tool(self, *args, **options):
        return self.finish(self.start_tool(*args, **options))

    def calls(self, program):
        """The argument vectors of every call of a stand-in, as lists of str."""
        calls = []
        while True:
            record = os.path.join(RECORDS, "%s.argv.%d" % (program, len(calls)))
            if not box.lexists(record):
                return calls
            arguments = box.read_bytes(record).split(b"\0")[:-1]
            calls.append([argument.decode() for argument in arguments])

    def given_torrent(self):
        return box.read_bytes(os.path.join(RECORDS, "btcli.torrent"))

    def given_torrents(self):
        """What each call of the client found in the file it was given (None: no file)."""
        records = [os.path.join(RECORDS, "btcli.torrent.%d" % call)
                   for call in range(len(self.calls("btcli")))]
        return [box.read_bytes(r) if box.lexists(r) else None for r in records]

    def set_client(self, behaviour):
        box.write_bytes(os.path.join(RECORDS, "btcli.behaviour"), behaviour.encode())

    def assert_result(self, result, status, stdout):
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, stdout)

    def test_local_paths_go_to_the_client_unchanged(self):
        cases = [
            (["/data/x.torrent"], "/data/x.torrent"),
            (["file:///data/x.torrent"], "/data/x.torrent"),
            (["file:///http://host/x"], "/http://host/x"),  # the prefix is tested first
            (["https://host/x.torrent"], "https://host/x.torrent"),  # no "http://": a path
            (["/data/a b\"$c`d`;e'f\\g.torrent"], "/data/a b\"$c`d`;e'f\\g.torrent"),
            (["/data/x.torrent", "-bad"], "/data/x.torrent"),  # further arguments ignored
        ]
        for args, path in cases:
            with self.subTest(args=args):
                self.setUp()
                self.assert_result(self.run_tool(*args), 0, b"")
                self.assertEqual(self.calls("btcli"), [add_argv(path)])

    def test_url_is_downloaded_added_and_removed(self):
        result = self.run_tool(self.base + "/good.torrent")
        self.assert_result(result, 0, b"")
        self.assertEqual(TorrentServer.requests, ["/good.torrent"])
        self.assertEqual(self.calls("btcli"), [add_argv(TEMPORARY)])
        self.assertEqual(self.given_torrent(), TORRENT)
        self.assertFalse(box.lexists(TEMPORARY))

    def test_concurrent_downloads_each_add_their_own_torrent(self):
        first, second = [self.base + path for path in SLOW_TORRENTS]
        runs = [self.start_tool(first)]
        try:
            # The second run starts while the first one's download is under way.
            self.assertTrue(TorrentServer.slow_arrived.wait(30))
            runs.append(self.start_tool(second))
        finally:
            results = [self.finish(run) for run in runs]
        for result in results:
            self.assert_result(result, 0, b"")
        self.assertEqual(sorted(self.given_torrents(), key=repr), sorted(SLOW_TORRENTS.values()))
        self.assertEqual(self.calls("btcli"), [add_argv(TEMPORARY)] * 2)
        self.assertEqual(TorrentServer.most_slow_waiting, 1)  # the downloads took turns
        self.assertFalse(box.lexists(TEMPORARY))

    def test_parent_ignoring_child_signals_sees_the_real_status(self):
        for argument in ("/data/x.torrent", self.base + "/good.torrent"):
            with self.subTest(argument=argument):
                self.setUp()
                result = self.run_tool(argument, parent_ignores_sigchld=True)
                self.assert_result(result, 0, b"")
                self.assertEqual(len(self.calls("btcli")), 1)

    def test_url_reaches_wget_as_one_unchanged_argument(self):
        url = "http://127.0.0.1:9/a b\"c$HOME`id`;touch /etc/created;'d\\e"
        result = self.run_tool(url, fake_wget=True)
        self.assert_result(result, 0, b"")
        self.assertEqual(self.calls("wget"), [["-O", TEMPORARY, url]])
        self.assertEqual(self.calls("btcli"), [add_argv(TEMPORARY)])
        self.assertEqual(self.given_torrent(), b"fake torrent")
        self.assertFalse(box.lexists("/etc/created"))
        self.assertFalse(box.lexists(TEMPORARY))

    def test_failed_download_still_adds_and_removes_then_reports(self):
        url = self.base + "/missing.torrent"
        result = self.run_tool(url)
        self.assert_result(result, 255, b"Error adding torrent: " + url.encode() + b"\n")
        self.assertEqual(TorrentServer.requests, ["/missing.torrent"])
        self.assertEqual(self.calls("btcli"), [add_argv(TEMPORARY)])
        self.assertFalse(box.lexists(TEMPORARY))

    def test_refused_torrent_is_reported(self):
        for behaviour in ("1", "kill"):
            for argument in ("/data/x.torrent", self.base + "/good.torrent"):
                with self.subTest(client=behaviour, argument=argument):
                    self.setUp()
                    self.set_client(behaviour)
                    result = self.run_tool(argument)
                    self.assert_result(result, 255,
                                       b"Error adding torrent: " + argument.encode() + b"\n")
                    self.assertEqual(len(self.calls("btcli")), 1)
                    self.assertFalse(box.lexists(TEMPORARY))

    def test_option_like_argument_is_refused_before_anything_runs(self):
        for argument in ("-O/etc/created", "--version", "file://-x", "-http://127.0.0.1/x",
                         "-"):
            with self.subTest(argument=argument):
                self.setUp()
                result = self.run_tool(argument, fake_wget=True)
                self.assert_result(result, 255,
                                   b"Error adding torrent: " + argument.encode() + b"\n")
                self.assertEqual(self.calls("btcli"), [])
                self.assertEqual(self.calls("wget"), [])
                self.assertFalse(box.lexists(TEMPORARY))
                self.assertFalse(box.lexists("/etc/created"))

    def test_missing_client_only_says_so(self):
        box.shell("rm " + CLIENT)
        for argument in (self.base + "/good.torrent", "/data/x.torrent"):
            with self.subTest(argument=argument):
                result = self.run_tool(argument)
                self.assert_result(result, 255, b"VQL bittorrent feature not found.\n")
                self.assertEqual(result.stderr, b"")
                self.assertEqual(TorrentServer.requests, [])
                self.assertFalse(box.lexists(TEMPORARY))

    def test_no_argument_is_reported(self):
        result = self.run_tool()
        self.assert_result(result, 255, b"Error adding torrent: \n")
        self.assertEqual(self.calls("btcli"), [])

    def test_nothing_planted_at_the_temporary_name_is_written_through(self):
        plants = {
            "link": "ln -s /mnt/victim " + TEMPORARY,
            "dangling link": "ln -s /etc/created " + TEMPORARY,
            "file": "echo planted > %s && chmod 666 %s" % (TEMPORARY, TEMPORARY),
        }
        for name, plant in plants.items():
            with self.subTest(planted=name):
                self.setUp()
                box.write_bytes("/mnt/victim", b"precious")
                box.shell(plant)
                self.assert_result(self.run_tool(self.base + "/good.torrent"), 0, b"")
                self.assertEqual(self.given_torrent(), TORRENT)
                self.assertEqual(box.read_bytes("/mnt/victim"), b"precious")
                self.assertFalse(box.lexists("/etc/created"))
                self.assertFalse(box.lexists(TEMPORARY))

    def test_lock_that_cannot_be_taken_is_reported(self):
        plants = {
            "directory": "mkdir " + LOCK,
            "link": "ln -s /mnt/victim " + LOCK,
            "dangling link": "ln -s /etc/created " + LOCK,
        }
        url = self.base + "/good.torrent"
        for name, plant in plants.items():
            with self.subTest(planted=name):
                self.setUp()
                box.write_bytes("/mnt/victim", b"precious")
                box.shell(plant)
                result = self.run_tool(url)
                self.assert_result(result, 255, b"Error adding torrent: " + url.encode() + b"\n")
                self.assertEqual(TorrentServer.requests, [])
                self.assertEqual(self.calls("btcli"), [])
                self.assertEqual(box.read_bytes("/mnt/victim"), b"precious")
                self.assertFalse(box.lexists("/etc/created"))
                self.assertFalse(box.lexists(TEMPORARY))

    def test_temporary_name_that_cannot_be_taken_is_reported(self):
        box.shell("mkdir " + TEMPORARY)
        url = self.base + "/good.torrent"
        result = self.run_tool(url)
        self.assert_result(result, 255, b"Error adding torrent: " + url.encode() + b"\n")
        self.assertEqual(TorrentServer.requests, [])
        self.assertEqual(self.calls("btcli"), [])
        self.assertTrue(box.isdir(TEMPORARY))
        box.shell("rmdir " + TEMPORARY)


if __name__ == "__main__":
    sandbox.enter(network=True)
    sandbox.main()

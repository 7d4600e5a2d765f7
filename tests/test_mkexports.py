"""Whole-program tests of mkexports.

Usage: test_mkexports.py --netmask-fault <preload library, or "launcher">
       test_mkexports.py --no-netmask-fault
       test_mkexports.py --symbols <nm> <strip>

The first form runs the program in a sandbox of its own (lab.tools): a
private mount namespace with tmpfs over /tmp, /etc, /mnt and /opt, and a
private network namespace with veth interfaces on documentation addresses.
In the emulated player (TOOLS_PLAYER=emulated) the old-kernel launcher
makes the netmask request fail instead ("launcher"). The second form leaves
that case out: a static program cannot be preloaded, and qemu-user does not
honour the launcher's filter. The third checks
that the program's four entry points are global functions, also in the
dynamic symbol table of a stripped copy.
"""

import ipaddress
import os
import subprocess
import sys
import tempfile
import unittest

from lab import tools as sandbox
from lab.tools import box

MKEXPORTS = os.environ.get("MKEXPORTS", "")
NETMASK_FAULT = ""
NM = STRIP = ""

SIOCGIFNETMASK = 0x891B
EXPORTS = "/etc/exports"
TEMPORARY = "/tmp/exports"
OLD_LIST = b"/old 192.0.2.0/255.255.255.0(ro)\n"

LAN = b"/share 198.51.100.0/255.255.255.0(rw,sync)"
WAN = b"/share 203.0.113.128/255.255.255.128(rw,sync)"
OPEN = b"/share *(rw,sync)"

# Interfaces of the sandbox: a five-character name, a six-character name that
# starts with it (and has another address), one with a /25 netmask whose
# network does not end in .0, one without an IPv4 address, and more prefix
# lengths whose networks differ from the first three parts of the address.
INTERFACES = [
    ("veth", "lan0x", "lan0xy"),
    ("veth", "wan9", "bare0"),
    ("veth", "net8", "net16"),
    ("veth", "net30", "net32"),
]
ADDRESSES = [
    ("lan0x", "198.51.100.23/24"),
    ("lan0xy", "203.0.113.77/28"),
    ("wan9", "203.0.113.130/25"),
    ("net8", "198.51.100.77/8"),
    ("net16", "203.0.113.200/16"),
    ("net30", "203.0.113.6/30"),
    ("net32", "198.51.100.9/32"),
]


def set_up_interfaces():
    box = sandbox.box
    for kind, name, peer in INTERFACES:
        # By its path: the machine's shell would run busybox's own ip, which
        # cannot name the peer (the emulated player's ip.sh wraps it).
        box.shell("/sbin/ip link add %s type %s peer name %s" % (name, kind, peer))
    for name, address in ADDRESSES:
        box.shell("ip addr add %s dev %s" % (address, name))


def run_mkexports(*args, parent_ignores_sigchld=False, launcher=(), **environment):
    run = sandbox.box.popen(sandbox.program(MKEXPORTS, *args, launcher=launcher),
                            sandbox.tool_environment(**environment), parent_ignores_sigchld)
    stdout, stderr = run.communicate(timeout=60)
    return subprocess.CompletedProcess(run.args, run.returncode, stdout, stderr)


class Mkexports(unittest.TestCase):
    def setUp(self):
        box.shell("rm -rf %s" % " ".join((EXPORTS, TEMPORARY, "/mnt/victim", "/tmp/victim",
                                          "/mnt/created")))
        box.write_bytes(EXPORTS, OLD_LIST)

    def assert_run(self, args, status, exports, **options):
        result = run_mkexports(*args, **options)
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(box.read_bytes(EXPORTS), exports)
        return result

    def test_entry_follows_the_first_argument(self):
        cases = [
            (["if=lan0x"], LAN),
            (["if=lan0xy"], LAN),  # cut to lan0x, not the six-character interface
            (["mode=nfs,if=wan9"], WAN),  # "if=" inside the argument
            (["if=lan0x", "if=wan9"], LAN),  # further arguments are ignored
            (["share", "if=lan0x"], OPEN),  # "if=" in the second argument does not count
            (["if=bare0"], OPEN),  # an interface without an address
            (["if=nope0"], OPEN),
            (["if="], OPEN),
            (["eth0"], OPEN),
        ]
        for args, exports in cases:
            with self.subTest(args=args):
                self.setUp()
                self.assert_run(args, 0, exports)
                self.assertEqual(box.mode(EXPORTS), 0o644)
                self.assertFalse(box.lexists(TEMPORARY))

    def test_network_is_the_address_under_the_netmask(self):
        for name, address in ADDRESSES:
            if len(name) > 5:
                continue  # cannot be named
            with self.subTest(interface=name, address=address):
                network = ipaddress.ip_interface(address).network
                entry = "/share %s/%s(rw,sync)" % (network.network_address, network.netmask)
                self.setUp()
                self.assert_run(["if=" + name], 0, entry.encode())

    def test_parent_ignoring_child_signals_sees_the_real_status(self):
        self.assert_run(["if=lan0x"], 0, LAN, parent_ignores_sigchld=True)
        self.assertFalse(box.lexists(TEMPORARY))

    def test_directory_at_the_list_is_refused(self):
        for planted, directory in (("directory", EXPORTS), ("link to a directory", "/mnt/victim")):
            with self.subTest(planted=planted):
                self.setUp()
                box.shell("rm %s && mkdir %s" % (EXPORTS, directory))
                if directory != EXPORTS:
                    box.shell("ln -s %s %s" % (directory, EXPORTS))
                result = run_mkexports("if=lan0x")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertTrue(box.isdir(EXPORTS))
                self.assertEqual(box.listdir(EXPORTS), [])
                self.assertFalse(box.lexists(TEMPORARY))

    def test_link_to_a_file_at_the_list_is_replaced(self):
        box.write_bytes("/mnt/victim", b"precious")
        box.shell("rm %s && ln -s /mnt/victim %s" % (EXPORTS, EXPORTS))
        self.assert_run(["if=lan0x"], 0, LAN)
        self.assertFalse(box.islink(EXPORTS))
        self.assertEqual(box.read_bytes("/mnt/victim"), b"precious")

    def test_no_argument_changes_nothing(self):
        result = self.assert_run([], 0, OLD_LIST)
        self.assertEqual(result.stderr, b"")
        self.assertFalse(box.lexists(TEMPORARY))

    def test_unreadable_netmask_gives_the_subnet_form_with_a_marker(self):
        if sandbox.IN_PLAYER:
            # A static program cannot be preloaded: the launcher refuses the request.
            options = {"launcher": ["--refuse-ioctl", "0x%x" % SIOCGIFNETMASK]}
        elif sandbox.UNDER_EMULATOR:
            options = {"QEMU_SET_ENV": "LD_PRELOAD=" + NETMASK_FAULT}
        else:
            options = {"LD_PRELOAD": NETMASK_FAULT, "ASAN_OPTIONS": "verify_asan_link_order=0"}
        self.assert_run(["if=lan0x"], 0, b"/share 198.51.100.0/*(rw,sync)", **options)

    def assert_refused_on_a_read_only(self, path):
        # --rbind keeps a build tree that the sandbox bound back under /tmp
        # (and the folder the emulated player shares).
        box.shell("mount --rbind %s %s" % (path, path))
        try:
            box.shell("mount -o remount,bind,ro %s" % path)
            self.assert_run(["if=lan0x"], 1, OLD_LIST)
        finally:
            box.unmount(path)

    def test_failed_move_is_reported(self):
        self.assert_refused_on_a_read_only("/etc")

    def test_list_that_cannot_be_created_is_reported(self):
        box.shell("mkdir %s" % TEMPORARY)
        self.assert_run(["if=lan0x"], 1, OLD_LIST)
        self.assertTrue(box.isdir(TEMPORARY))
        box.shell("rmdir %s" % TEMPORARY)
        self.assert_refused_on_a_read_only("/tmp")

    def test_nothing_planted_at_the_temporary_name_is_written_through(self):
        plants = {
            "link": "ln -s /mnt/victim " + TEMPORARY,
            "dangling link": "ln -s /mnt/created " + TEMPORARY,
            "hard link": "ln /tmp/victim " + TEMPORARY,
            "fifo": "mkfifo " + TEMPORARY,
        }
        for name, plant in plants.items():
            with self.subTest(planted=name):
                self.setUp()
                box.write_bytes("/mnt/victim", b"precious")
                box.write_bytes("/tmp/victim", b"precious")
                box.shell(plant)
                self.assert_run(["if=lan0x"], 0, LAN)
                self.assertEqual(box.read_bytes("/mnt/victim"), b"precious")
                self.assertEqual(box.read_bytes("/tmp/victim"), b"precious")
                self.assertFalse(box.lexists("/mnt/created"))
                self.assertFalse(box.lexists(TEMPORARY))


class Symbols(unittest.TestCase):
    ENTRY_POINTS = ("main", "get_ip", "get_netmask", "exe_export")

    def global_functions(self, *command):
        listing = subprocess.run(list(command), capture_output=True, text=True, check=True).stdout
        return {fields[2] for fields in (line.split() for line in listing.splitlines())
                if len(fields) == 3 and fields[1] == "T"}

    def test_entry_points_are_global_functions_also_when_stripped(self):
        unstripped = self.global_functions(NM, MKEXPORTS)
        with tempfile.TemporaryDirectory() as scratch:
            stripped = os.path.join(scratch, "mkexports")
            subprocess.run([STRIP, "-o", stripped, MKEXPORTS], check=True)
            self.assertEqual(self.global_functions(NM, stripped), set())  # really stripped
            dynamic = self.global_functions(NM, "-D", stripped)
        for name in self.ENTRY_POINTS:
            with self.subTest(symbol=name):
                self.assertIn(name, unstripped)
                self.assertIn(name, dynamic)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--symbols"]:
        NM, STRIP = sys.argv[2], sys.argv[3]
        del Mkexports
    elif sys.argv[1:2] in (["--netmask-fault"], ["--no-netmask-fault"]):
        if sys.argv[1] == "--netmask-fault":
            NETMASK_FAULT = sys.argv[2]
        else:
            del Mkexports.test_unreadable_netmask_gives_the_subnet_form_with_a_marker
        del Symbols
        sandbox.enter(network=True)
        set_up_interfaces()
    else:
        sys.exit(__doc__)
    sandbox.main()

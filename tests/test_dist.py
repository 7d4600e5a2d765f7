"""The install tarball for integrators (`make dist`).

Usage: test_dist.py TARBALL VERSION OLDEST_KERNEL STRIPPED...

Checks that the tarball holds exactly the three programs, their manual
pages and the README, that its programs are byte for byte the stripped files
the other tests ran, that the README states the platform as proven, and that
its beacond prints its usage on a release 1 core without an FPU (EMULATOR,
under user-mode emulation, in a network namespace of its own).
"""

import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

from lab import tools as sandbox

PROGRAMS = ("beacond", "mkexports", "addtorrent")
TARBALL = VERSION = KERNEL = ""
STRIPPED = []


class Tarball(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="dist-test-")
        with tarfile.open(TARBALL) as archive:
            cls.members = {m.name: m for m in archive.getmembers()}
            archive.extractall(cls.scratch, filter="data")
        cls.top = "beacond-%s-mipsel-static" % VERSION
        cls.root = os.path.join(cls.scratch, cls.top)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.scratch], check=True)

    def test_holds_exactly_the_programs_their_pages_and_the_readme(self):
        self.assertEqual(os.path.basename(TARBALL), self.top + ".tar.gz")
        files = {name for name, m in self.members.items() if not m.isdir()}
        wanted = {self.top + "/README"}
        wanted |= {"%s/sbin/%s" % (self.top, p) for p in PROGRAMS}
        wanted |= {"%s/share/man/man8/%s.8" % (self.top, p) for p in PROGRAMS}
        self.assertEqual(files, wanted)
        for program in PROGRAMS:
            member = self.members["%s/sbin/%s" % (self.top, program)]
            self.assertEqual(member.mode, 0o755)
            self.assertEqual((member.uid, member.gid), (0, 0))

    def test_programs_are_the_files_the_tests_ran(self):
        for path in STRIPPED:
            name = os.path.basename(path).split(".")[0]
            with self.subTest(program=name):
                shipped = sandbox.read_bytes(os.path.join(self.root, "sbin", name))
                self.assertEqual(shipped, sandbox.read_bytes(path))

    def test_readme_states_the_platform_as_proven(self):
        text = sandbox.read_bytes(os.path.join(self.root, "README")).decode()
        self.assertIn("MIPS32 release 1 or later, little-endian, with or without an FPU,\n"
                      "Linux %s or later, any C library or none" % KERNEL, text)
        self.assertIn(VERSION, text)

    def test_beacond_prints_its_usage_on_a_release_1_core(self):
        if os.geteuid() != 0:
            sandbox.skip_or_fail("needs root for a network namespace")
        beacond = os.path.join(self.root, "sbin", "beacond")
        result = subprocess.run(["unshare", "-n"] + sandbox.program(beacond, "--help"),
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b'program            : "%s"' % beacond.encode(), result.stdout)
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    TARBALL, VERSION, KERNEL = sys.argv[1:4]
    STRIPPED = sys.argv[4:]
    sandbox.main()

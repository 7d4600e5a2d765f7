#!/usr/bin/env python3
"""A real control point finds beacond: gssdp-discover lists the device for
ssdp:all and upnp:rootdevice, curl fetches the description that LOCATION names,
and xmllint accepts it for any host name: XML's special characters, control
bytes and bytes that are not UTF-8.

beacond runs in a player namespace with two networks to a control-point
namespace (lab.netns.two_network_lab); the control point has one address per
network, so gssdp-discover searches from an address the device answers.
Searches are answered by unicast, so this also runs for the target build under
the emulator.
"""

import re
import shutil
import subprocess
import tempfile
import unittest

from lab import programs
from lab.daemon import start_beacond, wait_until_running
from lab.device import DEVICE_TYPE, SERVICE_TYPE, UDN_PREFIX
from lab.netns import Lab, PLAYER_A, PLAYER_B, two_network_lab
from lab.programs import SLACK, need, need_lab


def discovered(output):
    """(USN, Location) pairs that gssdp-discover printed."""
    return set(re.findall(r"USN:\s+(\S+)\s+Location:\s+(\S+)", output))


class Discovery(unittest.TestCase):
    def setUp(self):
        need_lab()
        need(shutil.which("gssdp-discover") is not None, "needs gssdp-discover (gupnp-tools)")
        self.lab = Lab()
        self.addCleanup(self.lab.close)

    def start(self, hostname):
        self.player, self.cp = two_network_lab(self.lab, outsider=False)
        self.proc = start_beacond(self.lab, self.player, hostname=hostname)
        wait_until_running(self.lab, self.player, self.proc)

    def discover(self, interface, target):
        result = self.lab.run(self.cp, ["gssdp-discover", "-i", interface, "-t", target,
                                        "-n", str(int(3 * SLACK))],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return discovered(result.stdout)

    def test_gssdp_discover_lists_the_device(self):
        self.start("box\n")
        uuid = UDN_PREFIX + PLAYER_B  # the last address set up
        for interface in ("ca", "cb"):
            with self.subTest(interface=interface):
                found = self.discover(interface, "ssdp:all")
                usns = {usn for usn, _ in found}
                self.assertEqual(usns, {"uuid:" + uuid, "uuid:%s::upnp:rootdevice" % uuid,
                                        "uuid:%s::%s" % (uuid, DEVICE_TYPE),
                                        "uuid:%s::%s" % (uuid, SERVICE_TYPE)})
                for _, location in found:
                    self.assertRegex(location, r"^http://(%s|%s):\d{5}/$"
                                     % (re.escape(PLAYER_A), re.escape(PLAYER_B)))
                found = self.discover(interface, "upnp:rootdevice")
                self.assertEqual({usn for usn, _ in found},
                                 {"uuid:%s::upnp:rootdevice" % uuid})

    def test_description_at_location_is_well_formed_xml(self):
        need(shutil.which("curl") is not None and shutil.which("xmllint") is not None,
             "needs curl and xmllint")
        cases = [
            # XML's special characters.
            (b"Tom & <Jerry> \"quoted\" 'n'", "Tom & <Jerry> \"quoted\" 'n'"),
            # Control bytes and bytes that are not UTF-8 become "?" in the XML.
            (b"box\x01\x1b[31m\xff\xc3(\x7f", "box??[31m??(\x7f"),
            # Well-formed UTF-8 stays as it is.
            ("K\u00fcche \u65e5\u672c \U0001f600".encode(), "K\u00fcche \u65e5\u672c \U0001f600"),
        ]
        for host, friendly_name in cases:
            with self.subTest(host=host), Lab() as lab:
                self.lab = lab
                self.start(host + b"\n")
                found = self.discover("cb", "upnp:rootdevice")
                self.assertTrue(found)
                location = sorted(found)[0][1]
                fetched = self.lab.run(self.cp, ["curl", "-sS", "--max-time",
                                                 str(int(10 * SLACK)), location],
                                       capture_output=True, timeout=60)
                self.assertEqual(fetched.returncode, 0, fetched.stderr)
                with tempfile.NamedTemporaryFile(suffix=".xml") as f:
                    f.write(fetched.stdout)
                    f.flush()
                    name = subprocess.run(
                        ["xmllint", "--xpath", "string(//*[local-name()='friendlyName'])",
                         f.name], capture_output=True)
                    self.assertEqual(name.returncode, 0, name.stderr)
                    self.assertEqual(name.stdout.decode().rstrip("\n"),
                                     friendly_name + " (zenKite Lite)")
                    udn = subprocess.run(["xmllint", "--xpath",
                                          "string(//*[local-name()='UDN'])", f.name],
                                         capture_output=True, text=True)
                    self.assertEqual(udn.stdout.rstrip("\n"), "uuid:" + UDN_PREFIX + PLAYER_B)
                if b"&" not in host:  # nothing to write as an entity: the bytes as sent
                    self.assertIn(b"<friendlyName>" + friendly_name.encode() +
                                  b" (zenKite Lite)</friendlyName>", fetched.stdout)
                self.assertEqual(self.lab.stop(self.proc), 0)
                # Standard output shows the name as it was read.
                self.assertEqual(self.proc.stdout.read(), host)


if __name__ == "__main__":
    programs.main()

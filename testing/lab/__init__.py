"""The test kit: what the whole-program tests (tests/), the benchmarks
(bench/) and the emulated player's commands (scripts/) share.

The package is found through its folder, testing/: CTest puts that on
PYTHONPATH for the tests it runs, and each command in scripts/ and bench/
puts it on its own path in one line, so that it runs however it is started.
Nothing imports a script by its file path.

  programs.py     the programs under test and how they run, as CTest hands
                  them over; skipping or failing on a missing capability
  inside.py       sockets made in another network namespace
  netns.py        Lab: network namespaces joined by veth pairs, the
                  processes in them; the two-network lab of the SSDP tests
  guest.py        the emulated player as a lab's first namespace
  daemon.py       beacond as a process of a lab, and what /proc says of it
  ssdp.py         SSDP on the wire: listeners, searches, forged senders,
                  floods
  http_peer.py    HTTP from a control point: the server's port, a timed GET
  tools.py        the tools' sandbox: private mount (and network)
                  namespaces, or the emulated player
  player/         the emulated player (its own __init__ lists its modules)
  bench/          the benchmarks, each run by its command in bench/
"""

import os

# The checkout this package belongs to: the build folders and the commands
# are found from here.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

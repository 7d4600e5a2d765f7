"""The emulated player: a little-endian MIPS32r2 machine (QEMU's Malta board
with a 24Kf processor) that runs the target build's programs on Debian's own
mipsel kernel and busybox.

A Machine either runs one command and powers off (scripts/emulated_player.py,
through command.py), or serves a control agent on a network of its own: the
whole-program tests (lab.guest), `make demo-target` and the benchmarks on the
box act inside it through run(), spawn() and connect().

The kernel and busybox come from Debian's mipsel packages, fetched with
`apt-get download` and unpacked with `dpkg-deb -x` into build/emulated-cache;
nothing is installed on the host (scripts/bootstrap.sh adds the mipsel
architecture to apt and installs qemu-system-mips and cpio). The machine, its
namespace, its taps and its files are removed on every way out, including a
time-out; a run killed outright leaves a namespace that the next run removes.

  base.py           the player's error, its log line, its cache folder
  cache.py          the kernel, its modules and busybox, fetched once
  initramfs.py      the machine's first file system: busybox, the modules,
                    the programs under test and the libraries they need,
                    and the scripts below
  init.sh           the machine's first process: devices, modules, the
                    interrupt lines, the share, then one command or the agent
  agent.sh          one request of the control agent per connection
  debug.sh          command lines from the second serial port
  ip.sh             what the tests ask of `ip` that busybox's lacks
  hostnet.py        the host side: the machine's namespace, `ip` there, what
                    runs killed outright left behind
  diagnosis.py      the machine's state when the harness fails
  machine.py        Machine: boot, the control agent, the debug port, QEMU's
                    monitor, the host side of its network cards
  guest_process.py  GuestProcess: a program in the machine as a Popen
  command.py        the command line of scripts/emulated_player.py
"""

from lab.player.base import PlayerError
from lab.player.cache import fetch
from lab.player.guest_process import GuestProcess
from lab.player.hostnet import ip
from lab.player.machine import Machine

__all__ = ["GuestProcess", "Machine", "PlayerError", "fetch", "ip"]

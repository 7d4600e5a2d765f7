#!/usr/bin/env python3
"""Boots the emulated MIPS player, runs one command in it and exits with the
command's status; --fetch only fills its cache.

The command is lab.player.command (testing/lab/player/command.py), which says
more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.player import command

if __name__ == "__main__":
    sys.exit(command.main())

#!/usr/bin/env python3
"""Shows the target build of beacond being discovered on the emulated MIPS
player. Usage: scripts/demo_target.py path/to/target/beacond

The demo is lab.player.demo (testing/lab/player/demo.py), which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.player import demo

if __name__ == "__main__":
    sys.exit(demo.main())

#!/usr/bin/env python3
"""Private dirty memory of beacond, minissdpd and the minimal server.

The benchmark is lab.bench.memory (testing/lab/bench/memory.py), which says
more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import memory

if __name__ == "__main__":
    sys.exit(memory.main())

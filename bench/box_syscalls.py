#!/usr/bin/env python3
"""System calls of beacond where the target build runs, beside the host
build's.

The benchmark is lab.bench.box_syscalls (testing/lab/bench/box_syscalls.py),
which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import box_syscalls

if __name__ == "__main__":
    sys.exit(box_syscalls.main())

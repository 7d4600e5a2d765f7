#!/usr/bin/env python3
"""The two target builds side by side on the emulated box.

The benchmark is lab.bench.emulated_box (testing/lab/bench/emulated_box.py),
which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import emulated_box

if __name__ == "__main__":
    sys.exit(emulated_box.main())

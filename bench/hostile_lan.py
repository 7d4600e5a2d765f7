#!/usr/bin/env python3
"""A control point beside forged searchers and floods, build by build.

The benchmark is lab.bench.hostile_lan (testing/lab/bench/hostile_lan.py),
which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import hostile_lan

if __name__ == "__main__":
    sys.exit(hostile_lan.main())

#!/usr/bin/env python3
"""Soak: beacond under bounded mixed load for minutes, in network namespaces.

The benchmark is lab.bench.soak (testing/lab/bench/soak.py), which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import soak

if __name__ == "__main__":
    sys.exit(soak.main())

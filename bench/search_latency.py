#!/usr/bin/env python3
"""The MX 0 answers of two builds, side by side.

The benchmark is lab.bench.search_latency
(testing/lab/bench/search_latency.py), which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import search_latency

if __name__ == "__main__":
    sys.exit(search_latency.main())

#!/usr/bin/env python3
"""GET "/" against beacond and against a minimal reference server, side by
side.

The benchmark is lab.bench.http_bench (testing/lab/bench/http_bench.py), which
says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import http_bench

if __name__ == "__main__":
    sys.exit(http_bench.main())

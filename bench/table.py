#!/usr/bin/env python3
"""The four benchmarks one after the other, their main figures as one table.

The benchmark is lab.bench.table (testing/lab/bench/table.py), which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import table

if __name__ == "__main__":
    sys.exit(table.main())

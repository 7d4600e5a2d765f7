#!/usr/bin/env python3
"""Floods of M-SEARCH requests, offered to beacond and to minissdpd side by
side.

The benchmark is lab.bench.ssdp_flood (testing/lab/bench/ssdp_flood.py), which
says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import ssdp_flood

if __name__ == "__main__":
    sys.exit(ssdp_flood.main())

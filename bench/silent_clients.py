#!/usr/bin/env python3
"""Search answers beside silent HTTP clients.

The benchmark is lab.bench.silent_clients
(testing/lab/bench/silent_clients.py), which says more.
"""

import os
import sys

# The test kit's package (lab) is found in this checkout's testing/ folder.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from lab.bench import silent_clients

if __name__ == "__main__":
    sys.exit(silent_clients.main())

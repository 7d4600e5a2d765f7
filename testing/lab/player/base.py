"""What every part of the emulated player shares."""

import os
import sys

from lab import ROOT

CACHE = os.path.join(ROOT, "build", "emulated-cache")


class PlayerError(RuntimeError):
    pass


def log(message):
    sys.stderr.write("emulated player: %s\n" % message)
    sys.stderr.flush()

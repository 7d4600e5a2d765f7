#!/usr/bin/env python3
"""Fails when a program for the box holds an instruction that a MIPS32
release 1 core without an FPU lacks.

Usage: isa_guard.py OBJDUMP PROGRAM

Players of this class have release 1 cores (4Kc and the like), several of
them without an FPU: a release 2 instruction dies with SIGILL there, and so
does an FPU instruction on a kernel built without the FPU emulator. Each
instruction word of the executable sections is decoded here rather than
trusting a disassembler's idea of release 1 (binutils decodes SmartMIPS's
ror for release 1, which is release 2's rotr). rdhwr, which the kernel
emulates and the C library's thread pointer needs, is allowed; so are ehb
and pause, which a release 1 core runs as a nop. Prints every instruction
found, with its function and address, and exits 1 when there is one.
"""

import re
import subprocess
import sys

# Major opcodes (bits 31..26).
SPECIAL, REGIMM, COP0, COP1, COP2, COP1X, SPECIAL3 = 0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x1F
FPU_LOADS_STORES = {0x31: "lwc1", 0x35: "ldc1", 0x39: "swc1", 0x3D: "sdc1"}
COP2_LOADS_STORES = {0x32: "lwc2", 0x36: "ldc2", 0x3A: "swc2", 0x3E: "sdc2"}
RDHWR = 0x3B  # SPECIAL3 function


def classify(word):
    """Why a release 1 core without an FPU cannot run this word, or None."""
    op = word >> 26
    rs = (word >> 21) & 0x1F
    rt = (word >> 16) & 0x1F
    sa = (word >> 6) & 0x1F
    funct = word & 0x3F
    if op in (COP1, COP1X) or op in FPU_LOADS_STORES:
        return "FPU"
    if op == SPECIAL and funct == 0x01:
        return "FPU"  # movf, movt: they read the FPU's condition codes
    if op == COP2 or op in COP2_LOADS_STORES:
        return "coprocessor 2"
    if op == SPECIAL3:
        return None if funct == RDHWR else "release 2"  # ext, ins, seb, seh, wsbh
    if op == SPECIAL and funct == 0x02 and rs == 1:
        return "release 2"  # rotr
    if op == SPECIAL and funct == 0x06 and sa == 1:
        return "release 2"  # rotrv
    if op == SPECIAL and funct in (0x08, 0x09) and word & (1 << 10):
        return "release 2"  # jr.hb, jalr.hb
    if op == COP0 and rs in (0x0A, 0x0B, 0x0E):
        return "release 2"  # rdpgpr, di and ei, wrpgpr
    if op == REGIMM and rt == 0x1F:
        return "release 2"  # synci
    return None


LINE = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def findings(listing):
    function = "?"
    for line in listing.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(1)
            continue
        match = LINE.match(line)
        if not match:
            continue
        why = classify(int(match.group(2), 16))
        if why:
            text = " ".join(match.group(3).split())
            yield why, function, int(match.group(1), 16), text


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    objdump, program = sys.argv[1:]
    # Release 2 names in the listing, so that it says seb rather than .word.
    raw = subprocess.run([objdump, "-d", "-z", "-C", "-m", "mips:isa32r2", program],
                         capture_output=True, text=True)
    if raw.returncode != 0:
        sys.exit("isa guard: %s failed on %s: %s" % (objdump, program, raw.stderr.strip()))
    found = list(findings(raw.stdout))
    name = program.rsplit("/", 1)[-1]
    if not found:
        print("-- isa guard: %s runs on MIPS32 release 1 without an FPU" % name)
        return 0
    print("isa guard: %s holds %d instruction(s) that a MIPS32 release 1 core without an FPU "
          "lacks:" % (name, len(found)), file=sys.stderr)
    for why, function, address, text in found:
        print("  %-13s 0x%08x in %s: %s" % (why, address, function, text), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())

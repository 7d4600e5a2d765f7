#!/usr/bin/env python3
"""Drops the section header table, and whatever follows the last byte that a
program header maps, from a stripped ELF program, in place.

The kernel and the dynamic loader read only the program headers; after strip
the section headers (with their name table, .comment and the attribute notes)
are about 1.5 KB of a 32 KB program that the box stores and never reads.
Tools that need sections (objdump, gdb) are for the unstripped build.

Usage: drop_section_headers.py PROGRAM
"""

import struct
import sys


def main(path):
    with open(path, "r+b") as f:
        data = f.read()
        if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
            sys.exit("drop_section_headers: %s is not an ELF file" % path)
        wide = data[4] == 2
        order = "<" if data[5] == 1 else ">"
        # e_phoff, e_shoff, then e_phentsize, e_phnum (their offsets in the ELF
        # header of 32-bit and of 64-bit files).
        if wide:
            phoff, shoff = struct.unpack_from(order + "QQ", data, 0x20)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x36)
            shfields = 0x3A
        else:
            phoff, shoff = struct.unpack_from(order + "II", data, 0x1C)
            phentsize, phnum = struct.unpack_from(order + "HH", data, 0x2A)
            shfields = 0x2E
        end = phoff + phentsize * phnum
        # p_offset and p_filesz of each program header.
        word = order + ("Q" if wide else "I")
        offset_at, filesz_at = (8, 32) if wide else (4, 16)
        for i in range(phnum):
            entry = phoff + i * phentsize
            offset = struct.unpack_from(word, data, entry + offset_at)[0]
            filesz = struct.unpack_from(word, data, entry + filesz_at)[0]
            end = max(end, offset + filesz)
        if shoff != 0 and shoff < end:
            sys.exit("drop_section_headers: %s keeps its section headers inside a segment" % path)
        header = bytearray(data[:end])
        struct.pack_into(word, header, 0x28 if wide else 0x20, 0)
        # e_shentsize stays; e_shnum and e_shstrndx become 0.
        struct.pack_into(order + "HH", header, shfields + 2, 0, 0)
        f.seek(0)
        f.write(header)
        f.truncate(end)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])

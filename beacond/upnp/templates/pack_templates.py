#!/usr/bin/env python3
"""Packs the stored HTTP responses of beacond into a C++ header.

Each template is kept as readable text. The lines up to the first empty line
are the status line and the headers: each ends with CR LF on the wire, and the
empty line becomes the CR LF that ends the header block. Every line after it
belongs to the body, which is sent as one line: the lines are joined with
nothing between them, after their leading indentation is dropped.
@MANUFACTURER_URL@ stands for the manufacturer's web site, a build setting, and
@SERVER_PRODUCT@ in the headers for the product text that every answer of the
device names, read from BEACOND_SERVER_PRODUCT in the wire header.

The packed format is read by unpack_block (templates.h): records of
  L (1 byte), L literal bytes, c h (2 bytes)
where c h is a back-reference of N = c & 0x3F bytes from D = h * 4 + (c >> 6)
bytes before the end of the output. No reference overlaps what it produces
(D >= N), and the last record ends with the empty reference 0 0.

Usage: pack_templates.py --output FILE --manufacturer-url URL --wire-header FILE
                         NAME=TEXTFILE...
"""

import argparse
import re
import sys

MAX_LITERALS = 255
MAX_LENGTH = 63
MAX_DISTANCE = 1023
# A reference costs its two bytes and the length byte of the next record.
MIN_LENGTH = 4


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("'", "&apos;"))


def server_product(wire_header):
    with open(wire_header, encoding="utf-8") as f:
        found = re.search(r'^#define BEACOND_SERVER_PRODUCT "([^"\\]*)"$', f.read(), re.MULTILINE)
    if not found:
        raise SystemExit("no BEACOND_SERVER_PRODUCT in " + wire_header)
    return found.group(1)


def render(source, manufacturer_url, product):
    lines = source.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    try:
        blank = lines.index("")
    except ValueError:
        raise SystemExit("template has no empty line after its headers")
    head = "".join(line + "\r\n" for line in lines[:blank]) + "\r\n"
    head = head.replace("@SERVER_PRODUCT@", product)
    body = "".join(line.lstrip(" ") for line in lines[blank + 1:])
    # The body is a printf format in the device description: a '%' in the
    # setting must not become a conversion.
    url = xml_escape(manufacturer_url).replace("%", "%%")
    body = body.replace("@MANUFACTURER_URL@", url)
    declared = re.search(r"^Content-Length: *(\d+)\r$", head, re.IGNORECASE | re.MULTILINE)
    if declared and int(declared.group(1)) != len(body.encode()):
        raise SystemExit("Content-Length %s does not match the %d-byte body"
                         % (declared.group(1), len(body.encode())))
    return (head + body).encode()


def longest_match(data, pos, end):
    best_length, best_distance = 0, 0
    limit = min(MAX_LENGTH, end - pos)
    for distance in range(1, min(MAX_DISTANCE, pos) + 1):
        start = pos - distance
        length = 0
        # The copy may not reach into the bytes it produces.
        while length < min(limit, distance) and data[start + length] == data[pos + length]:
            length += 1
        if length > best_length:
            best_length, best_distance = length, distance
    return best_length, best_distance


def pack(data):
    out = bytearray()
    literals = bytearray()
    pos = 0
    # The last byte is always a literal, so the block ends with a record
    # whose reference is empty.
    end = len(data) - 1
    while pos < end:
        length, distance = longest_match(data, pos, end)
        if length >= MIN_LENGTH:
            out += bytes([len(literals)]) + literals
            out += bytes([length | ((distance & 3) << 6), distance >> 2])
            literals = bytearray()
            pos += length
            continue
        literals.append(data[pos])
        pos += 1
        if len(literals) == MAX_LITERALS:
            out += bytes([len(literals)]) + literals + b"\0\0"
            literals = bytearray()
    literals += data[end:]
    while literals:
        chunk, literals = literals[:MAX_LITERALS], literals[MAX_LITERALS:]
        out += bytes([len(chunk)]) + chunk + b"\0\0"
    return bytes(out)


def unpack(block, size):
    out = bytearray()
    i = 0
    while len(out) < size:
        count = block[i]
        out += block[i + 1:i + 1 + count]
        i += 1 + count
        c, h = block[i], block[i + 1]
        i += 2
        length, distance = c & 0x3F, h * 4 + (c >> 6)
        for _ in range(length):
            out.append(out[len(out) - distance])
    return bytes(out)


def c_array(block):
    rows = []
    for start in range(0, len(block), 16):
        rows.append("    " + ", ".join("0x%02x" % b for b in block[start:start + 16]) + ",")
    return "\n".join(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output", required=True)
    parser.add_argument("--manufacturer-url", required=True)
    parser.add_argument("--wire-header", required=True)
    parser.add_argument("templates", nargs="+", metavar="NAME=TEXTFILE")
    args = parser.parse_args()

    parts = ["// Generated by pack_templates.py from the template texts: do not edit.",
             "#pragma once", "", "namespace beacond::packed {", ""]
    for item in args.templates:
        name, path = item.split("=", 1)
        with open(path, encoding="utf-8") as f:
            data = render(f.read(), args.manufacturer_url, server_product(args.wire_header))
        block = pack(data)
        if unpack(block, len(data)) != data:
            raise SystemExit("packing %s does not round-trip" % name)
        parts += ["inline constexpr unsigned char %s_block[] = {" % name, c_array(block), "};",
                  "inline constexpr int %s_unpacked_length = %d;" % (name, len(data)), ""]
    parts += ["}  // namespace beacond::packed", ""]
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    return 0


if __name__ == "__main__":
    sys.exit(main())

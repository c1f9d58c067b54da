#!/usr/bin/env python3
"""Writes the inputs of bench/dwarf/ranges-run: small ARM executables whose
hand-made DWARF is built to stress the address trie and the range lists,
each with .text at 0x10000 and one function symbol.

  wide-units.elf       UNITS (3,200) compile units of 20 bytes, each
                       claiming nearly the whole 32-bit space
                       ([i + 1, 0xffffffff - i)) by DW_AT_low_pc/high_pc
  disjoint-ranges.elf  one unit whose DW_AT_ranges list holds RANGES
                       (80,000) disjoint ranges of 8 bytes, 16 bytes apart
  one-row-seqs.elf     one unit whose line program holds RANGES one-row
                       sequences, 16 bytes apart
  shared-list.elf      one unit of FUNCS (40,000) functions all naming the
                       same DW_AT_ranges list of LIST (1,000) ranges

usage: make-ranges.py OUT_DIR [UNITS RANGES FUNCS LIST]
"""
import os
import struct
import sys

TEXT = 0x10000


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def abbrev(number, tag, children, attrs):
    out = uleb(number) + uleb(tag) + bytes([1 if children else 0])
    for name, form in attrs:
        out += uleb(name) + uleb(form)
    return out + b"\0\0"


def unit_v4(dies):
    body = struct.pack("<HIB", 4, 0, 4) + dies
    return struct.pack("<I", len(body)) + body


def line_program(program):
    """A version 4 line program with one file, a.c, around program."""
    header = bytes([1, 1, 1, 0xFB, 14, 13]) + bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    header += b"\0" + b"a.c\0" + uleb(0) + uleb(0) + uleb(0) + b"\0"
    body = struct.pack("<HI", 4, len(header)) + header + program
    return struct.pack("<I", len(body)) + body


def set_address(a):
    return b"\0" + uleb(5) + b"\2" + struct.pack("<I", a)


END_SEQUENCE = b"\0" + uleb(1) + b"\1"


def executable(path, sections, text_size):
    """An ARM executable: .text (zeros) at TEXT, the given sections, and a
    symbol table with one function covering .text."""
    names = [".text"] + [n for n, _ in sections] + [".symtab", ".strtab", ".shstrtab"]
    shstrtab = b"\0"
    name_at = {}
    for n in names:
        name_at[n] = len(shstrtab)
        shstrtab += n.encode() + b"\0"
    strtab = b"\0bench_all\0"
    symtab = bytes(16) + struct.pack("<IIIBBH", 1, TEXT, text_size, 0x12, 0, 1)
    blobs = [bytes(text_size)] + [c for _, c in sections] + [symtab, strtab, shstrtab]
    offset = 52
    headers = [bytes(40)]
    data = bytearray()
    for i, (n, blob) in enumerate(zip(names, blobs)):
        at = offset + len(data)
        if n == ".text":
            headers.append(struct.pack("<10I", name_at[n], 1, 6, TEXT, at, len(blob), 0, 0, 4, 0))
        elif n == ".symtab":
            headers.append(struct.pack("<10I", name_at[n], 2, 0, 0, at, len(blob), len(names) - 1, 1, 4, 16))
        elif n in (".strtab", ".shstrtab"):
            headers.append(struct.pack("<10I", name_at[n], 3, 0, 0, at, len(blob), 0, 0, 1, 0))
        else:
            headers.append(struct.pack("<10I", name_at[n], 1, 0, 0, at, len(blob), 0, 0, 1, 0))
        data += blob
        data += bytes(-len(data) % 4)
    shoff = offset + len(data)
    ident = b"\x7fELF\x01\x01\x01" + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, TEXT, 0, shoff, 0x05000000, 52, 32, 0, 40,
                                 len(headers), len(headers) - 1)
    with open(path, "wb") as f:
        f.write(header + bytes(data) + b"".join(headers))


def main():
    out = sys.argv[1]
    units, ranges, funcs, list_len = (int(x) for x in (sys.argv[2:6] if len(sys.argv) >= 6 else
                                                        (3200, 80000, 40000, 1000)))
    os.makedirs(out, exist_ok=True)

    # Compile units with low_pc and high_pc as addresses, no children.
    abbrevs = abbrev(1, 0x11, False, [(0x11, 0x01), (0x12, 0x01)]) + b"\0"
    info = b"".join(unit_v4(uleb(1) + struct.pack("<II", i + 1, 0xFFFFFFFF - i)) for i in range(units))
    executable(os.path.join(out, "wide-units.elf"), [(".debug_abbrev", abbrevs), (".debug_info", info)], 0x100)

    span = 16 * ranges
    # One unit naming a list of disjoint ranges.
    abbrevs = abbrev(1, 0x11, False, [(0x55, 0x17)]) + b"\0"
    info = unit_v4(uleb(1) + struct.pack("<I", 0))
    rl = b"".join(struct.pack("<II", TEXT + 16 * i, TEXT + 16 * i + 8) for i in range(ranges)) + bytes(8)
    executable(os.path.join(out, "disjoint-ranges.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_ranges", rl)], span)

    # One unit whose line program is made of one-row sequences.
    abbrevs = abbrev(1, 0x11, False, [(0x10, 0x17)]) + b"\0"
    info = unit_v4(uleb(1) + struct.pack("<I", 0))
    program = b"".join(set_address(TEXT + 16 * i) + b"\1" + b"\2" + uleb(8) + END_SEQUENCE for i in range(ranges))
    executable(os.path.join(out, "one-row-seqs.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_line", line_program(program))], span)

    # Functions that all name one range list.
    abbrevs = (abbrev(1, 0x11, True, [(0x10, 0x17), (0x11, 0x01), (0x12, 0x06)]) +
               abbrev(2, 0x2E, False, [(0x55, 0x17)]) + b"\0")
    span = 16 * list_len
    dies = uleb(1) + struct.pack("<III", 0, TEXT, span) + (uleb(2) + struct.pack("<I", 0)) * funcs + b"\0"
    info = unit_v4(dies)
    rl = b"".join(struct.pack("<II", TEXT + 16 * i, TEXT + 16 * i + 8) for i in range(list_len)) + bytes(8)
    program = set_address(TEXT) + b"\1" + b"\2" + uleb(span) + END_SEQUENCE
    executable(os.path.join(out, "shared-list.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_ranges", rl),
                (".debug_line", line_program(program))], span)


if __name__ == "__main__":
    main()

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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dwarf_image import END_SEQUENCE, abbrev, executable, line_program_v4, set_address, uleb, unit_v4  # noqa: E402

TEXT = 0x10000


def line_program(program):
    return line_program_v4(program)


def write(path, sections, text_size):
    with open(path, "wb") as f:
        f.write(executable(TEXT, text_size, sections, [("bench_all", TEXT, text_size)]))


def main():
    out = sys.argv[1]
    units, ranges, funcs, list_len = (int(x) for x in (sys.argv[2:6] if len(sys.argv) >= 6 else
                                                        (3200, 80000, 40000, 1000)))
    os.makedirs(out, exist_ok=True)

    # Compile units with low_pc and high_pc as addresses, no children.
    abbrevs = abbrev(1, 0x11, False, [(0x11, 0x01), (0x12, 0x01)]) + b"\0"
    info = b"".join(unit_v4(uleb(1) + struct.pack("<II", i + 1, 0xFFFFFFFF - i)) for i in range(units))
    write(os.path.join(out, "wide-units.elf"), [(".debug_abbrev", abbrevs), (".debug_info", info)], 0x100)

    span = 16 * ranges
    # One unit naming a list of disjoint ranges.
    abbrevs = abbrev(1, 0x11, False, [(0x55, 0x17)]) + b"\0"
    info = unit_v4(uleb(1) + struct.pack("<I", 0))
    rl = b"".join(struct.pack("<II", TEXT + 16 * i, TEXT + 16 * i + 8) for i in range(ranges)) + bytes(8)
    write(os.path.join(out, "disjoint-ranges.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_ranges", rl)], span)

    # One unit whose line program is made of one-row sequences.
    abbrevs = abbrev(1, 0x11, False, [(0x10, 0x17)]) + b"\0"
    info = unit_v4(uleb(1) + struct.pack("<I", 0))
    program = b"".join(set_address(TEXT + 16 * i) + b"\1" + b"\2" + uleb(8) + END_SEQUENCE for i in range(ranges))
    write(os.path.join(out, "one-row-seqs.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_line", line_program(program))], span)

    # Functions that all name one range list.
    abbrevs = (abbrev(1, 0x11, True, [(0x10, 0x17), (0x11, 0x01), (0x12, 0x06)]) +
               abbrev(2, 0x2E, False, [(0x55, 0x17)]) + b"\0")
    span = 16 * list_len
    dies = uleb(1) + struct.pack("<III", 0, TEXT, span) + (uleb(2) + struct.pack("<I", 0)) * funcs + b"\0"
    info = unit_v4(dies)
    rl = b"".join(struct.pack("<II", TEXT + 16 * i, TEXT + 16 * i + 8) for i in range(list_len)) + bytes(8)
    program = set_address(TEXT) + b"\1" + b"\2" + uleb(span) + END_SEQUENCE
    write(os.path.join(out, "shared-list.elf"),
               [(".debug_abbrev", abbrevs), (".debug_info", info), (".debug_ranges", rl),
                (".debug_line", line_program(program))], span)


if __name__ == "__main__":
    main()

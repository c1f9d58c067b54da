#!/usr/bin/env python3
"""Writes the input of the benchmark of units without ranges: an ARM ELF32
executable whose .text (0x10000, 128 KB) has 1,024 function symbols and
whose DWARF 4 holds one compile unit with a range and a line table over
the first quarter of .text, then UNITS compile units without ranges: every
other one on the first unit's line table, the others without line
information.  OUT_DIR/addresses.txt lists ADDRESSES addresses spread over
.text (hex, one per line); three quarters of them lie outside the first
unit, where only the units without ranges can be asked.

usage: make-no-ranges.py OUT_DIR [UNITS] [ADDRESSES]
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dwarf_image import END_SEQUENCE, abbrev, cstr, executable, line_program_v4, set_address, uleb, unit_v4  # noqa: E402

TEXT = 0x10000
TEXT_SIZE = 0x20000
COVERED = TEXT_SIZE // 4


def abbrevs():
    entry = abbrev
    # DW_AT_name string, stmt_list sec_offset, low_pc addr, high_pc data4,
    # language data2, comp_dir string.
    return (entry(1, 0x11, 0, [(0x03, 0x08), (0x10, 0x17), (0x11, 0x01), (0x12, 0x06), (0x13, 0x05), (0x1B, 0x08)])
            + entry(2, 0x11, 0, [(0x03, 0x08), (0x10, 0x17), (0x13, 0x05), (0x1B, 0x08)])
            + entry(3, 0x11, 0, [(0x03, 0x08), (0x13, 0x05)]) + b"\0")


def info(units):
    out = bytearray(unit_v4(uleb(1) + cstr("first.c") + struct.pack("<IIIH", 0, TEXT, COVERED, 0x0C) + cstr("/bench")))
    shared = uleb(2) + cstr("shared.c") + struct.pack("<IH", 0, 0x0C) + cstr("/bench")
    bare = uleb(3) + cstr("bare.c") + struct.pack("<H", 0x0C)
    for i in range(units):
        out += unit_v4(shared if i % 2 == 0 else bare)
    return bytes(out)


def line_program():
    # One file, a row every 0x40 bytes.
    program = bytearray(set_address(TEXT) + b"\x01")
    for _ in range(COVERED // 0x40 - 1):
        program += b"\x02" + uleb(0x40) + b"\x03" + uleb(1) + b"\x01"
    program += b"\x02" + uleb(0x40) + END_SEQUENCE
    return line_program_v4(bytes(program), "first.c", "src")


def write_elf(path, units):
    functions = [(f"bench_fn_{i}", TEXT + i * (TEXT_SIZE // 1024), TEXT_SIZE // 1024) for i in range(1024)]
    sections = [(".debug_abbrev", abbrevs()), (".debug_info", info(units)), (".debug_line", line_program())]
    with open(path, "wb") as f:
        f.write(executable(TEXT, TEXT_SIZE, sections, functions, load=True))


def main():
    out = sys.argv[1]
    units = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    os.makedirs(out, exist_ok=True)
    write_elf(os.path.join(out, "no-ranges.elf"), units)
    step = TEXT_SIZE // count
    with open(os.path.join(out, "addresses.txt"), "w") as f:
        for i in range(count):
            f.write(f"{TEXT + i * step + (i % 4) * 4:x}\n")


if __name__ == "__main__":
    main()

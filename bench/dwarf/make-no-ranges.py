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

TEXT = 0x10000
TEXT_SIZE = 0x20000
COVERED = TEXT_SIZE // 4


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def cstr(text):
    return text.encode() + b"\0"


def abbrevs():
    def entry(number, tag, children, attrs):
        out = uleb(number) + uleb(tag) + bytes([children])
        for name, form in attrs:
            out += uleb(name) + uleb(form)
        return out + b"\0\0"

    # DW_AT_name string, stmt_list sec_offset, low_pc addr, high_pc data4,
    # language data2, comp_dir string.
    return (entry(1, 0x11, 0, [(0x03, 0x08), (0x10, 0x17), (0x11, 0x01), (0x12, 0x06), (0x13, 0x05), (0x1B, 0x08)])
            + entry(2, 0x11, 0, [(0x03, 0x08), (0x10, 0x17), (0x13, 0x05), (0x1B, 0x08)])
            + entry(3, 0x11, 0, [(0x03, 0x08), (0x13, 0x05)]) + b"\0")


def unit(dies):
    body = struct.pack("<HIB", 4, 0, 4) + dies
    return struct.pack("<I", len(body)) + body


def info(units):
    out = bytearray(unit(uleb(1) + cstr("first.c") + struct.pack("<IIIH", 0, TEXT, COVERED, 0x0C) + cstr("/bench")))
    shared = uleb(2) + cstr("shared.c") + struct.pack("<IH", 0, 0x0C) + cstr("/bench")
    bare = uleb(3) + cstr("bare.c") + struct.pack("<H", 0x0C)
    for i in range(units):
        out += unit(shared if i % 2 == 0 else bare)
    return bytes(out)


def line_program():
    # Version 4, one directory, one file, a row every 0x40 bytes.
    header = bytes([1, 1, 1, 0xFB, 14, 13]) + bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    header += cstr("src") + b"\0" + cstr("first.c") + uleb(1) + uleb(0) + uleb(0) + b"\0"
    program = bytearray(b"\0" + uleb(5) + b"\x02" + struct.pack("<I", TEXT) + b"\x01")
    for _ in range(COVERED // 0x40 - 1):
        program += b"\x02" + uleb(0x40) + b"\x03" + uleb(1) + b"\x01"
    program += b"\x02" + uleb(0x40) + b"\0" + uleb(1) + b"\x01"
    body = struct.pack("<HI", 4, len(header)) + header + bytes(program)
    return struct.pack("<I", len(body)) + body


def symbols():
    strtab = bytearray(b"\0")
    symtab = bytearray(16)
    for i in range(1024):
        name = len(strtab)
        strtab += cstr(f"bench_fn_{i}")
        symtab += struct.pack("<IIIBBH", name, TEXT + i * (TEXT_SIZE // 1024), TEXT_SIZE // 1024, 0x12, 0, 1)
    return bytes(symtab), bytes(strtab)


def write_elf(path, units):
    symtab, strtab = symbols()
    sections = [
        (".text", 1, 6, TEXT, bytes(TEXT_SIZE), 0, 0, 4, 0),
        (".debug_abbrev", 1, 0, 0, abbrevs(), 0, 0, 1, 0),
        (".debug_info", 1, 0, 0, info(units), 0, 0, 1, 0),
        (".debug_line", 1, 0, 0, line_program(), 0, 0, 1, 0),
        (".symtab", 2, 0, 0, symtab, 6, 1, 4, 16),
        (".strtab", 3, 0, 0, strtab, 0, 0, 1, 0),
    ]
    shstrtab = bytearray(b"\0")
    names = []
    for s in sections:
        names.append(len(shstrtab))
        shstrtab += cstr(s[0])
    names.append(len(shstrtab))
    shstrtab += cstr(".shstrtab")
    body = bytearray()
    offsets = []
    for s in sections + [(".shstrtab", 3, 0, 0, bytes(shstrtab), 0, 0, 1, 0)]:
        at = 52 + 32 + len(body)
        pad = -at % 4
        body += bytes(pad)
        offsets.append(at + pad)
        body += s[4]
    shoff = 52 + 32 + len(body)
    body += bytes(-shoff % 4)
    shoff += -shoff % 4
    headers = bytes(40)
    for i, s in enumerate(sections + [(".shstrtab", 3, 0, 0, bytes(shstrtab), 0, 0, 1, 0)]):
        name, type_, flags, addr, data, link, info_, align, entsize = s
        headers += struct.pack("<10I", names[i], type_, flags, addr, offsets[i], len(data), link, info_, align, entsize)
    count = len(sections) + 2
    header = b"\x7fELF\x01\x01\x01\x00" + bytes(8) + struct.pack(
        "<HHIIIIIHHHHHH", 2, 40, 1, TEXT, 52, shoff, 0x5000000, 52, 32, 1, 40, count, count - 1)
    # One PT_LOAD for .text.
    phdr = struct.pack("<8I", 1, offsets[0], TEXT, TEXT, TEXT_SIZE, TEXT_SIZE, 5, 0x1000)
    with open(path, "wb") as f:
        f.write(header + phdr + bytes(body) + headers)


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

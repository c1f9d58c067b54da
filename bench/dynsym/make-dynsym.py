#!/usr/bin/env python3
"""Writes an ARM ELF32 shared object with COUNT versioned dynamic symbols
(section headers, .dynsym, .dynstr, .gnu.version and .gnu.version_d with
the base and four versions V_1 .. V_4, used in turn) for the dynamic-symbol
benchmark.

Usage: make-dynsym.py PATH [COUNT]
"""
import struct
import sys


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    strings = bytearray(b"\0")

    def add(text):
        offset = len(strings)
        strings.extend(text.encode() + b"\0")
        return offset

    versions = [add("libbench.so")] + [add(f"V_{i}") for i in range(1, 5)]
    symbols = bytearray(16)
    versym = bytearray(2)
    for i in range(count):
        symbols += struct.pack("<IIIBBH", add(f"sym_{i:06d}"), 0x1000 + 4 * i, 4, 0x12, 0, 0xfff1)
        versym += struct.pack("<H", 2 + i % 4)
    verdef = bytearray()
    for index, name in enumerate(versions, 1):
        last = index == len(versions)
        verdef += struct.pack("<HHHHIII", 1, 1 if index == 1 else 0, index, 1, 0, 20, 0 if last else 28)
        verdef += struct.pack("<II", name, 0)
    shstrtab = b"\0.dynsym\0.dynstr\0.gnu.version\0.gnu.version_d\0.shstrtab\0"
    name_at = {n: shstrtab.index(n.encode() + b"\0") for n in (".dynsym", ".dynstr", ".gnu.version", ".gnu.version_d", ".shstrtab")}

    body = bytearray()

    def place(data, align=4):
        offset = 52 + len(body)
        offset += -offset % align
        body.extend(b"\0" * (offset - 52 - len(body)))
        body.extend(data)
        return offset

    dynsym_at = place(symbols)
    dynstr_at = place(strings, 1)
    versym_at = place(versym, 2)
    verdef_at = place(verdef)
    shstrtab_at = place(shstrtab, 1)
    shoff = 52 + len(body)
    shoff += -shoff % 4
    body.extend(b"\0" * (shoff - 52 - len(body)))

    def shdr(name, type_, flags, offset, size, link, info, align, entsize):
        return struct.pack("<10I", name, type_, flags, offset, offset, size, link, info, align, entsize)

    headers = bytes(40)
    headers += shdr(name_at[".dynsym"], 11, 2, dynsym_at, len(symbols), 2, 1, 4, 16)
    headers += shdr(name_at[".dynstr"], 3, 2, dynstr_at, len(strings), 0, 0, 1, 0)
    headers += shdr(name_at[".gnu.version"], 0x6fffffff, 2, versym_at, len(versym), 1, 0, 2, 2)
    headers += shdr(name_at[".gnu.version_d"], 0x6ffffffd, 2, verdef_at, len(verdef), 2, len(versions), 4, 0)
    headers += shdr(name_at[".shstrtab"], 3, 0, shstrtab_at, len(shstrtab), 0, 0, 1, 0)
    header = b"\x7fELF\x01\x01\x01\x00" + b"\0" * 8 + struct.pack("<HHIIIIIHHHHHH", 3, 40, 1, 0, 0, shoff, 0x5000000,
                                                                  52, 32, 0, 40, 6, 5)
    with open(path, "wb") as f:
        f.write(header + bytes(body) + headers)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes the link inputs of bench/link/hostile-scaling-run.

usage: make-hostile.py KIND COUNT OUT
  sections   a relocatable object of COUNT sections of 4 bytes each, all
             named .text (extended section numbering past 65,279), and a
             global _start in the first
  bincl      a relocatable object whose .stab holds a header and COUNT
             N_BINCL entries of one header file that no N_EINCL closes
  totals     the same with COUNT closed blocks of one header file, each
             with contents of its own (N_BINCL, N_LSYM, N_EINCL)
  hidden     assembly (for clang) of COUNT functions, each defined also
             as the hidden version name@V1 through .symver
  aliases    assembly of COUNT data words, each with a strong and a weak
             name (for a shared library)
"""
import struct
import sys


def elf(sections, symbols, strings):
    """A little-endian ARM ELF32 relocatable object: sections is a list of
    (name, type, flags, data, link, info, align, entsize); a .symtab, its
    .strtab and .shstrtab are added.  symbols: (name offset, value, size,
    info, shndx) after the null entry."""
    names = bytearray(b"\0")
    name_at = {}

    def name(n):
        if n not in name_at:
            name_at[n] = len(names)
            names.extend(n.encode() + b"\0")
        return name_at[n]

    all_sections = list(sections)
    symtab_index = len(all_sections) + 1
    symtab = b"\0" * 16 + b"".join(struct.pack("<IIIBBH", *s[:3], s[3], 0, s[4]) for s in symbols)
    all_sections.append((".symtab", 2, 0, symtab, symtab_index + 1, 1, 4, 16))
    all_sections.append((".strtab", 3, 0, bytes(strings), 0, 0, 1, 0))
    for s in all_sections:
        name(s[0])
    name(".shstrtab")
    all_sections.append((".shstrtab", 3, 0, bytes(names), 0, 0, 1, 0))
    count = len(all_sections) + 1
    out = bytearray(52)
    headers = [b"\0" * 40]
    for (n, typ, flags, data, link, info, align, entsize) in all_sections:
        while len(out) % 4:
            out.append(0)
        headers.append(struct.pack("<10I", name_at[n], typ, flags, 0, len(out), len(data), link, info, align, entsize))
        out.extend(data)
    while len(out) % 4:
        out.append(0)
    shoff = len(out)
    big = count >= 0xff00
    shstrndx = count - 1
    headers[0] = struct.pack("<10I", 0, 0, 0, 0, 0, count if big else 0, shstrndx if shstrndx >= 0xff00 else 0, 0, 0, 0)
    out.extend(b"".join(headers))
    ident = b"\x7fELF\x01\x01\x01" + b"\0" * 9
    out[0:52] = ident + struct.pack("<HHIIIIIHHHHHH", 1, 40, 1, 0, 0, shoff, 0x05000000, 52, 0, 0, 40,
                                    0 if big else count, 0xffff if shstrndx >= 0xff00 else shstrndx)
    return bytes(out)


def stab(strx, typ, value):
    return struct.pack("<IBBHI", strx, typ, 0, 0, value)


def stabs_object(entries, strings):
    text = b"\x1e\xff\x2f\xe1"  # bx lr
    sections = [(".text", 1, 6, text, 0, 0, 4, 0),
                (".stab", 1, 0, b"".join(entries), 3, 0, 4, 12),
                (".stabstr", 3, 0, bytes(strings), 0, 0, 1, 0)]
    return elf(sections, [(1, 0, 0, 0x12, 1)], b"\0_start\0")


def main():
    kind, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "sections":
        sections = [(".text", 1, 6, b"\x1e\xff\x2f\xe1", 0, 0, 4, 0) for _ in range(count)]
        data = elf(sections, [(1, 0, 0, 0x12, 1)], b"\0_start\0")
    elif kind in ("bincl", "totals"):
        strings = bytearray(b"\0u.c\0h.h\0")
        entries = []
        if kind == "bincl":
            entries = [stab(5, 0x82, 0)] * count
        else:
            for i in range(count):
                at = len(strings)
                strings.extend(b"t%d:t(1,%d)\0" % (i, i))
                entries += [stab(5, 0x82, 0), stab(at, 0x80, 0), stab(0, 0xa2, 0)]
        data = stabs_object([stab(1, 0, len(strings))] + entries, strings)
    elif kind == "hidden":
        lines = ["\t.text", "\t.globl _start", "_start:", "\tbx lr"]
        for i in range(count):
            lines += [f"\t.globl f{i}, f{i}_impl", f"\t.type f{i}, %function", f"\t.type f{i}_impl, %function",
                      f"f{i}:", f"f{i}_impl:", "\tbx lr", f"\t.symver f{i}_impl, f{i}@V1"]
        data = ("\n".join(lines) + "\n").encode()
    elif kind == "aliases":
        lines = ["\t.data"]
        for i in range(count):
            lines += [f"\t.globl d{i}", f"\t.weak w{i}", f"\t.type d{i}, %object", f"\t.type w{i}, %object",
                      f"\t.size d{i}, 4", f"\t.size w{i}, 4", f"d{i}:", f"w{i}:", f"\t.word {i}"]
        data = ("\n".join(lines) + "\n").encode()
    else:
        sys.exit(f"unknown kind {kind}")
    open(path, "wb").write(data)


main()

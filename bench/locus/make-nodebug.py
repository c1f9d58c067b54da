#!/usr/bin/env python3
"""Writes an ARM executable without debug information for bench/locus, and
the addresses to ask of it (hex, one per line):

  symbols   one .text of COUNT functions of 16 bytes, a symbol each (global
            functions listed in a scrambled order after a file symbol);
  sections  COUNT code sections of 16 bytes, each holding one function
            symbol.

usage: make-nodebug.py symbols|sections OUT_ELF OUT_ADDRESSES COUNT ADDRESSES
"""
import struct
import sys

kind, out_elf, out_addresses = sys.argv[1], sys.argv[2], sys.argv[3]
count, addresses = int(sys.argv[4]), int(sys.argv[5])
base = 0x10000
size = 16


def cstr(text):
    return text.encode() + b"\0"


# Sections as (name, type, flags, address, contents, link, info, align, entsize).
sections = []
if kind == "symbols":
    sections.append((".text", 1, 6, base, bytes(count * size), 0, 0, 4, 0))
    text_index = lambda i: 1
else:
    for i in range(count):
        sections.append((f".text.f{i}", 1, 6, base + i * size, bytes(size), 0, 0, 4, 0))
    text_index = lambda i: 1 + i

strtab = bytearray(b"\0")
symtab = bytearray(16)
symtab += struct.pack("<IIIBBH", len(strtab), 0, 0, 0x04, 0, 0xFFF1)  # STT_FILE, SHN_ABS
strtab += cstr("bench-nodebug.c")
step = 7919 if count % 7919 else 7907
for k in range(count):
    i = (k * step) % count
    symtab += struct.pack("<IIIBBH", len(strtab), base + i * size, size, 0x12, 0, text_index(i))
    strtab += cstr(f"nodebug_function_{i}")
first_symtab = len(sections) + 1
sections.append((".symtab", 2, 0, 0, bytes(symtab), first_symtab + 1, 2, 4, 16))
sections.append((".strtab", 3, 0, 0, bytes(strtab), 0, 0, 1, 0))
shstrtab = bytearray(b"\0")
name_at = []
for s in sections + [(".shstrtab",)]:
    name_at.append(len(shstrtab))
    shstrtab += cstr(s[0])
sections.append((".shstrtab", 3, 0, 0, bytes(shstrtab), 0, 0, 1, 0))

data = bytearray()
headers = [bytes(40)]
for (name, kind_, flags, address, blob, link, info, align, entsize), name_offset in zip(sections, name_at):
    data += bytes(-(52 + len(data)) % 4)
    headers.append(struct.pack("<10I", name_offset, kind_, flags, address, 52 + len(data), len(blob), link, info,
                               align, entsize))
    data += blob
data += bytes(-(52 + len(data)) % 4)
shoff = 52 + len(data)
ident = b"\x7fELF\x01\x01\x01" + bytes(9)
header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, base, 0, shoff, 0x05000000, 52, 32, 0, 40, len(headers),
                             len(headers) - 1)
with open(out_elf, "wb") as f:
    f.write(header + bytes(data) + b"".join(headers))

span = count * size
with open(out_addresses, "w") as f:
    for k in range(addresses):
        f.write(f"{base + (k * span // addresses + 4 * (k % 3)) % span:x}\n")

#!/usr/bin/env python3
"""Rewrites the zlib-compressed debug sections of a little-endian ELF32 file
(ELF compression header type 1) as zstd streams (type 2), appending the new
bytes to the file and pointing the section headers at them.  Uses the zstd
command.

usage: zstd-rewrite.py IN OUT
"""
import struct
import subprocess
import sys
import zlib

data = bytearray(open(sys.argv[1], "rb").read())
shoff, = struct.unpack_from("<I", data, 32)
shnum, = struct.unpack_from("<H", data, 48)
for i in range(shnum):
    h = shoff + 40 * i
    flags, = struct.unpack_from("<I", data, h + 8)
    offset, size = struct.unpack_from("<II", data, h + 16)
    if not flags & 0x800:
        continue
    ctype, usize, align = struct.unpack_from("<III", data, offset)
    if ctype != 1:
        continue
    plain = zlib.decompress(bytes(data[offset + 12:offset + size]))
    z = subprocess.run(["zstd", "-q", "-19", "-c", "-"], input=plain, capture_output=True, check=True).stdout
    while len(data) % 4:
        data.append(0)
    new_offset = len(data)
    data += struct.pack("<III", 2, usize, align) + z
    struct.pack_into("<II", data, h + 16, new_offset, 12 + len(z))
open(sys.argv[2], "wb").write(data)

#!/usr/bin/env python3
"""Writes a large ARM Linux core file for the size benchmark: LOADS PT_LOAD
segments of equal size making up about MB megabytes (left as holes in the
file), and one PT_NOTE with THREADS process-status notes of 148 bytes and a
process-information note.

Usage: make-big-core.py PATH [MB] [LOADS] [THREADS]
"""
import struct
import sys


def main():
    path = sys.argv[1]
    mb = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    loads = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    threads = int(sys.argv[4]) if len(sys.argv) > 4 else 2000
    notes = bytearray()
    for t in range(threads):
        desc = bytearray(148)
        struct.pack_into("<hI", desc, 12, 11, 0)
        struct.pack_into("<I", desc, 24, 1000 + t)
        notes += struct.pack("<III", 5, 148, 1) + b"CORE\0\0\0\0" + desc
    info = bytearray(124)
    struct.pack_into("<I", info, 12, 1000)
    info[28:32] = b"prog"
    info[44:53] = b"./prog -x"
    notes += struct.pack("<III", 5, 124, 3) + b"CORE\0\0\0\0" + info
    phnum = loads + 1
    data_at = 52 + 32 * phnum + len(notes)
    data_at = (data_at + 4095) & ~4095
    each = max((mb << 20) // loads, 1)
    phdrs = [struct.pack("<8I", 4, 52 + 32 * phnum, 0, 0, len(notes), 0, 0, 4)]
    for i in range(loads):
        flags = (5, 6, 4)[i % 3]
        phdrs.append(struct.pack("<8I", 1, data_at + i * each, 0x10000000 + i * each * 2, 0, each, each * 2, flags, 4096))
    header = b"\x7fELF\x01\x01\x01\x00" + b"\0" * 8 + struct.pack("<HHIIIIIHHHHHH", 4, 40, 1, 0, 52, 0, 0, 52, 32,
                                                                  phnum, 40, 0, 0)
    with open(path, "wb") as f:
        f.write(header + b"".join(phdrs) + bytes(notes))
        f.truncate(data_at + loads * each)


if __name__ == "__main__":
    main()

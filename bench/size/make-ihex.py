#!/usr/bin/env python3
"""Writes an Intel HEX file of about MB MiB: 16-byte data records of mixed
text and binary bytes, with a linear base record at every 64 KiB."""
import random
import sys


def record(data, address, kind):
    body = [len(data), (address >> 8) & 0xFF, address & 0xFF, kind] + list(data)
    return ":" + "".join("%02X" % b for b in body) + "%02X" % ((-sum(body)) & 0xFF) + "\r\n"


def main():
    path, megabytes = sys.argv[1], int(sys.argv[2])
    random.seed(1)
    alphabet = b"abcdefghijklmnopqrstuvwxyz  \x00\x01\x02"
    target = megabytes * 1024 * 1024
    written = address = linear = 0
    with open(path, "w", newline="") as out:
        while written < target:
            if address == 0x10000:
                linear += 1
                address = 0
                out.write(record(linear.to_bytes(2, "big"), 0, 4))
            line = record(bytes(random.choice(alphabet) for _ in range(16)), address, 0)
            out.write(line)
            written += len(line)
            address += 16
        out.write(":00000001FF\r\n")


if __name__ == "__main__":
    main()

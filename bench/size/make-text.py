#!/usr/bin/env python3
"""Writes an S-record file (PATH.srec) and a Tektronix file (PATH.tek) of
about MB MiB each: 16-byte (S3 records) or 32-byte (Tektronix) data records
of mixed text and binary bytes at successive addresses from 0x10000, a gap
of 256 bytes after every 64 KiB (so one section per 64 KiB in the
S-records), and for Tektronix a section record of each 64 KiB block."""
import random
import sys

ALPHABET = b"abcdefghijklmnopqrstuvwxyz  \x00\x01\x02"


def srec(kind, address, payload=b""):
    width = {"0": 2, "3": 4, "7": 4}[kind]
    body = [width + len(payload) + 1] + list(address.to_bytes(width, "big")) + list(payload)
    return "S" + kind + "".join("%02X" % b for b in body) + "%02X" % (~sum(body) & 0xFF) + "\r\n"


def tek_sum(text):
    total = 0
    for c in text:
        if "0" <= c <= "9":
            total += ord(c) - ord("0")
        elif "A" <= c <= "Z":
            total += ord(c) - ord("A") + 10
        elif "a" <= c <= "z":
            total += ord(c) - ord("a") + 40
        else:
            total += {"$": 36, "%": 37, ".": 38, "_": 39}.get(c, 0)
    return total & 0xFF


def tek(kind, data):
    length = "%02X" % (len(data) + 5)
    return "%" + length + kind + "%02X" % tek_sum(length + kind + data) + data + "\n"


def number(value):
    digits = "%X" % value
    return "%X" % (len(digits) & 0xF) + digits


def blocks(target, per_record):
    """(address, payload) pairs until about target bytes of text are made."""
    random.seed(1)
    address = 0x10000
    made = 0
    while made < target:
        for offset in range(0, 0x10000, per_record):
            payload = bytes(random.choice(ALPHABET) for _ in range(per_record))
            yield address + offset, payload
            made += 2 * per_record + 12
        address += 0x10000 + 0x100


def main():
    path, megabytes = sys.argv[1], int(sys.argv[2])
    target = megabytes * 1024 * 1024
    with open(path + ".srec", "w", newline="") as out:
        out.write(srec("0", 0, b"bench"))
        for address, payload in blocks(target, 16):
            out.write(srec("3", address, payload))
        out.write(srec("7", 0x10000))
    with open(path + ".tek", "w", newline="") as out:
        ends = []
        for address, payload in blocks(target, 32):
            out.write(tek("6", number(address) + "".join("%02X" % b for b in payload)))
            if not ends or address >= ends[-1][1]:
                ends.append((address, address + 0x10000))
        for i, (start, end) in enumerate(ends):
            out.write(tek("3", "%X" % len("b%d" % i) + "b%d" % i + "1" + number(start) + number(end)))
        out.write("%0781010\n")


if __name__ == "__main__":
    main()

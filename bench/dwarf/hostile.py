#!/usr/bin/env python3
"""Runs locus on small hostile DWARF inputs made on the spot and prints the
wall-clock time and peak resident set of each run (under /usr/bin/time),
stopping a run at the time limit.

- fan-out DEPTH: a function whose DW_AT_specification leads to a chain of
  DEPTH DIEs, each naming the next one twice as its specification; the
  chain ends in a DIE with the name.
- abbrev-tables KB: one .debug_abbrev table of attribute-less entries
  without its closing 0, and one unit starting at each of its entries, the
  whole file about KB kilobytes.

usage: hostile.py LOCUS WORK_DIR [LIMIT_SECONDS]
"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dwarf_image import END_SEQUENCE, abbrev, cstr, executable, line_program_v4, set_address, u16, u32, uleb, unit_v4  # noqa: E402

locus, work = sys.argv[1], sys.argv[2]
limit = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
os.makedirs(work, exist_ok=True)


def line_program():
    """One sequence of rows at 0x1000, 0x1010, 0x1020, ending at 0x1080."""
    program = b""
    for address, advance in ((0x1000, 9), (0x1010, 1), (0x1020, 1)):
        program += set_address(address) + bytes([3]) + uleb(advance) + bytes([1])
    return line_program_v4(program + set_address(0x1080) + END_SEQUENCE, "a.c", "src")


def elf(sections):
    """A little-endian ARM executable with .text at 0x1000 holding fn
    (0x1000, 0x40), and the given debug sections."""
    return executable(0x1000, 0x100, sections, [("fn", 0x1000, 0x40)])


def fan_out(depth):
    abbrevs = (abbrev(1, 0x11, 1, [(0x03, 0x08), (0x10, 0x17), (0x11, 0x01), (0x12, 0x06), (0x13, 0x05)]) +
               abbrev(3, 0x2E, 0, [(0x11, 0x01), (0x12, 0x06), (0x47, 0x13)]) +
               abbrev(4, 0x13, 0, [(0x47, 0x13), (0x47, 0x13)]) + abbrev(5, 0x13, 0, [(0x03, 0x08)]) + b"\0")
    head = uleb(1) + cstr("a.c") + u32(0) + u32(0x1000) + u32(0x80) + u16(0x0C)
    first = 11 + len(head) + 13
    dies = head + uleb(3) + u32(0x1000) + u32(0x40) + u32(first)
    for i in range(1, depth + 1):
        dies += uleb(4) + u32(first + 9 * i) * 2
    dies += uleb(5) + cstr("deep") + b"\0"
    return elf([(".debug_abbrev", abbrevs), (".debug_info", unit_v4(dies)), (".debug_line", line_program())])


def abbrev_tables(kilobytes):
    count = 1
    while True:
        abbrevs, info = bytearray(), bytearray()
        for i in range(1, count + 1):
            info += unit_v4(uleb(i), len(abbrevs))
            abbrevs += abbrev(i, 0x11, 0, [])
        image = elf([(".debug_abbrev", bytes(abbrevs)), (".debug_info", bytes(info)), (".debug_line", line_program())])
        if len(image) >= kilobytes * 1000 or count > 1 << 20:
            return image, count
        count = max(count + 1, int(count * kilobytes * 1000 / len(image)))


def run(path):
    """Seconds and peak resident set (MB) of one locus run, or None when it
    passes the limit."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        try:
            p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, locus, "-f", "-e", path, "0x1010"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        elapsed = time.perf_counter() - start
        answer = p.stdout.decode().split()
        return elapsed, int(peak.read().split()[-1]) / 1000.0, " ".join(answer), len(p.stderr.decode().splitlines())


def report(what, path):
    r = run(path)
    size = os.path.getsize(path)
    if r is None:
        print(f"{what:28} {size:9} bytes: stopped after {limit:.0f} s")
    else:
        print(f"{what:28} {size:9} bytes: {r[0]:8.3f} s, peak {r[1]:8.1f} MB; answer {r[2]!r}, "
              f"{r[3]} message lines")


for depth in (20, 22, 24, 26, 40):
    path = os.path.join(work, f"fan-out-{depth}.elf")
    with open(path, "wb") as f:
        f.write(fan_out(depth))
    report(f"fan-out depth {depth}", path)

image, count = abbrev_tables(156)
path = os.path.join(work, "abbrev-tables-156k.elf")
with open(path, "wb") as f:
    f.write(image)
report(f"abbrev tables x {count}", path)

#!/usr/bin/env python3
"""Generates the input of the DWARF reader benchmark: C sources of FUNCS
functions, each calling two always-inlined static functions (one inside
the other), compiled by clang for armv7a at -O2 with DWARF 5 and linked by
ld.lld into OUT_DIR/dwarf-bench.elf; OUT_DIR/addresses.txt lists code
addresses spread over .text (hex, one per line).

With --object, writes one relocatable object of FUNCS such functions
instead, each in a section of its own (-ffunction-sections); with
--one-text, one relocatable object of FUNCS such functions all in one
.text, compiled with clang's default DWARF (-g).

usage: make-input.py OUT_DIR [FUNCS] [JOBS]
       make-input.py --object OUT_FILE FUNCS
       make-input.py --one-text OUT_FILE FUNCS
"""
import os
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

object_only = sys.argv[1] in ("--object", "--one-text")
one_text = sys.argv[1] == "--one-text"
if object_only:
    del sys.argv[1]
out = sys.argv[1]
funcs = int(sys.argv[2]) if len(sys.argv) > 2 else 40000
jobs = int(sys.argv[3]) if len(sys.argv) > 3 else 4
per_file = 500
if not object_only:
    os.makedirs(out, exist_ok=True)
    src = os.path.join(out, "src")
    os.makedirs(src, exist_ok=True)


def source(first, count):
    lines = ["/* generated */", "extern int bench_table[64];"]
    for i in range(first, first + count):
        lines += [
            f"static inline __attribute__((always_inline)) int bench_inlined_leaf_{i}(int x) {{",
            f"  return x * {i % 97 + 3} + bench_table[(x + {i}) & 63];",
            "}",
            f"static inline __attribute__((always_inline)) int bench_inlined_middle_{i}(int x) {{",
            f"  return bench_inlined_leaf_{i}(x + 1) ^ (x >> 3);",
            "}",
            f"int bench_function_{i}(int x, int y) {{",
            f"  int r = bench_inlined_middle_{i}(x);",
            "  if (y)",
            f"    r += bench_inlined_middle_{i}(y) * 3;",
            "  if (x & y)",
            f"    r -= bench_inlined_leaf_{i}(x ^ y);",
            "  if (x > y)",
            f"    r ^= bench_inlined_middle_{i}(x - y);",
            "  return r;",
            "}",
        ]
    return "\n".join(lines) + "\n"


def build(n):
    first = n * per_file
    count = min(per_file, funcs - first)
    c = os.path.join(src, f"part{n}.c")
    o = os.path.join(src, f"part{n}.o")
    with open(c, "w") as f:
        f.write(source(first, count))
    subprocess.run(["clang", "--target=armv7a-none-eabi", "-O2", "-gdwarf-5", "-ffreestanding", "-fno-builtin",
                    "-nostdlib", "-c", c, "-o", o], check=True)
    return o


if object_only:
    c = out + ".c"
    with open(c, "w") as f:
        f.write("int bench_table[64];\n" + source(0, funcs))
    layout = ["-g"] if one_text else ["-gdwarf-5", "-ffunction-sections"]
    subprocess.run(["clang", "--target=armv7a-none-eabi", "-O2", "-ffreestanding", "-fno-builtin", "-nostdlib"] +
                   layout + ["-c", c, "-o", out], check=True)
    sys.exit(0)

parts = (funcs + per_file - 1) // per_file
with ThreadPoolExecutor(jobs) as pool:
    objects = list(pool.map(build, range(parts)))
main_c = os.path.join(src, "main.c")
with open(main_c, "w") as f:
    f.write("int bench_table[64];\nvoid _start(void) { for (;;) { } }\n")
subprocess.run(["clang", "--target=armv7a-none-eabi", "-O2", "-gdwarf-5", "-ffreestanding", "-nostdlib", "-c",
                main_c, "-o", main_c + ".o"], check=True)
elf = os.path.join(out, "dwarf-bench.elf")
subprocess.run(["ld.lld", "-o", elf, main_c + ".o"] + objects, check=True)

# Code addresses: every 16th word of .text.
data = open(elf, "rb").read()
shoff, = struct.unpack_from("<I", data, 32)
shnum, shstrndx = struct.unpack_from("<HH", data, 48)
sections = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
names = sections[shstrndx][4]
debug = 0
with open(os.path.join(out, "addresses.txt"), "w") as f:
    for s in sections:
        name = data[names + s[0]:data.index(b"\0", names + s[0])].decode()
        if name.startswith(".debug_"):
            debug += s[5]
        if name == ".text":
            for a in range(s[3], s[3] + s[5], 64):
                f.write(f"{a:x}\n")
print(f"{elf}: {len(data)} bytes, {debug} bytes of debug sections")

#!/usr/bin/env python3
"""Times locus runs for bench/locus/run: best of five wall-clock times of
the whole process (under /usr/bin/time, which it includes), and the peak
resident set of the runs.

usage: measure.py LOCUS INPUT_DIR FUNCS
"""
import os
import subprocess
import sys
import tempfile
import time

from real import sections

locus, input_dir, funcs = sys.argv[1], sys.argv[2], int(sys.argv[3])
elf = os.path.join(input_dir, "dwarf-bench.elf")
nodebug = os.path.join(input_dir, "dwarf-bench-nodebug.elf")
addresses = open(os.path.join(input_dir, "addresses.txt")).read()
address_list = addresses.split()
count = len(address_list)
symbols = "".join(f"bench_function_{(i * 7919) % funcs}+0x10\n" for i in range(10000))


def debug_bytes(path):
    return sum(s[5] for s in sections(path)[1] if s[0].startswith(".debug_"))


def run(args, stdin_text=""):
    """Seconds, peak resident set (KiB) and processor seconds (user plus
    system) of one run, the last two from /usr/bin/time (a child's own
    rusage would count the Python process it was forked from); output
    discarded."""
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S", "-o", peak.name, locus] + args,
                           input=stdin_text.encode(), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if p.returncode != 0 or p.stderr:
            sys.exit(f"locus {' '.join(args)}: status {p.returncode}: {p.stderr.decode()}")
        rss, user, system = peak.read().split()[-3:]
        return elapsed, int(rss), float(user) + float(system)


processor = {}


def best(args, stdin_text="", runs=5):
    """The least time and the greatest peak of the runs; the median
    processor time is kept in processor under the arguments."""
    results = [run(args, stdin_text) for _ in range(runs)]
    processor[tuple(args)] = sorted(r[2] for r in results)[len(results) // 2]
    return min(r[0] for r in results), max(r[1] for r in results)


debug = debug_bytes(elf)
print(f"input: {elf}, {count} addresses, {debug} bytes of debug sections")
first, _ = best(["-e", elf, address_list[0]])
last, _ = best(["-e", elf, address_list[-1]])
print(f"first answer, first address of .text: {first * 1000:.1f} ms (goal 500 ms)")
print(f"first answer, last address (last unit): {last * 1000:.1f} ms (goal 500 ms)")
first_cpu = processor[("-e", elf, address_list[0])]
print(f"  processor time (user plus system, median) of the first answer: {first_cpu * 1000:.0f} ms")
for opts in (["-f", "-i"], ["-a", "-p", "-s"]):
    t, rss = best(["-e", elf] + opts, addresses, runs=3)
    per = (t - first) / count * 1e6
    cpu = processor[tuple(["-e", elf] + opts)]
    print(f"{count} addresses on standard input, {' '.join(opts)}: {t:.3f} s, "
          f"{per:.2f} us per address after the first (goal 2 us); peak {rss} KiB, "
          f"{rss * 1024 / debug:.2f} times the debug sections (goal 2)")
    print(f"  processor time (median): {cpu:.2f} s, {(cpu - first_cpu) / count * 1e6:.2f} us per address after "
          f"the first (goal 2 us)")
t, rss = best(["-e", elf, "-f"], symbols, runs=3)
print(f"10000 symbol+offset operands, -f: {t:.3f} s, {(t - first) / 10000 * 1e6:.2f} us each; peak {rss} KiB")
t1, _ = best(["-e", nodebug, "-f", address_list[0]])
t, rss = best(["-e", nodebug, "-f"], addresses, runs=3)
print(f"without debug sections: first answer {t1 * 1000:.1f} ms; {count} addresses {t:.3f} s, "
      f"{(t - t1) / count * 1e6:.2f} us each (goal 5 us); peak {rss} KiB")
# Made by bench/locus/run with make-nodebug.py: 200,000 function symbols in
# one .text, and 60,000 code sections of one function each.
for kind, what in (("symbols", "200000 function symbols"), ("sections", "60000 code sections")):
    nd_elf = os.path.join(input_dir, f"nodebug-{kind}.elf")
    if not os.path.exists(nd_elf):
        continue
    nd_addresses = open(os.path.join(input_dir, f"nodebug-{kind}.txt")).read()
    nd_count = len(nd_addresses.split())
    t1, _ = best(["-e", nd_elf, "-f", nd_addresses.split()[0]], runs=3)
    t, rss = best(["-e", nd_elf, "-f"], nd_addresses, runs=3)
    print(f"without debug information, {what}: first answer {t1 * 1000:.1f} ms; {nd_count} addresses "
          f"{t:.3f} s, {(t - t1) / nd_count * 1e6:.2f} us each (goal 5 us); peak {rss} KiB")
for kind in ("zlib", "zstd"):
    packed = os.path.join(input_dir, f"dwarf-bench-{kind}.elf")
    if not os.path.exists(packed):
        continue
    t1, _ = best(["-e", packed, address_list[0]])
    t, rss = best(["-e", packed, "-f", "-i"], addresses, runs=3)
    print(f"debug sections compressed with {kind} ({os.path.getsize(packed)} bytes of file): first answer "
          f"{t1 * 1000:.1f} ms (goal 500 ms); {count} addresses -f -i {t:.3f} s, "
          f"{(t - t1) / count * 1e6:.2f} us per address after the first (goal 2 us); peak {rss} KiB, "
          f"{rss * 1024 / debug:.2f} times the uncompressed debug sections (goal 2)")
fs_object = os.path.join(input_dir, "dwarf-bench-fs.o")
if os.path.exists(fs_object):
    # Offsets in the last function section, repeated: every debug section is
    # relocated once for the file, so each further address costs a lookup.
    last_section = ".text.bench_function_1999"
    t1, _ = best(["-e", fs_object, "-j", last_section, "0x10"])
    offsets = "".join(f"{(i * 4) % 0x40:x}\n" for i in range(10000))
    t, rss = best(["-e", fs_object, "-f", "-j", last_section], offsets, runs=3)
    print(f"object of 2000 function sections ({os.path.getsize(fs_object)} bytes): first answer -j "
          f"{t1 * 1000:.1f} ms; 10000 -j offsets -f {t:.3f} s, {(t - t1) / 10000 * 1e6:.2f} us each (goal 5 us); "
          f"peak {rss} KiB")

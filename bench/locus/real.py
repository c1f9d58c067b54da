#!/usr/bin/env python3
"""locus on real debug files of a distribution (Debian 12, armhf): fetches
the packages by name into a cache, lists the inputs and their addresses,
measures locus on them, and compares two builds of locus on them.

usage: real.py fetch CACHE_DIR
       real.py measure LOCUS CACHE_DIR [RUNS]
       real.py compare BEFORE_LOCUS AFTER_LOCUS CACHE_DIR

fetch downloads the packages with `apt-get download` into CACHE_DIR/debs
(never installing them; armhf must be a foreign architecture of dpkg with
its package lists fetched: `dpkg --add-architecture armhf && apt-get
update`), unpacks each with `dpkg-deb -x` into CACHE_DIR/root, takes
fs_ops.o out of the debug build of libstdc++.a, compiles the clang object
of one large .text (bench/dwarf/make-input.py --one-text), and writes for
each input 100,000 addresses spread uniformly over its code (seeded, so
every run asks the same) to CACHE_DIR/NAME.txt.

measure runs `locus -f -i -C -e FILE` over the addresses on standard input
and once with the first address as an operand, RUNS times each (default
3), from CACHE_DIR/root/usr/lib/debug, so that a debug file named by
build id is found at its relative candidate ".build-id/xx/yyyy.debug".
It prints the .debug_* bytes (uncompressed, with the compressed size),
the peak resident set of the 100,000-address run and its ratio to the
debug bytes, the processor time (user + system, median) and wall time
(least) of both runs, and per address (t(100k) - t(1)) / 100,000.

compare runs both builds with -a -f -i -C over every input's addresses and
reports, per input, the answers that differ: an answer of the after build
that only adds inlined callers below the before build's is counted apart
as a longer chain; any other difference is a failure (exit 1).
"""
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile

PACKAGES = ["libc6:armhf", "libc6-dbg:armhf", "libstdc++6-12-dbg:armhf", "libitpp8v5:armhf",
            "libitpp8v5-dbg:armhf", "libopencsg1:armhf", "libopencsg1-dbg:armhf"]
# name, file under the cache, what it is
INPUTS = [
    ("libc", "root/lib/arm-linux-gnueabihf/libc.so.6", "libc.so.6 with libc6-dbg's file by build id"),
    ("libstdcxx", "root/usr/lib/arm-linux-gnueabihf/debug/libstdc++.so.6.0.30",
     "libstdc++6-12-dbg's debug build of libstdc++ (DWARF 5)"),
    ("itpp", "root/usr/lib/arm-linux-gnueabihf/libitpp.so.8.2.1", "libitpp8v5 + libitpp8v5-dbg (dwz, DWARF 4)"),
    ("opencsg", "root/usr/lib/arm-linux-gnueabihf/libopencsg.so.1.5.0", "libopencsg1 + libopencsg1-dbg (dwz, DWARF 5)"),
    ("fs_ops", "fs_ops.o", "fs_ops.o of libstdc++6-12-dbg's libstdc++.a (sections at 0)"),
    ("onetext", "onetext.o", "clang -O2 -g object with one .text of 1.36 MB"),
]
ADDRESSES = 100000
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SHF_ALLOC, SHF_EXECINSTR, SHF_COMPRESSED = 0x2, 0x4, 0x800


def sections(path):
    """(name, type, flags, addr, offset, size) of a 32-bit little-endian ELF file."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, shstrndx = struct.unpack_from("<HH", data, 48)
    raw = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    names = raw[shstrndx][4]
    out = []
    for s in raw:
        name = data[names + s[0]:data.index(b"\0", names + s[0])].decode()
        out.append((name, s[1], s[2], s[3], s[4], s[5]))
    return data, out


def build_id(data, secs):
    for name, _, _, _, offset, size in secs:
        if name == ".note.gnu.build-id":
            namesz, descsz = struct.unpack_from("<II", data, offset)
            start = offset + 12 + ((namesz + 3) & ~3)
            return data[start:start + descsz].hex()
    return None


def debug_files(cache, path):
    """The files whose .debug_* sections a lookup in path reads: the file, or
    its debug file by build id, and an alternate file."""
    data, secs = sections(path)
    files = [path]
    if not any(s[0] == ".debug_info" for s in secs):
        bid = build_id(data, secs)
        if bid:
            debug = os.path.join(cache, "root/usr/lib/debug/.build-id", bid[:2], bid[2:] + ".debug")
            if os.path.exists(debug):
                files = [debug]
    data, secs = sections(files[0])
    for name, _, _, _, offset, size in secs:
        if name == ".gnu_debugaltlink":
            link = data[offset:data.index(b"\0", offset)].decode()
            alt = os.path.normpath(os.path.join(os.path.dirname(files[0]), link))
            if os.path.exists(alt):
                files.append(alt)
    return files


def debug_bytes(files):
    """Uncompressed and stored bytes of the .debug_* sections of the files."""
    plain = stored = 0
    for f in files:
        data, secs = sections(f)
        for name, _, flags, _, offset, size in secs:
            if not name.startswith(".debug_"):
                continue
            stored += size
            plain += struct.unpack_from("<I", data, offset + 4)[0] if flags & SHF_COMPRESSED else size
    return plain, stored


def write_addresses(path, out):
    """ADDRESSES addresses uniform over the code of path (for a relocatable
    object, where every section starts at 0, over the largest one)."""
    _, secs = sections(path)
    rel = struct.unpack_from("<H", open(path, "rb").read(), 16)[0] == 1
    code = [(s[3], s[5]) for s in secs if s[2] & SHF_ALLOC and s[2] & SHF_EXECINSTR and s[5] > 0]
    if rel:
        code = [(0, max(size for _, size in code))]
    total = sum(size for _, size in code)
    rng = random.Random(68)
    with open(out, "w") as f:
        for _ in range(ADDRESSES):
            k = rng.randrange(total)
            for addr, size in code:
                if k < size:
                    f.write(f"0x{addr + k:x}\n")
                    break
                k -= size


def fetch(cache):
    debs = os.path.join(cache, "debs")
    root = os.path.join(cache, "root")
    os.makedirs(debs, exist_ok=True)
    for package in PACKAGES:
        stem = package.split(":")[0] + "_"
        if any(n.startswith(stem) and n.endswith(".deb") for n in os.listdir(debs)):
            continue
        p = subprocess.run(["apt-get", "download", package], cwd=debs, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            sys.exit(f"apt-get download {package} failed ({p.stderr.strip()}); armhf must be a foreign "
                     "architecture with its lists fetched: dpkg --add-architecture armhf && apt-get update")
    if not os.path.isdir(root):
        os.makedirs(root + ".tmp", exist_ok=True)
        for deb in sorted(os.listdir(debs)):
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), root + ".tmp"], check=True)
        os.rename(root + ".tmp", root)
    fs_ops = os.path.join(cache, "fs_ops.o")
    if not os.path.exists(fs_ops):
        archive = os.path.join(root, "usr/lib/arm-linux-gnueabihf/debug/libstdc++.a")
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["llvm-ar", "x", archive, "fs_ops.o"], cwd=tmp, check=True)
            shutil.move(os.path.join(tmp, "fs_ops.o"), fs_ops)
    onetext = os.path.join(cache, "onetext.o")
    if not os.path.exists(onetext):
        subprocess.run([sys.executable, os.path.join(ROOT, "bench/dwarf/make-input.py"), "--one-text",
                        onetext + ".tmp", "7560"], check=True)
        os.rename(onetext + ".tmp", onetext)
        os.remove(onetext + ".tmp.c")
    for name, rel, _ in INPUTS:
        txt = os.path.join(cache, name + ".txt")
        if not os.path.exists(txt):
            write_addresses(os.path.join(cache, rel), txt)


def run(locus, args, stdin_path, cwd):
    """Wall seconds, processor seconds and peak KiB of one run, output
    discarded."""
    with tempfile.NamedTemporaryFile("r") as t, open(stdin_path or os.devnull) as stdin:
        p = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", t.name, locus] + args, stdin=stdin,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=cwd)
        if p.returncode != 0:
            sys.exit(f"{locus} {' '.join(args)}: status {p.returncode}: {p.stderr.decode()[:400]}")
        wall, user, system, rss = t.read().split()[-4:]
        return float(wall), float(user) + float(system), int(rss)


def measure(locus, cache, runs):
    cwd = os.path.join(cache, "root/usr/lib/debug")
    print(f"locus: {locus}; {ADDRESSES} addresses, -f -i -C; median processor / least wall of {runs} runs")
    print(f"{'input':10} {'debug MB':>9} {'stored':>7} {'peak MB':>8} {'ratio':>6} {'goal':>5} "
          f"{'t1 cpu':>7} {'t1 wall':>7} {'t100k cpu':>9} {'us/addr cpu':>11} {'us/addr wall':>12}")
    for name, rel, what in INPUTS:
        path = os.path.join(cache, rel)
        plain, stored = debug_bytes(debug_files(cache, path))
        txt = os.path.join(cache, name + ".txt")
        first = open(txt).readline().strip()
        one = [run(locus, ["-f", "-i", "-C", "-e", path, first], None, cwd) for _ in range(runs)]
        many = [run(locus, ["-f", "-i", "-C", "-e", path], txt, cwd) for _ in range(runs)]
        c1 = statistics.median(r[1] for r in one)
        w1 = min(r[0] for r in one)
        cn = statistics.median(r[1] for r in many)
        wn = min(r[0] for r in many)
        peak = max(r[2] for r in many) * 1024
        goal = 2 * plain + (4e6 if plain < 2e6 else 0)
        print(f"{name:10} {plain / 1e6:9.2f} {stored / 1e6:7.2f} {peak / 1e6:8.1f} {peak / plain:6.2f} "
              f"{'met' if peak <= goal else 'NOT':>5} {c1:7.3f} {w1:7.3f} {cn:9.3f} "
              f"{(cn - c1) / ADDRESSES * 1e6:11.2f} {(wn - w1) / ADDRESSES * 1e6:12.2f}   ({what})")


def answers(text):
    """The answers of a -a run, one list of lines per address."""
    out = []
    for line in text.split("\n")[:-1]:
        if line.startswith("0x") and all(c in "0123456789abcdef" for c in line[2:]) and len(line) > 2:
            out.append([line])
        elif out:
            out[-1].append(line)
    return out


def compare(before, after, cache):
    cwd = os.path.join(cache, "root/usr/lib/debug")
    failed = False
    for name, rel, _ in INPUTS:
        path = os.path.join(cache, rel)
        txt = os.path.join(cache, name + ".txt")
        results = []
        for locus in (before, after):
            with open(txt) as stdin:
                # Both under one program name, which messages show.
                p = subprocess.run(["locus", "-a", "-f", "-i", "-C", "-e", path], executable=locus, stdin=stdin,
                                   capture_output=True, cwd=cwd)
                results.append(p)
        b, a = results
        longer = other = 0
        if b.stdout != a.stdout:
            ba, aa = answers(b.stdout.decode()), answers(a.stdout.decode())
            if len(ba) != len(aa):
                other += 1
            else:
                for x, y in zip(ba, aa):
                    if x == y:
                        continue
                    # A longer chain: the same answer with callers after it.
                    if len(y) > len(x) and y[:len(x)] == x:
                        longer += 1
                    else:
                        other += 1
                        if other <= 3:
                            print(f"  {name}: before {x[:6]} after {y[:6]}")
        same_rest = b.stderr == a.stderr and b.returncode == a.returncode
        if not same_rest:
            other += 1
            print(f"  {name}: standard error or status differ")
        print(f"{name}: {ADDRESSES} addresses, {longer} answers with a longer inlining chain, {other} other differences")
        failed |= other > 0
    return 1 if failed else 0


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "fetch" and len(sys.argv) == 3:
        fetch(os.path.abspath(sys.argv[2]))
    elif command == "measure" and len(sys.argv) in (4, 5):
        measure(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) == 5 else 3)
    elif command == "compare" and len(sys.argv) == 5:
        sys.exit(compare(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), os.path.abspath(sys.argv[4])))
    else:
        sys.exit(__doc__)

#!/usr/bin/env python3
"""Writes a corpus of real mangled names for the unravel filter benchmark.

The names come from the symbol tables (.symtab and .dynsym) of ELF files:
this project's own objects and programs (pass their build directory) and
unrelated C++ libraries installed on the machine.  The ELF files are read
directly here; no other tool is involved.  Unique names are written one per
line, repeated in order until the corpus holds at least --count lines.

usage: make-corpus.py OUTPUT [--count N] [--own DIR]... [FILE]...
"""
import argparse
import glob
import mmap
import os
import struct
import sys

LIBRARY_PATTERNS = [
    "libprotobuf.so.*",
    "libgrpc++.so.*",
    "libgrpc.so.*",
    "libicuuc.so.*",
    "libicui18n.so.*",
    "libicuio.so.*",
    "libz3.so.*",
    "libboost_regex.so.*",
    "libclang-cpp.so.*",
]
LIBRARY_DIRS = ["/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"]

SHT_SYMTAB = 2
SHT_DYNSYM = 11


def elf_symbol_names(path):
    """Yields the names in the static and dynamic symbol tables of one ELF file."""
    try:
        with open(path, "rb") as f:
            data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError):
        return
    with data:
        if len(data) < 52 or data[:4] != b"\x7fELF":
            return
        is64 = data[4] == 2
        order = "<" if data[5] == 1 else ">"
        if is64:
            if len(data) < 64:
                return
            shoff, = struct.unpack_from(order + "Q", data, 0x28)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x3A)
            sh_fmt = order + "IIQQQQIIQQ"
            sym_size, name_off = 24, 0
        else:
            shoff, = struct.unpack_from(order + "I", data, 0x20)
            shentsize, shnum = struct.unpack_from(order + "HH", data, 0x2E)
            sh_fmt = order + "IIIIIIIIII"
            sym_size, name_off = 16, 0
        if shoff == 0 or shentsize < struct.calcsize(sh_fmt) or shoff + shnum * shentsize > len(data):
            return
        sections = [struct.unpack_from(sh_fmt, data, shoff + i * shentsize) for i in range(shnum)]
        for sh in sections:
            sh_type, sh_offset, sh_size, sh_link = sh[1], sh[4], sh[5], sh[6]
            if sh_type not in (SHT_SYMTAB, SHT_DYNSYM) or sh_link >= shnum:
                continue
            strtab = sections[sh_link]
            str_off, str_size = strtab[4], strtab[5]
            if sh_offset + sh_size > len(data) or str_off + str_size > len(data):
                continue
            for pos in range(sh_offset, sh_offset + sh_size - sym_size + 1, sym_size):
                st_name, = struct.unpack_from(order + "I", data, pos + name_off)
                if st_name == 0 or st_name >= str_size:
                    continue
                start = str_off + st_name
                end = data.find(b"\0", start, str_off + str_size)
                if end > start:
                    yield data[start:end]


def own_files(directory):
    for root, _dirs, files in os.walk(directory):
        for name in files:
            path = os.path.join(root, name)
            if name.endswith(".o") or (os.access(path, os.X_OK) and os.path.isfile(path)):
                yield path


def is_mangled(name):
    return name.startswith(b"_Z") or name.startswith(b"_R")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--count", type=int, default=100000)
    parser.add_argument("--own", action="append", default=[], help="build directory of this project")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args()

    sources = list(args.files)
    for directory in args.own:
        sources.extend(own_files(directory))
    libraries = []
    for pattern in LIBRARY_PATTERNS:
        for directory in LIBRARY_DIRS:
            found = sorted(glob.glob(os.path.join(directory, pattern)))
            if found:
                libraries.append(os.path.realpath(found[0]))
                break
    sources.extend(dict.fromkeys(libraries))

    names = {}
    per_source = []
    for path in sources:
        before = len(names)
        for name in elf_symbol_names(path):
            if is_mangled(name):
                names.setdefault(name, None)
        if path in libraries:
            per_source.append((os.path.basename(path), len(names) - before))
    own = len(names) - sum(n for _, n in per_source)
    unique = list(names)
    if not unique:
        sys.exit("make-corpus.py: no mangled names found")

    lines = 0
    with open(args.output, "wb") as out:
        while lines < args.count:
            for name in unique:
                out.write(name + b"\n")
                lines += 1

    for lib, n in per_source:
        print(f"  {lib}: {n} new names", file=sys.stderr)
    print(f"  own objects: {own} names", file=sys.stderr)
    print(f"{len(unique)} unique names, {lines} lines written to {args.output}", file=sys.stderr)


if __name__ == "__main__":
    main()

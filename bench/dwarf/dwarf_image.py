"""Byte builders shared by the scripts that write DWARF bench inputs:
LEB128 and little-endian numbers, abbreviations, version 4 units and line
programs, and a little-endian ARM executable holding .text, the given
sections and a symbol table of functions in .text."""
import struct


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def cstr(text):
    return text.encode() + b"\0"


def abbrev(number, tag, children, attrs):
    """One abbreviation: attrs is a list of (attribute, form)."""
    out = uleb(number) + uleb(tag) + bytes([1 if children else 0])
    for name, form in attrs:
        out += uleb(name) + uleb(form)
    return out + b"\0\0"


def unit_v4(dies, abbrev_offset=0):
    """A DWARF 4 unit with 4-byte addresses around dies."""
    body = u16(4) + u32(abbrev_offset) + bytes([4]) + dies
    return u32(len(body)) + body


def line_program_v4(program, file="a.c", directory=None):
    """A version 4 line program with one file (in directory, when given)
    around the opcodes of program."""
    header = bytes([1, 1, 1, 0xFB, 14, 13]) + bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])
    header += (cstr(directory) if directory else b"") + b"\0"
    header += cstr(file) + uleb(1 if directory else 0) + uleb(0) + uleb(0) + b"\0"
    body = u16(4) + u32(len(header)) + header + program
    return u32(len(body)) + body


def set_address(a):
    return b"\0" + uleb(5) + b"\2" + u32(a)


END_SEQUENCE = b"\0" + uleb(1) + b"\1"


def executable(text_address, text_size, sections, functions, load=False):
    """An ARM executable: .text (zeros) at text_address, the given
    (name, bytes) sections, and a symbol table of the (name, value, size)
    functions, all in .text; with load, one PT_LOAD for .text."""
    strtab = bytearray(b"\0")
    symtab = bytearray(16)
    for name, value, size in functions:
        symtab += struct.pack("<IIIBBH", len(strtab), value, size, 0x12, 0, 1)
        strtab += cstr(name)
    names = [".text"] + [n for n, _ in sections] + [".symtab", ".strtab", ".shstrtab"]
    shstrtab = bytearray(b"\0")
    name_at = []
    for n in names:
        name_at.append(len(shstrtab))
        shstrtab += cstr(n)
    blobs = [bytes(text_size)] + [data for _, data in sections] + [bytes(symtab), bytes(strtab), bytes(shstrtab)]
    strtab_index = len(names) - 1  # index 0 is the null section
    start = 52 + (32 if load else 0)
    data = bytearray()
    headers = [bytes(40)]
    text_offset = 0
    for n, blob, name in zip(names, blobs, name_at):
        data += bytes(-(start + len(data)) % 4)
        at = start + len(data)
        if n == ".text":
            text_offset = at
            headers.append(struct.pack("<10I", name, 1, 6, text_address, at, len(blob), 0, 0, 4, 0))
        elif n == ".symtab":
            headers.append(struct.pack("<10I", name, 2, 0, 0, at, len(blob), strtab_index, 1, 4, 16))
        elif n in (".strtab", ".shstrtab"):
            headers.append(struct.pack("<10I", name, 3, 0, 0, at, len(blob), 0, 0, 1, 0))
        else:
            headers.append(struct.pack("<10I", name, 1, 0, 0, at, len(blob), 0, 0, 1, 0))
        data += blob
    data += bytes(-(start + len(data)) % 4)
    shoff = start + len(data)
    ident = b"\x7fELF\x01\x01\x01" + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, text_address, 52 if load else 0, shoff, 0x05000000,
                                 52, 32, 1 if load else 0, 40, len(headers), len(headers) - 1)
    phdr = struct.pack("<8I", 1, text_offset, text_address, text_address, text_size, text_size, 5, 0x1000) if load else b""
    return header + phdr + bytes(data) + b"".join(headers)

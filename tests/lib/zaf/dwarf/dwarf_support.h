// Helpers of the debug-information tests: files opened through the
// library with their symbols, lookups through the reader, and a decoder of
// line programs of the tests' own that gives the rows a fixture holds.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/dwarf/dwarf2.h"

namespace zt {

// The defaults are what a failed lookup shows: lookup_symbol returns a fresh one for an unknown
// name, and null text turns into empty strings, so tests compare fields without null checks.
struct line_answer {
  int result = 0;
  std::string file;
  std::string function;
  unsigned line = 0;
  unsigned discriminator = 0;
};

inline std::string text_or_empty(const char *s) { return s ? s : ""; }

// One file opened for a test with its symbols read.
class debug_file {
 public:
  // A path that cannot be opened or is no object leaves file_ empty, so get() returns null and
  // symbols_ stays null.
  explicit debug_file(const std::string &path) : file_(zaf_open_input(path.c_str(), nullptr)) {
    if (!file_ || !zaf_identify_format(file_.get(), ZAF_FORMAT_OBJECT)) {
      file_.reset();
      return;
    }
    long bytes = file_->target->symtab_size(file_.get());
    if (bytes > 0) {
      symbols_ = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
      // symbol() stops at the first null entry, so a failed read is turned into an empty list.
      if (file_->target->read_symbols(file_.get(), symbols_) < 0) symbols_[0] = nullptr;
    }
  }
  // Held from memory: the bytes outlive the file.
  explicit debug_file(std::string bytes, bool)
      : image_(std::make_unique<image_file>(std::move(bytes))) {
    // The unnamed bool only tells this constructor from the one taking a path. On this early
    // return image_ still exists, but ok_image_ stays false and get() returns null.
    if (image_->detect().empty()) return;
    long size = image_->get()->target->symtab_size(image_->get());
    if (size > 0) {
      symbols_ = static_cast<zaf_sym **>(malloc(static_cast<size_t>(size)));
      if (image_->get()->target->read_symbols(image_->get(), symbols_) < 0) symbols_[0] = nullptr;
    }
    ok_image_ = true;
  }
  // The reader state is reached through the file's ELF data, so it is released before the file
  // goes.
  ~debug_file() {
    if (get()) _zaf_dwarf2_release_reader(get(), &state());
    file_.reset();
    image_.reset();
    free(symbols_);
  }

  zaf_file *get() const { return file_ ? file_.get() : ok_image_ ? image_->get() : nullptr; }
  zaf_sym **symbols() const { return symbols_; }
  // A reference to the pointer itself, since the reader creates the state through it and a release
  // sets it back to null. The file must have opened.
  dwarf2_reader_state *&state() const { return zaf_elf_data(get())->dwarf2_state; }
  zaf_sect *section(const char *name) const { return zaf_find_section(get(), name); }

  // The first symbol of that name in table order wins.
  zaf_sym *symbol(const std::string &name) const {
    for (zaf_sym **s = symbols_; s && *s; s++)
      if (name == (*s)->name) return *s;
    return nullptr;
  }
  // The address of a symbol (value plus its section's address); Thumb bit
  // cleared.
  uint64_t address_of(const std::string &name) const {
    zaf_sym *s = symbol(name);
    // Bit 0 marks Thumb code in a symbol's value: 0x8001 gives 0x8000. An unknown name gives 0.
    return s ? ((s->value + s->section->vma) & ~uint64_t{1}) : 0;
  }

  // Address mode in a section (the address is turned into an offset).
  line_answer lookup(uint64_t address, const char *section_name = ".text", bool with_symbols = true) const {
    zaf_sect *s = section(section_name);
    // With the section at 0x8000, address 0x8010 becomes offset 0x10. The section must exist.
    return lookup_in(s, address - s->vma, with_symbols);
  }
  line_answer lookup_in(zaf_sect *s, uint64_t offset, bool with_symbols = true) const {
    const char *file = nullptr, *function = nullptr;
    line_answer a;
    // The null before the section is the symbol argument, which selects address mode. Passing null
    // for the table switches off the fallback to symbol names.
    a.result = _zaf_dwarf2_locate_line_ext(get(), nullptr, with_symbols ? symbols_ : nullptr, nullptr, s, offset,
                                           &file, &function, &a.line, &a.discriminator, dwarf2_debug_section_names,
                                           &state());
    a.file = text_or_empty(file);
    a.function = text_or_empty(function);
    return a;
  }
  // Symbol mode.
  line_answer lookup_symbol(const std::string &name) const {
    const char *file = nullptr, *function = nullptr;
    line_answer a;
    zaf_sym *s = symbol(name);
    if (!s) return a;
    a.result = _zaf_dwarf2_locate_line(get(), symbols_, s, s->section, 0, &file, &function, &a.line, nullptr,
                                       dwarf2_debug_section_names, &state());
    // Only result, file and line are filled in; function stays empty in symbol mode.
    a.file = text_or_empty(file);
    return a;
  }
  // The inlined callers after the last lookup, as "function file:line".
  std::vector<std::string> callers() const {
    std::vector<std::string> out;
    const char *file, *function;
    unsigned line;
    // Each call steps one caller outward. The size test comes after the call, so a chain that
    // never ended would stop at 20 entries with the 21st fetched and dropped.
    while (_zaf_dwarf2_next_inline_caller(get(), &file, &function, &line, &state()) && out.size() < 20)
      out.push_back(text_or_empty(function) + " " + text_or_empty(file) + ":" + std::to_string(line));
    return out;
  }

 private:
  file_ptr file_;
  std::unique_ptr<image_file> image_;
  bool ok_image_ = false;
  zaf_sym **symbols_ = nullptr;
};

// One row of a line program as the tests' decoder sees it.
struct test_row {
  uint64_t address;
  unsigned line;
  unsigned discriminator;
  // Set on the row that closes a sequence; its address is the first one past the code, not an
  // instruction.
  bool end;
};

// Decodes every line program of a .debug_line section (little-endian,
// 32-bit DWARF, versions 2 to 5, 4-byte addresses) into its rows.
inline std::vector<test_row> decode_lines(const std::string &image) {
  elf32_headers h = read_elf32(image);
  const elf32_section *line = nullptr;
  for (const elf32_section &s : h.sections)
    if (s.name == ".debug_line") line = &s;
  std::vector<test_row> rows;
  if (!line) return rows;
  auto byte = [&](size_t at) { return static_cast<unsigned char>(image[at]); };
  // Reads little-endian whatever h.big says, which is why callers keep big-endian images away from
  // this decoder.
  auto u16 = [&](size_t at) { return unsigned(byte(at)) | unsigned(byte(at + 1)) << 8; };
  auto u32 = [&](size_t at) { return get_u32(image, at, h.big); };
  auto leb = [&](size_t &at, bool is_signed) {
    uint64_t v = 0;
    unsigned shift = 0;
    unsigned char b;
    do {
      b = byte(at++);
      v |= uint64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    // Sign extension from the last byte's bit 6: the single byte 7f gives v = 0x7f and shift 7,
    // and filling the bits above makes it -1.
    if (is_signed && (b & 0x40) && shift < 64) v |= ~uint64_t{0} << shift;
    return v;
  };
  auto uleb = [&](size_t &at) { return leb(at, false); };
  auto sleb = [&](size_t &at) { return static_cast<int64_t>(leb(at, true)); };
  size_t at = line->offset, section_end = line->offset + line->size;
  while (at + 4 <= section_end) {
    // The unit length does not count its own four bytes.
    size_t end = at + 4 + u32(at);
    unsigned version = u16(at + 4);
    size_t p = at + 6;
    // Version 5 puts the address size and segment selector size before the header length.
    if (version == 5) p += 2;
    size_t header_length = u32(p);
    p += 4;
    // The header length counts from just after its own field, so the program is found without
    // parsing the directory and file tables.
    size_t program = p + header_length;
    unsigned min_insn = byte(p++);
    // Version 4 added the maximum operations per instruction, which is skipped.
    if (version >= 4) p++;
    p++;  // default_is_stmt
    int line_base = static_cast<signed char>(byte(p++));
    unsigned line_range = byte(p++);
    unsigned opcode_base = byte(p++);
    std::vector<unsigned> lengths(opcode_base, 0);
    for (unsigned i = 1; i < opcode_base; i++) lengths[i] = byte(p++);
    p = program;
    uint64_t address = 0;
    unsigned ln = 1, disc = 0;
    while (p < end) {
      unsigned op = byte(p++);
      if (op >= opcode_base) {
        // With line_base -5, line_range 14 and opcode_base 13, opcode 75 gives adj 62: the address
        // grows by 4 instructions and the line by -5 + 6 = 1.
        unsigned adj = op - opcode_base;
        address += (adj / line_range) * min_insn;
        ln += line_base + static_cast<int>(adj % line_range);
        rows.push_back({address, ln, disc, false});
        // A discriminator holds for one row only.
        disc = 0;
        continue;
      }
      switch (op) {
        case 0: {
          uint64_t len = uleb(p);
          // Taken from the length, so extended opcodes not handled below are stepped over whole.
          size_t next = p + len;
          unsigned sub = byte(p++);
          if (sub == 1) {
            rows.push_back({address, ln, disc, true});
            address = 0;
            ln = 1;
            disc = 0;
          } else if (sub == 2) {
            address = u32(p);
          } else if (sub == 4) {
            disc = static_cast<unsigned>(uleb(p));
          }
          p = next;
          break;
        }
        case 1:
          rows.push_back({address, ln, disc, false});
          disc = 0;
          break;
        case 2: address += uleb(p) * min_insn; break;
        // A negative step wraps as unsigned and still lands right: 10 plus 0xfffffffd is 7.
        case 3: ln += static_cast<unsigned>(sleb(p)); break;
        case 4:
        // File and column are read past, as rows keep neither.
        case 5: (void)uleb(p); break;
        // Advances the address as special opcode 255 would, without adding a row.
        case 8: address += ((255 - opcode_base) / line_range) * min_insn; break;
        case 9:
          // The only address advance not scaled by min_insn.
          address += u16(p);
          p += 2;
          break;
        default:
          // The remaining opcodes are skipped by the operand counts the header declares.
          for (unsigned i = 0; i < lengths[op]; i++) (void)uleb(p);
      }
    }
    at = end;
  }
  return rows;
}

// The line the reader should give at each row address: that of the last
// row at the address, for addresses followed by a higher row in the same
// sequence.
inline std::map<uint64_t, test_row> expected_rows(const std::vector<test_row> &rows) {
  std::map<uint64_t, test_row> out;
  for (size_t i = 0; i + 1 < rows.size(); i++) {
    if (rows[i].end) continue;
    size_t j = i;
    while (j + 1 < rows.size() && !rows[j + 1].end && rows[j + 1].address == rows[i].address) j++;
    // A row followed by an end at its own address covers no bytes and is dropped, as is one
    // followed by a lower address.
    if (j + 1 < rows.size() && rows[j + 1].address > rows[i].address) out[rows[i].address] = rows[j];
    i = j;
  }
  return out;
}

inline std::string fixture_path(const std::string &name) { return std::string(ZAF_FIXTURE_DIR) + "/out/" + name; }

// A file that cannot be opened gives an empty string.
inline std::string slurp(const std::string &path) {
  std::string out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    fclose(f);
  }
  return out;
}

}  // namespace zt

// Dynamic links with the ARM vectors by the test driver, in both byte
// orders: shared libraries of clang -fPIC objects, position-independent
// executables, executables against an ld.lld-made shared library and FDPIC
// outputs.  The images are read here: their dynamic relocation records
// (counted against what the inputs' relocations ask for), .dynamic, the
// GOT, each PLT entry decoded back to its GOT slot, the fields the inputs
// hand-wrote, and the messages of refused links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "lib/zaf/file_support.h"
#include "support/elf32_image.h"
#include "support/run.h"

namespace {

enum : uint32_t {
  R_ARM_PC24 = 1,
  R_ARM_ABS32 = 2,
  R_ARM_THM_CALL = 10,
  R_ARM_TLS_DESC = 13,
  R_ARM_TLS_DTPMOD32 = 17,
  R_ARM_TLS_DTPOFF32 = 18,
  R_ARM_TLS_TPOFF32 = 19,
  R_ARM_COPY = 20,
  R_ARM_GLOB_DAT = 21,
  R_ARM_JUMP_SLOT = 22,
  R_ARM_RELATIVE = 23,
  R_ARM_GOT_BREL = 26,
  R_ARM_PLT32 = 27,
  R_ARM_CALL = 28,
  R_ARM_JUMP24 = 29,
  R_ARM_THM_JUMP24 = 30,
  R_ARM_TLS_GOTDESC = 90,
  R_ARM_GOT_PREL = 96,
  R_ARM_TLS_GD32 = 104,
  R_ARM_TLS_LDM32 = 105,
  R_ARM_TLS_IE32 = 107,
  R_ARM_IRELATIVE = 160,
  R_ARM_FUNCDESC = 163,
  R_ARM_FUNCDESC_VALUE = 164,
};

enum : uint32_t {
  DT_PLTRELSZ = 2,
  DT_PLTGOT = 3,
  DT_INIT = 12,
  DT_FINI = 13,
  DT_JMPREL = 23,
  DT_TEXTREL = 22,
  DT_FLAGS = 30,
  DT_NEEDED = 1,
  DT_TLSDESC_PLT = 0x6ffffef6,
  DT_TLSDESC_GOT = 0x6ffffef7,
};
constexpr uint32_t DF_TEXTREL = 4, DF_BIND_NOW = 8, DF_STATIC_TLS = 0x10;
constexpr uint32_t SHT_REL = 9, SHT_DYNAMIC = 6, SHF_ALLOC = 2, SHF_WRITE = 1, PT_TLS = 7;
constexpr uint32_t STB_LOCAL = 0, STT_GNU_IFUNC = 10, STV_DEFAULT = 0;

int32_t sign_extend(uint32_t value, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((value ^ m) - m);
}

// ---- Reading an image --------------------------------------------------------------------

struct symbol {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t info = 0, other = 0;
  uint16_t shndx = 0;
};

struct image {
  std::string bytes;
  zt::elf32_headers h;
  bool be8 = false;  // instructions little-endian in a big-endian image

  bool big() const { return h.big; }
  uint32_t u32(size_t at) const { return at + 4 <= bytes.size() ? zt::get_u32(bytes, at, h.big) : 0; }
  uint32_t u16(size_t at) const { return half(at, h.big); }
  uint32_t half(size_t at, bool big_order) const {
    if (at + 2 > bytes.size()) return 0;
    const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
    return big_order ? (b0 << 8 | b1) : (b1 << 8 | b0);
  }
  // Instruction words and halfwords in their own order.
  uint32_t code32(size_t at) const { return at + 4 <= bytes.size() ? zt::get_u32(bytes, at, h.big && !be8) : 0; }
  uint32_t code16(size_t at) const { return half(at, h.big && !be8); }
  const zt::elf32_section *section(const std::string &name) const { return zt::section_named(h, name); }
  // The file offset of an address inside a section with contents; -1 when
  // none holds count bytes there.
  int64_t offset_of(uint32_t address, uint32_t count = 4) const {
    for (const zt::elf32_section &s : h.sections)
      if ((s.flags & SHF_ALLOC) && s.type != 8 /* SHT_NOBITS */ && address >= s.addr &&
          uint64_t{address} + count <= uint64_t{s.addr} + s.size)
        return int64_t{s.offset} + (address - s.addr);
    return -1;
  }
  uint32_t word_at(uint32_t address) const {
    const int64_t at = offset_of(address);
    return at < 0 ? 0xdeadbeef : u32(static_cast<size_t>(at));
  }
  std::string string_at(const zt::elf32_section &strings, uint32_t at) const {
    if (at >= strings.size || strings.offset + at >= bytes.size()) return {};
    return std::string(bytes.c_str() + strings.offset + at);
  }
  std::vector<symbol> symbols(const zt::elf32_section *table) const {
    std::vector<symbol> out;
    if (!table || table->link >= h.sections.size()) return out;
    const zt::elf32_section &strings = h.sections[table->link];
    for (uint32_t k = 0; k < table->size / 16; k++) {
      const size_t at = table->offset + size_t{k} * 16;
      symbol s;
      s.name = string_at(strings, u32(at));
      s.value = u32(at + 4);
      s.size = u32(at + 8);
      s.info = static_cast<uint8_t>(bytes[at + 12]);
      s.other = static_cast<uint8_t>(bytes[at + 13]);
      s.shndx = static_cast<uint16_t>(u16(at + 14));
      out.push_back(s);
    }
    return out;
  }
  std::vector<symbol> symtab() const { return symbols(section(".symtab")); }
};

image read_image(const std::string &path) {
  image i;
  i.bytes = zt::read_file(path);
  i.h = zt::read_elf32(i.bytes);
  return i;
}

const symbol *find(const std::vector<symbol> &table, const std::string &name) {
  for (const symbol &s : table)
    if (s.name == name) return &s;
  return nullptr;
}

// One dynamic relocation record of an output: its section, place, type
// and symbol name ("" for index 0).
struct dyn_reloc {
  std::string section;
  uint32_t offset = 0, type = 0;
  std::string symbol;
};

// The records of every allocated REL section of an image.
std::vector<dyn_reloc> dynamic_relocs(const image &i) {
  std::vector<dyn_reloc> out;
  for (const zt::elf32_section &s : i.h.sections) {
    if (s.type != SHT_REL || !(s.flags & SHF_ALLOC)) continue;
    const std::vector<symbol> names =
        s.link < i.h.sections.size() ? i.symbols(&i.h.sections[s.link]) : std::vector<symbol>{};
    for (uint32_t k = 0; k < s.size / 8; k++) {
      const uint32_t info = i.u32(s.offset + 8 * k + 4);
      const uint32_t index = info >> 8;
      out.push_back({s.name, i.u32(s.offset + 8 * k), info & 0xff, index < names.size() ? names[index].name : "?"});
    }
  }
  return out;
}

std::multiset<std::pair<uint32_t, std::string>> kinds_of(const std::vector<dyn_reloc> &relocs) {
  std::multiset<std::pair<uint32_t, std::string>> out;
  for (const dyn_reloc &r : relocs) out.insert({r.type, r.symbol});
  return out;
}

const dyn_reloc *reloc_at(const std::vector<dyn_reloc> &relocs, uint32_t offset) {
  for (const dyn_reloc &r : relocs)
    if (r.offset == offset) return &r;
  return nullptr;
}

// The .dynamic entries of an image (the first of each tag), and all
// values of a tag.
std::multimap<uint32_t, uint32_t> dynamic_tags(const image &i) {
  std::multimap<uint32_t, uint32_t> out;
  for (const zt::elf32_section &s : i.h.sections) {
    if (s.type != SHT_DYNAMIC) continue;
    for (uint32_t k = 0; k + 8 <= s.size; k += 8) {
      const uint32_t tag = i.u32(s.offset + k);
      if (tag == 0) break;
      out.insert({tag, i.u32(s.offset + k + 4)});
    }
  }
  return out;
}
uint32_t tag_value(const std::multimap<uint32_t, uint32_t> &tags, uint32_t tag) {
  auto it = tags.find(tag);
  return it == tags.end() ? 0 : it->second;
}

// ---- Reading an input object -----------------------------------------------------------

struct input_reloc {
  std::string section;  // the relocated section
  uint32_t section_flags = 0;
  uint32_t offset = 0, type = 0;
  symbol sym;  // the symbol (a local's section symbol keeps its empty name)
  uint32_t field = 0;
};

std::vector<input_reloc> input_relocs(const std::string &fixture) {
  const image i{zt::fixture_bytes(fixture), zt::read_elf32(zt::fixture_bytes(fixture))};
  std::vector<input_reloc> out;
  const std::vector<symbol> syms = i.symtab();
  for (const zt::elf32_section &s : i.h.sections) {
    if (s.type != SHT_REL || s.info >= i.h.sections.size()) continue;
    const zt::elf32_section &target = i.h.sections[s.info];
    for (uint32_t k = 0; k < s.size / 8; k++) {
      input_reloc r;
      r.section = target.name;
      r.section_flags = target.flags;
      r.offset = i.u32(s.offset + 8 * k);
      const uint32_t info = i.u32(s.offset + 8 * k + 4);
      r.type = info & 0xff;
      if ((info >> 8) < syms.size()) r.sym = syms[info >> 8];
      r.field = i.u32(target.offset + r.offset);
      out.push_back(r);
    }
  }
  return out;
}

// What a shared library made of position-independent objects must hold
// in its dynamic relocation sections, from the objects' relocations alone:
// an R_ARM_ABS32 word in writable data is R_ARM_RELATIVE to a local,
// R_ARM_IRELATIVE to a hidden indirect function (whose PLT entry adds its
// own) and R_ARM_ABS32 to any other global; a GOT slot per global (one
// R_ARM_GLOB_DAT), a GD pair (DTPMOD32 and DTPOFF32), an IE slot
// (TPOFF32), a descriptor (TLS_DESC); one module slot (DTPMOD32 without
// symbol) for all LDM uses; a jump slot per global called.
std::multiset<std::pair<uint32_t, std::string>> expected_library_relocs(const std::vector<std::string> &fixtures) {
  std::multiset<std::pair<uint32_t, std::string>> out;
  std::set<std::string> got, gd, ie, desc, called, ifuncs;
  bool ldm = false;
  for (const std::string &f : fixtures)
    for (const input_reloc &r : input_relocs(f)) {
      const bool local = (r.sym.info >> 4) == STB_LOCAL;
      const bool ifunc = (r.sym.info & 0xf) == STT_GNU_IFUNC;
      const bool hidden = (r.sym.other & 3) != STV_DEFAULT;
      switch (r.type) {
        case R_ARM_ABS32:
          if (!(r.section_flags & SHF_WRITE) || !(r.section_flags & SHF_ALLOC)) break;
          if (ifunc && (local || hidden)) {
            out.insert({R_ARM_IRELATIVE, ""});
            ifuncs.insert(r.sym.name);
          } else if (local || hidden) {
            out.insert({R_ARM_RELATIVE, ""});
          } else {
            out.insert({R_ARM_ABS32, r.sym.name});
          }
          break;
        case R_ARM_GOT_BREL:
        case R_ARM_GOT_PREL: got.insert(r.sym.name); break;
        case R_ARM_TLS_GD32: gd.insert(r.sym.name); break;
        case R_ARM_TLS_IE32: ie.insert(r.sym.name); break;
        case R_ARM_TLS_LDM32: ldm = true; break;
        case R_ARM_TLS_GOTDESC: desc.insert(r.sym.name); break;
        case R_ARM_CALL:
        case R_ARM_JUMP24:
        case R_ARM_PLT32:
        case R_ARM_THM_CALL:
        case R_ARM_THM_JUMP24:
          if (local) break;
          if (ifunc && hidden)
            ifuncs.insert(r.sym.name);
          else if (!hidden)
            called.insert(r.sym.name);
          break;
        default: break;
      }
    }
  for (const std::string &n : got) out.insert({R_ARM_GLOB_DAT, n});
  for (const std::string &n : gd) {
    out.insert({R_ARM_TLS_DTPMOD32, n});
    out.insert({R_ARM_TLS_DTPOFF32, n});
  }
  for (const std::string &n : ie) out.insert({R_ARM_TLS_TPOFF32, n});
  for (const std::string &n : desc) out.insert({R_ARM_TLS_DESC, n});
  for (const std::string &n : called) out.insert({R_ARM_JUMP_SLOT, n});
  for (size_t k = 0; k < ifuncs.size(); k++) out.insert({R_ARM_IRELATIVE, ""});
  if (ldm) out.insert({R_ARM_TLS_DTPMOD32, ""});
  return out;
}

// ---- PLT entries ---------------------------------------------------------------------------

// One decoded PLT entry: where it starts (after a Thumb stub), whether a
// stub precedes it, and the GOT slot its words reach.
struct plt_entry {
  uint32_t address = 0;
  bool thumb_stub = false;
  uint32_t got_slot = 0;
};

enum class plt_kind { arm, arm_long, thumb_only };

// Walks .plt after its header: every entry's words decoded back to the
// GOT address they load from.  Stops at a word of no known entry.
std::vector<plt_entry> decode_plt(const image &i, plt_kind kind, uint32_t header, uint32_t count,
                                  const char *section = ".plt") {
  std::vector<plt_entry> out;
  const zt::elf32_section *plt = i.section(section);
  if (!plt) return out;
  uint32_t at = header;
  while (out.size() < count && at + 12 <= plt->size) {
    plt_entry e;
    const size_t base = plt->offset;
    if (kind != plt_kind::thumb_only && i.code16(base + at) == 0x4778) {
      if (i.code16(base + at + 2) != 0xe7fd) break;
      e.thumb_stub = true;
      at += 4;
    }
    e.address = plt->addr + at;
    const uint32_t w0 = i.code32(base + at), w1 = i.code32(base + at + 4), w2 = i.code32(base + at + 8),
                   w3 = i.code32(base + at + 12);
    if (kind == plt_kind::arm && (w0 & ~0xffu) == 0xe28fc600 && (w1 & ~0xffu) == 0xe28cca00 &&
        (w2 & ~0xfffu) == 0xe5bcf000) {
      e.got_slot = e.address + 8 + ((w0 & 0xff) << 20) + ((w1 & 0xff) << 12) + (w2 & 0xfff);
      at += 12;
    } else if (kind == plt_kind::arm_long && (w0 & ~0xfu) == 0xe28fc200 && (w1 & ~0xffu) == 0xe28cc600 &&
               (w2 & ~0xffu) == 0xe28cca00 && (w3 & ~0xfffu) == 0xe5bcf000) {
      e.got_slot = e.address + 8 + ((w0 & 0xf) << 28) + ((w1 & 0xff) << 20) + ((w2 & 0xff) << 12) + (w3 & 0xfff);
      at += 16;
    } else if (kind == plt_kind::thumb_only && (w0 & 0x8f00fbf0) == 0x0c00f240 && (w1 & 0x8f00fbf0) == 0x0c00f2c0 &&
               w2 == 0xf8dc44fc && w3 == 0xe7fcf000) {
      const uint32_t low = ((w0 >> 16) & 0xff) | ((w0 >> 20) & 0x700) | ((w0 & 0x400) << 1) | ((w0 & 0xf) << 12);
      const uint32_t high = (w1 & 0xff0000) | ((w1 >> 4) & 0x7000000) | ((w1 & 0x400) << 17) | ((w1 & 0xf) << 28);
      e.got_slot = e.address + 12 + (low | high);
      at += 16;
    } else {
      break;
    }
    out.push_back(e);
  }
  return out;
}

// ---- Links -------------------------------------------------------------------------------


class ArmDynamicLink : public zt::zaf_test {
 protected:
  // Runs the driver with --arm over the fixtures: a name without a dot
  // gets the "-le.o" or "-be.o" ending of the byte order; an absolute
  // path is taken as it is.
  zt::run_result link(bool big, const std::vector<std::string> &options, const std::vector<std::string> &inputs,
                      const std::string &out, const char *vector = nullptr) {
    std::vector<std::string> args = {"link", "-O", vector ? vector : big ? "elf32-bigarm" : "elf32-littlearm", "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", out});
    for (const std::string &input : inputs)
      args.push_back(input[0] == '/'                         ? input
                     : input.find('.') != std::string::npos ? zt::fixture(input)
                                                            : zt::fixture(input + (big ? "-be.o" : "-le.o")));
    return zt::run(ZAF_TEST_DRIVER, args);
  }
  std::string so(bool big) const { return big ? "dyn-so-be.so" : "dyn-so-le.so"; }
  // A link that must succeed, twice with the same bytes, read without a
  // warning by llvm-readelf, with no empty dynamic relocation record; its
  // image.
  image good_link(bool big, const std::vector<std::string> &options, const std::vector<std::string> &inputs,
                  const char *vector = nullptr) {
    // The output's name is one of its strings: both links write "out".
    const std::string first = dir.path() + "/1/out", second = dir.path() + "/2/out";
    (void)mkdir((dir.path() + "/1").c_str(), 0700);
    (void)mkdir((dir.path() + "/2").c_str(), 0700);
    zt::run_result r = link(big, options, inputs, first, vector);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    if (r.status != 0) return {};
    r = link(big, options, inputs, second, vector);
    EXPECT_EQ(r.status, 0) << r.err;
    image i = read_image(first);
    EXPECT_TRUE(i.bytes == zt::read_file(second)) << "a second link differs";
    EXPECT_EQ(i.h.big, big);
    for (const std::string &problem : zt::readelf_problems(first, true)) ADD_FAILURE() << problem;
    for (const std::string &problem : zt::check_elf32_layout(i.bytes)) ADD_FAILURE() << problem;
    // Every record reserved was written.
    for (const dyn_reloc &r : dynamic_relocs(i))
      EXPECT_NE(r.type, 0u) << "an empty record in " << r.section << " at " << std::hex << r.offset;
    return i;
  }
  zt::temp_dir dir;
};

const std::vector<std::string> library_inputs = {"dyn-lib", "dyn-thumb", "dyn-got", "dyn-tlsdesc"};

// The shared library's dynamic relocation records are those its objects'
// relocations ask for, and its relocation sections hold exactly them.
TEST_F(ArmDynamicLink, SharedLibraryRelocationsAreThoseTheObjectsAskFor) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx", "--soname", "libt.so"}, library_inputs);
    if (i.bytes.empty()) continue;
    EXPECT_EQ(i.h.type, 3);  // ET_DYN
    std::vector<std::string> fixtures;
    for (const std::string &f : library_inputs) fixtures.push_back(f + (big ? "-be.o" : "-le.o"));
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    EXPECT_EQ(kinds_of(relocs), expected_library_relocs(fixtures));
    for (const zt::elf32_section &s : i.h.sections)
      if (s.type == SHT_REL && (s.flags & SHF_ALLOC)) EXPECT_EQ(s.size % 8, 0u) << s.name;
    const auto tags = dynamic_tags(i);
    // IE in a shared library: static TLS; no text relocation.
    EXPECT_EQ(tag_value(tags, DT_FLAGS) & (DF_STATIC_TLS | DF_TEXTREL), DF_STATIC_TLS);
  }
}

// The data words of the library: R_ARM_RELATIVE to a local (the word its
// address), R_ARM_ABS32 to a preemptible global, R_ARM_IRELATIVE to the
// hidden indirect function, R_ARM_ABS32 to an undefined function.
TEST_F(ArmDynamicLink, SharedLibraryDataWordsTakeTheirRecords) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx"}, library_inputs);
    if (i.bytes.empty()) continue;
    const std::vector<symbol> syms = i.symtab();
    const symbol *ptrs = find(syms, "lib_ptrs"), *fns = find(syms, "lib_fns"), *local = find(syms, "local_data");
    ASSERT_TRUE(ptrs && fns && local);
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    struct word_case {
      uint32_t address, type;
      const char *symbol;
    };
    for (const word_case &c : {word_case{ptrs->value, R_ARM_RELATIVE, ""},
                               word_case{ptrs->value + 4, R_ARM_ABS32, "lib_data"},
                               word_case{fns->value, R_ARM_IRELATIVE, ""},
                               word_case{fns->value + 4, R_ARM_ABS32, "ext_fn"}}) {
      const dyn_reloc *r = reloc_at(relocs, c.address);
      ASSERT_NE(r, nullptr) << std::hex << c.address;
      EXPECT_EQ(r->type, c.type) << std::hex << c.address;
      EXPECT_EQ(r->symbol, c.symbol);
    }
    EXPECT_EQ(i.word_at(ptrs->value), local->value);
  }
}

// Two R_ARM_GOT_BREL words of one preemptible global share one slot, whose
// only record is one R_ARM_GLOB_DAT; the field is the slot's offset from
// the GOT.  _DYNAMIC and _GLOBAL_OFFSET_TABLE_ are absolute symbols.
TEST_F(ArmDynamicLink, GotWordsShareOneSlotAndOneRecord) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx"}, library_inputs);
    if (i.bytes.empty()) continue;
    const std::vector<symbol> syms = i.symtab();
    const symbol *user = find(syms, "got_user");
    const zt::elf32_section *got = i.section(".got");
    ASSERT_TRUE(user && got);
    const uint32_t first = i.word_at(user->value + 12), second = i.word_at(user->value + 16);
    EXPECT_EQ(first, second);
    std::vector<const dyn_reloc *> glob_dat;
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    for (const dyn_reloc &r : relocs)
      if (r.symbol == "ext_var") glob_dat.push_back(&r);
    ASSERT_EQ(glob_dat.size(), 1u);
    EXPECT_EQ(glob_dat[0]->type, R_ARM_GLOB_DAT);
    EXPECT_EQ(glob_dat[0]->offset, got->addr + first);
    for (const char *name : {"_DYNAMIC", "_GLOBAL_OFFSET_TABLE_"}) {
      const symbol *s = find(syms, name);
      ASSERT_NE(s, nullptr) << name;
      EXPECT_EQ(s->shndx, 0xfff1) << name;  // SHN_ABS
    }
  }
}

// Every PLT entry decoded here reaches the GOT slot of its R_ARM_JUMP_SLOT
// record, which starts at the PLT's address; the header's words; GOT[0]
// (the PLT's part leads .got) is .dynamic; DT_PLTGOT, DT_JMPREL and
// DT_PLTRELSZ; 12-byte entries, or 16-byte ones in a process that asked
// for the long form.
TEST_F(ArmDynamicLink, EveryPltEntryReachesItsJumpSlot) {
  for (bool long_plt : {false, true})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (long_plt ? " long" : ""));
      std::vector<std::string> options = {"--shared", "--use-blx"};
      if (long_plt) options.push_back("--long-plt");
      const image i = good_link(big, options, library_inputs);
      if (i.bytes.empty()) continue;
      const zt::elf32_section *plt = i.section(".plt"), *got_plt = i.section(".got"),
                              *rel_plt = i.section(".rel.plt"), *dynamic = i.section(".dynamic");
      ASSERT_TRUE(plt && got_plt && rel_plt && dynamic);
      std::set<uint32_t> slots;
      for (const dyn_reloc &r : dynamic_relocs(i))
        if (r.type == R_ARM_JUMP_SLOT) {
          EXPECT_EQ(r.section, ".rel.plt");
          slots.insert(r.offset);
          EXPECT_EQ(i.word_at(r.offset), plt->addr);
        }
      ASSERT_FALSE(slots.empty());
      const std::vector<plt_entry> entries =
          decode_plt(i, long_plt ? plt_kind::arm_long : plt_kind::arm, 20, static_cast<uint32_t>(slots.size()));
      std::set<uint32_t> reached;
      for (const plt_entry &e : entries) reached.insert(e.got_slot);
      EXPECT_EQ(reached, slots);
      const uint32_t header[] = {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008,
                                 got_plt->addr - plt->addr - 16};
      for (uint32_t k = 0; k < 5; k++) EXPECT_EQ(i.u32(plt->offset + 4 * k), header[k]) << k;
      EXPECT_EQ(i.u32(got_plt->offset), dynamic->addr);
      EXPECT_EQ(i.u32(got_plt->offset + 4), 0u);
      EXPECT_EQ(i.u32(got_plt->offset + 8), 0u);
      const auto tags = dynamic_tags(i);
      EXPECT_EQ(tag_value(tags, DT_PLTGOT), got_plt->addr);
      EXPECT_EQ(tag_value(tags, DT_JMPREL), rel_plt->addr);
      EXPECT_EQ(tag_value(tags, DT_PLTRELSZ), rel_plt->size);
    }
}

// The TLS descriptors: R_ARM_TLS_DESC records in .rel.plt, DT_TLSDESC_PLT
// at the lazy trampoline and DT_TLSDESC_GOT at its GOT word; the
// trampolines' BX become MOV pc under --fix-v4bx.
TEST_F(ArmDynamicLink, TlsDescriptorTrampolines) {
  for (bool v4bx : {false, true})
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (v4bx ? " v4bx" : ""));
      std::vector<std::string> options = {"--shared", "--use-blx"};
      if (v4bx) options.push_back("--fix-v4bx");
      const image i = good_link(big, options, library_inputs);
      if (i.bytes.empty()) continue;
      int descriptors = 0;
      for (const dyn_reloc &r : dynamic_relocs(i))
        if (r.type == R_ARM_TLS_DESC) {
          descriptors++;
          EXPECT_EQ(r.section, ".rel.plt");
        }
      EXPECT_EQ(descriptors, 2);
      const auto tags = dynamic_tags(i);
      const zt::elf32_section *plt = i.section(".plt"), *got = i.section(".got");
      ASSERT_TRUE(plt && got);
      const uint32_t lazy = tag_value(tags, DT_TLSDESC_PLT), got_word = tag_value(tags, DT_TLSDESC_GOT);
      ASSERT_GT(lazy, plt->addr);
      EXPECT_GE(got_word, got->addr);
      EXPECT_LT(got_word, got->addr + got->size);
      const uint32_t bx_r2 = v4bx ? 0xe1a0f002 : 0xe12fff12, bx_r1 = v4bx ? 0xe1a0f001 : 0xe12fff11;
      const uint32_t lazy_words[] = {0xe52d2004, 0xe59f200c, 0xe59f100c, 0xe79f2002, 0xe081100f, bx_r2};
      for (uint32_t k = 0; k < 6; k++) EXPECT_EQ(i.word_at(lazy + 4 * k), lazy_words[k]) << k;
      // The GOT word's and the GOT's displacements from the trampoline.
      EXPECT_EQ(i.word_at(lazy + 24), got_word - lazy - 20);
      EXPECT_EQ(i.word_at(lazy + 28), got->addr - lazy - 24);
      // The call trampoline lies somewhere in .plt.
      bool found = false;
      for (uint32_t at = 0; at + 12 <= plt->size; at += 4)
        found |= i.u32(plt->offset + at) == 0xe08e0000 && i.u32(plt->offset + at + 4) == 0xe5901004 &&
                 i.u32(plt->offset + at + 8) == bx_r1;
      EXPECT_TRUE(found);
    }
}

// DT_INIT and DT_FINI naming Thumb functions carry bit 0.
TEST_F(ArmDynamicLink, InitAndFiniOfThumbFunctionsAreOdd) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx", "--init", "thumb_leaf", "--fini", "thumb_fn"},
                              library_inputs);
    if (i.bytes.empty()) continue;
    const std::vector<symbol> syms = i.symtab();
    const symbol *leaf = find(syms, "thumb_leaf"), *fn = find(syms, "thumb_fn");
    ASSERT_TRUE(leaf && fn);
    const auto tags = dynamic_tags(i);
    EXPECT_EQ(tag_value(tags, DT_INIT), leaf->value | 1);
    EXPECT_EQ(tag_value(tags, DT_FINI), fn->value | 1);
  }
}

// Without BLX a Thumb call to a PLT symbol puts the Thumb stub (bx pc;
// b back) before the entry, which starts 4 bytes later.
TEST_F(ArmDynamicLink, ThumbCallersGetAStubBeforeTheEntry) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared"}, {"dyn-thumb"});
    if (i.bytes.empty()) continue;
    const zt::elf32_section *plt = i.section(".plt");
    ASSERT_NE(plt, nullptr);
    EXPECT_EQ(plt->size, 20u + 4 + 12);
    const std::vector<plt_entry> entries = decode_plt(i, plt_kind::arm, 20, 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].thumb_stub);
    EXPECT_EQ(entries[0].address, plt->addr + 24);
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    const dyn_reloc *slot = reloc_at(relocs, entries[0].got_slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->type, R_ARM_JUMP_SLOT);
    EXPECT_EQ(slot->symbol, "ext_fn");
  }
}

// A Thumb-only (ARMv7-M) library gets the Thumb PLT (16-byte header and
// entries, initial GOT words odd; the header's word is the GOT's distance
// from its "add lr, pc", which reads pc 10 bytes into the header); ARMv6-M
// has no Thumb-2 and is refused.
TEST_F(ArmDynamicLink, ThumbOnlyPltAndThumb1Refusal) {
  const image i = good_link(false, {"--shared"}, {"dyn-thumb-v7m.o"});
  if (!i.bytes.empty()) {
    const zt::elf32_section *plt = i.section(".plt"), *got_plt = i.section(".got");
    ASSERT_TRUE(plt && got_plt);
    EXPECT_EQ(plt->size, 32u);
    EXPECT_EQ(i.u32(plt->offset), 0xf8dfb500u);
    EXPECT_EQ(i.u32(plt->offset + 12), got_plt->addr - plt->addr - 10);
    const std::vector<plt_entry> entries = decode_plt(i, plt_kind::thumb_only, 16, 1);
    ASSERT_EQ(entries.size(), 1u);
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    const dyn_reloc *slot = reloc_at(relocs, entries[0].got_slot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->type, R_ARM_JUMP_SLOT);
    EXPECT_EQ(i.word_at(entries[0].got_slot), plt->addr | 1);
  }
  zt::run_result r = link(false, {"--shared"}, {"dyn-thumb-v6m.o"}, dir.path() + "/v6m");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("warning: thumb-1 mode PLT generation not currently supported"), std::string::npos) << r.err;
}

// The "@plt" symbols of our own outputs name every jump slot's entry in
// .rel.plt order, after any Thumb stub, as decoded here (BE8 code is read
// little-endian); the walk stops at the TLS trampolines after the entries.
// The same image with .rel.plt rewritten as SHT_RELA records of addend
// 0x10 (our outputs write REL) names them f+0x10@plt.
TEST_F(ArmDynamicLink, PltSymbolsOfOurOutputs) {
  struct output_case {
    const char *what;
    bool big, be8;
    std::vector<std::string> inputs;
    plt_kind kind;
    uint32_t header;
  };
  const output_case cases[] = {
      {"little-endian", false, false, library_inputs, plt_kind::arm, 20},
      {"big-endian", true, false, library_inputs, plt_kind::arm, 20},
      {"BE8", true, true, library_inputs, plt_kind::arm, 20},
      {"Thumb-only", false, false, {"dyn-thumb-v7m.o"}, plt_kind::thumb_only, 16},
  };
  using named = std::vector<std::pair<std::string, uint64_t>>;
  // The synthetic symbols the library makes from an image.
  auto made = [](const std::string &bytes, long *count) {
    named out;
    zt::image_file file(bytes);
    *count = -2;
    if (file.detect().empty()) return out;
    zaf_file *f = file.get();
    const long bytes_needed = f->target->dyn_symtab_size(f);
    if (bytes_needed <= 0) return out;
    std::vector<zaf_sym *> dynamic(static_cast<size_t>(bytes_needed) / sizeof(zaf_sym *) + 1);
    const long n = f->target->read_dyn_symbols(f, dynamic.data());
    zaf_sym *block = nullptr;
    *count = f->target->make_synthetic_symbols(f, 0, nullptr, n, dynamic.data(), &block);
    for (long k = 0; k < *count; k++) out.emplace_back(block[k].name, block[k].value);
    free(block);
    return out;
  };
  for (const output_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = {"--shared"};
    if (c.be8) options.push_back("--be8");
    image i = good_link(c.big, options, c.inputs);
    if (i.bytes.empty()) continue;
    i.be8 = c.be8;
    const zt::elf32_section *plt = i.section(".plt"), *rel_plt = i.section(".rel.plt");
    ASSERT_TRUE(plt && rel_plt);
    std::vector<dyn_reloc> slots;
    for (const dyn_reloc &r : dynamic_relocs(i))
      if (r.section == ".rel.plt" && r.type == R_ARM_JUMP_SLOT) slots.push_back(r);
    ASSERT_FALSE(slots.empty());
    std::map<uint32_t, plt_entry> entry_of;
    bool stub = false;
    for (const plt_entry &e : decode_plt(i, c.kind, c.header, static_cast<uint32_t>(slots.size()))) {
      entry_of[e.got_slot] = e;
      stub |= e.thumb_stub;
    }
    if (c.kind == plt_kind::arm) EXPECT_TRUE(stub) << "no entry with a Thumb stub";
    named plain, patched;
    for (const dyn_reloc &r : slots) {
      ASSERT_EQ(entry_of.count(r.offset), 1u) << r.symbol;
      plain.emplace_back(r.symbol + "@plt", entry_of[r.offset].address - plt->addr);
      patched.emplace_back(r.symbol + "+0x10@plt", entry_of[r.offset].address - plt->addr);
    }
    long count = 0;
    EXPECT_EQ(made(i.bytes, &count), plain);
    EXPECT_EQ(count, static_cast<long>(slots.size()));

    // .rel.plt as RELA records after the image's end, each of addend 0x10.
    std::string bytes = i.bytes;
    bytes.resize((bytes.size() + 3) & ~size_t{3});
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    for (uint32_t k = 0; k < rel_plt->size / 8; k++) {
      bytes.resize(bytes.size() + 12);
      zt::put_u32(bytes, at + 12 * k, i.u32(rel_plt->offset + 8 * k), c.big);
      zt::put_u32(bytes, at + 12 * k + 4, i.u32(rel_plt->offset + 8 * k + 4), c.big);
      zt::put_u32(bytes, at + 12 * k + 8, 0x10, c.big);
    }
    const size_t header = i.h.shoff + 40 * static_cast<size_t>(rel_plt - i.h.sections.data());
    zt::put_u32(bytes, header + 4, 4, c.big);  // SHT_RELA
    zt::put_u32(bytes, header + 16, at, c.big);
    zt::put_u32(bytes, header + 20, rel_plt->size / 8 * 12, c.big);
    zt::put_u32(bytes, header + 36, 12, c.big);
    EXPECT_EQ(made(bytes, &count), patched);
  }
}

// An executable against the ld.lld-made library: .interp, DT_NEEDED,
// copies of its data (writable in .dynbss, read-only in .data.rel.ro) with
// R_ARM_COPY, calls and R_ARM_PC24/R_ARM_PREL31 reaching the PLT entry,
// a function's address at its PLT entry, IE on a local TLS variable
// resolved in the slot without a record, LE32 resolved in place.
TEST_F(ArmDynamicLink, ExecutableAgainstASharedLibrary) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--use-blx"}, {"dyn-main", "dyn-exec-refs", so(big)});
    if (i.bytes.empty()) continue;
    EXPECT_EQ(i.h.type, 2);
    const zt::elf32_section *interp = i.section(".interp");
    ASSERT_NE(interp, nullptr);
    EXPECT_EQ(i.bytes.substr(interp->offset, interp->size), std::string("/usr/lib/ld.so.1", 17));
    const auto tags = dynamic_tags(i);
    const zt::elf32_section *dynstr = i.section(".dynstr");
    ASSERT_NE(dynstr, nullptr);
    EXPECT_EQ(i.string_at(*dynstr, tag_value(tags, DT_NEEDED)), "libdyn.so");

    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    std::map<std::string, const dyn_reloc *> copies;
    for (const dyn_reloc &r : relocs)
      if (r.type == R_ARM_COPY) copies[r.symbol] = &r;
    ASSERT_EQ(copies.count("so_data"), 1u);
    ASSERT_EQ(copies.count("so_const"), 1u);
    const zt::elf32_section *dynbss = i.section(".dynbss"), *relro = i.section(".data.rel.ro");
    ASSERT_TRUE(dynbss && relro);
    EXPECT_TRUE(copies["so_data"]->offset >= dynbss->addr && copies["so_data"]->offset < dynbss->addr + dynbss->size);
    EXPECT_TRUE(copies["so_const"]->offset >= relro->addr && copies["so_const"]->offset < relro->addr + relro->size);

    const std::vector<symbol> syms = i.symtab();
    const symbol *data_addr = find(syms, "data_addr"), *fn_addr = find(syms, "fn_addr"),
                 *refs = find(syms, "exec_refs"), *local_tls = find(syms, "local_tls");
    ASSERT_TRUE(data_addr && fn_addr && refs && local_tls);
    EXPECT_EQ(i.word_at(data_addr->value), copies["so_data"]->offset);

    // The PLT entries by their jump slots.
    std::map<std::string, uint32_t> entry_of;
    std::map<uint32_t, std::string> slot_owner;
    for (const dyn_reloc &r : relocs)
      if (r.type == R_ARM_JUMP_SLOT) slot_owner[r.offset] = r.symbol;
    for (const plt_entry &e : decode_plt(i, plt_kind::arm, 20, static_cast<uint32_t>(slot_owner.size())))
      if (slot_owner.count(e.got_slot)) entry_of[slot_owner[e.got_slot]] = e.address;
    ASSERT_EQ(entry_of.count("so_fn"), 1u);
    ASSERT_EQ(entry_of.count("so_other"), 1u);
    // The function's address is its PLT entry, in the word and in .dynsym.
    EXPECT_EQ(i.word_at(fn_addr->value), entry_of["so_other"]);
    const std::vector<symbol> dynamic_symbols = i.symbols(i.section(".dynsym"));
    const symbol *dyn_other = find(dynamic_symbols, "so_other");
    ASSERT_NE(dyn_other, nullptr);
    EXPECT_EQ(dyn_other->value, entry_of["so_other"]);
    EXPECT_EQ(dyn_other->shndx, 0);
    // R_ARM_PC24 and R_ARM_PREL31 to so_fn reach its entry.
    const uint32_t b = i.word_at(refs->value);
    EXPECT_EQ(refs->value + 8 + sign_extend(b & 0xffffff, 24) * 4, entry_of["so_fn"]);
    EXPECT_EQ(refs->value + 4 + sign_extend(i.word_at(refs->value + 4) & 0x7fffffff, 31), entry_of["so_fn"]);
    // TLS: the control block is 8 rounded up to the segment's alignment;
    // a TLS symbol's value is its offset in the segment.
    const zt::elf32_segment *tls = nullptr;
    for (const zt::elf32_segment &p : i.h.segments)
      if (p.type == PT_TLS) tls = &p;
    ASSERT_NE(tls, nullptr);
    const uint32_t tcb = std::max<uint32_t>(8, tls->align);
    const uint32_t tp_offset = local_tls->value + tcb;
    const uint32_t ie_place = refs->value + 8, slot = ie_place + i.word_at(ie_place);
    EXPECT_EQ(i.word_at(slot), tp_offset);
    EXPECT_EQ(reloc_at(relocs, slot), nullptr);
    EXPECT_EQ(i.word_at(refs->value + 12), tp_offset);
    // IE on the library's variable: one TPOFF32 record.
    EXPECT_EQ(kinds_of(relocs).count({R_ARM_TLS_TPOFF32, "so_tls"}), 1u);
  }
}

// R_ARM_NONE against a function that only the shared library defines (as
// an exception-index table names its personality routine) changes nothing
// and asks nothing of the symbol, in an executable and in a
// position-independent one: the word stays, and no PLT entry or dynamic
// relocation is made for it.
TEST_F(ArmDynamicLink, NoneRelocationsAgainstLibrarySymbolsLink) {
  for (const char *kind : {"--use-blx", "--pie"}) {
    SCOPED_TRACE(kind);
    const image i = good_link(false, {kind}, {"dyn-none-le.o", so(false)});
    if (i.bytes.empty()) continue;
    const std::vector<symbol> syms = i.symtab();
    const symbol *start = find(syms, "_start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(i.word_at(start->value + 4), 0x12345678u);
    EXPECT_EQ(i.section(".plt"), nullptr);
    for (const dyn_reloc &r : dynamic_relocs(i)) EXPECT_NE(r.symbol, "so_other");
  }
}

// A PIE of code that is not position-independent: its literal words need
// records in a read-only section, marked by DT_TEXTREL or DF_TEXTREL.
TEST_F(ArmDynamicLink, TextRelocationsInAPositionIndependentExecutable) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--pie", "--use-blx"}, {"dyn-main", "dyn-exec-refs", so(big)});
    if (i.bytes.empty()) continue;
    EXPECT_EQ(i.h.type, 3);  // ET_DYN
    const auto tags = dynamic_tags(i);
    EXPECT_TRUE(tags.count(DT_TEXTREL) || (tag_value(tags, DT_FLAGS) & DF_TEXTREL));
  }
}

// A Thumb-only (ARMv7-M) library's branches to another library's
// functions reach their Thumb PLT entries: at the entry itself (no Thumb
// stub precedes a Thumb-only entry), from the conditional B.W as from the
// BL; from .far, 48 MiB away, the BL, the conditional B.W and the B.W go
// through long-branch stubs of Thumb code whose address word leads to the
// entry, entered in Thumb state.
TEST_F(ArmDynamicLink, ThumbOnlyBranchesReachTheirPltEntries) {
  const image i = good_link(false, {"--shared", "--section-start", ".far=0x3000000"}, {"thumb-only-lib.o"});
  if (i.bytes.empty()) return;
  const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
  std::map<uint32_t, std::string> slot_owner;
  for (const dyn_reloc &r : relocs)
    if (r.type == R_ARM_JUMP_SLOT) slot_owner[r.offset] = r.symbol;
  std::map<std::string, uint32_t> entry_of;
  for (const plt_entry &e : decode_plt(i, plt_kind::thumb_only, 16, static_cast<uint32_t>(slot_owner.size())))
    if (slot_owner.count(e.got_slot)) entry_of[slot_owner[e.got_slot]] = e.address;
  EXPECT_EQ(entry_of.size(), 5u);
  const std::vector<symbol> syms = i.symtab();
  // Where the Thumb-2 branch at an address goes: BL and B.W, or the
  // conditional B.W.
  const auto branch_target = [&](uint32_t at) -> uint32_t {
    const int64_t offset = i.offset_of(at);
    if (offset < 0) return 0;
    const uint32_t hw1 = i.code16(static_cast<size_t>(offset)), hw2 = i.code16(static_cast<size_t>(offset) + 2);
    if ((hw2 & 0x1000) == 0) {  // conditional: S:J2:J1:imm6:imm11
      const uint32_t v = ((hw1 >> 10) & 1) << 20 | ((hw2 >> 11) & 1) << 19 | ((hw2 >> 13) & 1) << 18 |
                         (hw1 & 0x3f) << 12 | (hw2 & 0x7ff) << 1;
      return at + 4 + static_cast<uint32_t>(sign_extend(v, 21));
    }
    const uint32_t s = (hw1 >> 10) & 1, i1 = !(((hw2 >> 13) & 1) ^ s), i2 = !(((hw2 >> 11) & 1) ^ s);
    const uint32_t v = s << 24 | i1 << 23 | i2 << 22 | (hw1 & 0x3ff) << 12 | (hw2 & 0x7ff) << 1;
    return at + 4 + static_cast<uint32_t>(sign_extend(v, 25));
  };
  struct branch {
    const char *function;
    uint32_t offset;  // of the branch in the function
    const char *callee;
    bool through_stub;
  };
  const branch branches[] = {{"near_cond", 2, "ext_cond", false},
                             {"near_call", 2, "ext_near", false},
                             {"far_call", 2, "ext_far", true},
                             {"far_cond", 2, "ext_far_cond", true},
                             {"far_tail", 0, "ext_tail", true}};
  for (const branch &b : branches) {
    SCOPED_TRACE(b.function);
    const symbol *f = find(syms, b.function);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(entry_of.count(b.callee), 1u);
    const uint32_t target = branch_target((f->value & ~1u) + b.offset);
    if (!b.through_stub) {
      EXPECT_EQ(target, entry_of[b.callee]);
      continue;
    }
    // The position-independent Thumb-only stub: push {r0}; ldr r0, [pc,
    // #8]; mov ip, pc; add ip, r0; pop {r0}; bx ip, then its word.
    const int64_t stub = i.offset_of(target, 16);
    ASSERT_GE(stub, 0);
    const uint16_t expected[] = {0xb401, 0x4802, 0x46fc, 0x4484, 0xbc01, 0x4760};
    for (size_t k = 0; k < std::size(expected); k++)
      EXPECT_EQ(i.code16(static_cast<size_t>(stub) + 2 * k), expected[k]) << k;
    const uint32_t word = i.word_at(((target + 2 + 4) & ~3u) + 8);
    EXPECT_EQ(target + 4 + 4 + word, entry_of[b.callee] | 1);
  }
}

// A field that cannot hold its value against an undefined symbol fails
// the link: a library's Thumb B (R_ARM_THM_JUMP11) to an undefined
// function, 1 MiB above address 0.
TEST_F(ArmDynamicLink, OverflowsAgainstUndefinedSymbolsFailTheLink) {
  const zt::run_result r = link(false, {"--shared", "--section-start", ".text=0x100000"},
                                {"thumb-jump-undefined.o"}, dir.path() + "/refused");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("relocation R_ARM_THM_JUMP11 against `ext1' overflows"), std::string::npos) << r.err;
}

// Refused links and their messages.
TEST_F(ArmDynamicLink, RefusedRelocationsAreReported) {
  struct refusal {
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    const char *text;
  };
  const refusal cases[] = {
      {{"--shared"},
       {"interwork-arm"},
       "can not be used when making a shared object; recompile with -fPIC"},
      {{"--shared", "--use-blx"}, {"dyn-exec-refs"}, "R_ARM_TLS_LE32 relocation not permitted in shared object"},
      {{"--pie", "--use-blx"},
       {"dyn-rel32", "SO"},
       "relocation R_ARM_REL32 against external or undefined symbol `so_data' can not be used when making a"},
      {{}, {"dyn-tls-plain"}, "dyn-tls-plain-%s.o(.text+0x8): R_ARM_TLS_LE32 used with non-TLS symbol plain"},
  };
  for (const refusal &c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.text) + (big ? " big-endian" : " little-endian"));
      std::vector<std::string> inputs = c.inputs;
      for (std::string &in : inputs)
        if (in == "SO") in = so(big);
      zt::run_result r = link(big, c.options, inputs, dir.path() + "/refused");
      std::string text = c.text;
      if (const size_t at = text.find("%s"); at != std::string::npos) text.replace(at, 2, big ? "be" : "le");
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("no error"), std::string::npos) << r.err;
    }
}

// Code and data placed 2 GB above the PLT: a 12-byte PLT entry reaches 28
// bits of displacement, so the link fails and says that the 16-byte form
// reaches its GOT slot; with that form every entry reaches its slot.
TEST_F(ArmDynamicLink, AFarPltNeedsTheLongForm) {
  const std::vector<std::string> far = {"--shared", "--use-blx", "--section-start", ".text=0x88000000"};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    zt::run_result r = link(big, far, library_inputs, dir.path() + "/far");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot reach its GOT slot"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the long PLT form reaches it"), std::string::npos) << r.err;
    for (const char *bad : {"assertion fail", "no error"}) EXPECT_EQ(r.err.find(bad), std::string::npos) << r.err;

    std::vector<std::string> options = far;
    options.push_back("--long-plt");
    const image i = good_link(big, options, library_inputs);
    if (i.bytes.empty()) continue;
    // The PLT's GOT slots lead the output .got.
    const zt::elf32_section *plt = i.section(".plt"), *got = i.section(".got");
    ASSERT_TRUE(plt && got);
    EXPECT_GE(got->addr - plt->addr, 1u << 28);
    std::set<uint32_t> slots;
    for (const dyn_reloc &d : dynamic_relocs(i))
      if (d.type == R_ARM_JUMP_SLOT) slots.insert(d.offset);
    ASSERT_FALSE(slots.empty());
    std::set<uint32_t> reached;
    for (const plt_entry &e : decode_plt(i, plt_kind::arm_long, 20, static_cast<uint32_t>(slots.size())))
      reached.insert(e.got_slot);
    EXPECT_EQ(reached, slots);
  }
}

enum : uint32_t {
  R_ARM_GOTFUNCDESC = 161,
  R_ARM_GOTOFFFUNCDESC = 162,
  R_ARM_TLS_GD32_FDPIC = 165,
  R_ARM_TLS_LDM32_FDPIC = 166,
  R_ARM_TLS_IE32_FDPIC = 167,
};

// Each FDPIC field of dyn-fdpic's code and data against what it names: a
// GOT slot (at .got's address + the field) or a function descriptor (the
// function's address, then the GOT base).  A position-independent
// output's descriptors and address words carry dynamic records (a
// descriptor's address relative to the function's section), an
// executable's are filled in and fixed up; a library's TLS slots carry
// records, an executable's are written in place; fd_ext's descriptors,
// when it is dynamic, are its R_ARM_FUNCDESC records.
struct fdpic_output {
  bool pic;          // descriptors and address slots by dynamic records
  bool shared;       // TLS slots by dynamic records
  bool ext_dynamic;  // fd_ext another module's (or exported)
};
void check_fdpic_fields(const image &i, const std::string &fixture, fdpic_output kind) {
  const zt::elf32_section *got = i.section(".got"), *text = i.section(".text"), *rofixup = i.section(".rofixup");
  ASSERT_TRUE(got && text && rofixup);
  const std::vector<symbol> syms = i.symtab();
  const symbol *start = find(syms, "fd_start"), *table = find(syms, "fd_table"),
               *base = find(syms, "_GLOBAL_OFFSET_TABLE_"), *tls = find(syms, "fd_tls");
  ASSERT_TRUE(start && table && base && tls);
  const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
  std::set<uint32_t> fixups;
  for (uint32_t at = 0; at + 4 <= rofixup->size; at += 4) fixups.insert(i.u32(rofixup->offset + at));
  auto address_of = [&](const std::string &name) {
    const symbol *s = find(syms, name);
    return s ? s->value : 0xdeadbeef;
  };
  auto record = [&](uint32_t at, uint32_t type, const std::string &name) {
    const dyn_reloc *r = reloc_at(relocs, at);
    ASSERT_NE(r, nullptr) << std::hex << at;
    EXPECT_EQ(r->type, type) << std::hex << at;
    if (!name.empty()) EXPECT_EQ(r->symbol, name);
  };
  auto descriptor = [&](uint32_t at, const std::string &function) {
    SCOPED_TRACE("descriptor of " + function);
    if (kind.pic) {
      record(at, R_ARM_FUNCDESC_VALUE, "");
      EXPECT_EQ(i.word_at(at) + text->addr, address_of(function));
      EXPECT_EQ(i.word_at(at + 4), 0xffffffffu);
    } else {
      EXPECT_EQ(i.word_at(at), address_of(function));
      EXPECT_EQ(i.word_at(at + 4), base->value);
      EXPECT_TRUE(fixups.count(at) && fixups.count(at + 4));
    }
  };
  unsigned checked = 0;
  for (const input_reloc &r : input_relocs(fixture)) {
    const symbol *in = r.section == ".text" ? start : r.section == ".data.fd" ? table : nullptr;
    if (!in) continue;
    const uint32_t place = in->value + r.offset, slot = got->addr + i.word_at(place);
    SCOPED_TRACE("type " + std::to_string(r.type) + " against " + r.sym.name);
    const bool elsewhere = kind.ext_dynamic && r.sym.name == "fd_ext";
    switch (r.type) {
      case R_ARM_GOTFUNCDESC:
        if (elsewhere) {
          record(slot, R_ARM_FUNCDESC, r.sym.name);
        } else {
          EXPECT_TRUE(fixups.count(slot));
          descriptor(i.word_at(slot), r.sym.name);
        }
        break;
      case R_ARM_GOTOFFFUNCDESC: descriptor(slot, r.sym.name); break;
      case R_ARM_FUNCDESC:
        if (elsewhere) {
          record(place, R_ARM_FUNCDESC, "fd_ext");
          break;
        }
        if (kind.pic)
          record(place, R_ARM_RELATIVE, "");
        else
          EXPECT_TRUE(fixups.count(place));
        descriptor(i.word_at(place), r.sym.name);
        break;
      case R_ARM_TLS_GD32_FDPIC:
        if (kind.shared) {
          record(slot, R_ARM_TLS_DTPMOD32, "fd_tls");
          record(slot + 4, R_ARM_TLS_DTPOFF32, "fd_tls");
        } else {
          EXPECT_EQ(i.word_at(slot), 1u);
          EXPECT_EQ(i.word_at(slot + 4), tls->value);
        }
        break;
      case R_ARM_TLS_LDM32_FDPIC:
        if (kind.shared)
          record(slot, R_ARM_TLS_DTPMOD32, "");
        else
          EXPECT_EQ(i.word_at(slot), 1u);
        break;
      case R_ARM_TLS_IE32_FDPIC:
        if (kind.shared)
          record(slot, R_ARM_TLS_TPOFF32, "fd_tls");
        else
          EXPECT_EQ(i.word_at(slot), tls->value + 8);  // past the thread-control block
        break;
      default: continue;
    }
    checked++;
  }
  EXPECT_EQ(checked, 8u);
}

// FDPIC: a library's PLT entries of 40 bytes with R_ARM_FUNCDESC_VALUE in
// .rel.plt, or 20 bytes with the record in .rel.got under -z now, and
// section symbols in .dynsym only for PROGBITS and NOBITS sections; an
// executable's .rofixup (the plain data pointer among its entries, the GOT
// address last) and __stacksize.
TEST_F(ArmDynamicLink, FdpicLibrariesAndExecutables) {
  for (bool big : {false, true})
    for (bool now : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (now ? " now" : ""));
      const char *vector = big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";
      std::vector<std::string> options = {"--shared", "--use-blx"};
      if (now) options.insert(options.end(), {"-z", "now"});
      const image i = good_link(big, options, {"dyn-fdpic"}, vector);
      if (i.bytes.empty()) continue;
      EXPECT_EQ(static_cast<uint8_t>(i.bytes[7]), 65);  // ELFOSABI_ARM_FDPIC
      const zt::elf32_section *plt = i.section(".plt");
      ASSERT_NE(plt, nullptr);
      EXPECT_EQ(plt->size, now ? 20u : 40u);
      bool value_record = false, funcdesc = false;
      for (const dyn_reloc &r : dynamic_relocs(i)) {
        if (r.type == R_ARM_FUNCDESC_VALUE && r.symbol == "fd_ext") {
          value_record = true;
          EXPECT_EQ(r.section, now ? ".rel.dyn" : ".rel.plt");
        }
        funcdesc |= r.type == R_ARM_FUNCDESC && r.symbol == "fd_ext";
      }
      EXPECT_TRUE(value_record);
      EXPECT_TRUE(funcdesc);
      // Section symbols in .dynsym name PROGBITS and NOBITS sections only.
      for (const symbol &s : i.symbols(i.section(".dynsym")))
        if ((s.info & 0xf) == 3 /* STT_SECTION */) {
          ASSERT_LT(s.shndx, i.h.sections.size());
          const uint32_t type = i.h.sections[s.shndx].type;
          EXPECT_TRUE(type == 1 || type == 8) << i.h.sections[s.shndx].name;
        }
      EXPECT_EQ((tag_value(dynamic_tags(i), DT_FLAGS) & DF_BIND_NOW) != 0, now);
      check_fdpic_fields(i, big ? "dyn-fdpic-be.o" : "dyn-fdpic-le.o", {true, true, true});
    }
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian executable" : "little-endian executable");
    const char *vector = big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";
    const image i = good_link(big, {"--use-blx"}, {"dyn-fdpic", "dyn-fdpic-ext"}, vector);
    if (i.bytes.empty()) continue;
    const zt::elf32_section *rofixup = i.section(".rofixup");
    ASSERT_NE(rofixup, nullptr);
    ASSERT_GE(rofixup->size, 8u);
    const std::vector<symbol> syms = i.symtab();
    const symbol *got = find(syms, "_GLOBAL_OFFSET_TABLE_"), *word = find(syms, "fd_word"),
                 *stack = find(syms, "__stacksize");
    ASSERT_TRUE(got && word && stack);
    EXPECT_EQ(i.u32(rofixup->offset + rofixup->size - 4), got->value);
    bool listed = false;
    for (uint32_t at = 0; at + 4 <= rofixup->size; at += 4) {
      const uint32_t place = i.u32(rofixup->offset + at);
      listed |= place == word->value;
      // Each fix-up names a word of writable data.
      bool writable = false;
      for (const zt::elf32_section &s : i.h.sections)
        writable |= (s.flags & (SHF_ALLOC | SHF_WRITE)) == (SHF_ALLOC | SHF_WRITE) && place >= s.addr &&
                    uint64_t{place} + 4 <= uint64_t{s.addr} + s.size;
      EXPECT_TRUE(writable) << std::hex << place;
    }
    EXPECT_TRUE(listed);
    EXPECT_EQ(stack->value, 0x8000u);
    EXPECT_EQ(i.section(".dynamic"), nullptr);
    check_fdpic_fields(i, big ? "dyn-fdpic-be.o" : "dyn-fdpic-le.o", {false, false, false});
  }
  // A position-independent executable: descriptors and address slots by
  // dynamic records (fd_ext exported by its descriptors' uses), TLS
  // slots and the module word written in place.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian pie" : "little-endian pie");
    const char *vector = big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";
    const image i = good_link(big, {"--pie", "--use-blx"}, {"dyn-fdpic", "dyn-fdpic-ext"}, vector);
    if (i.bytes.empty()) continue;
    check_fdpic_fields(i, big ? "dyn-fdpic-be.o" : "dyn-fdpic-le.o", {true, false, true});
  }
  // An executable calling into an FDPIC library (made here of
  // dyn-fdpic-ext): the interpreter, a lazy PLT entry of 40 bytes whose
  // descriptor is R_ARM_FUNCDESC_VALUE in .rel.plt, fd_ext's descriptors
  // by R_ARM_FUNCDESC, its own still fixed up.
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian executable with a library" : "little-endian executable with a library");
    const char *vector = big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";
    const std::string library = dir.path() + "/libext.so";
    zt::run_result r = link(big, {"--shared", "--use-blx", "--soname", "libext.so"}, {"dyn-fdpic-ext"}, library, vector);
    ASSERT_EQ(r.status, 0) << r.err;
    const image i = good_link(big, {"--use-blx"}, {"dyn-fdpic", library}, vector);
    if (i.bytes.empty()) continue;
    const zt::elf32_section *interp = i.section(".interp"), *plt = i.section(".plt");
    ASSERT_TRUE(interp && plt);
    EXPECT_EQ(i.bytes.substr(interp->offset, interp->size), std::string("/usr/lib/ld.so.1", 17));
    EXPECT_EQ(plt->size, 40u);
    bool value_record = false;
    for (const dyn_reloc &d : dynamic_relocs(i))
      value_record |= d.type == R_ARM_FUNCDESC_VALUE && d.symbol == "fd_ext" && d.section == ".rel.plt";
    EXPECT_TRUE(value_record);
    check_fdpic_fields(i, big ? "dyn-fdpic-be.o" : "dyn-fdpic-le.o", {false, false, true});
  }
}

// A function descriptor taken only by a data word of an FDPIC executable
// still has its GOT: the word holds the descriptor's address, the
// descriptor the function and the GOT base, and all three words are
// fixed up before the GOT's own entry.
TEST_F(ArmDynamicLink, FdpicDescriptorInDataAloneMakesTheGot) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {}, {"dyn-fdpic-data"}, big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic");
    if (i.bytes.empty()) continue;
    const zt::elf32_section *got = i.section(".got"), *rofixup = i.section(".rofixup");
    const std::vector<symbol> syms = i.symtab();
    const symbol *start = find(syms, "_start"), *word = find(syms, "fd_only"),
                 *base = find(syms, "_GLOBAL_OFFSET_TABLE_");
    ASSERT_TRUE(got && rofixup && start && word && base);
    const uint32_t descriptor = i.word_at(word->value);
    EXPECT_TRUE(descriptor >= got->addr && descriptor + 8 <= got->addr + got->size) << std::hex << descriptor;
    EXPECT_EQ(i.word_at(descriptor), start->value);
    EXPECT_EQ(i.word_at(descriptor + 4), base->value);
    std::multiset<uint32_t> fixups;
    for (uint32_t at = 0; at + 4 <= rofixup->size; at += 4) fixups.insert(i.u32(rofixup->offset + at));
    EXPECT_EQ(fixups, (std::multiset<uint32_t>{descriptor, descriptor + 4, word->value, base->value}));
    EXPECT_EQ(i.u32(rofixup->offset + rofixup->size - 4), base->value);
  }
}

// FDPIC links refused with a message, not ended: a descriptor addressed
// from the GOT base for a function another module may define, a local
// address an executable's loader could not adjust, and an input whose own
// section named .got keeps the link from making its GOT.
TEST_F(ArmDynamicLink, FdpicRefusalsAreReported) {
  struct refusal {
    std::vector<std::string> options;
    const char *input;
    const char *text;
  };
  const refusal cases[] = {
      {{"--shared"}, "dyn-fdpic-preempt", "R_ARM_GOTOFFFUNCDESC against preemptible symbol `fd_open'"},
      {{}, "dyn-fdpic-movw", "FDPIC does not yet support R_ARM_MOVW_ABS_NC relocation to become dynamic for executable"},
      {{}, "dyn-fdpic-own-got", "a section named .got in this input leaves the link without its GOT"},
  };
  for (const refusal &c : cases)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(c.input) + (big ? " big-endian" : " little-endian"));
      const char *vector = big ? "elf32-bigarm-fdpic" : "elf32-littlearm-fdpic";
      zt::run_result r = link(big, c.options, {c.input}, dir.path() + "/refused", vector);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("link failed"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
    }
}

// A shared library's TLS slots of undefined weak symbols: a hidden one's
// GD pair and IE slot take records without symbol (module and offset are
// the loader's), a visible one's GD pair its DTPMOD32 and DTPOFF32.
TEST_F(ArmDynamicLink, UndefinedWeakTlsSlotsOfALibraryTakeTheirRecords) {
  const std::multiset<std::pair<uint32_t, std::string>> expected = {{R_ARM_TLS_DTPMOD32, ""},
                                                                     {R_ARM_TLS_TPOFF32, ""},
                                                                     {R_ARM_TLS_DTPMOD32, "tw_visible"},
                                                                     {R_ARM_TLS_DTPOFF32, "tw_visible"}};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx"}, {"dyn-tls-weak"});
    if (i.bytes.empty()) continue;
    EXPECT_EQ(kinds_of(dynamic_relocs(i)), expected);
  }
}

// A local indirect function called and taken as an address, its resolver
// in ARM or Thumb code: its .iplt entry (written though a static link makes
// no dynamic sections) loads from a .got slot (the indirect functions'
// part, after the PLT's 12 bytes where a dynamic output has them) whose
// first word is the resolver's address, bit 0 set for Thumb code, as the
// start-up or the dynamic loader calls it, under R_ARM_IRELATIVE in
// .rel.dyn; the call reaches the entry.  The data word is the entry's address in an
// executable; in a position-independent output it takes R_ARM_IRELATIVE
// itself and so holds the resolver's address too.
TEST_F(ArmDynamicLink, IndirectFunctionSlotsHoldTheResolverInItsInstructionSet) {
  const struct {
    const char *fixture;
    std::vector<std::string> options;
  } cases[] = {{"scan-ifunc-le.o", {"--use-blx"}},
               {"ifunc-thumb-le.o", {"--use-blx"}},
               {"scan-ifunc-le.o", {"--shared", "--use-blx"}},
               {"ifunc-thumb-le.o", {"--shared", "--use-blx"}},
               {"ifunc-thumb-le.o", {"--pie", "--use-blx"}}};
  for (const auto &c : cases) {
    const bool pic = c.options.size() > 1;
    SCOPED_TRACE(std::string(c.fixture) + (pic ? " " + c.options[0] : ""));
    const image i = good_link(false, c.options, {c.fixture});
    if (i.bytes.empty()) continue;
    const std::vector<plt_entry> entries = decode_plt(i, plt_kind::arm, 0, 1, ".iplt");
    const zt::elf32_section *got = i.section(".got");
    ASSERT_TRUE(entries.size() == 1 && got);
    const uint32_t igot = entries[0].got_slot;
    EXPECT_EQ(igot, got->addr + (pic ? 12 : 0));
    const std::vector<symbol> syms = i.symtab();
    const symbol *resolver = find(syms, "resolver"), *caller = find(syms, "caller"), *ptr = find(syms, "ifunc_ptr");
    ASSERT_TRUE(resolver && caller && ptr);
    const bool thumb = std::string(c.fixture) == "ifunc-thumb-le.o";
    EXPECT_EQ(resolver->value & 1, thumb ? 1u : 0u);
    EXPECT_EQ(i.word_at(igot), resolver->value);
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    ASSERT_EQ(relocs.size(), pic ? 2u : 1u);
    const dyn_reloc *slot = reloc_at(relocs, igot);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->section, ".rel.dyn");
    EXPECT_EQ(slot->type, R_ARM_IRELATIVE);
    if (pic) {
      const dyn_reloc *word = reloc_at(relocs, ptr->value);
      ASSERT_NE(word, nullptr);
      EXPECT_EQ(word->type, R_ARM_IRELATIVE);
      EXPECT_EQ(i.word_at(ptr->value), resolver->value);
    } else {
      EXPECT_EQ(i.word_at(ptr->value), entries[0].address);
    }
    if (!thumb) {
      const uint32_t bl = i.word_at(caller->value);
      EXPECT_EQ(caller->value + 8 + static_cast<uint32_t>(sign_extend(bl & 0xffffff, 24)) * 4, entries[0].address);
    }
  }
}

// A library's thread-local variable reached both by descriptor sequences
// and by initial exec keeps no descriptor: each sequence, ARM and Thumb,
// global (tls_g, also general dynamic) and local (tls_l), is rewritten to
// load the variable's IE slot, the one its R_ARM_TLS_TPOFF32 record fills;
// never the module word of a GD pair, nor an offset of the executable's
// own TLS block.  tls_d, reached by a descriptor alone, keeps it.
TEST_F(ArmDynamicLink, DescriptorSequencesBesideInitialExecLoadTheIeSlot) {
  struct reader {
    const char *function;
    const char *ie_reader;  // the same variable's initial-exec reader
    const char *record_symbol;
    bool thumb;
  };
  const reader readers[] = {{"g_by_desc", "g_by_ie", "tls_g", false},
                            {"g_by_desc_t", "g_by_ie", "tls_g", true},
                            {"l_by_desc", "l_by_ie", "", false},
                            {"l_by_desc_t", "l_by_ie", "", true}};
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const image i = good_link(big, {"--shared", "--use-blx"}, {"tls-mixed-lib"});
    if (i.bytes.empty()) continue;
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    EXPECT_EQ(kinds_of(relocs), (std::multiset<std::pair<uint32_t, std::string>>{{R_ARM_TLS_DTPMOD32, "tls_g"},
                                                                                {R_ARM_TLS_DTPOFF32, "tls_g"},
                                                                                {R_ARM_TLS_TPOFF32, "tls_g"},
                                                                                {R_ARM_TLS_TPOFF32, ""},
                                                                                {R_ARM_TLS_DESC, "tls_d"}}));
    const std::vector<symbol> syms = i.symtab();
    const symbol *tls_l = find(syms, "tls_l");
    ASSERT_NE(tls_l, nullptr);
    // An ARM reader: ldr r0, [pc, #imm]; then the instruction that adds
    // its place + 8 to the loaded word.
    const auto arm_literal = [&](uint32_t ldr_at) {
      const int64_t at = i.offset_of(ldr_at);
      return at < 0 ? 0 : i.word_at(ldr_at + 8 + (i.code32(static_cast<size_t>(at)) & 0xfff));
    };
    for (const reader &r : readers) {
      SCOPED_TRACE(r.function);
      const symbol *f = find(syms, r.function), *ie = find(syms, r.ie_reader);
      ASSERT_TRUE(f && ie);
      const uint32_t ie_slot = ie->value + 4 + 8 + arm_literal(ie->value);
      const uint32_t start = f->value & ~1u;
      uint32_t slot;
      if (!r.thumb) {
        // push; ldr r0, [pc, #imm]; ldr r0, [pc, r0] in place of the call.
        const int64_t call = i.offset_of(start + 8);
        ASSERT_GE(call, 0);
        EXPECT_EQ(i.code32(static_cast<size_t>(call)), 0xe79f0000u);
        slot = start + 8 + 8 + arm_literal(start + 4);
      } else {
        // push; ldr r0, [pc, #imm8 * 4]; add r0, pc; ldr r0, [r0].
        const int64_t ldr = i.offset_of(start + 2, 2), call = i.offset_of(start + 4);
        ASSERT_TRUE(ldr >= 0 && call >= 0);
        EXPECT_EQ(i.code16(static_cast<size_t>(call)), 0x4478u);
        EXPECT_EQ(i.code16(static_cast<size_t>(call) + 2), 0x6800u);
        const uint32_t literal = ((start + 2 + 4) & ~3u) + (i.code16(static_cast<size_t>(ldr)) & 0xff) * 4;
        slot = start + 4 + 4 + i.word_at(literal);
      }
      EXPECT_EQ(slot, ie_slot);
      const dyn_reloc *record = reloc_at(relocs, slot);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->type, R_ARM_TLS_TPOFF32);
      EXPECT_EQ(record->symbol, r.record_symbol);
      // A local variable's slot holds its offset in the TLS block.
      if (*r.record_symbol == 0) EXPECT_EQ(i.word_at(slot), tls_l->value);
    }
  }
}

// A local indirect function reached through its GOT slot alone, its
// resolver in ARM or Thumb code: the slot holds the resolver's address
// (bit 0 set for Thumb code) and has the one R_ARM_IRELATIVE, in .rel.dyn
// (gathered from .rel.iplt in a static executable, from .rel.got in a
// shared library); the literal's GOT_PREL value reaches the slot.
TEST_F(ArmDynamicLink, LocalIndirectFunctionsLoadedFromTheGotTakeAnIrelativeSlot) {
  const struct {
    const char *fixture;
    uint32_t literal;  // from _start
    std::vector<std::string> options;
    const char *relocs;
  } cases[] = {{"scan-ifunc-got-le.o", 8, {"--use-blx"}, ".rel.dyn"},
               {"scan-ifunc-got-le.o", 8, {"--shared", "--use-blx"}, ".rel.dyn"},
               {"ifunc-thumb-got-le.o", 6, {"--use-blx"}, ".rel.dyn"},
               {"ifunc-thumb-got-le.o", 6, {"--shared", "--use-blx"}, ".rel.dyn"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.relocs);
    const image i = good_link(false, c.options, {c.fixture});
    if (i.bytes.empty()) continue;
    const std::vector<symbol> syms = i.symtab();
    const symbol *resolver = find(syms, "resolver"), *start = find(syms, "_start");
    const std::vector<dyn_reloc> relocs = dynamic_relocs(i);
    ASSERT_TRUE(resolver && start);
    EXPECT_EQ(resolver->value & 1, c.literal == 6 ? 1u : 0u);
    ASSERT_EQ(relocs.size(), 1u);
    EXPECT_EQ(relocs[0].section, c.relocs);
    EXPECT_EQ(relocs[0].type, R_ARM_IRELATIVE);
    EXPECT_EQ(i.word_at(relocs[0].offset), resolver->value);
    const uint32_t literal = (start->value & ~1u) + c.literal;
    EXPECT_EQ(literal + i.word_at(literal), relocs[0].offset);
  }
}

// Executables, position-independent executables and shared libraries are
// demand-paged images: the file and program headers open the first PT_LOAD
// (at 0x8000 in an executable, at 0 otherwise) and PT_PHDR lies in it;
// read-only and writable sections load in PT_LOADs of their own, each
// section where its PT_LOAD puts its address; PT_TLS spans .tdata and
// .tbss, and .tbss takes no address space from the section after it.
TEST_F(ArmDynamicLink, LoadableOutputsAreDemandPagedImages) {
  struct kind {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    uint32_t first_load;
  };
  const kind kinds[] = {
      {"executable", {"--use-blx"}, {"dyn-main", "dyn-exec-refs", "SO"}, 0x8000},
      {"pie", {"--pie", "--use-blx"}, {"dyn-main", "dyn-exec-refs", "SO"}, 0},
      {"shared", {"--shared", "--use-blx"}, library_inputs, 0},
  };
  constexpr uint32_t PT_LOAD = 1, PT_PHDR = 6, PF_W = 2, PF_X = 1, SHT_NOBITS = 8, SHF_TLS = 0x400;
  for (const kind &k : kinds)
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (big ? " big-endian" : " little-endian"));
      std::vector<std::string> inputs = k.inputs;
      for (std::string &in : inputs)
        if (in == "SO") in = so(big);
      const image i = good_link(big, k.options, inputs);
      if (i.bytes.empty()) continue;
      std::vector<const zt::elf32_segment *> loads;
      const zt::elf32_segment *phdr = nullptr, *tls = nullptr;
      for (const zt::elf32_segment &p : i.h.segments) {
        if (p.type == PT_LOAD) loads.push_back(&p);
        if (p.type == PT_PHDR) phdr = &p;
        if (p.type == PT_TLS) tls = &p;
      }
      ASSERT_EQ(loads.size(), 2u);
      const uint32_t headers = i.h.phoff + 32 * static_cast<uint32_t>(i.h.segments.size());
      EXPECT_EQ(loads[0]->offset, 0u);
      EXPECT_EQ(loads[0]->vaddr, k.first_load);
      EXPECT_GE(loads[0]->filesz, headers);
      EXPECT_EQ(loads[0]->flags & (PF_W | PF_X), PF_X);
      EXPECT_EQ(loads[1]->flags & (PF_W | PF_X), PF_W);
      if (phdr) EXPECT_EQ(phdr->vaddr, loads[0]->vaddr + i.h.phoff);
      // Every allocated section lies in the PT_LOAD of its permissions.
      for (const zt::elf32_section &s : i.h.sections) {
        if (!(s.flags & SHF_ALLOC) || s.size == 0 || (s.type == SHT_NOBITS && (s.flags & SHF_TLS))) continue;
        const zt::elf32_segment &load = *loads[(s.flags & SHF_WRITE) ? 1 : 0];
        EXPECT_TRUE(s.addr >= load.vaddr && s.addr + s.size <= load.vaddr + load.memsz) << s.name;
      }
      const zt::elf32_section *tdata = i.section(".tdata"), *tbss = i.section(".tbss");
      ASSERT_TRUE(tls && tdata);
      EXPECT_EQ(tls->vaddr, tdata->addr);
      if (!tbss) continue;
      EXPECT_EQ(tls->memsz, tbss->addr + tbss->size - tdata->addr);
      bool followed = false;
      for (const zt::elf32_section &s : i.h.sections) followed |= (s.flags & SHF_ALLOC) && s.addr == tbss->addr && &s != tbss;
      EXPECT_TRUE(followed) << "no section starts where .tbss does";
    }
}

// A link that its messages failed ends with them and no library status
// (which belongs to no failure of this link).
TEST_F(ArmDynamicLink, ALinkFailedByItsMessagesNamesNoStaleStatus) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    zt::run_result r = link(big, {"--use-blx"}, {"dyn-main"}, dir.path() + "/undefined");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("undefined reference to `so_fn'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("link failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("link failed:"), std::string::npos) << r.err;
  }
}

}  // namespace

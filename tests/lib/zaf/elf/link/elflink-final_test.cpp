// The ELF final link: output symbols and strings, copied and reversed
// contents, relocations of link orders, the finished .dynamic, and GOT
// offsets, through the link steps on the ARM vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/output_support.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "support/link_steps.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"

namespace {

// Run by the output's link_output before the final link itself.
void (*before_final_link)(zaf_file *output, zaf_link_params *params) = nullptr;

// The ARM final link, after the hook.
bool final_link_output(zaf_file *output, zaf_link_params *params) {
  if (before_final_link) before_final_link(output, params);
  return zaf_elf32_littlearm_vec.link_output(output, params);
}

// R_ARM_RELATIVE records that the dynamic sizing of the little-endian
// vectors below puts in .rel.dyn (made when asked) and .rel.plt, and words
// for .relr.dyn (made when the link packs relative relocations), filled
// when the relative relocations are finished: an even address, then odd
// bitmaps.  All 0 (none) unless a test sets them before a link.
struct relative_records {
  uint32_t rel_dyn = 0;
  uint32_t rel_plt = 0;
  uint32_t relr_words = 0;
} relative_request;

// count records at increasing offsets from first_offset.
void fill_relative(zaf_sect *section, uint32_t count, uint32_t first_offset) {
  constexpr uint32_t R_ARM_RELATIVE = 23;
  for (uint32_t i = 0; section && section->contents && i < count; i++) {
    section->owner->target->write_32(first_offset + 4 * i, section->contents + 8 * i);
    section->owner->target->write_32(R_ARM_RELATIVE, section->contents + 8 * i + 4);
  }
}

// The ARM sizing with room made for the requested records first, which
// then fill the contents it gives.
bool size_with_relative_records(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  const relative_records &want = relative_request;
  zaf_sect *rel_dyn = nullptr;
  if (table && table->dynamic_sections_created && table->dynobj) {
    zaf_file *holder = table->dynobj;
    if (want.rel_dyn) {
      rel_dyn = zaf_new_section_always_flags(holder, ".rel.dyn",
                                             zaf_elf_backend(holder)->dynamic_section_flags | ZAF_SECT_READONLY);
      if (!rel_dyn) return false;
      rel_dyn->align_power = 2;
      rel_dyn->size = uint64_t{8} * want.rel_dyn;
    }
    if (table->rel_plt) table->rel_plt->size += uint64_t{8} * want.rel_plt;
    if (table->relr_dyn) table->relr_dyn->size += uint64_t{4} * want.relr_words;
  }
  if (!elf32_arm_backend.size_dynamic_sections(output, params)) return false;
  fill_relative(rel_dyn, want.rel_dyn, 0x100);
  if (table) fill_relative(table->rel_plt, want.rel_plt, 0x200);
  return true;
}

// The .relr.dyn words.
bool finish_relative_relocs(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !table->relr_dyn || !table->relr_dyn->contents) return true;
  zaf_sect *relr = table->relr_dyn;
  for (uint64_t i = 0; i < relr->size / 4; i++)
    relr->owner->target->write_32(i == 0 ? 0x8000u : 0x3u, relr->contents + 4 * i);
  return true;
}

// The little-endian ARM vector with the hook before its final link and the
// requested relative records (its backend leaves .rel.plt out of
// DT_RELSZ), and one whose backend counts it (made on first use: the ARM
// vector is another unit's constant).
const zaf_target_ops *final_little(bool relsz_excludes_plt = true) {
  static const elf_backend_ops backends[2] = {[] {
                                                elf_backend_ops b = elf32_arm_backend;
                                                b.size_dynamic_sections = size_with_relative_records;
                                                b.finish_relative_relocs = finish_relative_relocs;
                                                return b;
                                              }(),
                                              [] {
                                                elf_backend_ops b = elf32_arm_backend;
                                                b.size_dynamic_sections = size_with_relative_records;
                                                b.finish_relative_relocs = finish_relative_relocs;
                                                b.flags &= ~ELF_BACKEND_RELSZ_EXCLUDES_PLT;
                                                return b;
                                              }()};
  static const zaf_target_ops vectors[2] = {[] {
                                              zaf_target_ops v = zaf_elf32_littlearm_vec;
                                              v.link_output = final_link_output;
                                              v.format_private = &backends[0];
                                              return v;
                                            }(),
                                            [] {
                                              zaf_target_ops v = zaf_elf32_littlearm_vec;
                                              v.link_output = final_link_output;
                                              v.format_private = &backends[1];
                                              return v;
                                            }()};
  return &vectors[relsz_excludes_plt ? 0 : 1];
}
// Which of the two the next link uses.
bool link_excludes_plt = true;

// The ARM relocation scan, after which _start has one dynamic relocation in
// the input's .text, as a backend gives a reference it cannot resolve
// statically.
bool count_text_reloc(zaf_file *file, zaf_link_params *params, zaf_sect *section, const elf_rel_rec *relocs) {
  if (!elf32_arm_backend.check_relocs(file, params, section, relocs)) return false;
  if (!section->name || strcmp(section->name, ".text") != 0) return true;
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, "_start", false, false, true));
  if (!entry || entry->dyn_relocs) return true;
  auto *count = static_cast<elf_dyn_reloc_count *>(zaf_pool_alloc_zeroed(file, sizeof(elf_dyn_reloc_count)));
  if (!count) return false;
  count->section = section;
  count->count = 1;
  entry->dyn_relocs = count;
  return true;
}

// The final-link vector whose backend counts that relocation.
const zaf_target_ops *textrel_little() {
  static const elf_backend_ops backend = [] {
    elf_backend_ops b = elf32_arm_backend;
    b.check_relocs = count_text_reloc;
    return b;
  }();
  static const zaf_target_ops vector = [] {
    zaf_target_ops v = *final_little();
    v.format_private = &backend;
    return v;
  }();
  return &vector;
}
bool link_with_textrel = false;

// The big-endian ARM vector with the hook before its final link.
const zaf_target_ops *final_big() {
  static const zaf_target_ops vector = [] {
    zaf_target_ops v = zaf_elf32_bigarm_vec;
    v.link_output = final_link_output;
    return v;
  }();
  return &vector;
}

// Moves an ARM file to the final-link vector of its byte order.
void use_final(zaf_file *file) {
  if (file->target == &zaf_elf32_bigarm_vec)
    file->target = final_big();
  else if (file->target == &zaf_elf32_littlearm_vec)
    file->target = link_with_textrel ? textrel_little() : final_little(link_excludes_plt);
}

// The section of an input named name, or null.
zaf_sect *input_section(zaf_file *file, const char *name) {
  for (zaf_sect *s = file->sections; s; s = s->next)
    if (s->name && strcmp(s->name, name) == 0) return s;
  return nullptr;
}

// A symbol of a little-endian ELF32 image's .symtab.
struct written_symbol {
  std::string name;
  uint32_t value;
  uint8_t info;
  uint16_t shndx;
};

// The .symtab of an ELF32 image, in order (empty when there is none or it
// lies outside the image).
std::vector<written_symbol> written_symbols(const std::string &bytes) {
  std::vector<written_symbol> out;
  const zt::elf32_headers h = zt::read_elf32(bytes);
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  if (!symtab || symtab->link >= h.sections.size() || uint64_t{symtab->offset} + symtab->size > bytes.size())
    return out;
  const uint32_t strings = h.sections[symtab->link].offset;
  for (uint32_t at = symtab->offset; at + 16 <= symtab->offset + symtab->size; at += 16) {
    const uint64_t name = uint64_t{strings} + zt::get_u32(bytes, at, h.big);
    const auto low = static_cast<unsigned char>(bytes[at + (h.big ? 15 : 14)]);
    const auto high = static_cast<unsigned char>(bytes[at + (h.big ? 14 : 15)]);
    out.push_back({name < bytes.size() ? std::string(bytes.c_str() + name) : std::string(),
                   zt::get_u32(bytes, at + 4, h.big), static_cast<uint8_t>(bytes[at + 12]),
                   static_cast<uint16_t>(low | high << 8)});
  }
  return out;
}

class ElfFinalLink : public zt::assertion_test {
 protected:
  void SetUp() override {
    zt::assertion_test::SetUp();
    before_final_link = nullptr;
    link_excludes_plt = true;
    link_with_textrel = false;
  }
  void TearDown() override {
    before_final_link = nullptr;
    link_excludes_plt = true;
    link_with_textrel = false;
    relative_request = {};
    out_.reset();
    inputs_.clear();
    zt::assertion_test::TearDown();
  }
  // The named fixtures, or with a big-endian output the big-endian twins
  // of those named without a byte order (final-a-be.o for final-a.o).
  bool open_inputs(const std::vector<std::string> &names) {
    std::vector<std::string> chosen;
    for (const std::string &name : names) chosen.push_back(twin(name));
    return zt::open_link_inputs(chosen, inputs_, files_, use_final);
  }
  std::string twin(const std::string &name) const {
    const size_t dot = name.rfind('.');
    if (!big_ || dot < 3 || name.compare(dot - 3, 3, "-be") == 0 || name.compare(dot - 3, 3, "-le") == 0) return name;
    return name.substr(0, dot) + "-be" + name.substr(dot);
  }
  // The next link anew in the byte order given.
  void start_over(bool big) {
    out_.reset();
    files_.clear();
    inputs_.clear();
    session_.messages.clear();
    session_.failed = false;
    zt::recorded_assertions.clear();
    big_ = big;
  }
  // Links the inputs into dir/out with the final link; the output is closed.
  bool link(link_steps::settings how = {}) {
    out_.reset(zaf_open_output(path().c_str(), big_ ? "elf32-bigarm" : "elf32-littlearm"));
    if (!out_ || !zaf_declare_format(out_.get(), ZAF_FORMAT_OBJECT)) return false;
    out_->target = big_ ? final_big() : link_with_textrel ? textrel_little() : final_little(link_excludes_plt);
    if (how.output_kind == ZAF_LINK_FIXED_EXECUTABLE || how.output_kind == ZAF_LINK_PIE)
      out_->flags |= ZAF_FILE_EXECUTABLE | ZAF_FILE_PAGED;
    how.exit_on_fatal = false;
    if (!how.prepare_input) how.prepare_input = use_final;
    const bool ok = link_steps::link(out_.get(), files_, how, session_);
    return ok && (keep_open_ || zaf_close_file(out_.release()));
  }
  // The link table of the last link, while the output is open.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(session_.params.symtab, name, false, false, true));
  }
  // llvm-readelf's output for the linked file.
  std::string readelf(const std::string &option) {
    return zt::run("/usr/bin/llvm-readelf", {option, path()}).out;
  }
  std::string path() const { return dir_.path() + "/out"; }
  zt::read_image image() { return zt::read_object(path(), big_ ? "elf32-bigarm" : "elf32-littlearm"); }
  bool reported(const std::string &text) {
    auto has = [&](const std::vector<std::string> &list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::string &m) { return m.find(text) != std::string::npos; });
    };
    return has(zt::recorded_messages) || has(session_.messages);
  }

  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<zt::file_ptr> inputs_;
  std::vector<zaf_file *> files_;
  link_steps::session session_;
  bool keep_open_ = false;
  bool big_ = false;  // the output's byte order
};

zaf_file *hooked_input = nullptr;

// Two inputs with a local tmp each: with unique local names the second is
// tmp.1; without, both keep their names.  Every input gets its FILE symbol.
TEST_F(ElfFinalLink, UniqueLocalNamesNumberRepeatedLocals) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    start_over(big);
    ASSERT_TRUE(open_inputs({"final-a.o", "final-b.o"}));
    link_steps::settings how;
    how.reversed_tables = {};  // final-b.o's .dtors cannot be reversed
    how.set_options = [](zaf_link_params *params) { params->unique_local_names = 1; };
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    zt::read_image out = image();
    ASSERT_TRUE(out.ok);
    std::vector<std::string> names;
    for (const auto &s : out.symbols) names.push_back(s.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "tmp.0"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "tmp.1"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), twin("final-a.o")), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), twin("final-b.o")), names.end());
  }
}

// A .ctors placed in .init_array is copied element by element in reverse;
// a six-byte .dtors cannot be copied so into .fini_array.
TEST_F(ElfFinalLink, ConstructorTablesAreCopiedInReverse) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    start_over(big);
    ASSERT_TRUE(open_inputs({"final-b.o"}));
    link_steps::settings how;
    how.reversed_tables = {{".ctors", ".init_array"}};
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    zt::read_image out = image();
    ASSERT_TRUE(out.ok);
    const zt::out_section *array = nullptr;
    for (const auto &s : out.sections)
      if (std::string(s.name) == ".init_array") array = &s;
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->bytes, std::string("\x22\x22\x22\x22\x11\x11\x11\x11", 8));

    files_.clear();
    inputs_.clear();
    ASSERT_TRUE(open_inputs({"final-b.o"}));
    EXPECT_FALSE(link());
    EXPECT_TRUE(reported("size of section .dtors is not multiple of address size"));
  }
}


// A relocation order against a symbol no input defines gives an output
// relocation against that symbol, which reaches the symbol table.
TEST_F(ElfFinalLink, SymbolRelocationOrderAgainstAnUndefinedSymbol) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  before_final_link = [](zaf_file *output, zaf_link_params *) {
    zaf_sect *text = zaf_find_section(output, ".text");
    zaf_link_order *order = text ? zaf_link_order_append(output, text) : nullptr;
    auto *reloc = static_cast<zaf_link_order_reloc *>(zaf_pool_alloc_zeroed(output, sizeof(zaf_link_order_reloc)));
    if (!order || !reloc) return;
    reloc->code = ZAF_RELOC_32;
    reloc->target.name = "ext_undef";
    order->kind = ZAF_LINK_ORDER_SYMBOL_RELOC;
    order->offset = 0;
    order->size = 4;
    order->u.reloc = reloc;
  };
  link_steps::settings how;
  how.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  const std::string relocs = readelf("-r");
  EXPECT_NE(relocs.find("contains 3 entries"), std::string::npos) << relocs;
  EXPECT_NE(relocs.find("00000000  "), std::string::npos) << relocs;
  size_t at = relocs.find("00000000  ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(relocs.find("ext_undef", at), std::string::npos) << relocs;
}

// An empty .init_array still gives DT_INIT_ARRAYSZ 0, with a warning.
TEST_F(ElfFinalLink, EmptyInitArrayGivesZeroSizeTag) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  link_steps::settings how;
  how.output_kind = ZAF_LINK_SHARED;
  how.soname = "libfinal.so";
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  EXPECT_TRUE(reported("warning: .init_array section has zero size"));
  const std::string dynamic = readelf("-d");
  size_t at = dynamic.find("(INIT_ARRAYSZ)");
  ASSERT_NE(at, std::string::npos) << dynamic << readelf("-S");
  EXPECT_EQ(dynamic.substr(at, dynamic.find('\n', at) - at).find(" 0 (bytes)") != std::string::npos, true) << dynamic;
}

// __ehdr_start, referenced, is defined hidden at the file header's address,
// in either byte order.
TEST_F(ElfFinalLink, EhdrStartNamesTheFileHeader) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    start_over(big);
    ASSERT_TRUE(open_inputs({"final-a.o"}));
    keep_open_ = true;
    link_steps::settings how;
    // Small pages, and the headers loaded: the first load segment takes them
    // below 0x8000.
    how.set_options = [](zaf_link_params *params) {
      params->max_page_size = 0x1000;
      params->load_phdrs = 1;
    };
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    elf_link_sym *start = entry("__ehdr_start");
    ASSERT_NE(start, nullptr);
    if (elf_link_kind(start) != ZAF_LINK_ENTRY_DEFINED) {
      ASSERT_TRUE(zaf_close_file(out_.release()));
      FAIL() << readelf("-lS");
    }
    EXPECT_EQ(start->other & 3, 2);
    const uint64_t address = start->u.def.value + start->u.def.section->vma;
    ASSERT_TRUE(zaf_close_file(out_.release()));
    std::string bytes = zt::read_file(path());
    zt::elf32_headers h = zt::read_elf32(bytes);
    uint64_t header_address = UINT64_MAX;
    for (const zt::elf32_segment &p : h.segments)
      if (p.type == 1 && p.offset == 0) header_address = p.vaddr;
    EXPECT_EQ(address, header_address);
    // The symbol table has it there too: defined in the first section, local
    // (hidden, it is forced local).
    int written = 0;
    for (const written_symbol &symbol : written_symbols(bytes)) {
      if (symbol.name != "__ehdr_start") continue;
      written++;
      EXPECT_EQ(symbol.value, header_address);
      EXPECT_EQ(symbol.info >> 4, 0);
      EXPECT_EQ(symbol.shndx, 1);
    }
    EXPECT_EQ(written, 1);
  }
}

// A shared library's word holding __ehdr_start gets a relative relocation:
// the symbol never becomes dynamic, and .dynsym has no blank entry for it.
TEST_F(ElfFinalLink, EhdrStartStaysOutOfASharedLibrarysDynamicSymbols) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    start_over(big);
    ASSERT_TRUE(open_inputs({"final-a.o"}));
    link_steps::settings how;
    how.output_kind = ZAF_LINK_SHARED;
    how.soname = "libfinal.so";
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    EXPECT_TRUE(zt::recorded_assertions.empty()) << testing::PrintToString(zt::recorded_assertions);
    const std::string bytes = zt::read_file(path());
    const zt::elf32_headers h = zt::read_elf32(bytes);
    const zt::elf32_section *dynsym = zt::section_named(h, ".dynsym");
    ASSERT_TRUE(dynsym && dynsym->link < h.sections.size());
    std::vector<std::string> names;
    for (uint32_t at = dynsym->offset + 16; at + 16 <= dynsym->offset + dynsym->size; at += 16) {
      const uint8_t type = bytes[at + 12] & 0xf;
      if (type == 3) continue;  // section symbols
      names.emplace_back(bytes.c_str() + h.sections[dynsym->link].offset + zt::get_u32(bytes, at, h.big));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ext_undef", "_start"}));
    const std::string relocs = readelf("-r");
    EXPECT_NE(relocs.find("R_ARM_RELATIVE"), std::string::npos) << relocs;
    EXPECT_EQ(relocs.find("__ehdr_start"), std::string::npos) << relocs;
  }
}

// A relocation whose global symbol has no link-table entry fails the link.
TEST_F(ElfFinalLink, RelocationAgainstAMissingGlobalFails) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  hooked_input = files_[0];
  before_final_link = [](zaf_file *, zaf_link_params *) {
    elf_file_data *data = zaf_elf_data(hooked_input);
    if (data->symbol_hashes) data->symbol_hashes[6 - data->symtab_header.info] = nullptr;  // ext_undef
  };
  EXPECT_FALSE(link());
  EXPECT_TRUE(reported("contains a reloc (0x602) for section .text that references a non-existent global symbol"));
}

// GOT counts become offsets: locals of each input, then the table's
// entries, one GOT entry each; entries without references get -1.
TEST_F(ElfFinalLink, GotCountsBecomeOffsets) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  hooked_input = files_[0];
  keep_open_ = true;
  ASSERT_TRUE(link());
  zaf_file *output = out_.get();
  zaf_link_params *params = &session_.params;
  elf_file_data *data = zaf_elf_data(hooked_input);
  auto *counts = static_cast<int64_t *>(zaf_pool_alloc_zeroed(hooked_input, 4 * sizeof(int64_t)));
  ASSERT_NE(counts, nullptr);
  counts[2] = 3;  // tmp
  data->local_got_refcounts = counts;
  entry("_start")->got = 1;
  entry("ext_undef")->got = 0;
  ASSERT_TRUE(zaf_elf_gc_finalize_got_offsets(output, params));
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const int64_t first =
      (backend->flags & ELF_BACKEND_SEPARATE_GOT_PLT) ? 0 : static_cast<int64_t>(backend->got_header_size);
  EXPECT_EQ(counts[1], -1);
  EXPECT_EQ(counts[2], first);
  EXPECT_EQ(counts[3], -1);
  EXPECT_EQ(entry("_start")->got, first + 4);
  EXPECT_EQ(entry("ext_undef")->got, -1);
  data->local_got_refcounts = nullptr;
}

// Adds 70,000 empty sections to an output; the last one.
zaf_sect *add_many_sections(zaf_file *output) {
  zaf_sect *last = nullptr;
  for (int i = 0; i < 70000; i++) {
    char name[16];
    snprintf(name, sizeof name, ".n%d", i);
    auto *copy = static_cast<char *>(zaf_pool_alloc(output, strlen(name) + 1));
    if (!copy) return nullptr;
    memcpy(copy, name, strlen(name) + 1);
    last = zaf_new_section_flags(output, copy, 0);
    if (!last) return nullptr;
  }
  return last;
}

// 70,000 sections: section symbols past the ordinary indexes need the
// extended-index table.
TEST_F(ElfFinalLink, ManySectionsGetExtendedIndexes) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  before_final_link = [](zaf_file *output, zaf_link_params *) { (void)add_many_sections(output); };
  link_steps::settings how;
  how.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  zt::elf32_headers h = zt::read_elf32(zt::read_file(path()));
  const zt::elf32_section *shndx = zt::section_named(h, ".symtab_shndx");
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  ASSERT_NE(shndx, nullptr);
  ASSERT_NE(symtab, nullptr);
  EXPECT_EQ(shndx->type, 18u);
  EXPECT_EQ(shndx->size, symtab->size / 16 * 4);
  // Section symbol i stands for section i: from 0xff00 on, its index is
  // in the table.
  std::string bytes = zt::read_file(path());
  ASSERT_GE(bytes.size(), shndx->offset + shndx->size);
  ASSERT_GT(shndx->size, 4u * 0xff00);
  uint32_t word = 0;
  memcpy(&word, bytes.data() + shndx->offset + 4 * 0xff00, 4);
  EXPECT_EQ(word, 0xff00u);
}

// A compressed debugging section gets its contents in memory: bytes that no
// link order fills are zero, not whatever the heap held.
TEST_F(ElfFinalLink, GapsInSectionsWrittenLateAreZero) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  before_final_link = [](zaf_file *output, zaf_link_params *) {
    output->flags |= ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS;
    zaf_sect *debug = zaf_new_section_flags(output, ".debug_info", ZAF_SECT_DEBUG | ZAF_SECT_CONTENTS);
    if (debug) debug->size = 64;
  };
  link_steps::settings how;
  how.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  zt::read_image out = image();
  ASSERT_TRUE(out.ok);
  const zt::out_section *debug = nullptr;
  for (const auto &s : out.sections)
    if (std::string(s.name) == ".debug_info" || std::string(s.name) == ".zdebug_info") debug = &s;
  ASSERT_NE(debug, nullptr) << readelf("-S");
  // A 12-byte compression header (zlib, 64 bytes), then the zlib stream.
  ASSERT_GT(debug->bytes.size(), 12u);
  std::string plain(64, '\x55');
  uLongf length = plain.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &length,
                       reinterpret_cast<const Bytef *>(debug->bytes.data() + 12), debug->bytes.size() - 12),
            Z_OK);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(plain, std::string(64, '\0'));
}

// Linked twice, the second copy of final-c.o refers to its discarded
// COMDAT member: reported, and the link fails.
TEST_F(ElfFinalLink, ReferencesIntoDiscardedSectionsAreReported) {
  ASSERT_TRUE(open_inputs({"final-c.o", "final-c.o"}));
  EXPECT_FALSE(link());
  EXPECT_TRUE(reported("referenced in section `.text' of"));
  EXPECT_TRUE(reported("defined in discarded section `.text.foo' of"));
}

// Two C++ objects instantiating one template and one inline function, in
// both byte orders: the second object's COMDAT copies are dropped, its weak
// definitions resolve to the first's, and every call (two to each function,
// one to comdat_b) lands on the one copy kept.
TEST_F(ElfFinalLink, CxxComdatCopiesAreLinkedOnce) {
  constexpr uint32_t twice_body = 0xe1a00080, inc_body = 0xe2800001;  // lsl r0, r0, #1; add r0, r0, #1
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    files_.clear();
    inputs_.clear();
    zt::recorded_assertions.clear();
    big_ = big;
    const std::string e = big ? "-be.o" : "-le.o";
    ASSERT_TRUE(open_inputs({"comdat-link-a" + e, "comdat-link-b" + e}));
    ASSERT_TRUE(link()) << (session_.messages.empty() ? "" : session_.messages.back());
    zt::read_image out = image();
    ASSERT_TRUE(out.ok);
    std::map<std::string, std::vector<uint64_t>> symbols;
    for (const auto &s : out.symbols) symbols[s.name].push_back(s.address);
    const std::string twice = "_Z12comdat_twiceIiET_S0_", inc = "_Z10comdat_inci";
    for (const std::string &name : {twice, inc, std::string("comdat_b")}) ASSERT_EQ(symbols[name].size(), 1u) << name;
    // The code holds one body of each function, and a branch instruction
    // (no data is mixed in) goes to a function of the three.
    std::map<uint64_t, int> calls;
    std::map<uint32_t, int> bodies;
    std::map<uint64_t, uint32_t> words;
    for (const zt::out_section &section : out.sections) {
      if (std::string(section.name).rfind(".text", 0) != 0) continue;
      for (size_t at = 0; at + 4 <= section.bytes.size(); at += 4) {
        const uint32_t word = zt::get_u32(section.bytes, at, big);
        words[section.vma + at] = word;
        bodies[word]++;
        if ((word >> 28) == 0xf || ((word >> 25) & 7) != 5) continue;
        const int32_t displacement = static_cast<int32_t>(word << 8) >> 6;
        calls[section.vma + at + 8 + static_cast<int64_t>(displacement)]++;
      }
    }
    EXPECT_EQ(bodies[twice_body], 1);
    EXPECT_EQ(bodies[inc_body], 1);
    EXPECT_EQ(words[symbols[twice][0]], twice_body);
    EXPECT_EQ(words[symbols[inc][0]], inc_body);
    EXPECT_EQ(calls, (std::map<uint64_t, int>{{symbols[twice][0], 2}, {symbols[inc][0], 2},
                                              {symbols["comdat_b"][0], 1}}));
    // A final link resolves the groups: none is written, nothing asserted.
    EXPECT_EQ(readelf("-g").find("COMDAT"), std::string::npos);
    EXPECT_EQ(zt::recorded_assertions, std::vector<std::string>{});
  }
}

// Comparing the symbols of two sections caches each file's section symbol
// index; the final link frees them unless the link keeps memory.
TEST_F(ElfFinalLink, SectionSymbolIndexesGoUnlessMemoryIsKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keeping memory" : "not keeping memory");
    files_.clear();
    inputs_.clear();
    ASSERT_TRUE(open_inputs({"comdat-link-a-le.o", "comdat-link-b-le.o"}));
    hooked_input = files_[0];
    keep_open_ = true;
    before_final_link = [](zaf_file *, zaf_link_params *params) {
      zaf_file *second = hooked_input->link_next;
      zaf_sect *a = second ? input_section(hooked_input, ".text._Z10comdat_inci") : nullptr;
      zaf_sect *b = second ? input_section(second, ".text._Z10comdat_inci") : nullptr;
      if (a && b && !zaf_elf_match_section_symbols(a, b, params)) ADD_FAILURE() << "the copies' symbols differ";
      if (!zaf_elf_data(hooked_input)->sorted_symbol_index) ADD_FAILURE() << "no index was cached";
    };
    link_steps::settings how;
    if (keep)
      how.set_options = [](zaf_link_params *params) {
        params->keep_memory = 1;
        params->cache_limit = -1;  // no limit to reach
      };
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    for (zaf_file *file : files_) EXPECT_EQ(zaf_elf_data(file)->sorted_symbol_index != nullptr, keep);
    ASSERT_TRUE(zaf_close_file(out_.release()));
  }
}

// final-a.o with its relocations' symbols made complex-relocation ones:
// the local tmp becomes an undefined STT_RELC local named "." (the place of
// the relocation) referred to by the word at .text+8, and the weak
// ext_undef an STT_RELC global named "+:.:#100" (the place plus 0x100)
// referred to by the word at .text+4.
std::string complex_relocation_input() {
  std::string bytes = zt::fixture_bytes("final-a.o");
  const zt::elf32_headers h = zt::read_elf32(bytes);
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  const zt::elf32_section *rel = zt::section_named(h, ".rel.text");
  if (!symtab || !rel || symtab->link >= h.sections.size() || rel->size != 16) return "";
  const uint32_t strings = h.sections[symtab->link].offset;
  auto symbol = [&](uint32_t index) { return symtab->offset + 16 * index; };
  auto rename = [&](uint32_t index, const char *was, const std::string &now) {
    const uint32_t at = strings + zt::get_u32(bytes, symbol(index), false);
    if (bytes.compare(at, strlen(was) + 1, was, strlen(was) + 1) != 0 || now.size() > strlen(was)) return false;
    bytes.replace(at, now.size() + 1, now.c_str(), now.size() + 1);
    return true;
  };
  if (!rename(2, "tmp", ".") || !rename(6, "ext_undef", "+:.:#100")) return "";
  bytes[symbol(2) + 12] = 0x08;  // local STT_RELC
  zt::put_u16(bytes, symbol(2) + 14, 0, false);
  bytes[symbol(6) + 12] = 0x28;  // weak STT_RELC
  zt::put_u32(bytes, rel->offset + 4, 6 << 8 | 2, false);   // .text+4: R_ARM_ABS32 against symbol 6
  zt::put_u32(bytes, rel->offset + 12, 2 << 8 | 2, false);  // .text+8: R_ARM_ABS32 against symbol 2
  return bytes;
}

// In a relocatable link each complex-relocation symbol is evaluated at its
// relocation's output address: the local is written absolute with that
// value, and the relocation names it; the global entry is defined absolute.
TEST_F(ElfFinalLink, ComplexRelocationSymbolsTakeTheirValuesInARelocatableLink) {
  const std::string patched = complex_relocation_input();
  ASSERT_FALSE(patched.empty());
  ASSERT_TRUE(open_inputs({"final-b.o"}));
  zt::file_ptr complex(zaf_open_input(dir_.write("complex.o", patched).c_str(), nullptr));
  ASSERT_TRUE(complex && link_steps::identify_input(complex.get()));
  use_final(complex.get());
  files_.push_back(complex.get());
  inputs_.push_back(std::move(complex));
  keep_open_ = true;
  link_steps::settings how;
  how.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  // The output address of the patched input's code, after final-b.o's.
  const zaf_sect *code = input_section(files_[1], ".text");
  EXPECT_NE(code->output_offset, 0u);
  const uint64_t text = code->output_section->vma + code->output_offset;
  elf_link_sym *global = entry("+:.:#100");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(elf_link_kind(global), ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(global->u.def.section, &zaf_abs_section);
  EXPECT_EQ(global->u.def.value, text + 4 + 0x100);
  const uint64_t code_offset = code->output_offset;  // relocation offsets are section-relative
  ASSERT_TRUE(zaf_close_file(out_.release()));

  const std::string bytes = zt::read_file(path());
  const std::vector<written_symbol> symbols = written_symbols(bytes);
  size_t local = 0, global_index = 0;
  for (size_t i = 0; i < symbols.size(); i++) {
    if (symbols[i].name == ".") local = i;
    if (symbols[i].name == "+:.:#100") global_index = i;
  }
  ASSERT_NE(local, 0u) << readelf("-s");
  ASSERT_NE(global_index, 0u) << readelf("-s");
  EXPECT_EQ(symbols[local].info >> 4, 0);
  EXPECT_EQ(symbols[local].shndx, 0xfff1);
  EXPECT_EQ(symbols[local].value, text + 8);
  EXPECT_EQ(symbols[global_index].shndx, 0xfff1);
  EXPECT_EQ(symbols[global_index].value, text + 4 + 0x100);
  // The relocation at the local's place names it.
  const zt::elf32_headers h = zt::read_elf32(bytes);
  const zt::elf32_section *rel = zt::section_named(h, ".rel.text");
  ASSERT_NE(rel, nullptr);
  bool named = false;
  for (uint32_t at = rel->offset; at + 8 <= rel->offset + rel->size; at += 8)
    if (zt::get_u32(bytes, at, false) == code_offset + 8) named = zt::get_u32(bytes, at + 4, false) >> 8 == local;
  EXPECT_TRUE(named) << readelf("-r");
}

// The value llvm-readelf shows for a dynamic tag, or "" when it is absent.
std::string tag_value(const std::string &dynamic, const std::string &tag) {
  size_t at = dynamic.find("(" + tag + ")");
  if (at == std::string::npos) return "";
  at += tag.size() + 2;
  const size_t end = dynamic.find('\n', at);
  std::string value = dynamic.substr(at, end - at);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// .dynamic finished: the relative count and the packed relocations in the
// spare entries, and DT_RELSZ with or without the PLT relocations.
TEST_F(ElfFinalLink, DynamicTagsTakeTheFinalSizes) {
  for (bool excluding : {false, true}) {
    SCOPED_TRACE(excluding ? "excluding .rel.plt" : "with .rel.plt");
    files_.clear();
    inputs_.clear();
    link_excludes_plt = excluding;
    relative_request = {3, 1, 2};
    ASSERT_TRUE(open_inputs({"final-a.o"}));
    link_steps::settings how;
    how.output_kind = ZAF_LINK_SHARED;
    how.soname = "libfinal.so";
    how.set_options = [](zaf_link_params *params) {
      params->combine_dynamic_relocs = 1;
      params->pack_relative_relocs = 1;
      params->spare_dynamic_tags = 4;
    };
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    const std::string dynamic = readelf("-d");
    EXPECT_EQ(tag_value(dynamic, "RELCOUNT"), "3") << dynamic << readelf("-S");
    // The two absolute words of .text add their dynamic relocations (16
    // bytes) to the 24 of .rel.dyn; .rel.plt (8 bytes) ends their run,
    // whose start DT_REL names, and DT_RELSZ leaves it out when excluded.
    EXPECT_EQ(tag_value(dynamic, "RELSZ"), excluding ? "40 (bytes)" : "48 (bytes)") << dynamic;
    const zt::elf32_headers h = zt::read_elf32(zt::read_file(path()));
    const zt::elf32_section *rel_plt = zt::section_named(h, ".rel.plt");
    ASSERT_NE(rel_plt, nullptr) << readelf("-S");
    char rel[16];
    snprintf(rel, sizeof rel, "0x%x", rel_plt->addr - 40);
    EXPECT_EQ(tag_value(dynamic, "REL"), rel) << readelf("-S");
    EXPECT_EQ(tag_value(dynamic, "RELRSZ"), "8 (bytes)") << dynamic;
    EXPECT_EQ(tag_value(dynamic, "RELRENT"), "4 (bytes)") << dynamic;
    EXPECT_NE(tag_value(dynamic, "RELR"), "") << dynamic;
  }
}

// DT_REL and DT_RELSZ name one range: dynamic relocation sections apart
// from each other (one placed far from the rest) fail the link, naming the
// two where the run breaks.
TEST_F(ElfFinalLink, DynamicRelocationSectionsApartFailTheLink) {
  relative_request = {3, 1, 0};
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  link_steps::settings how;
  how.output_kind = ZAF_LINK_SHARED;
  how.soname = "libfinal.so";
  how.section_starts = {{".rel.dyn", 0x40000}};
  EXPECT_FALSE(link(how));
  EXPECT_TRUE(reported("dynamic relocation sections .rel.text and .rel.dyn are not contiguous: DT_REL cannot name "
                       "them both"))
      << testing::PrintToString(zt::recorded_messages);
}

// The (tag, value) entries of an image's .dynamic, in order.
std::vector<std::pair<uint32_t, uint32_t>> dynamic_entries(const std::string &bytes) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const zt::elf32_headers h = zt::read_elf32(bytes);
  const zt::elf32_section *dynamic = zt::section_named(h, ".dynamic");
  if (!dynamic || uint64_t{dynamic->offset} + dynamic->size > bytes.size()) return out;
  for (uint32_t at = dynamic->offset; at + 8 <= dynamic->offset + dynamic->size; at += 8)
    out.emplace_back(zt::get_u32(bytes, at, h.big), zt::get_u32(bytes, at + 4, h.big));
  return out;
}

// .dynamic has room for the relative count and the packed relocations that
// the final link adds, spare tags asked or not, and always ends with DT_NULL.
TEST_F(ElfFinalLink, DynamicTagsAddedAtTheEndLeaveItsNull) {
  constexpr uint32_t DT_RELCOUNT = 0x6ffffffa, DT_RELR = 36;
  const struct {
    bool combine, pack;
    int32_t spare;
  } cases[] = {{true, false, 0}, {false, true, 0}, {true, true, 0}, {true, true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "combined " << c.combine << ", packed " << c.pack << ", spare " << c.spare);
    start_over(false);
    relative_request = {3, 1, c.pack ? 2u : 0u};
    ASSERT_TRUE(open_inputs({"final-a.o"}));
    link_steps::settings how;
    how.output_kind = ZAF_LINK_SHARED;
    how.soname = "libfinal.so";
    static bool combine, pack;
    static int32_t spare;
    combine = c.combine, pack = c.pack, spare = c.spare;
    how.set_options = [](zaf_link_params *params) {
      params->combine_dynamic_relocs = combine;
      params->pack_relative_relocs = pack;
      params->spare_dynamic_tags = spare;
    };
    ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
    const std::vector<std::pair<uint32_t, uint32_t>> entries = dynamic_entries(zt::read_file(path()));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().first, 0u);
    auto has = [&](uint32_t tag) {
      return std::any_of(entries.begin(), entries.end(), [&](const auto &e) { return e.first == tag; });
    };
    EXPECT_EQ(has(DT_RELCOUNT), c.combine);
    EXPECT_EQ(has(DT_RELR), c.pack);
    // Past the spare ones, the entries the link added take no more room
    // than it made for them.
    const auto nulls = std::count_if(entries.begin(), entries.end(), [](const auto &e) { return e.first == 0; });
    EXPECT_EQ(nulls, 1 + c.spare);
  }
}

// .dynsym has no extended indexes: a dynamic section symbol for a section
// numbered past them fails the link.
TEST_F(ElfFinalLink, DynamicSectionSymbolPastTheIndexRangeFails) {
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  before_final_link = [](zaf_file *output, zaf_link_params *) {
    if (zaf_sect *last = add_many_sections(output)) zaf_elf_section_data(last)->dynamic_symbol_index = 1;
  };
  link_steps::settings how;
  how.output_kind = ZAF_LINK_SHARED;
  how.soname = "libfinal.so";
  EXPECT_FALSE(link(how));
  EXPECT_TRUE(reported("too many sections: "));
  EXPECT_TRUE(reported("(>= 65280)"));
}

// A dynamic relocation in read-only code gives DT_TEXTREL and, when the link
// reports text relocations, a warning by output kind or the error.
TEST_F(ElfFinalLink, TextRelocationsAreReported) {
  link_with_textrel = true;
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  link_steps::settings how;
  how.output_kind = ZAF_LINK_SHARED;
  how.soname = "libfinal.so";
  how.set_options = [](zaf_link_params *params) { params->textrel_level = 1; };
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  EXPECT_NE(readelf("-d").find("(TEXTREL)"), std::string::npos);
  EXPECT_TRUE(reported("warning: creating DT_TEXTREL in a shared object"));

  files_.clear();
  inputs_.clear();
  session_.messages.clear();
  ASSERT_TRUE(open_inputs({"final-a.o"}));
  how.set_options = [](zaf_link_params *params) { params->textrel_level = 2; };
  EXPECT_FALSE(link(how));
  EXPECT_TRUE(reported("read-only segment has dynamic relocations"));
}

// A relocatable link keeps the group, its key symbol written and named by
// the group's sh_info.
TEST_F(ElfFinalLink, RelocatableLinksKeepGroups) {
  ASSERT_TRUE(open_inputs({"final-c.o"}));
  link_steps::settings how;
  how.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(link(how)) << (session_.messages.empty() ? "" : session_.messages.back());
  const std::string groups = readelf("-g");
  EXPECT_NE(groups.find("COMDAT group section"), std::string::npos) << groups;
  EXPECT_NE(groups.find("[foo] contains 1 sections"), std::string::npos) << groups;
  EXPECT_NE(groups.find(".text.foo"), std::string::npos) << groups;
  EXPECT_EQ(zt::recorded_assertions.size(), 0u);
}

// The relocation of a frame record that section collection removed is
// dropped from a relocatable or relocation-keeping output: every record
// left points inside .eh_frame, one per record kept.
TEST(ElfFinalLinkFrames, RelocationsOfRemovedFrameRecordsAreDropped) {
  zt::temp_dir dir;
  const std::string out = dir.path() + "/out";
  for (const bool big : {false, true}) {
    for (const char *keep : {"-r", "--emit-relocs"}) {
      SCOPED_TRACE(std::string(big ? "big-endian " : "little-endian ") + keep);
      const std::string suffix = big ? "-be" : "";
      const zt::run_result r = zt::run(
          ZAF_TEST_DRIVER, {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "--gc-sections", keep, "-o", out,
                            zt::fixture("gc-frames" + suffix + ".o"), zt::fixture("gc-main" + suffix + ".o")});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string bytes = zt::read_file(out);
      const zt::elf32_headers h = zt::read_elf32(bytes);
      const zt::elf32_section *frames = zt::section_named(h, ".eh_frame");
      const zt::elf32_section *rel = zt::section_named(h, ".rel.eh_frame");
      ASSERT_TRUE(frames && rel);
      EXPECT_EQ(rel->size, 8u);
      const uint32_t base = std::string(keep) == "-r" ? 0 : frames->addr;
      for (uint32_t at = 0; at + 8 <= rel->size; at += 8) {
        const uint32_t offset = zt::get_u32(bytes, rel->offset + at, h.big);
        EXPECT_TRUE(offset >= base && offset - base + 4 <= frames->size) << std::hex << offset;
        EXPECT_NE(zt::get_u32(bytes, rel->offset + at + 4, h.big) & 0xff, 0u);  // not R_ARM_NONE
      }
    }
  }
}

}  // namespace

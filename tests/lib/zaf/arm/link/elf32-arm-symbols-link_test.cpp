// The mapping symbols of linked ARM outputs: data sections without mapping
// symbols marked as data from their start, the glue, BX veneer, stub, PLT
// (each kind of output) and TLS trampoline symbols read back from the
// symbol tables of the driver's links; the NaCl and VxWorks PLTs and the
// Thumb-to-ARM glue in process; and the architecture note that the NaCl
// and VxWorks outputs refresh when they are finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/arm/elf_image.h"
#include "lib/zaf/elf/link/elflink_fixture.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/targets.h"

namespace {

// A mapping symbol: its letter and its offset in the section it marks.
using mark = std::pair<uint32_t, char>;
using marks = std::vector<mark>;

class ArmMapSymbolsLink : public zt::zaf_test {
 protected:
  // Links the fixtures with the ARM vectors (or the vector given); the
  // link must succeed.
  void link(const std::vector<std::string> &options, const std::vector<std::string> &inputs,
            const char *vector = "elf32-littlearm") {
    std::vector<std::string> args = {"link", "-O", vector, "--arm"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", dir.path() + "/out"});
    for (const std::string &input : inputs) args.push_back(zt::fixture(input));
    const zt::run_result r = zt::run(ZAF_TEST_DRIVER, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("assertion fail"), std::string::npos) << r.err;
    image = zt::read_file(dir.path() + "/out");
    h = zt::read_elf32(image);
    symbols = zt::read_elf32_symbols(image, h);
  }

  // The mapping symbols that mark the output section name, as offsets in
  // it, sorted; each must carry the section's index and lie inside it.
  marks marks_of(const std::string &name) const {
    marks found;
    const zt::elf32_section *section = zt::section_named(h, name);
    if (!section) {
      ADD_FAILURE() << "no section " << name;
      return found;
    }
    const auto index = static_cast<uint16_t>(section - h.sections.data());
    for (const zt::elf32_symbol &s : symbols) {
      if (s.name.size() != 2 || s.name[0] != '$' || s.shndx != index) continue;
      EXPECT_EQ(s.info, 0) << s.name;  // local, no type
      EXPECT_EQ(s.size, 0u) << s.name;
      EXPECT_GE(s.value, section->addr) << s.name;
      EXPECT_LT(s.value, section->addr + section->size) << s.name;
      found.emplace_back(s.value - section->addr, s.name[1]);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Local functions of the symbol table whose names end so.
  std::vector<zt::elf32_symbol> local_functions_ending(const std::string &tail) const {
    std::vector<zt::elf32_symbol> found;
    for (const zt::elf32_symbol &s : symbols)
      if (s.info == 2 && s.name.size() > tail.size() && s.name.compare(s.name.size() - tail.size(), tail.size(), tail) == 0)
        found.push_back(s);
    return found;
  }

  zt::temp_dir dir;
  std::string image;
  zt::elf32_headers h;
  std::vector<zt::elf32_symbol> symbols;
};

// Read-only data of two inputs, neither with a mapping symbol, is marked
// as data where each input's part starts, in executables (where .rodata
// gathers it) and relocatable outputs.  With every symbol stripped nothing
// is marked, unless the output is relocatable or keeps its relocations.
TEST_F(ArmMapSymbolsLink, DataWithoutMappingSymbolsIsMarkedFromItsStart) {
  struct data_case {
    std::vector<std::string> options;
    bool marked;
    const char *section = ".rodata";
  };
  const data_case cases[] = {
      {{}, true},
      {{"-r"}, true, ".rodata.plain"},
      {{"--strip", "3"}, false},
      {{"--strip", "3", "-r"}, true, ".rodata.plain"},
      {{"--strip", "3", "--emit-relocs"}, true},
  };
  for (const data_case &c : cases) {
    std::string what;
    for (const std::string &o : c.options) what += o + " ";
    SCOPED_TRACE(what);
    link(c.options, {"syms-data-a.o", "syms-data-b.o"});
    if (!c.marked) {
      for (const zt::elf32_symbol &s : symbols) EXPECT_NE(s.name, "$d");
      continue;
    }
    EXPECT_EQ(marks_of(c.section), (marks{{0, 'd'}, {8, 'd'}}));
    // The code has its own mapping symbol, written with it.
    for (const zt::elf32_symbol &s : symbols) EXPECT_NE(s.name == "$d" ? s.shndx : 0, 1) << "$d in .text";
  }
}

// One ARM-to-Thumb glue entry for both calls: code from its start, its
// literal data in its last word, whatever the entry's size; the BX veneers
// are ARM code from their start.
TEST_F(ArmMapSymbolsLink, GlueAndBxVeneers) {
  struct glue_case {
    const char *what;
    std::vector<std::string> options;
    const char *input;
    uint32_t size;
  };
  const glue_case cases[] = {
      {"plain", {}, "glue-calls-le.o", 12},
      {"plain big-endian", {}, "glue-calls-be.o", 12},
      {"BLX", {"--use-blx"}, "glue-calls-le.o", 8},
      {"PIC veneers", {"--pic-veneer"}, "glue-calls-le.o", 16},
  };
  for (const glue_case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = c.options;
    options.push_back("--fix-v4bx-interworking");
    link(options, {c.input}, c.input == std::string("glue-calls-be.o") ? "elf32-bigarm" : "elf32-littlearm");
    const zt::elf32_section *glue = zt::section_named(h, ".glue_7");
    ASSERT_NE(glue, nullptr);
    ASSERT_EQ(glue->size, c.size);
    EXPECT_EQ(marks_of(".glue_7"), (marks{{0, 'a'}, {c.size - 4, 'd'}}));
    EXPECT_EQ(marks_of(".v4_bx"), (marks{{0, 'a'}}));
  }
}

// Each long-branch stub is marked from its start in the state it is
// entered in; an ARMv5TE stub loads its target from a literal in its last
// word, marked as data.
TEST_F(ArmMapSymbolsLink, StubsAreMarkedWhereTheyStart) {
  for (const char *arch : {"v4t", "v5te"}) {
    SCOPED_TRACE(arch);
    link({"--section-start", ".far=0x4010000"}, {std::string("stub-calls-") + arch + "-le.o"});
    std::vector<zt::elf32_symbol> stubs = local_functions_ending("_veneer");
    for (const char *tail : {"_from_arm", "_from_thumb"})
      for (const zt::elf32_symbol &s : local_functions_ending(tail)) stubs.push_back(s);
    ASSERT_GE(stubs.size(), 5u);
    for (const zt::elf32_symbol &stub : stubs) {
      SCOPED_TRACE(stub.name);
      const uint32_t start = stub.value & ~1u;
      std::string letters;
      for (const zt::elf32_symbol &s : symbols)
        if (s.name.size() == 2 && s.name[0] == '$' && s.shndx == stub.shndx && s.value >= start &&
            s.value < start + stub.size)
          letters += s.name[1];
      ASSERT_FALSE(letters.empty());
      EXPECT_EQ(letters[0], (stub.value & 1) ? 't' : 'a');
      if (std::string(arch) == "v5te") {
        EXPECT_EQ(letters, "ad");
        EXPECT_EQ(stub.size, 8u);
      }
    }
  }
}

// The PLT of each kind of output: the header, then each entry as its kind
// of output marks it; the TLS trampolines of a library.
TEST_F(ArmMapSymbolsLink, PltHeadersEntriesAndTrampolines) {
  struct plt_case {
    const char *what;
    const char *vector;
    std::vector<std::string> options;
    std::vector<std::string> inputs;
    const char *section;
    marks expected;
  };
  const plt_case cases[] = {
      // A header, then only the first of three ARM entries.
      {"ARM", "elf32-littlearm", {"--shared", "--use-blx"}, {"dyn-lib-le.o"}, ".plt",
       {{0, 'a'}, {16, 'd'}, {20, 'a'}}},
      // A Thumb caller without BLX: the entry's Thumb stub before it.
      {"ARM with a Thumb stub", "elf32-littlearm", {"--shared"}, {"dyn-thumb-le.o"}, ".plt",
       {{0, 'a'}, {16, 'd'}, {20, 't'}, {24, 'a'}}},
      {"ARM big-endian", "elf32-bigarm", {"--shared"}, {"dyn-thumb-be.o"}, ".plt",
       {{0, 'a'}, {16, 'd'}, {20, 't'}, {24, 'a'}}},
      // The header's last symbol and the entry's fall together.
      {"Thumb-only", "elf32-littlearm", {"--shared"}, {"dyn-thumb-v7m.o"}, ".plt",
       {{0, 't'}, {12, 'd'}, {16, 't'}, {16, 't'}}},
      {"FDPIC lazy", "elf32-littlearm-fdpic", {"--shared", "--use-blx"}, {"dyn-fdpic-le.o"}, ".plt",
       {{0, 'a'}, {16, 'd'}, {24, 'a'}}},
      {"FDPIC bound now", "elf32-littlearm-fdpic", {"--shared", "--use-blx", "-z", "now"}, {"dyn-fdpic-le.o"},
       ".plt", {{0, 'a'}, {16, 'd'}}},
      // A local indirect function's entry in .iplt, which has no header.
      {"local IFUNC", "elf32-littlearm", {}, {"scan-ifunc-le.o"}, ".iplt", {{0, 'a'}}},
      // The header, the TLS trampoline after it, then the lazy descriptor
      // trampoline with its two literals.
      {"TLS trampolines", "elf32-littlearm", {"--shared"}, {"dyn-tlsdesc-le.o"}, ".plt",
       {{0, 'a'}, {16, 'd'}, {20, 'a'}, {32, 'a'}, {56, 'd'}}},
  };
  for (const plt_case &c : cases) {
    SCOPED_TRACE(c.what);
    link(c.options, c.inputs, c.vector);
    EXPECT_EQ(marks_of(c.section), c.expected);
  }
}

// ---- In process ----------------------------------------------------------------------------------

struct seen_symbol {
  std::string name;
  uint64_t value;
  int32_t shndx;
};

int collect(void *argument, const char *name, elf_sym_rec *symbol, zaf_sect *, elf_link_sym *) {
  static_cast<std::vector<seen_symbol> *>(argument)->push_back({name, symbol->value, symbol->shndx});
  return 1;
}

class ArmMapSymbols : public zt::arm_link_table_test {
 protected:
  void TearDown() override {
    if (out) zaf_elf32_arm_release_mapping_maps(out.get());
    zt::arm_link_table_test::TearDown();
  }

  // An output of the vector that holds its own dynamic sections (ARMv7 of
  // the profile), made by the create-dynamic-sections slot.
  void make(const zaf_target_ops *vec, uint32_t kind, char profile = 'A') {
    use_output(vec);
    params.output_kind = kind;
    params.symtab = out->target->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
    table->dynobj = out.get();
    ASSERT_TRUE(zt::set_arm_arch(out.get(), 10, profile, 2));
    ASSERT_TRUE(elf32_arm_create_dynamic_sections(out.get(), &params));
  }
  // Gives a section of the output an address, a size and an output index.
  void place(zaf_sect *s, uint64_t vma, uint64_t size, uint32_t index) {
    ASSERT_NE(s, nullptr);
    s->vma = vma;
    s->size = size;
    s->output_section = s;
    s->output_offset = 0;
    zaf_elf_section_data(s)->elf_index = index;
  }
  // An undefined global whose PLT entry is at offset plt.
  void global_with_plt(const char *name, int64_t plt) {
    auto *e = static_cast<elf32_arm_link_sym *>(zaf_link_sym_find(params.symtab, name, true, true, false));
    ASSERT_NE(e, nullptr);
    e->zaf_link_sym::type = ZAF_LINK_ENTRY_UNDEFINED;
    e->dyn_index = 1;
    e->plt = plt;
  }
  // The symbols of linker-made code, as (name, value) pairs.
  std::vector<std::pair<std::string, uint64_t>> emitted(int expected_result = 1) {
    std::vector<seen_symbol> seen;
    EXPECT_EQ(elf32_arm_emit_local_code_symbols(out.get(), &params, &seen, collect), expected_result);
    std::vector<std::pair<std::string, uint64_t>> result;
    for (const seen_symbol &s : seen) result.emplace_back(s.name, s.value);
    return result;
  }
};

using named = std::vector<std::pair<std::string, uint64_t>>;

// The NaCl and VxWorks PLTs: a VxWorks executable's header has a literal
// at 12 and each entry two literals; a VxWorks library has no header; a
// NaCl header and entry are ARM code, and so is a NaCl .iplt from its
// start.
TEST_F(ArmMapSymbols, NaclAndVxWorksPlts) {
  constexpr uint64_t PLT = 0x8000, IPLT = 0x9000;
  struct variant_case {
    const char *what;
    const zaf_target_ops *vec;
    uint32_t kind;
    named expected;
  };
  const variant_case cases[] = {
      {"VxWorks executable", &zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_FIXED_EXECUTABLE,
       {{"$a", PLT}, {"$d", PLT + 12}, {"$a", PLT + 16}, {"$d", PLT + 24}, {"$a", PLT + 28}, {"$d", PLT + 36}}},
      {"VxWorks library", &zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_SHARED,
       {{"$a", PLT}, {"$d", PLT + 8}, {"$a", PLT + 12}, {"$d", PLT + 20}}},
      {"NaCl", &zaf_elf32_littlearm_nacl_vec, ZAF_LINK_SHARED, {{"$a", PLT}, {"$a", IPLT}, {"$a", PLT + 64}}},
  };
  for (const variant_case &c : cases) {
    SCOPED_TRACE(c.what);
    make(c.vec, c.kind);
    const uint64_t header = table->plt_header_size;
    place(table->plt, PLT, header + table->plt_entry_size, 3);
    if (c.vec == &zaf_elf32_littlearm_nacl_vec) {
      zaf_sect *iplt = zaf_new_section_always_flags(out.get(), ".iplt", ZAF_SECT_LINKER_MADE);
      elf32_arm_iplt(table) = iplt;
      place(iplt, IPLT, 64, 4);
    }
    global_with_plt("f", static_cast<int64_t>(header));
    EXPECT_EQ(emitted(), c.expected);
    zaf_elf32_arm_release_mapping_maps(out.get());
  }
}

// One entry by direct reference, at its offset with bit 0 cleared, in the
// section's output index and in the section's map: the NaCl entry; the
// FDPIC ones with a Thumb stub before them, of a Thumb-only output, and
// bound at load; a later ARM entry, marked by the first; an offset of -1.
TEST_F(ArmMapSymbols, OneEntryByDirectReference) {
  constexpr uint64_t PLT = 0x8000;
  struct entry_case {
    const char *what;
    const zaf_target_ops *vec;
    char profile;
    uint64_t dt_flags;
    int64_t thumb_refs;
    int64_t plt;
    named expected;
  };
  const entry_case cases[] = {
      {"NaCl", &zaf_elf32_littlearm_nacl_vec, 'A', 0, 0, 0x51, {{"$a", PLT + 0x50}}},
      {"FDPIC with a Thumb stub", &zaf_elf32_littlearm_fdpic_vec, 'A', 0, 1, 44,
       {{"$t", PLT + 40}, {"$a", PLT + 44}, {"$d", PLT + 60}, {"$a", PLT + 68}}},
      {"FDPIC Thumb-only", &zaf_elf32_littlearm_fdpic_vec, 'M', 0, 1, 40,
       {{"$t", PLT + 40}, {"$d", PLT + 56}, {"$t", PLT + 64}}},
      {"FDPIC bound now", &zaf_elf32_littlearm_fdpic_vec, 'A', 8, 0, 20, {{"$a", PLT + 20}, {"$d", PLT + 36}}},
      {"a later ARM entry", &zaf_elf32_littlearm_vec, 'A', 0, 0, 32, {}},
      {"none", &zaf_elf32_littlearm_vec, 'A', 0, 1, -1, {}},
  };
  for (const entry_case &c : cases) {
    SCOPED_TRACE(c.what);
    params.dt_flags = c.dt_flags;
    make(c.vec, ZAF_LINK_SHARED, c.profile);
    place(table->plt, PLT, 0x100, 3);
    std::vector<seen_symbol> seen;
    elf32_arm_symbol_output_context context{&params, &seen, collect, nullptr, 0};
    const elf32_arm_plt_counts counts{c.thumb_refs, 0, 0, 12};
    ASSERT_TRUE(elf32_arm_emit_plt_map_symbols(&context, false, c.plt, &counts));
    named values;
    for (const seen_symbol &s : seen) {
      values.emplace_back(s.name, s.value);
      EXPECT_EQ(s.shndx, 3);
    }
    EXPECT_EQ(values, c.expected);
    const auto *data = static_cast<const elf32_arm_sect_data *>(zaf_elf_section_data(table->plt));
    ASSERT_EQ(data->map_count, c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++) {
      EXPECT_EQ(data->map[i].address, c.expected[i].second - PLT);
      EXPECT_EQ(data->map[i].type, c.expected[i].first[1]);
    }
    zaf_elf32_arm_release_mapping_maps(out.get());
  }
}

// The table walk's callback: an indirect entry is skipped, a warning entry
// stands for the entry it leads to; a defined local function's entry is in
// .iplt.
TEST_F(ArmMapSymbols, WalkCallbackFollowsWarningsOnly) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  place(table->plt, 0x8000, 0x100, 3);
  zaf_sect *iplt = zaf_new_section_always_flags(out.get(), ".iplt", ZAF_SECT_LINKER_MADE);
  elf32_arm_iplt(table) = iplt;
  place(iplt, 0x9000, 12, 4);
  global_with_plt("f", 20);
  auto *target = zaf_link_sym_find(params.symtab, "f", false, false, false);
  auto *local = static_cast<elf32_arm_link_sym *>(zaf_link_sym_find(params.symtab, "g", true, true, false));
  ASSERT_TRUE(target && local);
  local->zaf_link_sym::type = ZAF_LINK_ENTRY_DEFINED;
  local->u.def.section = iplt;
  local->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  local->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  local->plt = 0;
  struct walk_case {
    const char *what;
    uint8_t kind;
    zaf_link_sym *entry;
    named expected;
  };
  const walk_case cases[] = {
      {"indirect", ZAF_LINK_ENTRY_INDIRECT, nullptr, {}},
      {"warning", ZAF_LINK_ENTRY_WARNING, nullptr, {{"$a", 0x8014}}},
      {"plain", 0, target, {{"$a", 0x8014}}},
      {"local", 0, local, {{"$a", 0x9000}}},
  };
  for (const walk_case &c : cases) {
    SCOPED_TRACE(c.what);
    zaf_link_sym *entry = c.entry;
    if (!entry) {
      entry = zaf_link_sym_find(params.symtab, c.what, true, true, false);
      ASSERT_NE(entry, nullptr);
      entry->type = c.kind;
      entry->u.indirect.link = target;
    }
    std::vector<seen_symbol> seen;
    elf32_arm_symbol_output_context context{&params, &seen, collect, nullptr, 0};
    ASSERT_TRUE(elf32_arm_emit_plt_map_symbols_cb(entry, &context));
    named values;
    for (const seen_symbol &s : seen) values.emplace_back(s.name, s.value);
    EXPECT_EQ(values, c.expected);
  }
}

// Thumb-to-ARM glue: Thumb code at each 8-byte entry, ARM code 4 bytes in.
TEST_F(ArmMapSymbols, ThumbToArmGlueEntries) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  ASSERT_TRUE(zaf_elf32_arm_create_glue_sections(out.get(), &params));
  table->glue_owner = out.get();
  zaf_sect *glue = zaf_find_section(out.get(), ".glue_7t");
  place(glue, 0x1000, 16, 5);
  table->thumb_glue_size = 16;
  EXPECT_EQ(emitted(), (named{{"$t", 0x1000}, {"$a", 0x1004}, {"$t", 0x1008}, {"$a", 0x100c}}));
  // Nothing when every symbol is stripped, unless relocations are kept.
  zaf_elf32_arm_release_mapping_maps(out.get());
  params.strip = 3;
  EXPECT_TRUE(emitted().empty());
  params.emit_relocs = 1;
  EXPECT_EQ(emitted().size(), 4u);
}

// A file whose local symbols outnumber its per-symbol records fails the
// PLT symbols.
TEST_F(ArmMapSymbols, MoreLocalSymbolsThanRecordsFail) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_sect *iplt = zaf_new_section_always_flags(out.get(), ".iplt", ZAF_SECT_LINKER_MADE);
  elf32_arm_iplt(table) = iplt;
  place(iplt, 0x9000, 12, 4);
  zaf_file *file = input("scan-ifunc-le.o");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(file));
  elf32_arm_file_data *data = elf32_arm_data(file);
  const uint64_t locals = data->symtab_header.info;
  ASSERT_GE(locals, 2u);
  data->local_symbol_count = locals - 1;
  (void)emitted(0);
  ASSERT_EQ(zt::recorded_messages.size(), 1u);
  EXPECT_NE(zt::recorded_messages[0].find("scan-ifunc-le.o: Number of symbols in input file has increased from " +
                                          std::to_string(locals - 1) + " to " + std::to_string(locals)),
            std::string::npos)
      << zt::recorded_messages[0];
  data->local_symbol_count = locals;
}

// Finishing a NaCl or a VxWorks output rewrites its architecture note with
// the name of the output's machine.
TEST_F(ArmMapSymbols, NaclAndVxWorksOutputsRefreshTheArchitectureNote) {
  zt::elf_image image("arm-note-xscale-le.o");
  const size_t desc = image.section_field(image.section_named(".note.gnu.arm.ident"), zt::elf_image::sh_offset) + 20;
  struct finish_case {
    const char *what;
    const zaf_target_ops *vec;
    bool (*finish)(zaf_file *);
  };
  const finish_case cases[] = {
      {"NaCl", &zaf_elf32_littlearm_nacl_vec, elf32_arm_nacl_finish_output_file},
      {"VxWorks", &zaf_elf32_littlearm_vxworks_vec, elf32_arm_vxworks_finish_output_file},
  };
  for (const finish_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.write(std::string(c.what) + ".o", image.bytes);
    {
      zt::file_ptr file(zaf_open_mode(path.c_str(), nullptr, "r+", -1));
      ASSERT_TRUE(file && zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT));
      file->target = c.vec;
      zaf_set_arch_desc(file.get(), zaf_lookup_arch(ZAF_ARCH_ARM, 13));
      EXPECT_TRUE(c.finish(file.get()));
    }
    EXPECT_EQ(zt::read_file(path).substr(desc, 8), std::string("iWMMXt2\0", 8));
  }
}

}  // namespace

// Section garbage collection over inputs built in memory: sections refer to
// each other through relocations against global symbols defined in them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

// Runs section garbage collection on link inputs assembled in memory and checks which sections
// come out marked as excluded. A test records sections, symbols and relocations in plain vectors,
// and collect() hangs these on the library's structures through finish() before it calls the
// output target's collector. The vectors stay owned by the fixture and are only lent to the files,
// so TearDown takes the pointers back before the base class closes up. Tests that loop over rows
// drive SetUp and TearDown themselves. The vtable tests swap the target for a copy of the ARM one,
// and the last test edits sections without collecting at all.
class gc_test : public zt::elflink_fixture {
 protected:
  // One input with its sections and globals; a relocation names a global
  // by index (from 1: the null local is index 0).
  struct input {
    zaf_file *file = nullptr;
    std::vector<zaf_sect *> sections;
    std::vector<elf_link_sym *> globals;
    // Runs parallel to sections: relocs[i] belongs to sections[i] and stays empty for a section
    // without relocations.
    std::vector<std::unique_ptr<std::vector<elf_rel_rec>>> relocs;
    // Holds just the null symbol; globals are reached through symbol_hashes instead.
    std::vector<elf_sym_rec> locals{elf_sym_rec{}};
    // Saves reloc() a linear search, which matters in the test with 100000 sections.
    std::unordered_map<zaf_sect *, size_t> position;  // in sections
  };
  void SetUp() override {
    zt::elflink_fixture::SetUp();
    start(ZAF_LINK_FIXED_EXECUTABLE);
    params_.gc_sections = 1;
    callbacks_.info_message = record_info;
    callbacks_.error_message = record_info;
    params_.callbacks = &callbacks_;
    // The list is static and outlives each test object, so messages of an earlier test or row
    // would otherwise be counted again.
    infos_.clear();
  }
  // Keeps the bare format and drops the arguments, so tests compare against text with its %pA and
  // %pB still in place.
  static void record_info(const char *format, ...) { infos_.push_back(format); }
  // The first input wraps the fixture's own in_; each later one gets a new file, stored in the
  // link_next of the input before it. Inputs are held by pointer, so a returned reference stays
  // valid when more are added.
  input &add_input() {
    inputs_.push_back(std::make_unique<input>());
    input &in = *inputs_.back();
    in.file = inputs_.size() == 1 ? in_ : file();
    if (inputs_.size() > 1) *last_slot_ = in.file;
    last_slot_ = &in.file->link_next;
    return in;
  }
  zaf_sect *add_section(input &in, const char *name, uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_CODE) {
    zaf_sect *s = zaf_new_section_flags(in.file, name, flags | ZAF_SECT_CONTENTS);
    s->size = 4;
    in.position[s] = in.sections.size();
    in.sections.push_back(s);
    in.relocs.push_back(std::make_unique<std::vector<elf_rel_rec>>());
    return s;
  }
  // A global defined at the start of section (its index returned).
  uint32_t define(input &in, const std::string &name, zaf_sect *section, uint64_t value = 0, uint64_t size = 0) {
    elf_link_sym *e = entry(name.c_str());
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = section;
    e->u.def.value = value;
    e->size = size;
    e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    in.globals.push_back(e);
    // The size after the push is the symbol index, because index 0 is the null local: the first
    // global gets 1, the second 2.
    return static_cast<uint32_t>(in.globals.size());
  }
  uint32_t refer(input &in, elf_link_sym *e) {
    in.globals.push_back(e);
    return static_cast<uint32_t>(in.globals.size());
  }
  void reloc(input &in, zaf_sect *from, uint32_t index, uint64_t offset = 0, uint32_t type = 2) {
    // Packs symbol and type as 32-bit ELF does, symbol above the low 8 bits: index 3 with type 101
    // gives 0x365. The at() throws for a section that belongs to another input.
    in.relocs[in.position.at(from)]->push_back(elf_rel_rec{offset, (uint64_t{index} << 8) | type, 0});
  }
  // Hangs the relocations and symbols on the sections and files.
  void finish() {
    // May run repeatedly, and must run again after additions, since a growing vector can move its
    // storage and leave the pointers set here stale. Tests that need the data before collect()
    // call it themselves; collect() then sets the same values once more.
    for (auto &p : inputs_) {
      input &in = *p;
      for (size_t i = 0; i < in.sections.size(); i++) {
        zaf_sect *s = in.sections[i];
        if (in.relocs[i]->empty()) continue;
        s->flags |= ZAF_SECT_RELOC;
        s->reloc_count = static_cast<uint32_t>(in.relocs[i]->size());
        // The file sees the vector's own storage, not a copy, so relocations that the collection
        // clears can be inspected in relocs afterwards.
        zaf_elf_section_data(s)->link_relocs = in.relocs[i]->data();
      }
      elf_file_data *d = zaf_elf_data(in.file);
      // In ELF the info field of a symbol table is the index of its first global; the null symbol
      // is the one local here.
      d->symtab_header.info = 1;
      d->symtab_header.size = (in.globals.size() + 1) * 16;
      d->symtab_header.entsize = 16;
      d->symtab_header.contents = reinterpret_cast<unsigned char *>(in.locals.data());
      d->symbol_hashes = in.globals.empty() ? nullptr : in.globals.data();
    }
  }
  // Clears every pointer into the fixture's vectors first, so that the base teardown cannot treat
  // that memory as the files' own.
  void TearDown() override {
    for (auto &p : inputs_) {
      zaf_elf_data(p->file)->symtab_header.contents = nullptr;
      zaf_elf_data(p->file)->symbol_hashes = nullptr;
      for (zaf_sect *s : p->sections) zaf_elf_section_data(s)->link_relocs = nullptr;
    }
    zt::elflink_fixture::TearDown();
  }
  bool collect() {
    finish();
    // Goes through the output's target, which lets the vtable tests substitute their own vector.
    return out_->target->collect_garbage(out_, &params_);
  }
  // Dropped sections stay in their file; the collection only sets the exclude flag on them.
  static bool kept(const zaf_sect *s) { return !(s->flags & ZAF_SECT_EXCLUDE); }

  static inline std::vector<std::string> infos_;
  zaf_link_callbacks callbacks_{};
  std::vector<std::unique_ptr<input>> inputs_;
  // Address of the newest input's link_next. The first add_input() sets it before any later one
  // writes through it.
  zaf_file **last_slot_ = nullptr;
};

TEST_F(gc_test, code_reached_only_from_dropped_code_goes) {
  input &in = add_input();
  zaf_sect *root = add_section(in, ".text.main");
  zaf_sect *used = add_section(in, ".text.used");
  zaf_sect *dead = add_section(in, ".text.dead");
  zaf_sect *dead_callee = add_section(in, ".text.dead_callee");
  zaf_sect *data = add_section(in, ".data.x", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  root->flags |= ZAF_SECT_KEEP;
  reloc(in, root, define(in, "used", used));
  reloc(in, used, define(in, "x", data));
  define(in, "dead", dead);
  // The callee has a reference, but only from a section that is itself dropped, and that must not
  // keep it.
  reloc(in, dead, define(in, "dead_callee", dead_callee));
  params_.print_gc_sections = 1;
  ASSERT_TRUE(collect());
  EXPECT_TRUE(kept(root) && kept(used) && kept(data));
  EXPECT_FALSE(kept(dead));
  EXPECT_FALSE(kept(dead_callee));
  int removals = 0;
  // Each comparison adds 0 or 1; dead and dead_callee make the expected 2.
  for (const std::string &m : infos_) removals += m == "removing unused section '%pA' in file '%pB'\n";
  EXPECT_EQ(removals, 2);
}

TEST_F(gc_test, roots_are_kept_sections_notes_retained_sections_and_init_arrays_of_relocatable_links) {
  struct row {
    const char *name;
    uint32_t type;
    uint64_t elf_flags;
    bool relocatable;
    uint8_t features;
    bool kept;
  } rows[] = {
      {".note.x", SHT_NOTE, 0, false, 0, true},
      {".init_array", SHT_INIT_ARRAY, 0, true, 0, true},
      {".init_array", SHT_INIT_ARRAY, 0, false, 0, false},
      {".text.r", 1, SHF_GNU_RETAIN, false, ELF_FEATURE_RETAIN, true},
      {".text.r", 1, SHF_GNU_RETAIN, false, 0, false},  // EI_OSABI 0
  };
  for (const row &r : rows) {
    SetUp();
    params_.output_kind = r.relocatable ? ZAF_LINK_RELOCATABLE : ZAF_LINK_FIXED_EXECUTABLE;
    input &in = add_input();
    zaf_sect *s = add_section(in, r.name, ZAF_SECT_ALLOC);
    // No row sets the keep flag or has a relocation, so the ELF type and flags put here are all
    // that can make the section a root.
    zaf_elf_section_data(s)->header.type = r.type;
    zaf_elf_section_data(s)->header.flags = r.elf_flags;
    // The last two rows differ in this field alone: the retain flag counts only when the file's OS
    // ABI gives it that meaning.
    zaf_elf_data(in.file)->osabi_features = r.features;
    ASSERT_TRUE(collect());
    EXPECT_EQ(kept(s), r.kept) << r.name;
    TearDown();
    // Needed before the next round: add_input() takes in_ only when the list is empty, and a
    // second TearDown would otherwise walk files that are already gone.
    inputs_.clear();
  }
}

TEST_F(gc_test, a_start_symbol_keeps_every_section_of_its_name_unless_start_stop_gc_is_on) {
  for (bool start_stop_gc : {false, true}) {
    SetUp();
    params_.start_stop_gc = start_stop_gc;
    input &a = add_input();
    input &b = add_input();
    zaf_sect *root = add_section(a, ".text.main");
    root->flags |= ZAF_SECT_KEEP;
    zaf_sect *one = add_section(a, "mysec", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
    zaf_sect *two = add_section(b, "mysec", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
    const uint32_t start = define(a, "__start_mysec", one);
    a.globals.back()->elf_flags[2] |= ELF_LINK_START_STOP;
    // The symbol is defined in a's section only, so keeping b's section as well shows that the
    // whole name is covered, across files.
    reloc(a, root, start);
    ASSERT_TRUE(collect());
    EXPECT_EQ(kept(one), !start_stop_gc);
    EXPECT_EQ(kept(two), !start_stop_gc);
    TearDown();
    inputs_.clear();
  }
}

TEST_F(gc_test, a_long_chain_of_calls_is_marked_without_recursion) {
  input &in = add_input();
  constexpr int count = 100000;
  std::vector<zaf_sect *> chain;
  std::vector<std::string> names(count);
  for (int i = 0; i < count; i++) {
    names[i] = ".text.f" + std::to_string(i);
    chain.push_back(add_section(in, names[i].c_str()));
    ASSERT_NE(chain.back(), nullptr);
  }
  for (int i = 0; i < count; i++) define(in, "f" + std::to_string(i), chain[i]);
  // define() gave f0 index 1, so f(i) has index i + 1 and its successor i + 2: the first section
  // refers to index 2, which is f1. The last one refers to nothing.
  for (int i = 0; i + 1 < count; i++) reloc(in, chain[i], static_cast<uint32_t>(i + 2));
  zaf_sect *dead = add_section(in, ".text.dead");
  chain[0]->flags |= ZAF_SECT_KEEP;
  ASSERT_TRUE(collect());
  EXPECT_TRUE(kept(chain[count - 1]));
  EXPECT_FALSE(kept(dead));
}

TEST_F(gc_test, a_group_is_kept_whole_and_sizing_hides_the_definitions_in_dropped_sections) {
  input &in = add_input();
  zaf_sect *root = add_section(in, ".text.main");
  root->flags |= ZAF_SECT_KEEP;
  zaf_sect *member1 = add_section(in, ".text.g1");
  zaf_sect *member2 = add_section(in, ".data.g2", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  // Group members form a ring. The root refers to the first member only, so the second survives
  // through this link alone.
  zaf_elf_section_data(member1)->next_in_group = member2;
  zaf_elf_section_data(member2)->next_in_group = member1;
  zaf_sect *dead = add_section(in, ".text.dead");
  reloc(in, root, define(in, "g1", member1));
  define(in, "gone", dead);
  ASSERT_TRUE(collect());
  EXPECT_TRUE(kept(member2));
  elf_link_sym *gone = entry("gone");
  zaf_sect *interp = nullptr;
  // Has to follow the collection, because it reads the exclude marks to decide which definitions
  // to take back.
  ASSERT_TRUE(zaf_elf_link_size_dynamic_sections(out_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 &params_, &interp));
  EXPECT_FALSE(gone->elf_flags[0] & ELF_LINK_DEF_REGULAR);
  EXPECT_TRUE(entry("g1")->elf_flags[0] & ELF_LINK_DEF_REGULAR);
}

TEST_F(gc_test, the_keep_list_and_dynamic_references_make_roots) {
  input &in = add_input();
  zaf_sect *listed = add_section(in, ".text.listed");
  zaf_sect *exported = add_section(in, ".text.exported");
  zaf_sect *hidden = add_section(in, ".text.hidden");
  define(in, "listed", listed);
  define(in, "exported", exported);
  define(in, "hidden", hidden);
  entry("hidden")->other = STV_HIDDEN;
  // The list names symbols, not sections: "listed" keeps .text.listed because the symbol is
  // defined there.
  zaf_link_name_list keep{nullptr, "listed"};
  params_.gc_keep_sections = &keep;
  params_.gc_keep_exported = 1;
  ASSERT_TRUE(collect());
  EXPECT_TRUE(kept(listed));
  EXPECT_TRUE(kept(exported));
  EXPECT_FALSE(kept(hidden));
}

TEST_F(gc_test, line_tables_of_dropped_code_go_and_debugging_data_of_kept_code_stays) {
  input &in = add_input();
  zaf_sect *root = add_section(in, ".text.main");
  root->flags |= ZAF_SECT_KEEP;
  zaf_sect *foo = add_section(in, ".text.foo");
  zaf_sect *info = add_section(in, ".debug_info", ZAF_SECT_DEBUG);
  zaf_sect *line_main = add_section(in, ".debug_line.text.main", ZAF_SECT_DEBUG);
  // The tail of the name ties a line table to its code: .debug_line followed by .text.foo goes
  // with .text.foo. The plain .debug_info has no such tail and stays because the file still has
  // kept code.
  zaf_sect *line_foo = add_section(in, ".debug_line.text.foo", ZAF_SECT_DEBUG);
  ASSERT_TRUE(collect());
  EXPECT_FALSE(kept(foo));
  EXPECT_TRUE(kept(info));
  EXPECT_TRUE(kept(line_main));
  EXPECT_FALSE(kept(line_foo));
}

TEST_F(gc_test, patchable_entries_without_linked_to_section_are_fatal) {
  input &in = add_input();
  zaf_sect *root = add_section(in, ".text.main");
  root->flags |= ZAF_SECT_KEEP;
  add_section(in, "__patchable_function_entries", ZAF_SECT_ALLOC);
  // The recording callback simply returns, so the collector itself has to report the failure.
  EXPECT_FALSE(collect());
  ASSERT_FALSE(infos_.empty());
  EXPECT_EQ(infos_.back(), "%F%P: %pB(%pA): error: need linked-to section for --gc-sections\n");
}

TEST_F(gc_test, an_output_that_cannot_collect_ignores_the_option) {
  zt::file_ptr little = zt::new_output_object(dir_, "little", "elf32-little");
  ASSERT_TRUE(little);
  params_.output = little.get();
  finish();
  // Called directly rather than through collect(), with an output of the generic target. An
  // unsupported option is only a warning, so the result is still true.
  EXPECT_TRUE(zaf_elf_link_collect_garbage(little.get(), &params_));
  ASSERT_FALSE(zt::recorded_messages.empty());
  EXPECT_NE(zt::recorded_messages.back().find("warning: gc-sections option ignored"), std::string::npos);
  // The little output closes when the test body ends, ahead of TearDown, so the parameters must
  // not keep pointing at it.
  params_.output = out_;
}

// ---- Vtables ----

// The inputs here have no symbol table in a file for the ARM scan to read:
// a copy of the little-endian ARM vector whose relocation scan only hands
// the vtable relocations (the vtable or the parent named by the symbol, at
// the relocation's offset) to the collection.
bool note_vtable_relocs(zaf_file *file, zaf_link_params *, zaf_sect *section, const elf_rel_rec *relocs) {
  constexpr uint64_t R_ARM_GNU_VTENTRY = 100, R_ARM_GNU_VTINHERIT = 101;
  const elf_file_data *data = zaf_elf_data(file);
  const uint64_t first_global = data->symtab_header.info;
  const uint64_t symbols = data->symtab_header.size / 16;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    const elf_rel_rec &r = relocs[i];
    const uint64_t type = r.info & 0xff, index = r.info >> 8;
    if (type != R_ARM_GNU_VTENTRY && type != R_ARM_GNU_VTINHERIT) continue;
    // Local indexes, 0 included, and indexes past the table give a null entry. For an inherit
    // relocation that means a vtable without parent. With three globals the table counts 4
    // symbols, so index 3 maps to symbol_hashes[2].
    elf_link_sym *entry = index >= first_global && index < symbols && data->symbol_hashes
                              ? data->symbol_hashes[index - first_global]
                              : nullptr;
    const bool ok = type == R_ARM_GNU_VTINHERIT ? zaf_elf_gc_note_vtable_parent(file, section, entry, r.offset)
                                                : zaf_elf_gc_note_vtable_use(file, section, entry, r.offset);
    if (!ok) return false;
  }
  return true;
}

const elf_backend_ops vtable_backend = [] {
  elf_backend_ops b = elf32_arm_backend;
  b.check_relocs = note_vtable_relocs;
  return b;
}();

const zaf_target_ops vtable_vec = [] {
  zaf_target_ops v = zaf_elf32_littlearm_vec;
  // Only the backend pointer changes; the collector and all other operations remain those of the
  // ARM vector.
  v.format_private = &vtable_backend;
  return v;
}();

class vtable_test : public gc_test {};

TEST_F(vtable_test, an_entry_under_an_inheriting_vtable_keeps_only_its_slots_relocation) {
  input &in = add_input();
  zaf_sect *vt = add_section(in, ".data.vt", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  zaf_sect *base = add_section(in, ".data.base", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  zaf_sect *f = add_section(in, ".text.f");
  const uint32_t fi = define(in, "f", f);
  const uint32_t vti = define(in, "vt", vt, 0, 16);
  const uint32_t basei = define(in, "base", base, 0, 16);
  for (uint64_t slot = 0; slot < 16; slot += 4) reloc(in, vt, fi, slot);
  // The scan hands the vtable relocations to the collection:
  // .reloc vt, R_ARM_GNU_VTINHERIT, base and, in the user,
  // .reloc 8, R_ARM_GNU_VTENTRY, vt.
  reloc(in, base, 0, 0, 101);
  reloc(in, vt, basei, 0, 101);
  // The offset is the used slot's place in the vtable, not an address in f.
  reloc(in, f, vti, 8, 100);
  finish();
  // Both need the copy: the scan is called through the input's target, the collection through the
  // output's.
  in.file->target = out_->target = &vtable_vec;
  // Must come before the collection, which relies on the parent and use records made by this scan,
  // and after finish(), which supplies the symbols and relocations it reads.
  ASSERT_TRUE(in.file->target->check_link_relocs(in.file, &params_));
  vt->flags |= ZAF_SECT_KEEP;
  ASSERT_TRUE(collect());
  const std::vector<elf_rel_rec> &r = *in.relocs[0];
  // Offset 8 with 4-byte slots is slot 2, so records 0, 1 and 3 are cleared and record 2 keeps its
  // symbol.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(r[i].info != 0, i == 2) << i;
  EXPECT_EQ(r[2].offset, 8u);
}

TEST_F(vtable_test, inherit_without_a_symbol_at_the_offset_fails) {
  input &in = add_input();
  zaf_sect *vt = add_section(in, ".data.vt", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  define(in, "vt", vt);
  finish();
  // The child vtable is looked up by section and offset; vt is defined at 0, so nothing matches
  // offset 4.
  EXPECT_FALSE(zaf_elf_gc_note_vtable_parent(in.file, vt, nullptr, 4));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  ASSERT_FALSE(zt::recorded_messages.empty());
  EXPECT_NE(zt::recorded_messages.back().find("no symbol found for INHERIT"), std::string::npos);
}

TEST_F(vtable_test, a_corrupt_entry_or_an_offset_that_wraps_is_refused) {
  input &in = add_input();
  zaf_sect *vt = add_section(in, ".data.vt", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  define(in, "vt", vt);
  finish();
  for (elf_link_sym *e : {static_cast<elf_link_sym *>(nullptr), entry("vt")}) {
    zt::recorded_messages.clear();
    // The null entry fails whatever the offset. For vt the offset is 2^64 - 2, where adding a
    // 4-byte slot would wrap round to 2.
    EXPECT_FALSE(zaf_elf_gc_note_vtable_use(in.file, vt, e, e ? ~uint64_t{0} - 1 : 0));
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    ASSERT_FALSE(zt::recorded_messages.empty());
    EXPECT_NE(zt::recorded_messages.back().find("corrupt VTENTRY entry"), std::string::npos);
  }
}

TEST_F(vtable_test, a_vtable_whose_relocations_cannot_be_read_fails_the_collection) {
  input &in = add_input();
  zaf_sect *vt = add_section(in, ".data.vt", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
  define(in, "vt", vt, 0, 16);
  finish();
  ASSERT_TRUE(zaf_elf_gc_note_vtable_parent(in.file, vt, nullptr, 0));
  // A relocation count with no relocation section behind it.
  vt->flags |= ZAF_SECT_RELOC;
  // Survives the finish() inside collect(), which skips sections whose relocation vector is empty.
  vt->reloc_count = 1;
  EXPECT_FALSE(collect());
}

TEST_F(vtable_test, inheritance_loops_and_long_chains_propagate_without_a_crash) {
  struct row {
    const char *what;
    int count;
    bool loop;
  } rows[] = {{"names itself", 1, true}, {"loop of two", 2, true}, {"long chain", 100000, false}};
  for (const row &r : rows) {
    SetUp();
    input &in = add_input();
    zaf_sect *data = add_section(in, ".data.vts", ZAF_SECT_ALLOC | ZAF_SECT_DATA);
    // Each vtable takes 8 bytes, two slots, so the section must grow from its default 4 to hold
    // them all.
    data->size = uint64_t(r.count) * 8;
    std::vector<elf_link_sym *> vts;
    for (int i = 0; i < r.count; i++) {
      define(in, "vt" + std::to_string(i), data, uint64_t(i) * 8, 8);
      vts.push_back(in.globals.back());
    }
    finish();
    // vt[i] inherits from vt[i + 1]; the last from vt[0] in a loop.
    for (int i = 0; i < r.count; i++) {
      elf_link_sym *parent = i + 1 < r.count ? vts[i + 1] : (r.loop ? vts[0] : nullptr);
      if (r.count < 10) {
        ASSERT_TRUE(zaf_elf_gc_note_vtable_parent(in.file, data, parent, uint64_t(i) * 8)) << r.what;
      } else {  // the same records, without a search per vtable
        vts[i]->vtable = zaf_pool_new<elf_vtable_info>(in.file, 1);
        static_cast<elf_vtable_info *>(vts[i]->vtable)->parent = parent ? parent : ELF_VTABLE_NO_PARENT;
      }
    }
    // Marks slot 1 (offset 4) of the last vtable only. A slot used through a parent is used in its
    // children too, so the mark must travel down the whole chain to vt0.
    ASSERT_TRUE(zaf_elf_gc_note_vtable_use(in.file, data, vts.back(), 4)) << r.what;
    bool failed = false;
    // Visits entries in table order, not in order of inheritance, so a child can come up before
    // its parent is done.
    zaf_link_symtab_walk(table_, elf_gc_propagate_vtable_use, &failed);
    EXPECT_FALSE(failed);
    auto *first = static_cast<elf_vtable_info *>(vts[0]->vtable);
    ASSERT_NE(first->used, nullptr) << r.what;
    EXPECT_TRUE(first->used[1]) << r.what;
    // The table frees the maps, shared or not.
    TearDown();
    inputs_.clear();
  }
}

// ---- Editing after layout ----

TEST_F(gc_test, discard_info_reports_nothing_changed_a_change_and_a_failure) {
  // Nothing to edit: 0.
  input &in = add_input();
  add_section(in, ".text.main");
  finish();
  EXPECT_EQ(zaf_elf_link_discard_info(out_, &params_), 0);
  params_.traditional_format = 1;
  EXPECT_EQ(zaf_elf_link_discard_info(out_, &params_), 0);
  // Back to normal before the next step, which expects a change to be made.
  params_.traditional_format = 0;

  // An empty .eh_frame input at the end of the output's leaves it: 1.
  zaf_sect *eh_out = zaf_new_section_flags(out_, ".eh_frame", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  input &empty = add_input();
  zaf_sect *eh = add_section(empty, ".eh_frame", ZAF_SECT_ALLOC);
  eh->size = 0;
  // add_section() leaves a section unattached. The edit finds its inputs through the output
  // section, so both the chain and the back pointer are set.
  auto place = [&](zaf_sect *section) {
    zaf_elf_chain_input(eh_out, section);
    section->output_section = eh_out;
  };
  place(eh);
  finish();
  EXPECT_EQ(zaf_elf_link_discard_info(out_, &params_), 1);
  EXPECT_TRUE(eh->flags & ZAF_SECT_EXCLUDE);

  // An input whose relocations cannot be read: -1.
  input &bad = add_input();
  zaf_sect *unreadable = add_section(bad, ".eh_frame", ZAF_SECT_ALLOC | ZAF_SECT_RELOC);
  unreadable->size = 8;
  // No finish() follows, and none of the recorded relocations belong to this section, so the count
  // has nothing behind it.
  unreadable->reloc_count = 1;
  place(unreadable);
  EXPECT_EQ(zaf_elf_link_discard_info(out_, &params_), -1);
}

}  // namespace

// The walk with which the final link writes the link table's entries: the
// reports on symbols that shared libraries need, the bindings written, the
// .dynsym entries with their .hash chains and .gnu.version values, and the
// nameless FILE symbol before the forced locals.  The tables come from real
// links on the ARM vectors; the walk runs on a final-link state made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "support/link_steps.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

// The little-endian ARM vector whose link output does nothing: the tests
// run the walk themselves once the link steps are done.  A relocatable link
// keeps its commons.  Made on first use, after the ARM vectors.  Its
// backend's ignore_undefined_symbol answers ignore_undefined.
bool ignore_undefined = false;

const zaf_target_ops *walk_vec() {
  static const elf_backend_ops backend = [] {
    elf_backend_ops copy = elf32_arm_backend;
    copy.ignore_undefined_symbol = [](elf_link_sym *) { return ignore_undefined; };
    return copy;
  }();
  static const zaf_target_ops v = [] {
    zaf_target_ops copy = zaf_elf32_littlearm_vec;
    copy.format_private = &backend;
    copy.link_output = [](zaf_file *, zaf_link_params *) { return true; };
    copy.place_common_symbol = [](zaf_file *output, zaf_link_params *params, zaf_link_sym *entry) {
      return params->output_kind == ZAF_LINK_RELOCATABLE ||
             zaf_elf32_littlearm_vec.place_common_symbol(output, params, entry);
    };
    return copy;
  }();
  return &v;
}

void use_walk_vec(zaf_file *file) {
  if (file->target == &zaf_elf32_littlearm_vec) file->target = walk_vec();
}

// What the link's callbacks saw, beside the link steps' own record.
struct seen_calls {
  std::vector<uint64_t> dynamic_written;  // dynamic indexes, in order
  std::vector<std::string> undefined;     // "name file error"
} seen;

const zaf_link_callbacks recording_callbacks = [] {
  zaf_link_callbacks c = link_steps::callbacks;
  c.dynamic_symbol_written = [](uint64_t index, const elf_sym_rec *) { seen.dynamic_written.push_back(index); };
  c.undefined_symbol = [](zaf_link_params *, const char *name, zaf_file *file, zaf_sect *, uint64_t, bool error) {
    std::string who = file ? file->path : "-";
    who = who.substr(who.rfind('/') + 1);
    seen.undefined.push_back(std::string(name) + " " + who + (error ? " error" : " warning"));
  };
  return c;
}();

// A symbol queued for the output symbol table.
struct written {
  std::string name;
  elf_sym_rec sym;
  uint64_t index;
};

class ElfLinkGlobals : public zt::assertion_test {
 protected:
  // Links the fixtures into an output of kind; the link writes nothing.
  void link(const std::vector<std::string> &names, uint32_t kind,
            void (*options)(zaf_link_params *) = nullptr) {
    reset();
    out_.reset(zaf_open_output((dir_.path() + "/out").c_str(), "elf32-littlearm"));
    ASSERT_TRUE(out_ && zaf_declare_format(out_.get(), ZAF_FORMAT_OBJECT));
    use_walk_vec(out_.get());
    std::vector<zaf_file *> files;
    for (const std::string &name : names) {
      zt::file_ptr file(zaf_open_input(zt::fixture(name).c_str(), nullptr));
      ASSERT_TRUE(file && link_steps::identify_input(file.get())) << name;
      use_walk_vec(file.get());
      files.push_back(file.get());
      inputs_.push_back(std::move(file));
    }
    link_steps::settings how;
    how.exit_on_fatal = false;
    how.output_kind = kind;
    how.prepare_input = use_walk_vec;
    how.set_options = options;
    ASSERT_TRUE(link_steps::link(out_.get(), files, how, session_)) << testing::PrintToString(session_.messages);
    // The final link lays the file out before it writes any symbol.
    ASSERT_TRUE(_zaf_elf_lay_out_file(out_.get(), &session_.params));
    session_.params.callbacks = &recording_callbacks;
    table_ = zaf_elf_link_table(&session_.params);
    ASSERT_NE(table_, nullptr);
    seen = {};
    zt::recorded_messages.clear();
    state_ = {};
    state_.params = &session_.params;
    state_.output = out_.get();
    state_.symbol_strings = zaf_elf_strpool_new();
    ASSERT_NE(state_.symbol_strings, nullptr);
    if (table_->dynobj) {
      state_.hash_section = zaf_find_section(table_->dynobj, ".hash");
      state_.versym_section = zaf_find_section(table_->dynobj, ".gnu.version");
    }
  }
  // One pass of the walk over the whole table; false when it failed.
  bool pass(bool local) {
    walk_ = {};
    walk_.local_pass = local;
    walk_.state = &state_;
    zaf_link_symtab_walk(table_, elf_link_output_extsym, &walk_);
    return !walk_.failed;
  }
  // The walk on one entry, in the pass of its kind.
  bool one(elf_link_sym *entry) {
    walk_ = {};
    walk_.local_pass = entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL;
    walk_.state = &state_;
    return elf_link_output_extsym(entry, &walk_);
  }
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, false, false, true));
  }
  // The symbols queued so far, in order.
  std::vector<written> queued() {
    std::vector<written> out;
    for (uint64_t i = 0; i < table_->output_strtab_count; i++) {
      const elf_pending_sym &p = table_->output_strtab[i];
      std::string name;
      if (p.name_ref != static_cast<uint64_t>(-1)) name = state_.symbol_strings->array[p.name_ref]->key;
      out.push_back({name, p.sym, p.dest_index});
    }
    return out;
  }
  // The last symbol queued under name (index -1 when there is none).
  written queued_sym(const std::string &name) {
    written found{"", {}, static_cast<uint64_t>(-1)};
    for (const written &w : queued())
      if (w.name == name) found = w;
    return found;
  }
  uint32_t word(const zaf_sect *section, uint64_t index) {
    return out_->target->read_u32(section->contents + 4 * index);
  }
  std::string lib_path() { return zt::fixture("globals-lib.so"); }

  // Drops the previous link: its queued symbols, strings, output and inputs.
  void reset() {
    if (table_) {
      free(table_->output_strtab);
      table_->output_strtab = nullptr;
      table_->output_strtab_count = table_->output_strtab_size = 0;
    }
    table_ = nullptr;
    zaf_elf_strpool_free(state_.symbol_strings);
    state_.symbol_strings = nullptr;
    out_.reset();
    inputs_.clear();
  }
  void TearDown() override {
    reset();
    zt::assertion_test::TearDown();
  }

  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<zt::file_ptr> inputs_;
  link_steps::session session_;
  elf_link_symtab *table_ = nullptr;
  elf_final_link_state state_{};
  elf_outext_walk walk_{};
};

// A name referenced only weakly by the program stays undefined and is
// written weak, although the library's reference made the entry a strong
// undefined one; the library's own definition is written undefined, of
// size 0.
TEST_F(ElfLinkGlobals, WeakOnlyReferenceIsWrittenWeak) {
  link({"globals-main.o", "globals-lib.so"}, ZAF_LINK_FIXED_EXECUTABLE);
  elf_link_sym *ext = entry("ext_fn");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(elf_link_kind(ext), ZAF_LINK_ENTRY_UNDEFINED);
  ASSERT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
  const written weak = queued_sym("ext_fn");
  ASSERT_NE(weak.index, static_cast<uint64_t>(-1));
  EXPECT_EQ(elf_st_bind(weak.sym.info), STB_WEAK);
  EXPECT_EQ(weak.sym.shndx, 0);
  EXPECT_EQ(ext->sym_index, static_cast<int64_t>(weak.index));
  const written lib = queued_sym("lib_fn");
  ASSERT_NE(lib.index, static_cast<uint64_t>(-1));
  EXPECT_EQ(elf_st_bind(lib.sym.info), STB_GLOBAL);
  EXPECT_EQ(elf_st_type(lib.sym.info), STT_FUNC);
  EXPECT_EQ(lib.sym.shndx, 0);
  EXPECT_EQ(lib.sym.size, 0u);
  // A reference typed as data keeps its type: only definitions become
  // objects.
  ext->type = STT_OBJECT;
  ASSERT_TRUE(one(ext));
  EXPECT_EQ(queued_sym("ext_fn").sym.info, elf_st_info(STB_WEAK, STT_OBJECT));
}

// Data of a shared library that the executable copies (so_data into
// .dynbss, the read-only so_const into .data.rel.ro) is written defined in
// the section of its copy, with the library's size: the dynamic loader
// copies as many bytes as the executable's symbol says.
TEST_F(ElfLinkGlobals, CopiedLibraryDataKeepsItsSize) {
  link({"dyn-main-le.o", "dyn-exec-refs-le.o", "dyn-so-le.so"}, ZAF_LINK_FIXED_EXECUTABLE);
  ASSERT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
  for (const auto &[name, size] : {std::pair{"so_data", 4u}, std::pair{"so_const", 16u}}) {
    SCOPED_TRACE(name);
    elf_link_sym *copied = entry(name);
    ASSERT_NE(copied, nullptr);
    ASSERT_TRUE(elf_link_is_defined(copied));
    const written w = queued_sym(name);
    ASSERT_NE(w.index, static_cast<uint64_t>(-1));
    EXPECT_NE(w.sym.shndx, 0);
    EXPECT_EQ(w.sym.size, size);
  }
}

// An entry that an output relocation needs (sym_index -2) is written even
// with every symbol stripped; a weak undefined one only when a relocation
// really refers to it.
TEST_F(ElfLinkGlobals, SymbolsThatOutputRelocationsNeed) {
  struct row {
    const char *name;
    bool marked, referenced;
    bool written;
  } rows[] = {
      {"_start", false, false, false},  {"_start", true, false, true},  {"ext_fn", true, false, false},
      {"ext_fn", true, true, true},     {"ext_fn", false, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.marked ? " marked" : "") + (r.referenced ? " referenced" : ""));
    link({"globals-main.o"}, ZAF_LINK_RELOCATABLE, [](zaf_link_params *p) { p->strip = 3; });
    elf_link_sym *e = entry(r.name);
    ASSERT_NE(e, nullptr);
    if (r.name == std::string("ext_fn")) ASSERT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_WEAK_UNDEFINED);
    if (r.marked) e->sym_index = -2;
    if (r.referenced) e->elf_flags[3] |= ELF_LINK_OUTPUT_RELOC_REF;
    ASSERT_TRUE(one(e)) << testing::PrintToString(zt::recorded_messages);
    EXPECT_EQ(queued_sym(r.name).index != static_cast<uint64_t>(-1), r.written);
  }
}

// A relocatable link keeps commons: written in the common section with
// their alignment as value, typed by the link's common-type setting.
TEST_F(ElfLinkGlobals, CommonsInARelocatableLink) {
  for (unsigned conversion : {0u, 1u, 2u}) {
    SCOPED_TRACE(conversion);
    link({"common-le.o"}, ZAF_LINK_RELOCATABLE);
    session_.params.common_conversion = conversion;
    elf_link_sym *common = entry("common_counter");
    ASSERT_NE(common, nullptr);
    ASSERT_EQ(elf_link_kind(common), ZAF_LINK_ENTRY_COMMON);
    ASSERT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
    const written w = queued_sym("common_counter");
    EXPECT_EQ(w.sym.shndx, ELF_HELD_SHN_COMMON);
    EXPECT_EQ(w.sym.value, 4u);
    EXPECT_EQ(w.sym.size, 4u);
    EXPECT_EQ(w.sym.info, elf_st_info(STB_GLOBAL, conversion == 1 ? STT_COMMON : STT_OBJECT));
    EXPECT_EQ(elf_st_type(queued_sym("common_defined").sym.info), STT_OBJECT);
  }
}

// A hidden definition that the library needs fails the forced-local pass
// of an executable; a hidden reference that nothing defines fails the
// other pass.
TEST_F(ElfLinkGlobals, HiddenSymbolsThatCannotBeResolved) {
  link({"globals-main.o", "globals-lib.so"}, ZAF_LINK_FIXED_EXECUTABLE);
  elf_link_sym *hidden = entry("need_hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_TRUE(hidden->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(pass(true));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{std::string(out_->path) + ": hidden symbol `need_hidden' in " +
                                     zt::fixture("globals-main.o") + " is referenced by DSO"});
  EXPECT_EQ(queued_sym("need_hidden").index, static_cast<uint64_t>(-1));
  // The text names the visibility: internal, or local for a default one
  // that the link hid.
  for (const auto &[other, word] : {std::pair<uint8_t, const char *>{1, "internal"}, {0, "local"}}) {
    zt::recorded_messages.clear();
    hidden->other = other;
    EXPECT_FALSE(one(hidden));
    EXPECT_EQ(zt::recorded_messages,
              std::vector<std::string>{std::string(out_->path) + ": " + word + " symbol `need_hidden' in " +
                                       zt::fixture("globals-main.o") + " is referenced by DSO"});
  }

  link({"globals-hid.o"}, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(pass(false));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{std::string(out_->path) + ": hidden symbol `hid_undef' isn't defined"});
  // A relocatable link leaves the reference to the final one.
  link({"globals-hid.o"}, ZAF_LINK_RELOCATABLE);
  EXPECT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
  EXPECT_EQ(elf_st_visibility(queued_sym("hid_undef").sym.other), STV_HIDDEN);
}

// What nothing defines although the library needs it is reported by the
// link's policy for unresolved symbols of shared libraries, naming the
// library, unless the backend says to ignore it; what the program
// references itself is not this walk's to report.
TEST_F(ElfLinkGlobals, LibraryUndefinedReferencesByPolicy) {
  struct row {
    unsigned policy;
    bool warn_only;
    bool backend_ignores;
    std::vector<std::string> reports;
  } rows[] = {
      {0, false, false, {"lib_missing globals-lib.so warning"}},
      {1, false, false, {}},
      {2, false, false, {"lib_missing globals-lib.so error"}},
      {2, true, false, {"lib_missing globals-lib.so warning"}},
      {2, false, true, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.policy * 4 + r.warn_only * 2 + r.backend_ignores);
    link({"globals-main.o", "globals-lib.so"}, ZAF_LINK_FIXED_EXECUTABLE);
    session_.params.unresolved_in_shared_libs = r.policy;
    session_.params.warn_unresolved = r.warn_only;
    ignore_undefined = r.backend_ignores;
    EXPECT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
    ignore_undefined = false;
    EXPECT_EQ(seen.undefined, r.reports);
  }
}

// ga and gb fall in the one bucket of .hash: the bucket holds the one
// written last, whose chain word leads to the other, whose chain ends.
TEST_F(ElfLinkGlobals, HashChainsAndDynamicSymbols) {
  link({"globals-dso.o"}, ZAF_LINK_SHARED, [](zaf_link_params *p) { p->emit_sysv_hash = true; });
  elf_link_sym *ga = entry("ga"), *gb = entry("gb");
  ASSERT_TRUE(ga && gb);
  ASSERT_NE(ga->dyn_index, -1);
  ASSERT_NE(gb->dyn_index, -1);
  zaf_sect *hash = state_.hash_section;
  ASSERT_TRUE(hash && hash->contents);
  ASSERT_EQ(word(hash, 0), 1u) << "buckets";
  const uint32_t chains = word(hash, 1);
  ASSERT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
  ASSERT_EQ(seen.dynamic_written.size(), 2u);
  const uint64_t first = seen.dynamic_written[0], last = seen.dynamic_written[1];
  EXPECT_EQ(word(hash, 2), last);
  EXPECT_EQ(word(hash, 3 + last), first);
  EXPECT_EQ(word(hash, 3 + first), 0u);
  EXPECT_EQ(hash->size, 4u * (2 + 1 + chains));
  // The .dynsym records: names from .dynstr, the definitions' addresses.
  const elf_class_ops *ops = zaf_elf_backend(out_.get())->class_ops;
  for (elf_link_sym *e : {ga, gb}) {
    SCOPED_TRACE(e->key);
    elf_sym_rec sym{};
    ASSERT_TRUE(ops->symbol_in(out_.get(),
                               reinterpret_cast<const elf32_ext_sym *>(table_->dynsym->contents + 16 * e->dyn_index),
                               nullptr, &sym));
    EXPECT_EQ(sym.name, e->dynstr_index);
    EXPECT_EQ(sym.value, e->u.def.section->output_section->vma + e->u.def.section->output_offset + e->u.def.value);
    EXPECT_EQ(sym.info, elf_st_info(STB_GLOBAL, STT_FUNC));
    EXPECT_EQ(queued_sym(e->key).sym.value, sym.value);
  }

  // With every symbol stripped the dynamic ones are still written.
  link({"globals-dso.o"}, ZAF_LINK_SHARED, [](zaf_link_params *p) {
    p->emit_sysv_hash = true;
    p->strip = 3;
  });
  ASSERT_TRUE(pass(false)) << testing::PrintToString(zt::recorded_messages);
  EXPECT_EQ(seen.dynamic_written.size(), 2u);
  EXPECT_TRUE(queued().empty());
}

// The .gnu.version value of a dynamic symbol: of a definition here, its
// version node's number + 1 (1 without node), one more with a default
// version definition, bit 15 for a hidden version; of a library's
// definition, the reference number of its version + 1, or 1 when the
// library is as-needed, added for another library, or not to be needed.
TEST_F(ElfLinkGlobals, VersionValues) {
  // A default version definition keeps .gnu.version.
  link({"globals-dso.o"}, ZAF_LINK_SHARED, [](zaf_link_params *p) { p->default_version = true; });
  zt::file_ptr lib(zaf_open_input(lib_path().c_str(), nullptr));
  ASSERT_TRUE(lib && link_steps::identify_input(lib.get()));
  elf_version_node node{nullptr, "V4", 4, nullptr, nullptr, nullptr, -1, true, nullptr};
  elf_verdef_rec definition{};
  definition.file = lib.get();
  definition.name = "LIB_2";
  definition.ref_number = 6;
  elf_link_sym *ga = entry("ga");
  ASSERT_TRUE(ga && ga->dyn_index != -1 && state_.versym_section && state_.versym_section->contents);
  const uint8_t flags0 = ga->elf_flags[0];
  struct row {
    const char *what;
    bool library;
    bool with_node;
    uint8_t version_state;
    bool default_version;
    int lib_class;
    uint16_t value;
  } rows[] = {
      {"no node", false, false, ELF_LINK_UNVERSIONED, false, 0, 1},
      {"no node, default", false, false, ELF_LINK_UNVERSIONED, true, 0, 2},
      {"node", false, true, ELF_LINK_VERSIONED, false, 0, 5},
      {"node, default", false, true, ELF_LINK_VERSIONED, true, 0, 6},
      {"hidden", false, true, ELF_LINK_VERSIONED_HIDDEN, false, 0, 0x8005},
      {"library", true, true, ELF_LINK_VERSIONED, false, 0, 7},
      {"library, hidden", true, true, ELF_LINK_VERSIONED_HIDDEN, false, 0, 7},
      {"library without version", true, false, ELF_LINK_UNVERSIONED, false, 0, 1},
      {"as needed", true, true, ELF_LINK_VERSIONED, false, ELF_DYN_LIB_AS_NEEDED, 1},
      {"needed by another", true, true, ELF_LINK_VERSIONED, false, ELF_DYN_LIB_DT_NEEDED, 1},
      {"not to be needed", true, true, ELF_LINK_VERSIONED, false, ELF_DYN_LIB_NO_ADD_NEEDED, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    ga->elf_flags[0] = r.library ? static_cast<uint8_t>((flags0 & ~ELF_LINK_DEF_REGULAR) | ELF_LINK_DEF_DYNAMIC)
                                 : flags0;
    ga->version = r.with_node ? (r.library ? static_cast<void *>(&definition) : &node) : nullptr;
    elf_link_set_version_state(ga, r.version_state);
    session_.params.default_version = r.default_version;
    zaf_elf_set_dyn_lib_class(lib.get(), r.lib_class);
    out_->target->write_16(0xffff, state_.versym_section->contents + 2 * ga->dyn_index);
    ASSERT_TRUE(one(ga)) << testing::PrintToString(zt::recorded_messages);
    EXPECT_EQ(out_->target->read_u16(state_.versym_section->contents + 2 * ga->dyn_index), r.value);
  }
}

// A dynamic symbol whose name carries a version but which has no version
// record fails in a shared library; an executable's own definition that no
// library references passes.
TEST_F(ElfLinkGlobals, VersionedNameWithoutVersionRecord) {
  struct row {
    uint32_t kind;
    bool ok;
  } rows[] = {{ZAF_LINK_SHARED, false}, {ZAF_LINK_PIE, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.kind);
    link({"globals-dso.o"}, r.kind, [](zaf_link_params *p) { p->export_dynamic = true; });
    elf_link_sym *ga = entry("ga");
    ASSERT_NE(ga, nullptr);
    auto *named = static_cast<elf_link_sym *>(zaf_link_sym_find(table_, "gv@VERS_2", true, true, false));
    ASSERT_NE(named, nullptr);
    elf_link_kind(named) = ZAF_LINK_ENTRY_DEFINED;
    named->u.def = ga->u.def;
    named->type = STT_FUNC;
    named->elf_flags[0] = ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR;
    named->dyn_index = ga->dyn_index;
    named->dynstr_index = ga->dynstr_index;
    ASSERT_TRUE(table_->dynamic_sections_created && table_->dynsym && table_->dynsym->contents);
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(one(named), r.ok);
    if (r.ok) {
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
    } else {
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{std::string(out_->path) +
                                                                ": no symbol version section for versioned symbol "
                                                                "`gv@VERS_2'"});
      EXPECT_TRUE(walk_.failed);
    }
  }
}

// .dynsym has no extended index table: a dynamic symbol of a section whose
// index is not below the reserved range fails the walk.
TEST_F(ElfLinkGlobals, DynamicSymbolInASectionPastTheIndexRange) {
  link({"globals-dso.o"}, ZAF_LINK_SHARED);
  elf_link_sym *ga = entry("ga");
  ASSERT_TRUE(ga && ga->dyn_index != -1);
  zaf_elf_section_data(ga->u.def.section->output_section)->elf_index = 70000;
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(one(ga));
  EXPECT_TRUE(walk_.failed);
  EXPECT_EQ(zaf_last_error(), ZAF_E_SECTION_NOT_REPRESENTABLE);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{std::string(out_->path) + ": too many sections: " +
                                     std::to_string(zaf_elf_data(out_.get())->section_count) + " (>= 65280)"});
}

// Once an input's FILE symbol was written, the forced locals follow one
// nameless FILE symbol; without, they come alone.  Written local, with
// default visibility.
TEST_F(ElfLinkGlobals, NamelessFileSymbolBeforeForcedLocals) {
  for (bool file_syms : {true, false}) {
    SCOPED_TRACE(file_syms);
    link({"globals-dso.o"}, ZAF_LINK_SHARED);
    elf_link_sym *gh = entry("gh");
    ASSERT_TRUE(gh && (gh->elf_flags[1] & ELF_LINK_FORCED_LOCAL));
    state_.file_syms_written = file_syms;
    ASSERT_TRUE(pass(true)) << testing::PrintToString(zt::recorded_messages);
    const std::vector<written> q = queued();
    ASSERT_FALSE(q.empty());
    size_t at = 0;
    if (file_syms) {
      EXPECT_EQ(q[0].name, "");
      EXPECT_EQ(q[0].sym.info, elf_st_info(STB_LOCAL, STT_FILE));
      EXPECT_EQ(q[0].sym.shndx, ELF_HELD_SHN_ABS);
      at = 1;
      for (size_t i = 1; i < q.size(); i++) EXPECT_NE(elf_st_type(q[i].sym.info), STT_FILE);
    }
    std::vector<std::string> names;
    for (size_t i = at; i < q.size(); i++) names.push_back(q[i].name);
    EXPECT_NE(std::find(names.begin(), names.end(), "gh"), names.end()) << testing::PrintToString(names);
    const written h = queued_sym("gh");
    EXPECT_EQ(h.sym.info, elf_st_info(STB_LOCAL, STT_FUNC));
    EXPECT_EQ(elf_st_visibility(h.sym.other), 0);
    EXPECT_EQ(gh->sym_index, static_cast<int64_t>(h.index));
    // The global pass leaves the forced locals alone.
    const size_t before = queued().size();
    ASSERT_TRUE(pass(false));
    for (size_t i = before; i < queued().size(); i++) EXPECT_NE(queued()[i].name, "gh");
  }
}

// The whole final link of a shared library on the ARM vectors: its
// dynamic symbols pass
// the image checker (both hash lookups, version values in range) and carry
// the default version's index 2; in .symtab the forced-local gh follows
// one nameless FILE symbol, which follows the input's own FILE symbol, and
// the globals ga and gb come after.
TEST_F(ElfLinkGlobals, FinalLinkOfASharedLibrary) {
  const std::string path = dir_.path() + "/libglobals.so";
  zt::file_ptr out(zaf_open_output(path.c_str(), "elf32-littlearm"));
  ASSERT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
  zt::file_ptr input(zaf_open_input(zt::fixture("globals-dso.o").c_str(), nullptr));
  ASSERT_TRUE(input && link_steps::identify_input(input.get()));
  link_steps::settings how;
  how.exit_on_fatal = false;
  how.output_kind = ZAF_LINK_SHARED;
  how.soname = "libglobals.so";
  how.set_options = [](zaf_link_params *p) {
    p->emit_sysv_hash = true;
    p->emit_gnu_hash = true;
    p->default_version = true;
  };
  link_steps::session session;
  ASSERT_TRUE(link_steps::link(out.get(), {input.get()}, how, session)) << testing::PrintToString(session.messages);
  ASSERT_TRUE(zaf_close_file(out.release()));

  const std::string image = zt::read_file(path);
  EXPECT_EQ(zt::check_elf32_layout(image), std::vector<std::string>{});
  EXPECT_EQ(zt::check_elf32_dynamic(image), std::vector<std::string>{});
  const zt::elf32_headers h = zt::read_elf32(image);
  auto symbols_of = [&](const char *table) {
    std::vector<std::pair<std::string, uint8_t>> out;  // name, st_info
    const zt::elf32_section *s = zt::section_named(h, table);
    if (!s || s->link >= h.sections.size()) return out;
    const zt::elf32_section &strings = h.sections[s->link];
    for (uint32_t at = 0; at + 16 <= s->size; at += 16) {
      const uint32_t name = zt::get_u32(image, s->offset + at, false);
      out.emplace_back(name < strings.size ? std::string(image.c_str() + strings.offset + name) : "?",
                       static_cast<uint8_t>(image[s->offset + at + 12]));
    }
    return out;
  };
  const auto symtab = symbols_of(".symtab");
  size_t nameless = 0, gh = 0, own_file = 0;
  for (size_t i = 0; i < symtab.size(); i++) {
    if (symtab[i].first.empty() && symtab[i].second == elf_st_info(STB_LOCAL, STT_FILE)) nameless = i;
    if (symtab[i].first == "globals-dso.c") own_file = i;
    if (symtab[i].first == "gh") gh = i;
  }
  ASSERT_NE(gh, 0u);
  EXPECT_EQ(symtab[gh].second, elf_st_info(STB_LOCAL, STT_FUNC));
  EXPECT_NE(own_file, 0u);
  EXPECT_GT(nameless, own_file);
  EXPECT_LT(nameless, gh);
  for (size_t i = nameless + 1; i < gh; i++) EXPECT_NE(elf_st_type(symtab[i].second), STT_FILE);

  for (const char *name : {"ga", "gb"}) {
    auto it = std::find_if(symtab.begin(), symtab.end(), [&](const auto &sym) { return sym.first == name; });
    ASSERT_NE(it, symtab.end()) << name;
    EXPECT_EQ(it->second, elf_st_info(STB_GLOBAL, STT_FUNC)) << name;
    EXPECT_GT(it - symtab.begin(), static_cast<std::ptrdiff_t>(gh)) << name;
  }
  // The default version's index, 2, in .gnu.version.
  const auto dynsym = symbols_of(".dynsym");
  const zt::elf32_section *versym = zt::section_named(h, ".gnu.version");
  ASSERT_NE(versym, nullptr);
  int found = 0;
  for (size_t i = 0; i < dynsym.size(); i++) {
    if (dynsym[i].first != "ga" && dynsym[i].first != "gb") continue;
    found++;
    EXPECT_EQ(zt::get_u32(image, versym->offset + 2 * i, false) & 0xffff, 2u) << dynsym[i].first;
  }
  EXPECT_EQ(found, 2);
  EXPECT_EQ(zt::recorded_assertions, std::vector<std::string>{});
}

// A variable of a shared library copied into the executable keeps the
// library's size in .dynsym and .symtab: the loader copies that many
// bytes.
TEST(ElfLinkGlobalsCopies, CopiedVariablesKeepTheirSize) {
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    const std::string suffix = big ? "-be" : "";
    zt::temp_dir dir;
    const std::string out = dir.path() + "/copy.elf";
    const zt::run_result r =
        zt::run(ZAF_TEST_DRIVER, {"link", "-O", big ? "elf32-bigarm" : "elf32-littlearm", "-o", out,
                                  zt::fixture("e2e-main" + suffix + ".o"), zt::fixture("e2e-lib" + suffix + ".so"),
                                  zt::fixture("e2e-arc" + suffix + ".a")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(out);
    const zt::elf32_headers h = zt::read_elf32(image);
    for (const char *table : {".dynsym", ".symtab"}) {
      SCOPED_TRACE(table);
      int seen = 0;
      for (const zt::elf32_symbol &sym : zt::read_elf32_symbols(image, h, table)) {
        if (sym.name.substr(0, sym.name.find('@')) != "lib_data") continue;
        seen++;
        EXPECT_EQ(sym.size, 4u) << sym.name;
      }
      EXPECT_EQ(seen, 1);
    }
  }
}

}  // namespace

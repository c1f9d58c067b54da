// The small link hooks of the ELF vectors and backend tables: input-section
// flag conditions, boundary symbols, hiding, the merge slot, the action for
// relocations against discarded sections, relocation compatibility, the
// relocation scan, and the VxWorks link rules that need a link table.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "support/link_steps.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

using zt::recorded_assertions;

// The message callback has no argument that leads back to a test, so it finds the running test's
// list through this pointer. SetUp points it at messages_ and TearDown clears it.
std::vector<std::string> *messages_now = nullptr;

// Formats like printf into a fixed buffer, so a message of 256 characters or more is cut to 255. A
// message that arrives while no test is set up is dropped.
void on_message(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (messages_now) messages_now->push_back(text);
}

// Built at compile time from a value-initialised struct: error and info messages share one
// recorder, and the callbacks not named here keep their empty value.
constexpr zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.error_message = on_message;
  c.info_message = on_message;
  return c;
}();

// Holds one link without running it: an output object, the link parameters and an ELF symbol
// table. The tests call single hooks on these and change the fields directly.
class ElfLinkHooks : public zt::assertion_test {
 protected:
  void SetUp() override {
    zt::assertion_test::SetUp();
    messages_now = &messages_;
    out_ = zt::new_output_object(dir_, "out");
    ASSERT_TRUE(out_);
    // The vector must be replaced before the symbol table is made from this file, because the
    // table takes its target system from it; the VxWorks tests rely on that.
    if (vector_) out_->target = vector_;
    params_.output = out_.get();
    params_.callbacks = &callbacks;
    params_.symtab = _zaf_elf_link_symtab_new(out_.get());
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
  }
  void TearDown() override {
    // The table is freed through the output file, so this comes before out_ is closed. The check
    // covers a SetUp that failed before the table existed, since TearDown runs even then.
    if (params_.symtab) params_.symtab->free_fn(out_.get());
    inputs_.clear();
    out_.reset();
    // Cleared after the files are closed, so a message sent while they close still lands in
    // messages_, which is alive until the fixture is destroyed.
    messages_now = nullptr;
    zt::assertion_test::TearDown();
  }
  // Finds the named entry or creates it; the first true asks for creation, and BoundarySymbols
  // passes false there to look without creating. The cast holds because table_ is an ELF table,
  // whose entries are elf_link_sym.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, true, true, false));
  }
  // An object image opened as an ARM object and chained into the link.
  zaf_file *input(const std::string &bytes) {
    // The image goes into inputs_ before it is opened, so the fixture owns it even when the format
    // check fails and null is returned.
    inputs_.push_back(std::make_unique<zt::image_file>(bytes, "elf32-littlearm"));
    zaf_file *f = inputs_.back()->get();
    if (!f || !zaf_identify_format(f, ZAF_FORMAT_OBJECT)) return nullptr;
    // Walks the links themselves rather than the files, so an empty chain needs no special case.
    // Files are appended, which keeps the link order equal to the order of the calls.
    zaf_file **tail = &params_.first_input;
    while (*tail) tail = &(*tail)->link_next;
    *tail = f;
    return f;
  }

  const zaf_target_ops *vector_ = nullptr;  // of the output, when not the plain ARM one
  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<std::unique_ptr<zt::image_file>> inputs_;
  zaf_link_params params_{};
  elf_link_symtab *table_ = nullptr;
  std::vector<std::string> messages_;
};

// Runs each condition list through the vector's slot and then calls the matching function directly
// with the same info, to see both the first evaluation and the reuse of its masks.
TEST_F(ElfLinkHooks, SectionFlagConditions) {
  zaf_sect *s = zaf_new_section(out_.get(), ".x");
  ASSERT_NE(s, nullptr);
  // In a condition, 0 asks for the flag to be set and 1 for it to be clear. With SHF_ALLOC wanted
  // and SHF_WRITE unwanted, 0x2 matches, 0x3 fails on the write bit and 0x0 fails for lack of the
  // alloc bit. SHF_MASKOS covers a range of bits: 0x80100400 fails because 0x00100000 lies inside
  // it.
  struct row {
    std::vector<std::pair<uint32_t, const char *>> conditions;
    uint64_t section_flags;
    bool matches;
  } rows[] = {
      {{{0, "SHF_ALLOC"}, {1, "SHF_WRITE"}}, 0x2, true},
      {{{0, "SHF_ALLOC"}, {1, "SHF_WRITE"}}, 0x3, false},
      {{{0, "SHF_ALLOC"}, {1, "SHF_WRITE"}}, 0x0, false},
      {{{0, "SHF_EXCLUDE"}, {0, "SHF_TLS"}, {1, "SHF_MASKOS"}}, 0x80000400, true},
      {{{0, "SHF_EXCLUDE"}, {0, "SHF_TLS"}, {1, "SHF_MASKOS"}}, 0x80100400, false},
      // The ARM backend knows its own flag.
      {{{0, "SHF_ARM_PURECODE"}, {0, "SHF_EXECINSTR"}}, 0x20000006, true},
      {{{0, "SHF_ARM_PURECODE"}}, 0x6, false},
      {{{1, "SHF_ARM_PURECODE"}}, 0x6, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(&r - rows));
    // The vector gets its full size first because the nodes point at one another inside it;
    // growing it later would leave those next pointers dangling. The last node gets a null next.
    std::vector<zaf_section_flag_cond> list(r.conditions.size());
    for (size_t i = 0; i < list.size(); i++)
      list[i] = {i + 1 < list.size() ? &list[i + 1] : nullptr, r.conditions[i].first, r.conditions[i].second, false};
    // A fresh info for each row starts with empty masks and initialised false, so the first match
    // has to work the masks out from the names.
    zaf_section_flag_info info{list.data(), 0, 0, false};
    zaf_elf_section_data(s)->header.flags = r.section_flags;
    EXPECT_EQ(out_->target->match_section_flags(&params_, &info, s), r.matches);
    EXPECT_TRUE(info.initialised);
    // The masks are kept: a second section is matched against them.
    zaf_elf_section_data(s)->header.flags = 0;
    // With no section flags set, no unwanted bit can be present, so the result depends on
    // must_have alone. The first row needs 0x2 and now fails, while the last row, which merely
    // forbids SHF_ARM_PURECODE, still matches.
    EXPECT_EQ(zaf_elf_match_section_flags(&params_, &info, s), info.must_have == 0);
  }
  EXPECT_TRUE(messages_.empty());

  // A name nobody knows is reported each time and matches nothing.
  zaf_section_flag_cond unknown{nullptr, 0, "SHF_NOSUCH", false};
  // The known name comes first in the chain, so it is resolved and marked recognised before the
  // unknown one makes the match fail.
  zaf_section_flag_cond alloc{&unknown, 0, "SHF_ALLOC", false};
  zaf_section_flag_info info{&alloc, 0, 0, false};
  // 0x2 satisfies SHF_ALLOC, so the failure below can come from nothing but the unknown name.
  zaf_elf_section_data(s)->header.flags = 0x2;
  EXPECT_FALSE(zaf_elf_match_section_flags(&params_, &info, s));
  EXPECT_FALSE(zaf_elf_match_section_flags(&params_, &info, s));
  EXPECT_EQ(messages_, (std::vector<std::string>{"unrecognized INPUT_SECTION_FLAG SHF_NOSUCH\n",
                                                 "unrecognized INPUT_SECTION_FLAG SHF_NOSUCH\n"}));
  // Because the info stays uninitialised after a failure, the second call goes through the names
  // again, which is why the message appears twice.
  EXPECT_FALSE(info.initialised);
  EXPECT_TRUE(alloc.recognised);
  // No conditions: every section.
  EXPECT_TRUE(zaf_elf_match_section_flags(&params_, nullptr, s));
}

// Puts an entry into a chosen state, asks the hook to define it at section foo, and checks either
// the complete definition or that the entry's kind was left alone.
TEST_F(ElfLinkHooks, BoundarySymbols) {
  zaf_sect *foo = zaf_new_section(out_.get(), "foo");
  zaf_sect *lib_data = zaf_new_section(out_.get(), ".lib");
  ASSERT_TRUE(foo && lib_data);
  // This visibility is given to a symbol that has none: __start_foo goes from 0 to 3, while
  // __stop_foo keeps its own 2. The .startof. name is made local instead and stays at 0.
  params_.start_stop_visibility = 3;  // protected
  // The last three rows are refused: a name the linker script defines, one with a definition in a
  // regular object, and a common symbol. A definition that comes from a shared library alone does
  // not stop the hook.
  struct row {
    const char *name;
    uint8_t kind;
    uint8_t flags0;  // elf_flags[0]
    uint8_t other;
    uint8_t link_flags;
    bool defined;
    uint8_t other_after;
    bool local;
    bool dynamic;
  } rows[] = {
      {"__start_foo", ZAF_LINK_ENTRY_UNDEFINED, ELF_LINK_REF_REGULAR, 0, 0, true, 3, false, false},
      {"__stop_foo", ZAF_LINK_ENTRY_WEAK_UNDEFINED, ELF_LINK_REF_REGULAR, 2, 0, true, 2, false, false},
      {".startof.foo", ZAF_LINK_ENTRY_UNDEFINED, ELF_LINK_REF_REGULAR, 0, 0, true, 0, true, false},
      // A library's definition is taken over, and the name stays dynamic.
      {"__start_lib", ZAF_LINK_ENTRY_DEFINED, ELF_LINK_DEF_DYNAMIC | ELF_LINK_REF_DYNAMIC, 0, 0, true, 3, false,
       true},
      {"__start_script", ZAF_LINK_ENTRY_UNDEFINED, ELF_LINK_REF_REGULAR, 0, ZAF_LINK_SYM_SCRIPT_DEFINED, false, 0,
       false, false},
      {"__start_mine", ZAF_LINK_ENTRY_DEFINED, ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR, 0, 0, false, 0, false,
       false},
      {"__start_common", ZAF_LINK_ENTRY_COMMON, ELF_LINK_REF_REGULAR, 0, 0, false, 0, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    elf_link_sym *e = entry(r.name);
    ASSERT_NE(e, nullptr);
    elf_link_kind(e) = r.kind;
    e->elf_flags[0] = r.flags0;
    e->elf_flags[1] = 0;
    e->other = r.other;
    e->flags = r.link_flags;
    e->plt = 7;
    // Any non-null pointer will do here; it lets the later check see that the hook clears the
    // version.
    e->version = e;
    if (r.kind == ZAF_LINK_ENTRY_DEFINED) {
      // The old definition uses another section and a value other than 0, so the checks for foo
      // and 0 prove that both were replaced.
      e->u.def.section = lib_data;
      e->u.def.value = 4;
    }
    zaf_link_sym *got = out_->target->define_boundary_symbol(&params_, r.name, foo);
    // The hook returns the entry it defined, or null when it refuses the name.
    EXPECT_EQ(got, r.defined ? e : nullptr);
    if (!r.defined) {
      EXPECT_EQ(elf_link_kind(e), r.kind);
      continue;
    }
    EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_DEFINED);
    EXPECT_EQ(e->u.def.section, foo);
    // The value is 0 for __stop_foo as well as for the start symbols.
    EXPECT_EQ(e->u.def.value, 0u);
    EXPECT_EQ(e->elf_flags[0] & (ELF_LINK_DEF_REGULAR | ELF_LINK_DEF_DYNAMIC), ELF_LINK_DEF_REGULAR);
    EXPECT_TRUE(e->elf_flags[2] & ELF_LINK_START_STOP);
    // An entry marked ELF_LINK_START_STOP holds the section it bounds in its vtable field.
    EXPECT_EQ(e->vtable, foo);
    EXPECT_EQ(e->version, nullptr);
    EXPECT_EQ(e->other & 3, r.other_after);
    EXPECT_EQ((e->elf_flags[1] & ELF_LINK_FORCED_LOCAL) != 0, r.local);
    // A dyn_index of -1 means the symbol is not in the dynamic symbol table. The library row,
    // which carries the dynamic flags, is the one expected to get a number.
    EXPECT_EQ(e->dyn_index != -1, r.dynamic);
  }
  // The hook looks names up without creating them: a name nobody mentioned gives null, and the
  // next line checks that no entry was left behind.
  EXPECT_EQ(out_->target->define_boundary_symbol(&params_, "__start_absent", foo), nullptr);
  EXPECT_EQ(zaf_link_sym_find(table_, "__start_absent", false, false, false), nullptr);
}

TEST_F(ElfLinkHooks, HidingASymbol) {
  // An unusual value, so a PLT field reset from the table can be told apart from the 3 set below
  // and from a plain 0 or -1.
  table_->init_plt_offset = -5;
  for (uint8_t type : {STT_FUNC, STT_GNU_IFUNC}) {
    SCOPED_TRACE(int{type});
    elf_link_sym *e = entry(type == STT_FUNC ? "f" : "ifunc");
    e->type = type;
    e->plt = 3;
    // Hiding must drop both dynamic flags here and keep the regular reference. In the third flag
    // word it drops the dynamic definition but keeps ELF_LINK_REF_DYNAMIC_NONWEAK.
    e->elf_flags[0] = ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC | ELF_LINK_REF_REGULAR;
    e->elf_flags[1] = ELF_LINK_NEEDS_PLT;
    e->elf_flags[2] = ELF_LINK_DYNAMIC_DEF | ELF_LINK_REF_DYNAMIC_NONWEAK;
    out_->target->hide_link_symbol(out_.get(), &params_, e);
    EXPECT_EQ(e->elf_flags[0], ELF_LINK_REF_REGULAR);
    EXPECT_EQ(e->elf_flags[2], ELF_LINK_REF_DYNAMIC_NONWEAK);
    EXPECT_TRUE(e->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
    // An indirect function keeps its PLT state.
    const bool ifunc = type == STT_GNU_IFUNC;
    EXPECT_EQ((e->elf_flags[1] & ELF_LINK_NEEDS_PLT) != 0, ifunc);
    EXPECT_EQ(e->plt, ifunc ? 3 : -5);
  }
  // Entries of a table that is not ELF are left alone.
  zaf_link_params generic = params_;
  // A null table takes the place of a non-ELF one. The entry still comes from the real table, so
  // its unchanged flag shows that the hook returned before touching it.
  generic.symtab = nullptr;
  elf_link_sym *e = entry("g");
  e->elf_flags[0] = ELF_LINK_DEF_DYNAMIC;
  out_->target->hide_link_symbol(out_.get(), &generic, e);
  EXPECT_EQ(e->elf_flags[0], ELF_LINK_DEF_DYNAMIC);
}

// Checks the action chosen from a section's flags and name, first with the ARM backend and then
// with a copy that also accepts suffixed .eh_frame names.
TEST_F(ElfLinkHooks, ActionForRelocationsAgainstDiscardedSections) {
  const elf_backend_ops *backend = zaf_elf_backend(out_.get());
  ASSERT_EQ(backend->eh_frame_suffix_names, 0);
  // The backend and the vector are copied so that one setting can change without altering the
  // tables that other tests use.
  elf_backend_ops suffixed = *backend;
  suffixed.eh_frame_suffix_names = 1;
  zaf_target_ops suffixed_vector = *out_->target;
  suffixed_vector.format_private = &suffixed;
  // Names are compared whole, so .eh_frame gives 0 but .eh_frame.text gives 3, until
  // eh_frame_suffix_names turns the latter into 0. That setting does not reach
  // .gcc_except_table.f, which stays at 3, and .eh_frame_hdr is not taken for a suffixed name.
  struct row {
    const char *name;
    uint32_t flags;
    unsigned plain, with_suffixes;
  } rows[] = {
      {".debug_info", ZAF_SECT_DEBUG, 2, 2},
      {".eh_frame", 0, 0, 0},
      {".eh_frame.text", 0, 3, 0},
      {".eh_frame_hdr", 0, 3, 3},
      {".sframe", 0, 0, 0},
      {".gcc_except_table", 0, 0, 0},
      {".gcc_except_table.f", 0, 3, 3},
      {".text", 0, 3, 3},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    zaf_sect *s = zaf_new_section(out_.get(), r.name);
    ASSERT_NE(s, nullptr);
    s->flags |= r.flags;
    EXPECT_EQ(backend->discarded_reloc_action(s), r.plain);
    const zaf_target_ops *saved = out_->target;
    // The function is given just the section and reaches the backend through the file that owns
    // it, so the file's target is swapped for the call. It must be put back, since the copied
    // vector dies with this test.
    out_->target = &suffixed_vector;
    EXPECT_EQ(_zaf_elf_discarded_ref_action(s), r.with_suffixes);
    out_->target = saved;
  }
}

TEST_F(ElfLinkHooks, RelocationCompatibility) {
  const zaf_target_ops *little = &zaf_elf32_littlearm_vec;
  const elf_backend_ops *backend = zaf_elf_backend(out_.get());
  elf_backend_ops other_hook = *backend;
  // This hook would accept every pair, yet the row that uses it expects a refusal. The copy
  // differs from the ARM backend in nothing else, so a different hook alone is enough to make two
  // vectors incompatible.
  other_hook.relocs_compatible = [](const zaf_target_ops *, const zaf_target_ops *) { return true; };
  zaf_target_ops other_hook_vector = *little;
  other_hook_vector.format_private = &other_hook;
  const zaf_target_ops *generic = zaf_find_target_by_name("elf32-little");
  const zaf_target_ops *binary = zaf_find_target_by_name("binary");
  ASSERT_TRUE(generic && binary);
  // The backend's answer, in same, is true for one and the same vector. The wider check, in
  // compatible, also accepts ARM vectors that differ in byte order or system, but neither the
  // generic ELF vector nor a mix of ELF and binary.
  struct row {
    const zaf_target_ops *input, *output;
    bool same, compatible;
  } rows[] = {
      {little, little, true, true},
      {&zaf_elf32_bigarm_vec, little, false, true},
      {&zaf_elf32_littlearm_vxworks_vec, little, false, true},
      {&other_hook_vector, little, false, false},
      {generic, little, false, false},
      {binary, little, false, false},
      {little, binary, false, false},
      {binary, binary, true, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.input->target_name) + " into " + r.output->target_name);
    EXPECT_EQ(backend->relocs_compatible(r.input, r.output), r.same);
    EXPECT_EQ(zaf_elf_relocs_compatible(r.input, r.output), r.compatible);
  }
  EXPECT_TRUE(elf_hook_always_true());
}

// An ARM object with two string sections (".rodata.str1.1") to merge.
std::string strings_object(const std::string &strings, bool mergeable = true) {
  // The section flags 0x32 are SHF_ALLOC, SHF_MERGE and SHF_STRINGS, with an entry size of 1 for
  // single-byte characters; 0x2 leaves out the two merge flags. The caller supplies the
  // terminating NULs as part of the contents.
  zt::elf32_builder b;
  b.add(".text", 1, 0x6, std::string(4, '\0'), 0, 0, 4);
  b.add(".rodata.str1.1", 1, mergeable ? 0x32 : 0x2, strings, 0, 0, 1, 1);
  return b.build();
}

// Four inputs with the same kind of section show which ones merge: two ordinary objects do, while
// a shared library and an object whose section is dropped from the output do not.
TEST_F(ElfLinkHooks, MergeSlotMergesTheObjectsStrings) {
  // The length is given because the literal holds NULs: "abc" and "hello" with their terminators
  // make 4 + 6 = 10 bytes.
  zaf_file *first = input(strings_object(std::string("abc\0hello\0", 10)));
  zaf_file *second = input(strings_object(std::string("hello\0xyz\0", 10)));
  zaf_file *library = input(strings_object(std::string("lib\0", 4)));
  zaf_file *dropped = input(strings_object(std::string("gone\0", 5)));
  ASSERT_TRUE(first && second && library && dropped);
  library->flags |= ZAF_FILE_DYNAMIC;
  zaf_sect *out = zaf_new_section(out_.get(), ".rodata");
  ASSERT_NE(out, nullptr);
  std::vector<zaf_sect *> strings;
  for (zaf_file *f : {first, second, library, dropped}) {
    zaf_sect *s = zaf_find_section(f, ".rodata.str1.1");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->flags & ZAF_SECT_MERGE);
    // A section whose output is the absolute section is discarded, so the merge has to pass it by.
    s->output_section = f == dropped ? &zaf_abs_section : out;
    strings.push_back(s);
  }
  ASSERT_TRUE(out_->target->merge_link_sections(out_.get(), &params_));
  EXPECT_EQ(strings[0]->info_kind, 2u);
  // The first section receives the strings of both objects, with "hello" once: 4 + 6 + 4 = 14
  // bytes. The second is left with nothing of its own and is excluded.
  EXPECT_EQ(strings[0]->size, 14u);  // "abc", "hello", "xyz"
  EXPECT_EQ(strings[1]->info_kind, 2u);
  EXPECT_TRUE(strings[1]->flags & ZAF_SECT_EXCLUDE);
  for (zaf_sect *s : {strings[2], strings[3]}) {
    EXPECT_EQ(s->info_kind, 0u);
    EXPECT_EQ(zaf_elf_section_data(s)->kind_data, nullptr);
  }
  EXPECT_NE(table_->merge_info, nullptr);

  // A section leaving merging loses the merge kind; one that was never
  // merged is an internal fault.
  elf_merge_section_removed(first, strings[0]);
  EXPECT_EQ(strings[0]->info_kind, 0u);
  EXPECT_TRUE(recorded_assertions.empty());
  // The kind is already 0 after the first call, so this second removal must record exactly one
  // assertion.
  elf_merge_section_removed(first, strings[0]);
  ASSERT_EQ(recorded_assertions.size(), 1u);
  EXPECT_NE(recorded_assertions[0].find("elflink"), std::string::npos);

  // Only ELF tables hold merge chains; without one nothing is merged.
  zaf_link_params generic = params_;
  generic.symtab = nullptr;
  strings[0]->info_kind = 0;
  // A missing ELF table is no error: the call returns true and leaves the section unmerged.
  EXPECT_TRUE(_zaf_elf_link_merge_sections(out_.get(), &generic));
  EXPECT_EQ(strings[0]->info_kind, 0u);
}

// The link steps merge the objects' strings: the output holds each string
// once.
TEST_F(ElfLinkHooks, LinkStepsMergeStrings) {
  zt::file_ptr linked = zt::new_output_object(dir_, "linked");
  ASSERT_TRUE(linked);
  std::vector<zaf_file *> files;
  for (const char *strings : {"abc\0hello", "hello\0xyz"}) {
    // The ten bytes taken from the literal already include its closing NUL, so the one added here
    // puts an empty string at the end of an 11-byte section. The merged size is still 14, so the
    // empty string takes no byte of its own.
    zaf_file *f = input(strings_object(std::string(strings, 10) + '\0'));
    ASSERT_NE(f, nullptr);
    files.push_back(f);
  }
  // input() chained the files into the fixture's own link. The link steps get them through the
  // vector instead, so the fixture's chain is emptied.
  params_.first_input = nullptr;
  link_steps::settings how;
  how.exit_on_fatal = false;
  link_steps::session session;
  ASSERT_TRUE(link_steps::link(linked.get(), files, how, session));
  zaf_sect *merged = zaf_find_section(linked.get(), ".rodata.str1.1");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->size, 14u);
  // The path is copied first because the next line closes and frees the file. It must be closed
  // before it is read back, so that its contents are on disk.
  const std::string path = linked->path;
  linked.reset();
  std::ifstream stream(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_NE(bytes.find(std::string("abc\0hello\0xyz\0", 14)), std::string::npos);
}

// An ARM object whose .text and .data have one REL relocation each, at
// 0x4 and 0x8.
std::string relocated_object() {
  // Sections are added before those that refer to them, because the returned index goes into the
  // link and info fields of the later ones.
  zt::elf32_builder b;
  const uint32_t text = b.add(".text", 1, 0x6, std::string(8, '\0'), 0, 0, 4);
  const uint32_t data = b.add(".data", 1, 0x3, std::string(16, '\0'), 0, 0, 4);
  const uint32_t strtab = b.add(".strtab", 3, 0, std::string("\0x\0", 3));
  // The first 16 bytes are the null symbol that ELF requires. The second symbol is the global "x",
  // with its name at offset 1 of .strtab, defined at 0 in .text.
  std::string symbols(16, '\0');
  symbols += b.u32(1) + b.u32(0) + b.u32(0) + std::string{0x10, 0} + b.u16(text);
  const uint32_t symtab = b.add(".symtab", 2, 0, symbols, strtab, 1, 4, 16);
  // Each relocation is an offset and an info word: symbol 1 in the upper bits and type 2 in the
  // low byte. The section links to the symbol table and its info field names the section it
  // applies to.
  b.add(".rel.text", 9, 0x40, b.u32(0x4) + b.u32((1u << 8) | 2), symtab, text, 4, 8);
  b.add(".rel.data", 9, 0x40, b.u32(0x8) + b.u32((1u << 8) | 2), symtab, data, 4, 8);
  return b.build();
}

std::vector<std::string> *scanned_now = nullptr;
bool scan_answer = true;

// Notes each visit as section@offset, such as .text@4. It reads the first relocation without a
// count, so it must be called for sections that have at least one. The return value tells the walk
// whether to go on.
bool record_scan(zaf_file *, zaf_link_params *, zaf_sect *section, const elf_rel_rec *relocs) {
  scanned_now->push_back(std::string(section->name) + "@" + std::to_string(relocs[0].offset));
  return scan_answer;
}

// Each row spoils one condition on the section, the file or the link and lists which sections the
// scan still reaches. The unchanged row first proves that both are reached.
TEST_F(ElfLinkHooks, RelocationScanFilters) {
  std::vector<std::string> scanned;
  scanned_now = &scanned;
  zaf_file *in = input(relocated_object());
  ASSERT_NE(in, nullptr);
  zaf_sect *text = zaf_find_section(in, ".text");
  zaf_sect *data = zaf_find_section(in, ".data");
  ASSERT_TRUE(text && data);
  ASSERT_EQ(data->reloc_count, 1u);
  const zaf_target_ops *arm = out_->target;
  const std::vector<std::string> both{".text@4", ".data@8"}, text_only{".text@4"}, none{};
  // change is a plain function pointer, so its lambdas cannot capture; everything they alter
  // arrives as an argument.
  struct row {
    const char *what;
    void (*change)(zaf_link_params *params, zaf_file *in, zaf_sect *data);
    std::vector<std::string> expected;
  } rows[] = {
      {"all", [](zaf_link_params *, zaf_file *, zaf_sect *) {}, both},
      {"excluded", [](zaf_link_params *, zaf_file *, zaf_sect *d) { d->flags |= ZAF_SECT_EXCLUDE; }, text_only},
      {"not allocated", [](zaf_link_params *, zaf_file *, zaf_sect *d) { d->flags &= ~ZAF_SECT_ALLOC; }, text_only},
      {"no relocations", [](zaf_link_params *, zaf_file *, zaf_sect *d) { d->flags &= ~ZAF_SECT_RELOC; }, text_only},
      {"absolute output",
       [](zaf_link_params *, zaf_file *, zaf_sect *d) { d->output_section = &zaf_abs_section; }, text_only},
      {"debugging kept", [](zaf_link_params *, zaf_file *, zaf_sect *d) { d->flags |= ZAF_SECT_DEBUG; }, both},
      {"debugging stripped",
       [](zaf_link_params *p, zaf_file *, zaf_sect *d) {
         // The debug flag alone does not stop the scan, as the row before shows; it takes
         // stripping as well.
         d->flags |= ZAF_SECT_DEBUG;
         p->strip = 1;
       },
       text_only},
      {"shared library", [](zaf_link_params *, zaf_file *f, zaf_sect *) { f->flags |= ZAF_FILE_DYNAMIC; }, none},
      {"other target id", [](zaf_link_params *, zaf_file *f, zaf_sect *) { zaf_elf_data(f)->target_id ^= 1; }, none},
      {"incompatible output",
       [](zaf_link_params *p, zaf_file *, zaf_sect *) { p->output->target = &zaf_elf32_bigarm_vec; }, none},
      {"generic table", [](zaf_link_params *p, zaf_file *, zaf_sect *) { p->symtab->kind = 0; }, none},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t text_flags = text->flags, data_flags = data->flags, file_flags = in->flags;
    const uint8_t target_id = zaf_elf_data(in)->target_id;
    // The copy keeps a change such as strip inside its row. The output and the table are shared
    // through pointers, however, so their target and kind have to be restored by hand at the end
    // of the loop.
    zaf_link_params params = params_;
    r.change(&params, in, data);
    scanned.clear();
    // Skipping sections is not a failure: the walk returns true even when nothing was scanned.
    EXPECT_TRUE(zaf_elf_link_iterate_relocs(in, &params, record_scan));
    EXPECT_EQ(scanned, r.expected);
    text->flags = text_flags;
    data->flags = data_flags;
    data->output_section = nullptr;
    in->flags = file_flags;
    zaf_elf_data(in)->target_id = target_id;
    out_->target = arm;
    table_->kind = 1;
  }
  // A failing scan stops the walk.
  scan_answer = false;
  scanned.clear();
  EXPECT_FALSE(zaf_elf_link_iterate_relocs(in, &params_, record_scan));
  // .text is visited first and its scan fails, so .data must not be reached.
  EXPECT_EQ(scanned, text_only);
  // The answer is a global and outlives this test, so it is set back to true.
  scan_answer = true;
  // The vector slot: the ARM backend has no relocation check of its own yet.
  EXPECT_TRUE(in->target->check_link_relocs(in, &params_));
  // Relocations kept in memory stay with their section.
  params_.keep_memory = 1;
  params_.cache_limit = -1;
  scanned.clear();
  // With keep_memory set, the relocations read for the scan are left in link_relocs of each
  // section, as the checks below show.
  EXPECT_TRUE(zaf_elf_link_iterate_relocs(in, &params_, record_scan));
  EXPECT_EQ(scanned, both);
  EXPECT_NE(zaf_elf_section_data(text)->link_relocs, nullptr);
  EXPECT_NE(zaf_elf_section_data(data)->link_relocs, nullptr);
  // The list is a local of this test, so the global must not go on pointing at it.
  scanned_now = nullptr;
}

// ---- VxWorks ----------------------------------------------------------------------------------

class ElfLinkVxworks : public ElfLinkHooks {
 protected:
  // The constructor runs before SetUp, which is when the vector is applied to the output.
  ElfLinkVxworks() { vector_ = &zaf_elf32_littlearm_vxworks_vec; }
};

TEST_F(ElfLinkVxworks, GotSymbolBecomesDynamic) {
  ASSERT_EQ(table_->target_os, 2u);
  zaf_sect *got_section = zaf_new_section(out_.get(), ".got");
  ASSERT_NE(got_section, nullptr);
  elf_link_sym *got = entry("_GLOBAL_OFFSET_TABLE_");
  elf_link_kind(got) = ZAF_LINK_ENTRY_DEFINED;
  // The GOT symbol starts as a hidden, regularly defined symbol, the state the hook has to undo
  // before the symbol can be exported.
  got->u.def.section = got_section;
  got->other = 2;  // hidden
  got->elf_flags[0] = ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR;
  table_->got_symbol = got;
  // Taken before the call, because the new symbol gets the old count as its index: with a count of
  // 1 it becomes number 1 and the count rises to 2.
  const uint64_t count = table_->dynsym_count;
  params_.output_kind = ZAF_LINK_SHARED;
  zaf_sect *made = nullptr;
  ASSERT_TRUE(zaf_elf_vxworks_create_dynamic_sections(out_.get(), &params_, &made));
  EXPECT_EQ(got->other & 3, 0);
  EXPECT_EQ(got->elf_flags[0] & (ELF_LINK_DEF_REGULAR | ELF_LINK_REF_REGULAR), 0);
  // A real dynamic symbol: numbered, its name in .dynstr.
  EXPECT_EQ(got->dyn_index, static_cast<int64_t>(count));
  EXPECT_EQ(table_->dynsym_count, count + 1);
  ASSERT_NE(table_->dynstr, nullptr);
}

TEST_F(ElfLinkVxworks, TlsTagsFollowTheStandardOnes) {
  zaf_sect *dynamic = zaf_new_section(out_.get(), ".dynamic");
  ASSERT_NE(dynamic, nullptr);
  // The TLS tags describe this section, so it has to exist before the tags are added.
  ASSERT_NE(zaf_new_section(out_.get(), ".tls_vars"), nullptr);
  table_->dynamic = dynamic;
  table_->dynamic_sections_created = true;
  params_.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  ASSERT_TRUE(zaf_elf_vxworks_add_dynamic_tags(out_.get(), &params_, true));
  std::vector<uint32_t> tags;
  // A 32-bit dynamic entry is 8 bytes, a 4-byte tag and a 4-byte value. The tag is put together
  // byte by byte in little-endian order, so the test does not depend on the host; the bound keeps
  // a partial entry from being read.
  for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8) {
    const unsigned char *p = dynamic->contents + at;
    tags.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
  }
  // DT_DEBUG, DT_RELA, DT_RELASZ, DT_RELAENT, then the TLS variables' tags.
  EXPECT_EQ(tags, (std::vector<uint32_t>{21, 7, 8, 9, 0x60000012, 0x60000013}));

  // Another system's table adds no TLS tags.
  dynamic->size = 0;
  table_->target_os = 0;
  ASSERT_TRUE(zaf_elf_vxworks_add_dynamic_tags(out_.get(), &params_, false));
  EXPECT_EQ(dynamic->size, 8u);
}

}  // namespace

// The services of the ELF link around .dynamic: appending tags, needed
// libraries, the standard tags, copy-relocated symbols, whether a symbol
// can be preempted or is referenced locally, dropping empty dynamic
// relocation sections, the stack-size symbol, the TLS and index sections.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/zaf/link/link_inputs.h"
#include "zaf/elf/link/elflink.h"

namespace {

using tag_list = std::vector<std::pair<int64_t, uint64_t>>;

// The tests build small ARM links in memory, call a link service directly and compare what it left
// in the link table, the section lists, .dynamic or the recorded messages with literal
// expectations. The fixture's start makes a holder input, an output and the output's link table,
// and start_dynamic also puts the dynamic sections into the holder; one of them has to run before
// the helpers that make symbols, make output sections or decode tags. Many tests walk a table of
// rows, starting a new link per row where the service leaves state behind and sharing one link
// where fresh symbol names are enough. Message lists are shared by the whole program, so they are
// cleared before a comparison that counts on an exact list.
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;

// Holds one link at a time. Symbols and sections taken from table_ or out_ belong to the current
// link, so pointers kept from before another start must not be used after it.
class ElfLinkServices : public zt::assertion_test {
 protected:
  void SetUp() override {
    assertion_test::SetUp();
    // The list is global and would otherwise still hold the messages of the test that ran before.
    zt::callback_messages.clear();
  }
  // A new ARM object.
  zt::file_ptr file() { return zt::new_output_object(dir_, "f" + std::to_string(serial_++)); }
  // A fresh ARM link table over a new output, with a holder input.
  void start(uint32_t kind) {
    // The old output goes first. Its table owns the holder's .dynamic contents, so assigning in_
    // while the old output was still open would close the holder too early.
    out_.reset();
    in_ = file();
    out_ = file();
    ASSERT_TRUE(in_ && out_);
    // Options set by an earlier row or an earlier start, such as symbolic or stack_size, must not
    // reach the new link, so all parameters go back to zero before the few needed ones are set.
    params_ = {};
    params_.output = out_.get();
    params_.output_kind = kind;
    params_.callbacks = &zt::recording_callbacks;
    params_.first_input = in_.get();
    // The table comes from the output target's own constructor, which is what makes the downcast
    // to the ELF table below valid.
    params_.symtab = out_->target->new_link_table(out_.get());
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
  }
  // The same with the dynamic sections made in the holder.
  void start_dynamic(uint32_t kind) {
    start(kind);
    // The sections are made in the holder, not in the output, so a test that needs them mapped has
    // to set their output_section itself.
    ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(in_.get(), &params_));
  }
  // Finds the symbol or makes it if the name is new. The result is used without a null check, and
  // a test that wants an untouched symbol has to pass a name it has not used yet in this link.
  elf_link_sym *entry(const std::string &name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name.c_str(), true, true, false));
  }
  // A shared library's definition.
  elf_link_sym *defined(const std::string &name, zaf_sect *section, uint64_t value, uint64_t size) {
    elf_link_sym *e = entry(name);
    // The kind selects the live member of the union u, so it is set together with the u.def
    // fields.
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = section;
    e->u.def.value = value;
    e->size = size;
    // This replaces the whole first flag byte, so the symbol counts as defined by a library and
    // not by a regular object.
    e->elf_flags[0] = ELF_LINK_DEF_DYNAMIC;
    return e;
  }
  // The (tag, value) entries of .dynamic (little-endian ELF32).
  tag_list tags() const {
    tag_list out;
    const zaf_sect *dynamic = table_->dynamic;
    // Joins four bytes, lowest first, whatever the byte order of the host: 34 12 00 00 reads as
    // 0x1234.
    auto word = [dynamic](uint64_t at) {
      const unsigned char *p = dynamic->contents + at;
      return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    // An entry is eight bytes, the tag and then the value. An empty section gives an empty list,
    // and a tail shorter than eight bytes is not read. The tag is taken as signed and the value as
    // unsigned, so 0xffffffff stays 4294967295.
    for (uint64_t at = 0; at + 8 <= dynamic->size; at += 8)
      out.emplace_back(static_cast<int32_t>(word(at)), word(at + 4));
    return out;
  }
  // Returns null if the section cannot be made, so callers assert on the result. Sections stand in
  // the output in the order of these calls, and several tests depend on that order.
  zaf_sect *output_section(const char *name, uint32_t flags, uint64_t size = 0) {
    zaf_sect *s = zaf_new_section_flags(out_.get(), name, flags);
    if (s) s->size = size;
    return s;
  }

  // Members are destroyed in reverse order, so standing first keeps the directory until both files
  // in it are closed.
  zt::temp_dir dir_;
  // Goes on counting across starts, so a file made later in a test does not take the path of an
  // earlier one.
  int serial_ = 0;
  zt::file_ptr in_;   // closed after the output, whose table owns
  zt::file_ptr out_;  // the holder's .dynamic contents
  zaf_link_params params_{};
  // The same object as params_.symtab under its ELF type. It is replaced by each start.
  elf_link_symtab *table_ = nullptr;
};

// Without .dynamic nothing is written: the assertion is reported and the
// call fails.  With it each entry goes at the end; DT_REL is noted.
TEST_F(ElfLinkServices, PushesTagsOnlyIntoDynamic) {
  start(ZAF_LINK_SHARED);
  EXPECT_FALSE(zaf_elf_link_push_dynamic_tag(&params_, 1, 2));
  ASSERT_EQ(zt::recorded_assertions.size(), 1u);
  // A fragment is enough here, so the rest of the assertion's text may change.
  EXPECT_NE(zt::recorded_assertions[0].find("elflink"), std::string::npos) << zt::recorded_assertions[0];

  start_dynamic(ZAF_LINK_SHARED);
  EXPECT_FALSE(table_->rel_tag_added);
  ASSERT_TRUE(zaf_elf_link_push_dynamic_tag(&params_, 17, 0x1234));
  // A tag and a value that use all four bytes show that neither word is cut short, and the second
  // push must leave the DT_REL note from the first in place.
  ASSERT_TRUE(zaf_elf_link_push_dynamic_tag(&params_, 0x6ffffffb, 0xffffffff));
  EXPECT_TRUE(table_->rel_tag_added);
  EXPECT_EQ(tags(), (tag_list{{17, 0x1234}, {0x6ffffffb, 0xffffffff}}));
  // Starting again did not clear the recorded assertions, so a count still at one means that the
  // two good pushes reported nothing.
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
}

// A library's name is needed once: a second library of the same name gets
// 1 and adds nothing; a name already in .dynstr for another reason still
// gets its tag.
TEST_F(ElfLinkServices, AddsEachNeededNameOnce) {
  start(ZAF_LINK_SHARED);
  zt::file_ptr again = file(), other = file(), symbol_named = file();
  ASSERT_TRUE(again && other && symbol_named);
  // Two different files carry the same library name; the services must compare names, not files.
  zaf_elf_set_needed_name(in_.get(), "libx.so");
  zaf_elf_set_needed_name(again.get(), "libx.so");
  zaf_elf_set_needed_name(other.get(), "liby.so");
  zaf_elf_set_needed_name(symbol_named.get(), "libz.so");
  EXPECT_EQ(zaf_elf_link_add_needed_tag(in_.get(), &params_), 0);
  // The link was started without dynamic sections, so the first needed tag had to create them, and
  // .dynstr with them.
  EXPECT_TRUE(table_->dynamic_sections_created);
  EXPECT_EQ(zaf_elf_link_add_needed_tag(again.get(), &params_), 1);
  EXPECT_EQ(zaf_elf_link_add_needed_tag(other.get(), &params_), 0);
  // The name enters the pool before its library is seen. Finding it there is therefore no proof of
  // an existing tag, and the next call must still return 0 and add one.
  const uint64_t z = zaf_elf_strpool_add(table_->dynstr, "libz.so", false);
  EXPECT_EQ(zaf_elf_link_add_needed_tag(symbol_named.get(), &params_), 0);

  const tag_list t = tags();
  ASSERT_EQ(t.size(), 3u);
  std::vector<std::string> names;
  for (const auto &[tag, value] : t) {
    EXPECT_EQ(tag, 1);
    // The value of the tag is an index into the string pool's array here, not a byte offset into
    // .dynstr.
    names.push_back(table_->dynstr->array[value]->key);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libx.so", "liby.so", "libz.so"}));
  // Two calls asked for libx.so, yet one reference is left: the duplicate must give back any
  // reference it took, or the count would no longer match the tags.
  EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, t[0].second), 1u);
  EXPECT_EQ(t[2].second, z);
  // One reference comes from the direct add above and one from the needed tag, which reuses the
  // same pool entry.
  EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, z), 2u);
}

// The standard tags in their order, by output, PLT contents, forced tags,
// TLS descriptors, dynamic relocations and text relocations.
TEST_F(ElfLinkServices, AddsTheStandardTags) {
  // The rows separate the causes. An executable or PIE gets tag 21 first. Tag 3 follows from PLT
  // contents or force_pltgot, and tags 2, 20 and 23 from PLT relocations or force_jmprel: sizes 0
  // and 8 give the last three without tag 3, while the forced row gives all four with both sizes
  // zero.
  struct row {
    const char *what;
    uint32_t kind;
    bool force_pltgot, force_jmprel;
    uint64_t plt_size, rel_plt_size;
    bool tlsdesc, need_relocs, textrel, ifunc;
    tag_list expected;
    const char *message;
  } rows[] = {
      {"shared, nothing", ZAF_LINK_SHARED, false, false, 0, 0, false, false, false, false, {}, nullptr},
      {"executable", ZAF_LINK_FIXED_EXECUTABLE, false, false, 0, 0, false, false, false, false, {{21, 0}}, nullptr},
      {"pie with a PLT", ZAF_LINK_PIE, false, false, 16, 8, false, false, false, false,
       {{21, 0}, {3, 0}, {2, 0}, {20, 17}, {23, 0}}, nullptr},
      {"PLT relocations alone", ZAF_LINK_SHARED, false, false, 0, 8, false, false, false, false,
       {{2, 0}, {20, 17}, {23, 0}}, nullptr},
      {"forced", ZAF_LINK_SHARED, true, true, 0, 0, false, false, false, false,
       {{3, 0}, {2, 0}, {20, 17}, {23, 0}}, nullptr},
      {"descriptors and relocations", ZAF_LINK_SHARED, false, false, 0, 0, true, true, false, false,
       {{0x6ffffef6, 0}, {0x6ffffef7, 0}, {17, 0}, {18, 0}, {19, 8}}, nullptr},
      {"text relocations", ZAF_LINK_SHARED, false, false, 0, 0, false, false, true, false, {{22, 0}}, nullptr},
      {"ifunc, shared", ZAF_LINK_SHARED, false, false, 0, 0, false, false, true, true, {{22, 0}},
       "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; recompile with "
       "-fPIC\n"},
      {"ifunc, pie", ZAF_LINK_PIE, false, false, 0, 0, false, false, true, true, {{21, 0}, {22, 0}},
       "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; recompile with "
       "-fPIE\n"},
      {"ifunc without text relocations", ZAF_LINK_SHARED, false, false, 0, 0, false, false, false, true, {},
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // Tags are appended, so each row needs an empty .dynamic; on a shared table the lists would
    // pile up.
    start_dynamic(r.kind);
    zt::callback_messages.clear();
    table_->force_pltgot = r.force_pltgot;
    table_->force_jmprel = r.force_jmprel;
    table_->plt->size = r.plt_size;
    table_->rel_plt->size = r.rel_plt_size;
    table_->tlsdesc_plt = r.tlsdesc;
    table_->ifunc_in_readonly = r.ifunc;
    // Flag 4 is what marks text relocations. The ifunc setting adds no tag of its own: it causes
    // the warning only together with this flag, and the advice then ends in -fPIC for a shared
    // library and -fPIE for a PIE.
    params_.dt_flags = r.textrel ? 4 : 0;
    ASSERT_TRUE(zaf_elf_link_add_std_dynamic_tags(out_.get(), &params_, r.need_relocs));
    EXPECT_EQ(tags(), r.expected);
    // The note must follow tag 17 exactly, so rows without dynamic relocations also check that it
    // stays clear.
    EXPECT_EQ(table_->rel_tag_added, r.need_relocs);
    // The whole list is compared, so a row with no message also requires silence.
    EXPECT_EQ(zt::callback_messages, r.message ? std::vector<std::string>{r.message} : std::vector<std::string>{});
  }
  // Before the dynamic sections exist there is nothing to add to.
  start(ZAF_LINK_FIXED_EXECUTABLE);
  // Unlike a direct push, which fails without .dynamic, this call succeeds and does nothing, even
  // for an executable that would otherwise get tag 21.
  EXPECT_TRUE(zaf_elf_link_add_std_dynamic_tags(out_.get(), &params_, true));
  EXPECT_EQ(table_->dynamic, nullptr);
}

// Copied variables go to the end of .dynbss at the alignment their value
// allows; a size that cannot be aligned or grown fails and moves nothing.
TEST_F(ElfLinkServices, PlacesCopiedSymbols) {
  start_dynamic(ZAF_LINK_FIXED_EXECUTABLE);
  zt::file_ptr lib = file();
  ASSERT_TRUE(lib);
  lib->flags |= ZAF_FILE_DYNAMIC;
  zaf_sect *data = zaf_new_section_flags(lib.get(), ".data", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_DATA);
  ASSERT_NE(data, nullptr);
  // Caps the alignment that a symbol's value can suggest at 2^3 bytes.
  data->align_power = 3;
  zaf_sect *dynbss = table_->dynbss;
  ASSERT_NE(dynbss, nullptr);
  // An odd starting size makes the first symbol show the rounding.
  dynbss->size = 3;
  // The alignment is the number of low zero bits of the value, capped by the section's. Value 4
  // gives power 2: the size 3 rounds up to 4, and 6 more bytes end at 10. Value 0x10 would give 4
  // but is capped at 3, so 10 becomes 16 and the end 24. Value 1 needs no rounding, and 0x22 gives
  // 1, moving 25 to 26. The power of .dynbss can rise but does not fall again.
  struct row {
    uint64_t value, size;
    uint64_t offset, end;
    uint32_t align;
  } rows[] = {{4, 6, 4, 10, 2}, {0x10, 8, 16, 24, 3}, {1, 1, 24, 25, 3}, {0x22, 2, 26, 28, 3}};
  // Counts on through both loops, so each row defines a symbol that no earlier row has moved.
  int n = 0;
  for (const row &r : rows) {
    elf_link_sym *e = defined("v" + std::to_string(n++), data, r.value, r.size);
    ASSERT_TRUE(zaf_elf_link_place_copy_symbol(&params_, e, dynbss)) << r.value;
    EXPECT_EQ(e->u.def.section, dynbss);
    EXPECT_EQ(e->u.def.value, r.offset) << r.value;
    EXPECT_EQ(dynbss->size, r.end) << r.value;
    // This is the alignment of the section so far, so the last two rows keep the 3 reached by the
    // second.
    EXPECT_EQ(dynbss->align_power, r.align) << r.value;
  }
  EXPECT_EQ(zt::callback_messages, std::vector<std::string>{});

  // Value 8 asks for eight-byte alignment. In the first case rounding UINT64_MAX - 2 up to a
  // multiple of 8 wraps to zero. In the second the start is already such a multiple, but adding 16
  // bytes wraps to 8. The two cases thus fail at different steps.
  struct bad {
    uint64_t dynbss_size, value, size;
  } bads[] = {{UINT64_MAX - 2, 8, 1}, {UINT64_MAX - 7, 8, 16}};
  for (const bad &b : bads) {
    elf_link_sym *e = defined("big" + std::to_string(n++), data, b.value, b.size);
    dynbss->size = b.dynbss_size;
    EXPECT_FALSE(zaf_elf_link_place_copy_symbol(&params_, e, dynbss));
    // Both the symbol and the section size must be untouched after a failure, so the overflow has
    // to be found before either is written.
    EXPECT_EQ(e->u.def.section, data);
    EXPECT_EQ(dynbss->size, b.dynbss_size);
  }
}

// Copying a protected (or hidden) variable of a writable section is
// reported unless the link says external protected data is safe.
TEST_F(ElfLinkServices, WarnsAboutCopiedProtectedData) {
  start_dynamic(ZAF_LINK_FIXED_EXECUTABLE);
  zt::file_ptr lib = file();
  ASSERT_TRUE(lib);
  lib->flags |= ZAF_FILE_DYNAMIC;
  zaf_sect *rw = zaf_new_section_flags(lib.get(), ".data", ZAF_SECT_ALLOC);
  zaf_sect *ro = zaf_new_section_flags(lib.get(), ".rodata", ZAF_SECT_ALLOC | ZAF_SECT_READONLY);
  ASSERT_TRUE(rw && ro);
  // Visibility 3 is protected, 2 hidden and 0 default. The setting -1 means unset and warns just
  // as 0 does; 1 alone silences the message. A read-only section gives no warning, as the copy
  // cannot drift from an original that nobody writes.
  struct row {
    uint8_t visibility;
    bool readonly;
    int32_t extern_protected_data;
    bool reported;
  } rows[] = {{3, false, 0, true}, {3, false, -1, true}, {2, false, 0, true}, {3, false, 1, false},
              {3, true, 0, false}, {0, false, 0, false}};
  int n = 0;
  for (const row &r : rows) {
    zt::callback_messages.clear();
    const std::string name = "p" + std::to_string(n++);
    elf_link_sym *e = defined(name, r.readonly ? ro : rw, 0, 4);
    e->other = r.visibility;
    params_.extern_protected_data = r.extern_protected_data;
    // The warning does not make the call fail: the symbol is placed in the reported rows as well.
    ASSERT_TRUE(zaf_elf_link_place_copy_symbol(&params_, e, table_->dynbss));
    const std::vector<std::string> expected = {"%P: copy reloc against protected `" + name + "' is dangerous\n"};
    EXPECT_EQ(zt::callback_messages, r.reported ? expected : std::vector<std::string>{}) << name;
  }
}

// Whether a definition can be preempted, and whether references to it
// bind within the output, by output, visibility, binding options and who
// defined it; the last two columns ask with the protected-symbol rule.
TEST_F(ElfLinkServices, AnswersPreemptionAndLocalReference) {
  // One table serves all rows, since each row takes new symbol names and sets the options it
  // depends on again.
  start(ZAF_LINK_SHARED);
  // converted_common is a defined entry with neither the regular nor the dynamic definition flag;
  // indirect is an entry that leads to a regular definition.
  enum who : uint8_t { regular, shared_lib, converted_common, undefined, indirect };
  // The two answers are mostly opposites, but not for protected symbols. A protected function is
  // not preemptible by the plain question and not local either; passing true turns both answers to
  // true. Protected data with extern_protected_data at 1 stays non-preemptible both ways and is
  // local only when true is passed. Indirect extern access makes the protected function local both
  // ways.
  struct row {
    const char *what;
    uint32_t kind;
    who by;
    uint8_t visibility;
    uint8_t type;
    bool dynamic_index, forced_local, symbolic, unique, start_stop, dynamic_list, listed;
    int32_t extern_protected_data, indirect_extern_access;
    bool preempt, preempt_nlp, local, local_lp;
  } rows[] = {
      {"shared default", ZAF_LINK_SHARED, regular, 0, STT_OBJECT, true, false, false, false, false, false, false, 0,
       0, true, true, false, false},
      {"shared symbolic", ZAF_LINK_SHARED, regular, 0, STT_FUNC, true, false, true, false, false, false, false, 0, 0,
       false, false, true, true},
      {"symbolic unique global", ZAF_LINK_SHARED, regular, 0, STT_OBJECT, true, false, true, true, false, false,
       false, 0, 0, true, true, false, false},
      {"start/stop", ZAF_LINK_SHARED, regular, 0, STT_NOTYPE, true, false, false, false, true, false, false, 0, 0,
       false, false, true, true},
      {"dynamic list leaves out", ZAF_LINK_SHARED, converted_common, 0, STT_OBJECT, true, false, false, false,
       false, true, false, 0, 0, false, false, true, true},
      {"dynamic list names", ZAF_LINK_SHARED, converted_common, 0, STT_OBJECT, true, false, false, false, false,
       true, true, 0, 0, true, true, false, false},
      {"executable", ZAF_LINK_FIXED_EXECUTABLE, regular, 0, STT_OBJECT, true, false, false, false, false, false,
       false, 0, 0, false, false, true, true},
      {"pie", ZAF_LINK_PIE, regular, 0, STT_FUNC, true, false, false, false, false, false, false, 0, 0, false,
       false, true, true},
      {"no dynamic index", ZAF_LINK_SHARED, regular, 0, STT_OBJECT, false, false, false, false, false, false, false,
       0, 0, false, false, true, true},
      {"forced local", ZAF_LINK_SHARED, regular, 0, STT_OBJECT, true, true, false, false, false, false, false, 0, 0,
       false, false, true, true},
      {"hidden", ZAF_LINK_SHARED, regular, 2, STT_OBJECT, true, false, false, false, false, false, false, 0, 0,
       false, false, true, true},
      {"internal undefined", ZAF_LINK_SHARED, undefined, 1, STT_OBJECT, true, false, false, false, false, false,
       false, 0, 0, false, false, true, true},
      {"protected data", ZAF_LINK_SHARED, regular, 3, STT_OBJECT, true, false, false, false, false, false, false, 0,
       0, false, false, true, true},
      {"protected data, extern on", ZAF_LINK_SHARED, regular, 3, STT_OBJECT, true, false, false, false, false,
       false, false, 1, 0, false, false, false, true},
      {"protected data, unset", ZAF_LINK_SHARED, regular, 3, STT_OBJECT, true, false, false, false, false, false,
       false, -1, 0, false, false, true, true},
      {"protected function", ZAF_LINK_SHARED, regular, 3, STT_FUNC, true, false, false, false, false, false, false,
       0, 0, false, true, false, true},
      {"protected function, indirect extern access", ZAF_LINK_SHARED, regular, 3, STT_FUNC, true, false, false,
       false, false, false, false, 0, 1, false, true, true, true},
      {"defined by a library", ZAF_LINK_SHARED, shared_lib, 0, STT_OBJECT, true, false, false, false, false, false,
       false, 0, 0, true, true, false, false},
      {"undefined", ZAF_LINK_FIXED_EXECUTABLE, undefined, 0, STT_FUNC, true, false, false, false, false, false,
       false, 0, 0, true, true, false, false},
      {"indirect to a default definition", ZAF_LINK_SHARED, indirect, 0, STT_OBJECT, true, false, false, false,
       false, false, false, 0, 0, true, true, false, false},
  };
  zaf_sect *text = zaf_new_section(out_.get(), ".text");
  ASSERT_NE(text, nullptr);
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    elf_link_sym *e = entry("s" + std::to_string(n++));
    // The properties are put on the symbol at the end of the link. Preemption is asked through the
    // indirect entry and has to follow it, while local reference is asked of the target itself.
    elf_link_sym *target = e;
    if (r.by == indirect) {
      target = entry("s" + std::to_string(n++));
      elf_link_kind(e) = ZAF_LINK_ENTRY_INDIRECT;
      e->u.indirect.link = target;
    }
    elf_link_kind(target) = r.by == undefined ? ZAF_LINK_ENTRY_UNDEFINED : ZAF_LINK_ENTRY_DEFINED;
    // An undefined entry uses another member of the union, so u.def must stay unwritten for it.
    if (r.by != undefined) target->u.def.section = text;
    if (r.by == regular || r.by == indirect) target->elf_flags[0] = ELF_LINK_DEF_REGULAR;
    if (r.by == shared_lib) target->elf_flags[0] = ELF_LINK_DEF_DYNAMIC;
    target->other = r.visibility;
    target->type = r.type;
    // -1 means that the symbol has no dynamic index, which is enough to make a default definition
    // in a shared library local.
    target->dyn_index = r.dynamic_index ? 1 : -1;
    target->elf_flags[1] = static_cast<uint8_t>((r.forced_local ? ELF_LINK_FORCED_LOCAL : 0) |
                                                (r.listed ? ELF_LINK_DYNAMIC : 0));
    target->elf_flags[2] =
        static_cast<uint8_t>((r.unique ? ELF_LINK_UNIQUE_GLOBAL : 0) | (r.start_stop ? ELF_LINK_START_STOP : 0));
    params_.output_kind = r.kind;
    params_.symbolic = r.symbolic;
    params_.dynamic_list = r.dynamic_list;
    params_.extern_protected_data = r.extern_protected_data;
    params_.indirect_extern_access = r.indirect_extern_access;
    // The services read kind, flags and options at the time of the call, so everything above must
    // be set before these four questions.
    EXPECT_EQ(zaf_elf_link_sym_is_preemptible(e, &params_, false), r.preempt);
    EXPECT_EQ(zaf_elf_link_sym_is_preemptible(e, &params_, true), r.preempt_nlp);
    EXPECT_EQ(zaf_elf_link_sym_is_local_ref(target, &params_, false), r.local);
    EXPECT_EQ(zaf_elf_link_sym_is_local_ref(target, &params_, true), r.local_lp);
  }
  // A null symbol is accepted and counts as bound within the output. The options are still those
  // of the last row, a shared library, where a default definition is preemptible.
  EXPECT_FALSE(zaf_elf_link_sym_is_preemptible(nullptr, &params_, false));
  EXPECT_TRUE(zaf_elf_link_sym_is_local_ref(nullptr, &params_, false));

  // Outside ELF tables a protected definition is never preempted and
  // always referenced locally.
  zaf_link_params generic{};
  generic.output = in_.get();
  generic.output_kind = ZAF_LINK_SHARED;
  generic.symtab = _zaf_generic_link_symtab_new(in_.get());
  ASSERT_NE(generic.symtab, nullptr);
  // Has the same properties as the protected function row, which answered true and false to these
  // two questions, so the different answers below come from the kind of table alone.
  elf_link_sym loose{};
  elf_link_kind(&loose) = ZAF_LINK_ENTRY_DEFINED;
  loose.elf_flags[0] = ELF_LINK_DEF_REGULAR;
  loose.dyn_index = 1;
  loose.other = 3;
  loose.type = STT_FUNC;
  EXPECT_FALSE(zaf_elf_link_sym_is_preemptible(&loose, &generic, true));
  EXPECT_TRUE(zaf_elf_link_sym_is_local_ref(&loose, &generic, false));
  // This table was made on the holder and is not the fixture's own, so it is released here by its
  // own function while the holder is still open.
  generic.symtab->free_fn(in_.get());
}

// Only a weak undefined symbol of a position-independent executable is
// made dynamic.
TEST_F(ElfLinkServices, MakesUndefinedWeakSymbolsOfPiesDynamic) {
  // Each failing row differs from the first in one thing, the output kind or the entry kind, so
  // both conditions are shown to be needed.
  struct row {
    uint32_t kind;
    uint8_t entry_kind;
    bool dynamic;
  } rows[] = {{ZAF_LINK_PIE, ZAF_LINK_ENTRY_WEAK_UNDEFINED, true},
              {ZAF_LINK_FIXED_EXECUTABLE, ZAF_LINK_ENTRY_WEAK_UNDEFINED, false},
              {ZAF_LINK_SHARED, ZAF_LINK_ENTRY_WEAK_UNDEFINED, false},
              {ZAF_LINK_PIE, ZAF_LINK_ENTRY_UNDEFINED, false}};
  for (const row &r : rows) {
    start(r.kind);
    elf_link_sym *e = entry("w");
    elf_link_kind(e) = r.entry_kind;
    ASSERT_TRUE(zaf_elf_link_undefweak_dynamic(&params_, e));
    // A new link per row makes this the first dynamic symbol, and index 0 of an ELF symbol table
    // is the null symbol, hence 1. Nothing to do is still success, with the index left at -1.
    EXPECT_EQ(e->dyn_index, r.dynamic ? 1 : -1) << r.kind << " " << int{r.entry_kind};
  }
}

// Empty dynamic-relocation and PLT output sections leave the output; the
// PLT's tags leave .dynamic, which shrinks, and the segments are laid out
// again.  Sections with contents, and relocatable links, keep everything.
TEST_F(ElfLinkServices, DropsEmptyDynamicRelocationSections) {
  // The lists are what must remain afterwards. Tags 2, 20 and 23 leave together with an empty
  // .plt; with 16 bytes in .plt they stay, although the empty .rel.plt is dropped. Tag 3 and the
  // general relocation tags 17, 18 and 19 stay in all rows.
  struct row {
    const char *what;
    uint32_t kind;
    uint64_t plt_size;
    std::vector<std::string> sections;
    tag_list tags;
  } rows[] = {
      {"empty PLT", ZAF_LINK_SHARED, 0, {".text", ".data"}, {{3, 0}, {17, 0}, {18, 0}, {19, 8}}},
      {"PLT with entries", ZAF_LINK_SHARED, 16, {".text", ".plt", ".data"},
       {{3, 0}, {2, 0}, {20, 17}, {23, 0}, {17, 0}, {18, 0}, {19, 8}}},
      {"relocatable", ZAF_LINK_RELOCATABLE, 0, {".text", ".plt", ".rel.plt", ".rel.dyn", ".data"},
       {{3, 0}, {2, 0}, {20, 17}, {23, 0}, {17, 0}, {18, 0}, {19, 8}}},
  };
  const uint32_t alloc = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start_dynamic(ZAF_LINK_SHARED);
    // Forcing puts all seven tags into .dynamic even though the PLT is empty, so there is
    // something to remove.
    table_->force_pltgot = table_->force_jmprel = true;
    ASSERT_TRUE(zaf_elf_link_add_std_dynamic_tags(out_.get(), &params_, true));
    // The kind changes after the tags are added, so the relocatable row starts from the same full
    // .dynamic as the others.
    params_.output_kind = r.kind;
    ASSERT_NE(output_section(".text", alloc | ZAF_SECT_CODE | ZAF_SECT_READONLY, 8), nullptr);
    zaf_sect *plt = output_section(".plt", alloc | ZAF_SECT_CODE | ZAF_SECT_READONLY, r.plt_size);
    zaf_sect *rel_plt = output_section(".rel.plt", alloc | ZAF_SECT_READONLY);
    zaf_sect *rel_dyn = output_section(".rel.dyn", alloc | ZAF_SECT_READONLY);
    ASSERT_NE(output_section(".data", alloc, 4), nullptr);
    ASSERT_TRUE(plt && rel_plt && rel_dyn);
    // The service looks at sections of the holder, so these links tell it which output sections
    // belong to the PLT.
    table_->plt->output_section = plt;
    table_->rel_plt->output_section = rel_plt;
    // A map has to exist beforehand, or there would be nothing to tell a new layout from an
    // untouched one.
    ASSERT_TRUE(zaf_elf_build_segment_map(out_.get(), &params_, false));
    elf_output_data *output = zaf_elf_data(out_.get())->output;
    const elf_segment_map *before = output->segment_map;
    ASSERT_NE(before, nullptr);

    ASSERT_TRUE(zaf_elf_link_drop_empty_dyn_relocs(&params_));
    EXPECT_EQ(zt::section_names(out_.get()), r.sections);
    EXPECT_EQ(out_->section_count, r.sections.size());
    EXPECT_EQ(tags(), r.tags);
    // Removal must close the gaps and shrink the section: seven tags take 56 bytes, and the four
    // left with an empty PLT take 32.
    EXPECT_EQ(table_->dynamic->size, 8 * r.tags.size());
    // Five output sections were made, so a shorter expected list means that at least one was
    // dropped.
    const bool removed = r.sections.size() < 5;
    if (!removed) {
      EXPECT_EQ(output->segment_map, before);
      continue;
    }
    EXPECT_NE(table_->rel_plt->flags & ZAF_SECT_EXCLUDE, 0u);
    // A dropped section is pointed at the absolute section, so later code does not follow it to an
    // output section that is no longer in the list.
    EXPECT_EQ(table_->rel_plt->output_section, &zaf_abs_section);
    EXPECT_NE(rel_dyn->flags & ZAF_SECT_EXCLUDE, 0u);
    EXPECT_EQ(rel_dyn->output_section, &zaf_abs_section);
    EXPECT_EQ((table_->plt->flags & ZAF_SECT_EXCLUDE) != 0, r.plt_size == 0);
    ASSERT_NE(output->segment_map, nullptr);
    EXPECT_NE(output->segment_map, before);
    // The new segments must not name a section that has left the output, and this holds for
    // .rel.plt and .rel.dyn in both rows that get here.
    for (const elf_segment_map *m = output->segment_map; m; m = m->next)
      for (uint32_t i = 0; i < m->count; i++) {
        EXPECT_NE(m->sections[i], rel_plt);
        EXPECT_NE(m->sections[i], rel_dyn);
      }
  }
}

// The stack size comes from the option, the symbol's absolute value or
// the default; an undefined symbol is defined with it.
TEST_F(ElfLinkServices, SetsTheStackSizeSymbol) {
  // none passes a null name, whereas absent passes a name that has no entry in the table.
  enum state : uint8_t { none, absent, undefined, weak_undefined, absolute, in_section, function, library };
  // A given size of 0 means no option. The option wins over the symbol: with 0x200 given and
  // 0x4000 in the symbol the result is 0x200 and a message. A symbol in a section is reported and
  // the default 0x8000 used, while a function or a library's symbol is ignored silently.
  struct row {
    const char *what;
    state symbol;
    uint8_t type;
    int64_t given;
    int64_t size;
    const char *message;
  } rows[] = {
      {"no name", none, 0, 0, 0x8000, nullptr},
      {"not in the table", absent, 0, 0x100, 0x100, nullptr},
      {"undefined", undefined, 0, 0, 0x8000, nullptr},
      {"weak undefined, negative size", weak_undefined, 0, -5, -5, nullptr},
      {"absolute", absolute, STT_NOTYPE, 0, 0x4000, nullptr},
      {"absolute and given", absolute, STT_OBJECT, 0x200, 0x200, "%s: stack size specified and __stacksize set"},
      {"not absolute", in_section, STT_OBJECT, 0, 0x8000, "%s: __stacksize not absolute"},
      {"a function", function, STT_FUNC, 0, 0x8000, nullptr},
      {"a library's", library, STT_OBJECT, 0x300, 0x300, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(ZAF_LINK_FIXED_EXECUTABLE);
    zaf_sect *data = zaf_new_section(in_.get(), ".data");
    ASSERT_NE(data, nullptr);
    zt::recorded_messages.clear();
    params_.stack_size = r.given;
    elf_link_sym *e = nullptr;
    if (r.symbol != none && r.symbol != absent) {
      e = entry("__stacksize");
      e->type = r.type;
      if (r.symbol == undefined || r.symbol == weak_undefined) {
        elf_link_kind(e) = r.symbol == undefined ? ZAF_LINK_ENTRY_UNDEFINED : ZAF_LINK_ENTRY_WEAK_UNDEFINED;
        e->u.undef.undef_file = in_.get();
      } else {
        elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
        e->u.def.section = r.symbol == in_section ? data : &zaf_abs_section;
        // All defined symbols get this value, so a result of 0x4000 shows that the symbol was
        // really used; the default and the options differ from it.
        e->u.def.value = 0x4000;
        e->elf_flags[0] = r.symbol == library ? ELF_LINK_DEF_DYNAMIC : ELF_LINK_DEF_REGULAR;
      }
    }
    ASSERT_TRUE(zaf_elf_link_set_stack_size_sym(in_.get(), &params_, r.symbol == none ? nullptr : "__stacksize",
                                                0x8000));
    EXPECT_EQ(params_.stack_size, r.size);
    std::vector<std::string> expected;
    if (r.message) {
      char text[200];
      // The message names the file passed to the call, which is the holder here and not the
      // output.
      snprintf(text, sizeof text, r.message, in_->path);
      expected.push_back(text);
    }
    EXPECT_EQ(zt::recorded_messages, expected);
    if (!e) continue;
    if (r.symbol == undefined || r.symbol == weak_undefined) {
      EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_DEFINED);
      EXPECT_EQ(e->u.def.section, &zaf_abs_section);
      // A negative size stays negative in the parameters, but the symbol gets 0: -5 gives a size
      // of -5 and a value of 0.
      EXPECT_EQ(e->u.def.value, r.size < 0 ? 0u : static_cast<uint64_t>(r.size));
      EXPECT_NE(e->elf_flags[0] & ELF_LINK_DEF_REGULAR, 0);
    }
    // A symbol that the service accepts or defines becomes a data object, even if it had no type;
    // a function keeps its type.
    EXPECT_EQ(e->type, r.symbol == function ? STT_FUNC : r.symbol == library ? r.type : STT_OBJECT);
  }
}

// The first TLS output section stands for the TLS segment, as aligned as
// the most aligned of the TLS sections that follow it.
TEST_F(ElfLinkServices, FindsTheTlsSection) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  table_->tls_sec = table_->dynamic;  // anything but null
  ASSERT_NE(output_section(".text", ZAF_SECT_ALLOC), nullptr);
  EXPECT_EQ(zaf_elf_link_find_tls_section(out_.get(), &params_), nullptr);
  EXPECT_EQ(table_->tls_sec, nullptr);
  // The run of TLS sections has powers 2, 4 and 3, so the first is raised to 4. The non-TLS .data
  // ends the run, and the 6 of the TLS section after it must not count.
  struct row {
    const char *name;
    uint32_t flags;
    uint32_t align;
  } rows[] = {{".tdata", ZAF_SECT_TLS, 2}, {".tbss", ZAF_SECT_TLS, 4}, {".tbss.1", ZAF_SECT_TLS, 3},
              {".data", 0, 5}, {".tdata.late", ZAF_SECT_TLS, 6}};
  std::vector<zaf_sect *> made;
  for (const row &r : rows) {
    made.push_back(output_section(r.name, ZAF_SECT_ALLOC | r.flags));
    ASSERT_NE(made.back(), nullptr);
    made.back()->align_power = r.align;
  }
  EXPECT_EQ(zaf_elf_link_find_tls_section(out_.get(), &params_), made[0]);
  EXPECT_EQ(table_->tls_sec, made[0]);
  EXPECT_EQ(made[0]->align_power, 4u);
  // The later section keeps its own alignment; the first one alone is changed.
  EXPECT_EQ(made[4]->align_power, 6u);
}

// The index sections are the first allocated output sections (writable for
// data, read-only for text) that keep a section symbol: not a note, nor
// the output of a section the link made, nor excluded; TLS only as the last
// choice.  The text-only picker takes either kind.
TEST_F(ElfLinkServices, PicksIndexSections) {
  constexpr uint32_t A = ZAF_SECT_ALLOC, RO = ZAF_SECT_READONLY, TLS = ZAF_SECT_TLS, X = ZAF_SECT_EXCLUDE;
  struct out_section {
    const char *name;
    uint32_t flags;
    uint32_t type;  // ELF section type
  };
  // In the plain row .comment is not allocated, .tdata is TLS, .note has the note type 7, .got
  // belongs to the link and .bss is excluded, which leaves .data and .rodata. The text-only picker
  // takes .rodata because it comes first. With TLS alone the text choice falls back to the data
  // choice, but data has no fallback to text.
  struct row {
    const char *what;
    std::vector<out_section> sections;
    const char *data, *text, *text_only;
  } rows[] = {
      {"plain",
       {{".comment", 0, 1}, {".tdata", A | TLS, 1}, {".note", A | RO, 7}, {".got", A, 1}, {".rodata", A | RO, 1},
        {".bss", A | X, 8}, {".data", A, 1}},
       ".data", ".rodata", ".rodata"},
      {"TLS alone", {{".tbss", A | TLS, 8}, {".other", A, 7}}, ".tbss", ".tbss", ".tbss"},
      {"text alone", {{".text", A | RO, 1}}, nullptr, ".text", ".text"},
      {"nothing", {{".interp", A | RO, 7}}, nullptr, nullptr, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start_dynamic(ZAF_LINK_SHARED);
    for (const out_section &o : r.sections) {
      zaf_sect *s = output_section(o.name, o.flags);
      ASSERT_NE(s, nullptr);
      // The flags cannot tell a note from other read-only data: .note and .rodata have the same
      // ones here, so the ELF type is set by hand.
      zaf_elf_section_data(s)->header.type = o.type;
    }
    // The holder's .got goes to the output's .got.
    if (zaf_sect *got = zaf_find_section(out_.get(), ".got")) table_->got->output_section = got;
    const elf_backend_ops *backend = zaf_elf_backend(out_.get());
    // The pickers ask the backend which sections lose their symbol, so the expected choices hold
    // only with this default rule in place.
    ASSERT_EQ(backend->omit_section_dynsym, _zaf_elf_section_sym_not_dynamic);
    auto named = [this](const char *name) { return name ? zaf_find_section(out_.get(), name) : nullptr; };
    _zaf_elf_pick_text_index_section(out_.get(), &params_);
    EXPECT_EQ(table_->text_index_section, named(r.text_only));
    EXPECT_EQ(table_->data_index_section, nullptr);
    // The omission rule changes once an index section is chosen, so the first picker's result has
    // to be cleared before the second picker runs.
    table_->text_index_section = nullptr;
    backend->init_index_sections(out_.get(), &params_);
    EXPECT_EQ(table_->data_index_section, named(r.data));
    EXPECT_EQ(table_->text_index_section, named(r.text));
    // Once chosen, only the index sections keep their symbols.
    for (zaf_sect *s = out_->sections; s; s = s->next) {
      const bool index = s == table_->data_index_section || s == table_->text_index_section;
      EXPECT_EQ(_zaf_elf_section_sym_not_dynamic(out_.get(), &params_, s), !index || s->name == std::string(".note"))
          << s->name;
    }
  }
}

// The first section of a list whose output section is read-only.
TEST_F(ElfLinkServices, FindsTheFirstReadOnlyOutput) {
  // Bare zeroed sections are enough, since the search reads just the list links, the output
  // sections and their flags. A zero flag word means writable.
  zaf_sect ro_out{}, rw_out{}, a{}, b{}, c{}, d{};
  ro_out.flags = ZAF_SECT_READONLY;
  a.output_section = &rw_out;
  a.next = &b;
  b.next = &c;  // no output section
  c.output_section = &ro_out;
  c.next = &d;
  d.output_section = &ro_out;
  // The result is the input section c, not its output: a goes to a writable output and b to none,
  // so both are passed over, and d comes too late.
  EXPECT_EQ(zaf_elf_link_first_readonly_output(&a), &c);
  EXPECT_EQ(zaf_elf_link_first_readonly_output(&d), &d);
  EXPECT_EQ(zaf_elf_link_first_readonly_output(&b), &c);
  // With d cut off, the match is the last element, which must be found as well.
  c.next = nullptr;
  EXPECT_EQ(zaf_elf_link_first_readonly_output(&a), &c);
  EXPECT_EQ(zaf_elf_link_first_readonly_output(nullptr), nullptr);
}

}  // namespace

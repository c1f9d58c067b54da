// Sizing the dynamic sections once all inputs are in: the .dynamic tags in
// their order, version definitions and needs, the undefined-version check,
// the executable-stack decision, the export and adjust walks, and the group
// fix-up of relocatable links.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "support/link_steps.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/link/elflink.h"

namespace {

// These three are bits of elf_flags[0]; the bits of elf_flags[1] to elf_flags[3] appear under
// their full names where they are used, since each byte has its own set.
constexpr uint8_t REF_REGULAR = ELF_LINK_REF_REGULAR;
constexpr uint8_t DEF_REGULAR = ELF_LINK_DEF_REGULAR;
constexpr uint8_t DEF_DYNAMIC = ELF_LINK_DEF_DYNAMIC;

// Patterns match by their exact text, or all names for "*".
elf_version_pattern *match_pattern(elf_version_pattern *list, elf_version_pattern *previous, const char *name) {
  // The search resumes after previous, so repeated calls walk through every match: for the list
  // "f", "*" and the name "f" the first call gives "f", a call with that as previous gives "*",
  // and the next gives null.
  for (elf_version_pattern *p = previous ? previous->next : list; p; p = p->next)
    if (strcmp(p->pattern, "*") == 0 || strcmp(p->pattern, name) == 0) return p;
  return nullptr;
}

// The braces build the string from two characters, low byte first, so zero bytes are kept:
// u16(0x4c) is 0x4c followed by 0. Bits above the low 16 are dropped.
std::string u16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) { return u16(v & 0xffff) + u16(v >> 16); }
// A version definition record of 20 bytes: four halfwords, the first being the structure version
// 1, then three words. Both aux and next are distances from the start of this record, and a next
// of 0 ends the chain.
std::string verdef(uint32_t flags, uint32_t index, uint32_t count, uint32_t hash, uint32_t aux, uint32_t next) {
  return u16(1) + u16(flags) + u16(index) + u16(count) + u32(hash) + u32(aux) + u32(next);
}
// The 8-byte entry that a definition's aux distance leads to: a name and the distance to the
// definition's next entry, 0 for the last.
std::string aux8(uint32_t name, uint32_t next) { return u32(name) + u32(next); }

// Builds one small link at a time. A test calls start() first, then sets its options in params_,
// creates the dynamic sections if it needs them, enters symbols, and calls size(); the helpers
// below it read the result back. One test may repeat this for many cases, and the files of earlier
// cases stay open until TearDown() unless the test clears files_.
class ElfLinkSize : public zt::recording_test {
 protected:
  // Files close newest first: outputs (which free their tables) before
  // the inputs holding the dynamic sections.
  void TearDown() override {
    while (!files_.empty()) files_.pop_back();
    zt::recording_test::TearDown();
  }
  // A new ARM object in a directory of its own.
  zaf_file *file(const std::string &name) {
    // start() makes an "in.o" and an "out" on each call, and tests call it in loops while the
    // earlier files are still open; a directory per file keeps equal names from meeting.
    dirs_.push_back(std::make_unique<zt::temp_dir>());
    files_.push_back(zt::new_output_object(*dirs_.back(), name));
    return files_.back().get();
  }
  // A link into out (a fresh file "out") of kind whose inputs are holder
  // and more; the holder gets a .text section.
  void start(uint32_t kind, std::vector<zaf_file *> more = {}) {
    holder_ = file("in.o");
    ASSERT_NE(holder_, nullptr);
    text_ = zaf_new_section(holder_, ".text");
    ASSERT_NE(text_, nullptr);
    // Options of an earlier case in the same test are wiped here, so a test has to set its options
    // after start(), not before.
    params_ = {};
    params_.output_kind = kind;
    zaf_file **tail = &params_.first_input;
    // The holder goes in front of the caller's files: for one extra input x the chain is
    // first_input, holder, x, null. Clearing link_next as each file is appended keeps the end of
    // the chain null.
    more.insert(more.begin(), holder_);
    for (zaf_file *f : more) {
      f->link_next = nullptr;
      *tail = f;
      tail = &f->link_next;
    }
    // The output goes last so that it closes first, freeing its table.
    out_ = file("out");
    ASSERT_NE(out_, nullptr);
    params_.output = out_;
    params_.symtab = out_->target->new_link_table(out_);
    ASSERT_NE(params_.symtab, nullptr);
    table_ = static_cast<elf_link_symtab *>(params_.symtab);
  }
  // The sections are created in the holder, which is why contents() and excluded() look them up
  // there and not in the output.
  void make_dynamic() { ASSERT_TRUE(zaf_elf_link_create_dynamic_sections(holder_, &params_)); }
  // Runs the step under test on the current link. Arguments left null stand for options that were
  // not given; the interpreter section comes back through interp_.
  bool size(const char *soname = nullptr, const char *rpath = nullptr, const char *filter = nullptr,
            const char *audit = nullptr, const char *depaudit = nullptr, const char *const *aux = nullptr) {
    return zaf_elf_link_size_dynamic_sections(out_, soname, rpath, filter, audit, depaudit, aux, &params_, &interp_);
  }
  // A name that is not in the table yet gets a new entry, so a non-null result does not show that
  // the link made the symbol. Tests therefore go on to check its kind, section or index.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, true, false, false));
  }
  // An entry defined in the holder's .text by an ordinary object.
  elf_link_sym *defined(const char *name, uint8_t flags0 = DEF_REGULAR) {
    // Needs start() first, for the table and for text_. The first flag byte is overwritten as a
    // whole, while only one bit of the second is cleared, so callers add further bits to the
    // second byte afterwards.
    elf_link_sym *e = entry(name);
    if (!e) return nullptr;
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = text_;
    e->u.def.value = 0;
    e->elf_flags[0] = flags0;
    e->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
    return e;
  }
  // The index is a position in the string pool's array, not a byte offset into the string table.
  // One out of range gives a text that no expectation contains, so a wrong index shows up as a
  // failed comparison instead of a read past the array. Index 0 is the empty string and is
  // answered without a lookup.
  std::string dynstr(uint64_t index) {
    if (!table_->dynstr || index >= zaf_elf_strpool_count(table_->dynstr)) return "<bad index>";
    return index ? table_->dynstr->array[index]->key : "";
  }
  // The .dynamic entries as "tag value", string values by their text.
  std::vector<std::string> tags() {
    std::vector<std::string> out;
    const zaf_sect *d = table_->dynamic;
    const std::string bytes(reinterpret_cast<const char *>(d->contents), d->contents ? d->size : 0);
    // An entry is two little-endian words, tag then value. A null entry would show up as "0 0",
    // since the # form prints no 0x before a zero; the expected lists have none.
    for (size_t at = 0; at + 8 <= bytes.size(); at += 8) {
      const int64_t tag = static_cast<int32_t>(zt::get_u32(bytes, at, false));
      const uint64_t value = zt::get_u32(bytes, at + 4, false);
      char text[64];
      snprintf(text, sizeof text, "%#llx ", static_cast<unsigned long long>(tag));
      switch (tag) {
        // The tags whose value names a string: soname, rpath, runpath, filter, auxiliary filter,
        // audit and depaudit. At this stage the value is a pool index, so dynstr() turns it into
        // text and the expectations do not depend on the order in which strings were added.
        case 14: case 15: case 29: case 0x7fffffff: case 0x7ffffffd: case 0x6ffffefc: case 0x6ffffefb:
          out.push_back(text + dynstr(value));
          break;
        // The value follows from the string table's length, so a fixed word takes its place and
        // the expected lists need not track it.
        case DT_STRSZ:
          out.push_back(std::string(text) + "size");
          break;
        default:
          out.push_back(text + std::to_string(value));
      }
    }
    return out;
  }
  // The length comes from the section's size, so zero bytes survive. A missing section and one
  // without contents both give the empty string.
  std::string contents(const char *name) {
    zaf_sect *s = zaf_find_section(holder_, name);
    if (!s || !s->contents) return "";
    return std::string(reinterpret_cast<const char *>(s->contents), s->size);
  }
  // A section that does not exist counts as not excluded, so a true result also shows that the
  // section was created.
  bool excluded(const char *name) {
    zaf_sect *s = zaf_find_section(holder_, name);
    return s && (s->flags & ZAF_SECT_EXCLUDE);
  }

  // Declared before files_ and so destroyed after it: the directories outlast the files that lie
  // in them.
  std::vector<std::unique_ptr<zt::temp_dir>> dirs_;
  std::vector<zt::file_ptr> files_;
  zaf_file *holder_ = nullptr;
  zaf_file *out_ = nullptr;
  zaf_sect *text_ = nullptr;
  zaf_sect *interp_ = nullptr;
  zaf_link_params params_{};
  elf_link_symtab *table_ = nullptr;
};

// The option tags come in a fixed order; executables drop DF_1_NODELETE,
// DF_1_INITFIRST and DF_1_NOOPEN, use DT_RPATH without new-style tags and
// get DT_BIND_NOW beside DT_FLAGS, a shared library names itself.
TEST_F(ElfLinkSize, DynamicTagsComeInTheirOrder) {
  // Values of 0 are addresses and sizes that are not known yet when sections are being sized. The
  // two auxiliary entries follow the order of the names passed in, and 0xc and 0xd come from
  // init_fn and fini_fn.
  const std::vector<std::string> filters = {"0x7fffffff libf.so", "0x7ffffffd liba.so", "0x7ffffffd libb.so",
                                            "0x6ffffefc aud.so", "0x6ffffefb dep.so", "0xc 0", "0xd 0"};
  // Start and size of the initialization array, then start and size of the termination array. The
  // pair for .preinit_array, 0x20 and 0x21, is listed apart because only the executables have it.
  const std::vector<std::string> arrays = {"0x19 0", "0x1b 0", "0x1a 0", "0x1c 0"};
  const std::vector<std::string> strings = {"0x4 0",  "0x6ffffef5 0", "0x5 0", "0x6 0",
                                            "0xa size", "0xb 16",       "0x6ffffdf4 1"};
  struct row {
    const char *what;
    uint32_t kind;
    std::vector<std::vector<std::string>> parts;
  } rows[] = {
      {"shared", ZAF_LINK_SHARED,
       {{"0xe libt.so.1", "0x10 0", "0x1d /r"}, filters, arrays, strings, {"0x1e 26", "0x6ffffffb 105"}}},
      {"pie", ZAF_LINK_PIE,
       {{"0xf /r"}, filters, {"0x20 0", "0x21 0"}, arrays, strings, {"0x15 0", "0x1e 24", "0x18 0", "0x6ffffffb 1"}}},
      {"executable", ZAF_LINK_FIXED_EXECUTABLE,
       {{"0xf /r"}, filters, {"0x20 0", "0x21 0"}, arrays, strings, {"0x15 0", "0x1e 24", "0x18 0", "0x6ffffffb 1"}}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(r.kind);
    const bool shared = r.kind == ZAF_LINK_SHARED;
    // Asking for both hash styles is what puts both 0x4 and 0x6ffffef5 into the lists.
    params_.emit_sysv_hash = params_.emit_gnu_hash = 1;
    // This setting decides how "/r" is recorded: as 0x1d with new-style tags, as 0xf without them.
    params_.new_dtags = shared;
    // A symbolic library gets the tag 0x10 and also bit 2 in the flags word, so its 0x1e entry is
    // 0x18 + 2 = 26, where the executables have 0x18 = 24.
    params_.symbolic = shared;
    params_.dt_flags = 0x18;  // DF_BIND_NOW, DF_STATIC_TLS
    // The bits are 0x40, 0x20, 0x8 and 0x1. An executable loses the first three and keeps 1; the
    // library keeps all of them, which prints as 105.
    params_.dt_flags_1 = 0x69;
    params_.dt_gnu_flags_1 = 1;
    params_.init_function = "init_fn";
    params_.fini_function = "fini_fn";
    make_dynamic();
    ASSERT_NE(entry("init_fn"), nullptr);
    // This symbol is only referenced while fini_fn is defined, so the two cover both ways in which
    // a function earns its tag.
    entry("init_fn")->elf_flags[0] |= REF_REGULAR;
    ASSERT_NE(defined("fini_fn"), nullptr);
    // The arrays of the output that received input sections.
    for (const char *name : {".preinit_array", ".init_array", ".fini_array"}) {
      // A library with such an input section would make size() fail, which
      // SharedLibrariesRefusePreinitArrays covers.
      if (shared && strcmp(name, ".preinit_array") == 0) continue;
      zaf_sect *out = zaf_new_section(out_, name);
      zaf_sect *in = zaf_new_section(holder_, name);
      ASSERT_TRUE(out && in);
      in->output_section = out;
    }
    // The list of auxiliary names ends with a null pointer.
    const char *const aux[] = {"liba.so", "libb.so", nullptr};
    ASSERT_TRUE(size(shared ? "libt.so.1" : nullptr, "/r", "libf.so", "aud.so", "dep.so", aux))
        << testing::PrintToString(zt::recorded_messages);
    std::vector<std::string> expected;
    for (const auto &part : r.parts) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(tags(), expected);
    // Only a link that makes an executable, fixed or position-independent, hands back an
    // interpreter section.
    EXPECT_EQ(interp_, shared ? nullptr : zaf_find_section(holder_, ".interp"));
    // The masking is done in params_ itself, so code that reads the option after this step sees
    // the reduced value.
    EXPECT_EQ(params_.dt_flags_1, shared ? 0x69u : 0x01u);
    // No versions: both version sections and .gnu.version go.
    for (const char *name : {".gnu.version_d", ".gnu.version_r", ".gnu.version"}) EXPECT_TRUE(excluded(name)) << name;
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
  }
}

// A shared library may not have a .preinit_array: each input section of
// that type is named, and the call fails.
TEST_F(ElfLinkSize, SharedLibrariesRefusePreinitArrays) {
  start(ZAF_LINK_SHARED);
  make_dynamic();
  zaf_sect *out = zaf_new_section(out_, ".preinit_array");
  zaf_sect *in = zaf_new_section(holder_, ".preinit_array");
  ASSERT_TRUE(out && in);
  // The type was derived from the section's name alone. The refusal concerns sections of this
  // type, so without it the test would prove nothing.
  ASSERT_EQ(zaf_elf_section_data(in)->header.type, 16u);
  in->output_section = out;
  EXPECT_FALSE(size());
  EXPECT_EQ(zaf_last_error(), ZAF_E_SECTION_NOT_REPRESENTABLE);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{std::string(holder_->path) + ": .preinit_array section is not allowed in DSO"});
}

// .gnu.version_d byte for byte: the default form (48 bytes, the default
// definition sharing the base's aux entry), and two numbered nodes where
// the second depends on the first and, unused and empty, is weak.
TEST_F(ElfLinkSize, VersionDefinitionsAreWrittenRecordByRecord) {
  {
    SCOPED_TRACE("default definition");
    start(ZAF_LINK_SHARED);
    params_.default_version = 1;
    make_dynamic();
    // The soname passed here becomes the name of the base definition, and with it the name of the
    // symbol checked below.
    ASSERT_TRUE(size("L")) << testing::PrintToString(zt::recorded_messages);
    elf_link_sym *self = entry("L");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(elf_link_kind(self), ZAF_LINK_ENTRY_DEFINED);
    EXPECT_EQ(self->u.def.section, &zaf_abs_section);
    EXPECT_NE(self->dyn_index, -1);
    EXPECT_EQ(self->type, 1);
    const uint32_t name = static_cast<uint32_t>(self->dynstr_index);
    EXPECT_EQ(dynstr(name), "L");
    // hash("L") = 0x4c.
    EXPECT_EQ(contents(".gnu.version_d"), verdef(1, 1, 1, 0x4c, 40, 20) + verdef(0, 2, 1, 0x4c, 20, 0) + aux8(name, 0));
    EXPECT_EQ(zaf_elf_data(out_)->verdef_count, 2u);
    const std::vector<std::string> t = tags();
    // The address of the definitions is still 0 at this point, but their number is already final.
    EXPECT_EQ(std::count(t.begin(), t.end(), "0x6ffffffc 0"), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "0x6ffffffd 2"), 1);
    EXPECT_FALSE(excluded(".gnu.version"));
  }
  {
    SCOPED_TRACE("numbered nodes");
    start(ZAF_LINK_SHARED);
    elf_version_pattern f{nullptr, "f", ELF_VERSION_LITERAL};
    // The second node is built first because the first one points at it as its successor. Its
    // dependency on the first can only be filled in afterwards, once that node exists.
    elf_version_node v2{nullptr, "V2", 2, nullptr, nullptr, match_pattern, -1, false, nullptr};
    elf_version_node v1{&v2, "V1", 1, &f, nullptr, match_pattern, -1, false, nullptr};
    elf_version_dep on_v1{nullptr, &v1};
    v2.deps = &on_v1;
    params_.version_tree = &v1;
    make_dynamic();
    // This definition matches the first node's global pattern, which makes that node used and also
    // satisfies the check for undefined versions. Nothing matches the second node, hence its weak
    // flag.
    ASSERT_NE(defined("f"), nullptr);
    ASSERT_TRUE(size()) << testing::PrintToString(zt::recorded_messages);
    // Each version name becomes a symbol of its own: absolute, in the dynamic symbol table, tied
    // to its node and sharing the node's string index.
    for (auto [name, node] : {std::pair{"V1", &v1}, std::pair{"V2", &v2}}) {
      elf_link_sym *e = entry(name);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->u.def.section, &zaf_abs_section) << name;
      EXPECT_EQ(e->version, node) << name;
      EXPECT_NE(e->dyn_index, -1) << name;
      EXPECT_EQ(node->dynstr_index, static_cast<int64_t>(e->dynstr_index)) << name;
    }
    const auto idx = [](const elf_version_node &n) { return static_cast<uint32_t>(n.dynstr_index); };
    // The base names the output "out": hash 0x76c4; hash("V1") = 0x591.
    zaf_sect *d = zaf_find_section(holder_, ".gnu.version_d");
    ASSERT_NE(d, nullptr);
    // No node holds the base's name index, so it is read from the section: the first aux entry
    // follows the 20-byte record, and its name is its first word.
    const uint32_t base_name = d->contents ? zt::get_u32(contents(".gnu.version_d"), 20, false) : 0;
    EXPECT_EQ(dynstr(base_name), "out");
    // The records start at 0, 28 and 56. The base takes index 1, so the script's versions 1 and 2
    // are written as 2 and 3. The last record has two aux entries, its own name and the one it
    // depends on, 8 bytes apart, which brings the section to 92 bytes.
    EXPECT_EQ(contents(".gnu.version_d"), verdef(1, 1, 1, 0x76c4, 20, 28) + aux8(base_name, 0) +
                                              verdef(0, 2, 1, 0x591, 20, 28) + aux8(idx(v1), 0) +
                                              verdef(2, 3, 2, 0x592, 20, 0) + aux8(idx(v2), 8) + aux8(idx(v1), 0));
    EXPECT_EQ(zaf_elf_data(out_)->verdef_count, 3u);
    const std::vector<std::string> t = tags();
    EXPECT_EQ(std::count(t.begin(), t.end(), "0x6ffffffd 3"), 1);
  }
}

// Each literal global of the script must be defined, as name@ver or
// through a match, unless undefined versions are allowed.
TEST_F(ElfLinkSize, UndefinedVersionsAreReported) {
  struct row {
    const char *global;
    const char *definition;  // null: none
    bool allow;
    bool ok;
  } rows[] = {
      {"missing", nullptr, false, false},
      {"missing", nullptr, true, true},
      {"f", "f@V1", false, true},
      {"g", "g", false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::string(r.global) + (r.allow ? " allowed" : ""));
    zt::recorded_messages.clear();
    // A fresh table for each row, so a definition entered for one row cannot satisfy the next.
    start(ZAF_LINK_SHARED);
    elf_version_pattern global{nullptr, r.global, ELF_VERSION_LITERAL};
    elf_version_node v1{nullptr, "V1", 1, &global, nullptr, match_pattern, -1, false, nullptr};
    params_.version_tree = &v1;
    params_.allow_undefined_version = r.allow;
    make_dynamic();
    // The row with "f@V1" is satisfied by the versioned name itself, the one with plain "g" by the
    // pattern matching it.
    if (r.definition) ASSERT_NE(defined(r.definition), nullptr);
    EXPECT_EQ(size(), r.ok);
    if (r.ok) {
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
    } else {
      EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
      EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{"missing: undefined version: V1"});
    }
  }
}

// A library linked by ld.lld with versions V0 and V1: the object's use of
// lib_func and lib_data (both V1) makes one need with one aux entry.
TEST_F(ElfLinkSize, LibraryVersionsBecomeNeeds) {
  std::vector<zt::file_ptr> inputs;
  for (const char *name : {"e2e-main.o", "e2e-lib.so"}) {
    inputs.emplace_back(zaf_open_input(zt::fixture(name).c_str(), nullptr));
    ASSERT_TRUE(inputs.back() && link_steps::identify_input(inputs.back().get()));
  }
  zaf_file *main_o = inputs[0].get();
  zaf_file *lib = inputs[1].get();
  // start() is not used here, because the inputs are real files. The first object takes the
  // holder's place so that contents() and excluded() look in the right file; the check of dynobj
  // below confirms that it received the dynamic sections.
  holder_ = main_o;
  out_ = file("out");
  ASSERT_NE(out_, nullptr);
  link_steps::session session;
  link_steps::current = &session;
  params_ = {};
  params_.output = out_;
  params_.callbacks = &link_steps::callbacks;
  params_.first_input = main_o;
  main_o->link_next = lib;
  lib->link_next = nullptr;
  params_.symtab = out_->target->new_link_table(out_);
  ASSERT_NE(params_.symtab, nullptr);
  table_ = static_cast<elf_link_symtab *>(params_.symtab);
  // The object goes in before the library, so its references are already in the table when the
  // library's versioned definitions arrive.
  for (zaf_file *f : {main_o, lib}) ASSERT_TRUE(f->target->add_link_symbols(f, &params_));
  ASSERT_TRUE(table_->dynamic_sections_created);
  ASSERT_EQ(table_->dynobj, main_o);
  ASSERT_TRUE(size()) << testing::PrintToString(zt::recorded_messages);

  const elf_file_data *data = zaf_elf_data(out_);
  ASSERT_EQ(data->verneed_count, 1u);
  ASSERT_NE(data->verneeds, nullptr);
  EXPECT_EQ(data->verneeds->file, lib);
  const std::string need = contents(".gnu.version_r");
  // One need of 16 bytes and one aux entry of 16. The file name is the word at 4, the version name
  // the word at 16 + 8 = 24.
  ASSERT_EQ(need.size(), 32u);
  const uint32_t file_name = zt::get_u32(need, 4, false);
  const uint32_t aux_name = zt::get_u32(need, 24, false);
  EXPECT_EQ(dynstr(file_name), "libe2e.so.1");
  EXPECT_EQ(dynstr(aux_name), "V1");
  // No definitions: the need indexes start at 2.  hash("V1") = 0x591.
  EXPECT_EQ(need, u16(1) + u16(1) + u32(file_name) + u32(16) + u32(0) + u32(0x591) + u16(0) + u16(2) +
                      u32(aux_name) + u32(0));
  const std::vector<std::string> t = tags();
  EXPECT_EQ(std::count(t.begin(), t.end(), "0x6ffffffe 0"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "0x6fffffff 1"), 1);
  EXPECT_TRUE(excluded(".gnu.version_d"));
  EXPECT_FALSE(excluded(".gnu.version_r"));
  EXPECT_FALSE(excluded(".gnu.version"));
  // The inputs are locals and would close when the test body ends, before TearDown() runs.
  // Clearing files_, which holds just the output here, closes the output and frees its table while
  // the inputs still exist.
  files_.clear();
}

// The stack flags (PT_GNU_STACK's) by the options and the inputs' notes,
// with what each case reports; errors fail the call.
TEST_F(ElfLinkSize, ExecutableStackDecision) {
  // The expected flags are the segment permission bits: 7 is read, write and execute, 6 lacks
  // execute, and 0 means that no decision was recorded, as when no input has a note and nothing
  // else asks for a stack segment.
  struct row {
    const char *what;
    const char *notes;  // per extra input: n none, r plain note, x executable note, s shared with x
    bool execstack, noexecstack;
    unsigned level;
    bool errors, no_note_means_exec;
    int64_t stack_size;
    bool ok;
    uint32_t flags;
    std::vector<std::string> messages;  // %s: the path of the reported input
  } rows[] = {
      {"option", "n", true, false, 0, false, false, 0, true, 7, {}},
      {"option, warned", "n", true, false, 1, false, false, 0, true, 7,
       {"warning: enabling an executable stack because of -z execstack command line option"}},
      {"option, level 2", "n", true, false, 2, false, false, 0, true, 7, {}},
      {"option, error", "n", true, false, 1, true, false, 0, false, 7,
       {"error: creating an executable stack because of -z execstack command line option"}},
      {"no-exec option", "x", false, true, 3, true, false, 0, true, 6, {}},
      {"plain note", "rn", false, false, 3, false, false, 0, true, 6, {}},
      {"executable note", "rx", false, false, 0, false, false, 0, true, 7, {}},
      {"executable note, warned", "rx", false, false, 2, false, false, 0, true, 7,
       {"warning: %s: requires executable stack (because the .note.GNU-stack section is executable)"}},
      {"executable note, error", "x", false, false, 3, true, false, 0, false, 7,
       {"error: %s: is triggering the generation of an executable stack (because it has an executable "
        ".note.GNU-stack section)"}},
      {"no note", "n", false, false, 1, false, false, 0, true, 0, {}},
      {"no note, counted", "n", false, false, 1, false, true, 0, true, 7,
       {"warning: %s: missing .note.GNU-stack section implies executable stack",
        "NOTE: This behaviour is deprecated and will be removed in a future version of the linker"}},
      {"no note, counted, error", "n", false, false, 1, true, true, 0, false, 7,
       {"error: %s: is triggering the generation of an executable stack because it does not have a "
        ".note.GNU-stack section"}},
      {"stack size", "n", false, false, 0, false, false, 0x1000, true, 6, {}},
      {"shared library", "s", false, false, 1, false, false, 0, true, 0, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zt::recorded_messages.clear();
    std::vector<zaf_file *> extra;
    zaf_file *reported = nullptr;
    // One input per letter, so "rx" makes two files: the first with a plain note, the second with
    // an executable one.
    for (const char *n = r.notes; *n; n++) {
      zaf_file *f = file(std::string("in") + *n + ".o");
      ASSERT_NE(f, nullptr);
      ASSERT_NE(zaf_new_section(f, ".text"), nullptr);
      if (*n != 'n') {
        zaf_sect *note = zaf_new_section(f, ".note.GNU-stack");
        ASSERT_NE(note, nullptr);
        if (*n != 'r') note->flags |= ZAF_SECT_CODE;
      }
      // The library's note is executable like that of x, yet the row expects flags of 0: notes in
      // shared libraries do not count.
      if (*n == 's') f->flags |= ZAF_FILE_DYNAMIC;
      // A plain note is never what a message complains about, so the last input of another letter
      // is the one whose path is expected.
      if (*n != 'r') reported = f;
      extra.push_back(f);
    }
    start(ZAF_LINK_FIXED_EXECUTABLE, extra);
    // The holder is symbols-only: only the extra inputs decide.
    text_->info_kind = 4;
    params_.execstack = r.execstack;
    params_.noexecstack = r.noexecstack;
    params_.execstack_level = r.level & 3;
    params_.execstack_errors = r.errors;
    params_.no_note_means_execstack = r.no_note_means_exec;
    params_.stack_size = r.stack_size;
    EXPECT_EQ(size(), r.ok);
    // Checked for the failing rows too: an executable stack that is reported as an error still
    // leaves 7 behind.
    EXPECT_EQ(zaf_elf_data(out_)->output->stack_flags, r.flags);
    std::vector<std::string> expected;
    for (std::string m : r.messages) {
      // The path lies in a temporary directory and differs from run to run, so the table holds a
      // placeholder that is filled in here.
      if (const size_t at = m.find("%s"); at != std::string::npos) m.replace(at, 2, reported->path);
      expected.push_back(m);
    }
    EXPECT_EQ(zt::recorded_messages, expected);
  }
  // In a relocatable link the executable note's output section becomes code.
  zaf_file *object = file("x.o");
  ASSERT_NE(object, nullptr);
  zaf_sect *note = zaf_new_section(object, ".note.GNU-stack");
  ASSERT_NE(note, nullptr);
  note->flags |= ZAF_SECT_CODE;
  start(ZAF_LINK_RELOCATABLE, {object});
  zaf_sect *out_note = zaf_new_section(out_, ".note.GNU-stack");
  ASSERT_NE(out_note, nullptr);
  // The output section starts without the code flag. Linking the input note to it is what lets the
  // decision carry the flag over.
  note->output_section = out_note;
  EXPECT_TRUE(size());
  EXPECT_EQ(zaf_elf_data(out_)->output->stack_flags, 7u);
  EXPECT_NE(out_note->flags & ZAF_SECT_CODE, 0u);
}

}  // namespace

namespace {

// The decision reaches the written file: PT_GNU_STACK of a linked
// executable has the flags, 6 from e2e-main.o's plain note, 7 when asked,
// in either byte order.
TEST_F(ElfLinkSize, WrittenStackSegmentHasTheFlags) {
  for (const bool big : {false, true})
    for (bool execstack : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (execstack ? ", execstack" : ""));
      zt::temp_dir dir;
      const std::string path = dir.path() + "/linked";
      std::vector<zt::file_ptr> inputs;
      std::vector<zaf_file *> files;
      for (const auto &[stem, suffix] : {std::pair{"e2e-main", ".o"}, {"e2e-lib", ".so"}, {"e2e-arc", ".a"}}) {
        const std::string file = std::string(stem) + (big ? "-be" : "") + suffix;
        inputs.emplace_back(zaf_open_input(zt::fixture(file).c_str(), nullptr));
        ASSERT_TRUE(inputs.back() && link_steps::identify_input(inputs.back().get()));
        files.push_back(inputs.back().get());
      }
      {
        zt::file_ptr out(zaf_open_output(path.c_str(), big ? "elf32-bigarm" : "elf32-littlearm"));
        ASSERT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
        out->flags |= ZAF_FILE_EXECUTABLE;
        link_steps::settings how;
        how.exit_on_fatal = false;
        if (execstack) how.set_options = [](zaf_link_params *p) { p->execstack = 1; };
        link_steps::session session;
        ASSERT_TRUE(link_steps::link(out.get(), files, how, session)) << testing::PrintToString(session.messages);
        // Closing is asserted because it can fail, and release() hands the file over so that it is
        // not closed a second time at the end of the block. The output has to be closed before it
        // is opened again below.
        ASSERT_TRUE(zaf_close_file(out.release()));
      }
      zt::file_ptr back(zaf_open_input(path.c_str(), nullptr));
      ASSERT_TRUE(back && zaf_identify_format(back.get(), ZAF_FORMAT_OBJECT));
      const elf_file_data *data = zaf_elf_data(back.get());
      // Stays 0 when the file has no such segment, which matches neither expected value, so a
      // missing segment fails the test as well.
      uint32_t flags = 0;
      for (uint32_t i = 0; data->program_headers && i < data->header.phnum; i++)
        if (data->program_headers[i].type == PT_GNU_STACK) flags = data->program_headers[i].flags;
      EXPECT_EQ(flags, execstack ? 7u : 6u);
    }
}

}  // namespace

namespace {

// The export walk (export all, the dynamic list, hiding by the version
// script) and the adjust walk (weak-undefined entries by the
// dynamic-undefined-weak setting, PLT offsets reset where no PLT entry is
// needed, the warning for untyped library symbols), each entry in a link
// of its own.
TEST_F(ElfLinkSize, ExportAndAdjustWalks) {
  constexpr uint8_t WEAK_UNDEF = ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  constexpr uint8_t DEF = ZAF_LINK_ENTRY_DEFINED;
  constexpr uint8_t UNDEF = ZAF_LINK_ENTRY_UNDEFINED;
  // The fields from kind to dynamic_before set up the entry and the link, and those after them are
  // the expected state. The visibility 2 is hidden; the types 0, 1 and 2 are untyped, object and
  // function.
  struct row {
    const char *what;
    uint8_t kind;
    uint8_t flags0;
    bool listed;       // marked by the dynamic-export list
    uint8_t other;     // visibility
    uint8_t type;
    bool export_all, dynamic_list, script_hides;
    int32_t undefined_weak;
    bool dynamic_before;
    bool dynamic, forced_local;
    int64_t plt;  // after; 5 before
    bool warned;
    bool adjusted;  // by the backend, which clears the PLT of a symbol that is no function
  } rows[] = {
      {"export all: definition", DEF, DEF_REGULAR, false, 0, 2, true, false, false, -1, false, true, false,
       -1, false, false},
      {"export all: reference", UNDEF, REF_REGULAR, false, 0, 2, true, false, false, -1, false, true, false,
       -1, false, false},
      {"export all: hidden by the script", DEF, DEF_REGULAR, false, 0, 2, true, false, true, -1, false, false, true,
       -1, false, false},
      {"export all: a library's alone", DEF, DEF_DYNAMIC, false, 0, 2, true, false, false, -1, false, false, false,
       -1, false, false},
      {"dynamic list: listed", DEF, DEF_REGULAR, true, 0, 2, false, true, false, -1, false, true, false,
       -1, false, false},
      {"dynamic list: not listed", DEF, DEF_REGULAR, false, 0, 2, false, true, false, -1, false, false, false, -1,
       false, false},
      {"weak undefined, setting 1", WEAK_UNDEF, REF_REGULAR, false, 0, 0, false, false, false, 1, false, true, false,
       -1, false, false},
      {"weak undefined, setting 1, hidden by the script", WEAK_UNDEF, REF_REGULAR, false, 0, 0, false, false, true, 1,
       false, false, false, -1, false, false},
      {"weak undefined, setting 1, hidden visibility", WEAK_UNDEF, REF_REGULAR, false, 2, 0, false, false, false, 1,
       false, false, true, -1, false, false},
      {"weak undefined, setting 0", WEAK_UNDEF, REF_REGULAR, false, 0, 0, false, false, false, 0, true, false, true,
       -1, false, false},
      {"weak undefined, unset", WEAK_UNDEF, REF_REGULAR, false, 0, 0, false, false, false, -1, true, true, false, -1,
       false, false},
      {"untyped library symbol", DEF, DEF_DYNAMIC | REF_REGULAR, false, 0, 0, false, false, false, -1, true, true,
       false, -1, true, true},
      {"typed library symbol", DEF, DEF_DYNAMIC | REF_REGULAR, false, 0, 1, false, false, false, -1, true, true,
       false, -1, false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zt::recorded_messages.clear();
    start(ZAF_LINK_FIXED_EXECUTABLE);
    elf_version_pattern local{nullptr, "sym", ELF_VERSION_LITERAL};
    // A script with one version that has no globals and lists "sym" as local. It is built for
    // every row but takes effect only when the next line attaches it.
    elf_version_node script{nullptr, "V1", 1, nullptr, &local, match_pattern, -1, true, nullptr};
    if (r.script_hides) params_.version_tree = &script;
    params_.export_dynamic = r.export_all;
    params_.dynamic_list = r.dynamic_list;
    params_.dynamic_undefined_weak = r.undefined_weak;
    make_dynamic();
    elf_link_sym *e = defined("sym", r.flags0);
    ASSERT_NE(e, nullptr);
    // defined() made a definition in .text; for the undefined kinds the entry is turned into a
    // reference, which needs the file it came from in place of a section and value.
    elf_link_kind(e) = r.kind;
    if (r.kind != DEF) e->u.undef.undef_file = holder_;
    if (r.listed) e->elf_flags[1] |= ELF_LINK_DYNAMIC;
    e->other = r.other;
    e->type = r.type;
    // Any value other than -1 would do: it makes the reset visible, which every row expects.
    e->plt = 5;
    // Gives the entry a dynamic index up front. In the row with setting 0 the walk has to take it
    // away again and make the symbol local.
    if (r.dynamic_before) ASSERT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, e));
    ASSERT_TRUE(size()) << testing::PrintToString(zt::recorded_messages);
    EXPECT_EQ(e->dyn_index != -1, r.dynamic);
    EXPECT_EQ((e->elf_flags[1] & ELF_LINK_FORCED_LOCAL) != 0, r.forced_local);
    EXPECT_EQ(e->plt, r.plt);
    EXPECT_EQ((e->elf_flags[3] & ELF_LINK_DYNAMIC_ADJUSTED) != 0, r.adjusted);
    std::vector<std::string> warning;
    if (r.warned) warning.push_back("warning: type and size of dynamic symbol `sym' are not defined");
    EXPECT_EQ(zt::recorded_messages, warning);
  }
}

// A weak alias of a library's definition adjusts its partner first, which
// becomes referenced by an ordinary object; one whose partner an ordinary
// object defines stops being an alias.
TEST_F(ElfLinkSize, WeakAliasesAdjustTheirPartners) {
  for (bool partner_ordinary : {false, true}) {
    SCOPED_TRACE(partner_ordinary);
    start(ZAF_LINK_FIXED_EXECUTABLE);
    make_dynamic();
    // The partner starts without the reference flag in both cases, so finding that flag afterwards
    // shows that the walk passed it on from the weak symbol.
    elf_link_sym *strong = defined("strong", partner_ordinary ? DEF_REGULAR : DEF_DYNAMIC);
    elf_link_sym *weak = defined("weak", DEF_DYNAMIC | REF_REGULAR);
    ASSERT_TRUE(strong && weak);
    elf_link_kind(weak) = ZAF_LINK_ENTRY_WEAK_DEFINED;
    strong->type = weak->type = 1;
    // The two entries form a ring through their alias fields, and only the weak one carries the
    // alias flag, which tells it apart from its partner.
    weak->alias = strong;
    strong->alias = weak;
    weak->elf_flags[2] |= ELF_LINK_IS_WEAKALIAS;
    ASSERT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, strong));
    ASSERT_TRUE(zaf_elf_link_make_sym_dynamic(&params_, weak));
    ASSERT_TRUE(size());
    // With a partner from the library, the alias stays, and the partner is referenced and
    // adjusted. With an ordinary partner, the alias flag is cleared and the partner is left alone.
    // The weak symbol itself is adjusted either way.
    EXPECT_EQ((weak->elf_flags[2] & ELF_LINK_IS_WEAKALIAS) != 0, !partner_ordinary);
    EXPECT_EQ((strong->elf_flags[0] & REF_REGULAR) != 0, !partner_ordinary);
    EXPECT_EQ((strong->elf_flags[3] & ELF_LINK_DYNAMIC_ADJUSTED) != 0, !partner_ordinary);
    EXPECT_NE(weak->elf_flags[3] & ELF_LINK_DYNAMIC_ADJUSTED, 0);
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{});
  }
}

// A relocatable link: the group of group-alone-le.o loses the members that
// go nowhere (.data.alone; .text.alone with its relocations), and goes
// when none is left.
TEST_F(ElfLinkSize, RelocatableLinksFixTheInputGroups) {
  // The group is a flag word and four member words: .text.alone, its relocation section,
  // .data.alone and .rodata.alone, 20 bytes. Dropping .data.alone leaves 16; dropping .text.alone
  // takes its relocations along and leaves 8. Without .rodata.alone only the flag word would
  // remain, so the size becomes 0 and the group is excluded.
  struct row {
    std::vector<const char *> discarded;
    uint64_t size;
    bool excluded;
  } rows[] = {
      {{}, 20, false},
      {{".data.alone"}, 16, false},
      {{".text.alone", ".data.alone"}, 8, false},
      {{".text.alone", ".data.alone", ".rodata.alone"}, 0, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.discarded.size());
    zt::file_ptr input(zaf_open_input(zt::fixture("group-alone-le.o").c_str(), nullptr));
    ASSERT_TRUE(input && zaf_identify_format(input.get(), ZAF_FORMAT_OBJECT));
    start(ZAF_LINK_RELOCATABLE, {input.get()});
    zaf_sect *kept = zaf_new_section(out_, ".kept");
    ASSERT_NE(kept, nullptr);
    zaf_sect *group = nullptr;
    for (zaf_sect *s = input->sections; s; s = s->next) {
      // Every section, the group included, first goes to one kept output section; the row's names
      // are then redirected to the absolute section, which marks them as discarded.
      if (zaf_elf_section_data(s)->header.type == 17) group = s;
      s->output_section = kept;
    }
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->size, 20u);
    for (const char *name : r.discarded) zaf_find_section(input.get(), name)->output_section = &zaf_abs_section;
    ASSERT_TRUE(size());
    EXPECT_EQ(group->size, r.size);
    EXPECT_EQ((group->flags & ZAF_SECT_EXCLUDE) != 0, r.excluded);
    // The input belongs to this iteration and closes at its end, so the output that links to it is
    // closed first.
    files_.clear();
  }
}

}  // namespace

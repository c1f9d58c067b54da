// How an incoming ELF symbol meets the link-table entry of its name, the
// visibility and attribute merges, linker-script assignments, and the small
// hooks of the ELF backend tables, on an ELF link table of an ARM output
// with objects and shared libraries made on the spot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

using zt::recorded_assertions;
using zt::recorded_messages;

// What the link callbacks saw.
struct callback_log {
  // One string for each callback, in call order, so a test can compare the whole vector and also
  // notice calls it did not expect. The intake fixture sends its link messages into the same
  // vector.
  std::vector<std::string> calls;
  // Each notice overwrites this and notice_value, so they describe the last notice only.
  zaf_file *notice_file = nullptr;
  uint64_t notice_value = 0;
};
// The callbacks are plain functions with no argument that leads back to the test, so they reach
// its log through this pointer. Both fixtures point it at their own log in SetUp and clear it in
// TearDown. The callbacks do not test it for null, so none may run outside that span.
callback_log *log_now = nullptr;

// Keeps only the entry's key. Tests that expect this text therefore give each case its own symbol
// name.
void on_multiple_definition(zaf_link_params *, zaf_link_sym *entry, zaf_file *, zaf_sect *, uint64_t) {
  log_now->calls.push_back(std::string("multiple_definition ") + entry->key);
}
// The size recorded is the argument passed by the merge. In the expected texts it is the incoming
// symbol's size: 8 for a common that meets a library's 16-byte datum.
void on_multiple_common(zaf_link_params *, zaf_link_sym *entry, zaf_file *, zaf_link_sym_kind, uint64_t size) {
  log_now->calls.push_back(std::string("multiple_common ") + entry->key + " " + std::to_string(size));
}
// The text is the bare "notice" only if both entries, the section and the flags are null or zero,
// so one string comparison checks four arguments. The value 7 is answered with false, which lets a
// test see that the answer travels back to the caller.
bool on_notice(zaf_link_params *, zaf_link_sym *entry, zaf_link_sym *real, zaf_file *file, zaf_sect *section,
               uint64_t value, uint32_t flags) {
  log_now->calls.push_back(entry || real || section || flags ? "notice with data" : "notice");
  log_now->notice_file = file;
  log_now->notice_value = value;
  return value != 7;
}

// Callbacks not named here stay null, so a path that calls another one needs it set first. The
// intake fixture copies this table and adds the three message callbacks for that reason.
constexpr zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.multiple_definition = on_multiple_definition;
  c.multiple_common = on_multiple_common;
  c.notice = on_notice;
  return c;
}();

// The enumerators index files_ directly, so their order must match the names array in SetUp.
enum file_kind : uint8_t { OBJ1, OBJ2, LIB1, LIB2, IR };

// Calls the merge function and the hooks directly on hand-made entries, with no object being read.
// A test sets up an old entry with prepare, sends one incoming symbol with merge, then looks at
// the result, the entry and the log. Table, parameters and entries live for a whole test, so rows
// of a loop share them.
class ElfLinkMerge : public zt::assertion_test {
 protected:
  void SetUp() override {
    zt::assertion_test::SetUp();
    log_now = &log_;
    out_ = zt::new_output_object(dir_, "out");
    ASSERT_TRUE(out_);
    // The constructor is called directly instead of through the output's target vector. The table
    // is then picked up from the output's link_symtab, which needs the cast back to the ELF type.
    ASSERT_NE(_zaf_elf_link_symtab_new(out_.get()), nullptr);
    table_ = static_cast<elf_link_symtab *>(out_->link_symtab);
    params_.symtab = table_;
    params_.output = out_.get();
    params_.callbacks = &callbacks;
    // Same order as file_kind: a new input needs a name here and an enumerator at the same
    // position.
    const char *names[] = {"obj1.o", "obj2.o", "lib1.so", "lib2.so", "ir.o"};
    for (const char *name : names) {
      files_.push_back(zt::new_output_object(dir_, name));
      ASSERT_TRUE(files_.back());
    }
    // The five inputs are made alike, and only these flags make two of them shared libraries and
    // one a plugin's file. The merge decisions in the tests turn on them.
    files_[LIB1]->flags |= ZAF_FILE_DYNAMIC;
    files_[LIB2]->flags |= ZAF_FILE_DYNAMIC;
    files_[IR]->flags |= ZAF_FILE_PLUGIN_OBJECT;
  }
  // The inputs go before the output that holds the table, and the log pointer is cleared last of
  // the three. Entries and table_ must not be used after this.
  void TearDown() override {
    files_.clear();
    out_.reset();
    log_now = nullptr;
    zt::assertion_test::TearDown();
  }

  zaf_file *file(file_kind kind) { return files_[kind].get(); }
  // The file's section of that name: ".text", ".data", ".rodata" with
  // contents, ".bss" without.
  zaf_sect *section(file_kind kind, const std::string &name) {
    // A section already made is returned again. Tests rely on this when they compare the section
    // from a merge by address with a second call for the same file and name.
    zaf_sect *s = zaf_find_section(file(kind), name.c_str());
    if (s) return s;
    // A name without a line below, such as ".bss" or "COMMON", gets the alloc flag alone: no load
    // and no contents. In the decision table this is what sets a library's common-looking datum in
    // ".bss" apart from one in ".data".
    uint32_t flags = ZAF_SECT_ALLOC;
    if (name == ".text") flags |= ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_READONLY;
    if (name == ".data") flags |= ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_DATA;
    if (name == ".rodata") flags |= ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
    // The name may come from a temporary string, so a kept copy is passed that stays valid as long
    // as the fixture does.
    s = zaf_new_section_flags(file(kind), strdup_kept(name), flags);
    // ".bss" gets a power of its own, so the alignment a merge hands back can be told from that of
    // the other sections: 3 against 2.
    if (s) s->align_power = name == ".bss" ? 3 : 2;
    return s;
  }
  // Each string sits in its own allocation, so the pointers handed out stay good when the vector
  // grows and moves its elements. This matters for short strings, whose characters may lie inside
  // the string object itself.
  const char *strdup_kept(const std::string &text) {
    kept_.push_back(std::make_unique<std::string>(text));
    return kept_.back()->c_str();
  }

  // The last argument is false, so an indirect or warning entry is returned itself and not its
  // target. Tests need this to link such entries by hand and to check them afterwards. With create
  // left true a lookup makes the entry, so a test for absence must pass false.
  elf_link_sym *entry(const char *name, bool create = true) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, create, true, false));
  }
  // An entry of the given kind: undefined and weak undefined referenced by
  // the file, defined in the named section of the file, common in it.
  elf_link_sym *prepare(const char *name, uint8_t kind, file_kind owner, const char *sect, uint8_t type = 0,
                        uint8_t other = 0, uint64_t size = 0) {
    elf_link_sym *e = entry(name);
    if (!e) return nullptr;
    // The kind is written straight into the entry, with no intake behind it, so the matching
    // members of the union must be filled in by the switch below. The version state is not derived
    // from the name here either.
    elf_link_kind(e) = kind;
    e->type = type;
    e->other = other;
    e->size = size;
    // A fresh entry carries this bit until an ELF symbol has met it. Clearing it makes the entry
    // look like one that an ELF input has already brought.
    e->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
    // Picks the dynamic or the regular flag below. The plugin file counts as regular.
    const bool dynamic = owner == LIB1 || owner == LIB2;
    switch (kind) {
      case ZAF_LINK_ENTRY_UNDEFINED:
      case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
        e->u.undef.undef_file = file(owner);
        e->elf_flags[0] |= dynamic ? ELF_LINK_REF_DYNAMIC : ELF_LINK_REF_REGULAR;
        // Undefined entries also belong on the table's undefined list. The script-assignment test
        // checks that an entry leaves that list again.
        zaf_link_undef_list_add(table_, e);
        break;
      case ZAF_LINK_ENTRY_DEFINED:
      case ZAF_LINK_ENTRY_WEAK_DEFINED:
        e->u.def.section = section(owner, sect);
        // Differs from the 0x20 that merge gives an incoming symbol, so the old and the new value
        // cannot be confused.
        e->u.def.value = 0x10;
        e->elf_flags[0] |= dynamic ? ELF_LINK_DEF_DYNAMIC : ELF_LINK_DEF_REGULAR;
        break;
      case ZAF_LINK_ENTRY_COMMON:
        // The entry only points to its common record, so the record is owned by the fixture.
        // Separate allocations keep earlier records in place when another common is prepared.
        commons_.push_back(std::make_unique<zaf_link_common_info>());
        commons_.back()->section = section(owner, sect);
        commons_.back()->align_power = 2;
        e->u.common.common_info = commons_.back().get();
        e->u.common.size = size;
        // A prepared common is flagged as a regular definition whatever its owner, so the library
        // flags chosen above do not apply to it.
        e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
        break;
      default:
        break;
    }
    return e;
  }

  // Collects what the merge hands back through its pointer arguments. The section, value and
  // matched members also carry input: merge fills them before the call, and the callee may replace
  // them.
  struct result {
    bool ok;
    bool skip;
    zaf_file *override;
    bool type_change_ok;
    bool size_change_ok;
    zaf_sect *section;
    uint64_t value;
    elf_link_sym *entry;
    zaf_file *old_file;
    bool old_weak;
    uint32_t alignment;
    bool matched;
  };
  // The merge of an incoming symbol of file: section "" is the undefined
  // section, "*COM*" the common section, else the file's section.
  result merge(file_kind from, const char *name, uint8_t bind, const char *sect, uint8_t type = 0,
               uint8_t other = 0, uint64_t size = 0, bool with_alignment = true, bool matched = false) {
    elf_sym_rec sym{};
    sym.info = elf_st_info(bind, type);
    sym.other = other;
    sym.size = size;
    result r{};
    // Only the third case makes or looks up a section in the incoming file. The undefined and
    // common sections are the library's shared ones, which is why tests compare against their
    // addresses.
    r.section = std::string(sect).empty()        ? &zaf_und_section
                : std::string(sect) == "*COM*" ? &zaf_com_section
                                               : section(from, sect);
    // For a common symbol the value passed in is its size, so a merged common can come back with a
    // larger value. Other symbols get an arbitrary offset.
    r.value = std::string(sect) == "*COM*" ? size : 0x20;
    r.matched = matched;
    // A start value no section here has as its alignment power, so a slot the callee left alone
    // can be recognised.
    r.alignment = 99;
    // Without an alignment slot a null pointer is passed, as in the bare-name merge of a default
    // version. The return value only tells whether the merge failed; a symbol to be ignored is
    // reported through skip with a true return.
    r.ok = elf_link_merge_incoming_sym(file(from), &params_, name, &sym, &r.section, &r.value, &r.entry,
                                       &r.old_file, &r.old_weak, with_alignment ? &r.alignment : nullptr, &r.skip,
                                       &r.override, &r.type_change_ok, &r.size_change_ok, &r.matched);
    return r;
  }

  // Declared first and so destroyed last, after the files made in it.
  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<zt::file_ptr> files_;
  std::vector<std::unique_ptr<std::string>> kept_;
  std::vector<std::unique_ptr<zaf_link_common_info>> commons_;
  // Points to the table that hangs on out_; the fixture does not free it separately.
  elf_link_symtab *table_ = nullptr;
  // Starts out zeroed and keeps what a row writes into it, so loops that vary the output kind or
  // the export settings assign them in every row.
  zaf_link_params params_{};
  callback_log log_;
};

constexpr uint8_t NONE = 255;  // no entry before the incoming symbol

// The decision for one incoming symbol against one entry: an old entry
// (kind, file, section, type, visibility, size) and the incoming symbol
// (file, binding, section, type, visibility, size).
TEST_F(ElfLinkMerge, DecisionsForOneIncomingSymbol) {
  // BY_INPUT expects the incoming file back as the override, BY_OLD the file of the old entry.
  enum over : uint8_t { NO_OVERRIDE, BY_INPUT, BY_OLD };
  // SAME expects the section that went in, which may itself be the undefined or the common one.
  enum sec_out : uint8_t { SAME, UND, COM };
  // Each row pairs the state before with the decision expected. When an object's definition
  // replaces a library's, kind_after is undefined, not defined: the merge only makes room in the
  // entry, and storing the new definition is left to its caller. When a library's definition gives
  // way, the entry keeps its kind and the incoming section turns into the undefined one, so the
  // definition goes on as a reference.
  struct row {
    const char *what;
    uint8_t old_kind;
    file_kind old_file;
    const char *old_sect;
    uint8_t old_type, old_other;
    uint64_t old_size;
    file_kind from;
    uint8_t bind;
    const char *sect;
    uint8_t type, other;
    uint64_t size;
    // expected
    bool skip;
    over override;
    bool type_change_ok, size_change_ok;
    sec_out section;
    // Written with "x" for the symbol's name, which the loop replaces by the row's real name.
    const char *call;  // the callback made, or ""
    uint8_t kind_after;  // the entry's kind after the merge
  } rows[] = {
      {"a first symbol meets a new entry", NONE, OBJ1, "", 0, 0, 0, OBJ1, STB_GLOBAL, ".data", STT_OBJECT, 0, 4,
       false, NO_OVERRIDE, false, false, SAME, "", ZAF_LINK_ENTRY_NEW},
      {"a weak definition after a strong one is skipped", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data", STT_OBJECT, 0, 4,
       OBJ2, STB_WEAK, ".data", STT_OBJECT, 0, 4, true, NO_OVERRIDE, true, true, SAME, "", ZAF_LINK_ENTRY_DEFINED},
      {"two strong definitions", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data", STT_OBJECT, 0, 4, OBJ2, STB_GLOBAL, ".data",
       STT_OBJECT, 0, 4, true, NO_OVERRIDE, false, false, SAME, "multiple_definition x", ZAF_LINK_ENTRY_DEFINED},
      {"a strong definition replaces a library's", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, 0, 4, OBJ1,
       STB_GLOBAL, ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, false, true, SAME, "", ZAF_LINK_ENTRY_UNDEFINED},
      {"a weak definition replaces a library's too", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, 0, 4, OBJ1,
       STB_WEAK, ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, false, true, SAME, "", ZAF_LINK_ENTRY_UNDEFINED},
      {"a library's definition gives way to an object's", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data", STT_OBJECT, 0, 4,
       LIB1, STB_GLOBAL, ".data", STT_OBJECT, 0, 4, false, BY_INPUT, false, true, UND, "", ZAF_LINK_ENTRY_DEFINED},
      {"and to another library's", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, 0, 4, LIB2, STB_GLOBAL,
       ".data", STT_OBJECT, 0, 4, false, BY_INPUT, false, true, UND, "", ZAF_LINK_ENTRY_DEFINED},
      {"a library's weak definition gives way to a common", ZAF_LINK_ENTRY_COMMON, OBJ1, "COMMON", STT_OBJECT, 0, 8,
       LIB1, STB_WEAK, ".data", STT_OBJECT, 0, 4, false, BY_INPUT, true, true, UND, "", ZAF_LINK_ENTRY_COMMON},
      {"a library's function gives way to a common", ZAF_LINK_ENTRY_COMMON, OBJ1, "COMMON", STT_OBJECT, 0, 8, LIB1,
       STB_GLOBAL, ".text", STT_FUNC, 0, 4, false, BY_INPUT, true, true, UND, "", ZAF_LINK_ENTRY_COMMON},
      {"a library's common-looking datum joins a common", ZAF_LINK_ENTRY_COMMON, OBJ1, "COMMON", STT_OBJECT, 0, 8,
       LIB1, STB_GLOBAL, ".bss", STT_OBJECT, 0, 16, false, BY_OLD, false, true, COM, "", ZAF_LINK_ENTRY_COMMON},
      {"a common meets a library's common-looking datum", ZAF_LINK_ENTRY_DEFINED, LIB1, ".bss", STT_OBJECT, 0, 16,
       OBJ1, STB_GLOBAL, "*COM*", STT_OBJECT, 0, 8, false, NO_OVERRIDE, true, true, COM, "multiple_common x 8",
       ZAF_LINK_ENTRY_UNDEFINED},
      {"two common-looking library data of two sizes", ZAF_LINK_ENTRY_DEFINED, LIB1, ".bss", STT_OBJECT, 0, 16,
       LIB2, STB_GLOBAL, ".bss", STT_OBJECT, 0, 32, false, BY_INPUT, false, true, UND, "multiple_common x 32",
       ZAF_LINK_ENTRY_DEFINED},
      {"a library's function against an object's datum is skipped", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data",
       STT_OBJECT, 0, 4, LIB1, STB_GLOBAL, ".text", STT_FUNC, 0, 4, true, NO_OVERRIDE, false, false, SAME, "",
       ZAF_LINK_ENTRY_DEFINED},
      {"a library's definition of a hidden symbol is skipped", ZAF_LINK_ENTRY_UNDEFINED, OBJ1, "", 0, STV_HIDDEN, 0,
       LIB1, STB_GLOBAL, ".data", STT_OBJECT, 0, 4, true, NO_OVERRIDE, false, false, SAME, "",
       ZAF_LINK_ENTRY_UNDEFINED},
      {"a definition meets an undefined entry", ZAF_LINK_ENTRY_UNDEFINED, OBJ1, "", 0, 0, 0, OBJ2, STB_GLOBAL,
       ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, true, true, SAME, "", ZAF_LINK_ENTRY_UNDEFINED},
      {"a reference meets a weak undefined entry", ZAF_LINK_ENTRY_WEAK_UNDEFINED, OBJ1, "", 0, 0, 0, OBJ2,
       STB_GLOBAL, "", 0, 0, 0, false, NO_OVERRIDE, true, true, UND, "", ZAF_LINK_ENTRY_WEAK_UNDEFINED},
      {"two functions may change type", ZAF_LINK_ENTRY_DEFINED, LIB1, ".text", STT_FUNC, 0, 4, LIB2, STB_GLOBAL,
       ".text", STT_GNU_IFUNC, 0, 4, false, BY_INPUT, true, true, UND, "", ZAF_LINK_ENTRY_DEFINED},
      {"a file's own weak alias of itself", ZAF_LINK_ENTRY_WEAK_DEFINED, OBJ1, ".data", STT_OBJECT, 0, 4, OBJ1,
       STB_GLOBAL, ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, false, false, SAME, "",
       ZAF_LINK_ENTRY_WEAK_DEFINED},
      {"a plugin's strong definition after an object's", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data", STT_OBJECT, 0, 4,
       IR, STB_GLOBAL, ".data", STT_OBJECT, 0, 4, true, NO_OVERRIDE, false, false, SAME, "multiple_definition x",
       ZAF_LINK_ENTRY_DEFINED},
      {"an object's strong definition after a plugin's", ZAF_LINK_ENTRY_DEFINED, IR, ".data", STT_OBJECT, 0, 4,
       OBJ1, STB_GLOBAL, ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, false, false, SAME, "",
       ZAF_LINK_ENTRY_DEFINED},
      {"an object's weak definition after a plugin's is kept", ZAF_LINK_ENTRY_DEFINED, IR, ".data", STT_OBJECT, 0,
       4, OBJ1, STB_WEAK, ".data", STT_OBJECT, 0, 4, false, NO_OVERRIDE, true, true, SAME, "",
       ZAF_LINK_ENTRY_DEFINED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    log_.calls.clear();
    // Rows share one table, so the row number goes into the name. Otherwise a row would meet the
    // entry left by the row before.
    const std::string name = std::string("x") + std::to_string(&r - rows);
    elf_link_sym *old = nullptr;
    // For NONE no entry is prepared, so the merge has to make it. Its kind is then still new
    // afterwards.
    if (r.old_kind != NONE) {
      old = prepare(name.c_str(), r.old_kind, r.old_file, r.old_sect, r.old_type, r.old_other, r.old_size);
      ASSERT_NE(old, nullptr);
    }
    result m = merge(r.from, name.c_str(), r.bind, r.sect, r.type, r.other, r.size);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.skip, r.skip);
    // The null case matters as much as the two files: an override returned where none is expected
    // fails the row.
    EXPECT_EQ(m.override, r.override == BY_INPUT ? file(r.from) : r.override == BY_OLD ? file(r.old_file) : nullptr);
    EXPECT_EQ(m.type_change_ok, r.type_change_ok);
    EXPECT_EQ(m.size_change_ok, r.size_change_ok);
    // For SAME the last three cases repeat the choice made in merge. The final one finds the very
    // section that merge used, because section returns an existing one.
    zaf_sect *expected_section = r.section == UND   ? &zaf_und_section
                                 : r.section == COM ? &zaf_com_section
                                 : std::string(r.sect).empty() ? &zaf_und_section
                                 : std::string(r.sect) == "*COM*" ? &zaf_com_section
                                                                   : section(r.from, r.sect);
    EXPECT_EQ(m.section, expected_section);
    std::vector<std::string> calls;
    // Replaces the single character after the space. In row 10 "multiple_common x 8" becomes
    // "multiple_common x10 8"; in row 2 "multiple_definition x" becomes "multiple_definition x2".
    // An empty text means that no callback at all may have been made.
    if (*r.call) calls.push_back(std::string(r.call).replace(std::string(r.call).find(" x") + 1, 1, name));
    EXPECT_EQ(log_.calls, calls);
    ASSERT_NE(m.entry, nullptr);
    // The kind is read right after the merge, before anything would store the incoming symbol in
    // the entry.
    EXPECT_EQ(elf_link_kind(m.entry), r.kind_after);
    // A new entry has no old file to compare, so the check is limited to rows that prepared one.
    if (old) EXPECT_EQ(m.old_file, file(r.old_file));
    // merge passed false in, so true was set by the callee: a name found directly, with no
    // indirection, counts as matched.
    EXPECT_TRUE(m.matched);
  }
}

// A TLS symbol against a non-TLS one of the same name fails with one of
// four texts, naming the TLS side first.
TEST_F(ElfLinkMerge, TlsAgainstNonTlsNamesBothSides) {
  // In each row one side is TLS and the other is not, and each side is either a definition or a
  // reference. Definitions name their section, references do not.
  struct row {
    uint8_t old_kind;
    uint8_t old_type;
    const char *sect;  // of the incoming symbol
    uint8_t type;
    const char *text;  // %1 obj1.o, %2 obj2.o
  } rows[] = {
      {ZAF_LINK_ENTRY_DEFINED, STT_OBJECT, ".data", STT_TLS,
       "t0: TLS definition in %2 section .data mismatches non-TLS definition in %1 section .data"},
      {ZAF_LINK_ENTRY_DEFINED, STT_OBJECT, "", STT_TLS,
       "t1: TLS reference in %2 mismatches non-TLS definition in %1 section .data"},
      {ZAF_LINK_ENTRY_UNDEFINED, STT_NOTYPE, ".data", STT_TLS,
       "t2: TLS definition in %2 section .data mismatches non-TLS reference in %1"},
      {ZAF_LINK_ENTRY_UNDEFINED, STT_TLS, "", STT_OBJECT,
       "t3: TLS reference in %1 mismatches non-TLS reference in %2"},
  };
  for (const row &r : rows) {
    // The expected texts begin with t0 to t3, so they depend on the order of the rows.
    const std::string name = "t" + std::to_string(&r - rows);
    SCOPED_TRACE(name);
    // The whole vector is compared below, so messages of earlier rows must be gone.
    recorded_messages.clear();
    // ".data" is given for the undefined kinds too, where prepare does not use it.
    ASSERT_NE(prepare(name.c_str(), r.old_kind, OBJ1, ".data", r.old_type), nullptr);
    // Resets the error, so that the value checked below must come from this merge and not from an
    // earlier row.
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(merge(OBJ2, name.c_str(), STB_GLOBAL, r.sect, r.type).ok);
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    std::string text = r.text;
    // Messages carry the files' paths, which lie in a temporary directory and are known only at
    // run time. Each text must contain both marks, since the position found is used unchecked.
    for (auto [mark, kind] : {std::pair{"%1", OBJ1}, std::pair{"%2", OBJ2}})
      text.replace(text.find(mark), 2, file(kind)->path);
    EXPECT_EQ(recorded_messages, std::vector<std::string>{text});
  }
  // Plugin-claimed files are not checked.
  ASSERT_NE(prepare("t4", ZAF_LINK_ENTRY_DEFINED, IR, ".data", STT_OBJECT), nullptr);
  // The same clash as in the first row, except that the old definition belongs to the plugin's
  // file. The merge goes through.
  EXPECT_TRUE(merge(OBJ2, "t4", STB_GLOBAL, ".data", STT_TLS).ok);
}

// The bare-name merge of a default version gives no slot for the old
// alignment: a common meeting a library's common-looking definition there
// is reported and nothing is stored, the rest of the merge holds.
TEST_F(ElfLinkMerge, CommonAgainstLibraryDatumWithoutAlignmentSlot) {
  // ".bss" in a library with size 16 is what the merge takes for a common-looking definition.
  ASSERT_NE(prepare("x", ZAF_LINK_ENTRY_DEFINED, LIB1, ".bss", STT_OBJECT, 0, 16), nullptr);
  // The last two arguments leave out the alignment slot and pass matched in as true.
  result m = merge(OBJ1, "x", STB_GLOBAL, "*COM*", STT_OBJECT, 0, 8, false, true);
  ASSERT_TRUE(m.ok);
  // The failed assertion is recorded and the merge carries on, so the checks below look at a
  // completed result.
  ASSERT_EQ(recorded_assertions.size(), 1u);
  EXPECT_NE(recorded_assertions[0].find("assertion fail elflink:"), std::string::npos) << recorded_assertions[0];
  // The incoming common brought 8 as its value and gets back the larger 16 of the library's datum,
  // so the common is made big enough for both.
  EXPECT_EQ(m.value, 16u);
  EXPECT_EQ(elf_link_kind(m.entry), ZAF_LINK_ENTRY_UNDEFINED);
  // The entry no longer holds the library's definition but still names the library as the file
  // that refers to it.
  EXPECT_EQ(m.entry->u.undef.undef_file, file(LIB1));
  EXPECT_TRUE(m.type_change_ok);
  EXPECT_TRUE(m.size_change_ok);
  // With the slot, the library section's alignment comes back.
  recorded_assertions.clear();
  ASSERT_NE(prepare("y", ZAF_LINK_ENTRY_DEFINED, LIB1, ".bss", STT_OBJECT, 0, 16), nullptr);
  // 3 is the alignment power that section gives ".bss"; 2 would mean another section's, and 99 an
  // untouched slot.
  EXPECT_EQ(merge(OBJ1, "y", STB_GLOBAL, "*COM*", STT_OBJECT, 0, 8).alignment, 3u);
  EXPECT_TRUE(recorded_assertions.empty());
}

// Version states from the name, shared-library marks, and whether an
// indirect entry found by name matched its target.
TEST_F(ElfLinkMerge, VersionStatesAndLibraryMarks) {
  struct row {
    const char *name;
    file_kind from;
    uint8_t bind;
    const char *sect;
    // The state follows from the marks in the name: "f@V1" has one sign and is hidden, "f@@V1" has
    // two and is a default version. "@V1", with nothing before the sign, counts as a plain
    // versioned name, not a hidden one.
    uint8_t state;
    uint8_t flags2;  // elf_flags[2] afterwards
  } rows[] = {
      {"plain", OBJ1, STB_GLOBAL, ".data", ELF_LINK_UNVERSIONED, 0},
      {"f@V1", OBJ1, STB_GLOBAL, ".data", ELF_LINK_VERSIONED_HIDDEN, 0},
      {"f@@V1", OBJ1, STB_GLOBAL, ".data", ELF_LINK_VERSIONED, 0},
      {"@V1", OBJ1, STB_GLOBAL, ".data", ELF_LINK_VERSIONED, 0},
      {"libdef", LIB1, STB_GLOBAL, ".data", ELF_LINK_UNVERSIONED, ELF_LINK_DYNAMIC_DEF},
      {"libref", LIB1, STB_GLOBAL, "", ELF_LINK_UNVERSIONED, ELF_LINK_REF_DYNAMIC_NONWEAK},
      {"libweakref", LIB1, STB_WEAK, "", ELF_LINK_UNVERSIONED, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    result m = merge(r.from, r.name, r.bind, r.sect, STT_OBJECT);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(elf_link_version_state(m.entry), r.state);
    // Compares the whole byte, so an additional mark fails the row too. A library's definition and
    // its non-weak reference leave different marks, and its weak reference leaves none.
    EXPECT_EQ(m.entry->elf_flags[2], r.flags2);
    // These entries were new, so the bit was set before the merge and is cleared by it.
    EXPECT_EQ(m.entry->elf_flags[1] & ELF_LINK_NON_ELF, 0);
  }
  // An unversioned entry stays so.
  elf_link_sym *e = entry("g@V1");
  // A fresh entry of such a name would come out hidden, as "f@V1" does above. The state set here
  // by hand is what must survive.
  elf_link_set_version_state(e, ELF_LINK_UNVERSIONED);
  EXPECT_EQ(elf_link_version_state(merge(OBJ1, "g@V1", STB_GLOBAL, "").entry), ELF_LINK_UNVERSIONED);

  // An indirect entry matches its target unless one of them is a hidden
  // version of another version text.
  struct match_row {
    const char *found;
    const char *real;
    uint8_t real_state;
    bool matched;
  } matches[] = {
      {"h", "h@@V1", ELF_LINK_VERSIONED, true},
      {"i@V1", "i@@V1", ELF_LINK_VERSIONED, true},
      {"j@V1", "j@@V2", ELF_LINK_VERSIONED, false},
      {"k", "k@V1", ELF_LINK_VERSIONED_HIDDEN, false},
  };
  for (const match_row &r : matches) {
    SCOPED_TRACE(r.found);
    elf_link_sym *real = prepare(r.real, ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT);
    // prepare does not look at the name, so the state that intake would have derived from it is
    // set here.
    elf_link_set_version_state(real, r.real_state);
    elf_link_sym *found = entry(r.found);
    elf_link_kind(found) = ZAF_LINK_ENTRY_INDIRECT;
    found->u.indirect.link = real;
    // Comes from another library than the target's, with matched passed in as false.
    result m = merge(LIB2, r.found, STB_GLOBAL, ".data", STT_OBJECT);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.matched, r.matched);
    // A library's definition marks the target only when matched.
    EXPECT_EQ((real->elf_flags[2] & ELF_LINK_DYNAMIC_DEF) != 0, r.matched);
    // The entry found by name is marked in each row, whether or not it matched its target.
    EXPECT_NE(found->elf_flags[2] & ELF_LINK_DYNAMIC_DEF, 0);
  }
}

// Symbols that cross between plugin-claimed files and others.
TEST_F(ElfLinkMerge, PluginBoundaryMarks) {
  // A reference by the plugin's file followed by a library's definition is a crossing, so the
  // entry has to be marked as used outside the plugin's files.
  ASSERT_NE(prepare("a", ZAF_LINK_ENTRY_UNDEFINED, IR, ""), nullptr);
  EXPECT_TRUE(merge(LIB1, "a", STB_GLOBAL, ".data").ok);
  EXPECT_EQ(entry("a")->flags & ZAF_LINK_SYM_REFERENCED_NON_IR, ZAF_LINK_SYM_REFERENCED_NON_IR);

  // Not while the table says so, nor between two ordinary files.
  table_->skip_plugin_marks = true;
  // The same pair of files as for "a", so only the table's setting can account for the missing
  // mark.
  ASSERT_NE(prepare("b", ZAF_LINK_ENTRY_UNDEFINED, IR, ""), nullptr);
  EXPECT_TRUE(merge(LIB1, "b", STB_GLOBAL, ".data").ok);
  EXPECT_EQ(entry("b")->flags & ZAF_LINK_SYM_REFERENCED_NON_IR, 0);
  // Switched back before the next case; otherwise "c" would stay unmarked for the wrong reason.
  table_->skip_plugin_marks = false;
  ASSERT_NE(prepare("c", ZAF_LINK_ENTRY_UNDEFINED, OBJ1, ""), nullptr);
  EXPECT_TRUE(merge(LIB1, "c", STB_GLOBAL, ".data").ok);
  EXPECT_EQ(entry("c")->flags & ZAF_LINK_SYM_REFERENCED_NON_IR, 0);

  // An indirect name of a plugin's definition becomes the plugin file's
  // reference when an ordinary object brings the name.
  elf_link_sym *real = prepare("d@@V1", ZAF_LINK_ENTRY_DEFINED, IR, ".data", STT_OBJECT);
  elf_link_sym *found = entry("d");
  elf_link_kind(found) = ZAF_LINK_ENTRY_INDIRECT;
  found->u.indirect.link = real;
  // The incoming symbol is in the undefined section, so the object only refers to the name.
  EXPECT_TRUE(merge(OBJ1, "d", STB_GLOBAL, "", STT_OBJECT).ok);
  EXPECT_EQ(elf_link_kind(found), ZAF_LINK_ENTRY_UNDEFINED);
  // The entry is charged to the plugin's file that holds the definition, not to the object that
  // has just referred to it.
  EXPECT_EQ(found->u.undef.undef_file, file(IR));
}

// An ordinary object's symbol meets a versioned library definition that
// the bare name points to.
TEST_F(ElfLinkMerge, ObjectSymbolsAgainstLibraryVersions) {
  // Another type: the bare name leaves the library's symbol alone, hidden.
  elf_link_sym *real = prepare("f@V1", ZAF_LINK_ENTRY_DEFINED, LIB1, ".text", STT_FUNC);
  elf_link_sym *found = entry("f");
  elf_link_kind(found) = ZAF_LINK_ENTRY_INDIRECT;
  found->u.indirect.link = real;
  // Flags the bare name would have collected from the library. They must be gone after the merge,
  // because the name then stands for a different symbol.
  found->elf_flags[0] = ELF_LINK_REF_DYNAMIC | ELF_LINK_DEF_DYNAMIC;
  result m = merge(OBJ1, "f", STB_GLOBAL, ".data", STT_OBJECT);
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.skip);
  EXPECT_EQ(elf_link_kind(found), ZAF_LINK_ENTRY_NEW);
  // The kind is new, yet the file is already filled in with the object that takes the name over.
  EXPECT_EQ(found->u.undef.undef_file, file(OBJ1));
  EXPECT_EQ(found->elf_flags[0], 0);
  EXPECT_EQ(found->elf_flags[1] & ELF_LINK_FORCED_LOCAL, 0);
  EXPECT_EQ(elf_link_kind(real), ZAF_LINK_ENTRY_DEFINED);

  // The same type: the definition takes the bare name, the library's
  // version points to it.
  real = prepare("g@V1", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT);
  // Serves as a tracer: it is set on the library's version only, so finding it on the bare name
  // afterwards shows that the indirect copy ran.
  real->elf_flags[1] |= ELF_LINK_NEEDS_PLT;
  found = entry("g");
  elf_link_kind(found) = ZAF_LINK_ENTRY_INDIRECT;
  found->u.indirect.link = real;
  m = merge(OBJ1, "g", STB_GLOBAL, ".data", STT_OBJECT);
  ASSERT_TRUE(m.ok);
  EXPECT_FALSE(m.skip);
  EXPECT_TRUE(m.size_change_ok);
  EXPECT_EQ(elf_link_kind(found), ZAF_LINK_ENTRY_UNDEFINED);
  // The undefined entry names the library, not the object, because the library is the one still
  // referring to it until the object's definition is stored.
  EXPECT_EQ(found->u.undef.undef_file, file(LIB1));
  // The direction of the link is reversed: before, "g" led to "g@V1"; now "g@V1" leads to "g".
  // Both must change together, or a lookup that follows links would run in a circle.
  EXPECT_EQ(elf_link_kind(real), ZAF_LINK_ENTRY_INDIRECT);
  EXPECT_EQ(real->u.indirect.link, found);
  // The library's definition turns into a reference: the definition flag leaves the version, and
  // the reference flag appears on the bare name.
  EXPECT_EQ(real->elf_flags[0] & ELF_LINK_DEF_DYNAMIC, 0);
  EXPECT_NE(found->elf_flags[0] & ELF_LINK_REF_DYNAMIC, 0);
  EXPECT_NE(found->elf_flags[1] & ELF_LINK_NEEDS_PLT, 0);  // moved by the indirect copy

  // Without an indirect name, the library's version record goes.
  int version_record = 0;
  real = prepare("h", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT);
  // Only the pointer is checked for null later, so the address of a local integer will do.
  real->version = &version_record;
  EXPECT_TRUE(merge(OBJ1, "h", STB_GLOBAL, ".data", STT_OBJECT).ok);
  EXPECT_EQ(real->version, nullptr);
}

// A non-default visibility from an ordinary object against a library's
// definition takes the definition away from the library.
TEST_F(ElfLinkMerge, VisibilityAgainstLibraryDefinitions) {
  // The numbers are ELF visibilities: 1 is internal, 2 hidden, 3 protected. Internal and hidden
  // take the symbol out of the libraries' sight, so the dynamic reference flag and the dynamic
  // index go. Protected symbols stay visible, so both are kept.
  struct row {
    uint8_t other;
    uint8_t flags0;  // elf_flags[0] afterwards
  } rows[] = {
      {STV_HIDDEN, ELF_LINK_REF_REGULAR},
      {1, ELF_LINK_REF_REGULAR},
      {3, ELF_LINK_REF_REGULAR | ELF_LINK_REF_DYNAMIC},
  };
  for (const row &r : rows) {
    const std::string name = "v" + std::to_string(r.other);
    SCOPED_TRACE(name);
    elf_link_sym *e = prepare(name.c_str(), ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, 0, 4);
    // Together with the definition flag from prepare three bits are set. The definition flag must
    // be gone in every row.
    e->elf_flags[0] |= ELF_LINK_REF_REGULAR | ELF_LINK_REF_DYNAMIC;
    e->dyn_index = 4;
    // prepare lists undefined kinds only. This entry is put on the list by hand, like a name that
    // was referred to before the library defined it.
    zaf_link_undef_list_add(table_, e);
    // The incoming symbol is a mere reference, so its visibility alone causes the change.
    result m = merge(OBJ1, name.c_str(), STB_GLOBAL, "", STT_OBJECT, r.other);
    ASSERT_TRUE(m.ok);
    EXPECT_FALSE(m.skip);
    EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_UNDEFINED);
    EXPECT_EQ(e->u.undef.undef_file, file(OBJ1));
    EXPECT_EQ(e->elf_flags[0], r.flags0);
    EXPECT_EQ(e->elf_flags[1] & ELF_LINK_FORCED_LOCAL, 0);
    // Dropping the index does not force the symbol local, as the check above shows: these are
    // separate steps.
    EXPECT_EQ(e->dyn_index, r.other == 3 ? 4 : -1);  // hiding dropped it
    // Size and type came from the library's definition and must not outlive it.
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->type, STT_NOTYPE);
  }
  // Through a bare name that points to a referenced versioned definition,
  // the bare name takes the definition's place.
  elf_link_sym *real = prepare("w@V1", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, 0, 4);
  // The regular reference makes this a referenced definition. It should be found on the bare name
  // at the end.
  real->elf_flags[0] |= ELF_LINK_REF_REGULAR;
  elf_link_sym *found = entry("w");
  elf_link_kind(found) = ZAF_LINK_ENTRY_INDIRECT;
  found->u.indirect.link = real;
  ASSERT_TRUE(merge(OBJ1, "w", STB_GLOBAL, ".data", STT_OBJECT, STV_HIDDEN).ok);
  EXPECT_EQ(elf_link_kind(real), ZAF_LINK_ENTRY_INDIRECT);
  EXPECT_EQ(real->u.indirect.link, found);
  // New here, whereas the references above leave an undefined entry: the object brings a
  // definition this time.
  EXPECT_EQ(elf_link_kind(found), ZAF_LINK_ENTRY_NEW);
  EXPECT_EQ(found->u.undef.undef_file, file(OBJ1));
  EXPECT_NE(found->elf_flags[0] & ELF_LINK_REF_REGULAR, 0);  // moved by the indirect copy
}

// elf_link_merge_visibility: an ordinary input keeps the more restrictive
// visibility and the other bits of st_other; a shared library's
// non-default definition in a writable section is marked.
TEST_F(ElfLinkMerge, VisibilityMerge) {
  // Visibility is the low two bits. Among non-zero values the smaller one wins, so 3 with 2 gives
  // 2 and 1 with 2 stays 1; zero is the default and never replaces another. The upper six bits
  // belong to the entry: 0xf0 with 2 gives 0xf2. For a library other_after equals entry_other, and
  // only the mark may appear.
  struct row {
    uint8_t entry_other, st_other;
    bool dynamic, definition;
    const char *sect;
    uint8_t other_after;
    bool protected_def;
  } rows[] = {
      {0x00, 1, false, false, "", 0x01, false},     // internal reference tightens default
      {0x02, 0, false, true, ".data", 0x02, false},  // default does not loosen hidden
      {0x03, 2, false, true, ".data", 0x02, false},  // hidden beats protected
      {0x02, 3, false, true, ".data", 0x02, false},
      {0x01, 2, false, true, ".data", 0x01, false},  // internal beats hidden
      {0xf0, 2, false, true, ".data", 0xf2, false},  // the other bits stay
      {0x00, 2, true, true, ".data", 0x00, true},    // a library's hidden datum
      {0x00, 2, true, true, ".rodata", 0x00, false},
      {0x00, 2, true, false, "", 0x00, false},
      {0x00, 0, true, true, ".data", 0x00, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.entry_other) << " " << int(r.st_other) << " " << r.sect);
    // The same entry serves all rows, so st_other and the marks are set afresh each time.
    elf_link_sym *e = entry("vis");
    e->other = r.entry_other;
    e->elf_flags[2] = 0;
    // The section is taken from a library even in rows with dynamic false. The function is told
    // about the kind of input by its last argument.
    zaf_sect *sect = std::string(r.sect).empty() ? &zaf_und_section : section(LIB1, r.sect);
    elf_link_merge_visibility(out_->target, e, r.st_other, sect, r.definition, r.dynamic);
    EXPECT_EQ(e->other, r.other_after);
    // The mark needs four things at once: a shared library, a definition, a non-default visibility
    // and a writable section. Each of the last three unmarked rows lacks one of them.
    EXPECT_EQ((e->elf_flags[2] & ELF_LINK_PROTECTED_DEF) != 0, r.protected_def);
  }
}

// copy_link_symbol_kind of the ARM vectors.
TEST_F(ElfLinkMerge, CopyingSymbolAttributes) {
  elf_link_sym *from = entry("from");
  elf_link_sym *to = entry("to");
  from->type = STT_FUNC;
  from->target_byte = 1;
  from->other = STV_HIDDEN;
  // Starts at 0xf3. Copying hidden (2) must change the low two bits only, giving 0xf2.
  to->other = 0xf0 | 3;
  out_->target->copy_link_symbol_kind(out_.get(), to, from);
  EXPECT_EQ(to->type, STT_FUNC);
  EXPECT_EQ(to->target_byte, 1);
  EXPECT_EQ(to->other, 0xf0 | STV_HIDDEN);
  // Default visibility copied over hidden changes nothing, so the copy merges visibility and does
  // not assign it.
  from->other = 0;
  out_->target->copy_link_symbol_kind(out_.get(), to, from);
  EXPECT_EQ(to->other, 0xf0 | STV_HIDDEN);
}

// What a linker-script assignment does to the entry of its name.
TEST_F(ElfLinkMerge, ScriptAssignments) {
  // provide records nothing for a name nobody used.
  EXPECT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "absent", true, false));
  // Looks without creating; the default of entry would make the very entry whose absence is
  // checked.
  EXPECT_EQ(entry("absent", false), nullptr);

  // An undefined entry is defined by the script from now on: new and off
  // the undefined list.
  elf_link_sym *e = prepare("u", ZAF_LINK_ENTRY_UNDEFINED, OBJ1, "");
  // prepare cleared this bit. It is set again to show that the assignment removes it.
  e->elf_flags[1] |= ELF_LINK_NON_ELF;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "u", true, false));
  EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_NEW);
  // "u" was the only entry on the list, so taking it off leaves the list empty.
  EXPECT_EQ(table_->undef_head, nullptr);
  // The reference flag was there from prepare, and the assignment adds the definition flag.
  EXPECT_EQ(e->elf_flags[0], ELF_LINK_REF_REGULAR | ELF_LINK_DEF_REGULAR);
  EXPECT_EQ(e->elf_flags[1], ELF_LINK_MARK);

  // hidden hides all but an internal symbol.
  struct row {
    uint8_t other, after;
  } rows[] = {{0, STV_HIDDEN}, {3, STV_HIDDEN}, {1, 1}};
  for (const row &r : rows) {
    const std::string name = "h" + std::to_string(r.other);
    e = entry(name.c_str());
    e->other = r.other;
    e->elf_flags[1] |= ELF_LINK_NEEDS_PLT;
    // The last two arguments are provide and hidden.
    ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, name.c_str(), false, true));
    EXPECT_EQ(e->other, r.after);
    // Hiding drops the PLT need and forces the symbol local. For the internal symbol neither
    // happens, since its visibility is already stricter.
    EXPECT_EQ(e->elf_flags[1] & (ELF_LINK_NEEDS_PLT | ELF_LINK_FORCED_LOCAL),
              r.other == 1 ? ELF_LINK_NEEDS_PLT : ELF_LINK_FORCED_LOCAL);
  }

  // A library's definition: its version goes and, with provide, it is
  // undefined again; one already dynamic stays as it is.
  int version_record = 0;
  e = prepare("lib", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT);
  e->version = &version_record;
  // Any value but -1 means that the symbol already is dynamic. The index must come through
  // unchanged.
  e->dyn_index = 3;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "lib", true, false));
  EXPECT_EQ(e->version, nullptr);
  EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_UNDEFINED);
  EXPECT_EQ(e->dyn_index, 3);
  // A hidden one with a dynamic index becomes forced local.
  e = prepare("libhidden", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT, STV_HIDDEN);
  e->dyn_index = 3;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "libhidden", false, false));
  // Without provide the library's definition keeps its kind, unlike "lib" above.
  EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_DEFINED);
  EXPECT_NE(e->elf_flags[1] & ELF_LINK_FORCED_LOCAL, 0);

  // A name indirect to a library's version: the version now points to it.
  elf_link_sym *real = prepare("f@@V1", ZAF_LINK_ENTRY_DEFINED, LIB1, ".data", STT_OBJECT);
  real->elf_flags[0] |= ELF_LINK_REF_REGULAR;
  // Set on the version only, so the index seen on "f" later must have been moved there.
  real->dyn_index = 2;
  e = entry("f");
  elf_link_kind(e) = ZAF_LINK_ENTRY_INDIRECT;
  e->u.indirect.link = real;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "f", false, false));
  EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_UNDEFINED);
  EXPECT_EQ(elf_link_kind(real), ZAF_LINK_ENTRY_INDIRECT);
  // As in the object merge, the link is turned round, so that a reference to the version now
  // reaches the script's definition.
  EXPECT_EQ(real->u.indirect.link, e);
  EXPECT_EQ(e->dyn_index, 2);  // moved by the indirect copy
  EXPECT_NE(e->elf_flags[0] & ELF_LINK_REF_REGULAR, 0);

  // A warning entry stands for its target; a warning of a warning is an
  // internal inconsistency.
  elf_link_sym *target = entry("warned");
  elf_link_sym *warning = entry("warning1");
  elf_link_kind(warning) = ZAF_LINK_ENTRY_WARNING;
  warning->u.indirect.link = target;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "warning1", false, false));
  // The target receives the definition flag and the warning entry stays untouched, so the warning
  // can still be given.
  EXPECT_NE(target->elf_flags[0] & ELF_LINK_DEF_REGULAR, 0);
  EXPECT_EQ(warning->elf_flags[0] & ELF_LINK_DEF_REGULAR, 0);
  elf_link_sym *outer = entry("warning2");
  elf_link_kind(outer) = ZAF_LINK_ENTRY_WARNING;
  // "warning1" is still a warning entry, so following one link from here does not reach a real
  // symbol. The call must fail and leave one recorded assertion.
  outer->u.indirect.link = warning;
  EXPECT_FALSE(zaf_elf_record_script_assignment(out_.get(), &params_, "warning2", false, false));
  ASSERT_EQ(recorded_assertions.size(), 1u);
  EXPECT_NE(recorded_assertions[0].find("elflink"), std::string::npos);

  // The version state comes from the name.
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "s@V1", false, false));
  EXPECT_EQ(elf_link_version_state(entry("s@V1")), ELF_LINK_VERSIONED_HIDDEN);

  // A table that is not the ELF one records nothing.
  zaf_link_params generic{};
  zaf_link_symtab other{};
  // The call returns true here, so a link with another kind of table goes on.
  generic.symtab = &other;
  EXPECT_TRUE(zaf_elf_record_script_assignment(out_.get(), &generic, "anything", false, true));
}

// Script-defined symbols that shared libraries see, or that a shared
// library output exports, get dynamic symbols; so does the definition a
// weak alias stands for.
TEST_F(ElfLinkMerge, ScriptAssignmentsMadeDynamic) {
  // Two things ask for a dynamic symbol: a reference from a shared library, or a shared output.
  // Hidden visibility overrules the first in the last row. A relocatable output does not ask for
  // one by itself, but does not prevent one either.
  struct row {
    uint8_t flags0;  // elf_flags[0] before
    uint32_t output_kind;
    uint8_t other;
    bool dynamic;
  } rows[] = {
      {0, ZAF_LINK_FIXED_EXECUTABLE, 0, false},
      {ELF_LINK_REF_DYNAMIC, ZAF_LINK_FIXED_EXECUTABLE, 0, true},
      {0, ZAF_LINK_SHARED, 0, true},
      {ELF_LINK_REF_DYNAMIC, ZAF_LINK_RELOCATABLE, 0, true},
      {0, ZAF_LINK_RELOCATABLE, 0, false},
      {ELF_LINK_REF_DYNAMIC, ZAF_LINK_FIXED_EXECUTABLE, STV_HIDDEN, false},
  };
  for (const row &r : rows) {
    const std::string name = "d" + std::to_string(&r - rows);
    SCOPED_TRACE(name);
    params_.output_kind = r.output_kind;
    elf_link_sym *e = entry(name.c_str());
    // Replaces the whole byte, so a row starts with exactly the flags it names.
    e->elf_flags[0] = r.flags0;
    e->other = r.other;
    ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, name.c_str(), false, false));
    // -1 is the value for no dynamic symbol.
    EXPECT_EQ(e->dyn_index != -1, r.dynamic);
  }
  params_.output_kind = ZAF_LINK_SHARED;
  elf_link_sym *strong = prepare("strong", ZAF_LINK_ENTRY_DEFINED, OBJ1, ".data", STT_OBJECT);
  elf_link_sym *weak = entry("weak");
  weak->elf_flags[2] |= ELF_LINK_IS_WEAKALIAS;
  // Only the alias is assigned by the script. The strong definition must become dynamic through
  // this pointer, so that both names can be bound to the same data at run time.
  weak->alias = strong;
  ASSERT_TRUE(zaf_elf_record_script_assignment(out_.get(), &params_, "weak", false, false));
  EXPECT_NE(weak->dyn_index, -1);
  EXPECT_NE(strong->dyn_index, -1);
}

// A shared library's definition of a protected symbol is skipped, and the
// symbol becomes dynamic.
TEST_F(ElfLinkMerge, LibraryDefinitionOfProtectedSymbol) {
  // Visibility 3 is protected: the library may refer to the symbol but not replace it.
  elf_link_sym *e = prepare("p", ZAF_LINK_ENTRY_UNDEFINED, OBJ1, "", STT_OBJECT, 3);
  result m = merge(LIB1, "p", STB_GLOBAL, ".data", STT_OBJECT);
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.skip);
  // A skipped symbol still has effects: the entry gets a dynamic index and a reference from the
  // library.
  EXPECT_NE(e->dyn_index, -1);
  EXPECT_NE(e->elf_flags[0] & ELF_LINK_REF_DYNAMIC, 0);
}

// ---- The small hooks -----------------------------------------------------------------

TEST_F(ElfLinkMerge, IndirectCopyMovesCountsFlagsAndDynamicIndex) {
  zaf_sect *s1 = section(OBJ1, ".data");
  zaf_sect *s2 = section(OBJ1, ".text");
  zaf_sect *s3 = section(OBJ2, ".data");
  // The members are the next record, the section, the count and the part of it that is
  // pc-relative.
  elf_dyn_reloc_count dir_counts[] = {{nullptr, s1, 1, 1}};
  elf_dyn_reloc_count ind_counts[] = {{&ind_counts[1], s2, 5, 0}, {&ind_counts[2], s1, 2, 1}, {nullptr, s3, 3, 3}};
  // The columns give the GOT counts of both entries before and after. With an initial count of 0,
  // the -1 of the first row is treated as 0 before 3 is added, giving 3. An indirect count of 0 is
  // not above the initial one, so nothing is moved.
  struct row {
    const char *what;
    uint8_t ind_kind;
    int64_t dir_got, ind_got;
    int64_t dir_got_after, ind_got_after;
    uint8_t dir_state;
  } rows[] = {
      {"indirect onto no references", ZAF_LINK_ENTRY_INDIRECT, -1, 3, 3, 0, 0},
      {"indirect adds", ZAF_LINK_ENTRY_INDIRECT, 2, 3, 5, 0, 0},
      {"nothing above the initial count", ZAF_LINK_ENTRY_INDIRECT, 2, 0, 2, 0, 0},
      {"a warning keeps its counts", ZAF_LINK_ENTRY_WARNING, 2, 3, 2, 3, 0},
      {"a hidden version takes no library reference", ZAF_LINK_ENTRY_INDIRECT, 2, 3, 5, 0,
       ELF_LINK_VERSIONED_HIDDEN},
  };
  // The numbers in the table only hold for an initial count of zero.
  ASSERT_EQ(table_->init_got_refcount, 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string n = std::to_string(&r - rows);
    elf_link_sym *dir = entry(("dir" + n).c_str());
    elf_link_sym *ind = entry(("ind" + n).c_str());
    elf_link_kind(ind) = r.ind_kind;
    elf_link_set_version_state(dir, r.dir_state);
    // The copy relinks and changes these records in place, so both lists are rebuilt for each row.
    dir_counts[0] = {nullptr, s1, 1, 1};
    ind_counts[0] = {&ind_counts[1], s2, 5, 0};
    ind_counts[1] = {&ind_counts[2], s1, 2, 1};
    ind_counts[2] = {nullptr, s3, 3, 3};
    dir->dyn_relocs = dir_counts;
    ind->dyn_relocs = ind_counts;
    dir->got = r.dir_got;
    ind->got = r.ind_got;
    dir->plt = 1;
    ind->plt = 4;
    // The definition flag here, the forced-local flag and the dynamic-definition mark below are
    // bait: they describe the indirect entry itself and must not show up on the other one.
    ind->elf_flags[0] = ELF_LINK_REF_REGULAR | ELF_LINK_REF_DYNAMIC | ELF_LINK_REF_REGULAR_NONWEAK |
                        ELF_LINK_DEF_REGULAR;
    ind->elf_flags[1] = ELF_LINK_NEEDS_PLT | ELF_LINK_OR_MERGED_1 | ELF_LINK_FORCED_LOCAL;
    ind->elf_flags[2] = ELF_LINK_OR_MERGED_2 | ELF_LINK_DYNAMIC_DEF;
    _zaf_elf_link_sym_copy_indirect(&params_, dir, ind);

    // Counts of s1 add up; s2 and s3 go in front of dir's list.
    std::vector<std::tuple<zaf_sect *, uint64_t, uint64_t>> counts;
    // The count of s1 becomes 1 + 2 = 3 and its pc-relative part 1 + 1 = 2. The records of s2 and
    // s3 have no partner in the list and are moved over whole, keeping their order.
    for (elf_dyn_reloc_count *c = dir->dyn_relocs; c; c = c->next) counts.emplace_back(c->section, c->count, c->pc_count);
    EXPECT_EQ(counts, (std::vector<std::tuple<zaf_sect *, uint64_t, uint64_t>>{
                          {s2, 5, 0}, {s3, 3, 3}, {s1, 3, 2}}));
    EXPECT_EQ(ind->dyn_relocs, nullptr);
    // A hidden version cannot be what a library meant by the bare name, so it does not take over
    // the library's reference.
    EXPECT_EQ(dir->elf_flags[0], ELF_LINK_REF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK |
                                     (r.dir_state == ELF_LINK_VERSIONED_HIDDEN ? 0 : ELF_LINK_REF_DYNAMIC));
    // The version state occupies two bits of this byte and differs between rows, so it is masked
    // out. The non-ELF bit is there because these entries come from entry and not from prepare.
    EXPECT_EQ(dir->elf_flags[1] & ~(3u << ELF_LINK_VERSION_SHIFT),
              ELF_LINK_NON_ELF | ELF_LINK_NEEDS_PLT | ELF_LINK_OR_MERGED_1);
    EXPECT_EQ(dir->elf_flags[2], ELF_LINK_OR_MERGED_2);
    EXPECT_EQ(dir->got, r.dir_got_after);
    EXPECT_EQ(ind->got, r.ind_got_after);
    // Relocation counts and flags are moved for a warning as well; the checks above apply to each
    // row. Only the GOT and PLT counts depend on the entry being indirect: 1 + 4 = 5 there,
    // otherwise both stay.
    const bool moved = r.ind_kind == ZAF_LINK_ENTRY_INDIRECT;
    EXPECT_EQ(dir->plt, moved ? 5 : 1);
    EXPECT_EQ(ind->plt, moved ? 0 : 4);
  }
}

// A dynamic index moves with its .dynstr reference; hiding drops both.
TEST_F(ElfLinkMerge, DynamicIndexesMoveAndAreDropped) {
  table_->dynstr = zaf_elf_strpool_new();
  ASSERT_NE(table_->dynstr, nullptr);
  const uint64_t dir_name = zaf_elf_strpool_add(table_->dynstr, "dir", false);
  const uint64_t ind_name = zaf_elf_strpool_add(table_->dynstr, "ind", false);
  // One use of the name is counted so far. The checks after the copy build on this number.
  ASSERT_EQ(zaf_elf_strpool_refcount(table_->dynstr, dir_name), 1u);
  elf_link_sym *dir = entry("dir");
  elf_link_sym *ind = entry("ind");
  elf_link_kind(ind) = ZAF_LINK_ENTRY_INDIRECT;
  dir->dyn_index = 1;
  dir->dynstr_index = dir_name;
  ind->dyn_index = 2;
  ind->dynstr_index = ind_name;
  _zaf_elf_link_sym_copy_indirect(&params_, dir, ind);
  EXPECT_EQ(dir->dyn_index, 2);
  EXPECT_EQ(dir->dynstr_index, ind_name);
  EXPECT_EQ(ind->dyn_index, -1);
  EXPECT_EQ(ind->dynstr_index, 0u);
  // The direct entry gives up its own name, so that count falls to 0. The other name changes owner
  // without a new use, so its count stays 1; a 2 would keep a string alive that one symbol uses.
  EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, dir_name), 0u);
  EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, ind_name), 1u);

  // Hiding: an indirect function keeps its PLT state; forcing local drops
  // the dynamic symbol.
  struct row {
    uint8_t type;
    bool force_local;
    bool plt_kept, index_kept;
  } rows[] = {{STT_FUNC, false, false, true}, {STT_FUNC, true, false, false}, {STT_GNU_IFUNC, true, true, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.type) << " " << r.force_local);
    const uint64_t name = zaf_elf_strpool_add(table_->dynstr, "hidden", false);
    // The one entry is used in all rows, so type, PLT state, flags and index are set again before
    // each call.
    elf_link_sym *e = entry("hidden");
    e->type = r.type;
    e->plt = 3;
    e->elf_flags[1] = ELF_LINK_NEEDS_PLT;
    e->dyn_index = 5;
    e->dynstr_index = name;
    // Taken before the call and compared relatively, because the first row keeps its use of the
    // string and later rows add to that.
    const uint32_t refs = zaf_elf_strpool_refcount(table_->dynstr, name);
    _zaf_elf_link_sym_force_local(&params_, e, r.force_local);
    EXPECT_EQ(e->plt, r.plt_kept ? 3 : -1);
    EXPECT_EQ(e->elf_flags[1], (r.plt_kept ? ELF_LINK_NEEDS_PLT : 0) | (r.force_local ? ELF_LINK_FORCED_LOCAL : 0));
    EXPECT_EQ(e->dyn_index, r.index_kept ? 5 : -1);
    EXPECT_EQ(e->dynstr_index, r.index_kept ? name : 0u);
    // Dropping the index must also give back the use of the name; otherwise the string would stay
    // in .dynstr with no symbol for it.
    EXPECT_EQ(zaf_elf_strpool_refcount(table_->dynstr, name), r.index_kept ? refs : refs - 1);
  }
}

// Stands in for a version-script matcher. It returns the patterns it was given for the name
// "listed" and null for other names, and ignores the pattern to continue from.
elf_version_pattern *match_export(elf_version_pattern *list, elf_version_pattern *, const char *name) {
  return std::string(name) == "listed" ? list : nullptr;
}

// Data symbols exported by the link, and names of its dynamic-export list.
TEST_F(ElfLinkMerge, ExportListedSymbolsAreMarkedDynamic) {
  elf_version_pattern pattern{};
  elf_version_node list{};
  list.globals = &pattern;
  list.match = match_export;
  // For data either type is enough: the entry's, as in "data", or the incoming symbol's, as in
  // "data_sym". A name on the list counts only while the entry is still non-ELF, which is the sole
  // difference between the first two "listed" rows.
  struct row {
    const char *name;
    bool dynamic_data, with_list;
    uint32_t output_kind;
    uint8_t entry_type, sym_type;
    bool non_elf;
    bool marked;
  } rows[] = {
      {"data", true, false, ZAF_LINK_SHARED, STT_OBJECT, STT_NOTYPE, false, true},
      {"data_sym", true, false, ZAF_LINK_SHARED, STT_NOTYPE, STT_COMMON, false, true},
      {"func", true, false, ZAF_LINK_SHARED, STT_FUNC, STT_FUNC, false, false},
      {"data_relocatable", true, false, ZAF_LINK_RELOCATABLE, STT_OBJECT, STT_OBJECT, false, false},
      {"listed", false, true, ZAF_LINK_FIXED_EXECUTABLE, STT_FUNC, STT_FUNC, true, true},
      {"listed", false, true, ZAF_LINK_FIXED_EXECUTABLE, STT_FUNC, STT_FUNC, false, false},
      {"other", false, true, ZAF_LINK_FIXED_EXECUTABLE, STT_FUNC, STT_FUNC, true, false},
      {"listed", false, false, ZAF_LINK_FIXED_EXECUTABLE, STT_FUNC, STT_FUNC, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.name << " " << (&r - rows));
    // Both settings are written in each row, since the parameters keep those of the row before.
    params_.dynamic_data = r.dynamic_data;
    params_.dynamic_export_list = r.with_list ? &list : nullptr;
    params_.output_kind = r.output_kind;
    elf_link_sym *e = entry(r.name);
    // The name "listed" comes up several times and finds the same entry, so its earlier mark has
    // to be wiped.
    e->elf_flags[1] = r.non_elf ? ELF_LINK_NON_ELF : 0;
    e->flags = 0;
    e->type = r.entry_type;
    elf_sym_rec sym{};
    sym.info = elf_st_info(STB_GLOBAL, r.sym_type);
    elf_link_mark_export_listed(&params_, e, &sym);
    EXPECT_EQ((e->elf_flags[1] & ELF_LINK_DYNAMIC) != 0, r.marked);
    // Marking also records a use from outside the plugin's files. An unmarked entry must get
    // neither.
    EXPECT_EQ(e->flags, r.marked ? ZAF_LINK_SYM_REFERENCED_NON_IR : 0);
  }
}

TEST_F(ElfLinkMerge, CommonSymbolsAndNoticeDefaults) {
  const elf_backend_ops *backend = zaf_elf_backend(out_.get());
  elf_sym_rec sym{};
  // Symbols in memory hold the special section indexes in a form of their own. The 0xfff2 used in
  // ELF files is therefore not recognised as common in the loop below.
  sym.shndx = ELF_HELD_SHN_COMMON;
  EXPECT_TRUE(backend->is_common_symbol(&sym));
  for (int32_t index : {0, 1, ELF_HELD_SHN_ABS, 0xfff2}) {
    sym.shndx = index;
    EXPECT_FALSE(backend->is_common_symbol(&sym)) << index;
  }
  // In the other direction the hook gives the index as written to files, 0xfff2.
  EXPECT_EQ(backend->common_section_index(section(OBJ1, ".bss")), 0xfff2u);
  EXPECT_EQ(backend->common_section(section(OBJ1, ".bss")), &zaf_com_section);

  // The as-needed notice passes the action through, and its answer back.
  EXPECT_TRUE(backend->notice_as_needed(file(LIB1), &params_, 2));
  EXPECT_EQ(log_.calls, std::vector<std::string>{"notice"});
  EXPECT_EQ(log_.notice_file, file(LIB1));
  EXPECT_EQ(log_.notice_value, 2u);
  // on_notice refuses the value 7, so false shows that the callback's answer is returned and not a
  // constant.
  EXPECT_FALSE(backend->notice_as_needed(file(LIB1), &params_, 7));
}

// ---- Through the symbol intake ------------------------------------------------------

// A global of a small object: name, section index (0 undefined), binding,
// type, visibility, size.
struct global {
  const char *name;
  uint16_t shndx;
  uint8_t bind, type, other;
  uint32_t size;
};

// An ARM object with ".text" (1), ".data" (2) and ".tdata" (3) and the
// given globals.
std::string small_object(const std::vector<global> &globals) {
  zt::elf32_builder b;
  b.add(".text", 1, 0x6, std::string(8, '\0'), 0, 0, 4);
  b.add(".data", 1, 0x3, std::string(16, '\0'), 0, 0, 4);
  // 0x403 is the write and alloc flags plus the TLS flag, which makes this the section for STT_TLS
  // symbols.
  b.add(".tdata", 1, 0x403, std::string(16, '\0'), 0, 0, 4);
  // Offset 0 of a string table is the empty name, and the first 16 bytes of the symbol table are
  // the null symbol, so both start with zeros.
  std::string names(1, '\0');
  std::string symbols(16, '\0');
  for (const global &g : globals) {
    // The name's offset is the size of the table before the name is added, so this must come
    // before the append below. For "strong" and then "weak_later" the offsets are 1 and 1 + 7 = 8.
    symbols += b.u32(static_cast<uint32_t>(names.size())) + b.u32(0) + b.u32(g.size);
    // Braces with two characters make a two-byte string, even when one is zero. With the three
    // words before and the index after it this makes the 16 bytes of one symbol.
    symbols += std::string{static_cast<char>(elf_st_info(g.bind, g.type)), static_cast<char>(g.other)};
    symbols += b.u16(g.shndx);
    names += std::string(g.name) + '\0';
  }
  const uint32_t strtab = b.add(".strtab", 3, 0, names);
  // The 1 after the string table's index is the number of the first non-local symbol. It is right
  // only because all symbols after the null one are global; a local one in the list would
  // contradict it.
  b.add(".symtab", 2, 0, symbols, strtab, 1, 4, 16);
  return b.build();
}

std::vector<std::string> *link_messages = nullptr;

// Records the format as it is, without its arguments. Unlike the other callbacks it tolerates a
// missing log.
void link_message(const char *format, ...) {
  if (link_messages) link_messages->push_back(format);
}

// Feeds real object images to the target vector's own symbol intake, so the merge is reached as in
// a link. It complements the direct calls above: add brings the inputs one after another, and
// entry and input serve to check the table afterwards.
class ElfLinkMergeIntake : public zt::recording_test {
 protected:
  void SetUp() override {
    zt::recording_test::SetUp();
    log_now = &log_;
    // Messages land among the callbacks, so a comparison of the whole log also shows that no
    // message was given.
    link_messages = &log_.calls;
    // The shared table is constant, so a copy is extended. It is a member because params_ keeps
    // pointing to it for the whole test.
    callbacks_ = callbacks;
    callbacks_.error_message = link_message;
    callbacks_.info_message = link_message;
    callbacks_.map_message = link_message;
    out_ = zt::new_output_object(dir_, "out");
    ASSERT_TRUE(out_);
    params_.output = out_.get();
    params_.callbacks = &callbacks_;
    // Here the table comes from the output's target vector, as in a real link.
    params_.symtab = out_->target->new_link_table(out_.get());
    ASSERT_NE(params_.symtab, nullptr);
  }
  void TearDown() override {
    files_.clear();
    out_.reset();
    link_messages = nullptr;
    log_now = nullptr;
    zt::recording_test::TearDown();
  }
  // Adds an object made of globals to the link; the intake's answer.
  bool add(const std::vector<global> &globals) {
    // The image stays in files_ because the table's entries refer to the file's sections long
    // after the intake.
    files_.push_back(std::make_unique<zt::image_file>(small_object(globals), "elf32-littlearm"));
    zaf_file *f = files_.back()->get();
    if (!f || !zaf_identify_format(f, ZAF_FORMAT_OBJECT)) {
      // Marks the test as failed in its own right. A plain false could pass for the refusal that
      // the TLS test expects.
      ADD_FAILURE() << "object not opened";
      return false;
    }
    return f->target->add_link_symbols(f, &params_);
  }
  // Inputs are numbered in the order of the add calls.
  zaf_file *input(size_t n) { return files_[n]->get(); }
  // Neither creates nor follows, so a name that the intake did not enter gives null.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_link_sym_find(params_.symtab, name, false, false, false));
  }

  zt::temp_dir dir_;
  zt::file_ptr out_;
  std::vector<std::unique_ptr<zt::image_file>> files_;
  zaf_link_callbacks callbacks_{};
  zaf_link_params params_{};
  callback_log log_;
};

// Strong against strong, weak against strong, and visibility, as objects
// bring them.
TEST_F(ElfLinkMergeIntake, ObjectsMergeThroughTheIntake) {
  // The first object defines all three names; the second one then repeats, weakens or only refers
  // to them.
  ASSERT_TRUE(add({{"strong", 2, STB_GLOBAL, STT_OBJECT, 0, 4},
                   {"weak_later", 2, STB_GLOBAL, STT_OBJECT, 0, 4},
                   {"hidden_later", 1, STB_GLOBAL, STT_FUNC, 0, 0}}));
  ASSERT_TRUE(add({{"strong", 2, STB_GLOBAL, STT_OBJECT, 0, 4},
                   {"weak_later", 2, STB_WEAK, STT_OBJECT, 0, 8},
                   {"hidden_later", 0, STB_GLOBAL, STT_NOTYPE, 1, 0}}));
  // Only the second strong definition is reported; the weak one is dropped silently.
  EXPECT_EQ(log_.calls, std::vector<std::string>{"multiple_definition strong"});
  for (const char *name : {"strong", "weak_later"}) {
    SCOPED_TRACE(name);
    elf_link_sym *e = entry(name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(elf_link_kind(e), ZAF_LINK_ENTRY_DEFINED);
    EXPECT_EQ(e->u.def.section->owner, input(0));
    // The second "weak_later" has size 8, so 4 shows that the skipped symbol left nothing behind.
    EXPECT_EQ(e->size, 4u);
  }
  // An internal reference makes the definition internal.
  EXPECT_EQ(entry("hidden_later")->other & 3, 1);
}

// A TLS definition and a plain reference of the same name.
TEST_F(ElfLinkMergeIntake, TlsDefinitionAgainstPlainReference) {
  ASSERT_TRUE(add({{"tls", 3, STB_GLOBAL, STT_TLS, 0, 4}}));
  // The intake as a whole fails, so the merge's error is passed up to the caller of
  // add_link_symbols.
  EXPECT_FALSE(add({{"tls", 0, STB_GLOBAL, STT_OBJECT, 0, 0}}));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  const std::string text = std::string("tls: TLS definition in ") + input(0)->path +
                           " section .tdata mismatches non-TLS reference in " + input(1)->path;
  // The text arrives through the library's message handler and not through the link callbacks,
  // which write to log_.
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{text});
}

}  // namespace

// Adding an input's symbols to the ELF link table: shared libraries (their
// needed and run-path lists, versions, as-needed undo), objects (default
// versions, warnings, warning sections), archives (which members a common
// or a first definition pulls), the archive-map lookup, and the direct
// tables of the library readers.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/link/link_inputs.h"
#include "support/alt_machine_vec.h"
#include "support/elf32_image.h"
#include "support/run.h"
#include "util/arena.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"

namespace {

// The generic part of an entry: its state (an ELF entry's own type field
// is its symbol type).
zaf_link_sym *base(zaf_link_sym *entry) { return entry; }

// The values are the d_tag numbers that ELF gives these entries. The tests search a library's
// .dynamic section for them and also write them over other tags, which turns one kind of entry
// into another without moving a byte of the image.
constexpr uint32_t DT_NEEDED_TAG = 1;
constexpr uint32_t DT_SONAME_TAG = 14;
constexpr uint32_t DT_RPATH_TAG = 15;
constexpr uint32_t DT_RUNPATH_TAG = 29;

// Each test links into one output file with one ELF link table made by the output's target. The
// inputs are built from fixture bytes in memory, often patched first, and are then added with
// add(). The table is inspected directly afterwards, so no output has to be written.
class ElfLinkAdd : public zt::link_test {
 protected:
  void SetUp() override {
    zt::link_test::SetUp();
    make_table();
  }

  // The table refers to sections of its inputs: it goes before they do.
  void TearDown() override {
    drop_table();
    zt::link_test::TearDown();
  }

  // Frees the table through the output that owns it, which is why the output must still exist.
  // GenericTableTakesPlainEntries frees its table itself and TearDown then comes here again, so
  // this relies on the free functions clearing out->link_symtab.
  void drop_table() {
    if (out && out->link_symtab) out->link_symtab->free_fn(out.get());
    params.symtab = nullptr;
  }

  // The target is swapped before the table is made because the table comes from out->target. The
  // ASSERT only leaves this function, not the test that called it.
  void make_table() {
    if (alternate_) out->target = &alt_machine::vec;
    params.symtab = out->target->new_link_table(out.get());
    ASSERT_NE(params.symtab, nullptr);
    params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  }

  // Starts a row of a table-driven test from nothing. The kind is set last because make_table()
  // puts it back to a fixed executable. Entries, files and sections obtained before this call must
  // not be used after it.
  void fresh(uint32_t output_kind = ZAF_LINK_FIXED_EXECUTABLE) {
    drop_table();
    reset();
    make_table();
    params.output_kind = output_kind;
  }

  // Read by make_table() for the output and by input_bytes() for each input, so a test sets it
  // before fresh() and before opening files. Otherwise the two sides would have different targets.
  bool alternate_ = false;

  elf_link_symtab *table() { return zaf_elf_link_table(&params); }

  // Looks a name up without creating it, so an absent name gives null. It returns an indirect or
  // warning entry itself, not the one it leads to; tests check those states on the result. The
  // cast holds only while the table is an ELF one.
  elf_link_sym *entry(const char *name) {
    return static_cast<elf_link_sym *>(zaf_strhash_lookup(params.symtab, name, false, false));
  }

  // Bytes opened as an object under name, a link input.
  zaf_file *input_bytes(const std::string &name, const std::string &bytes) {
    // The open file reads from this string for as long as it lives, so the string goes on the heap
    // and is kept in images. On the early return the file, declared later, is destroyed before the
    // string it reads.
    auto held = std::make_unique<std::string>(bytes);
    zt::file_ptr file(zaf_open_callbacks(name.c_str(), nullptr, zt::string_open, held.get(), zt::string_pread,
                                         nullptr, zt::string_stat));
    // No target is named when the file is opened, so recognition has to find one. Bytes that are
    // not an object give null, which add() turns into a failure.
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    zaf_file *f = file.get();
    f->linker_input = 1;
    if (alternate_) f->target = &alt_machine::vec;
    images.push_back(std::move(held));
    inputs.push_back(std::move(file));
    return f;
  }

  // A fixture as an object or an archive.
  zaf_file *in(const std::string &name) { return input_bytes(name, zt::fixture_bytes(name)); }
  zaf_file *arch(const std::string &name) { return archive(name); }

  // A null file counts as a failed add, so ASSERT_TRUE(add(in(...))) also covers a fixture that
  // did not open. A test that expects failure needs a further check, such as the status or the
  // message, to tell the two apart.
  bool add(zaf_file *file) { return file && elf_link_add_object_symbols(file, &params); }

  // Keeps the order of the list, so comparisons with the result check the order as well as the
  // names. A null list gives an empty vector.
  std::vector<std::string> names(elf_link_needed *list) {
    std::vector<std::string> out_names;
    for (; list; list = list->next) out_names.push_back(list->name);
    return out_names;
  }

  // Matches any part of a message, so callers may leave out what stands before or after the text
  // they look for.
  bool has_message(const std::string &text) {
    for (const std::string &m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
};

// The file offset of the dynamic entry with tag in a library image.
size_t dynamic_entry(const std::string &image, uint32_t tag) {
  // An entry is 8 bytes, the tag and then its value, so callers add 4 to the result to reach the
  // value. The first match wins. 0 can stand for absence because the ELF header occupies that
  // offset.
  zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *dynamic = zt::section_named(h, ".dynamic");
  if (!dynamic) return 0;
  for (size_t at = dynamic->offset; at + 8 <= dynamic->offset + dynamic->size; at += 8)
    if (zt::get_u32(image, at, false) == tag) return at;
  return 0;
}

// The offset of the section header of name.
size_t section_header(const std::string &image, const std::string &name) {
  // An ELF32 section header is 40 bytes. Callers add 16 for the section's file offset and 20 for
  // its size. This is the place of the header, not of the section's contents, which are at the
  // section's own offset.
  zt::elf32_headers h = zt::read_elf32(image);
  for (size_t i = 0; i < h.sections.size(); i++)
    if (h.sections[i].name == name) return h.shoff + 40 * i;
  return 0;
}

// The offset of symbol index of a symbol table.
size_t symbol_at(const std::string &image, const std::string &table, uint32_t index) {
  // An ELF32 symbol is 16 bytes, so index 3 is 48 bytes into the table. The byte at 12 within it
  // holds the binding and type. No check is made that index lies within the table.
  zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *s = zt::section_named(h, table);
  return s ? s->offset + 16 * index : 0;
}

// The index of name in a symbol table of the image.
uint32_t symbol_index(const std::string &image, const std::string &table, const std::string &name) {
  // The table's link field names its string section, and each symbol starts with an offset into
  // that.
  zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *s = zt::section_named(h, table);
  if (!s) return 0;
  const zt::elf32_section &strings = h.sections[s->link];
  for (uint32_t i = 0; i < s->size / 16; i++) {
    const uint32_t offset = zt::get_u32(image, s->offset + 16 * i, false);
    // The comparison takes in the terminating NUL, so "same" does not match "same@V1". A return of
    // 0 means not found, since index 0 is the reserved null symbol.
    if (image.compare(strings.offset + offset, name.size() + 1, name.c_str(), name.size() + 1) == 0) return i;
  }
  return 0;
}

// ---- Libraries --------------------------------------------------------------------------------------

TEST_F(ElfLinkAdd, LibraryListsRunPathsAndReadOnlyRelro) {
  const std::string lib = zt::fixture_bytes("add-lib-a.so");
  // With DT_RPATH beside DT_RUNPATH (the hash tag made into one naming the
  // soname string) the run path stays DT_RUNPATH's; with DT_RUNPATH turned
  // into DT_RPATH, DT_RPATH gives it.
  std::string both = lib;
  // Tag 4 is DT_HASH. It is overwritten in place, so the number of entries and all offsets stay
  // valid.
  const size_t hash = dynamic_entry(both, 4);
  ASSERT_NE(hash, 0u);
  zt::put_u32(both, hash, DT_RPATH_TAG, false);
  // The soname string is borrowed because it is already in the library's string table. It also
  // tells the outcomes apart: if DT_RPATH won, the list would hold libadd-a.so instead of
  // /opt/run-a.
  zt::put_u32(both, hash + 4, zt::get_u32(lib, dynamic_entry(lib, DT_SONAME_TAG) + 4, false), false);
  std::string rpath_only = lib;
  zt::put_u32(rpath_only, dynamic_entry(lib, DT_RUNPATH_TAG), DT_RPATH_TAG, false);
  struct row {
    const std::string *bytes;
    std::vector<std::string> runpath;
  } rows[] = {{&lib, {"/opt/run-a"}}, {&both, {"/opt/run-a"}}, {&rpath_only, {"/opt/run-a"}}};
  // The three rows expect the same run path by different routes: DT_RUNPATH alone, DT_RUNPATH
  // beside a DT_RPATH that must lose, and DT_RPATH alone.
  for (const row &r : rows) {
    fresh();
    zaf_file *a = input_bytes("add-lib-a.so", *r.bytes);
    ASSERT_TRUE(add(a)) << zaf_status_text(zaf_last_error());
    EXPECT_EQ(names(zaf_elf_get_needed_list(out.get(), &params)), std::vector<std::string>{"libadd-b.so"});
    EXPECT_EQ(names(zaf_elf_get_runpath_list(out.get(), &params)), r.runpath);
    EXPECT_STREQ(zaf_elf_get_needed_name(a), "libadd-a.so");
    ASSERT_NE(table()->loaded, nullptr);
    EXPECT_EQ(table()->loaded->file, a);
    EXPECT_EQ(zaf_find_section(a, ".data"), nullptr);  // none of its sections reach the output
    // The library's symbols are entered under their versioned names, with @@ for the default
    // version, so the lookups have to spell the version out.
    elf_link_sym *ro = entry("lib_ro@@ADD_1");
    ASSERT_NE(ro, nullptr);
    ASSERT_EQ(base(ro)->type, ZAF_LINK_ENTRY_DEFINED);
    // The sections can no longer be found through the file, but the entries still point to them,
    // so their flags remain readable. Constant data behind a relro section has to count as
    // read-only, while lib_strong stays writable.
    EXPECT_TRUE(ro->u.def.section->flags & ZAF_SECT_READONLY);
    elf_link_sym *data = entry("lib_strong@@ADD_1");
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(data->u.def.section->flags & ZAF_SECT_READONLY);
  }
  // The run paths differ only when the patched DT_RPATH is alone.
  fresh();
  std::string rpath_soname = lib;
  zt::put_u32(rpath_soname, dynamic_entry(lib, DT_RUNPATH_TAG), DT_RPATH_TAG, false);
  // Here the value changes along with the tag, so the expected list is the soname string. That
  // shows the path is really read from the DT_RPATH entry.
  zt::put_u32(rpath_soname, dynamic_entry(lib, DT_RUNPATH_TAG) + 4,
              zt::get_u32(lib, dynamic_entry(lib, DT_SONAME_TAG) + 4, false), false);
  ASSERT_TRUE(add(input_bytes("add-lib-a.so", rpath_soname)));
  EXPECT_EQ(names(zaf_elf_get_runpath_list(out.get(), &params)), std::vector<std::string>{"libadd-a.so"});
}

TEST_F(ElfLinkAdd, RepeatedSonameAddsNothing) {
  ASSERT_TRUE(add(in("add-lib-a.so")));
  // Taken after the first add, so any name the second copy brought in would raise it.
  const uint32_t count = params.symtab->entry_count;
  zaf_file *again = in("add-lib-a.so");
  // The second copy is accepted, not refused: add() succeeds but leaves no trace in the entries,
  // the needed list, the run paths or the list of loaded libraries.
  ASSERT_TRUE(add(again));
  EXPECT_EQ(params.symtab->entry_count, count);
  EXPECT_EQ(names(zaf_elf_get_needed_list(out.get(), &params)).size(), 1u);
  EXPECT_EQ(names(zaf_elf_get_runpath_list(out.get(), &params)).size(), 1u);
  EXPECT_NE(table()->loaded->file, again);
}

TEST_F(ElfLinkAdd, LibraryWeakAliasAndDynamicMarking) {
  ASSERT_TRUE(add(in("add-lib-a.so")));
  elf_link_sym *weak = entry("lib_weak@@ADD_1");
  elf_link_sym *strong = entry("lib_strong@@ADD_1");
  ASSERT_NE(weak, nullptr);
  ASSERT_NE(strong, nullptr);
  // Both names stand for the same place in the library. The weak one points to the strong one and
  // alone carries the alias mark, which is what tells the two directions of the link apart.
  EXPECT_EQ(weak->alias, strong);
  // The ELF flags are spread over an array, and a mask means something only with its own element:
  // references and definitions in 0, forced-local in 1, the alias mark in 2.
  EXPECT_TRUE(weak->elf_flags[2] & ELF_LINK_IS_WEAKALIAS);
  EXPECT_FALSE(strong->elf_flags[2] & ELF_LINK_IS_WEAKALIAS);
  EXPECT_TRUE(strong->elf_flags[0] & ELF_LINK_DEF_DYNAMIC);
  // An index of -1 means that the symbol has no place in the output's dynamic symbol table. A
  // library's definition by itself does not earn one; the needed row of AsNeededLibraries shows
  // the opposite case.
  EXPECT_EQ(strong->dyn_index, -1);
  // The library's definitions are dynamic once an ordinary object refers to them.
  elf_link_sym *func = entry("lib_func");
  ASSERT_NE(func, nullptr);
  // The plain name leads to the library's default version, so a reference without a version finds
  // it.
  EXPECT_EQ(base(func)->type, ZAF_LINK_ENTRY_INDIRECT);
}

TEST_F(ElfLinkAdd, VersionMessagesOfPatchedLibraries) {
  const std::string lib = zt::fixture_bytes("add-lib-a.so");
  // This is the section's header, for the patches that change its size or offset. The section's
  // contents are reached through vs->offset instead.
  const size_t versym = section_header(lib, ".gnu.version");
  ASSERT_NE(versym, 0u);
  // Kept in a named variable because vs points into it and is used by every row. The patches
  // overwrite bytes without moving any, so offsets read from the unpatched library hold for each
  // copy.
  const zt::elf32_headers headers = zt::read_elf32(lib);
  const zt::elf32_section *vs = zt::section_named(headers, ".gnu.version");
  // The version section runs parallel to .dynsym, one 2-byte number for each symbol, so the index
  // of a name here is also the index of its version.
  const uint32_t b_func = symbol_index(lib, ".dynsym", "b_func");
  const uint32_t lib_func = symbol_index(lib, ".dynsym", "lib_func");
  ASSERT_NE(b_func, 0u);
  ASSERT_NE(lib_func, 0u);
  // The patch is a plain function pointer, so the lambdas cannot capture and receive all they need
  // as arguments. Offsets 16 and 20 in a section header are its file offset and its size: a size
  // of 2 leaves one version entry and a size of 6 leaves three.
  struct row {
    const char *what;
    void (*patch)(std::string &, size_t versym, const zt::elf32_section *vs, uint32_t b_func, uint32_t lib_func);
    // Null where only the status is checked.
    const char *message;
    zaf_status status;
  } rows[] = {
      {"version section ends before the first global",
       [](std::string &b, size_t h, const zt::elf32_section *, uint32_t, uint32_t) { zt::put_u32(b, h + 20, 2, false); },
       "add-lib-a.so: invalid version offset 1 (max 1)", ZAF_E_BAD_VALUE},
      {"version section ends early",
       [](std::string &b, size_t h, const zt::elf32_section *, uint32_t, uint32_t) { zt::put_u32(b, h + 20, 6, false); },
       "add-lib-a.so: not enough version information", ZAF_E_BAD_VALUE},
      {"needed version unknown",
       [](std::string &b, size_t, const zt::elf32_section *s, uint32_t bf, uint32_t) {
         // b_func is a name the library needs from another, so its number must match one of the
         // needed versions. 5 matches none.
         zt::put_u16(b, s->offset + 2 * bf, 5, false);
       },
       "add-lib-a.so: b_func: invalid needed version 5", ZAF_E_BAD_VALUE},
      {"version index past the definitions",
       [](std::string &b, size_t, const zt::elf32_section *s, uint32_t, uint32_t lf) {
         // lib_func is defined here, so its number must be one of the library's own versions. The
         // highest is 2, which the message reports beside the 9.
         zt::put_u16(b, s->offset + 2 * lf, 9, false);
       },
       "add-lib-a.so: lib_func: invalid version 9 (max 2)", ZAF_E_BAD_VALUE},
      {"version section past the end of the file",
       [](std::string &b, size_t h, const zt::elf32_section *, uint32_t, uint32_t) {
         // The section is made to start 1 MiB into the image, beyond its end, so the read itself
         // fails before any version is looked at.
         zt::put_u32(b, h + 16, 0x100000, false);
       },
       nullptr, ZAF_E_FILE_TRUNCATED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    std::string bytes = lib;
    r.patch(bytes, versym, vs, b_func, lib_func);
    zaf_file *a = input_bytes("add-lib-a.so", bytes);
    // Checked on its own, because add() would return false for a file that did not open and the
    // row would seem to have failed as wanted.
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(add(a));
    EXPECT_EQ(zaf_last_error(), r.status);
    if (r.message) EXPECT_TRUE(has_message(r.message)) << ::testing::PrintToString(messages());
  }
}

// Every entry of the table as its bytes, by name.
std::map<std::string, std::string> entry_bytes(zaf_link_symtab *table) {
  // Copies each entry whole, chain pointers and flags included, so a field left changed shows up
  // even if no test names it. The comparison makes sense only within one table, since the bytes
  // contain addresses.
  std::map<std::string, std::string> out_map;
  for (uint32_t b = 0; b < table->bucket_count; b++)
    for (zaf_strhash_entry *e = table->buckets[b]; e; e = e->next)
      out_map[e->key] = std::string(reinterpret_cast<const char *>(e), table->entry_size);
  return out_map;
}

std::vector<std::string> undefined_list(zaf_link_symtab *table) {
  // Follows the list in its own order, so a comparison also notices entries that were left linked
  // in or moved.
  std::vector<std::string> out_names;
  for (zaf_link_sym *e = table->undef_head; e; e = e->undef_next) out_names.push_back(e->key);
  return out_names;
}

// The library notices of a link, "file action".
std::vector<std::string> notices;
// A copy of the recording callbacks with only notice replaced. The callback cannot capture, so it
// writes to the namespace-level notices, which a test has to clear before each link.
const zaf_link_callbacks notice_callbacks = [] {
  zaf_link_callbacks c = zt::recording_callbacks;
  c.notice = [](zaf_link_params *, zaf_link_sym *entry, zaf_link_sym *, zaf_file *file, zaf_sect *, uint64_t value,
                uint32_t) {
    // Notices about a library come with no entry; those about a symbol are passed over. The value
    // is the action: in the rows below, 0 comes first, then 1 if the library was dropped or 2 if
    // it was kept.
    if (!entry) notices.push_back(std::string(file->path) + " " + std::to_string(value));
    return true;
  };
  return c;
}();

// An as-needed library that nothing refers to must leave the link table as if it had never been
// seen. The state is recorded just before the add: the bytes of the entries, the undefined list,
// the string counts and the arena's position. Each is compared afterwards.
TEST_F(ElfLinkAdd, AsNeededLibraries) {
  // lib_func is referenced (non-weakly, by an object) in the cases that
  // need the library.
  struct row {
    const char *what;
    int lib_class;
    bool referenced;
    bool ok;
    // A plain library gives no such notices. The refused one stops after the 0, since the add
    // fails before it reaches either outcome.
    std::vector<std::string> notices;
    bool loaded;
  } rows[] = {
      {"as needed, not needed", ELF_DYN_LIB_AS_NEEDED, false, true, {"add-lib-a.so 0", "add-lib-a.so 1"}, false},
      {"as needed, needed", ELF_DYN_LIB_AS_NEEDED, true, true, {"add-lib-a.so 0", "add-lib-a.so 2"}, true},
      {"not to be added", ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_NO_ADD_NEEDED, true, false, {"add-lib-a.so 0"}, false},
      {"plain", 0, true, true, {}, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    fresh();
    // Set after fresh() and before the first add, so that the notices of the whole row go to the
    // same place.
    params.callbacks = &notice_callbacks;
    notices.clear();
    // A needed library first, so that .dynstr exists and holds counts.
    ASSERT_TRUE(add(in("add-lib-b.so")));
    zaf_file *object = in("add-symver.o");
    ASSERT_TRUE(add(object));
    // The reference is made by hand: an undefined entry flagged as a strong reference from an
    // ordinary object and put on the undefined list. Its undef_file is what puts add-symver.o into
    // the expected error message.
    if (r.referenced) {
      elf_link_sym *ref = static_cast<elf_link_sym *>(zaf_strhash_lookup(params.symtab, "lib_func", true, true));
      base(ref)->type = ZAF_LINK_ENTRY_UNDEFINED;
      ref->u.undef.undef_file = object;
      ref->elf_flags[0] |= ELF_LINK_REF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK;
      zaf_link_undef_list_add(params.symtab, ref);
    }
    elf_link_symtab *t = table();
    ASSERT_NE(t->dynstr, nullptr);
    const auto entries = entry_bytes(t);
    const auto undefined = undefined_list(t);
    const uint64_t strings = zaf_elf_strpool_count(t->dynstr);
    std::vector<uint32_t> counts;
    for (uint64_t i = 0; i < strings; i++) counts.push_back(zaf_elf_strpool_refcount(t->dynstr, i));
    // Allocating a byte and giving it back reveals where the arena will allocate next. It is done
    // last, so nothing but the library's add can move that position before the final check.
    void *probe = zaf_strhash_alloc(t, 1);
    chunk_arena_free_from(t->arena, probe);

    zaf_file *a = in("add-lib-a.so");
    // The class has to be set between opening and adding, as the add decides by it.
    zaf_elf_set_dyn_lib_class(a, r.lib_class);
    EXPECT_EQ(add(a), r.ok);
    EXPECT_EQ(notices, r.notices);
    EXPECT_EQ(t->loaded->file == a, r.loaded);
    // Nothing is said about the table after a failed add, so the row ends with the error.
    if (!r.ok) {
      EXPECT_STREQ(zaf_status_text(zaf_last_error()), "DSO missing from command line");
      EXPECT_TRUE(has_message("add-symver.o: undefined reference to symbol 'lib_func@@ADD_1'"))
          << ::testing::PrintToString(messages());
      continue;
    }
    if (r.loaded) {
      // Once the library is found to be needed it loses the as-needed mark and counts as an
      // ordinary one.
      EXPECT_FALSE(zaf_elf_get_dyn_lib_class(a) & ELF_DYN_LIB_AS_NEEDED);
      // The reference was made to the plain name, yet the versioned entry gets the dynamic index.
      // The plain name has become indirect, and its reference passed to the entry it leads to.
      elf_link_sym *func = entry("lib_func@@ADD_1");
      ASSERT_NE(func, nullptr);
      EXPECT_NE(func->dyn_index, -1);  // an ordinary object refers to it
      EXPECT_EQ(base(entry("lib_func"))->type, ZAF_LINK_ENTRY_INDIRECT);
      continue;
    }
    // Not needed: the table is as it was.
    EXPECT_EQ(entry_bytes(t), entries);
    EXPECT_EQ(undefined_list(t), undefined);
    // The pool may keep strings that the library brought in, but they must have no users left.
    // Strings that were there before must have exactly their old counts: with 3 strings recorded,
    // indexes 0 to 2 are compared with counts and any from 3 on with 0.
    for (uint64_t i = 0; i < zaf_elf_strpool_count(t->dynstr); i++)
      EXPECT_EQ(zaf_elf_strpool_refcount(t->dynstr, i), i < strings ? counts[i] : 0u) << i;
    // The same address as before means that all the memory taken for the library's entries went
    // back to the arena.
    EXPECT_EQ(zaf_strhash_alloc(t, 1), probe);
  }
}

// Weak data names of a library take the first strong name of their place
// as alias (the strong one names one of them back); a weak name alone, and
// weak functions, take none.
TEST_F(ElfLinkAdd, LibraryWeakNamesTakeTheFirstStrongNameOfTheirPlace) {
  ASSERT_TRUE(add(in("add-aliases.so")));
  elf_link_sym *a = entry("one_a"), *b = entry("one_b"), *w1 = entry("one_w1"), *w2 = entry("one_w2");
  elf_link_sym *alone = entry("alone_w"), *fn_weak = entry("fn_weak"), *fn_strong = entry("fn_strong");
  // All seven names are checked together, since the lines below read every one of them.
  ASSERT_TRUE(a && b && w1 && w2 && alone && fn_weak && fn_strong);
  for (elf_link_sym *w : {w1, w2}) {
    EXPECT_EQ(w->alias, a) << w->key;
    EXPECT_TRUE(w->elf_flags[2] & ELF_LINK_IS_WEAKALIAS) << w->key;
  }
  // Either weak name will do; which one the strong name points back to is not part of the rule.
  EXPECT_TRUE(a->alias == w1 || a->alias == w2);
  EXPECT_EQ(b->alias, nullptr);
  // Only a weak name that found a strong partner is marked. The strong names are not, even the one
  // with an alias pointer, so the pointer alone does not make an entry a weak alias.
  for (elf_link_sym *e : {a, b, alone, fn_weak, fn_strong}) EXPECT_FALSE(e->elf_flags[2] & ELF_LINK_IS_WEAKALIAS) << e->key;
  EXPECT_EQ(alone->alias, nullptr);
  EXPECT_EQ(fn_weak->alias, nullptr);
}

// ---- Objects ---------------------------------------------------------------------------------------

TEST_F(ElfLinkAdd, DefaultVersionMakesIndirectNames) {
  struct row {
    uint32_t output_kind;
    // Whether the plain name is made to lead to the default version. A relocatable output leaves
    // it alone, while f@V1 leads to f@@V1 in both kinds.
    bool bare_indirect;
  } rows[] = {{ZAF_LINK_FIXED_EXECUTABLE, true}, {ZAF_LINK_RELOCATABLE, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.output_kind);
    fresh(r.output_kind);
    ASSERT_TRUE(add(in("add-symver.o"))) << zaf_status_text(zaf_last_error());
    // The entry with @@ holds the definition. The others carry none of their own and point to it,
    // so a reference by any of these names ends at the same place.
    elf_link_sym *versioned = entry("f@@V1");
    ASSERT_NE(versioned, nullptr);
    EXPECT_EQ(base(versioned)->type, ZAF_LINK_ENTRY_DEFINED);
    elf_link_sym *hidden = entry("f@V1");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(base(hidden)->type, ZAF_LINK_ENTRY_INDIRECT);
    EXPECT_EQ(hidden->u.indirect.link, versioned);
    elf_link_sym *bare = entry("f");
    if (r.bare_indirect) {
      ASSERT_NE(bare, nullptr);
      EXPECT_EQ(base(bare)->type, ZAF_LINK_ENTRY_INDIRECT);
      EXPECT_EQ(bare->u.indirect.link, versioned);
    } else {
      // The name may be missing or present in some other state; it just must not have been
      // redirected.
      EXPECT_TRUE(!bare || base(bare)->type != ZAF_LINK_ENTRY_INDIRECT);
    }
  }
}

// A hidden version name@V1 of an ordinary object at its bare name's place
// makes the bare name indirect to it, and the file's symbol array names the
// versioned entry for the bare name's symbol; one at another place, or
// beside a weak bare name, leaves the bare name alone.
TEST_F(ElfLinkAdd, HiddenVersionsTakeOverTheirBareNames) {
  const std::string bytes = zt::fixture_bytes("add-hidden.o");
  zaf_file *object = input_bytes("add-hidden.o", bytes);
  ASSERT_TRUE(add(object)) << zaf_status_text(zaf_last_error());
  elf_link_sym *same = entry("same"), *same_v = entry("same@V1");
  ASSERT_TRUE(same && same_v);
  EXPECT_EQ(base(same)->type, ZAF_LINK_ENTRY_INDIRECT);
  EXPECT_EQ(same->u.indirect.link, same_v);
  const elf_file_data *data = zaf_elf_data(object);
  ASSERT_NE(data->symbol_hashes, nullptr);
  // The array starts at the first global symbol, whose index is the table's sh_info. With an
  // sh_info of 5, symbol 7 would be in slot 2. The subtraction is valid only for globals.
  const uint32_t locals = data->symtab_header.info;
  // Relocations name symbols by index and reach their entries through this array, so the slot has
  // to follow the redirection as well as the table.
  EXPECT_EQ(data->symbol_hashes[symbol_index(bytes, ".symtab", "same") - locals], same_v);
  for (const char *name : {"moved", "weakly"}) {
    SCOPED_TRACE(name);
    elf_link_sym *bare = entry(name);
    ASSERT_NE(bare, nullptr);
    EXPECT_NE(base(bare)->type, ZAF_LINK_ENTRY_INDIRECT);
    EXPECT_EQ(data->symbol_hashes[symbol_index(bytes, ".symtab", name) - locals], bare);
    // The versioned names are still entered; they just do not take over the plain ones.
    ASSERT_NE(entry((std::string(name) + "@V1").c_str()), nullptr);
  }
}

TEST_F(ElfLinkAdd, LocalSymbolAmongGlobals) {
  std::string bytes = zt::fixture_bytes("add-symver.o");
  const uint32_t index = symbol_index(bytes, ".symtab", "f_impl");
  ASSERT_NE(index, 0u);
  const size_t at = symbol_at(bytes, ".symtab", index);
  // The high four bits are the binding and the low four the type, so a global function, 0x12,
  // becomes the local function 0x02.
  bytes[at + 12] = static_cast<char>(bytes[at + 12] & 0x0f);  // binding local
  // The header table is a temporary that lasts only to the end of this statement, so the number is
  // copied out and the pointer is not kept.
  const uint32_t sh_info = zt::section_named(zt::read_elf32(bytes), ".symtab")->info;
  // The table's sh_info promises that local symbols end before that index. A local one beyond it
  // contradicts the header, and the file is refused with both numbers in the message.
  EXPECT_FALSE(add(input_bytes("add-symver.o", bytes)));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_TRUE(has_message("add-symver.o: f_impl local symbol at index " + std::to_string(index) +
                          " (>= sh_info of " + std::to_string(sh_info) + ")"))
      << ::testing::PrintToString(messages());
}

// When the link asks for it, the globals that an object's relocations refer
// to get the generic reference mark; others, and relocatable links, not.
TEST_F(ElfLinkAdd, RelocationReferencesMarkTheirGlobals) {
  struct row {
    bool asked;
    uint32_t output_kind;
    bool marked;
  } rows[] = {{true, ZAF_LINK_FIXED_EXECUTABLE, true},
              {false, ZAF_LINK_FIXED_EXECUTABLE, false},
              {true, ZAF_LINK_RELOCATABLE, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.asked << " " << r.output_kind);
    fresh(r.output_kind);
    // Set after fresh() and before the add, which is when the relocations are looked at.
    params.note_non_plugin_refs = r.asked;
    ASSERT_TRUE(add(in("e2e-main.o"))) << zaf_status_text(zaf_last_error());
    for (const char *name : {"lib_func", "arc_func", "lib_data", "main_data"}) {
      elf_link_sym *e = entry(name);
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ((e->flags & ZAF_LINK_SYM_REFERENCED) != 0, r.marked) << name;
    }
    // main_func is in the table as well, but no relocation refers to it, so it stays unmarked even
    // in the row where the others are marked.
    ASSERT_NE(entry("main_func"), nullptr);
    EXPECT_EQ(entry("main_func")->flags & ZAF_LINK_SYM_REFERENCED, 0);
  }
}

// Two objects with the same weak COMDAT function: the second's definition
// is skipped, yet its symbol slot names the entry that won, for the
// relocations that refer to it.
TEST_F(ElfLinkAdd, SkippedWeakDuplicateNamesTheEntryThatWon) {
  zaf_file *a = in("final-inline-a-le.o");
  zaf_file *b = in("final-inline-b-le.o");
  ASSERT_TRUE(add(a) && add(b)) << zaf_status_text(zaf_last_error());
  elf_link_sym *scaled = entry("_Z12final_scaledi");
  ASSERT_NE(scaled, nullptr);
  ASSERT_NE(scaled->u.def.section, nullptr);
  // The first file's copy is the one kept: the entry's section still belongs to a after b has been
  // added.
  EXPECT_EQ(scaled->u.def.section->owner, a);
  const std::string bytes = zt::fixture_bytes("final-inline-b-le.o");
  const uint32_t index = symbol_index(bytes, ".symtab", "_Z12final_scaledi");
  const elf_file_data *data = zaf_elf_data(b);
  // Makes sure that the symbol is a global before its slot is worked out. A smaller index would
  // wrap around in the unsigned subtraction below.
  ASSERT_GE(index, data->symtab_header.info);
  EXPECT_EQ(data->symbol_hashes[index - data->symtab_header.info], scaled);
}

TEST_F(ElfLinkAdd, AlternateMachineCode) {
  // 40 is the ELF machine number of ARM, which the fixture carries. The expected number is that of
  // the alternate target.
  const std::string text = "alternate ELF machine code found (40) in add-symver.o, expecting " +
                           std::to_string(alt_machine::machine);
  struct row {
    bool alternate;
    bool asked;
    bool reported;
  } rows[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  // The warning needs both conditions: a target that takes the file's machine code only as an
  // alternate, and a link that asks to be told. The file is accepted in all three rows.
  for (const row &r : rows) {
    alternate_ = r.alternate;
    fresh();
    params.warn_alternate_machine = r.asked;
    ASSERT_TRUE(add(in("add-symver.o"))) << zaf_status_text(zaf_last_error());
    EXPECT_EQ(has_message(text), r.reported) << ::testing::PrintToString(messages());
  }
}

// A weak common symbol is taken as a plain common, which the link places:
// as a weak definition in the common section it would reach the output in
// no section.
TEST_F(ElfLinkAdd, WeakCommonIsACommon) {
  std::string image = zt::fixture_bytes("add-warn-a.o");
  const zt::elf32_headers h = zt::read_elf32(image);
  const zt::elf32_section *symtab = zt::section_named(h, ".symtab");
  // The link field is checked before it is used to index the sections on the next line.
  ASSERT_TRUE(symtab && symtab->link < h.sections.size());
  const zt::elf32_section &strings = h.sections[symtab->link];
  bool patched = false;
  // Starts at the second symbol, since the first is the reserved null one.
  for (uint32_t at = symtab->offset + 16; at + 16 <= symtab->offset + symtab->size; at += 16) {
    // Three bytes are compared so that the terminator counts and a longer name starting with sz is
    // not taken. The length is given to std::string because a plain literal would end at the NUL.
    if (image.compare(strings.offset + zt::get_u32(image, at, false), 3, std::string("sz\0", 3)) != 0) continue;
    // Replaces the binding and keeps the type: a global object, 0x11, becomes the weak object
    // 0x21.
    image[at + 12] = static_cast<char>((STB_WEAK << 4) | (image[at + 12] & 0xf));
    patched = true;
  }
  // Without this check a changed fixture could leave sz global, and the test would pass without
  // trying the weak case.
  ASSERT_TRUE(patched);
  ASSERT_TRUE(add(input_bytes("weak-common.o", image)));
  elf_link_sym *sz = entry("sz");
  ASSERT_NE(sz, nullptr);
  EXPECT_EQ(base(sz)->type, ZAF_LINK_ENTRY_COMMON);
  EXPECT_EQ(base(sz)->u.common.size, 4u);
}

TEST_F(ElfLinkAdd, SizeTypeAndAlignmentWarnings) {
  // The order counts: the messages name the first file as the old state and the second as the new
  // one.
  ASSERT_TRUE(add(in("add-warn-a.o")));
  ASSERT_TRUE(add(in("add-warn-b.o")));
  const std::vector<std::string> expected = {
      "warning: size of symbol `sz' changed from 4 in add-warn-a.o to 8 in add-warn-b.o",
      "warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.",
      "warning: type of symbol `ty' changed from 1 to 2 in add-warn-b.o",
      "warning: alignment 4 of normal symbol `al' in add-warn-a.o is smaller than 16 used by the common "
      "definition in add-warn-b.o",
      "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.",
  };
  for (const std::string &m : expected) EXPECT_TRUE(has_message(m)) << m << "\n" << ::testing::PrintToString(messages());
  // The definition in the second file takes over from the 4-byte common, and its size with it.
  EXPECT_EQ(entry("sz")->size, 8u);
}

TEST_F(ElfLinkAdd, WarningSections) {
  struct row {
    uint32_t output_kind;
    bool excluded;
  } rows[] = {{ZAF_LINK_FIXED_EXECUTABLE, true}, {ZAF_LINK_RELOCATABLE, false}, {ZAF_LINK_PIE, true}};
  for (const row &r : rows) {
    fresh(r.output_kind);
    zaf_file *a = in("add-warn-a.o");
    ASSERT_TRUE(add(a));
    elf_link_sym *w = entry("wsym");
    ASSERT_NE(w, nullptr);
    // The plain name now holds the warning and its text, and the real entry sits behind it in
    // indirect.link. Code that wants the symbol's own state has to go through that link.
    ASSERT_EQ(base(w)->type, ZAF_LINK_ENTRY_WARNING);
    EXPECT_STREQ(w->u.indirect.text, "wsym is deprecated");
    // The name it warns about is nobody's reference: settling its flags
    // leaves it new and unreferenced, so the output's globals pass it over.
    auto *target = static_cast<elf_link_sym *>(w->u.indirect.link);
    ASSERT_NE(target, nullptr);
    EXPECT_TRUE(elf_link_settle_sym_flags(&params, target));
    EXPECT_EQ(base(target)->type, ZAF_LINK_ENTRY_NEW);
    EXPECT_EQ(target->elf_flags[0] & (ELF_LINK_REF_REGULAR | ELF_LINK_REF_REGULAR_NONWEAK), 0);
    // The section's text has already been copied into the entry. In a final link it is emptied and
    // excluded, so it takes no room in the output; a relocatable output keeps it, so that the
    // warning reaches the next link.
    zaf_sect *section = zaf_find_section(a, ".gnu.warning.wsym");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(bool(section->flags & ZAF_SECT_EXCLUDE), r.excluded);
    EXPECT_EQ(section->size == 0, r.excluded);
  }
}

TEST_F(ElfLinkAdd, GenericTableTakesPlainEntries) {
  // A table of another format: entries are generic records, and only what
  // they hold is set (no default versions, ELF flags or sizes); the objects
  // come in the generic formats' way.
  drop_table();
  // Put directly into params in place of the table the fixture made, which had to be freed first.
  // The ELF accessors entry() and table() are not used from here on.
  params.symtab = _zaf_generic_link_symtab_new(out.get());
  ASSERT_NE(params.symtab, nullptr);
  ASSERT_TRUE(add(in("add-symver.o")));
  ASSERT_TRUE(add(in("add-common.o")));
  ASSERT_TRUE(add(in("add-warn-b.o")));
  // f@@V1 stands without an f or f@V1 beside it, since default versions are not spread here.
  std::map<std::string, uint8_t> expected = {{"f_impl", ZAF_LINK_ENTRY_DEFINED}, {"f@@V1", ZAF_LINK_ENTRY_DEFINED},
                                             {"cdata", ZAF_LINK_ENTRY_COMMON},   {"use", ZAF_LINK_ENTRY_DEFINED},
                                             {"tdata", ZAF_LINK_ENTRY_UNDEFINED}, {"sz", ZAF_LINK_ENTRY_DEFINED},
                                             {"ty", ZAF_LINK_ENTRY_DEFINED},     {"al", ZAF_LINK_ENTRY_COMMON}};
  // Every entry is collected and the whole map compared, so an extra name fails the test just as a
  // missing one does.
  std::map<std::string, uint8_t> found;
  for (uint32_t b = 0; b < params.symtab->bucket_count; b++)
    for (zaf_strhash_entry *e = params.symtab->buckets[b]; e; e = e->next) {
      // The entries are read as generic records; casting them to ELF entries would reach past what
      // this table allocated.
      auto *g = static_cast<zaf_generic_link_sym *>(e);
      found[e->key] = g->type;
      EXPECT_EQ(g->written, 0) << e->key;
      if (g->symbol) EXPECT_STREQ(g->symbol->name, e->key);
    }
  EXPECT_EQ(found, expected);
  // Commons are placed the generic formats' way, aligned by their sizes.
  auto *al = static_cast<zaf_link_sym *>(zaf_strhash_lookup(params.symtab, "al", false, false));
  // A power of 2 means 4 bytes, although the file asks for 16, as the alignment warning in
  // SizeTypeAndAlignmentWarnings shows. The ELF alignment is not used on this path.
  EXPECT_EQ(al->u.common.common_info->align_power, 2u);
  auto *cdata = static_cast<zaf_link_sym *>(zaf_strhash_lookup(params.symtab, "cdata", false, false));
  EXPECT_EQ(cdata->u.common.common_info->align_power, 3u);
  // Freed here with the generic function that matches its constructor. The pointer in params is
  // then cleared so that TearDown finds nothing stale.
  _zaf_link_symtab_free(out.get());
  params.symtab = nullptr;
}

// ---- Archives --------------------------------------------------------------------------------------

TEST_F(ElfLinkAdd, ArchiveMembersPulledByCommonsAndFirstDefinitions) {
  // A common pulls a member only when it defines the name as global data.
  struct row {
    const char *archive;
    bool pulled;
  } rows[] = {{"add-common.a", false}, {"add-data.a", true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.archive);
    fresh();
    ASSERT_TRUE(add(in("add-common.o")));
    ASSERT_EQ(base(entry("cdata"))->type, ZAF_LINK_ENTRY_COMMON);
    // tdata stays unresolved for add-common.a: its only offer, as a
    // discarded definition, pulls nothing.
    entry("tdata")->sym_index = -3;
    // Drops what the object's own add recorded, so anything found later was caused by the archive.
    zt::callback_messages.clear();
    ASSERT_TRUE(add(arch(r.archive))) << zaf_status_text(zaf_last_error());
    // Compares two truths: cdata must have become a definition exactly when the member was
    // expected to be pulled. In the other row it stays the common from add-common.o.
    EXPECT_EQ(base(entry("cdata"))->type == ZAF_LINK_ENTRY_DEFINED, r.pulled);
    EXPECT_EQ(!zt::callback_messages.empty(), r.pulled) << ::testing::PrintToString(zt::callback_messages);
    EXPECT_EQ(base(entry("tdata"))->type, ZAF_LINK_ENTRY_UNDEFINED);
  }
  // Without the discarded mark tdata pulls add-arch-common.o.
  fresh();
  ASSERT_TRUE(add(in("add-common.o")));
  ASSERT_TRUE(add(arch("add-common.a")));
  EXPECT_EQ(base(entry("tdata"))->type, ZAF_LINK_ENTRY_DEFINED);
  // The first message names the member and the symbol that pulled it, tdata. Only then, as a
  // result of the pull, does the member's own cdata meet the common already there.
  EXPECT_EQ(zt::callback_messages,
            (std::vector<std::string>{"add_archive_member add-arch-common.o tdata", "multiple_common cdata 1 16"}));

  // A name that an ordinary object refers to and a library defines pulls
  // the member when the first-definition table names this archive.
  for (bool named : {false, true}) {
    fresh();
    zaf_file *data = arch("add-data.a");
    ASSERT_NE(data, nullptr);
    // The first-definition table is built by hand and attached to the link table, with cdata
    // recorded in only one of the two runs. The entry is the same in both, so that record alone
    // decides.
    auto *first = static_cast<zaf_strhash *>(zaf_heap_alloc_zeroed(sizeof(zaf_strhash)));
    ASSERT_TRUE(zaf_strhash_init(first, elf_link_first_def_new, sizeof(elf_link_first_def)));
    table()->first_defs = first;
    if (named) elf_link_first_def_add(data, &params, "cdata", true);
    elf_link_sym *c = static_cast<elf_link_sym *>(zaf_strhash_lookup(params.symtab, "cdata", true, true));
    // A definition as a library would leave it: referred to by an ordinary object and defined only
    // dynamically, with no regular definition flag. The absolute section gives it a valid section
    // without a library being loaded.
    base(c)->type = ZAF_LINK_ENTRY_DEFINED;
    c->u.def.section = &zaf_abs_section;
    c->elf_flags[0] = ELF_LINK_REF_REGULAR | ELF_LINK_DEF_DYNAMIC;
    ASSERT_TRUE(add(data));
    // The list is checked for being empty first, because an unpulled member may leave no message
    // to index.
    const bool pulled = !zt::callback_messages.empty() &&
                        zt::callback_messages[0] == "add_archive_member add-arch-data.o cdata";
    EXPECT_EQ(pulled, named) << ::testing::PrintToString(zt::callback_messages);
  }
}

TEST_F(ElfLinkAdd, ArchiveLookupOfVersionedNames) {
  struct row {
    std::vector<const char *> present;
    // A name with @@ is tried as it stands, then with a single @, then bare: for f@@V with both
    // f@V and f present, f@V is found. A name with a single @ asks for a hidden version and does
    // not fall back, so f@V does not find f.
    const char *asked;
    const char *found;  // null: none
  } rows[] = {
      {{"f@@V"}, "f@@V", "f@@V"}, {{"f@V", "f"}, "f@@V", "f@V"}, {{"f"}, "f@@V", "f"},
      {{}, "f@@V", nullptr},      {{"f"}, "f@V", nullptr},      {{"g"}, "g", "g"},
  };
  for (const row &r : rows) {
    fresh();
    zaf_file *data = arch("add-data.a");
    for (const char *name : r.present) {
      auto *e = static_cast<zaf_link_sym *>(zaf_strhash_lookup(params.symtab, name, true, true));
      // The lookup above creates the entry; giving it the undefined state makes it look like a
      // reference waiting for a definition.
      base(e)->type = ZAF_LINK_ENTRY_UNDEFINED;
    }
    zaf_link_sym *found = _zaf_elf_archive_sym_find(data, &params, r.asked);
    if (!r.found) {
      EXPECT_EQ(found, nullptr) << r.asked;
    } else {
      ASSERT_NE(found, nullptr) << r.asked;
      EXPECT_STREQ(found->key, r.found);
    }
  }
}

// ---- Direct tables ---------------------------------------------------------------------------------

TEST_F(ElfLinkAdd, ReadNeededEntries) {
  const std::string lib = zt::fixture_bytes("add-lib-a.so");
  std::string two = lib;
  // The run path's entry becomes a second needed one, so its string, /opt/run-a, is expected as
  // though it were a library name.
  zt::put_u32(two, dynamic_entry(lib, DT_RUNPATH_TAG), DT_NEEDED_TAG, false);
  std::string bad_strings = lib;
  // The value is an offset into the string table. This one lies far beyond its end, so the whole
  // read has to fail instead of skipping the entry.
  zt::put_u32(bad_strings, dynamic_entry(lib, DT_NEEDED_TAG) + 4, 0x7fffffff, false);
  struct row {
    const char *what;
    std::string bytes;
    bool ok;
    std::vector<std::string> needed;
  } rows[] = {
      {"library", lib, true, {"libadd-b.so"}},
      {"two needed, newest first", two, true, {"libadd-b.so", "/opt/run-a"}},
      {"no needed", zt::fixture_bytes("add-lib-b.so"), true, {}},
      {"no .dynamic", zt::fixture_bytes("add-symver.o"), true, {}},
      {"string out of range", bad_strings, false, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zaf_file *f = input_bytes("lib.so", r.bytes);
    ASSERT_NE(f, nullptr);
    // Starts as a bad pointer on purpose: a file without needed entries must set the list to null
    // itself, or names() would follow this value. It is not read after a failed call.
    elf_link_needed *list = reinterpret_cast<elf_link_needed *>(1);
    EXPECT_EQ(zaf_elf_read_needed_entries(f, &list), r.ok);
    if (r.ok) EXPECT_EQ(names(list), r.needed);
  }
}

TEST_F(ElfLinkAdd, SectionsSameType) {
  zaf_file *a = in("add-warn-a.o");
  zaf_file *b = in("add-warn-b.o");
  zaf_file *data = arch("add-data.a");
  ASSERT_TRUE(a && b && data);
  // .data, .text and the warning section are all ordinary program data to ELF, whatever their
  // flags, while the attributes section has a type of its own. That makes it the one to differ
  // from .text.
  zaf_sect *a_data = zaf_find_section(a, ".data");
  zaf_sect *b_text = zaf_find_section(b, ".text");
  zaf_sect *a_warn = zaf_find_section(a, ".gnu.warning.wsym");
  zaf_sect *attrs = zaf_find_section(a, ".ARM.attributes");
  struct row {
    zaf_file *f1;
    zaf_sect *s1;
    zaf_file *f2;
    zaf_sect *s2;
    bool same;
  } rows[] = {
      {a, a_data, b, b_text, true},  {a, a_warn, b, b_text, true},  {a, attrs, b, b_text, false},
      {a, nullptr, b, b_text, true}, {a, attrs, b, nullptr, true},  {data, attrs, b, b_text, true},
  };
  // The answer is yes unless two known ELF types differ. Row 2 and row 5 use the same two
  // sections, but row 5 names the archive as the first file, and that alone turns no into yes. A
  // null section on either side also gives yes.
  for (size_t i = 0; i < std::size(rows); i++) {
    const row &r = rows[i];
    EXPECT_EQ(zaf_elf_sections_same_type(r.f1, r.s1, r.f2, r.s2), r.same) << i;
  }
}

TEST_F(ElfLinkAdd, CheckVersionedSymbol) {
  const std::string lib = zt::fixture_bytes("add-lib-a.so");
  const zt::elf32_headers headers = zt::read_elf32(lib);
  // The offset of the section's contents, where each dynamic symbol has a 2-byte version.
  const size_t versym = zt::section_named(headers, ".gnu.version")->offset;
  const uint32_t lib_func = symbol_index(lib, ".dynsym", "lib_func");
  ASSERT_NE(lib_func, 0u);
  // Who stands behind the entry: a library loaded because another library needs it, a library
  // without that mark, or a definition of an ordinary object.
  enum referrer { NEEDED_LIB, PLAIN_LIB, OWN_DEFINITION };
  struct row {
    const char *name;
    // The top bit hides the symbol and the other 15 are the version's index. 0x8002 is index 2,
    // ADD_1, hidden; 0x8001 is the base version, hidden; 0x8000 has index 0, which names no
    // version; 0x0002 is ADD_1 in plain view.
    uint16_t version;  // of lib_func in add-lib-a.so
    referrer by;
    bool found;
  } rows[] = {
      {"lib_func", 0x8002, NEEDED_LIB, true},      // hidden ADD_1
      {"lib_func", 0x8001, NEEDED_LIB, true},      // hidden base version
      {"lib_func", 0x8000, NEEDED_LIB, false},     // hidden, of no version
      {"lib_func", 0x8002, PLAIN_LIB, false},      // the referrer was not needed by another library
      {"nowhere", 0x8002, NEEDED_LIB, false},
      {"lib_func", 0x0002, OWN_DEFINITION, true},  // a forced-local definition of an object
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.version) + " " + r.name);
    fresh();
    std::string bytes = lib;
    zt::put_u16(bytes, versym + 2 * lib_func, r.version, false);
    ASSERT_TRUE(add(input_bytes("add-lib-a.so", bytes)));
    zaf_file *lib_b = in("add-lib-b.so");
    ASSERT_TRUE(add(lib_b));
    // Opened but not added: it only lends its .text section as the place of the hand-made
    // definition.
    zaf_file *object = in("add-symver.o");
    // Set after the library was added, so it affects only the check below and not how the library
    // came in.
    zaf_elf_set_dyn_lib_class(lib_b, r.by == NEEDED_LIB ? ELF_DYN_LIB_DT_NEEDED : 0);
    // Creates the name if it is absent, which is how "nowhere" gets an entry that no library can
    // satisfy.
    auto *e = static_cast<elf_link_sym *>(zaf_strhash_lookup(params.symtab, r.name, true, true));
    ASSERT_NE(e, nullptr);
    if (r.by == OWN_DEFINITION) {
      base(e)->type = ZAF_LINK_ENTRY_DEFINED;
      e->u.def.section = zaf_find_section(object, ".text");
      e->u.def.value = 0;
      // The definition flag and the forced-local flag are in different elements. Both are set, as
      // the row is about a definition that the output keeps to itself.
      e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
      e->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
    } else {
      base(e)->type = ZAF_LINK_ENTRY_UNDEFINED;
      e->u.undef.undef_file = lib_b;
    }
    EXPECT_EQ(elf_link_check_versioned_symbol(&params, e), r.found);
  }
  // A table that is not ELF never answers yes.
  zaf_link_params generic{};
  // The null entry would fault if it were read, so the answer has to come from the check of the
  // table.
  EXPECT_FALSE(elf_link_check_versioned_symbol(&generic, nullptr));
}

// A definition made hidden by any object is never exported, whichever
// object comes first: a shared library keeps vis_h local, and the word
// holding its address gets a relative record, not one naming vis_h.
TEST(ElfLinkAddVisibility, AHiddenDefinitionIsNeverExported) {
  // Runs the linker driver as a program and reads the library it writes, so it needs none of the
  // fixture's table. Both input orders are tried because the visibility has to be merged whether
  // the reference or the definition is seen first.
  for (const bool reference_first : {true, false}) {
    SCOPED_TRACE(reference_first ? "reference first" : "definition first");
    zt::temp_dir dir;
    const std::string out = dir.path() + "/vis.so";
    const std::string ref = zt::fixture("vis-ref.o"), def = zt::fixture("vis-def.o");
    const zt::run_result r = zt::run(ZAF_TEST_DRIVER, {"link", "-O", "elf32-littlearm", "--shared", "-o", out,
                                                        reference_first ? ref : def, reference_first ? def : ref});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = zt::read_file(out);
    const zt::elf32_headers h = zt::read_elf32(image);
    // The name is cut at the @, so an export with a version attached would be caught too. Without
    // an @ the whole name is compared.
    for (const zt::elf32_symbol &sym : zt::read_elf32_symbols(image, h, ".dynsym"))
      EXPECT_NE(sym.name.substr(0, sym.name.find('@')), "vis_h");
    // Counts the entries instead of just finding one: vis_h has to appear as a local symbol
    // exactly once, neither dropped nor doubled.
    int local = 0;
    for (const zt::elf32_symbol &sym : zt::read_elf32_symbols(image, h))
      if (sym.name == "vis_h") local += (sym.info >> 4) == STB_LOCAL;
    EXPECT_EQ(local, 1);
    // A record is 8 bytes, and its second word holds the symbol index shifted left by 8 plus the
    // type. 23 therefore means symbol 0 and type 23; the same type naming symbol 3 would read 3 *
    // 256 + 23 = 791. Comparing the whole list also requires that there is exactly one record.
    std::vector<uint32_t> dynamic_infos;
    for (const zt::elf32_section &rel : h.sections)
      if (rel.type == 9 && (rel.flags & 2))  // allocated SHT_REL
        for (uint32_t at = 0; at + 8 <= rel.size; at += 8) dynamic_infos.push_back(zt::get_u32(image, rel.offset + at + 4, false));
    EXPECT_EQ(dynamic_infos, std::vector<uint32_t>{23});  // R_ARM_RELATIVE, no symbol
  }
}

}  // namespace

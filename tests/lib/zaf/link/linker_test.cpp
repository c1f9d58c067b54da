// The symbols of a link input: read once into the file, the same table on
// every later call.
#include <gtest/gtest.h>

#include "lib/zaf/elf/elf_support.h"

namespace {

using LinkInputTest = zt::symbol_test;

// Covers how a link reads the symbols of an input, resolves them in the link table and picks
// members from archives. In the resolution tests, add hands one symbol to the generic resolver,
// which finds or makes the entry and may change its type; find then looks at the entry, and
// outcome pairs its type with the callbacks recorded since the last look. After a reset, start has
// to run again, because the table, the input and its section are replaced. The archive tests share
// that fixture, so they can plant references before an archive is read.
TEST_F(LinkInputTest, SymbolsAreReadOnceIntoTheFile) {
  for (const char *name : {"demo-le.o", "demo-be.elf"}) {
    SCOPED_TRACE(name);
    zaf_file *file = open_image(zt::fixture_bytes(name));
    ASSERT_NE(file, nullptr);
    // The fixture's own reading of the symbols is the reference: the link's table must have the
    // same count and the same names in the same sequence.
    long count = read_symbols(file);
    ASSERT_GT(count, 0);
    ASSERT_TRUE(zaf_link_load_input_syms(file));
    EXPECT_EQ(file->symbol_count, static_cast<uint32_t>(count));
    zaf_sym **table = file->symbols;
    ASSERT_NE(table, nullptr);
    for (long i = 0; i < count; i++) EXPECT_STREQ(table[i]->name, symbols[i]->name);
    ASSERT_TRUE(zaf_link_load_input_syms(file));
    // The pointer itself is compared, so a second reading into a new array would be noticed even
    // with equal contents.
    EXPECT_EQ(file->symbols, table);
  }
}

TEST_F(LinkInputTest, AFileWithoutASymbolTable) {
  zt::elf32_builder b;
  b.add(".text", 1, 6, "\x1e\xff\x2f\xe1", 0, 0, 4);
  zaf_file *file = open_image(b.build());
  ASSERT_NE(file, nullptr);
  // Loading must succeed exactly when the target can give a table size that is not negative, so
  // the test holds whichever way the target treats a file without symbols.
  EXPECT_EQ(zaf_link_load_input_syms(file), file->target->symtab_size(file) >= 0);
}

}  // namespace

namespace {

using LinkTableTest = zt::symbol_test;

TEST_F(LinkTableTest, AGenericTableHangsFromItsOutputUntilFreed) {
  zaf_file *file = open_image(zt::fixture_bytes("demo-le.o"));
  ASSERT_NE(file, nullptr);
  zaf_link_symtab *table = _zaf_generic_link_symtab_new(file);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(file->link_symtab, table);
  EXPECT_EQ(file->linker_output, 1u);
  EXPECT_EQ(table->kind, 0u);
  // The table carries its own release function, so it can be freed through the file it hangs from.
  EXPECT_EQ(table->free_fn, _zaf_link_symtab_free);
  // Entries start cleared.
  auto *entry = static_cast<zaf_generic_link_sym *>(zaf_strhash_lookup(table, "sym", true, true));
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->key, "sym");
  EXPECT_EQ(entry->type, 0u);
  EXPECT_EQ(entry->flags, 0u);
  EXPECT_EQ(entry->undef_next, nullptr);
  EXPECT_EQ(entry->written, 0u);
  EXPECT_EQ(entry->symbol, nullptr);
  // One table per output.
  EXPECT_EQ(_zaf_generic_link_symtab_new(file), nullptr);
  EXPECT_EQ(file->link_symtab, table);
  // The release goes through the file and undoes both marks on it. The table pointer and the entry
  // from above are dead after this call.
  _zaf_link_symtab_free(file);
  EXPECT_EQ(file->link_symtab, nullptr);
  EXPECT_EQ(file->linker_output, 0u);
}

}  // namespace

// ---- Resolution ------------------------------------------------------------------------------------

#include "lib/zaf/link/link_inputs.h"

namespace {

// The classes of a new symbol, in the order of the resolution table's rows.
enum sym_class { UNDEF, WEAK_UNDEF, DEF, WEAK_DEF, COMMON, INDIRECT, WARNING, SET, NO_CLASS };

// The set-up is split so that one test can run many cases: reset followed by start gives an empty
// table within the same test.
class ResolveTest : public zt::link_test {
 protected:
  void SetUp() override {
    link_test::SetUp();
    start();
  }

  void start() {
    // The generic table: these cases are about the generic resolution, which
    // an ARM output's own table would extend.
    params.symtab = _zaf_generic_link_symtab_new(out.get());
    ASSERT_NE(params.symtab, nullptr);
    file = input("demo-le.o");
    ASSERT_NE(file, nullptr);
    text = zaf_find_section(file, ".text");
    ASSERT_NE(text, nullptr);
  }

  bool add(const char *name, uint32_t flags, zaf_sect *section, uint64_t value = 0, const char *with = nullptr,
           bool collect = false, zaf_link_sym **slot = nullptr) {
    // Takes the entry for callers that did not ask for it; it starts null on each call, so the
    // symbol is found by its name.
    zaf_link_sym *entry = nullptr;
    return _zaf_generic_link_add_one_symbol(&params, file, name, flags, section, value, with, true, collect,
                                            slot ? slot : &entry);
  }

  // A symbol s of a class; first says whether it makes the existing entry.
  bool add_class(sym_class c, bool first) {
    // The name stays the same throughout, so the class is what varies. Where a message can show
    // it, first also changes the size, target or text: 8 or 16, t or u, w or w2.
    switch (c) {
      case UNDEF: return add("s", 0, &zaf_und_section);
      case WEAK_UNDEF: return add("s", ZAF_SYM_WEAK, &zaf_und_section);
      case DEF: return add("s", ZAF_SYM_GLOBAL, text, 4);
      case WEAK_DEF: return add("s", ZAF_SYM_WEAK, text, 4);
      case COMMON: return add("s", ZAF_SYM_GLOBAL, &zaf_com_section, first ? 8 : 16);
      case INDIRECT: return add("s", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, first ? "t" : "u");
      case WARNING: return add("s", ZAF_SYM_WARNING, &zaf_und_section, 0, first ? "w" : "w2");
      case SET: return add("s", ZAF_SYM_CTOR, &zaf_abs_section);
      // Adds nothing, which leaves the name unknown to the table.
      case NO_CLASS: return true;
    }
    return false;
  }

  // Never makes an entry, so a null result shows that a name was not entered. With follow set, the
  // lookup goes through indirect and warning entries to the real one.
  zaf_link_sym *find(const char *name, bool follow = false) {
    return zaf_link_sym_find(params.symtab, name, false, false, follow);
  }

  // The entry's type and the callbacks since the last call, "type|a;b".
  std::string outcome(const char *name) {
    // The entry is not followed, so an indirect or warning entry shows its own type. Clearing the
    // messages at the end limits each result to what happened since the one before.
    zaf_link_sym *entry = find(name);
    std::string text = entry ? std::to_string(entry->type) : "none";
    text += "|";
    for (size_t i = 0; i < zt::callback_messages.size(); i++) text += (i ? ";" : "") + zt::callback_messages[i];
    zt::callback_messages.clear();
    return text;
  }

  zaf_file *file = nullptr;
  zaf_sect *text = nullptr;
};

TEST_F(ResolveTest, EveryNewClassOverEveryKindOfEntry) {
  // Rows: the new symbol's class; columns: the entry made by that class
  // first (NO_CLASS: none yet), in the table's column order.
  const sym_class existing[8] = {NO_CLASS, UNDEF, WEAK_UNDEF, DEF, WEAK_DEF, COMMON, INDIRECT, WARNING};
  // Row 4, column 3 puts a common over a definition: the entry stays at type 3, and the report
  // carries 16, the size of the second symbol. In the last row, the column of the indirect entry
  // reports t and not s, because the set is added to the target of the indirection.
  const char *const expected[8][8] = {
      {"1|", "1|", "1|", "3|", "4|", "5|", "6|", "7|warning w s demo-le.o"},
      {"2|", "1|", "2|", "3|", "4|", "5|", "6|", "7|warning w s demo-le.o"},
      {"3|", "3|", "3|", "3|multiple_definition s", "3|", "3|multiple_common s 0 0", "6|multiple_definition s",
       "7|"},
      {"4|", "4|", "4|", "3|", "4|", "5|", "6|", "7|"},
      {"5|", "5|", "5|", "3|multiple_common s 1 16", "5|", "5|multiple_common s 1 16", "6|",
       "7|warning w s demo-le.o"},
      {"6|", "6|", "6|", "3|multiple_definition s", "6|", "6|multiple_common s 2 0", "6|multiple_definition s",
       "7|"},
      {"7|", "1|warning w2 s demo-le.o", "7|", "7|", "7|", "5|warning w2 s demo-le.o", "7|", "7|"},
      {"0|add_to_set s", "1|add_to_set s", "2|add_to_set s", "3|add_to_set s", "4|add_to_set s",
       "5|add_to_set s", "6|add_to_set t", "7|add_to_set s"},
  };
  for (int row = 0; row < 8; row++) {
    for (int column = 0; column < 8; column++) {
      SCOPED_TRACE(testing::Message() << "row " << row << " column " << column);
      // Each cell starts with an empty table, since the entry left by one cell would be the
      // existing symbol of the next.
      reset();
      start();
      ASSERT_TRUE(add_class(existing[column], true));
      // Drops what the first symbol may have reported, so that the cell holds the messages of the
      // second alone.
      zt::callback_messages.clear();
      ASSERT_TRUE(add_class(static_cast<sym_class>(row), false));
      EXPECT_EQ(outcome("s"), expected[row][column]);
    }
  }
}

TEST_F(ResolveTest, DefinitionsAndCommons) {
  // Undefined, then defined: defined, still listed until tidied.
  ASSERT_TRUE(add("a", 0, &zaf_und_section));
  ASSERT_TRUE(add("a", ZAF_SYM_GLOBAL, text, 8));
  zaf_link_sym *a = find("a");
  EXPECT_EQ(a->type, ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(a->u.def.section, text);
  EXPECT_EQ(a->u.def.value, 8u);
  EXPECT_EQ(params.symtab->undef_head, a);
  // Being defined does not take an entry off the list; tidying removes entries that are weak
  // undefined or new, as a later test shows.
  zaf_link_undef_list_tidy(params.symtab);
  EXPECT_EQ(params.symtab->undef_head, a);
  // Weak then strong: the strong one, silently; strong then weak: no change.
  ASSERT_TRUE(add("b", ZAF_SYM_WEAK, text, 1));
  ASSERT_TRUE(add("b", ZAF_SYM_GLOBAL, text, 2));
  ASSERT_TRUE(add("b", ZAF_SYM_WEAK, text, 3));
  EXPECT_EQ(find("b")->type, ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(find("b")->u.def.value, 2u);
  // The empty message part shows that none of the three additions was reported.
  EXPECT_EQ(outcome("b"), "3|");
  // Common 8 then 16: one report, size 16, alignment power 4.
  ASSERT_TRUE(add("c", ZAF_SYM_GLOBAL, &zaf_com_section, 8));
  EXPECT_EQ(find("c")->u.common.common_info->align_power, 3u);
  ASSERT_TRUE(add("c", ZAF_SYM_GLOBAL, &zaf_com_section, 16));
  EXPECT_EQ(outcome("c"), "5|multiple_common c 1 16");
  EXPECT_EQ(find("c")->u.common.size, 16u);
  EXPECT_EQ(find("c")->u.common.common_info->align_power, 4u);
  EXPECT_STREQ(find("c")->u.common.common_info->section->name, "COMMON");
  // The section of a common belongs to the input that brought the symbol, not to the output.
  EXPECT_EQ(find("c")->u.common.common_info->section->owner, file);
  // Common 4, then a definition: reported as defined.
  ASSERT_TRUE(add("d", ZAF_SYM_GLOBAL, &zaf_com_section, 4));
  ASSERT_TRUE(add("d", ZAF_SYM_GLOBAL, text, 0));
  EXPECT_EQ(outcome("d"), "3|multiple_common d 0 0");
  // Alignment powers: floor(log2), 0 for sizes 0 and 1, at most 4.
  for (auto [size, power] : {std::pair{0u, 0u}, {1u, 0u}, {2u, 1u}, {3u, 1u}, {8u, 3u}, {12u, 3u}, {64u, 4u}})
    EXPECT_EQ(_zaf_link_common_align_power(size), power) << size;
}

TEST_F(ResolveTest, AReferenceMovesToTheTargetOfALaterIndirection) {
  ASSERT_TRUE(add("old", 0, &zaf_und_section));
  ASSERT_TRUE(add("old", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "new"));
  EXPECT_EQ(find("old")->type, ZAF_LINK_ENTRY_INDIRECT);
  EXPECT_EQ(find("new")->type, ZAF_LINK_ENTRY_UNDEFINED);
  EXPECT_EQ(find("old", true), find("new"));
  // The indirection passes the pending reference on: the target is entered as undefined and put at
  // the end of the list.
  EXPECT_EQ(params.symtab->undef_tail, find("new"));
}

TEST_F(ResolveTest, AnIndirectionLoopOfAnyLengthIsRefused) {
  // a -> b, b -> c, then c -> a closes a ring of three.
  ASSERT_TRUE(add("a", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "b"));
  ASSERT_TRUE(add("b", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "c"));
  // The link that would close the ring is refused when it is added, because a lookup that follows
  // links would otherwise go round without end. The entry c stays a real one, so following a still
  // goes through b and ends at c.
  EXPECT_FALSE(add("c", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "a"));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(messages(), (std::vector<std::string>{"demo-le.o: indirect symbol `c' to `a' is a loop"}));
  // Lookups and references still end.
  EXPECT_EQ(find("a", true), find("c"));
  EXPECT_TRUE(add("a", 0, &zaf_und_section));
  // The one-step loop too.
  EXPECT_FALSE(add("x", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "x"));
}

TEST_F(ResolveTest, AWarningEntryTakesTheCallersSlotAndWarnsOnce) {
  zaf_link_sym *slot = nullptr;
  ASSERT_TRUE(add("w", ZAF_SYM_WARNING, &zaf_und_section, 0, "do not", false, &slot));
  ASSERT_NE(slot, nullptr);
  // The warning entry has taken the name's place in the table, and the real entry is reached
  // through its link.
  EXPECT_EQ(slot, find("w"));
  EXPECT_EQ(slot->type, ZAF_LINK_ENTRY_WARNING);
  zaf_link_sym *real = slot->u.indirect.link;
  // The warning came before the symbol itself, so the entry beneath it has no class yet.
  EXPECT_EQ(real->type, ZAF_LINK_ENTRY_NEW);
  EXPECT_EQ(find("w", true), real);
  // The first reference warns and the text goes; the second is silent.
  ASSERT_TRUE(add("w", 0, &zaf_und_section));
  ASSERT_TRUE(add("w", 0, &zaf_und_section));
  EXPECT_EQ(outcome("w"), "7|warning do not w demo-le.o");
  EXPECT_EQ(real->type, ZAF_LINK_ENTRY_UNDEFINED);
  // Walks see the real entry.
  std::vector<zaf_link_sym *> seen;
  // The callback returns true to keep the walk going. It captures nothing, so the list reaches it
  // through the data pointer.
  zaf_link_symtab_walk(
      params.symtab, [](zaf_link_sym *e, void *d) { return static_cast<std::vector<zaf_link_sym *> *>(d)->push_back(e), true; },
      &seen);
  EXPECT_EQ(seen, std::vector<zaf_link_sym *>{real});
  // After the walk the table is no longer frozen.
  EXPECT_EQ(params.symtab->frozen, 0u);
  // A plugin-claimed file is not warned.
  reset();
  start();
  ASSERT_TRUE(add("w", ZAF_SYM_WARNING, &zaf_und_section, 0, "do not"));
  // Set after the warning was planted and before the reference, since it is the referring file
  // that counts.
  file->flags |= ZAF_FILE_PLUGIN_OBJECT;
  ASSERT_TRUE(add("w", 0, &zaf_und_section));
  EXPECT_EQ(outcome("w"), "7|");
}

TEST_F(ResolveTest, AWarningOverAReferencedSymbolWarnsAtOnce) {
  ASSERT_TRUE(add("r", 0, &zaf_und_section));
  // The reference may sit in a section that garbage collection later drops, so with this option
  // the immediate warning is followed by a note.
  params.gc_sections = 1;
  ASSERT_TRUE(add("r", ZAF_SYM_WARNING, &zaf_und_section, 0, "late"));
  EXPECT_EQ(outcome("r"),
            "1|warning late r demo-le.o;%P: demo-le.o: note: the message above does not take linker garbage "
            "collection into account\n");
  // The mark that suppresses the immediate warning of a listed entry.
  params.note_non_plugin_refs = 1;
  ASSERT_TRUE(add("r", ZAF_SYM_WARNING, &zaf_und_section, 0, "late"));
  EXPECT_EQ(outcome("r"), "7|");
}

TEST_F(ResolveTest, ConstructorListsAreReportedWhenCollecting) {
  ASSERT_TRUE(add("_GLOBAL__I_x", ZAF_SYM_GLOBAL, text, 0, nullptr, true));
  ASSERT_TRUE(add("__GLOBAL_$D$y", ZAF_SYM_GLOBAL, text, 0, nullptr, true));
  ASSERT_TRUE(add("_GLOBAL__I_z", ZAF_SYM_GLOBAL, text, 0, nullptr, false));
  ASSERT_TRUE(add("_GLOBAL__X_v", ZAF_SYM_GLOBAL, text, 0, nullptr, true));
  ASSERT_TRUE(add("_GLOBAL_.I_v", ZAF_SYM_GLOBAL, text, 0, nullptr, true));
  EXPECT_EQ(zt::callback_messages, (std::vector<std::string>{"constructor I _GLOBAL__I_x", "constructor D __GLOBAL_$D$y"}));
  zt::callback_messages.clear();
  // A strong list over a weak definition: reported, and the link goes on.
  ASSERT_TRUE(add("_GLOBAL__I_w", ZAF_SYM_WEAK, text, 0, nullptr, true));
  EXPECT_EQ(outcome("_GLOBAL__I_w"), "4|constructor I _GLOBAL__I_w");
  // The strong list takes over the weak one, from type 4 to type 3, and is reported as a
  // constructor again, not as a multiple definition.
  ASSERT_TRUE(add("_GLOBAL__I_w", ZAF_SYM_GLOBAL, text, 4, nullptr, true));
  EXPECT_EQ(outcome("_GLOBAL__I_w"), "3|constructor I _GLOBAL__I_w");
}

TEST_F(ResolveTest, NoticesSlimObjectsAndRefusals) {
  // The marker is recognised with two leading underscores and with three, and each addition
  // reports it; a relocatable link stays quiet.
  ASSERT_TRUE(add("__gnu_lto_slim", ZAF_SYM_GLOBAL, &zaf_com_section, 1));
  ASSERT_TRUE(add("___gnu_lto_slim", ZAF_SYM_GLOBAL, &zaf_com_section, 1));
  EXPECT_EQ(messages(), (std::vector<std::string>{"demo-le.o: plugin needed to handle lto object",
                                                  "demo-le.o: plugin needed to handle lto object"}));
  zt::recorded_messages.clear();
  params.output_kind = ZAF_LINK_RELOCATABLE;
  ASSERT_TRUE(add("__gnu_lto_slim", ZAF_SYM_GLOBAL, &zaf_com_section, 1));
  EXPECT_TRUE(zt::recorded_messages.empty());
  // Notice: every symbol, or those named; a refusal ends the resolution.
  zaf_strhash names{};
  ASSERT_TRUE(zaf_strhash_init(&names, zaf_strhash_new_entry, sizeof(zaf_strhash_entry)));
  ASSERT_NE(zaf_strhash_lookup(&names, "seen", true, false), nullptr);
  params.notice_names = &names;
  zt::callback_messages.clear();
  ASSERT_TRUE(add("seen", 0, &zaf_und_section));
  ASSERT_TRUE(add("unseen", 0, &zaf_und_section));
  EXPECT_EQ(outcome("seen"), "1|notice seen");
  zt::refuse_notice = true;
  zaf_link_sym *slot = nullptr;
  EXPECT_FALSE(add("seen", ZAF_SYM_GLOBAL, text, 0, nullptr, false, &slot));
  // The refused definition changed nothing: the entry is still undefined, as the earlier reference
  // left it.
  EXPECT_EQ(outcome("seen"), "1|notice seen");
  params.notice_all = 1;
  EXPECT_FALSE(add("other", ZAF_SYM_GLOBAL, text, 0));
  // The entry exists with type 0 and is not missing, so it is made before the notice is given and
  // stays without a class after the refusal.
  EXPECT_EQ(outcome("other"), "0|notice other");
  zaf_strhash_free(&names);
}

TEST_F(ResolveTest, WrappedAndUnwrappedLookups) {
  zaf_strhash names{};
  ASSERT_TRUE(zaf_strhash_init(&names, zaf_strhash_new_entry, sizeof(zaf_strhash_entry)));
  ASSERT_NE(zaf_strhash_lookup(&names, "malloc", true, false), nullptr);
  params.wrap_names = &names;
  // With malloc in the names to wrap, a reference to it is entered as __wrap_malloc, and a
  // reference to __real_malloc is entered as malloc. That is why no entry called __real_malloc
  // exists afterwards.
  ASSERT_TRUE(add("malloc", 0, &zaf_und_section));
  ASSERT_TRUE(add("__real_malloc", 0, &zaf_und_section));
  EXPECT_EQ(find("__wrap_malloc")->type, ZAF_LINK_ENTRY_UNDEFINED);
  EXPECT_EQ(find("malloc")->type, ZAF_LINK_ENTRY_UNDEFINED);
  EXPECT_EQ(find("__real_malloc"), nullptr);
  // A leading wrap character is taken off before the name is compared and put back in front
  // afterwards, so _malloc becomes an underscore followed by __wrap_malloc, which has three
  // underscores in all.
  params.wrap_char = '_';
  ASSERT_TRUE(add("_malloc", 0, &zaf_und_section));
  EXPECT_NE(find("___wrap_malloc"), nullptr);
  EXPECT_EQ(zaf_link_sym_find_unwrapped(&params, file, find("___wrap_malloc")), find("_malloc"));
  params.wrap_char = 0;
  // Definitions are entered under their own names.
  ASSERT_TRUE(add("free", ZAF_SYM_GLOBAL, text, 0));
  // Unwrapped: from __wrap_malloc to malloc, never made; others unchanged.
  zaf_link_sym *wrap = find("__wrap_malloc");
  EXPECT_EQ(zaf_link_sym_find_unwrapped(&params, file, wrap), find("malloc"));
  EXPECT_EQ(zaf_link_sym_find_unwrapped(&params, file, find("free")), find("free"));
  ASSERT_TRUE(add("__wrap_calloc", ZAF_SYM_GLOBAL, text, 0));
  ASSERT_NE(zaf_strhash_lookup(&names, "calloc", true, false), nullptr);
  zaf_link_sym *wrap_calloc = find("__wrap_calloc");
  EXPECT_EQ(zaf_link_sym_find_unwrapped(&params, file, wrap_calloc), nullptr);
  EXPECT_EQ(find("calloc"), nullptr);
  // Without names to wrap, an entry is handed back as it is, even one whose name carries the wrap
  // prefix.
  params.wrap_names = nullptr;
  EXPECT_EQ(zaf_link_sym_find_unwrapped(&params, file, wrap), wrap);
  zaf_strhash_free(&names);
}

TEST_F(ResolveTest, AListedEntryIsNotListedAgain) {
  ASSERT_TRUE(add("a", 0, &zaf_und_section));
  ASSERT_TRUE(add("b", 0, &zaf_und_section));
  zaf_link_sym *a = find("a");
  zaf_link_sym *b = find("b");
  // Both positions matter: a has a successor, while b is the tail and its next pointer is null, so
  // that pointer alone cannot tell that b is already listed. Each repeat is reported once and the
  // links stay as they were.
  for (zaf_link_sym *again : {a, b}) {
    zt::recorded_messages.clear();
    zaf_link_undef_list_add(params.symtab, again);
    EXPECT_EQ(zt::recorded_messages.size(), 1u);
  }
  EXPECT_EQ(params.symtab->undef_head, a);
  EXPECT_EQ(a->undef_next, b);
  EXPECT_EQ(b->undef_next, nullptr);
  EXPECT_EQ(params.symtab->undef_tail, b);
  // Tidying takes weak undefined and new entries off.
  b->type = ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  zaf_link_undef_list_tidy(params.symtab);
  EXPECT_EQ(params.symtab->undef_head, a);
  // The tail has to step back together with the removal, since the next entry is hung behind it.
  EXPECT_EQ(params.symtab->undef_tail, a);
  EXPECT_EQ(a->undef_next, nullptr);
}

TEST_F(ResolveTest, OwnersAndResolvedSymbols) {
  ASSERT_TRUE(add("u", 0, &zaf_und_section));
  ASSERT_TRUE(add("d", ZAF_SYM_WEAK, text, 12));
  ASSERT_TRUE(add("c", ZAF_SYM_GLOBAL, &zaf_com_section, 6));
  ASSERT_TRUE(add("i", ZAF_SYM_INDIRECT, &zaf_ind_section, 0, "u"));
  EXPECT_EQ(zaf_link_sym_owner_file(find("u")), file);
  EXPECT_EQ(zaf_link_sym_owner_file(find("d")), file);
  EXPECT_EQ(zaf_link_sym_owner_file(find("c")), file);
  // An indirect entry has no owner of its own, although its target u belongs to the file.
  EXPECT_EQ(zaf_link_sym_owner_file(find("i")), nullptr);
  zaf_sym symbol{};
  // Starts from the undefined section, so that taking over the entry's section can be seen.
  symbol.section = &zaf_und_section;
  set_symbol_from_hash(&symbol, find("d"));
  EXPECT_EQ(symbol.section, text);
  EXPECT_EQ(symbol.value, 12u);
  EXPECT_TRUE(symbol.flags & ZAF_SYM_WEAK);
  // Cleared so that the value and the weak flag of the step before cannot be mistaken for new
  // results.
  symbol = {};
  symbol.section = &zaf_und_section;
  set_symbol_from_hash(&symbol, find("c"));
  EXPECT_EQ(symbol.section, &zaf_com_section);
  // The value of a common symbol is its size.
  EXPECT_EQ(symbol.value, 6u);
  symbol = {};
  set_symbol_from_hash(&symbol, find("i"));
  // An indirect entry leaves the symbol as it was, here without a section.
  EXPECT_EQ(symbol.section, nullptr);
  // An entry that was made but never resolved. The symbol still has no section from the step
  // before, and it becomes an absolute constructor symbol.
  zaf_link_sym *fresh = zaf_link_sym_find(params.symtab, "fresh", true, true, false);
  set_symbol_from_hash(&symbol, fresh);
  EXPECT_EQ(symbol.section, &zaf_abs_section);
  EXPECT_TRUE(symbol.flags & ZAF_SYM_CTOR);
}

}  // namespace

// ---- Archives ------------------------------------------------------------------------------------

#include <unistd.h>

#include "support/run.h"

namespace {

class ArchiveLinkTest : public ResolveTest {};

TEST_F(ArchiveLinkTest, MembersArePulledInOverPassesAndACommonOnlyMemberIsNot) {
  zaf_file *main = input("link-main.o");
  ASSERT_NE(main, nullptr);
  // The main object goes first: its open references are what makes the archive give up members.
  ASSERT_TRUE(main->target->add_link_symbols(main, &params));
  EXPECT_EQ(find("shared_common")->u.common.size, 4u);
  zaf_file *lib = archive("link-chain.a");
  ASSERT_NE(lib, nullptr);
  zt::callback_messages.clear();
  ASSERT_TRUE(lib->target->add_link_symbols(lib, &params));
  // Each needs the next one, listed after it: a pass each.
  EXPECT_EQ(zt::callback_messages,
            (std::vector<std::string>{"add_archive_member link-chain-a.o chain_a",
                                      "add_archive_member link-chain-b.o chain_b",
                                      "add_archive_member link-chain-c.o chain_c"}));
  for (const char *name : {"chain_a", "chain_b", "chain_c"}) EXPECT_EQ(find(name)->type, ZAF_LINK_ENTRY_DEFINED);
  // The common grows to the member's size; the member stays out.
  zaf_link_sym *common = find("shared_common");
  EXPECT_EQ(common->type, ZAF_LINK_ENTRY_COMMON);
  // The size grew from 4 to 16 although the archive member that has the larger common was not
  // pulled in.
  EXPECT_EQ(common->u.common.size, 16u);
  // Members are link inputs as their archive is.
  int members = 0;
  // The walk starts from null and ends at null. It counts four members, the three that were pulled
  // in and the one that stayed out, and the mark is set on that one too.
  for (zaf_file *m = nullptr; (m = lib->target->next_member(lib, m)) != nullptr; members++)
    EXPECT_EQ(m->linker_input, 1u) << m->path;
  EXPECT_EQ(members, 4);
}

TEST_F(ArchiveLinkTest, ACommonOnlyMemberMakesAnUndefinedSymbolCommon) {
  ASSERT_TRUE(add("shared_common", 0, &zaf_und_section));
  zaf_file *lib = archive("link-chain.a");
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(lib->target->add_link_symbols(lib, &params));
  zaf_link_sym *common = find("shared_common");
  ASSERT_EQ(common->type, ZAF_LINK_ENTRY_COMMON);
  EXPECT_EQ(common->u.common.size, 16u);
  EXPECT_EQ(common->u.common.common_info->align_power, 4u);
  // The common is given to the file that made the reference and not to the archive member it was
  // found in, which is not pulled in.
  EXPECT_EQ(common->u.common.common_info->section->owner, file);
  EXPECT_STREQ(common->u.common.common_info->section->name, "COMMON");
  EXPECT_TRUE(common->u.common.common_info->section->flags & ZAF_SECT_ALLOC);
}

TEST_F(ArchiveLinkTest, AnArchiveWithoutIndexIsRefused) {
  // Leaves a reference open, so that the archive has a name to be searched for.
  ASSERT_TRUE(add("chain_a", 0, &zaf_und_section));
  zaf_file *lib = archive("link-chain-nomap.a");
  ASSERT_NE(lib, nullptr);
  EXPECT_FALSE(lib->target->add_link_symbols(lib, &params));
  EXPECT_EQ(zaf_last_error(), ZAF_E_NO_ARCHIVE_INDEX);
  EXPECT_STREQ(zaf_status_text(ZAF_E_NO_ARCHIVE_INDEX), "archive has no index; run symdex to add one");
}

TEST_F(ArchiveLinkTest, AThinArchiveWhoseMemberIsGoneFailsTheLink) {
  const std::string member = dir.write("gone.o", zt::fixture_bytes("link-chain-c.o"));
  const std::string thin = dir.path() + "/thin.a";
  // The T makes the archive thin: it stores the path of the member and not its bytes, so the
  // member's file has to exist until this command is done.
  zt::run_result made = zt::run(ZAF_LLVM_AR, {"rcsT", thin, member});
  ASSERT_EQ(made.status, 0) << made.err;
  // The index still lists chain_c while the file behind it is gone, so the failure comes when the
  // member is opened and not when the archive is recognised.
  ASSERT_EQ(unlink(member.c_str()), 0);
  zt::file_ptr lib(zaf_open_input(thin.c_str(), nullptr));
  ASSERT_TRUE(lib);
  ASSERT_TRUE(zaf_identify_format(lib.get(), ZAF_FORMAT_ARCHIVE));
  ASSERT_TRUE(add("chain_c", 0, &zaf_und_section));
  zt::callback_messages.clear();
  EXPECT_FALSE(lib->target->add_link_symbols(lib.get(), &params));
  EXPECT_EQ(zt::callback_messages,
            std::vector<std::string>{"%F%P: " + thin + "(" + member + "): error opening thin archive member: %E\n"});
}

TEST_F(ArchiveLinkTest, ClosingAnOutputFreesItsTable) {
  // The table hangs from the output alone: closing the output frees it
  // (the leak checker reports it otherwise).
  ASSERT_TRUE(add("a", 0, &zaf_und_section));
  out.reset();
  // The table went away with the output, so the pointer is cleared before the tear-down could meet
  // it.
  params.symtab = nullptr;
}

}  // namespace

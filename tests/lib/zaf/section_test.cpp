// Sections: identifiers and the static sections, creation rules for taken
// and special names, lookups through the section table, unique names, the
// walk, and reading and writing contents with their bounds.  Files are real
// handles with an in-memory stream and a small format vector of the generic
// section operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lib/util/child_check.h"
#include "lib/zaf/file_support.h"
#include "zaf/libzaf.h"

namespace {

// While this is true, test_new_symbol refuses with ZAF_E_MEMORY_EXHAUSTED. SetUp clears it before
// each test, so a test may leave it set without spoiling the next one.
bool symbols_fail;

// The format hook that supplies a section's symbol. The symbol comes from the file's pool, so
// nothing here frees it singly, and a failed pool request is passed on as null.
zaf_sym *test_new_symbol(zaf_file *file) {
  if (symbols_fail) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  zaf_sym *symbol = zaf_pool_new<zaf_sym>(file, 1);
  if (symbol) symbol->owner = file;
  return symbol;
}

// The struct is value-initialised, so a slot that is not assigned here stays null or zero. A test
// that reaches another format operation must add it here first.
zaf_target_ops make_target(zaf_flavour flavour) {
  zaf_target_ops target{};
  target.target_name = "test";
  target.format_flavour = flavour;
  target.release_memory = _zaf_file_drop_memory;
  target.init_section = _zaf_generic_new_section;
  target.read_section_data = _zaf_generic_get_section_contents;
  target.new_symbol = test_new_symbol;
  target.write_section_data = _zaf_generic_write_section_contents;
  return target;
}

const zaf_target_ops test_target = make_target(ZAF_FLAVOUR_UNKNOWN);
const zaf_target_ops mmo_target = make_target(ZAF_FLAVOUR_MMO);

// Closes the stream first, while the file that close is given still exists, then frees the file. A
// file that never got an io table skips the close.
struct file_closer {
  void operator()(zaf_file *file) const {
    if (file->io) file->io->close(file);
    _zaf_file_free(file);
  }
};
using file_ptr = std::unique_ptr<zaf_file, file_closer>;

// A file named "t.o" whose stream holds bytes in memory.
file_ptr memory_file(uint32_t direction, const std::string &bytes = "",
                     const zaf_target_ops *target = &test_target) {
  zaf_file *file = _zaf_file_create();
  // EXPECT_ is used because the fatal ASSERT_ forms can only stand in a function that returns
  // void.
  EXPECT_NE(file, nullptr);
  file->target = target;
  EXPECT_NE(zaf_assign_file_name(file, "t.o"), nullptr);
  auto *buffer = static_cast<zaf_memory_buffer *>(calloc(1, sizeof(zaf_memory_buffer)));
  // The extra byte keeps the request above zero for an empty string, since malloc(0) may return
  // null. The buffer's size still counts only the bytes given.
  buffer->data = static_cast<unsigned char *>(malloc(bytes.size() + 1));
  memcpy(buffer->data, bytes.data(), bytes.size());
  buffer->size = bytes.size();
  file->stream = buffer;
  file->io = &_zaf_memory_io;
  file->direction = direction;
  return file_ptr(file);
}

// Copies the whole in-memory stream, so later writes to the file do not change the string a test
// holds.
std::string file_bytes(const zaf_file *file) {
  auto *buffer = static_cast<const zaf_memory_buffer *>(file->stream);
  return std::string(reinterpret_cast<const char *>(buffer->data), buffer->size);
}

// Byte i is the last decimal digit of i, so digits(12) is "012345678901". A slice read back
// therefore shows which offset it came from, modulo ten.
std::string digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
  return s;
}

// Collects names in list order, which the tests compare with creation order. The callback captures
// nothing, so it converts to a plain function pointer, and the vector reaches it through the void
// pointer.
std::vector<std::string> list_names(zaf_file *file) {
  std::vector<std::string> names;
  zaf_map_over_sections(
      file,
      [](zaf_file *, zaf_sect *section, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(section->name);
      },
      &names);
  return names;
}

class SectionTest : public zt::recording_test {
 protected:
  void SetUp() override {
    zt::recording_test::SetUp();
    symbols_fail = false;
  }
};

// ---- Identifiers and static sections -----------------------------------------------------------

TEST_F(SectionTest, IdentifiersCountFromSixteenInAFreshProcess) {
  // Identifiers run through the whole process, so other tests in this binary would already have
  // moved the counter. The child process gives this test a counter that no other test's sections
  // have advanced.
  EXPECT_IN_CHILD([] {
    file_ptr a = memory_file(ZAF_DIRECTION_READ);
    file_ptr b = memory_file(ZAF_DIRECTION_READ);
    zaf_sect *first = zaf_new_section(a.get(), ".text");
    zaf_sect *second = zaf_new_section(b.get(), ".text");
    zaf_sect *third = zaf_new_section(a.get(), ".data");
    if (!first || !second || !third) return std::string("creation failed");
    std::string failure = zt::same("ids", std::to_string(first->id) + " " + std::to_string(second->id) + " " +
                                              std::to_string(third->id),
                                   "16 17 18");
    // Indexes are counted per file, unlike identifiers: the third section has id 18 but index 1,
    // as it is the second one in its own file. This is compared only if the identifiers agreed, so
    // the first difference is the one reported.
    if (failure.empty())
      failure = zt::same("indexes", std::to_string(first->index) + " " + std::to_string(third->index), "0 1");
    return failure;
  });
}

// The four static sections hold ids 0 to 3, below the 16 at which created sections begin. Each is
// its own output section, belongs to no file, and has a symbol that points back to it.
TEST_F(SectionTest, StaticSections) {
  struct expected {
    zaf_sect *section;
    const char *name;
    uint32_t id;
    uint32_t flags;
  };
  for (const expected &e : {expected{&zaf_com_section, "*COM*", 0, ZAF_SECT_COMMON},
                            expected{&zaf_und_section, "*UND*", 1, 0}, expected{&zaf_abs_section, "*ABS*", 2, 0},
                            expected{&zaf_ind_section, "*IND*", 3, 0}}) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(e.section->name, e.name);
    EXPECT_EQ(e.section->id, e.id);
    EXPECT_EQ(e.section->flags, e.flags);
    EXPECT_TRUE(e.section->gc_mark);
    EXPECT_EQ(e.section->output_section, e.section);
    EXPECT_EQ(e.section->owner, nullptr);
    EXPECT_EQ(e.section->size, 0u);
    ASSERT_NE(e.section->symbol, nullptr);
    EXPECT_STREQ(e.section->symbol->name, e.name);
    EXPECT_EQ(e.section->symbol->flags, ZAF_SYM_SECTION);
    EXPECT_EQ(e.section->symbol->section, e.section);
    EXPECT_EQ(e.section->symbol->owner, nullptr);
    EXPECT_EQ(e.section->symbol->value, 0u);
  }
}

// ---- Creation --------------------------------------------------------------------------------------

TEST_F(SectionTest, NewSectionIsNumberedListedAndGetsItsSymbol) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  zaf_sect *text = zaf_new_section_flags(f.get(), ".text", ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->owner, f.get());
  EXPECT_EQ(text->flags, ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
  ASSERT_NE(text->symbol, nullptr);
  EXPECT_EQ(text->symbol->section, text);
  EXPECT_EQ(text->symbol->flags, ZAF_SYM_SECTION);
  EXPECT_STREQ(text->symbol->name, ".text");
  // The first call creates the section and the second must return that same one, so the count
  // checked below is 2, not 3.
  zaf_sect *data = zaf_get_or_make_section(f.get(), ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(zaf_get_or_make_section(f.get(), ".data"), data);
  EXPECT_EQ(f->sections, text);
  EXPECT_EQ(f->last_section, data);
  EXPECT_EQ(text->next, data);
  EXPECT_EQ(data->prev, text);
  EXPECT_EQ(f->section_count, 2u);
  EXPECT_EQ(zaf_find_section(f.get(), ".text"), text);
  EXPECT_EQ(zaf_find_section(f.get(), ".bss"), nullptr);
  EXPECT_EQ(zaf_find_section(f.get(), nullptr), nullptr);

  // The format's hook refusing the section fails its creation.
  symbols_fail = true;
  EXPECT_EQ(zaf_new_section(f.get(), ".bss"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_MEMORY_EXHAUSTED);
  // The refused section must leave no trace: neither the count nor the list may include it, or a
  // later walk would find the two in disagreement.
  EXPECT_EQ(f->section_count, 2u);
  EXPECT_EQ(list_names(f.get()), (std::vector<std::string>{".text", ".data"}));
}

// Nine names leave 13 chains in place, about 69 percent full; the tenth would make it about 77
// percent and takes the table to 31. The strict creator is used because sections from the
// always-creators can stay out of the table for a while.
TEST_F(SectionTest, SectionTableStartsWithThirteenChainsAndGrowsAtTheTenth) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  EXPECT_EQ(f->section_table.bucket_count, 13u);
  const char *names[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8", "s9", "s10"};
  for (int i = 0; i < 9; i++) ASSERT_NE(zaf_new_section(f.get(), names[i]), nullptr);
  EXPECT_EQ(f->section_table.bucket_count, 13u);
  ASSERT_NE(zaf_new_section(f.get(), names[9]), nullptr);
  EXPECT_EQ(f->section_table.bucket_count, 31u);
}

TEST_F(SectionTest, TakenAndSpecialNames) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  zaf_sect *first = zaf_new_section(f.get(), "x");
  ASSERT_NE(first, nullptr);

  // Refusals of the strict creator set no error of their own.
  zaf_set_error(ZAF_E_OK);
  // The error was set to ZAF_E_OK just before, so finding it unchanged after both refusals shows
  // that a null result alone does not mean an error was recorded. A null file, tried next, does
  // record one.
  EXPECT_EQ(zaf_new_section_flags(f.get(), "x", ZAF_SECT_DATA), nullptr);
  EXPECT_EQ(zaf_new_section(f.get(), "*ABS*"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  EXPECT_EQ(zaf_new_section(nullptr, "y"), nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  // Special names give the static sections and create nothing.
  EXPECT_EQ(zaf_get_or_make_section(f.get(), "*UND*"), &zaf_und_section);
  EXPECT_EQ(zaf_get_or_make_section(f.get(), "*COM*"), &zaf_com_section);
  EXPECT_EQ(f->section_count, 1u);

  // Always means always: further sections of one name, and a real one
  // named like a static section.
  zaf_sect *second = zaf_new_section_always_flags(f.get(), "x", ZAF_SECT_LINKER_MADE);
  zaf_sect *third = zaf_new_section_always(f.get(), "x");
  zaf_sect *abs = zaf_new_section_always(f.get(), "*ABS*");
  ASSERT_TRUE(second && third && abs);
  EXPECT_NE(abs, &zaf_abs_section);
  EXPECT_EQ(abs->owner, f.get());
  EXPECT_EQ(list_names(f.get()), (std::vector<std::string>{"x", "x", "x", "*ABS*"}));
  // Further sections of a taken name are not counted in the table.
  EXPECT_EQ(zaf_next_section_named(f.get(), first), third);
  // Four sections exist but carry only two distinct names, "x" and "*ABS*", and the table counts
  // names.
  EXPECT_EQ(f->section_table.entry_count, 2u);

  // Lookups find the first; the rest follow it newest first, also after
  // the table has grown.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(zaf_find_section(f.get(), "x"), first);
    EXPECT_EQ(zaf_next_section_named(f.get(), first), third);
    // Creation order was first, second, third, yet the chain runs first, third, second: the oldest
    // stays at the head and each newer one goes in directly behind it.
    EXPECT_EQ(zaf_next_section_named(f.get(), third), second);
    EXPECT_EQ(zaf_next_section_named(f.get(), second), nullptr);
    EXPECT_EQ(zaf_get_or_make_section(f.get(), "x"), first);
    // Only the second section was made with ZAF_SECT_LINKER_MADE, so this lookup has to pass over
    // the first and the third.
    EXPECT_EQ(zaf_find_linker_section(f.get(), "x"), second);
    // The predicate compares each candidate with the pointer passed as data, so it accepts exactly
    // one section. The predicate after it refuses all of them, which must end in null rather than
    // fall back to the first.
    EXPECT_EQ(zaf_find_section_if(
                  f.get(), "x", [](zaf_file *, zaf_sect *s, void *data) { return s == data; }, second),
              second);
    EXPECT_EQ(zaf_find_section_if(
                  f.get(), "x", [](zaf_file *, zaf_sect *, void *) { return false; }, nullptr),
              nullptr);
    // One growth of the table (13 to 31 chains) between the rounds.
    static const char *const fill[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"};
    // Eight new names join "x" and "*ABS*" to make ten entries, and the tenth is what makes the
    // table grow. The second round then repeats the same lookups on the rebuilt chains.
    if (round == 0)
      for (const char *name : fill) ASSERT_NE(zaf_new_section(f.get(), name), nullptr);
  }
  EXPECT_EQ(f->section_table.bucket_count, 31u);
  // This search goes by the predicate alone and takes no name. Only the second section was created
  // with flags passed in, so the walk goes past the first and stops there.
  EXPECT_EQ(zaf_sections_find(f.get(), [](zaf_file *, zaf_sect *s, void *) { return s->flags != 0; }, nullptr),
            second);
}

// Sections made only by the always-creators, before any name is looked up:
// the answers are those of a table that indexed each section as it was made.
TEST_F(SectionTest, AlwaysMadeSectionsAnswerLookupsAsIfIndexedAtOnce) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  zaf_sect *a1 = zaf_new_section_always(f.get(), "a");
  zaf_sect *b = zaf_new_section_always(f.get(), "b");
  zaf_sect *a2 = zaf_new_section_always_flags(f.get(), "a", ZAF_SECT_LINKER_MADE);
  zaf_sect *a3 = zaf_new_section_always(f.get(), "a");
  ASSERT_TRUE(a1 && b && a2 && a3);
  EXPECT_EQ(zaf_find_section(f.get(), "a"), a1);
  EXPECT_EQ(zaf_find_section(f.get(), "b"), b);
  EXPECT_EQ(zaf_find_section(f.get(), "c"), nullptr);
  // The strict creator must also see names that only the always-creators have used, whether or not
  // they have reached the table yet.
  EXPECT_EQ(zaf_new_section(f.get(), "b"), nullptr);
  // The order has to match a table filled one section at a time: a1 leads as the oldest, then a3,
  // then a2, newest first.
  EXPECT_EQ(zaf_next_section_named(f.get(), a1), a3);
  EXPECT_EQ(zaf_next_section_named(f.get(), a3), a2);
  EXPECT_EQ(zaf_next_section_named(f.get(), a2), nullptr);
  EXPECT_EQ(f->section_table.entry_count, 2u);
  // Made after the table was consulted: found behind the earlier ones.
  zaf_sect *a4 = zaf_new_section_always(f.get(), "a");
  zaf_sect *c = zaf_new_section_always(f.get(), "c");
  ASSERT_TRUE(a4 && c);
  EXPECT_EQ(zaf_find_section(f.get(), "a"), a1);
  EXPECT_EQ(zaf_find_section(f.get(), "c"), c);
  EXPECT_EQ(zaf_find_linker_section(f.get(), "a"), a2);
  // The newest "a" goes directly behind a1, ahead of a3 and a2, so a late arrival changes what
  // follows the head but never the head itself.
  EXPECT_EQ(zaf_next_section_named(f.get(), a1), a4);
  EXPECT_EQ(zaf_get_or_make_section(f.get(), "c"), c);
  // Renaming a section not yet looked up moves it like any other.
  zaf_sect *d = zaf_new_section_always(f.get(), "d");
  ASSERT_NE(d, nullptr);
  zaf_section_rename(d, "e");
  EXPECT_EQ(zaf_find_section(f.get(), "d"), nullptr);
  EXPECT_EQ(zaf_find_section(f.get(), "e"), d);
  // Clearing drops the sections not yet looked up too.
  _zaf_clear_sections(f.get());
  // Of these names, "a" had been looked up before the clearing under its own name and "e" came
  // from a rename. Both must be gone, so no pointer to a cleared section is handed out.
  EXPECT_EQ(zaf_find_section(f.get(), "a"), nullptr);
  EXPECT_EQ(zaf_find_section(f.get(), "e"), nullptr);
}

// Many sections not yet looked up: a few lookups walk along them as they
// stand; once the lookups have walked the list some sixteen times over, it
// is indexed instead, with the same answers.
TEST_F(SectionTest, ManyAlwaysMadeSectionsAreFoundAsFew) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  std::vector<std::string> names;
  // The names run s0 to s49 twice, so made[i] and made[i + 50] share a name for i below 50, and a
  // lookup must give the earlier of the two.
  for (int i = 0; i < 100; i++) names.push_back("s" + std::to_string(i % 50));
  std::vector<zaf_sect *> made;
  for (const std::string &name : names) made.push_back(zaf_new_section_always(f.get(), name.c_str()));
  EXPECT_EQ(zaf_find_section(f.get(), "s3"), made[3]);
  EXPECT_EQ(zaf_find_section(f.get(), "s49"), made[49]);
  EXPECT_EQ(f->section_table.entry_count, 0u);  // nothing indexed for two lookups
  int walks = 0;
  // A missing name is sought because a miss has to pass all 100 sections, which makes each round
  // cost one full walk. The cap of 100 rounds ends the loop even if the list is never indexed, and
  // the limits below then fail.
  while (f->section_table.entry_count == 0 && walks < 100) {
    EXPECT_EQ(zaf_find_section(f.get(), "missing"), nullptr);
    walks++;
  }
  // More than one miss must be served without an index, and about sixteen full walks must bring it
  // about. The limit of 17 leaves one round of slack.
  EXPECT_GT(walks, 1);
  EXPECT_LE(walks, 17);
  // One hundred sections give 50 entries, since each name occurs twice and is counted once.
  EXPECT_EQ(f->section_table.entry_count, 50u);
  EXPECT_EQ(zaf_find_section(f.get(), "s49"), made[49]);
  EXPECT_EQ(zaf_find_section(f.get(), "s0"), made[0]);
  EXPECT_EQ(zaf_find_section(f.get(), "missing"), nullptr);
  EXPECT_EQ(zaf_next_section_named(f.get(), made[49]), made[99]);
}

TEST_F(SectionTest, NextSectionNamedContinuesInTheFollowingInputs) {
  file_ptr a = memory_file(ZAF_DIRECTION_READ);
  file_ptr b = memory_file(ZAF_DIRECTION_READ);
  file_ptr c = memory_file(ZAF_DIRECTION_READ);
  // The links are plain pointers that own nothing; each file still belongs to its file_ptr.
  a->link_next = b.get();
  b->link_next = c.get();
  zaf_sect *in_a = zaf_new_section(a.get(), ".x");
  zaf_sect *in_c = zaf_new_section(c.get(), ".x");
  ASSERT_TRUE(in_a && in_c);
  // File b has no ".x", so the search must go on past it to c instead of stopping at the first
  // file without a match. A null file, as in the next call, keeps the search within the section's
  // own file.
  EXPECT_EQ(zaf_next_section_named(a.get(), in_a), in_c);
  EXPECT_EQ(zaf_next_section_named(nullptr, in_a), nullptr);
  EXPECT_EQ(zaf_next_section_named(c.get(), in_c), nullptr);
  // Static sections belong to no table.
  EXPECT_EQ(zaf_next_section_named(nullptr, &zaf_abs_section), nullptr);
}

TEST_F(SectionTest, NothingIsAddedOrResizedOnceOutputHasStarted) {
  file_ptr f = memory_file(ZAF_DIRECTION_WRITE);
  zaf_sect *section = zaf_new_section(f.get(), ".a");
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(zaf_section_assign_size(section, 12));
  EXPECT_EQ(section->size, 12u);
  // A static section has no owner and is shared by all files, so its size may not be set even
  // before output starts.
  EXPECT_FALSE(zaf_section_assign_size(&zaf_abs_section, 12));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  // Set by hand to stand for output under way; in normal use a successful
  // zaf_section_write_contents sets it.
  f->output_started = 1;
  using creator = zaf_sect *(*)(zaf_file *, const char *);
  // ".b" does not exist yet, so zaf_get_or_make_section would have to create it and is refused
  // like the other two. The error is reset on each round, so each creator must record its own.
  for (creator create : {creator{zaf_new_section}, creator{zaf_new_section_always}, creator{zaf_get_or_make_section}}) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(create(f.get(), ".b"), nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  }
  EXPECT_FALSE(zaf_section_assign_size(section, 20));
  EXPECT_EQ(section->size, 12u);
  EXPECT_EQ(f->section_count, 1u);
}

TEST_F(SectionTest, UniqueNames) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  ASSERT_NE(zaf_new_section(f.get(), ".tmp.1"), nullptr);
  int counter = 1;
  // The search starts at the counter's value: ".tmp.1" is taken, so ".tmp.2" is the answer, and
  // the counter is left at 3, one past the number used.
  char *name = zaf_get_unique_section_name(f.get(), ".tmp", &counter);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, ".tmp.2");
  EXPECT_EQ(counter, 3);
  // Without a counter the search starts over at 1. It gives ".tmp.2" again because no section of
  // that name was made: a returned name is not reserved.
  EXPECT_STREQ(zaf_get_unique_section_name(f.get(), ".tmp", nullptr), ".tmp.2");
  EXPECT_STREQ(zaf_get_unique_section_name(f.get(), ".tmp", &counter), ".tmp.3");
  EXPECT_EQ(counter, 4);

  ASSERT_NE(zaf_new_section(f.get(), ".full.999999"), nullptr);
  // The last six-digit number is taken, so the search would have to go on to 1000000 and aborts
  // instead. EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
  // program.
  EXPECT_EXIT(
      {
        int last = 999999;
        (void)zaf_get_unique_section_name(f.get(), ".full", &last);
      },
      testing::ExitedWithCode(1),
      "prog: ZAF .* internal error, aborting at section:[0-9]+ in zaf_get_unique_section_name\n"
      "Please report this bug");
}

TEST_F(SectionTest, RenameMovesTheSectionInTheTable) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  zaf_sect *section = zaf_new_section(f.get(), ".old");
  ASSERT_NE(section, nullptr);
  zaf_section_rename(section, ".new");
  EXPECT_STREQ(section->name, ".new");
  EXPECT_EQ(zaf_find_section(f.get(), ".new"), section);
  EXPECT_EQ(zaf_find_section(f.get(), ".old"), nullptr);
  // The old name is free again, so even the strict creator accepts it.
  EXPECT_NE(zaf_new_section(f.get(), ".old"), nullptr);

  // A static section is shared by all files and sits in no table, so renaming it must do nothing.
  zaf_section_rename(&zaf_abs_section, "other");
  EXPECT_STREQ(zaf_abs_section.name, "*ABS*");
}

TEST_F(SectionTest, ClearingEmptiesListAndTable) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  ASSERT_NE(zaf_new_section(f.get(), ".a"), nullptr);
  ASSERT_NE(zaf_new_section(f.get(), ".b"), nullptr);
  _zaf_clear_sections(f.get());
  EXPECT_EQ(f->section_count, 0u);
  EXPECT_EQ(f->sections, nullptr);
  EXPECT_EQ(f->last_section, nullptr);
  EXPECT_EQ(f->section_table.entry_count, 0u);
  EXPECT_EQ(zaf_find_section(f.get(), ".a"), nullptr);
  zaf_sect *again = zaf_new_section(f.get(), ".a");
  ASSERT_NE(again, nullptr);
  // Indexes start again at 0 after clearing, because they give the place in the file's list, which
  // is empty by then.
  EXPECT_EQ(again->index, 0u);
  EXPECT_EQ(list_names(f.get()), std::vector<std::string>{".a"});
}

TEST_F(SectionTest, WalkThatDisagreesWithTheCountIsAnInternalError) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  ASSERT_NE(zaf_new_section(f.get(), ".a"), nullptr);
  // The count now claims two sections while the list holds one. The walk compares what it passed
  // with the count and aborts when they differ, so code that edits the list must keep both in
  // step.
  f->section_count = 2;
  EXPECT_EXIT(list_names(f.get()), testing::ExitedWithCode(1), "aborting at section:[0-9]+ in zaf_map_over_sections");
}

int locks;
int unlocks;
bool refuse_lock;

// Counts attempts, not successes: a refused lock is counted too, which is why the expected totals
// differ by one.
bool counting_lock(void *) {
  locks++;
  return !refuse_lock;
}

bool counting_unlock(void *) {
  unlocks++;
  return true;
}

TEST_F(SectionTest, LockIsReleasedOnEveryPath) {
  // The lock hooks hold for the whole process, so they are installed in a child, where they cannot
  // affect later tests.
  EXPECT_IN_CHILD([] {
    if (!zaf_thread_init(counting_lock, counting_unlock, nullptr)) return std::string("hooks");
    file_ptr f = memory_file(ZAF_DIRECTION_READ);
    // Zeroed after the file exists, so the totals cover just the three section creations.
    locks = unlocks = 0;
    bool made = zaf_new_section(f.get(), ".a") != nullptr;
    symbols_fail = true;
    bool refused_by_format = zaf_new_section(f.get(), ".b") == nullptr;
    symbols_fail = false;
    refuse_lock = true;
    bool refused_by_lock = zaf_new_section(f.get(), ".c") == nullptr;
    refuse_lock = false;
    if (!made || !refused_by_format || !refused_by_lock) return std::string("results");
    // Creating ".a" locks and unlocks; ".b" does both as well, although the format refuses it;
    // ".c" tries the lock, is refused, and must not unlock what it never held. That makes 3
    // attempts and 2 releases.
    return zt::same("locks/unlocks", std::to_string(locks) + "/" + std::to_string(unlocks), "3/2");
  });
}

// ---- Contents ----------------------------------------------------------------------------------------

TEST_F(SectionTest, ReadingChecksTheSectionBounds) {
  const std::string bytes = digits(32);
  struct read_case {
    uint32_t direction;
    uint64_t raw_size;
    uint64_t offset;
    uint64_t count;
    zaf_status error;  // ZAF_E_OK: success
  };
  // The section is 10 bytes long. Offset 6 with count 4 ends exactly at 10 and passes, while 8
  // with 4 ends at 12 and fails. UINT64_MAX with 2 would wrap round to 1, so the check must not
  // rest on a plain sum. A count of zero succeeds at any offset. With raw_size 6, a read of 4 at
  // offset 4 ends at 8 and fails although it lies within size.
  const read_case cases[] = {
      {ZAF_DIRECTION_READ, 0, 0, 10, ZAF_E_OK},
      {ZAF_DIRECTION_READ, 0, 6, 4, ZAF_E_OK},
      {ZAF_DIRECTION_READ, 0, 8, 4, ZAF_E_BAD_VALUE},
      {ZAF_DIRECTION_READ, 0, 11, 1, ZAF_E_BAD_VALUE},
      {ZAF_DIRECTION_READ, 0, 1000, 0, ZAF_E_OK},
      {ZAF_DIRECTION_READ, 0, UINT64_MAX, 2, ZAF_E_BAD_VALUE},
      {ZAF_DIRECTION_READ, 0, 2, UINT64_MAX, ZAF_E_BAD_VALUE},
      // raw_size bounds reads of files that are read ...
      {ZAF_DIRECTION_READ, 6, 2, 4, ZAF_E_OK},
      {ZAF_DIRECTION_READ, 6, 4, 4, ZAF_E_BAD_VALUE},
      {ZAF_DIRECTION_BOTH, 6, 4, 4, ZAF_E_BAD_VALUE},
      // ... but not of files open for writing only.
      {ZAF_DIRECTION_WRITE, 6, 4, 4, ZAF_E_OK},
  };
  for (const read_case &c : cases) {
    SCOPED_TRACE(testing::Message() << "direction " << c.direction << " raw " << c.raw_size << " offset "
                                    << c.offset << " count " << c.count);
    file_ptr f = memory_file(c.direction, bytes);
    zaf_sect *section = zaf_new_section_flags(f.get(), ".data", ZAF_SECT_CONTENTS);
    ASSERT_NE(section, nullptr);
    section->size = 10;
    section->raw_size = c.raw_size;
    section->file_pos = 4;
    char buffer[16] = {};
    zaf_set_error(ZAF_E_OK);
    bool ok = zaf_section_read_contents(f.get(), section, buffer, c.offset, c.count);
    EXPECT_EQ(ok, c.error == ZAF_E_OK);
    EXPECT_EQ(zaf_last_error(), c.error);
    // The section starts at file position 4, so offset 6 reads file bytes 10 to 13, "0123". Empty
    // reads are left out because substr would throw for the case with offset 1000, which lies past
    // the 32 bytes.
    if (ok && c.count) EXPECT_EQ(std::string(buffer, c.count), bytes.substr(4 + c.offset, c.count));
  }
}

TEST_F(SectionTest, ReadingWithoutFileBytes) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ, digits(8));
  zaf_sect *section = zaf_new_section_flags(f.get(), ".bss", ZAF_SECT_ALLOC);
  ASSERT_NE(section, nullptr);
  // A size of 1 << 40 over an 8-byte file: a read in the middle can only succeed if the file is
  // not consulted at all.
  section->size = uint64_t{1} << 40;
  char buffer[64];

  // Without contents, or marked to read as zeros, any range reads as zeros.
  for (uint32_t flags : {uint32_t{ZAF_SECT_ALLOC}, uint32_t{ZAF_SECT_CONTENTS | ZAF_SECT_ZERO_READ}}) {
    section->flags = flags;
    // The buffer is filled with 'x' so that the zeros found afterwards must have come from the
    // call.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_TRUE(zaf_section_read_contents(f.get(), section, buffer, uint64_t{1} << 39, sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
  }

  // Contents held in memory, also read onto themselves.
  section->flags = ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY;
  section->size = 6;
  unsigned char held[] = "abcdef";
  section->contents = held;
  EXPECT_TRUE(zaf_section_read_contents(f.get(), section, buffer, 2, 3));
  EXPECT_EQ(std::string(buffer, 3), "cde");
  // Source and target overlap: "cdef" is copied from offset 2 to offset 1, turning "abcdef" into
  // "acdeff". The copy must behave like memmove.
  EXPECT_TRUE(zaf_section_read_contents(f.get(), section, held + 1, 2, 4));
  EXPECT_STREQ(reinterpret_cast<char *>(held), "acdeff");
  // The flags still claim contents in memory, but there are none. The read fails and also clears
  // ZAF_SECT_MEMORY, leaving only ZAF_SECT_CONTENTS.
  section->contents = nullptr;
  EXPECT_FALSE(zaf_section_read_contents(f.get(), section, buffer, 0, 1));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(section->flags, uint32_t{ZAF_SECT_CONTENTS});

  zaf_set_error(ZAF_E_OK);
  // A null file fails without recording an error, whereas a null section or a null buffer records
  // ZAF_E_BAD_VALUE.
  EXPECT_FALSE(zaf_section_read_contents(nullptr, section, buffer, 0, 1));
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  EXPECT_FALSE(zaf_section_read_contents(f.get(), nullptr, buffer, 0, 1));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(zaf_section_read_contents(f.get(), section, nullptr, 0, 1));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
}

TEST_F(SectionTest, WritingChecksContentsBoundsAndDirection) {
  file_ptr out = memory_file(ZAF_DIRECTION_WRITE, std::string(24, '.'));
  zaf_sect *section = zaf_new_section_flags(out.get(), ".data", ZAF_SECT_CONTENTS);
  zaf_sect *empty = zaf_new_section_flags(out.get(), ".bss", ZAF_SECT_ALLOC);
  ASSERT_TRUE(section && empty);
  section->size = 8;
  section->file_pos = 16;
  empty->size = 8;

  EXPECT_FALSE(zaf_section_write_contents(out.get(), empty, "ab", 0, 2));
  EXPECT_EQ(zaf_last_error(), ZAF_E_NO_CONTENTS);
  struct bad_range {
    uint64_t offset;
    uint64_t count;
  };
  // The section has 8 bytes. 6 with 4 ends at 10; 9 with 0 starts past the end and is refused
  // although empty, unlike a read; the last two would wrap to 1 and 0 if simply added.
  for (bad_range r : {bad_range{6, 4}, bad_range{9, 0}, bad_range{2, UINT64_MAX}, bad_range{UINT64_MAX, 1}}) {
    zaf_set_error(ZAF_E_OK);
    EXPECT_FALSE(zaf_section_write_contents(out.get(), section, "abcd", r.offset, r.count));
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  }
  // Refused writes must not count as the start of output, or sections could no longer be added or
  // resized.
  EXPECT_FALSE(out->output_started);

  file_ptr in = memory_file(ZAF_DIRECTION_READ, std::string(24, '.'));
  zaf_sect *input = zaf_new_section_flags(in.get(), ".data", ZAF_SECT_CONTENTS);
  ASSERT_NE(input, nullptr);
  input->size = 8;
  EXPECT_FALSE(zaf_section_write_contents(in.get(), input, "ab", 0, 2));
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);

  unsigned char held[9] = "--------";
  section->contents = held;
  // Offset 2 in a section at file position 16 lands at byte 18, so 18 dots come before "abcd" and
  // 2 follow. The copy held in contents is updated by the same call.
  ASSERT_TRUE(zaf_section_write_contents(out.get(), section, "abcd", 2, 4));
  EXPECT_EQ(file_bytes(out.get()), std::string(18, '.') + "abcd" + "..");
  EXPECT_STREQ(reinterpret_cast<char *>(held), "--abcd--");
  EXPECT_TRUE(out->output_started);
  EXPECT_EQ(zaf_new_section(out.get(), ".late"), nullptr);
}

TEST_F(SectionTest, SizeThatCannotLieInsideTheFile) {
  const std::string bytes(99999, 'z');
  struct size_case {
    const char *what;
    uint32_t flags;
    uint64_t size;
    uint64_t raw_size;
    uint64_t file_pos;
    uint32_t compress_status;
    uint64_t compressed_size;
    bool exceeds;
    zaf_status error;
  };
  constexpr uint32_t C = ZAF_SECT_CONTENTS;
  // The file has 99999 bytes. 99899 + 100 just fits; near the top, UINT64_MAX - 10 + 100 would
  // wrap to 89 and still has to be refused. A nonzero raw_size is judged in place of size. With
  // status 2 or 3 the size may reach ten times the file, 999990, and compressed_size must itself
  // fit in the file. With status 1 the size is compared with the file directly and compressed_size
  // plays no part.
  const size_case cases[] = {
      {"ends at the end", C, 100, 0, 99899, 0, 0, false, ZAF_E_OK},
      {"one byte beyond", C, 101, 0, 99899, 0, 0, true, ZAF_E_FILE_TRUNCATED},
      {"starts beyond", C, 1, 0, 100000, 0, 0, true, ZAF_E_FILE_TRUNCATED},
      {"position near the top", C, 100, 0, UINT64_MAX - 10, 0, 0, true, ZAF_E_FILE_TRUNCATED},
      {"size near the top", C, UINT64_MAX - 10, 0, 100, 0, 0, true, ZAF_E_FILE_TRUNCATED},
      {"empty", C, 0, 0, 200000, 0, 0, false, ZAF_E_OK},
      {"raw size fits", C, 1000000000, 50, 99900, 0, 0, false, ZAF_E_OK},
      {"raw size beyond", C, 50, 1000000000, 0, 0, 0, true, ZAF_E_FILE_TRUNCATED},
      {"linker made", C | ZAF_SECT_LINKER_MADE, 1000000000, 0, 0, 0, 0, false, ZAF_E_OK},
      {"in memory", C | ZAF_SECT_MEMORY, 1000000000, 0, 0, 0, 0, false, ZAF_E_OK},
      {"no contents", ZAF_SECT_ALLOC, 1000000000, 0, 0, 0, 0, false, ZAF_E_OK},
      {"zlib, ten times the file", C, 1000000, 0, 0, 2, 10, true, ZAF_E_BAD_VALUE},
      {"zstd, within ten times", C, 999990, 0, 0, 3, 10, false, ZAF_E_OK},
      {"zlib, stored bytes beyond", C, 999990, 0, 0, 2, 100000, true, ZAF_E_FILE_TRUNCATED},
      {"held compressed bytes", C, 1000000000, 0, 0, 1, 10, true, ZAF_E_FILE_TRUNCATED},
  };
  for (const size_case &c : cases) {
    SCOPED_TRACE(c.what);
    file_ptr f = memory_file(ZAF_DIRECTION_READ, bytes);
    zaf_sect *section = zaf_new_section_flags(f.get(), ".s", c.flags);
    ASSERT_NE(section, nullptr);
    section->size = c.size;
    section->raw_size = c.raw_size;
    section->file_pos = c.file_pos;
    section->compress_status = c.compress_status;
    section->compressed_size = c.compressed_size;
    zaf_set_error(ZAF_E_OK);
    EXPECT_EQ(_zaf_section_size_exceeds_file(f.get(), section), c.exceeds);
    EXPECT_EQ(zaf_last_error(), c.error);
  }

  // Nothing is known about an empty file or an mmo file.
  file_ptr empty_file = memory_file(ZAF_DIRECTION_READ);
  // This file has the same 99999 bytes as the cases above, so only the flavour of its target can
  // explain why a size of 1000000000 passes.
  file_ptr mmo_file = memory_file(ZAF_DIRECTION_READ, bytes, &mmo_target);
  for (zaf_file *f : {empty_file.get(), mmo_file.get()}) {
    zaf_sect *section = zaf_new_section_flags(f, ".s", C);
    ASSERT_NE(section, nullptr);
    section->size = 1000000000;
    EXPECT_FALSE(_zaf_section_size_exceeds_file(f, section));
  }
}

TEST_F(SectionTest, WholeSectionTooLargeForTheFileIsRefusedBeforeAnyAllocation) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ, digits(4096));
  zaf_sect *huge = zaf_new_section_flags(f.get(), ".huge", ZAF_SECT_CONTENTS);
  zaf_sect *packed = zaf_new_section_flags(f.get(), ".packed", ZAF_SECT_CONTENTS);
  zaf_sect *fine = zaf_new_section_flags(f.get(), ".fine", ZAF_SECT_CONTENTS);
  ASSERT_TRUE(huge && packed && fine);
  // Memory for 1 << 62 bytes could not be had, so the error ZAF_E_FILE_TRUNCATED, not one about
  // memory, shows that the size check answered first.
  huge->size = uint64_t{1} << 62;
  // A stored size far beyond the file behind a plausible uncompressed size.
  packed->size = 20000;
  packed->compress_status = 2;
  packed->compressed_size = uint64_t{1} << 40;
  fine->size = 16;
  fine->file_pos = 100;

  for (zaf_sect *section : {huge, packed}) {
    // Starts as a non-null value that is never dereferenced or freed, so the null found afterwards
    // must have been stored by the failing call.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    EXPECT_FALSE(zaf_malloc_and_get_section(f.get(), section, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(zaf_last_error(), ZAF_E_FILE_TRUNCATED);
  }
  // The message gives the section's size, not its stored size: 20000 is 0x4e20. That is below ten
  // times 4096, so ".packed" is refused for its compressed_size alone.
  EXPECT_EQ(zt::recorded_messages, (std::vector<std::string>{"error: t.o(.huge) is too large (0x4000000000000000 bytes)",
                                                "error: t.o(.packed) is too large (0x4e20 bytes)"}));

  unsigned char *out = nullptr;
  // On success the caller owns the buffer and releases it with free. It holds file bytes 100 to
  // 115, which are "0123456789012345".
  ASSERT_TRUE(zaf_malloc_and_get_section(f.get(), fine, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 16), digits(4096).substr(100, 16));
  free(out);

  fine->mapped_in_place = 1;
  EXPECT_EXIT((void)zaf_malloc_and_get_section(f.get(), fine, &out), testing::ExitedWithCode(1),
              "aborting at section:[0-9]+ in zaf_malloc_and_get_section");
}

// These are the answers for a format without groups: no section is in one, there is no signature,
// and dropping a group succeeds with nothing to do. The unsupported slot, in contrast, fails and
// records an error.
TEST_F(SectionTest, GenericGroupSlots) {
  file_ptr f = memory_file(ZAF_DIRECTION_READ);
  zaf_sect *section = zaf_new_section(f.get(), ".g");
  ASSERT_NE(section, nullptr);
  EXPECT_FALSE(_zaf_generic_in_group(f.get(), section));
  EXPECT_EQ(_zaf_generic_group_signature(f.get(), section), nullptr);
  EXPECT_TRUE(_zaf_generic_drop_group(f.get(), section));
  EXPECT_FALSE(_zaf_section_unsupported());
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

}  // namespace

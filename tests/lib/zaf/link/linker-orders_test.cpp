// Link orders, the output symbol array, the generic final link's pieces,
// and the services for already-linked sections, commons, start symbols and
// version scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <fstream>
#include <sstream>

#include "lib/zaf/link/link_inputs.h"
#include "util/arena.h"
#include "util/fnmatch.h"
#include "zaf/targets.h"

namespace {

using zt::read_file;

// Checks link orders, pieces of the final link and smaller link services by calling them on small
// outputs and fixture inputs, then comparing bytes, entries, messages and the last error. The
// first fixture adds a raw binary output to the ARM output it inherits: binary_output opens it and
// names it in params, the test appends orders and runs them, and written closes it and reads the
// image back. The later fixtures work on the ARM output, and their table-driven tests call reset
// before each case, because sections, entries and recorded messages would otherwise carry over.
class OrderTest : public zt::link_test {
 protected:
  // A raw binary output with one section of size bytes.
  zaf_sect *binary_output(uint64_t size, uint32_t flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS) {
    // The name is the same on each call, so a test that opens several outputs in turn writes over
    // one image and must read it with written before it asks for the next.
    path = dir.path() + "/image.bin";
    raw.reset(zaf_open_output(path.c_str(), "binary"));
    // A null result covers an output that does not open as well as one that refuses the object
    // format, so callers assert on the section before they touch raw.
    if (!raw || !zaf_declare_format(raw.get(), ZAF_FORMAT_OBJECT)) return nullptr;
    zaf_set_arch_desc(raw.get(), zaf_scan_arch("arm"));
    zaf_sect *section = zaf_new_section_flags(raw.get(), ".data", flags);
    // The size goes in directly, before contents are written. A null section passes through for
    // the caller's assertion.
    if (section) section->size = size;
    // The services receive the output both as an argument and through params, so the two have to
    // name the same file.
    params.output = raw.get();
    return section;
  }

  std::string written() {
    // The close takes the file over, so raw gives up ownership first; otherwise the pointer would
    // close it a second time. Reading comes after the close because bytes may still be buffered
    // until then. Afterwards raw is null and binary_output has to run again before further use.
    EXPECT_TRUE(zaf_close_file(raw.release()));
    return read_file(path);
  }

  std::string path;
  zt::file_ptr raw;
};

// Each round runs one data order over a whole section. A pattern of 4 bytes over 10 goes in twice
// and is then cut after its first 2 bytes, so the fill ends exactly with the order and not at a
// multiple of the pattern.
TEST_F(OrderTest, FillsRepeatTheirPattern) {
  struct fill_case {
    std::string pattern;
    uint64_t size;
    std::string expected;
  };
  // The patterns hold no zero byte, since a string made from a plain literal would end there.
  const fill_case cases[] = {
      {"\1\2\3\4", 10, "\1\2\3\4\1\2\3\4\1\2"},
      {"\7", 5, "\7\7\7\7\7"},
      {"\1\2\3\4\5\6", 4, "\1\2\3\4"},  // a fill at least as long as the order: its first bytes
      {"\1\2\3", 6, "\1\2\3\1\2\3"},
  };
  for (const fill_case &c : cases) {
    SCOPED_TRACE(c.size);
    zaf_sect *section = binary_output(c.size);
    ASSERT_NE(section, nullptr);
    zaf_link_order *order = zaf_link_order_append(raw.get(), section);
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(section->link_orders, order);
    order->kind = ZAF_LINK_ORDER_DATA;
    // The offset is not set, so the test also relies on an appended order starting at 0.
    order->size = c.size;
    // A copy that can be written through and lives until the order has run: the order keeps a bare
    // pointer to these bytes, and the case itself is const.
    std::string fill = c.pattern;
    order->u.data.fill = reinterpret_cast<unsigned char *>(fill.data());
    order->u.data.fill_size = static_cast<uint32_t>(fill.size());
    ASSERT_TRUE(_zaf_default_link_order(raw.get(), &params, section, order));
    EXPECT_EQ(written(), c.expected);
  }
}

// The section is first filled with 0xff so that the bytes the order touches stand out. With offset
// 2 and size 4 in 8 bytes, positions 2 to 5 turn to zero while 0, 1, 6 and 7 keep 0xff.
TEST_F(OrderTest, AFillOfSizeZeroTakesTheArchitecturesCodeFill) {
  zaf_sect *section = binary_output(8, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_CODE);
  ASSERT_NE(section, nullptr);
  ASSERT_TRUE(zaf_section_write_contents(raw.get(), section, "\xff\xff\xff\xff\xff\xff\xff\xff", 0, 8));
  zaf_link_order *order = zaf_link_order_append(raw.get(), section);
  // Neither fill nor fill_size is set; the size of 0 left by the append is what selects the
  // fallback fill.
  order->kind = ZAF_LINK_ORDER_DATA;
  order->offset = 2;
  order->size = 4;
  ASSERT_TRUE(_zaf_default_link_order(raw.get(), &params, section, order));
  // An empty order writes nothing.
  zaf_link_order *empty = zaf_link_order_append(raw.get(), section);
  empty->kind = ZAF_LINK_ORDER_DATA;
  ASSERT_TRUE(_zaf_default_link_order(raw.get(), &params, section, empty));
  // Appending keeps the orders chained in the sequence they were added: the section's last pointer
  // moves to the new order, and the one before it links to it.
  EXPECT_EQ(section->last_link_order, empty);
  EXPECT_EQ(order->next, empty);
  // The length is given because the literal contains zero bytes, at which a string built without
  // it would stop.
  EXPECT_EQ(written(), std::string("\xff\xff\0\0\0\0\xff\xff", 8));
}

// The array grows only when it is full: pushes 1 to 124 report a capacity of 124, and push 125
// reports 248. The caller keeps the capacity, starting from 0, and passes the same variable each
// time, while the array and its count belong to the file.
TEST_F(OrderTest, TheSymbolArrayStartsAt124AndDoubles) {
  size_t capacity = 0;
  zaf_sym symbol{};
  for (int i = 1; i <= 125; i++) {
    ASSERT_TRUE(zaf_link_output_symbol_push(out.get(), &capacity, &symbol));
    EXPECT_EQ(capacity, i <= 124 ? 124u : 248u) << i;
  }
  EXPECT_EQ(out->symbol_count, 125u);
  // A null symbol is stored after the last one without being counted, which lets it end the list:
  // slot 125 is null and the count stays at 125.
  ASSERT_TRUE(zaf_link_output_symbol_push(out.get(), &capacity, nullptr));
  EXPECT_EQ(out->symbol_count, 125u);
  EXPECT_EQ(out->symbols[125], nullptr);
  // A format without symbols keeps none.
  ASSERT_NE(binary_output(1), nullptr);
  // A counter of its own, because the first one describes the array of the ARM output. That it
  // stays 0 shows that no room was made.
  size_t none = 0;
  ASSERT_TRUE(zaf_link_output_symbol_push(raw.get(), &none, &symbol));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(raw->symbol_count, 0u);
}

TEST_F(OrderTest, ASymbolWhoseSlotHoldsAWarningTakesTheRealEntry) {
  // A warning symbol's slot keeps the warning entry that took the place of
  // the real one; the final link resolves the symbol through the real one.
  zaf_file *main = input("link-main.o");
  ASSERT_NE(main, nullptr);
  zaf_sect *section = binary_output(4);
  ASSERT_NE(section, nullptr);
  // The table comes from the target of the raw output, since the same target's link_output works
  // on it at the end of the test.
  params.symtab = raw->target->new_link_table(raw.get());
  ASSERT_NE(params.symtab, nullptr);
  ASSERT_TRUE(main->target->add_link_symbols(main, &params));
  zaf_sym *start = nullptr;
  for (uint32_t i = 0; i < main->symbol_count; i++)
    if (strcmp(main->symbols[i]->name, "start") == 0) start = main->symbols[i];
  ASSERT_NE(start, nullptr);
  zaf_link_sym *slot = nullptr;
  // The name already has an entry from the input's own symbols, so the warning is laid over an
  // existing entry, and slot returns the warning entry and not the one beneath it.
  ASSERT_TRUE(_zaf_generic_link_add_one_symbol(&params, main, "start", ZAF_SYM_WARNING, &zaf_und_section, 0,
                                               "do not", false, false, &slot));
  ASSERT_EQ(slot->type, ZAF_LINK_ENTRY_WARNING);
  // The symbol's client field carries its link entry as an integer. Pointing it at the warning
  // entry sets up the case by hand.
  start->client = reinterpret_cast<uintptr_t>(slot);
  // A deliberately wrong value: the link has to replace 99 with the 8 of the real entry, so a link
  // that left the symbol alone would be noticed.
  start->value = 99;
  ASSERT_TRUE(raw->target->link_output(raw.get(), &params));
  EXPECT_EQ(start->value, 8u);  // the real entry's
}

TEST_F(OrderTest, ARelocatableCopyNeedsAnOutputRelocationArray) {
  zaf_file *main = input("link-main.o");
  ASSERT_NE(main, nullptr);
  zaf_sect *text = zaf_find_section(main, ".text");
  ASSERT_NE(text, nullptr);
  // The refusal depends on the input having relocations, so a fixture without them should fail
  // here and not further down.
  ASSERT_GT(text->reloc_count, 0u);
  zaf_sect *section = binary_output(text->size);
  ASSERT_NE(section, nullptr);
  params.output_kind = ZAF_LINK_RELOCATABLE;
  zaf_link_order *order = zaf_link_order_append(raw.get(), section);
  order->kind = ZAF_LINK_ORDER_INDIRECT;
  order->u.indirect.section = text;
  order->size = text->size;
  // A link would already have mapped the input section to its place in the output; the copy is
  // called on its own here, so the mapping is made by hand.
  text->output_section = section;
  text->output_offset = 0;
  // No relocation array was ever hung on the output section, which is what the copy refuses for an
  // input with relocations in a relocatable link.
  EXPECT_FALSE(zaf_link_copy_section_contents(raw.get(), &params, section, order, true));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{"attempt to do relocatable link with elf32-littlearm input and binary output"});
}

// A relocatable link of an input with relocations into a format that holds
// none is refused, not written without them.
TEST(GenericFinalLink, RelocationsAreNotDroppedForAFormatWithoutThem) {
  zt::temp_dir dir;
  for (const char *format : {"srec", "binary", "ihex"}) {
    SCOPED_TRACE(format);
    // The driver runs as a separate process, so the exit status and the printed text are checked
    // as a user of the command would get them.
    const zt::run_result r =
        zt::run(ZAF_TEST_DRIVER, {"link", "-r", "-O", format, "-o", dir.path() + "/out", zt::fixture("final-a.o")});
    EXPECT_EQ(r.status, 1);
    // Only a part of the error text is searched for, which leaves the driver free to print more
    // around it.
    EXPECT_NE(r.err.find(std::string("attempt to do relocatable link with elf32-littlearm input and ") + format +
                         " output"),
              std::string::npos)
        << r.err;
  }
}

// So is a relocation order of a relocatable link into such a format.
TEST_F(OrderTest, ARelocationOrderIntoAFormatWithoutRelocationsIsRefused) {
  zaf_sect *section = binary_output(8);
  ASSERT_NE(section, nullptr);
  params.output_kind = ZAF_LINK_RELOCATABLE;
  params.symtab = raw->target->new_link_table(raw.get());
  ASSERT_NE(params.symtab, nullptr);
  // The order keeps a pointer to this record, so the record has to live until the output has been
  // written.
  zaf_link_order_reloc to_section{ZAF_RELOC_32, {}, 0};
  to_section.target.section = section;
  zaf_link_order *order = zaf_link_order_append(raw.get(), section);
  order->kind = ZAF_LINK_ORDER_SECTION_RELOC;
  order->size = 4;
  order->u.reloc = &to_section;
  EXPECT_FALSE(_zaf_generic_write_link_output(raw.get(), &params));
  EXPECT_EQ(zaf_last_error(), ZAF_E_WRONG_FORMAT);
  EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{path + ": binary output cannot hold relocations"});
  // The refusal leaves no half-made relocation array on the section.
  EXPECT_EQ(section->out_relocations, nullptr);
}

// Relocation orders of a relocatable link into an ARM object.
TEST_F(OrderTest, RelocationOrdersAgainstSectionsAndSymbols) {
  params.output_kind = ZAF_LINK_RELOCATABLE;
  params.symtab = out->target->new_link_table(out.get());
  ASSERT_NE(params.symtab, nullptr);
  ASSERT_TRUE(zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
  zaf_sect *section = zaf_new_section_flags(out.get(), ".data", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
  ASSERT_NE(section, nullptr);
  section->size = 16;
  // Four local slots take the place of the array that a link would allocate for the output's
  // relocations. Each order that succeeds stores its record at the index given by reloc_count and
  // then raises the count, so the first record lands in slot 0 and the next in slot 1.
  zaf_reloc_entry *slots[4] = {};
  section->out_relocations = slots;
  section->flags |= ZAF_SECT_RELOC;
  zaf_link_order_reloc to_section{ZAF_RELOC_32, {}, 0x1234};
  to_section.target.section = section;
  zaf_link_order *first = zaf_link_order_append(out.get(), section);
  first->kind = ZAF_LINK_ORDER_SECTION_RELOC;
  first->offset = 4;
  first->size = 4;
  first->u.reloc = &to_section;
  ASSERT_TRUE(_zaf_generic_reloc_link_order(out.get(), &params, section, first));
  ASSERT_EQ(section->reloc_count, 1u);
  const zaf_reloc_entry *made = slots[0];
  EXPECT_EQ(made->offset, 4u);
  // The record points at a slot that holds the symbol, not at the symbol itself, hence the double
  // step. An order against a section goes through that section's own symbol.
  EXPECT_EQ(*made->sym_slot, section->symbol);
  ASSERT_FALSE(made->desc->addend_in_field);
  EXPECT_EQ(made->addend, 0x1234);
  // A descriptor that keeps the addend in the field: the record keeps 0.
  zaf_link_order_reloc in_field{ZAF_RELOC_32, {}, 0x10};
  // Looks for a relocation whose 4-byte addend lives in the section's bytes and which needs no
  // special function. Codes without a descriptor are passed over. ZAF_RELOC_32 was just shown to
  // keep its addend in the record, so finding that code unchanged after the loop means that
  // nothing matched.
  for (int code = 0; code < 2533; code++) {
    const zaf_reloc_desc *desc = zaf_reloc_desc_for_code(out.get(), static_cast<zaf_reloc_code>(code));
    if (desc && desc->addend_in_field && desc->field_bytes == 4 && !desc->special_fn) {
      in_field.code = static_cast<zaf_reloc_code>(code);
      break;
    }
  }
  ASSERT_NE(in_field.code, ZAF_RELOC_32);
  in_field.target.section = section;
  first->u.reloc = &in_field;
  ASSERT_TRUE(_zaf_generic_reloc_link_order(out.get(), &params, section, first));
  EXPECT_EQ(slots[1]->addend, 0);
  // Takes back the second record, so that the symbol order further down fills slot 1 again.
  section->reloc_count = 1;
  first->u.reloc = &to_section;
  // A named symbol that the output's table has not written yet.
  zaf_link_order_reloc to_name{ZAF_RELOC_32, {}, 8};
  to_name.target.name = "named";
  zaf_link_order *second = zaf_link_order_append(out.get(), section);
  second->kind = ZAF_LINK_ORDER_SYMBOL_RELOC;
  second->offset = 8;
  second->u.reloc = &to_name;
  // An unwritten name gives the relocation nothing to refer to: the callback is told the name and
  // the order fails.
  EXPECT_FALSE(_zaf_generic_reloc_link_order(out.get(), &params, section, second));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::callback_messages, std::vector<std::string>{"unattached_reloc named"});
  // Once written, it is the relocation's symbol.
  auto *entry = static_cast<zaf_generic_link_sym *>(zaf_link_sym_find(params.symtab, "named", true, true, false));
  zaf_sym symbol{};
  // Both fields are needed to make the entry look like a symbol that has gone into the output: the
  // mark, and the output symbol that the relocation will use.
  entry->written = 1;
  entry->symbol = &symbol;
  ASSERT_TRUE(_zaf_generic_reloc_link_order(out.get(), &params, section, second));
  EXPECT_EQ(*slots[1]->sym_slot, &symbol);
  // The count is taken from the chain of orders and not from the records made: two orders were
  // appended, although the first has run more than once.
  EXPECT_EQ(zaf_link_order_count_relocs(section->link_orders), 2u);
  // A code without descriptor.
  zaf_link_order_reloc unknown{ZAF_RELOC_64, {}, 0};
  unknown.target.section = section;
  first->u.reloc = &unknown;
  EXPECT_FALSE(_zaf_generic_reloc_link_order(out.get(), &params, section, first));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  // The slots are local to this test while the output lives on into the tear-down, so the section
  // must not keep pointing at them.
  section->out_relocations = nullptr;
}

}  // namespace

namespace {

// The table of link-once names belongs to the process and not to an output, so the base fixture
// does not handle it. It is made after the base set-up and freed before the base tear-down, while
// the sections it lists still exist.
class AlreadyLinkedTest : public zt::link_test {
 protected:
  void SetUp() override {
    link_test::SetUp();
    ASSERT_TRUE(zaf_linked_groups_init());
  }
  void TearDown() override {
    zaf_linked_groups_free();
    link_test::TearDown();
  }

  // The ".text" of a fixture opened afresh, made link-once with a policy.
  zaf_sect *text_of(const char *name, uint32_t policy) {
    // Opening the fixture anew on each call gives two calls with one name two separate sections
    // with separate owners, which is how a test gets an exact duplicate.
    zaf_file *file = input(name);
    if (!file) return nullptr;
    zaf_sect *section = zaf_find_section(file, ".text");
    if (section) section->flags |= ZAF_SECT_LINK_ONCE | policy;
    return section;
  }
};

TEST_F(AlreadyLinkedTest, EachDuplicatePolicy) {
  // link-chain-a.o and link-chain-b.o have code of one size that differs in
  // a byte; link-chain-c.o's is shorter.
  struct policy_case {
    // Flag bits set on both copies.
    uint32_t policy;
    const char *second;
    // Marks the file of the first copy as a plugin object, after which differences in size or
    // contents are no longer reported.
    bool claimed;
    std::vector<std::string> messages;
  };
  // In these rows 0x00000 is silent, 0x40000 reports even an identical copy, 0x80000 compares
  // sizes, and 0xc0000 compares sizes and contents. So link-chain-b.o, which has the same size but
  // another byte, passes silently under 0x80000 and is reported under 0xc0000.
  const policy_case cases[] = {
      {0x00000, "link-chain-b.o", false, {}},
      {0x40000, "link-chain-a.o", false, {"link-chain-a.o: ignoring duplicate section `.text'\n"}},
      {0x80000, "link-chain-b.o", false, {}},
      {0x80000, "link-chain-c.o", false, {"link-chain-c.o: duplicate section `.text' has different size\n"}},
      {0x80000, "link-chain-c.o", true, {}},
      {0xc0000, "link-chain-a.o", false, {}},
      {0xc0000, "link-chain-b.o", false, {"link-chain-b.o: duplicate section `.text' has different contents\n"}},
      {0xc0000, "link-chain-c.o", false, {"link-chain-c.o: duplicate section `.text' has different size\n"}},
      {0xc0000, "link-chain-b.o", true, {}},
  };
  for (const policy_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.policy << " " << c.second << " " << c.claimed);
    reset();
    // The reset does not cover the table of names, so it is rebuilt here; otherwise the section of
    // the round before would count as the first copy.
    zaf_linked_groups_free();
    ASSERT_TRUE(zaf_linked_groups_init());
    zaf_sect *kept = text_of("link-chain-a.o", c.policy);
    zaf_sect *duplicate = text_of(c.second, c.policy);
    ASSERT_TRUE(kept && duplicate);
    if (c.claimed) kept->owner->flags |= ZAF_FILE_PLUGIN_OBJECT;
    // The sequence of the two calls decides which copy stays: false means kept and remembered,
    // true means dropped. A dropped section is sent to the absolute section and remembers the kept
    // one.
    EXPECT_FALSE(kept->owner->target->handle_duplicate_section(kept->owner, kept, &params));
    EXPECT_TRUE(duplicate->owner->target->handle_duplicate_section(duplicate->owner, duplicate, &params));
    EXPECT_EQ(zt::callback_messages, c.messages);
    EXPECT_EQ(duplicate->output_section, &zaf_abs_section);
    EXPECT_EQ(duplicate->kept_section, kept);
  }
}

TEST_F(AlreadyLinkedTest, AnLtoOutputReplacesAPluginCopy) {
  zaf_sect *claimed = text_of("link-chain-a.o", 0);
  zaf_sect *compiled = text_of("link-chain-a.o", 0);
  claimed->owner->flags |= ZAF_FILE_PLUGIN_OBJECT;
  compiled->owner->from_lto = 1;
  EXPECT_FALSE(_zaf_generic_drop_duplicate_section(claimed->owner, claimed, &params));
  EXPECT_FALSE(_zaf_generic_drop_duplicate_section(compiled->owner, compiled, &params));
  // The later copy took over the existing place in the table and was not added behind the first.
  EXPECT_EQ(zaf_linked_group_find(".text")->members->section, compiled);
  EXPECT_EQ(compiled->output_section, nullptr);
  // Sections that are not link-once, and groups, are never duplicates.
  zaf_sect *plain = zaf_find_section(input("link-chain-b.o"), ".text");
  EXPECT_FALSE(_zaf_generic_drop_duplicate_section(plain->owner, plain, &params));
  plain->flags |= ZAF_SECT_LINK_ONCE | ZAF_SECT_GROUP;
  EXPECT_FALSE(_zaf_generic_drop_duplicate_section(plain->owner, plain, &params));
  // Still a single member: the two sections that were passed over left no trace in the list.
  EXPECT_EQ(zaf_linked_group_find(".text")->members->next, nullptr);
}

// A front end's error callback: "%F" messages end the process.
void fatal_message(const char *format, ...) {
  // Other messages return to the linker. The format is printed without expanding its arguments, so
  // the test below matches the raw text.
  if (strncmp(format, "%F", 2) != 0) return;
  fprintf(stderr, "fatal: %s", format);
  // Leaves at once, without running the exit handlers and destructors that the child process
  // shares with the test program.
  _exit(1);
}

// When the table of link-once names cannot grow, the link cannot go on: the
// fatal message ends the process.
TEST_F(AlreadyLinkedTest, ATableThatCannotGrowEndsTheLink) {
  zaf_sect *section = text_of("link-chain-a.o", 0);
  ASSERT_TRUE(section);
  // A static copy, so that the recording callbacks used by the other tests stay unchanged.
  static zaf_link_callbacks fatal = zt::recording_callbacks;
  fatal.error_message = fatal_message;
  params.callbacks = &fatal;
  // The block runs in a child process, so the forced failure of the arena does not reach other
  // tests. Its closing exit with status 0 makes the test fail if the table never needed to grow.
  EXPECT_EXIT(
      {
        chunk_arena_fail_chunk(1);
        // Names never seen before, until the table needs a chunk more.
        std::vector<std::string> names;
        for (int i = 0; i < 100000; i++) names.push_back("section" + std::to_string(i));
        for (const std::string &name : names) {
          // The section borrows each name without copying it. The list was completed before this
          // loop, because adding to it later could move the strings and leave old pointers
          // dangling.
          section->name = name.c_str();
          (void)_zaf_generic_drop_duplicate_section(section->owner, section, &params);
        }
        _exit(0);
      },
      testing::ExitedWithCode(1), "fatal: %F%P: already_linked_table: %E");
}

// An output with sections a to e: a, b, c allocated code, d, e data.
class ClosestSectionTest : public zt::link_test {
 protected:
  zaf_sect *make(const char *name, uint32_t flags, uint64_t vma) {
    zaf_sect *s = zaf_new_section_flags(out.get(), name, flags);
    // Callers make their sections with rising addresses, so the neighbours in the list are also
    // the neighbours in memory.
    s->vma = vma;
    return s;
  }
  void remove(zaf_sect *s) {
    // Unlinked from the list; its own links stay.
    (s->prev ? s->prev->next : out->sections) = s->next;
    (s->next ? s->next->prev : out->last_section) = s->prev;
  }
};

TEST_F(ClosestSectionTest, TheNearestKeptSection) {
  const uint32_t code = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CODE | ZAF_SECT_READONLY;
  const uint32_t rodata = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY;
  const uint32_t data = ZAF_SECT_ALLOC | ZAF_SECT_LOAD;
  const uint32_t bss = ZAF_SECT_ALLOC;
  const uint32_t note = 0;
  struct closest_case {
    uint32_t prev_flags, removed_flags, next_flags;
    // The address being asked about.
    uint64_t value;
    int expected;  // 0 prev, 1 next
  };
  // In the first two rows all flags agree and the address decides: 0x1000 is below next's 0x3000
  // and gives prev, while 0x3000 gives next. The rows after them pass 0, which by address alone
  // would give prev, so an answer of next there comes from the flags.
  const closest_case cases[] = {
      {code, code, code, 0x1000, 0},    // below next's address
      {code, code, code, 0x3000, 1},    // at or above it
      {code, code, rodata, 0, 0},       // code differs: next differs from the removed one
      {code, rodata, rodata, 0, 1},
      {rodata, data, data, 0, 1},       // read-only differs
      {data, data, rodata, 0, 0},
      {data, bss, bss, 0, 0},           // load differs, prev loads and next does not
      {bss, data, data, 0, 1},
      {data, note, note, 0, 0},         // alloc differs, prev loads and next does not
      {note, data, data, 0, 1},
  };
  for (const closest_case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.prev_flags << " " << c.removed_flags << " " << c.next_flags << " "
                                    << c.value);
    reset();
    ASSERT_TRUE(zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
    zaf_sect *prev = make("prev", c.prev_flags, 0x1000);
    // Stands directly before the removed section and has the flags of prev, so an answer of prev
    // also shows that excluded sections are skipped in the search.
    zaf_sect *excluded = make("excluded", c.prev_flags | ZAF_SECT_EXCLUDE, 0x1800);
    zaf_sect *removed = make("removed", c.removed_flags, 0x2000);
    zaf_sect *next = make("next", c.next_flags, 0x3000);
    remove(removed);
    (void)excluded;
    EXPECT_EQ(zaf_link_closest_output_section(out.get(), removed, c.value), c.expected ? next : prev);
  }
  // Alone: the absolute section; at an end: the only neighbour.
  reset();
  ASSERT_TRUE(zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
  zaf_sect *only = make("only", code, 0);
  remove(only);
  EXPECT_EQ(zaf_link_closest_output_section(out.get(), only, 0), &zaf_abs_section);
  // The list is empty again at this point, so this section becomes its head and has no neighbour
  // before it.
  zaf_sect *first = make("first", code, 0);
  zaf_sect *last = make("last", code, 0x100);
  remove(first);
  EXPECT_EQ(zaf_link_closest_output_section(out.get(), first, 0), last);
}

TEST_F(ClosestSectionTest, SymbolsMoveOffExcludedSections) {
  ASSERT_TRUE(zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
  params.symtab = out->target->new_link_table(out.get());
  zaf_sect *kept = make("kept", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CODE, 0x1000);
  zaf_sect *dropped = make("dropped", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CODE | ZAF_SECT_EXCLUDE, 0x1100);
  zaf_file *main = input("link-main.o");
  zaf_sect *text = zaf_find_section(main, ".text");
  text->output_section = dropped;
  text->output_offset = 0x10;
  zaf_link_sym *entry = nullptr;
  ASSERT_TRUE(_zaf_generic_link_add_one_symbol(&params, main, "moved", ZAF_SYM_GLOBAL, text, 4, nullptr, false,
                                               false, &entry));
  // The input section still names the dropped section as its output after the removal, and that is
  // how the symbol's old address can be worked out.
  remove(dropped);
  zaf_link_rebase_excluded_syms(out.get(), &params);
  EXPECT_EQ(entry->u.def.section, kept);
  // The address is what stays the same: 0x1100 for the dropped section, 0x10 for the input
  // section's offset and 4 for the symbol make 0x1114, which is 0x114 above the kept section at
  // 0x1000.
  EXPECT_EQ(entry->u.def.value, 0x114u);
}

class CommonAndBoundTest : public zt::link_test {
 protected:
  void SetUp() override {
    link_test::SetUp();
    // The generic table, whose entries the ELF boundary step sees as made
    // by a non-ELF reader.
    params.symtab = _zaf_generic_link_symtab_new(out.get());
    file = input("link-main.o");
  }
  zaf_file *file = nullptr;
};

TEST_F(CommonAndBoundTest, ACommonLandsAlignedAtTheEndOfItsSection) {
  zaf_link_sym *entry = nullptr;
  ASSERT_TRUE(_zaf_generic_link_add_one_symbol(&params, file, "c8", ZAF_SYM_GLOBAL, &zaf_com_section, 8, nullptr,
                                               false, false, &entry));
  // Fetched while the entry is still common: placing it turns the entry into a definition, whose
  // fields are then the ones to read.
  zaf_sect *common = entry->u.common.common_info->section;
  common->size = 12;
  common->align_power = 1;
  ASSERT_TRUE(out->target->place_common_symbol(out.get(), &params, entry));
  EXPECT_EQ(entry->type, ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(entry->u.def.section, common);
  // The old size of 12 is rounded up to the 8-byte alignment of the symbol, giving 16, and its 8
  // bytes bring the section to 24. The section's alignment power rises from 1 to the symbol's 3.
  EXPECT_EQ(entry->u.def.value, 16u);
  EXPECT_EQ(common->size, 24u);
  EXPECT_EQ(common->align_power, 3u);
  EXPECT_TRUE(common->flags & ZAF_SECT_ALLOC);
  EXPECT_FALSE(common->flags & (ZAF_SECT_COMMON | ZAF_SECT_CONTENTS));
}

TEST_F(CommonAndBoundTest, StartSymbolsDefineOnlyReferencedNames) {
  zaf_sect *text = zaf_find_section(file, ".text");
  zaf_link_sym *entry = nullptr;
  for (const char *name : {"__start_used", "__start_weak", "__start_script", "__start_defined"}) {
    entry = nullptr;
    ASSERT_TRUE(_zaf_generic_link_add_one_symbol(&params, file, name,
                                                 strcmp(name, "__start_weak") == 0 ? ZAF_SYM_WEAK : 0,
                                                 &zaf_und_section, 0, nullptr, false, false, &entry));
  }
  entry = nullptr;
  // Gives this name a definition from an input, so the boundary step has to leave it alone.
  ASSERT_TRUE(_zaf_generic_link_add_one_symbol(&params, file, "__start_defined", ZAF_SYM_GLOBAL, text, 0, nullptr,
                                               false, false, &entry));
  // This entry is a plain reference like __start_used; the flag alone turns the answer into null.
  zaf_link_sym_find(params.symtab, "__start_script", false, false, false)->flags |= ZAF_LINK_SYM_TREAT_UNDEFINED;
  auto define = out->target->define_boundary_symbol;
  zaf_link_sym *used = define(&params, "__start_used", text);
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->type, ZAF_LINK_ENTRY_DEFINED);
  EXPECT_EQ(used->u.def.section, text);
  EXPECT_NE(define(&params, "__start_weak", text), nullptr);
  EXPECT_EQ(define(&params, "__start_script", text), nullptr);
  EXPECT_EQ(define(&params, "__start_defined", text), nullptr);
  // A name that was never entered gives null, and so does a null name.
  EXPECT_EQ(define(&params, "__start_missing", text), nullptr);
  EXPECT_EQ(define(&params, nullptr, text), nullptr);
}

// Version-script nodes over shell patterns.
elf_version_pattern *match_pattern(elf_version_pattern *list, elf_version_pattern *previous, const char *name) {
  // The search goes on behind the previous hit, or from the head of the list when there is none,
  // so a caller can step through all matches of a name. A literal pattern is compared exactly, and
  // a star in it has no special meaning.
  for (elf_version_pattern *p = previous ? previous->next : list; p; p = p->next) {
    const bool literal = p->flags & ELF_VERSION_LITERAL;
    if (literal ? strcmp(p->pattern, name) == 0 : fnmatch(p->pattern, name, 0) == 0) return p;
  }
  return nullptr;
}

TEST(VersionScriptTest, GlobalAndLocalPatterns) {
  elf_version_pattern star{nullptr, "*", 0};
  elf_version_pattern foo_local{nullptr, "foo*", 0};
  elf_version_node second{nullptr, "V2", 2, nullptr, &foo_local, match_pattern, -1, false, nullptr};
  elf_version_node first{&second, "V1", 1, &star, nullptr, match_pattern, -1, false, nullptr};
  bool hide = false;
  // The name foo1 fits the star of V1 first, yet the local foo* of the later node wins, so a match
  // of the bare star does not end the search.
  EXPECT_EQ(zaf_link_version_for_sym(&first, "foo1", &hide), &second);
  EXPECT_TRUE(hide);
  // Preset to the opposite of the expected answer, to show that the call writes it.
  hide = true;
  EXPECT_EQ(zaf_link_version_for_sym(&first, "bar", &hide), &first);
  EXPECT_FALSE(hide);
  EXPECT_TRUE(star.flags & ELF_VERSION_MATCHED);
  EXPECT_TRUE(zaf_link_version_hides_sym(&first, "foo2"));
  EXPECT_FALSE(zaf_link_version_hides_sym(&first, "bar"));
  // A literal global match ends the search; a literal local one hides.
  elf_version_pattern exact{nullptr, "foo9", ELF_VERSION_LITERAL | ELF_VERSION_VERSIONED};
  elf_version_node third{nullptr, "V3", 3, &exact, nullptr, match_pattern, -1, false, nullptr};
  second.next = &third;
  first.next = &third;
  third.next = &second;
  // The chain is now V1, V3, V2. Without this line V2 and V3 would point at each other and a
  // search without a hit would not end.
  second.next = nullptr;
  hide = false;
  EXPECT_EQ(zaf_link_version_for_sym(&first, "foo9", &hide), &third);
  EXPECT_TRUE(hide);  // the node that names a versioned symbol
  elf_version_pattern local_exact{nullptr, "baz", ELF_VERSION_LITERAL};
  elf_version_node only{nullptr, "V4", 4, nullptr, &local_exact, match_pattern, -1, false, nullptr};
  hide = false;
  EXPECT_EQ(zaf_link_version_for_sym(&only, "baz", &hide), &only);
  EXPECT_TRUE(hide);
  hide = false;
  // No pattern fits, so there is no node and the flag keeps its preset value.
  EXPECT_EQ(zaf_link_version_for_sym(&only, "qux", &hide), nullptr);
  EXPECT_FALSE(hide);
}

TEST(LinklessTest, VerilogTakesNoPartInLinks) {
  const zaf_target_ops &v = zaf_verilog_vec;
  zaf_link_params params{};
  // A refusal has two parts, the false or null result and the error code, and both are checked.
  auto refused = [](bool result) { return !result && zaf_last_error() == ZAF_E_INVALID_OPERATION; };
  auto refused_null = [](const void *result) { return !result && zaf_last_error() == ZAF_E_INVALID_OPERATION; };
  EXPECT_EQ(v.header_bytes(nullptr, &params), 0);
  bool again = true;
  EXPECT_TRUE(refused(v.relax(nullptr, nullptr, &params, &again)));
  EXPECT_TRUE(refused_null(v.relocated_contents(nullptr, &params, nullptr, nullptr, false, nullptr)));
  EXPECT_TRUE(refused(v.match_section_flags(&params, nullptr, nullptr)));
  EXPECT_TRUE(refused(v.in_group(nullptr, nullptr)));
  EXPECT_TRUE(refused_null(v.group_signature(nullptr, nullptr)));
  EXPECT_TRUE(refused(v.drop_group(nullptr, nullptr)));
  EXPECT_TRUE(refused_null(v.new_link_table(nullptr)));
  EXPECT_TRUE(refused(v.split_for_link(nullptr, nullptr)));
  EXPECT_TRUE(refused(v.handle_duplicate_section(nullptr, nullptr, &params)));
  EXPECT_TRUE(refused(v.place_common_symbol(nullptr, &params, nullptr)));
  EXPECT_TRUE(refused_null(v.define_boundary_symbol(&params, "x", nullptr)));
  // The next two operations return nothing, so the cleared error code is the only way to see that
  // they raise no error.
  zaf_set_error(ZAF_E_OK);
  v.mark_just_symbols(nullptr, &params);
  v.copy_link_symbol_kind(nullptr, nullptr, nullptr);
  EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
  // The generic formats mark a section as symbols only.
  zaf_sect section{};
  zaf_elf32_little_vec.mark_just_symbols(&section, &params);
  EXPECT_EQ(section.info_kind, 4u);
}

}  // namespace

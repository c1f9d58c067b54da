// The offset sort of output relocations and the sort of the dynamic
// relocation section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/elf/link/elflink.h"

namespace {

using zt::elflink_fixture;

// Relocation types as they stand in the low 8 bits of a 32-bit ELF info word; the symbol index
// sits above them. Type 21 against symbol 5 is (5 << 8) | 21 = 0x515.
constexpr uint32_t R_ARM_ABS32 = 2;
constexpr uint32_t R_ARM_GLOB_DAT = 21;
constexpr uint32_t R_ARM_JUMP_SLOT = 22;
constexpr uint32_t R_ARM_RELATIVE = 23;

// A relocation as the tests write and read it back.
struct rec {
  uint64_t offset;
  // Symbol index shifted left by 8, or'ed with the type. The offset sort cases also use the index
  // part as a serial number for the record.
  uint64_t info;
  // Survives a round trip only as RELA. A REL record has no room for it, so the tests expect 0
  // after decoding one.
  int64_t addend;
  // Compares all three fields, so a record with a non-zero addend differs from its own REL round
  // trip.
  bool operator==(const rec &) const = default;
};

// Turns readable records into section bytes, runs the relocation adjustment on them and decodes
// what is left. Encoding and decoding both go through the backend of out_, so a test that replaces
// out_ changes the byte order of both at once.
class relsort_test : public elflink_fixture {
 protected:
  // Records in the output's byte order, REL (8 bytes) or RELA (12 bytes).
  std::vector<unsigned char> encode(const std::vector<rec> &records, bool rela) {
    const elf_class_ops *ops = zaf_elf_backend(out_)->class_ops;
    const size_t size = rela ? ops->rela_size : ops->rel_size;
    std::vector<unsigned char> bytes(records.size() * size);
    for (size_t i = 0; i < records.size(); i++) {
      elf_rel_rec r{records[i].offset, records[i].info, records[i].addend};
      if (rela) {
        ops->rela_out(out_, &r, reinterpret_cast<elf32_ext_rela *>(&bytes[i * size]));
      } else {
        ops->rel_out(out_, &r, reinterpret_cast<elf32_ext_rel *>(&bytes[i * size]));
      }
    }
    return bytes;
  }
  std::vector<rec> decode(const unsigned char *bytes, size_t count, bool rela) {
    const elf_class_ops *ops = zaf_elf_backend(out_)->class_ops;
    const size_t size = rela ? ops->rela_size : ops->rel_size;
    std::vector<rec> out;
    for (size_t i = 0; i < count; i++) {
      // Zeroed for each record, so a field that the reader does not fill compares as 0.
      elf_rel_rec r{};
      if (rela) {
        ops->rela_in(out_, reinterpret_cast<const elf32_ext_rela *>(bytes + i * size), &r);
      } else {
        ops->rel_in(out_, reinterpret_cast<const elf32_ext_rel *>(bytes + i * size), &r);
      }
      out.push_back({r.offset, r.info, r.addend});
    }
    return out;
  }
  // Contents of a section of file holding the records.
  unsigned char *hold(zaf_file *file, const std::vector<unsigned char> &bytes) {
    // An empty list still asks for one byte, so a null result means a failed allocation. The
    // memory belongs to the pool of the file and must not be freed by the caller.
    auto *p = static_cast<unsigned char *>(zaf_pool_alloc(file, bytes.size() ? bytes.size() : 1));
    if (p && !bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  // Runs the adjustment over records and returns them as they end.
  std::vector<rec> adjust(const std::vector<rec> &records, bool rela, bool sort, elf_link_sym **entries = nullptr,
                          bool *ok = nullptr) {
    // Takes ownership of entries, which must come from malloc or calloc and run parallel to
    // records. The bytes are copied into the pool of out_ because the adjustment works on the
    // section contents in place.
    std::vector<unsigned char> bytes = encode(records, rela);
    elf_shdr_rec hdr{};
    hdr.entsize = rela ? 12 : 8;
    hdr.size = bytes.size();
    hdr.contents = hold(out_, bytes);
    elf_reloc_header header{&hdr, records.size(), entries};
    // The output section passed here is the one that error messages name, which is why the tests
    // look for ":.text".
    const bool result = elf_link_adjust_relocs(out_, text_->output_section, &header, sort, &params_);
    if (ok) *ok = result;
    // Without ok the call is expected to succeed; a test of a failing link passes ok and judges
    // the result itself.
    if (!ok) EXPECT_TRUE(result);
    if (sort && result) EXPECT_EQ(header.entries, nullptr);
    // After a successful sort the entry array must already be gone and the pointer null. In the
    // other cases it is still owned here; freeing null is harmless when no entries were given.
    if (!sort || !result) std::free(header.entries);
    return decode(hdr.contents, records.size(), rela);
  }
};

// The offsets of a case: each record's info names its place in the input,
// so the result shows that it is a permutation.
std::vector<rec> with_offsets(const std::vector<uint64_t> &offsets) {
  std::vector<rec> out;
  // The third record gets info (2 << 8) | 2 = 0x202. No two records share an info value, even
  // where their offsets are equal.
  for (size_t i = 0; i < offsets.size(); i++) out.push_back({offsets[i], (i << 8) | R_ARM_ABS32, 0});
  return out;
}

std::vector<uint64_t> ascending(uint64_t from, uint64_t count, uint64_t step = 4) {
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; i++) out.push_back(from + i * step);
  return out;
}

std::vector<uint64_t> concat(std::vector<uint64_t> a, const std::vector<uint64_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fixed seed repeats the same input on every run. A range smaller than the count forces ties:
// 3000 offsets below 500 must repeat.
std::vector<uint64_t> random_offsets(uint64_t count, uint64_t range, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < count; i++) out.push_back(random() % range);
  return out;
}

// Runs of descending blocks, each block ascending: many runs to move back.
std::vector<uint64_t> descending_blocks(uint64_t blocks, uint64_t length) {
  std::vector<uint64_t> out;
  // The test comes before the decrement, so the body sees blocks - 1 down to 0 and the unsigned
  // counter is never used after wrapping.
  for (uint64_t b = blocks; b-- > 0;) {
    // With 2 blocks of length 3 this gives 12, 16, 20 and then 0, 4, 8: ordered inside a block,
    // and each block wholly below the one before it.
    std::vector<uint64_t> block = ascending(b * length * 4, length);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST_F(relsort_test, sorts_output_relocations_by_offset_in_place) {
  start(ZAF_LINK_RELOCATABLE);
  // 98,304 bytes are 12,288 REL or 8,192 RELA records: the last cases
  // move runs and blocks larger than the bounce buffer.
  const struct {
    const char *name;
    // Offsets in input order. In the case of the long run behind a short block, the run reaches
    // 119996 and so passes 100000: its first 25,000 records belong before the block, and the rest
    // tie with or follow the block.
    std::vector<uint64_t> offsets;
  } cases[] = {
      {"empty", {}},
      {"one", {8}},
      {"ordered", ascending(0, 50)},
      {"ordered with ties", {0, 4, 4, 4, 8, 8, 12}},
      {"descending", {40, 36, 32, 28, 24, 20, 16, 12, 8, 4, 0}},
      {"lowest last", {4, 8, 12, 16, 0}},
      {"random with ties", random_offsets(3000, 500, 1)},
      {"random", random_offsets(4000, 1u << 30, 2)},
      {"two runs past the buffer", concat(ascending(100000, 20000), ascending(0, 20000))},
      {"long run behind a short block", concat(ascending(100000, 3), ascending(0, 30000))},
      {"short run behind a long block", concat(ascending(100000, 30000), ascending(0, 3))},
      {"descending blocks", descending_blocks(40, 700)},
  };
  for (const auto &c : cases) {
    for (bool rela : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rela ? " RELA" : " REL"));
      const std::vector<rec> input = with_offsets(c.offsets);
      const std::vector<rec> output = adjust(input, rela, true);
      ASSERT_EQ(output.size(), input.size());
      // Checks the offsets alone. The order among equal offsets is left open for input that was
      // not sorted.
      EXPECT_TRUE(std::is_sorted(output.begin(), output.end(),
                                 [](const rec &a, const rec &b) { return a.offset < b.offset; }));
      // Sorting both lists by the unique info values puts matching records side by side, so
      // equality shows that none was lost, doubled or mixed with another.
      auto by_info = [](const rec &a, const rec &b) { return a.info < b.info; };
      std::vector<rec> a = input, b = output;
      std::sort(a.begin(), a.end(), by_info);
      std::sort(b.begin(), b.end(), by_info);
      EXPECT_TRUE(a == b);
      // Input already in order must come back exactly, ties included, so here the order among
      // equal offsets does matter.
      if (std::is_sorted(c.offsets.begin(), c.offsets.end())) EXPECT_TRUE(output == input);
      // Without sort nothing moves.
      EXPECT_TRUE(adjust(input, rela, false) == input);
    }
  }
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(relsort_test, sorts_in_the_output_byte_order) {
  start(ZAF_LINK_RELOCATABLE);
  // The link's table hangs on the original output file, so that file is put back into out_ before
  // the fixture is torn down.
  zaf_file *const table_owner = out_;
  files_.push_back(zt::new_output_object(dir_, "big", "elf32-bigarm"));
  out_ = files_.back().get();
  ASSERT_NE(out_, nullptr);
  // These offsets expose a sort that reads the wrong byte order. Big-endian 0x10000 is 00 01 00
  // 00, which read as little-endian is 0x100, while 0x100 would read as 0x10000; the largest
  // offset would then come first.
  const std::vector<rec> input = with_offsets({0x300, 0x100, 0x200, 0x10000});
  const std::vector<rec> output = adjust(input, false, true);
  out_ = table_owner;  // which frees the table
  std::vector<uint64_t> offsets;
  for (const rec &r : output) offsets.push_back(r.offset);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0x100, 0x200, 0x300, 0x10000}));
}

TEST_F(relsort_test, records_take_their_entries_indexes) {
  start(ZAF_LINK_RELOCATABLE);
  elf_link_sym *a = entry("a");
  elf_link_sym *b = entry("b");
  ASSERT_TRUE(a && b);
  a->sym_index = 5;
  // An index three bytes wide shows that the whole 24-bit field above the type is written.
  b->sym_index = 0x123456;
  for (bool rela : {false, true}) {
    // Allocated anew in each round because adjust consumes it. The zeroed middle slot stands for a
    // record without an entry, which keeps its own index 2.
    auto **entries = static_cast<elf_link_sym **>(std::calloc(3, sizeof(elf_link_sym *)));
    entries[0] = a;
    entries[2] = b;
    const std::vector<rec> output =
        adjust({{8, (1u << 8) | R_ARM_ABS32, 4}, {0, (2u << 8) | 3, 0}, {4, (9u << 8) | 7, -8}}, rela, true, entries);
    const int64_t kept = rela ? 1 : 0;  // REL has no addend
    // Entries pair with records by input place, not by sorted place. The record at offset 8 came
    // first and takes index 5 from a, turning info 0x102 into 0x502; the one at offset 4 came
    // third and takes 0x123456. The types stay.
    EXPECT_EQ(output, (std::vector<rec>{{0, (2u << 8) | 3, 0},
                                        {4, (0x123456u << 8) | 7, -8 * kept},
                                        {8, (5u << 8) | R_ARM_ABS32, 4 * kept}}));
  }
}

// An entry without an output index (none, or one left unwritten without
// garbage collection) is reported and its record left as it was.
TEST_F(relsort_test, an_entry_without_an_index_leaves_its_record) {
  start(ZAF_LINK_RELOCATABLE);
  // Garbage collection is not switched on in this test, so even -2 is only reported as an
  // assertion and the adjustment still succeeds.
  for (int64_t index : {int64_t{-1}, int64_t{-2}, int64_t{-3}}) {
    SCOPED_TRACE(index);
    // Cleared in each round so that the count of one below belongs to this index alone.
    zt::recorded_assertions.clear();
    elf_link_sym *e = entry("e");
    ASSERT_NE(e, nullptr);
    e->sym_index = index;
    auto **entries = static_cast<elf_link_sym **>(std::calloc(1, sizeof(elf_link_sym *)));
    entries[0] = e;
    const std::vector<rec> input{{0, (3u << 8) | R_ARM_ABS32, 0}};
    EXPECT_EQ(adjust(input, false, true, entries), input);
    ASSERT_EQ(zt::recorded_assertions.size(), 1u);
    EXPECT_NE(zt::recorded_assertions[0].find("elflink"), std::string::npos);
  }
}

TEST_F(relsort_test, a_symbol_removed_by_garbage_collection_fails) {
  start(ZAF_LINK_RELOCATABLE);
  elf_link_sym *gone = entry("gone");
  ASSERT_NE(gone, nullptr);
  // Index -2 together with gc_sections makes this a failed link; the test above covers the same
  // index without the option.
  gone->sym_index = -2;
  params_.gc_sections = 1;
  auto **entries = static_cast<elf_link_sym **>(std::calloc(1, sizeof(elf_link_sym *)));
  entries[0] = gone;
  // Starts as true so that the false checked below can only come from the call.
  bool ok = true;
  const std::vector<rec> input{{0, (3u << 8) | R_ARM_ABS32, 0}};
  // Passing ok turns off the success check in adjust, which then frees the entries itself. The
  // record must be unchanged after the failure.
  EXPECT_EQ(adjust(input, false, true, entries, &ok), input);
  EXPECT_FALSE(ok);
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
  EXPECT_EQ(zt::recorded_messages,
            (std::vector<std::string>{
                out_->path + std::string(":.text: error: relocation references symbol gone which was removed by "
                                         "garbage collection"),
                out_->path + std::string(":.text: error: try relinking with --gc-keep-exported enabled")}));
}

// ---- Dynamic relocations ----------------------------------------------------------------

class dynsort_test : public relsort_test {
 protected:
  // An output section name of out_ made of inputs of in_ holding records.
  zaf_sect *output_of(const char *name, const std::vector<std::vector<rec>> &inputs, bool rela,
                      std::vector<zaf_sect *> *made = nullptr) {
    // Builds the layout that the dynamic sort works on: one output section, its inputs laid end to
    // end, and one indirect link order for each input in the same sequence.
    zaf_sect *out = zaf_new_section_flags(out_, name, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY);
    if (!out) return nullptr;
    for (const std::vector<rec> &records : inputs) {
      // Several inputs of in_ carry the same name, so each call must make a new section.
      zaf_sect *in = zaf_new_section_always_flags(in_, name, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY);
      if (!in) return nullptr;
      std::vector<unsigned char> bytes = encode(records, rela);
      in->contents = hold(in_, bytes);
      in->size = bytes.size();
      in->output_section = out;
      // Taken before the output grows. Inputs of 16 and 24 bytes land at offsets 0 and 16 and
      // leave the output at 40 bytes.
      in->output_offset = out->size;
      out->size += in->size;
      zaf_link_order *order = zaf_link_order_append(out_, out);
      if (!order) return nullptr;
      order->kind = ZAF_LINK_ORDER_INDIRECT;
      order->u.indirect.section = in;
      order->size = in->size;
      if (made) made->push_back(in);
    }
    return out;
  }
  // The count comes from the current size of the input, so a test that changes that size must
  // restore it before reading all records back.
  std::vector<rec> records_of(zaf_sect *in, bool rela) { return decode(in->contents, in->size / (rela ? 12 : 8), rela); }
  std::vector<zaf_sect *> inputs_of(zaf_sect *out) {
    std::vector<zaf_sect *> list;
    // Reads the indirect member without checking the kind, which holds because the orders made in
    // these tests are all indirect.
    for (zaf_link_order *o = out->link_orders; o; o = o->next) list.push_back(o->u.indirect.section);
    return list;
  }
};

rec sym(uint64_t offset, uint64_t index, uint32_t type = R_ARM_GLOB_DAT) { return {offset, (index << 8) | type, 0}; }
// Has symbol index 0, as a relative relocation names no symbol.
rec relative(uint64_t offset) { return {offset, R_ARM_RELATIVE, 0}; }

TEST_F(dynsort_test, relative_relocations_come_first_then_by_symbol) {
  start(ZAF_LINK_SHARED);
  std::vector<zaf_sect *> inputs;
  // The inputs hold two and three records. Sorting treats the five as one sequence and refills the
  // inputs by their sizes, so 0x10 and 0x20 move into the first input and 0x30 into the second.
  zaf_sect *rel_dyn = output_of(".rel.dyn", {{sym(0x40, 5), relative(0x30)}, {relative(0x10), sym(0x08, 3), relative(0x20)}},
                                false, &inputs);
  ASSERT_NE(rel_dyn, nullptr);
  zaf_sect *chosen = nullptr;
  // The result is the number of relative relocations, not of all records sorted.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &chosen), 3u);
  EXPECT_EQ(chosen, rel_dyn);
  EXPECT_EQ(records_of(inputs[0], false), (std::vector<rec>{relative(0x10), relative(0x20)}));
  EXPECT_EQ(records_of(inputs[1], false), (std::vector<rec>{relative(0x30), sym(0x08, 3), sym(0x40, 5)}));
  // Only the records move between inputs; the inputs keep their places.
  EXPECT_EQ(inputs[0]->output_offset, 0u);
  EXPECT_EQ(inputs[1]->output_offset, 16u);
}

TEST_F(dynsort_test, records_of_one_symbol_stay_together) {
  start(ZAF_LINK_SHARED);
  std::vector<zaf_sect *> inputs;
  // Symbol 5 is first met at 0x08, symbol 3 at 0x10: 5's records go first.
  ASSERT_TRUE(output_of(".rela.dyn", {{sym(0x40, 5), sym(0x10, 3), sym(0x08, 5), sym(0x18, 3, R_ARM_JUMP_SLOT)}}, true,
                        &inputs));
  zaf_sect *chosen = nullptr;
  // Zero means no relative relocations here, not that nothing was sorted; the chosen section tells
  // the two apart.
  EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &chosen), 0u);
  ASSERT_NE(chosen, nullptr);
  // Groups are ordered by their lowest offset and records inside a group by their own. The jump
  // slot of symbol 3 stays with its group, since this test names no PLT section in the table.
  EXPECT_EQ(records_of(inputs[0], true),
            (std::vector<rec>{sym(0x08, 5), sym(0x40, 5), sym(0x10, 3), sym(0x18, 3, R_ARM_JUMP_SLOT)}));
}

TEST_F(dynsort_test, plt_relocations_move_last) {
  start(ZAF_LINK_SHARED);
  std::vector<zaf_sect *> inputs;
  zaf_sect *rel_dyn = output_of(
      ".rel.dyn", {{sym(0x100, 1, R_ARM_JUMP_SLOT), sym(0x104, 2, R_ARM_JUMP_SLOT)}, {relative(0x10), sym(0x20, 4)}},
      false, &inputs);
  ASSERT_NE(rel_dyn, nullptr);
  // Marks the first input as the PLT relocations of the link; it starts in front of the other
  // input.
  table_->rel_plt = inputs[0];
  zaf_sect *chosen = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &chosen), 1u);
  EXPECT_EQ(inputs_of(rel_dyn), (std::vector<zaf_sect *>{inputs[1], inputs[0]}));
  // The tail pointer must follow the reordering, or a later append would attach to the wrong
  // order.
  EXPECT_EQ(rel_dyn->last_link_order->u.indirect.section, inputs[0]);
  EXPECT_EQ(records_of(inputs[1], false), (std::vector<rec>{relative(0x10), sym(0x20, 4)}));
  // The PLT records keep their content and sequence.
  EXPECT_EQ(records_of(inputs[0], false),
            (std::vector<rec>{sym(0x100, 1, R_ARM_JUMP_SLOT), sym(0x104, 2, R_ARM_JUMP_SLOT)}));
  // Offsets are assigned again after the move: the other input drops from 16 to 0 and the PLT
  // input takes the 16 bytes behind it.
  EXPECT_EQ(inputs[1]->output_offset, 0u);
  EXPECT_EQ(inputs[0]->output_offset, 16u);
}

TEST_F(dynsort_test, chooses_the_kind_by_the_inputs_sizes) {
  const struct {
    const char *name;
    // An input votes only when its size fits one record size. One RELA record is 12 bytes, a
    // multiple of 12 but not of 8; two make 24, which fits both and decides nothing. So 24 with 16
    // picks REL, 12 with 8 conflicts, and 7 fits neither.
    uint64_t rela_input;  // records of the .rela.dyn input, as RELA (or bytes when odd)
    uint64_t rel_input;   // bytes of the .rel.dyn input
    const char *message;  // null: sorted
    const char *chosen;
    uint64_t relative;  // records of the chosen section, all relative
  } cases[] = {
      {"only RELA votes", 1, 24, nullptr, ".rela.dyn", 1},
      {"only REL votes", 2, 16, nullptr, ".rel.dyn", 2},
      {"both kinds", 1, 8, ": unable to sort relocs - they are in more than one size", nullptr, 0},
      {"unknown size", 1, 7, ": unable to sort relocs - they are of an unknown size", nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start(ZAF_LINK_SHARED);
    zt::recorded_messages.clear();
    zaf_sect *rela_dyn = output_of(".rela.dyn", {std::vector<rec>(c.rela_input, relative(0))}, true);
    // Made without inputs because the one added below needs a size that need not be a whole number
    // of records.
    zaf_sect *rel_dyn = output_of(".rel.dyn", {}, false);
    ASSERT_TRUE(rela_dyn && rel_dyn);
    zaf_sect *in = zaf_new_section_always_flags(in_, ".rel.dyn", ZAF_SECT_ALLOC);
    ASSERT_NE(in, nullptr);
    // Rounds up so that the buffer covers the size: 7 / 8 + 1 is one record of 8 bytes for an
    // input of 7.
    std::vector<unsigned char> bytes = encode(std::vector<rec>(c.rel_input / 8 + 1, relative(4)), false);
    in->contents = hold(in_, bytes);
    in->size = c.rel_input;
    in->output_section = rel_dyn;
    rel_dyn->size = c.rel_input;
    zaf_link_order *order = zaf_link_order_append(out_, rel_dyn);
    ASSERT_NE(order, nullptr);
    order->kind = ZAF_LINK_ORDER_INDIRECT;
    order->u.indirect.section = in;
    zaf_sect *chosen = nullptr;
    const uint64_t count = elf_link_sort_dynamic_relocs(out_, &params_, &chosen);
    if (c.message) {
      EXPECT_EQ(count, 0u);
      // A refused sort leaves no section chosen, besides setting the error.
      EXPECT_EQ(chosen, nullptr);
      EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
      EXPECT_EQ(zt::recorded_messages, (std::vector<std::string>{out_->path + std::string(c.message)}));
    } else {
      ASSERT_NE(chosen, nullptr);
      EXPECT_STREQ(chosen->name, c.chosen);
      EXPECT_EQ(count, c.relative);
      EXPECT_TRUE(zt::recorded_messages.empty());
    }
  }
}

TEST_F(dynsort_test, sorts_nothing_unless_the_inputs_make_up_the_section) {
  const struct {
    const char *name;
    int64_t size_change;  // of the output section
  } cases[] = {{"larger output", 8}, {"smaller output", -8}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    start(ZAF_LINK_SHARED);
    std::vector<zaf_sect *> inputs;
    const std::vector<rec> records{sym(0x8, 1), relative(0x4)};
    zaf_sect *rel_dyn = output_of(".rel.dyn", {records}, false, &inputs);
    ASSERT_NE(rel_dyn, nullptr);
    // The input holds 16 bytes while the output now claims 24 or 8, so the sizes no longer add up
    // and the records must stay unsorted.
    rel_dyn->size += c.size_change;
    zaf_sect *chosen = nullptr;
    EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &chosen), 0u);
    EXPECT_EQ(records_of(inputs[0], false), records);
  }
  // Inputs that split a record between them add up but are not read.
  start(ZAF_LINK_SHARED);
  std::vector<zaf_sect *> inputs;
  const std::vector<rec> records{sym(0x8, 1), relative(0x4)};
  ASSERT_TRUE(output_of(".rel.dyn", {records}, false, &inputs));
  zaf_sect *second = zaf_new_section_always_flags(in_, ".rel.dyn", ZAF_SECT_ALLOC);
  ASSERT_NE(second, nullptr);
  // Both inputs look into one buffer, split 4 + 12. The sum still equals the 16 bytes of the
  // output, but the first record straddles the boundary.
  second->contents = inputs[0]->contents + 4;
  second->size = 12;
  inputs[0]->size = 4;
  zaf_link_order *order = zaf_link_order_append(out_, inputs[0]->output_section);
  ASSERT_NE(order, nullptr);
  order->kind = ZAF_LINK_ORDER_INDIRECT;
  order->u.indirect.section = second;
  zaf_sect *split = nullptr;
  EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &split), 0u);
  // Restored so that records_of reads both records through the first input again.
  inputs[0]->size = 16;
  EXPECT_EQ(records_of(inputs[0], false), records);

  start(ZAF_LINK_SHARED);
  // A non-null start value shows that the call itself writes null when the link has no dynamic
  // relocation section. The pointer is compared but never followed.
  zaf_sect *chosen = reinterpret_cast<zaf_sect *>(1);
  EXPECT_EQ(elf_link_sort_dynamic_relocs(out_, &params_, &chosen), 0u);
  EXPECT_EQ(chosen, nullptr);
}

TEST(relsort_helpers, read_offsets_and_prefixes) {
  // Distinct bytes make any swapped position visible. The 32-bit readers use the first four only.
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(elf_reloc_offset_le32(bytes), 0x04030201u);
  EXPECT_EQ(elf_reloc_offset_be32(bytes), 0x01020304u);
  EXPECT_EQ(elf_reloc_offset_le64(bytes), 0x0807060504030201u);
  EXPECT_EQ(elf_reloc_offset_be64(bytes), 0x0102030405060708u);
  EXPECT_TRUE(elf_name_has_prefix(".rel.dyn", ".rel"));
  // A name counts as its own prefix, and the empty prefix matches too; a prefix longer than the
  // name does not.
  EXPECT_TRUE(elf_name_has_prefix(".rel", ".rel"));
  EXPECT_TRUE(elf_name_has_prefix(".rel", ""));
  EXPECT_FALSE(elf_name_has_prefix(".re", ".rel"));
  EXPECT_FALSE(elf_name_has_prefix(".rela", ".rel.d"));
}

}  // namespace

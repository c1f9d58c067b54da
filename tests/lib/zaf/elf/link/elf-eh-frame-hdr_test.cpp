// The exception-frame header of a link: keeping or dropping it, its size,
// the DWARF and compact forms written into an output, the compact
// .eh_frame_entry tables, and its program header.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/elf/link/elf-eh-frame.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/link/reloc.h"
#include "support/link_steps.h"
#include "support/run.h"

namespace {

// Drives the header code in three ways: on sections built by hand with chosen addresses and sizes,
// on two fixture objects taken through scan, trim, relocate and emit by explicit calls, and
// through the complete link steps. The fixture classes hold the output, one input and the header
// state of the current link table, and that state goes away with the table. A test therefore
// starts a link, places sections, sets or computes sizes, writes the header, and only then closes
// and reopens the output to compare bytes. Values that belong to the output must be copied before
// that last step.
constexpr uint32_t RO = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_READONLY;
constexpr uint32_t CODE = RO | ZAF_SECT_CODE;

// Matches a substring of each recorded message, so callers can leave out the file and section
// names around the text they look for.
bool said(const std::string &text) {
  for (const std::string &m : zt::recorded_messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

// Reads four little-endian bytes. The top byte is widened to uint32_t before its shift, because a
// byte of 0x80 or more shifted by 24 does not fit an int. There is no bounds check: the caller
// must have at + 4 <= bytes.size().
uint32_t word(const std::vector<unsigned char> &bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Base of the header tests. It adds the header state to the inherited link table and builds input
// and output sections in pairs, so that a test fixes each address itself and can work out the
// expected relative values.
class EhFrameHdr : public zt::elflink_fixture {
 protected:
  // start() makes the output's .text with only the alloc and code flags; here it also becomes
  // loaded, read-only and with contents. hdr_ is fetched again on each call because start() frees
  // the previous table.
  void start_rw(uint32_t kind, unsigned hdr_kind) {
    start(kind);
    params_.eh_frame_hdr_kind = hdr_kind;
    text_->output_section->flags = CODE;
    hdr_ = zaf_elf_eh_frame_hdr_info(&params_);
    ASSERT_NE(hdr_, nullptr);
  }
  // An output section at vma with its input section of in_ at offset 0.
  zaf_sect *place(const char *name, uint32_t flags, uint64_t vma, uint64_t size, zaf_sect **input = nullptr) {
    // An output section of that name is reused, as with the .text that start() already made, and
    // then keeps its own flags: the flags argument reaches only a new output section and the input
    // section. The input section is made anew on each call, even under a name already in use.
    zaf_sect *out = zaf_find_section(out_, name);
    if (!out) out = zaf_new_section_flags(out_, name, flags);
    out->vma = out->lma = vma;
    out->size = size;
    out->align_power = 2;
    zaf_sect *in = zaf_new_section_always_flags(in_, name, flags);
    in->size = size;
    in->output_section = out;
    if (input) *input = in;
    return out;
  }
  // The header section made in in_ and recorded with the link.
  zaf_sect *make_header(uint64_t vma) {
    // The header starts with size 0 on both sides. Sizing works on the input section recorded in
    // hdr_sec, so a test that writes the header must also give the output section its size.
    zaf_sect *in = nullptr;
    place(".eh_frame_hdr", RO | ZAF_SECT_LINKER_MADE, vma, 0, &in);
    hdr_->hdr_sec = in;
    return in;
  }
  // The output written and opened again: size bytes of its section name.
  std::vector<unsigned char> read(const char *name, uint64_t size) {
    std::vector<unsigned char> bytes(size);
    // Reopening frees the link table first, which would leave hdr_ dangling, so it is cleared
    // here. After this call the output's section pointers are dead too, while those of in_ remain
    // usable.
    hdr_ = nullptr;
    zaf_file *back = reopen_output();
    EXPECT_NE(back, nullptr);
    zaf_sect *section = back ? zaf_find_section(back, name) : nullptr;
    EXPECT_NE(section, nullptr);
    if (section) EXPECT_TRUE(zaf_section_read_contents(back, section, bytes.data(), 0, size));
    return bytes;
  }
  eh_frame_hdr_state *hdr_ = nullptr;
};

// The rows change one condition at a time around the single kept case. Frame data of 8 bytes is
// not worth a header and 12 bytes is; a compact link ignores the size of .eh_frame and needs
// .eh_frame_entry tables instead.
TEST_F(EhFrameHdr, KeptOnlyWithFrameDataToIndex) {
  struct row {
    const char *what;
    unsigned kind;
    uint64_t eh_frame_size;
    bool discarded_output;
    bool kept;
  };
  const row rows[] = {
      {"DWARF, an 8-byte .eh_frame", 1, 8, false, false},
      {"DWARF, a 12-byte .eh_frame", 1, 12, false, true},
      {"no header asked for", 0, 12, false, false},
      {"compact, no .eh_frame_entry", 2, 12, false, false},
      {"output discarded", 1, 12, true, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh link table for each row, so a __GNU_EH_FRAME_HDR symbol defined by a kept row cannot
    // be found by a later row that must not have one.
    start_rw(ZAF_LINK_SHARED, r.kind);
    place(".eh_frame", RO, 0x9000, r.eh_frame_size);
    zaf_sect *header = make_header(0x8800);
    // Mapping the input section to the absolute section is how a discarded output section looks to
    // the link.
    if (r.discarded_output) header->output_section = &zaf_abs_section;
    ASSERT_TRUE(_zaf_elf_eh_frame_hdr_keep_or_drop(&params_));
    // Dropping the header shows in two places that must agree: the link forgets the section, and
    // the section is excluded from the output.
    EXPECT_EQ(hdr_->hdr_sec != nullptr, r.kept);
    EXPECT_EQ((header->flags & ZAF_SECT_EXCLUDE) == 0, r.kept);
    // The lookup passes false for creation, so null means that the symbol was never entered.
    auto *symbol =
        static_cast<elf_link_sym *>(zaf_link_sym_find(table_, "__GNU_EH_FRAME_HDR", false, false, false));
    EXPECT_EQ(symbol != nullptr, r.kept);
    if (symbol) {
      EXPECT_EQ(symbol->u.def.section, header);
      EXPECT_EQ(symbol->other & 3, 2);  // hidden
      EXPECT_TRUE(symbol->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
      EXPECT_TRUE(hdr_->dwarf.table);
    }
    // With the header dropped there is nothing to size, and the call answers false.
    EXPECT_EQ(_zaf_elf_eh_frame_hdr_compute_size(&params_), r.kept);
  }
}

// Three FDEs give 8 fixed bytes, a 4-byte count and 3 * 8 bytes of table, 36 in all. Without a
// table the count goes as well, leaving 8 even though fde_count is still 3. A relocatable link
// gets no size at all, although its header is still recorded.
TEST_F(EhFrameHdr, SizedByTheSearchTable) {
  start_rw(ZAF_LINK_SHARED, 1);
  zaf_sect *header = make_header(0x8800);
  hdr_->dwarf.fde_count = 3;
  hdr_->dwarf.table = true;
  ASSERT_TRUE(_zaf_elf_eh_frame_hdr_compute_size(&params_));
  EXPECT_EQ(header->size, 8u + 4 + 3 * 8);
  hdr_->dwarf.table = false;  // an input did not parse
  ASSERT_TRUE(_zaf_elf_eh_frame_hdr_compute_size(&params_));
  EXPECT_EQ(header->size, 8u);
  params_.output_kind = ZAF_LINK_RELOCATABLE;
  EXPECT_FALSE(_zaf_elf_eh_frame_hdr_compute_size(&params_));
}

// The search table written sorted, and an overlap reported with the header
// still written; a link without a table writes 8 bytes of omitted encodings.
TEST_F(EhFrameHdr, DwarfHeaderWritten) {
  struct row {
    const char *what;
    bool table;
    bool overlap;
  };
  // The overlap row writes the same layout as the sorted one, so the byte checks below hold for
  // both; only the return value and the message differ.
  for (const row r : {row{"sorted table", true, false}, row{"overlapping FDEs", true, true},
                      row{"no table", false, false}}) {
    SCOPED_TRACE(r.what);
    zt::recorded_messages.clear();
    start_rw(ZAF_LINK_SHARED, 1);
    zaf_sect *header = make_header(0x8800);
    zaf_sect *eh_frame = place(".eh_frame", RO, 0x9000, 0x40);
    // 12 + 2 * 8 = 28 bytes with the table: the 8 fixed bytes, the count and two pairs of words.
    const uint64_t size = r.table ? 12 + 2 * 8 : 8;
    // No layout step runs here, so the input section and the output section are sized by hand, and
    // to the same value.
    header->size = header->output_section->size = size;
    hdr_->dwarf.table = r.table;
    if (r.table) {
      hdr_->dwarf.fde_count = 2;
      hdr_->fde_count_filled = 2;
      // Allocated on the heap because the writer takes the array over: after the write the pointer
      // in the header state must be null.
      hdr_->dwarf.array = static_cast<eh_frame_hdr_ent *>(calloc(2, sizeof(eh_frame_hdr_ent)));
      // Stored with the higher address first, so the writer has to sort. Each entry is the start,
      // the length and the FDE's address.
      hdr_->dwarf.array[0] = {0x8400, 0x10, 0x9020};
      // The range 0x8300 + 0x100 ends at 0x8400, exactly where the other FDE starts, which is
      // allowed. A length of 0x101 reaches 0x8401 and overlaps it by one byte.
      hdr_->dwarf.array[1] = {0x8300, r.overlap ? uint64_t{0x101} : uint64_t{0x100}, 0x9008};
    }
    EXPECT_EQ(write_compact_eh_frame_hdr(out_, &params_), !r.overlap);
    EXPECT_EQ(said(".eh_frame_hdr refers to overlapping FDEs"), r.overlap);
    EXPECT_EQ(hdr_->dwarf.array, nullptr);
    // Taken now because read() closes the output, and eh_frame is one of its sections.
    const uint64_t eh_frame_vma = eh_frame->vma;
    const std::vector<unsigned char> bytes = read(".eh_frame_hdr", size);
    EXPECT_EQ(bytes[0], 1);
    // 0x1b is a pc-relative signed 4-byte pointer to .eh_frame. The next two bytes are the
    // encodings of the count (0x03, unsigned 4 bytes) and of the table (0x3b, signed 4 bytes
    // relative to the header's start), or 0xff where they are omitted.
    EXPECT_EQ(bytes[1], 0x1b);
    EXPECT_EQ(bytes[2], r.table ? 0x03 : 0xff);
    EXPECT_EQ(bytes[3], r.table ? 0x3b : 0xff);
    // The pointer counts from its own field, 4 bytes into the header: 0x9000 - 0x8804 = 0x7fc.
    EXPECT_EQ(word(bytes, 4), eh_frame_vma - (0x8800 + 4));
    // Without a table the vector holds just 8 bytes, and the reads below would run past its end.
    if (!r.table) continue;
    EXPECT_EQ(word(bytes, 8), 2u);
    // Table words count from the header's start and may be negative: 0x8300 - 0x8800 wraps to
    // 0xfffffb00. The FDE at 0x9008 is stored as 0x808.
    EXPECT_EQ(word(bytes, 12), 0x8300u - 0x8800);
    EXPECT_EQ(word(bytes, 16), 0x9008u - 0x8800);
    EXPECT_EQ(word(bytes, 20), 0x8400u - 0x8800);
    EXPECT_EQ(word(bytes, 24), 0x9020u - 0x8800);
  }
}

// A header with no output .eh_frame to point to fails with a message and
// the status, writing nothing.
TEST_F(EhFrameHdr, DwarfHeaderWithoutFrameSectionFails) {
  zt::recorded_messages.clear();
  start_rw(ZAF_LINK_SHARED, 1);
  zaf_sect *header = make_header(0x8800);
  header->size = header->output_section->size = 8;
  // Cleared first, so the status checked below can only come from this write.
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(write_compact_eh_frame_hdr(out_, &params_));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  // Comparing the whole list also proves that nothing else was reported.
  EXPECT_EQ(zt::recorded_messages,
            std::vector<std::string>{std::string(out_->path) + ": .eh_frame_hdr has no output .eh_frame section to point to"});
}

// A kept header in a loaded section gets its program header, and the
// estimate counts it.
TEST_F(EhFrameHdr, ProgramHeader) {
  // Holds the estimate without the header and then with it, in loop order, for the subtraction at
  // the end.
  std::vector<int64_t> estimates;
  for (const bool with_header : {false, true}) {
    SCOPED_TRACE(with_header);
    start_rw(ZAF_LINK_SHARED, 1);
    place(".text", CODE, 0x8000, 0x10);
    // Only the input section gets a size; the output section that place() made stays at 0.
    if (with_header) make_header(0x8800)->size = 8;
    // Set to -1 in both rounds, so the difference taken later comes from values that the segment
    // builder stored itself. If it stored none, both would stay -1 and the difference would be 0.
    zaf_elf_data(out_)->output->program_header_size = -1;
    ASSERT_TRUE(zaf_elf_build_segment_map(out_, &params_, false));
    estimates.push_back(zaf_elf_data(out_)->output->program_header_size);
    bool found = false;
    for (const elf_segment_map *m = zaf_elf_data(out_)->output->segment_map; m; m = m->next)
      if (m->p_type == PT_GNU_EH_FRAME) {
        found = true;
        ASSERT_EQ(m->count, 1u);
        EXPECT_STREQ(m->sections[0]->name, ".eh_frame_hdr");
      }
    EXPECT_EQ(found, with_header);
  }
  // One more program header, which takes 32 bytes in a 32-bit ELF file.
  EXPECT_EQ(estimates[1] - estimates[0], 32);
}

// ---- Compact tables -------------------------------------------------------------------

// The ARM tables fill no compact-table hooks: a copy of the little-endian
// ARM vector whose backend answers this encoding byte and cannot-unwind word.
constexpr uint8_t compact_encoding_byte = 0x5c;
constexpr uint32_t cant_unwind_word = 0x15c0ffee;

// Built by a lambda that runs once and returns the changed copy, so the shared ARM backend stays
// as it is. The hooks capture nothing, which lets them convert to plain function pointers.
const elf_backend_ops compact_backend = [] {
  elf_backend_ops b = elf32_arm_backend;
  b.compact_eh_encoding = [](zaf_link_params *) { return compact_encoding_byte; };
  b.cant_unwind_opcode = [](zaf_link_params *) { return cant_unwind_word; };
  return b;
}();

// Files keep a pointer to this vector, and the vector one to compact_backend, so both are objects
// of static lifetime. compact_backend must stay defined above it.
const zaf_target_ops compact_vec = [] {
  zaf_target_ops v = zaf_elf32_littlearm_vec;
  v.format_private = &compact_backend;
  return v;
}();

// Adds inputs with compact tables to the header fixture. Its start_rw hides the base version and
// is not virtual, so tests of compact tables must be written against this class to get the hooks.
class EhFrameEntry : public EhFrameHdr {
 protected:
  // The output and the first input on the compact-table vector.
  void start_rw(uint32_t kind, unsigned hdr_kind) {
    EhFrameHdr::start_rw(kind, hdr_kind);
    // Switched after the base has made the files and the table with the test backend; both files
    // change, so either one leads to the hooks.
    out_->target = in_->target = &compact_vec;
  }
  // A text section of in_ at vma, reached by a global symbol, and its
  // .eh_frame_entry table of size bytes in the .eh_frame_hdr output.
  zaf_sect *entry_table(const char *suffix, uint64_t text_vma, uint64_t text_size, uint64_t size) {
    zaf_sect *text = nullptr;
    // Kept in names_ because the section holds on to the pointer. A deque does not move its
    // elements when it grows, so pointers handed out earlier stay valid.
    names_.push_back(std::string(".text") + suffix);
    place(names_.back().c_str(), CODE, text_vma, text_size, &text);
    names_.push_back(std::string("fn") + suffix);
    zaf_link_sym *sym = zaf_link_sym_find(table_, names_.back().c_str(), true, true, false);
    // Defines the symbol by hand at the start of the text section, in place of reading an object's
    // symbol table.
    sym->type = ZAF_LINK_ENTRY_DEFINED;
    sym->u.def.section = text;
    sym->u.def.value = 0;
    // Looked up and not created, so make_header() must have run before the first table is added.
    zaf_sect *out = zaf_find_section(out_, ".eh_frame_hdr");
    names_.push_back(std::string(".eh_frame_entry") + suffix);
    zaf_sect *table = zaf_new_section_always_flags(in_, names_.back().c_str(), RO);
    table->size = size;
    table->output_section = out;
    elf_link_sym *entries[1] = {static_cast<elf_link_sym *>(sym)};
    // The single relocation sits on the table's first word. Its info holds symbol index 1 above
    // the low 8 bits, and with first_global at 1 that index selects entries[0], the function's
    // symbol. This is how the scan finds the text that the table describes.
    elf_rel_rec reloc{0, uint64_t{1} << 8 | 42, 0};
    elf_reloc_cookie cookie{};
    cookie.begin = cookie.current = &reloc;
    cookie.end = &reloc + 1;
    cookie.file = in_;
    cookie.local_count = 1;
    cookie.first_global = 1;
    cookie.entries = entries;
    cookie.entry_count = 1;
    cookie.sym_shift = 8;
    // The relocation, the entries and the cookie are locals of this function, so they serve this
    // one call only. What lasts is the link between the text section and its table.
    EXPECT_TRUE(_zaf_elf_eh_frame_entry_scan(&params_, table, &cookie));
    return table;
  }
  std::deque<std::string> names_;  // section names are not copied
};

// Follows three tables from scan to written header. They must follow the order of their text
// addresses, whatever the order of the link orders.
TEST_F(EhFrameEntry, PlacedAfterTheCompactHeader) {
  start_rw(ZAF_LINK_SHARED, 2);
  zaf_sect *header = make_header(0x8800);
  zaf_sect *a = entry_table(".a", 0x8000, 0x10, 16);
  zaf_sect *b = entry_table(".b", 0x8010, 0x10, 8);
  zaf_sect *c = entry_table(".c", 0x8020, 0x10, 24);
  EXPECT_TRUE(hdr_->compact);
  EXPECT_EQ(zaf_elf_section_data(zaf_find_section(in_, ".text.a"))->eh_frame_entry, a);
  EXPECT_EQ(a->info_kind, ELF_KIND_EH_FRAME_ENTRY);
  ASSERT_TRUE(_zaf_elf_eh_frame_hdr_keep_or_drop(&params_));
  ASSERT_TRUE(_zaf_elf_eh_frame_hdr_compute_size(&params_));
  // Only the header proper is counted; the tables are sections of their own that follow it in the
  // output.
  EXPECT_EQ(header->size, 8u);
  zaf_sect *out = header->output_section;
  for (zaf_sect *s : {c, a, b}) {  // link orders in any order
    zaf_link_order *order = zaf_link_order_append(out_, out);
    ASSERT_NE(order, nullptr);
    order->kind = ZAF_LINK_ORDER_INDIRECT;
    order->u.indirect.section = s;
  }
  ASSERT_TRUE(_zaf_elf_fixup_eh_frame_hdr(&params_));
  // The header takes 8 bytes, then .a with 16 starts at 8, .b with 8 at 24 and .c with 24 at 32.
  EXPECT_EQ(a->output_offset, 8u);
  EXPECT_EQ(b->output_offset, 24u);
  EXPECT_EQ(c->output_offset, 32u);
  // The first link order is the one appended for .c, and its offset has to follow the section's.
  EXPECT_EQ(out->link_orders->offset, 32u);
  out->size = 8 + 16 + 8 + 24;
  ASSERT_TRUE(write_compact_eh_frame_hdr(out_, &params_));
  const std::vector<unsigned char> bytes = read(".eh_frame_hdr", 8);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], compact_encoding_byte);
  EXPECT_EQ(bytes[2] | bytes[3], 0);
  // The count of entries over all tables at 8 bytes each: (16 + 8 + 24) / 8 = 6.
  EXPECT_EQ(word(bytes, 4), 6u);
}

// Tables are added out of address order, and one is excluded. A table needs an end marker only
// where the next text does not start right at its own text's end.
TEST_F(EhFrameEntry, FinishAddsCannotUnwindEnds) {
  start_rw(ZAF_LINK_SHARED, 2);
  make_header(0x8800);
  zaf_sect *late = entry_table(".c", 0x8040, 0x10, 8);  // after a gap
  zaf_sect *first = entry_table(".a", 0x8000, 0x10, 8);
  zaf_sect *second = entry_table(".b", 0x8010, 0x10, 8);  // right after .text.a
  zaf_sect *gone = entry_table(".d", 0x8060, 0x10, 8);
  // Excluded before the finish step, which must leave it out of both the count and the order.
  gone->flags |= ZAF_SECT_EXCLUDE;
  ASSERT_TRUE(_zaf_elf_eh_frame_entries_finish(&params_));
  ASSERT_EQ(hdr_->fde_count_filled, 3u);
  EXPECT_EQ(hdr_->comp.entries[0], first);
  EXPECT_EQ(hdr_->comp.entries[1], second);
  EXPECT_EQ(hdr_->comp.entries[2], late);
  // .text.a ends at 0x8010, where .text.b begins, so the next table's first entry already ends its
  // range.
  EXPECT_EQ(first->size, 8u);
  // .text.b ends at 0x8020 and the next text starts at 0x8040, so 8 bytes are added for the
  // marker. raw_size keeps the 8 bytes that the input really has.
  EXPECT_EQ(second->size, 16u);
  EXPECT_EQ(second->raw_size, 8u);
  // The last table has no successor and always gets the marker.
  EXPECT_EQ(late->size, 16u);
}

TEST_F(EhFrameEntry, EmitChecksTheTable) {
  struct row {
    const char *what;
    std::vector<int32_t> words;  // pairs: address relative to the word, data
    uint64_t extra;              // bytes after the words
    uint64_t text_size;
    const char *message;  // or null
  };
  // The table lands at 0x8808, so -0x808 in its first word means 0x8000, and the same value in the
  // second pair, at 0x8810, means 0x8008. The unordered row gives 0x8008 and then 0x8000. Adding
  // 0x10 to the first word gives 0x8010, exactly the end of the text, which already counts as past
  // it.
  const row rows[] = {
      {"two entries and a terminator", {-0x808, 1, -0x808, 2}, 0, 0x10, nullptr},
      {"odd text end", {-0x808, 1}, 0, 0x11, nullptr},
      {"not in order", {-0x800, 1, -0x810, 2}, 0, 0x10, "not in order"},
      {"odd table size", {-0x808, 1}, 1, 0x10, "invalid input section size"},
      {"past the text", {-0x808 + 0x10, 1}, 0, 0x10, "points past end of text section"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    zt::recorded_messages.clear();
    start_rw(ZAF_LINK_SHARED, 2);
    make_header(0x8800);
    const uint64_t size = r.words.size() * 4 + r.extra;
    zaf_sect *table = entry_table("", 0x8000, r.text_size, size);
    zaf_sect *out = table->output_section;
    // The placing step is not run here, so the table is put right behind the 8-byte header by
    // hand.
    table->output_offset = 8;
    // As the only table it is also the last, so it grows by the 8 bytes of the marker. contents
    // below holds just the input's bytes, and the emit step has to add the rest.
    ASSERT_TRUE(_zaf_elf_eh_frame_entries_finish(&params_));
    out->size = 8 + table->size;
    std::vector<unsigned char> contents(size);
    for (size_t i = 0; i < r.words.size(); i++) out_->target->write_32(static_cast<uint32_t>(r.words[i]), &contents[i * 4]);
    const bool ok = _zaf_elf_eh_frame_entry_emit(out_, &params_, table, contents.data());
    EXPECT_EQ(ok, r.message == nullptr) << testing::PrintToString(zt::recorded_messages);
    if (r.message) {
      EXPECT_TRUE(said(r.message));
      // A refused table leaves no bytes worth comparing; the next row starts a new link.
      continue;
    }
    const std::vector<unsigned char> bytes = read(".eh_frame_hdr", 8 + table->size);
    EXPECT_EQ(std::memcmp(bytes.data() + 8, contents.data(), size), 0);
    // The terminator: the text end relative to itself, then the opcode.
    const uint64_t at = 0x8800 + 8 + size;
    // With two entries the marker is at 0x8818, and 0x8010 - 0x8818 gives -0x808. In the row with
    // the odd end, 0x8011 is first rounded down to 0x8010.
    EXPECT_EQ(word(bytes, 8 + size), static_cast<uint32_t>(((0x8000 + r.text_size) & ~uint64_t{1}) - at));
    EXPECT_EQ(word(bytes, 12 + size), cant_unwind_word);
  }
}

// ---- Written .eh_frame records, walked ---------------------------------------------------

// The records of a written .eh_frame at vma: the CIE offsets, and for each
// FDE its offset and initial location.
struct walked {
  std::vector<uint32_t> cies;
  std::vector<std::pair<uint32_t, uint64_t>> fdes;
  // Turned false by a record that leaves the section, by one too short for its id field, and by an
  // FDE whose CIE was not met before it.
  bool ok = true;
};

// Each byte gives 7 bits, lowest first, and a clear top bit ends the number: 0x81 0x01 is 1 + (1
// << 7) = 129. at is left behind the last byte read. The shift stops below 64, since a wider one
// would be undefined.
uint64_t uleb(const std::vector<unsigned char> &b, size_t &at) {
  uint64_t value = 0;
  for (unsigned shift = 0; at < b.size() && shift < 64; shift += 7) {
    const unsigned char byte = b[at++];
    value |= uint64_t{byte & 0x7fu} << shift;
    if (!(byte & 0x80)) break;
  }
  return value;
}

// A small reader independent of the code under test, so a mistake shared by its parser and writer
// cannot hide. It goes from record to record by their lengths and needs each CIE to come before
// its FDEs.
walked walk(const std::vector<unsigned char> &b, uint64_t vma) {
  walked w;
  std::vector<std::pair<uint32_t, uint8_t>> encodings;  // per CIE: its FDE encoding
  for (size_t at = 0; at + 4 <= b.size();) {
    const uint32_t length = word(b, at);
    // A zero length is the section's terminator.
    if (length == 0) break;
    const size_t end = at + 4 + length;
    // Keeps the record inside the buffer and makes sure that the id at at + 4 belongs to it.
    if (end > b.size() || length < 4) {
      w.ok = false;
      break;
    }
    const uint32_t id = word(b, at + 4);
    if (id == 0) {
      // The string starts behind the length, the id and the version byte, 4 + 4 + 1. The two
      // alignment factors after it are only skipped, so reading the signed one as unsigned does no
      // harm.
      size_t p = at + 9;
      std::string augmentation;
      while (p < end && b[p]) augmentation += static_cast<char>(b[p++]);
      p++;
      (void)uleb(b, p);
      (void)uleb(b, p);
      p++;  // version 1: a one-byte return column
      // Without an 'R' the locations are plain absolute addresses, which is encoding 0.
      uint8_t encoding = 0;
      if (!augmentation.empty() && augmentation[0] == 'z') {
        (void)uleb(b, p);
        // Each letter after 'z' is taken to have one data byte. That holds for 'R'; a 'P' with its
        // pointer would need a case of its own.
        for (char c : augmentation.substr(1)) {
          if (c == 'R') encoding = b[p];
          p++;
        }
      }
      w.cies.push_back(static_cast<uint32_t>(at));
      encodings.emplace_back(static_cast<uint32_t>(at), encoding);
    } else {
      // The id of an FDE is the distance from the id field back to its CIE: an FDE at 0x14 with id
      // 0x18 belongs to the CIE at 0.
      const uint64_t cie = at + 4 - uint64_t{id};
      // 0xff stands for no CIE found at that offset.
      uint8_t encoding = 0xff;
      for (auto &[offset, e] : encodings)
        if (offset == cie) encoding = e;
      if (encoding == 0xff) w.ok = false;
      uint64_t location = word(b, at + 8);
      // A pc-relative location counts from its own field, and the sum wraps at 32 bits. With the
      // section at 0x9000 and the FDE at 0x14, the field is at 0x901c, and 0xffffefe4 there means
      // 0x8000.
      if ((encoding & 0x70) == 0x10) location = (location + vma + at + 8) & 0xffffffffu;
      w.fdes.emplace_back(static_cast<uint32_t>(at), location);
    }
    at = end;
  }
  return w;
}

// Adds what is needed to take real objects through the .eh_frame steps: opening them and applying
// their relocations.
class EhFrameWalk : public EhFrameHdr {
 protected:
  zaf_file *open_fixture(const char *name) {
    // The file is kept in files_, which owns it until teardown, and unlike those from file() it is
    // not switched to the test backend.
    files_.push_back(zt::file_ptr(zaf_open_input(zt::fixture(name).c_str(), nullptr)));
    zaf_file *f = files_.back().get();
    return f && zaf_identify_format(f, ZAF_FORMAT_OBJECT) ? f : nullptr;
  }
  // The input's .eh_frame contents as read, with its relocations applied
  // for the section's place in the output.
  std::vector<unsigned char> relocated(zaf_file *file, zaf_sect *eh) {
    // Trimming changes size and keeps the length of the input in raw_size. The emit step starts
    // from the untrimmed bytes, so the old length is the one to read.
    const uint64_t size = eh->raw_size ? eh->raw_size : eh->size;
    std::vector<unsigned char> bytes(size);
    EXPECT_TRUE(zaf_section_read_contents(file, eh, bytes.data(), 0, size));
    elf_reloc_cookie cookie{};
    EXPECT_TRUE(elf_reloc_cookie_init(&cookie, &params_, eh, false));
    for (elf_rel_rec *r = cookie.begin; r && r < cookie.end; r++) {
      const uint32_t type = r->info & 0xff;
      const uint64_t index = r->info >> 8;
      const zaf_reloc_desc *desc = elf32_arm_howto_by_name(file, type == 3 ? "R_ARM_REL32" : "R_ARM_ABS32");
      EXPECT_TRUE(type == 3 || type == 2) << type;
      uint64_t value = 0;
      if (index >= cookie.first_global) {
        // Follows indirect symbols to the one that carries the definition.
        auto *entry = elf_link_follow(params_.symtab, cookie.entries[index - cookie.first_global]);
        value = output_address(entry->u.def.section) + entry->u.def.value;
      } else {
        const elf_sym_rec &sym = cookie.local_syms[index];
        value = output_address(zaf_elf_section_by_index(file, static_cast<uint32_t>(sym.shndx))) + sym.value;
      }
      // The addend is the signed word already in the section, not a field of the relocation
      // record.
      const int64_t addend = static_cast<int32_t>(word(bytes, r->offset));
      EXPECT_EQ(_zaf_relocate_field_in_section(desc, file, eh, bytes.data(), r->offset, value, addend),
                ZAF_RELOC_ST_OK);
    }
    elf_reloc_cookie_release(&cookie, eh);
    return bytes;
  }
  // The section must have been given its output section and offset before this is asked.
  static uint64_t output_address(const zaf_sect *section) {
    return section->output_section->vma + section->output_offset;
  }
};

// Both inputs are parsed, trimmed, relocated and written; every CIE pointer
// lands on a CIE and every initial location on its function, in a fixed
// and in a position-independent output (where the absolute records gain
// 'z' and 'R' and relative locations), and the header's table is sorted
// over the FDEs written.
TEST_F(EhFrameWalk, WrittenRecordsPointWhereTheyShould) {
  for (const uint32_t kind : {uint32_t{ZAF_LINK_FIXED_EXECUTABLE}, uint32_t{ZAF_LINK_SHARED}}) {
    SCOPED_TRACE(kind);
    start_rw(kind, 1);
    zaf_file *a = open_fixture("eh-walk.o");
    zaf_file *b = open_fixture("eh-walk-abs.o");
    ASSERT_TRUE(a && b);
    // Replaces in_ as the head of the input list, so that only the two fixtures are linked; in_
    // still holds the header section.
    params_.first_input = a;
    a->link_next = b;
    b->link_next = nullptr;
    ASSERT_TRUE(a->target->add_link_symbols(a, &params_));
    ASSERT_TRUE(b->target->add_link_symbols(b, &params_));
    zaf_sect *text_out = text_->output_section;
    text_out->flags = CODE;
    text_out->vma = text_out->lma = 0x8000;
    zaf_sect *eh_out = zaf_new_section_flags(out_, ".eh_frame", RO);
    eh_out->vma = eh_out->lma = 0x9000;
    eh_out->align_power = 2;
    for (zaf_file *f : {a, b}) {
      zaf_sect *text = zaf_find_section(f, ".text");
      text->output_section = text_out;
      text->output_offset = text_out->size;
      // Rounded up to a multiple of 4, so the second input's code starts aligned.
      text_out->size += (text->size + 3) & ~uint64_t{3};
      zaf_sect *eh = zaf_find_section(f, ".eh_frame");
      eh->output_section = eh_out;
      zaf_elf_chain_input(eh_out, eh);
    }
    zaf_sect *header = make_header(0x8800);
    // eh_out still has size 0 here, so the header has to be kept on account of the input sections.
    ASSERT_TRUE(_zaf_elf_eh_frame_hdr_keep_or_drop(&params_));
    ASSERT_NE(hdr_->hdr_sec, nullptr);
    // Both inputs are scanned before either is trimmed: the trim works from the record tables made
    // here. Each pass takes a new cookie, since its position moves while relocations are matched.
    for (zaf_file *f : {a, b}) {
      zaf_sect *eh = zaf_find_section(f, ".eh_frame");
      elf_reloc_cookie cookie{};
      ASSERT_TRUE(elf_reloc_cookie_init(&cookie, &params_, eh, false));
      _zaf_elf_eh_frame_scan_section(f, &params_, eh, &cookie);
      elf_reloc_cookie_release(&cookie, eh);
      ASSERT_EQ(eh->info_kind, ELF_KIND_EH_FRAME);
    }
    for (zaf_file *f : {a, b}) {
      zaf_sect *eh = zaf_find_section(f, ".eh_frame");
      elf_reloc_cookie cookie{};
      ASSERT_TRUE(elf_reloc_cookie_init(&cookie, &params_, eh, false));
      (void)_zaf_elf_eh_frame_trim_section(f, &params_, eh, elf_reloc_symbol_deleted, &cookie);
      elf_reloc_cookie_release(&cookie, eh);
      // Placed only after its own trim, because the next input starts where the shortened section
      // ends.
      eh->output_offset = eh_out->size;
      eh_out->size += eh->size;
    }
    ASSERT_TRUE(hdr_->dwarf.table);
    EXPECT_EQ(hdr_->dwarf.fde_count, 4u);
    ASSERT_TRUE(_zaf_elf_eh_frame_hdr_compute_size(&params_));
    header->output_section->size = header->size;
    // 12 + 4 * 8 = 44 bytes, for a count and four pairs.
    EXPECT_EQ(header->size, 12u + 4 * 8);

    std::vector<uint64_t> functions;
    // Listed in the order in which their FDEs are expected in the output, since the comparison
    // below is of ordered lists.
    for (const char *name : {"walk_one", "walk_two", "walk_three", "walk_abs"}) {
      auto *e = static_cast<elf_link_sym *>(zaf_link_sym_find(table_, name, false, false, false));
      ASSERT_NE(e, nullptr) << name;
      functions.push_back(output_address(e->u.def.section) + e->u.def.value);
    }
    std::vector<unsigned char> text_bytes(text_out->size);
    ASSERT_TRUE(zaf_section_write_contents(out_, text_out, text_bytes.data(), 0, text_bytes.size()));
    for (zaf_file *f : {a, b}) {
      zaf_sect *eh = zaf_find_section(f, ".eh_frame");
      // Relocated at the untrimmed offsets first; the emit step then edits the records and moves
      // them to their new places.
      std::vector<unsigned char> bytes = relocated(f, eh);
      ASSERT_TRUE(_zaf_elf_eh_frame_emit_section(out_, &params_, eh, bytes.data()));
    }
    // The header comes last, as its table holds the final addresses of the functions and their
    // FDEs.
    ASSERT_TRUE(write_compact_eh_frame_hdr(out_, &params_)) << testing::PrintToString(zt::recorded_messages);
    // Copied while the output is open: read() closes it and eh_out with it.
    const uint64_t eh_size = eh_out->size;
    const uint64_t header_size = header->size;
    const std::vector<unsigned char> hdr_bytes = read(".eh_frame_hdr", header_size);
    const std::vector<unsigned char> eh_bytes = [&] {
      std::vector<unsigned char> bytes(eh_size);
      // read() left the reopened output as the last file of the list, so it can be read a second
      // time.
      zaf_file *back = files_.back().get();
      EXPECT_TRUE(zaf_section_read_contents(back, zaf_find_section(back, ".eh_frame"), bytes.data(), 0, eh_size));
      return bytes;
    }();

    const walked w = walk(eh_bytes, 0x9000);
    EXPECT_TRUE(w.ok);
    // One CIE per input (they differ); the absolute one rewritten in a
    // shared output.
    EXPECT_EQ(w.cies.size(), 2u);
    ASSERT_EQ(w.fdes.size(), 4u);
    std::vector<uint64_t> found;
    for (auto &[offset, location] : w.fdes) found.push_back(location);
    EXPECT_EQ(found, functions);
    if (kind == ZAF_LINK_SHARED) {
      // The second CIE comes from the second input, the one with absolute records. Its
      // augmentation string starts 9 bytes in.
      const uint32_t abs_cie = w.cies[1];
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(&eh_bytes[abs_cie + 9])), "zR");
    }

    ASSERT_EQ(word(hdr_bytes, 8), 4u);
    uint64_t previous = 0;
    for (uint32_t i = 0; i < 4; i++) {
      // Undoes the encoding relative to the header: 0xfffff800 + 0x8800 wraps to 0x8000.
      const uint64_t start = (0x8800 + uint64_t{word(hdr_bytes, 12 + 8 * i)}) & 0xffffffffu;
      const uint64_t fde = (0x8800 + uint64_t{word(hdr_bytes, 16 + 8 * i)}) & 0xffffffffu;
      EXPECT_GE(start, previous);
      previous = start;
      // A table entry counts only if one and the same FDE has both its address and its start.
      bool matched = false;
      for (auto &[offset, location] : w.fdes)
        if (0x9000 + offset == fde && location == start) matched = true;
      EXPECT_TRUE(matched) << i;
    }
  }
}

// The link's steps make the header section in the output when asked and
// record it with the link, which keeps it for inputs with frame data, in
// either byte order.
TEST(EhFrameHdrLink, MadeAndRecordedWhenAsked) {
  // Runs the complete link for each byte order, with and without the request.
  for (const bool big : {false, true})
    for (const uint32_t asked : {0u, 1u}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (asked ? ", asked" : ""));
      zt::temp_dir dir;
      zt::file_ptr input(zaf_open_input(zt::fixture(big ? "eh-walk-be.o" : "eh-walk.o").c_str(), nullptr));
      ASSERT_TRUE(input && link_steps::identify_input(input.get()));
      zt::file_ptr out(zaf_open_output((dir.path() + "/out").c_str(), big ? "elf32-bigarm" : "elf32-littlearm"));
      ASSERT_TRUE(out && zaf_declare_format(out.get(), ZAF_FORMAT_OBJECT));
      link_steps::settings how;
      // Lets a failed link come back as false to the assertion instead of ending the process.
      how.exit_on_fatal = false;
      how.eh_frame_hdr = asked;
      // Declared after the two files, so it is destroyed before them.
      link_steps::session session;
      ASSERT_TRUE(link_steps::link(out.get(), {input.get()}, how, session));
      elf_link_symtab *table = zaf_elf_link_table(&session.params);
      ASSERT_NE(table, nullptr);
      const eh_frame_hdr_state *hdr = table->eh_frame_info;
      // The header state may be missing altogether when nothing was asked for, which counts as no
      // header.
      EXPECT_EQ(hdr && hdr->hdr_sec, asked == 1);
      EXPECT_EQ(zaf_find_section(out.get(), ".eh_frame_hdr") != nullptr, asked == 1);
      auto *symbol =
          static_cast<elf_link_sym *>(zaf_link_sym_find(table, "__GNU_EH_FRAME_HDR", false, false, false));
      EXPECT_EQ(symbol != nullptr, asked == 1);
      if (hdr && hdr->hdr_sec) EXPECT_EQ(hdr->hdr_sec->output_section, zaf_find_section(out.get(), ".eh_frame_hdr"));
    }
}

}  // namespace

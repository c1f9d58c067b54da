// Parsing `.eh_frame` inputs into record tables, dropping the FDEs of
// deleted code, merging CIEs and mapping offsets and symbols.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/zaf/elf/link/elflink_fixture.h"
#include "zaf/elf/link/elf-eh-frame.h"

namespace {

using zt::recorded_messages;

// Builds small .eh_frame sections byte by byte and runs them through scan, trim, offset mapping
// and, once, emit. eh_bytes assembles the records and notes where relocations belong, and
// eh_frame_test wraps them in input sections with a cookie. A scan must come before a trim, and
// the trim before any offset is mapped. The buffers belong to the test while the files point into
// them, so those pointers are cleared before the buffers go. The two constants here are the
// mapping's special answers: the offset was removed, or it stays but needs no relocation.
constexpr uint64_t REMOVED = static_cast<uint64_t>(-1);
constexpr uint64_t NO_RELOC = static_cast<uint64_t>(-2);
// The parse error for an input file.
std::string parse_error(const zaf_file *file) {
  // The complete message, so a comparison also fixes the file name and section in it.
  return std::string("error in ") + file->path + "(.eh_frame); no .eh_frame_hdr table will be created";
}

std::vector<std::string> info_messages;
// Keeps the format string alone and ignores the arguments, so expected texts still contain their %
// directives.
void record_info(const char *format, ...) { info_messages.push_back(format); }

// Little-endian `.eh_frame` bytes and the relocations that go with them.
struct eh_bytes {
  std::vector<unsigned char> data;
  std::vector<uint64_t> reloc_offsets;  // against fde_symbol
  // Applied to every FDE relocation when the input is made, so it can be set after the records are
  // built. Index 1 is a local symbol and index 2 the first global, if no locals are added.
  uint32_t fde_symbol = 1;
  std::vector<std::pair<uint64_t, uint32_t>> personality_relocs;  // offset, symbol index

  void word(uint32_t v) {
    for (int i = 0; i < 4; i++) data.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  void put(std::initializer_list<unsigned> bytes) {
    for (unsigned b : bytes) data.push_back(static_cast<unsigned char>(b));
  }
  // Pads the record started at start with DW_CFA_nop to a multiple of 4 and
  // stores its length.
  void close(size_t start) {
    while ((data.size() - start) % 4) data.push_back(0);
    // The length does not count its own 4 bytes: the 20-byte "zR" CIE stores 16.
    const uint32_t length = static_cast<uint32_t>(data.size() - start - 4);
    for (int i = 0; i < 4; i++) data[start + i] = static_cast<unsigned char>(length >> (8 * i));
  }
  // A CIE with the given augmentation ("zR" with a pc-relative FDE
  // encoding, "" without), and instructions; its offset.
  uint32_t cie(const char *augmentation, std::vector<unsigned> insns = {0x0c, 0x0d, 0x00}) {
    const size_t start = data.size();
    // Two zero words: the length, filled in by close(), and the id, whose zero is what makes the
    // record a CIE.
    word(0);
    word(0);
    put({1});
    for (const char *c = augmentation; *c; c++) put({static_cast<unsigned>(*c)});
    // The string's end, a code alignment of 1, a data alignment of -4 (0x7c) and return register
    // 14.
    put({0, 1, 0x7c, 14});
    // One byte of augmentation data, the pc-relative 4-byte encoding. Only "zR" gets any data
    // here, so another string starting with 'z' would need its own.
    if (std::strcmp(augmentation, "zR") == 0) put({1, 0x1b});
    for (unsigned b : insns) put({b});
    close(start);
    return static_cast<uint32_t>(start);
  }
  // An FDE of the CIE at cie_offset covering range bytes; its offset.
  uint32_t fde(uint32_t cie_offset, uint32_t range, bool z = true, bool relocated = true) {
    const size_t start = data.size();
    word(0);
    // The distance from this field back to the CIE: for an FDE at 20 whose CIE is at 0 it is 24.
    word(static_cast<uint32_t>(start + 4 - cie_offset));
    // Noted at the initial location, 8 bytes into the record, which is why the tests ask about
    // offsets of the form fde + 8.
    if (relocated) reloc_offsets.push_back(data.size());
    word(0);
    word(range);
    // The empty augmentation data that an FDE carries when its CIE's string starts with 'z'. z
    // must match the CIE.
    if (z) put({0});
    put({0x0e, 0x08});
    close(start);
    return static_cast<uint32_t>(start);
  }
  // A "zPR" CIE whose absolute 4-byte personality pointer is relocated
  // against symbol index; its offset.
  // With padding, the code alignment is a LEB128 of that many bytes more.
  uint32_t personality_cie(uint32_t index, unsigned padding = 0) {
    const size_t start = data.size();
    word(0);
    word(0);
    put({1, 'z', 'P', 'R', 0});
    // Each 0x81 continues the number, and the byte after the run ends it, so the factor grows
    // longer and pushes the pointer further into the CIE.
    for (unsigned i = 0; i < padding; i++) put({0x81});
    // The 6 is the length of the augmentation data: the pointer's encoding byte, its 4 bytes and
    // the FDE encoding.
    put({padding ? 0u : 1u, 0x7c, 14, 6, DW_EH_PE_absptr});
    personality_relocs.emplace_back(data.size(), index);
    word(0);
    put({0x1b, 0x0c, 0x0d, 0x00});
    close(start);
    return static_cast<uint32_t>(start);
  }
  void terminator() { word(0); }
};

// Gives each test one output .eh_frame and any number of inputs, with the table flag switched on
// by hand in place of the step that decides about the header.
class eh_frame_test : public zt::elflink_fixture {
 protected:
  void SetUp() override {
    zt::elflink_fixture::SetUp();
    info_messages.clear();
    callbacks_.info_message = record_info;
  }
  void begin(uint32_t kind) {
    // Inputs of the previous round go first, because their files stay open until teardown and must
    // not point into freed buffers.
    release_inputs();
    start(kind);
    params_.callbacks = &callbacks_;
    params_.eh_frame_hdr_kind = 1;
    eh_out_ = zaf_new_section_flags(out_, ".eh_frame", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY);
    ASSERT_NE(eh_out_, nullptr);
    hdr_ = zaf_elf_eh_frame_hdr_info(&params_);
    ASSERT_NE(hdr_, nullptr);
    // Scans and trims can only be seen to give the table up if it starts as wanted.
    hdr_->dwarf.table = true;
  }
  // One input `.eh_frame` section holding bytes (in a new input file after
  // the first), with a cookie over its relocations (R_ARM_REL32 against
  // local symbol 1) and locals.
  struct input {
    zaf_file *file;
    zaf_sect *section;
    std::vector<unsigned char> bytes;
    std::vector<elf_rel_rec> relocs;
    std::vector<elf_sym_rec> locals;
    // Points into the vectors of the same struct, so an input must not be moved or copied once it
    // is set up.
    elf_reloc_cookie cookie;
  };
  input &add_input(const eh_bytes &b, std::vector<elf_sym_rec> locals = {}) {
    // Held by pointer, so references returned earlier survive when the list grows.
    inputs_.push_back(std::make_unique<input>());
    input &in = *inputs_.back();
    // The first input uses the link's own first file, and later ones get a new file each.
    in.file = inputs_.size() == 1 ? in_ : file();
    in.bytes = b.data;
    in.section = zaf_new_section_flags(in.file, ".eh_frame",
                                       ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CONTENTS |
                                           ZAF_SECT_MEMORY);
    in.section->contents = in.bytes.data();
    in.section->size = in.bytes.size();
    in.section->output_section = eh_out_;
    // The section index that local symbols name in order to lie in this section.
    zaf_elf_section_data(in.section)->elf_index = 5;
    for (uint64_t offset : b.reloc_offsets) in.relocs.push_back(elf_rel_rec{offset, (b.fde_symbol << 8) | 3, 0});
    for (auto [offset, index] : b.personality_relocs) in.relocs.push_back(elf_rel_rec{offset, (index << 8) | 2, 0});
    // The cookie is walked forward along with the records, so its relocations must be in offset
    // order; personality relocations were appended behind the others.
    std::sort(in.relocs.begin(), in.relocs.end(),
              [](const elf_rel_rec &x, const elf_rel_rec &y) { return x.offset < y.offset; });
    in.section->reloc_count = static_cast<uint32_t>(in.relocs.size());
    // Index 0 is the null symbol and index 1 a section symbol. A test's own locals start at index
    // 2 and push the globals up by their number.
    in.locals = {elf_sym_rec{}, elf_sym_rec{0, 0, 0, 3, 0, 0, 1}};
    for (const elf_sym_rec &s : locals) in.locals.push_back(s);
    in.cookie = elf_reloc_cookie{};
    in.cookie.file = in.file;
    in.cookie.begin = in.cookie.current = in.relocs.empty() ? nullptr : in.relocs.data();
    in.cookie.end = in.cookie.begin ? in.cookie.begin + in.relocs.size() : nullptr;
    in.cookie.local_syms = in.locals.data();
    in.cookie.local_count = in.locals.size();
    in.cookie.first_global = in.locals.size();
    in.cookie.entries = globals_.empty() ? nullptr : globals_.data();
    in.cookie.entry_count = globals_.size();
    // The file and the cookie must lead to the same symbols.
    zaf_elf_data(in.file)->symbol_hashes = in.cookie.entries;
    in.cookie.sym_shift = 8;
    // The input's cached symbols: trimming moves them in place.
    zaf_elf_data(in.file)->symtab_header.contents = reinterpret_cast<unsigned char *>(in.locals.data());
    chain_input(in.section);
    return in;
  }
  void chain_input(zaf_sect *section) { zaf_elf_chain_input(eh_out_, section); }
  void scan(input &in) {
    // Each pass consumes the cookie from its start, so the position left by an earlier pass is
    // reset.
    in.cookie.current = in.cookie.begin;
    _zaf_elf_eh_frame_scan_section(in.file, &params_, in.section, &in.cookie);
  }
  bool trim(input &in, std::set<uint64_t> deleted = {}) {
    // The callback is a plain function without access to the fixture, so the offsets to delete go
    // through a static member.
    deleted_ = std::move(deleted);
    in.cookie.current = in.cookie.begin;
    return _zaf_elf_eh_frame_trim_section(in.file, &params_, in.section, deleted_at, &in.cookie);
  }
  static bool deleted_at(uint64_t offset, void *) { return deleted_.count(offset) != 0; }
  eh_frame_sect_table *table(input &in) {
    return static_cast<eh_frame_sect_table *>(zaf_elf_section_data(in.section)->kind_data);
  }
  uint64_t map(input &in, uint64_t offset) { return _zaf_elf_eh_frame_map_offset(out_, &params_, in.section, offset); }
  // The inputs' files are closed by the fixture: they keep no pointer to
  // the test's buffers.
  void release_inputs() {
    hdr_ = nullptr;
    for (auto &in : inputs_) {
      // The symbols, hashes and contents are memory of the test, not of the file. They are taken
      // back before inputs_ frees them, and the memory flag goes with the contents.
      zaf_elf_data(in->file)->symtab_header.contents = nullptr;
      zaf_elf_data(in->file)->symbol_hashes = nullptr;
      in->section->contents = nullptr;
      in->section->flags &= ~ZAF_SECT_MEMORY;
    }
    inputs_.clear();
  }
  void TearDown() override {
    // Must come before the base teardown, which closes the files.
    release_inputs();
    zt::elflink_fixture::TearDown();
  }

  static inline std::set<uint64_t> deleted_;
  std::vector<elf_link_sym *> globals_;  // the inputs' global symbols, from index 2
  zaf_link_callbacks callbacks_{};
  zaf_sect *eh_out_ = nullptr;
  eh_frame_hdr_state *hdr_ = nullptr;
  std::vector<std::unique_ptr<input>> inputs_;
};

// A CIE, two FDEs and a terminator: the base of the damaged variants.
eh_bytes sample() {
  // The CIE is at 0, the FDEs at 20 and 40 and the terminator at 60, 64 bytes in all. The tests'
  // fixed byte positions rely on this layout.
  eh_bytes b;
  const uint32_t cie = b.cie("zR");
  b.fde(cie, 0x10);
  b.fde(cie, 0x20);
  b.terminator();
  return b;
}

TEST_F(eh_frame_test, ParseAcceptsCleanSectionsAndRefusesDamagedOnes) {
  struct parse_case {
    const char *what;
    void (*damage)(eh_bytes &);
    bool ok;
  };
  // Byte 8 is the version, byte 10 the 'R' of the string and byte 17 the first CFA instruction.
  // Bytes 24 and 25 belong to the first FDE's CIE pointer, where 0xfff0 reaches back beyond the
  // start of the section. Byte 20 is that FDE's length: 0x40 would end it at 20 + 4 + 64 = 88,
  // past the 64 bytes there are. A second terminator is harmless, but other data after one is not.
  const parse_case cases[] = {
      {"clean", [](eh_bytes &) {}, true},
      {"double terminator", [](eh_bytes &b) { b.terminator(); }, true},
      {"terminator then data", [](eh_bytes &b) { b.word(7); }, false},
      {"terminator before data",
       [](eh_bytes &b) {
         b.data.insert(b.data.begin(), 4, 0);
         for (uint64_t &o : b.reloc_offsets) o += 4;
       },
       false},
      {"version 2", [](eh_bytes &b) { b.data[8] = 2; }, false},
      {"letter X", [](eh_bytes &b) { b.data[10] = 'X'; }, false},
      {"bad CFA op", [](eh_bytes &b) { b.data[17] = 0x3f; }, false},
      {"64-bit length", [](eh_bytes &b) { std::memset(b.data.data(), 0xff, 4); }, false},
      {"unrelocated initial location", [](eh_bytes &b) { b.reloc_offsets.erase(b.reloc_offsets.begin()); }, false},
      {"FDE naming a CIE past its own offset",
       [](eh_bytes &b) {
         b.data[24] = 0xf0;
         b.data[25] = 0xff;
       },
       false},
      {"record past the end", [](eh_bytes &b) { b.data[20] = 0x40; }, false},
  };
  for (const parse_case &c : cases) {
    SCOPED_TRACE(c.what);
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    recorded_messages.clear();
    eh_bytes b = sample();
    c.damage(b);
    input &in = add_input(b);
    scan(in);
    // A refused section keeps no kind and no record table and is then treated as plain data, while
    // the whole link gives up the header's table.
    EXPECT_EQ(in.section->info_kind, c.ok ? ELF_KIND_EH_FRAME : 0u);
    EXPECT_EQ(hdr_->dwarf.table, c.ok);
    if (c.ok) {
      EXPECT_TRUE(recorded_messages.empty());
      // The CIE, two FDEs and the terminator; a second terminator may add to them.
      EXPECT_GE(table(in)->count, 4u);
    } else {
      EXPECT_EQ(recorded_messages, std::vector<std::string>{parse_error(in.file)});
      EXPECT_EQ(table(in), nullptr);
    }
  }
}

std::vector<uint64_t> marked_offsets;
// Stands in for the marking hook: it notes which relocation it was called for and returns null, so
// there is no further section to follow.
zaf_sect *record_mark(zaf_sect *, zaf_link_params *, elf_rel_rec *reloc, elf_link_sym *, elf_sym_rec *) {
  marked_offsets.push_back(reloc->offset);
  return nullptr;
}

TEST_F(eh_frame_test, GcFollowsTheFdesOfAKeptCodeSection) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  const eh_bytes b = sample();
  input &in = add_input(b);
  scan(in);
  ASSERT_EQ(in.section->info_kind, ELF_KIND_EH_FRAME);
  eh_frame_entry_rec *entries = table(in)->entries;
  // Both FDEs describe .text; the second FDE's CIE is marked once.
  entries[1].u.fde.next_for_section = &entries[2];
  // The list is put together by hand here, because the relocations name a local symbol and the
  // test is about following the list, not making it.
  zaf_elf_section_data(text_)->eh_frame_data = &entries[1];
  marked_offsets.clear();
  EXPECT_TRUE(_zaf_elf_eh_frame_gc_mark_fdes(&params_, text_, in.section, record_mark, &in.cookie));
  // One mark for each FDE's initial location, in list order. The CIE has no personality pointer
  // and adds none.
  EXPECT_EQ(marked_offsets, (std::vector<uint64_t>{entries[1].offset + 8u, entries[2].offset + 8u}));
  EXPECT_TRUE(entries[0].u.cie.gc_mark);
  // Takes away the pointer into the record table before the inputs are released.
  zaf_elf_section_data(text_)->eh_frame_data = nullptr;
}

// The FDEs of a section join their code section's list only when the whole
// section parsed: a list must not point into a table that was dropped.
TEST_F(eh_frame_test, OnlyACleanParseListsFdesOnTheirCode) {
  // The global symbol is defined in .text, so a clean scan can tell which code the FDEs describe.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "clean");
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    elf_link_sym *function = entry("function");
    ASSERT_NE(function, nullptr);
    elf_link_kind(function) = ZAF_LINK_ENTRY_DEFINED;
    function->u.def.section = text_;
    // The first global, which the relocations reach as symbol index 2.
    globals_ = {function};
    eh_bytes b = sample();
    b.fde_symbol = 2;
    // In the 64-byte sample this is byte 56, inside the FDE at 40. The FDE at 20 has parsed by
    // then, so an eager scan would already have listed it.
    if (damaged) b.data[b.data.size() - 8] = 0x3f;  // the last FDE's instructions
    input &in = add_input(b);
    scan(in);
    EXPECT_EQ(in.section->info_kind, damaged ? 0u : ELF_KIND_EH_FRAME);
    EXPECT_EQ(zaf_elf_section_data(text_)->eh_frame_data != nullptr, !damaged);
    zaf_elf_section_data(text_)->eh_frame_data = nullptr;
  }
}

TEST_F(eh_frame_test, ZeroRangeFdeIsReportedAndDropped) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  eh_bytes b;
  const uint32_t cie = b.cie("zR");
  // At 20, with the kept FDE at 40. Once the empty one is gone, the kept one moves to 20.
  const uint32_t empty = b.fde(cie, 0);
  const uint32_t kept = b.fde(cie, 0x20);
  b.terminator();
  input &in = add_input(b);
  scan(in);
  ASSERT_EQ(in.section->info_kind, ELF_KIND_EH_FRAME);
  // The unexpanded format, since the recorder ignores the arguments.
  EXPECT_EQ(info_messages, std::vector<std::string>{"discarding zero address range FDE in %pB(%pA).\n"});
  EXPECT_TRUE(trim(in));
  EXPECT_EQ(map(in, empty + 8), REMOVED);
  EXPECT_EQ(map(in, kept + 8), empty + 8);
  EXPECT_EQ(hdr_->dwarf.fde_count, 1u);
  // One record of 20 bytes goes: 64 - 20 = 44.
  EXPECT_EQ(in.section->size, b.data.size() - (kept - empty));
}

// The second input's CIE can give way to the equal one of the first, since both end up in the same
// output section.
TEST_F(eh_frame_test, IdenticalCiesOfTwoInputsMergeButLongOnesStayApart) {
  std::vector<unsigned> long_insns;
  for (int i = 0; i < 30; i++) long_insns.insert(long_insns.end(), {0x0e, 0x08});  // 60 bytes of def_cfa_offset
  struct merge_case {
    const char *what;
    std::vector<unsigned> insns;
    bool merged;
  };
  const merge_case cases[] = {
      {"short", {0x0c, 0x0d, 0x00}, true},
      {"trailing nops cut", {0x0c, 0x0d, 0x00, 0, 0, 0, 0, 0}, true},
      {"60 instruction bytes", long_insns, false},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.what);
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    eh_bytes first, second;
    first.fde(first.cie("zR", c.insns), 0x10);
    second.fde(second.cie("zR", c.insns), 0x20);
    input &a = add_input(first);
    input &b = add_input(second);
    // Both are scanned first, then trimmed in link order, so it is the first input's CIE that
    // stays.
    scan(a);
    scan(b);
    ASSERT_EQ(b.section->info_kind, ELF_KIND_EH_FRAME);
    (void)trim(a);
    // The trim reports whether it changed the section, and losing its CIE is the only change
    // possible here.
    EXPECT_EQ(trim(b), c.merged);
    eh_frame_entry_rec *b_cie = &table(b)->entries[0];
    eh_frame_entry_rec *b_fde = &table(b)->entries[1];
    EXPECT_EQ(b_cie->removed != 0, c.merged);
    // After a merge the FDE refers to a record in the other section's table, so that table must
    // live as long as this one is used.
    EXPECT_EQ(b_fde->u.fde.cie, c.merged ? &table(a)->entries[0] : b_cie);
    EXPECT_EQ(map(b, 0), c.merged ? REMOVED : 0);
    // The CIE is all there is before the FDE, so the FDE's offset is the size saved: 40 - 20 = 20
    // in the short case.
    EXPECT_EQ(b.section->size, c.merged ? b.section->raw_size - b_fde->offset : b.section->raw_size);
  }
}

TEST_F(eh_frame_test, ACieWithoutMemoryForItsCopyStaysUnmerged) {
  // Each allocation of the second input's edit fails in turn: the edit
  // either merges the CIE or keeps it, and never leaves a half-made entry.
  for (unsigned countdown = 1; countdown <= 12; countdown++) {
    SCOPED_TRACE(countdown);
    begin(ZAF_LINK_FIXED_EXECUTABLE);
    eh_bytes first, second;
    first.fde(first.cie("zR", {0x0c, 0x0d, 0x00}), 0x10);
    second.fde(second.cie("zR", {0x0c, 0x0d, 0x00}), 0x20);
    input &a = add_input(first);
    input &b = add_input(second);
    scan(a);
    scan(b);
    // Armed only after both scans, so the failure hits the trims and not the parsing.
    _zaf_fail_heap_allocation(countdown);
    (void)trim(a);
    (void)trim(b);
    // Disarmed before the checks, which allocate memory themselves.
    _zaf_fail_heap_allocation(0);
    // Without a record table there are no entries to look at.
    if (b.section->info_kind != ELF_KIND_EH_FRAME) continue;
    eh_frame_entry_rec *b_cie = &table(b)->entries[0];
    eh_frame_entry_rec *b_fde = &table(b)->entries[1];
    // Whichever way it went, the FDE's CIE must be one that is written: the first input's if its
    // own was removed, otherwise its own.
    EXPECT_EQ(b_fde->u.fde.cie, b_cie->removed ? &table(a)->entries[0] : b_cie);
  }
}

// Equal bytes are not enough: the personality field is 0 in both CIEs, and only the relocation's
// symbol tells the routines apart.
TEST_F(eh_frame_test, CiesMergeOnlyWithTheSamePersonality) {
  struct personality_case {
    const char *what;
    uint32_t kind;
    uint32_t second;  // the second input's personality: symbol index 2 or 3
    bool merged;
    bool relative;  // the personality pointer needs no relocation
    // Extra bytes in the code alignment. The pointer lies at 18 without them and at 318 with 300,
    // too far for an offset held in one byte.
    unsigned padding = 0;
  };
  const personality_case cases[] = {
      {"same routine", ZAF_LINK_FIXED_EXECUTABLE, 2, true, false},
      {"other routine", ZAF_LINK_FIXED_EXECUTABLE, 3, false, false},
      {"same routine, position-independent", ZAF_LINK_PIE, 2, true, true},
      // The pointer lies more than 255 bytes into the CIE.
      {"long code alignment, position-independent", ZAF_LINK_PIE, 2, true, true, 300},
  };
  for (const personality_case &c : cases) {
    SCOPED_TRACE(c.what);
    begin(c.kind);
    // The symbols of the last round went with its link table. The new ones take index 2 for pers_a
    // and 3 for pers_b.
    globals_.clear();
    for (const char *name : {"pers_a", "pers_b"}) {
      elf_link_sym *e = entry(name);
      ASSERT_NE(e, nullptr);
      elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
      e->u.def.section = text_;
      // Marks the symbol as defined by a regular object of this link.
      e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
      globals_.push_back(e);
    }
    eh_bytes first, second;
    first.fde(first.personality_cie(2, c.padding), 0x10);
    second.fde(second.personality_cie(c.second, c.padding), 0x20);
    input &a = add_input(first);
    input &b = add_input(second);
    scan(a);
    scan(b);
    ASSERT_EQ(b.section->info_kind, ELF_KIND_EH_FRAME);
    (void)trim(a);
    (void)trim(b);
    const uint64_t pointer = first.personality_relocs[0].first;
    // An unmerged CIE is the first record of its section, so nothing before it goes away and its
    // offsets stay the same.
    EXPECT_EQ(map(b, pointer), c.merged ? REMOVED : pointer);
    // In a position-independent output the absolute pointer becomes pc-relative, so the surviving
    // copy needs no relocation at run time.
    EXPECT_EQ(map(a, pointer), c.relative ? NO_RELOC : pointer);
    EXPECT_EQ(table(a)->entries[0].u.cie.personality_pcrel != 0, c.relative);
  }
}

// The dropped FDE is at 20, the next at 40 and the terminator at 60; everything from 40 on moves
// back by 20.
TEST_F(eh_frame_test, FdeOfDeletedCodeGoesAndASymbolOnItMovesOn) {
  begin(ZAF_LINK_FIXED_EXECUTABLE);
  eh_bytes b;
  const uint32_t cie = b.cie("zR");
  const uint32_t gone = b.fde(cie, 0x10);
  const uint32_t next = b.fde(cie, 0x20);
  b.terminator();
  // A local (no type) on the dropped FDE and one on the next.
  input &in = add_input(b, {elf_sym_rec{gone + 4, 0, 0, 0, 0, 0, 5}, elf_sym_rec{next + 8, 0, 0, 0, 0, 0, 5}});
  scan(in);
  // Code is given as deleted by the offset of the relocation on the FDE's initial location, here
  // 28.
  EXPECT_TRUE(trim(in, {gone + 8}));
  EXPECT_EQ(map(in, gone + 8), REMOVED);
  EXPECT_EQ(map(in, next + 8), gone + 8);
  // The writer's offset mapping goes through the edit.
  EXPECT_EQ(zaf_elf_output_offset(out_, &params_, in.section, gone + 8), REMOVED);
  EXPECT_EQ(zaf_elf_output_offset(out_, &params_, in.section, next + 8), gone + 8);
  const uint64_t terminator = b.data.size() - 4;
  EXPECT_EQ(map(in, terminator), terminator - (next - gone));
  // It pointed to 24, inside the dropped record, and is moved to 20, where the next kept record
  // now starts. The added locals have indices 2 and 3, behind the two fixed ones.
  EXPECT_EQ(in.locals[2].value, gone);
  EXPECT_EQ(in.locals[3].value, gone + 8);
  // A global defined there moves the same way.
  elf_link_sym *global = entry("on_fde");
  elf_link_kind(global) = ZAF_LINK_ENTRY_DEFINED;
  global->u.def.section = in.section;
  global->u.def.value = next + 8;
  // Globals are not moved by the trim itself: each is adjusted by a call of its own, which finds
  // the edit through the symbol's section.
  EXPECT_TRUE(_zaf_elf_eh_frame_adjust_global_sym(global, nullptr));
  EXPECT_EQ(global->u.def.value, gone + 8);
  EXPECT_EQ(in.section->size, b.data.size() - (next - gone));
  EXPECT_EQ(in.section->raw_size, b.data.size());
  // Offsets past the old end move with the end.
  EXPECT_EQ(map(in, b.data.size()), in.section->size);
}

// The CIE has no augmentation, so its FDEs hold absolute addresses, which a shared output would
// have to relocate at load time. The trim plans the change to relative ones, and the emit step
// carries it out.
TEST_F(eh_frame_test, PicOutputWithAbsoluteEncodingsGainsZAndR) {
  begin(ZAF_LINK_SHARED);
  eh_bytes b;
  const uint32_t cie = b.cie("");
  const uint32_t fde = b.fde(cie, 0x10, false);
  input &in = add_input(b);
  scan(in);
  ASSERT_EQ(in.section->info_kind, ELF_KIND_EH_FRAME);
  EXPECT_TRUE(trim(in));
  const eh_frame_entry_rec &c = table(in)->entries[0];
  const eh_frame_entry_rec &f = table(in)->entries[1];
  EXPECT_TRUE(c.add_augmentation_size && c.u.cie.add_fde_encoding && c.make_relative);
  EXPECT_TRUE(f.add_augmentation_size && f.make_relative);
  EXPECT_EQ(f.new_offset, c.size + 4);  // 'z', 'R' and their two data bytes
  // The CIE grows from 16 to 20 and the FDE from 20 to 21; the total of 41 is rounded up to 44.
  EXPECT_EQ(in.section->size, (c.size + 4 + f.size + 1 + 3) / 4 * 4);
  // The location is relative after the change and needs no run-time relocation.
  EXPECT_EQ(map(in, fde + 8), NO_RELOC);
  EXPECT_TRUE(hdr_->dwarf.table);
  EXPECT_TRUE(recorded_messages.empty());

  // Written: 'z' and 'R' with their data bytes in the CIE, an empty
  // augmentation in the FDE, the lengths and the CIE pointer rewritten.
  std::vector<unsigned char> written(64, 0xee);
  // Lets the output section take its bytes straight into the test's buffer, which is larger than
  // the 44 bytes expected.
  eh_out_->flags |= ZAF_SECT_CONTENTS;
  eh_out_->contents = written.data();
  eh_out_->size = written.size();
  std::vector<unsigned char> contents(in.bytes);
  ASSERT_TRUE(_zaf_elf_eh_frame_emit_section(out_, &params_, in.section, contents.data()));
  // The buffer is a local of the test, so the section must not keep it until the file is closed.
  eh_out_->contents = nullptr;
  // The CIE's length goes from 12 to 16 and the FDE's from 16 to 20. The FDE now starts at 20, so
  // its CIE pointer, at 24, becomes 0x18. No relocation was applied to the input, and the location
  // stays 0.
  const std::vector<unsigned char> expected = {
      0x10, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7c, 14, 1, 0x1b, 0x0c, 0x0d, 0x00,     // CIE
      0x14, 0, 0, 0, 0x18, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0x0e, 0x08, 0, 0, 0, 0, 0,  // FDE
  };
  EXPECT_EQ(std::vector<unsigned char>(written.begin(), written.begin() + expected.size()), expected);
}

TEST_F(eh_frame_test, AbsoluteFdeEncodingInPicOutputWarnsTenTimesThenOnce) {
  // Runs in a child process because the count of warnings goes on from one link to the next: used
  // here, it would be used up for other tests, and the reverse. The child prints its messages to
  // stderr, where the pattern can check them. Of 12 sections, the first ten are named, the
  // eleventh brings the closing notice and the twelfth nothing. The final [0] shows that even the
  // silent one loses its table.
  EXPECT_EXIT(
      {
        begin(ZAF_LINK_SHARED);
        for (int i = 0; i < 12; i++) {
          eh_bytes b;
          // An aligned FDE encoding, which no table can hold.
          const uint32_t cie = b.cie("zR");
          // The FDE encoding byte of a "zR" CIE, the last of its augmentation data.
          b.data[cie + 16] = DW_EH_PE_aligned;
          b.fde(cie, 0x10);
          input &in = add_input(b);
          scan(in);
          (void)trim(in);
        }
        std::string joined;
        for (const std::string &m : recorded_messages) joined += m + "\n";
        fprintf(stderr, "%s[%d]", joined.c_str(), hdr_->dwarf.table ? 1 : 0);
        exit(0);
      },
      testing::ExitedWithCode(0),
      "^(FDE encoding in [^\n]*\\(\\.eh_frame\\) prevents \\.eh_frame_hdr table being created\n){10}"
      "further warnings about FDE encoding preventing \\.eh_frame_hdr generation dropped\n\\[0\\]$");
}

}  // namespace

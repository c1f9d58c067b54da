// ARM GOT, TLS and function-descriptor relocations, and the dynamic path of
// data relocations in position-independent and FDPIC outputs, one
// relocation at a time against link tables built here.  Slots, fields and
// records are checked with this file's own decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr uint64_t text_address = 0x8000;  // of the output .text
constexpr uint64_t text_offset = 0x100;    // of the input section in it
constexpr uint64_t place = 0x10;
// The run-time address of the word at offset place, 0x8000 + 0x100 + 0x10 = 0x8110. Each expected
// PC-relative value below subtracts it.
constexpr uint64_t P = text_address + text_offset + place;
constexpr uint64_t got_address = 0x20000;  // of the output section holding .got
// Being nonzero, it tells an offset from the output section apart from an offset within .got. Slot
// 4 is 0xc from the output section, and that is what the GOT-offset relocations are expected to
// store.
constexpr uint64_t got_offset = 0x8;       // of .got in it
constexpr uint64_t gotplt_address = 0x21000;
constexpr uint64_t plt_address = 0x7000;
constexpr uint64_t tls_address = 0x30000;

// One dynamic relocation record as stored (REL: offset, info).
struct record {
  // The info word is symbol index << 8 | type, so 5 << 8 | 21 is a type 21 record against dynamic
  // symbol 5. There is no addend field; the addend stays in the relocated word.
  uint32_t offset, info;
  bool operator==(const record &) const = default;
};

// Assertion reports go to zt::recorded_assertions while it lives.
struct assertion_recorder {
  // The initializer installs the recording handler and keeps the one it replaced, which the
  // destructor puts back. Two recorders must therefore nest, or the wrong handler is restored.
  zaf_assert_handler previous = zaf_set_assert_handler(zt::record_assertion);
  ~assertion_recorder() { zaf_set_assert_handler(previous); }
};

// Fixture for relocating single words by hand. A test calls start() for a fresh link, presets slot
// offsets on symbols or through locals(), stores the addend with put_word(), then calls apply()
// and decodes the text contents, the GOT words and the relocation records. start() must come
// first, since it creates everything the other helpers write into.
class ArmGot : public zt::link_test {
 protected:

  // A linker-made section of the output with zeroed contents, placed at
  // offset in an output section at address.
  zaf_sect *made(const char *name, uint64_t address, uint64_t offset, uint64_t size) {
    // The output section is named by prefixing "out", as in "out.got" for ".got". Both sections
    // and the zeroed bytes are taken from the output object, so a pointer returned here must not
    // be used after the next start().
    zaf_sect *out_section = zaf_new_section_flags(out.get(), (std::string("out") + name).c_str(), ZAF_SECT_ALLOC);
    zaf_sect *s = zaf_new_section_flags(out.get(), name, ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
    EXPECT_TRUE(out_section && s);
    out_section->vma = address;
    s->output_section = out_section;
    s->output_offset = offset;
    s->size = size;
    s->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(out.get(), size));
    return s;
  }

  // A fresh link of the given kind and vector.
  void start(unsigned kind, const char *vector = "elf32-littlearm") {
    // A test may start several links in a row, so the state of the last one goes first: the base
    // fixture's, the assertion handler and list, and the input object. Presets made on table,
    // symbols or locals do not carry over and must be made again.
    zt::link_test::reset();
    recorder_.reset();
    recorder_.emplace();
    zt::recorded_assertions.clear();
    in_.reset();
    out = zt::new_output_object(dir, "out.o", vector);
    in_ = zt::new_output_object(dir, "in.o", vector);
    ASSERT_TRUE(out && in_);
    params.output = out.get();
    params.output_kind = kind;
    params.symtab = out->target->new_link_table(out.get());
    // The target creates the table through the generic interface. This gives the ARM view of the
    // same table, through which tests preset slots and sizes.
    table = elf32_arm_link_table(params.symtab);
    ASSERT_TRUE(table);
    ASSERT_TRUE(zaf_elf_add_obj_attr_int(out.get(), OBJ_ATTR_PROC, 6, 10));
    zaf_sect *out_text = zaf_new_section_flags(out.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
    text = zaf_new_section_flags(in_.get(), ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS);
    target = zaf_new_section_flags(in_.get(), ".data", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
    ASSERT_TRUE(out_text && text && target);
    out_text->vma = text_address;
    // The relocated section lands at 0x8100 and the target section at 0x8000 + 0x1000 = 0x9000,
    // which is why 0x9000 is the usual symbol value below. Their size of 0x40 matches the contents
    // buffer.
    for (auto [s, offset] : {std::pair{text, text_offset}, std::pair{target, uint64_t{0x1000}}}) {
      s->output_section = out_text;
      s->output_offset = offset;
      s->size = 0x40;
    }
    contents.assign(0x40, 0);
    // The sizes bound what can be written. The GOT has 16 words, .rel.got has 0x40 / 8 = 8 records
    // and .rel.plt has 2; tests of full or missing room depend on these numbers.
    table->got = made(".got", got_address, got_offset, 0x40);
    table->got_plt = made(".got.plt", gotplt_address, 0, 0x40);
    table->rel_got = made(".rel.got", 0x1000, 0, 0x40);
    table->rel_plt = made(".rel.plt", 0x1100, 0, 0x10);
    table->plt = made(".plt", plt_address, 0, 0x40);
  }

  // A shared-library link with dynamic sections whose .text has a
  // dynamic relocation section of the given size; that section.
  zaf_sect *start_library_with_text_relocs(uint64_t size) {
    start(ZAF_LINK_SHARED);
    table->dynamic_sections_created = true;
    table->dynobj = out.get();
    zaf_sect *rel_text = made(".rel.text", 0x1200, 0, size);
    // Attaching the section to the input .text beforehand gives data relocations their place for
    // records. The size fixes how many fit at 8 bytes each: 0x20 holds four, 8 holds one.
    zaf_elf_section_data(text)->dynamic_reloc_section = rel_text;
    return rel_text;
  }

  // Local symbols of the input: count entries in every per-file array.
  void locals(uint64_t count) {
    // The input's data only borrows pointers into the fixture's vectors. Call this after start(),
    // which replaces the input, and afterwards change the vectors only in ways that keep their
    // storage, such as assigning the same count again.
    elf_file_data *data = zaf_elf_data(in_.get());
    elf32_arm_file_data *arm = elf32_arm_data(in_.get());
    ASSERT_TRUE(data && arm);
    // The starting values mean that nothing was allotted: -1 for a GOT slot and UINT64_MAX for a
    // descriptor. A test then overwrites just the entries it needs.
    local_got.assign(count, -1);
    local_desc.assign(count, UINT64_MAX);
    local_tls.assign(count, 0);
    local_fdpic.assign(count, elf32_arm_fdpic_local_counts{0, 0, -1});
    data->local_got_refcounts = local_got.data();
    arm->local_tlsdesc_got_offsets = local_desc.data();
    arm->local_tls_types = local_tls.data();
    arm->local_fdpic_counts = local_fdpic.data();
    arm->local_symbol_count = count;
  }

  elf32_arm_link_sym *global(const char *name, uint8_t kind = ZAF_LINK_ENTRY_DEFINED) {
    auto *e = static_cast<elf32_arm_link_sym *>(zaf_link_sym_find(params.symtab, name, true, true, false));
    EXPECT_TRUE(e);
    // The qualified name selects the base class's link-entry kind. Plain e->type is a different
    // member, the ELF symbol type, which the TLS tests set to STT_TLS.
    e->zaf_link_sym::type = kind;
    if (kind == ZAF_LINK_ENTRY_DEFINED) {
      // A defined symbol lives in the target section and counts as defined by a regular object.
      // Other kinds get neither, so with a dynamic index they stand for symbols that the loader
      // resolves.
      e->u.def.section = target;
      e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    }
    return e;
  }

  zaf_reloc_status apply(uint32_t type, uint64_t S, elf32_arm_link_sym *entry = nullptr, uint64_t index = 1,
                         int sym_type = STT_OBJECT, int branch = ARM_BRANCH_ARM, uint64_t offset = place) {
    // The record's addend is 0 because these are REL relocations, whose addend is read from the
    // contents; tests store it with put_word() first. Index 2 with type 96 gives info 0x260.
    elf_rel_rec rel{offset, index << 8 | type, 0};
    // Starting from true lets a later check for false prove that the relocation itself cleared the
    // flag. Likewise a non-null message can only come from this call.
    unresolved = true;
    message = nullptr;
    return elf32_arm_final_link_relocate(elf32_arm_reloc_desc(type), in_.get(), out.get(), text, contents.data(),
                                         &rel, S, &params, target, "x", sym_type, branch, entry, &unresolved,
                                         &message);
  }

  // The top byte is widened to unsigned before the shift, so a byte of 0x80 or more does not run
  // into the sign bit of int.
  static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
  uint32_t word(uint64_t at) const { return le32(contents.data() + at); }
  void put_word(uint64_t at, uint32_t w) {
    for (int i = 0; i < 4; i++) contents[at + i] = static_cast<unsigned char>(w >> (8 * i));
  }
  // A 32-bit Thumb instruction is two little-endian halfwords with the leading one at the lower
  // address, so it is stored with two calls and not with put_word().
  void put_half(uint64_t at, uint32_t h) {
    contents[at] = static_cast<unsigned char>(h);
    contents[at + 1] = static_cast<unsigned char>(h >> 8);
  }
  uint32_t half(uint64_t at) const { return contents[at] | contents[at + 1] << 8; }
  static uint32_t slot(const zaf_sect *s, uint64_t at) { return le32(s->contents + at); }
  static std::vector<record> records(const zaf_sect *s) {
    std::vector<record> all;
    // The scan covers the whole section and not just the counted records, so a stray write shows
    // up too. Records with info 0 are skipped as unused, which means a gap before a record is not
    // visible in the result.
    for (uint64_t at = 0; at + 8 <= s->size; at += 8)
      if (le32(s->contents + at + 4) != 0) all.push_back({le32(s->contents + at), le32(s->contents + at + 4)});
    return all;
  }

  // Messages, the input named "in.o".
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (std::string m : messages()) {
      // The input's path depends on the test directory, so it is replaced by a fixed name to let
      // whole messages be compared.
      if (size_t at = m.find(in_->path); at != std::string::npos) m.replace(at, strlen(in_->path), "in.o");
      all.push_back(m);
    }
    return all;
  }

  // Declared before the input object and so destroyed after it: an assertion raised while that
  // object is torn down still reaches the recorder.
  std::optional<assertion_recorder> recorder_;
  zt::file_ptr in_;
  elf32_arm_link_symtab *table = nullptr;
  zaf_sect *text = nullptr, *target = nullptr;
  bytes contents;
  std::vector<int64_t> local_got;
  std::vector<uint64_t> local_desc;
  std::vector<uint8_t> local_tls;
  std::vector<elf32_arm_fdpic_local_counts> local_fdpic;
  bool unresolved = true;
  const char *message = nullptr;
};

constexpr uint32_t R_ARM_ABS32 = 2, R_ARM_REL32 = 3, R_ARM_XPC25 = 15, R_ARM_GOTOFF32 = 24, R_ARM_BASE_PREL = 25, R_ARM_GOT_BREL = 26,
                   R_ARM_PC24 = 1, R_ARM_PREL31 = 42, R_ARM_TARGET2 = 41, R_ARM_TLS_GOTDESC = 90,
                   R_ARM_GOT_PREL = 96, R_ARM_TLS_GD32 = 104, R_ARM_TLS_LDM32 = 105, R_ARM_TLS_LDO32 = 106,
                   R_ARM_TLS_IE32 = 107, R_ARM_TLS_LE32 = 108, R_ARM_GOTFUNCDESC = 161,
                   R_ARM_GOTOFFFUNCDESC = 162, R_ARM_FUNCDESC = 163, R_ARM_TLS_GD32_FDPIC = 165,
                   R_ARM_TLS_LDM32_FDPIC = 166, R_ARM_TLS_IE32_FDPIC = 167;

// A TLS output section at tls_address aligned to 2^power.
zaf_sect *tls_segment(zaf_file *out, unsigned power) {
  zaf_sect *tls = zaf_new_section_flags(out, ".tdata", ZAF_SECT_ALLOC | ZAF_SECT_TLS);
  tls->vma = tls_address;
  // The alignment matters to thread-pointer offsets. The 8-byte control block before the segment
  // is rounded up to it, giving 16 for power 4 and 8 for powers 2 and 3.
  tls->align_power = power;
  return tls;
}

// ---- GOT slots ------------------------------------------------------------------------------

TEST_F(ArmGot, GotSlotOfAPreemptibleGlobalIsMadeOnce) {
  start(ZAF_LINK_SHARED);
  table->dynamic_sections_created = true;
  elf32_arm_link_sym *e = global("g", ZAF_LINK_ENTRY_UNDEFINED);
  // An undefined symbol with a dynamic index in a library is left to the loader, so the slot's own
  // word must stay 0.
  e->dyn_index = 5;
  e->got = 4;
  for (uint64_t at : {uint64_t{0}, uint64_t{8}}) {
    put_word(at, 0);
    EXPECT_EQ(apply(R_ARM_GOT_BREL, 0, e, 1, STT_OBJECT, ARM_BRANCH_ARM, at), ZAF_RELOC_ST_OK);
    EXPECT_EQ(word(at), got_offset + 4);  // from the start of the GOT's output section
    EXPECT_FALSE(unresolved);
  }
  // Slot offsets are multiples of four, which leaves bit 0 free as the "already written" mark: 4
  // becomes 5. Users of the offset must mask that bit, as the second pass shows by still giving
  // 0xc.
  EXPECT_EQ(e->got, 5);  // written once
  EXPECT_EQ(slot(table->got, 4), 0u);
}

TEST_F(ArmGot, GotSlotOfALocalHoldsItsValue) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  locals(4);
  local_got[2] = 8;
  // The value already carries the Thumb bit, and setting it again must not change it. The stored
  // distance is 0x20000 + 8 + 8 - 0x8110 = 0x17f00.
  EXPECT_EQ(apply(R_ARM_GOT_PREL, 0x9001, nullptr, 2, STT_FUNC, ARM_BRANCH_THUMB), ZAF_RELOC_ST_OK);
  EXPECT_EQ(slot(table->got, 8), 0x9001u | 1);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 8 - P));
  EXPECT_EQ(local_got[2], 9);
  EXPECT_TRUE(records(table->rel_got).empty());
}

// R_ARM_TARGET2 configured as R_ARM_GOT_PREL ("got-rel").
TEST_F(ArmGot, Target2GotRelGoesThroughTheGot) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  // The table setting replaces the relocation's type before it is applied, so the word gets the
  // slot's distance, 0x20014 - 0x8110 = 0x17f04, and not that of the symbol.
  table->target2_reloc = R_ARM_GOT_PREL;
  elf32_arm_link_sym *e = global("typeinfo");
  e->got = 12;
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TARGET2, 0x9100, e), ZAF_RELOC_ST_OK);
  EXPECT_EQ(slot(table->got, 12), 0x9100u);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 12 - P));
}

TEST_F(ArmGot, GotRelativeRows) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  put_word(place, 4);
  EXPECT_EQ(apply(R_ARM_GOTOFF32, 0x9000, nullptr, 1, STT_FUNC, ARM_BRANCH_THUMB), ZAF_RELOC_ST_OK);
  // The GOT origin is the start of the output section and not of .got within it. The result is
  // (0x9000 | 1) + 4 - 0x20000, which wraps to 0xfffe9005 in 32 bits.
  EXPECT_EQ(word(place), static_cast<uint32_t>(0x9001 + 4 - got_address));
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_BASE_PREL, 0x9000), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address - P));
  EXPECT_FALSE(unresolved);
}

// A slot that sizing never gave, or a GOT of no room: reported, nothing
// written.
TEST_F(ArmGot, MissingSlotsWriteNothing) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  elf32_arm_link_sym *e = global("g");
  // An offset of -1 means that no slot was allotted. Each refusal below must add exactly one
  // assertion report, and the 0x1234 in the text shows whether anything was stored.
  e->got = -1;
  put_word(place, 0x1234);
  EXPECT_EQ(apply(R_ARM_GOT_BREL, 0x9000, e), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
  // The GOT is 0x40 bytes long, so this is the first offset past its end. It must also stay
  // unmarked: 0x40 and not 0x41.
  e->got = 0x40;  // past the section
  EXPECT_EQ(apply(R_ARM_GOT_BREL, 0x9000, e), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 2u);
  EXPECT_EQ(word(place), 0x1234u);
  EXPECT_EQ(e->got, 0x40);
  // A local symbol of a file without local GOT offsets; a TLS pair that
  // sizing never gave.
  EXPECT_EQ(apply(R_ARM_GOT_BREL, 0x9000, nullptr, 1), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 3u);
  e->tls_type = ARM_GOT_TLS_GD;
  e->got = -1;
  EXPECT_EQ(apply(R_ARM_TLS_GD32, 0x9000, e), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 4u);
  // With no GOT section even slot 0, otherwise a valid offset, has nowhere to be written.
  table->got = nullptr;
  e->tls_type = ARM_GOT_TLS_IE;
  e->got = 0;
  EXPECT_EQ(apply(R_ARM_TLS_IE32, 0x9000, e), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 5u);
  EXPECT_EQ(word(place), 0x1234u);
  EXPECT_TRUE(records(table->rel_got).empty());
}

// A GOT-slot relocation of a symbol whose slots are TLS ones (a
// descriptor alone has GOT offset -2), or whose record finds .rel.got
// full, is refused after the report, nothing written.
TEST_F(ArmGot, GotRelocationsFindingNoPlainSlotAreRefused) {
  start(ZAF_LINK_SHARED);
  table->dynamic_sections_created = true;
  elf32_arm_link_sym *e = global("t", ZAF_LINK_ENTRY_UNDEFINED);
  e->dyn_index = 5;
  put_word(place, 0x1234);
  struct row {
    uint8_t kind;
    int64_t got;
  };
  size_t reports = 0;
  for (const row r : {row{ARM_GOT_TLS_GD, 0}, row{ARM_GOT_TLS_IE, 4}, row{ARM_GOT_TLS_GDESC, -2}}) {
    SCOPED_TRACE(int{r.kind});
    e->tls_type = r.kind;
    e->got = r.got;
    EXPECT_EQ(apply(R_ARM_GOT_BREL, 0, e), ZAF_RELOC_ST_NOT_SUPPORTED);
    EXPECT_EQ(zt::recorded_assertions.size(), ++reports);
  }
  e->tls_type = ARM_GOT_NORMAL;
  e->got = 0;
  // All 8 records of .rel.got count as used. The symbol is dynamic, so its slot needs a record and
  // the relocation cannot be completed.
  table->rel_got->reloc_count = 0x40 / 8;
  EXPECT_EQ(apply(R_ARM_GOT_BREL, 0, e), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), ++reports);
  // The mark must not be set when the record fails, or a later relocation of the same symbol would
  // take the slot as done.
  EXPECT_EQ(e->got, 0);  // not marked written
  EXPECT_EQ(word(place), 0x1234u);
  EXPECT_TRUE(records(table->rel_got).empty());
}

// ---- TLS ---------------------------------------------------------------------------------------

TEST_F(ArmGot, LocalExecAndLocalDynamicOffsets) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  table->tls_sec = tls_segment(out.get(), 4);
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_LE32, tls_address + 0x24), ZAF_RELOC_ST_OK);
  // The offset from the thread pointer is 0x24 into the segment plus the 8-byte control block
  // rounded up to the segment's alignment of 16, together 0x34. The local-dynamic form below is
  // relative to the module's block, so it adds no control block, just the addend 4.
  EXPECT_EQ(word(place), 0x24u + 16);  // the control block rounded up to 16
  put_word(place, 4);
  EXPECT_EQ(apply(R_ARM_TLS_LDO32, tls_address + 0x24), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), 0x24u + 4);

  // A library's thread-pointer offset is not known at link time, so the local-exec form is refused
  // with a message and the word is left alone.
  start(ZAF_LINK_SHARED);
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_LE32, tls_address + 0x24), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(word(place), 0u);
  EXPECT_EQ(texts(), std::vector<std::string>{"in.o(.text+0x10): R_ARM_TLS_LE32 relocation not permitted in shared object"});
}

TEST_F(ArmGot, InitialExecOfALocalInAnExecutable) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  table->tls_sec = tls_segment(out.get(), 3);
  locals(3);
  local_got[1] = 0x10;
  local_tls[1] = ARM_GOT_TLS_IE;
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_IE32, tls_address + 0x30, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  // The slot itself gets the thread-pointer offset, 0x30 + 8 = 0x38. In a fixed executable this is
  // final, hence no dynamic record.
  EXPECT_EQ(slot(table->got, 0x10), 0x30u + 8);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 0x10 - P));
  EXPECT_TRUE(records(table->rel_got).empty());
  EXPECT_EQ(local_got[1], 0x11);
}

TEST_F(ArmGot, GeneralDynamicOfALocalInAnExecutable) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  table->tls_sec = tls_segment(out.get(), 2);
  locals(2);
  local_got[1] = 0x18;
  // A symbol used both ways owns three words in a row: module and offset at 0x18 and 0x1c, then
  // the initial-exec word at 0x20. The first relocation of either kind fills all of them, so the
  // second only has to compute an address.
  local_tls[1] = ARM_GOT_TLS_GD | ARM_GOT_TLS_IE;
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_GD32, tls_address + 4, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  EXPECT_EQ(slot(table->got, 0x18), 1u);  // the executable's module
  EXPECT_EQ(slot(table->got, 0x1c), 4u);
  EXPECT_EQ(slot(table->got, 0x20), 4u + 8);  // the IE word after the pair
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 0x18 - P));
  // The addend is read from the word, which still holds the first result. Without clearing it that
  // result would be added to the second one.
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_IE32, tls_address + 4, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 0x20 - P));
}

TEST_F(ArmGot, LocalDynamicModuleSlot) {
  start(ZAF_LINK_FIXED_EXECUTABLE);
  // The module slot belongs to the table and not to a symbol, so one slot serves the whole link
  // and bit 0 of this field is its written mark.
  table->tls_ldm_got = 0x28;
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_TLS_LDM32, 0), ZAF_RELOC_ST_OK);
  EXPECT_EQ(slot(table->got, 0x28), 1u);
  EXPECT_EQ(table->tls_ldm_got, 0x29);
  EXPECT_EQ(word(place), static_cast<uint32_t>(got_address + got_offset + 0x28 - P));
  // The word still holds the previous result here. The expected value of 8 + 0x28 = 0x30 shows
  // that the FDPIC form replaces the word and adds nothing from it.
  EXPECT_EQ(apply(R_ARM_TLS_LDM32_FDPIC, 0), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), got_offset + 0x28);
}

// The FDPIC forms store the slot's offset from the GOT's output section.
TEST_F(ArmGot, FdpicTlsForms) {
  start(ZAF_LINK_FIXED_EXECUTABLE, "elf32-littlearm-fdpic");
  table->tls_sec = tls_segment(out.get(), 2);
  elf32_arm_link_sym *e = global("t");
  e->type = STT_TLS;
  e->got = 0x10;
  e->tls_type = ARM_GOT_TLS_GD | ARM_GOT_TLS_IE;
  EXPECT_EQ(apply(R_ARM_TLS_GD32_FDPIC, tls_address + 8, e, 1, STT_TLS), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), got_offset + 0x10);
  EXPECT_EQ(apply(R_ARM_TLS_IE32_FDPIC, tls_address + 8, e, 1, STT_TLS), ZAF_RELOC_ST_OK);
  // The initial-exec word follows the 8-byte pair, so it is 8 + 0x10 + 8 = 0x20 from the output
  // section's start. The first result, left in the word, is not added.
  EXPECT_EQ(word(place), got_offset + 0x18);
}

TEST_F(ArmGot, DescriptorSlotAndRecord) {
  start(ZAF_LINK_SHARED);
  table->tls_sec = tls_segment(out.get(), 2);
  // Descriptors follow the PLT jump table inside .got.plt, so descriptor offset 0 lies at 8.
  // Starting the index at 1 sends the record to the second and last entry of .rel.plt.
  table->sgotplt_jump_table_size = 8;
  table->next_tls_desc_index = 1;
  locals(2);
  local_got[1] = -2;
  local_desc[1] = 0;
  local_tls[1] = ARM_GOT_TLS_GDESC;
  // ldr r0, [pc, #..]; add r0, pc, r0 at the place - 0x8.
  put_word(place - 8, 0xe08f0000);
  put_word(place, 8);
  EXPECT_EQ(apply(R_ARM_TLS_GOTDESC, tls_address + 0x14, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  const uint64_t desc_slot = gotplt_address + 8;
  EXPECT_EQ(slot(table->got_plt, 8), 0x14u);
  EXPECT_EQ(slot(table->got_plt, 12), 0u);
  EXPECT_EQ(records(table->rel_plt), (std::vector<record>{{static_cast<uint32_t>(desc_slot), 13}}));
  EXPECT_EQ(table->next_tls_desc_index, 2u);
  // The instruction found 8 bytes back is an ARM add, which calls for an adjustment of -8. The
  // field's own 8 is added again, leaving 0x21008 - 0x8110 = 0x18ef8.
  EXPECT_EQ(word(place), static_cast<uint32_t>(desc_slot - 8 - P + 8));
  // The mark is bit 0 here as well: -2 | 1 is -1.
  EXPECT_EQ(local_got[1], -1);  // marked written

  // A second descriptor finds the PLT relocation section full.
  local_got.assign(2, -2);
  put_word(place, 8);
  // The next record would be index 2, at bytes 0x10 to 0x17 of a 0x10-byte section. The refusal
  // must come before the field is changed or the descriptor is marked as written.
  EXPECT_EQ(apply(R_ARM_TLS_GOTDESC, tls_address + 0x14, nullptr, 1, STT_TLS), ZAF_RELOC_ST_NOT_SUPPORTED);
  EXPECT_EQ(zt::recorded_assertions.size(), 1u);
  EXPECT_EQ(word(place), 8u);
  EXPECT_EQ(local_got[1], -2);
}

TEST_F(ArmGot, DescriptorInstructions) {
  // Each row gives the field stored at the place and the instruction it points back to. The kind
  // of that instruction selects the adjustment; one that is not recognized, or a distance reaching
  // before the section, leaves the field as it was.
  struct row {
    const char *what;
    uint32_t field;   // the distance back to the instruction, bit 0 for Thumb
    bool thumb_pair;  // the instruction is a 32-bit Thumb one
    uint32_t insn;
    zaf_reloc_status status;
    int64_t adjustment;
    const char *text;
  };
  const row rows[] = {
      {"ARM add", 8, false, 0xe08f0000, ZAF_RELOC_ST_OK, -8, nullptr},
      {"ARM bl", 8, false, 0xeb000000, ZAF_RELOC_ST_OK, -4, nullptr},
      {"ARM load", 8, false, 0xe5900000, ZAF_RELOC_ST_NOT_SUPPORTED, 0,
       "in.o(.text+0x10): unexpected ARM instruction '0xe5900000' referenced by TLS_GOTDESC"},
      {"Thumb add", 5, false, 0x4478, ZAF_RELOC_ST_OK, -5, nullptr},
      {"Thumb blx", 9, true, 0xf000c000, ZAF_RELOC_ST_OK, -6, nullptr},
      {"Thumb mov", 5, false, 0x4600, ZAF_RELOC_ST_NOT_SUPPORTED, 0,
       "in.o(.text+0x10): unexpected Thumb instruction '0x4600' referenced by TLS_GOTDESC"},
      {"before the section", 0x21, false, 0, ZAF_RELOC_ST_OUT_OF_RANGE, 0, nullptr},
      {"ARM, before the section", 0x14, false, 0, ZAF_RELOC_ST_OUT_OF_RANGE, 0, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(ZAF_LINK_SHARED);
    locals(2);
    // Marking the descriptor as written skips its slot and record, which leaves only the handling
    // of the field under test.
    local_got[1] = -1;  // written already
    local_desc[1] = 0;
    local_tls[1] = ARM_GOT_TLS_GDESC;
    // Bit 0 is the Thumb flag and not part of the distance: field 5 points to 0x10 - 4 = 0xc. For
    // the out-of-range rows the subtraction wraps, so nothing may be stored at this offset.
    const uint64_t at = place - (r.field & ~1u);
    if (r.status != ZAF_RELOC_ST_OUT_OF_RANGE) {
      if (r.field & 1) {
        put_half(at, r.thumb_pair ? r.insn >> 16 : r.insn);
        if (r.thumb_pair) put_half(at + 2, r.insn & 0xffff);
      } else {
        put_word(at, r.insn);
      }
    }
    put_word(place, r.field);
    EXPECT_EQ(apply(R_ARM_TLS_GOTDESC, 0, nullptr, 1, STT_TLS), r.status);
    // The descriptor sits at the start of .got.plt, so the ARM add gives 0x21000 - 8 - 0x8110 + 8
    // = 0x18ef0. The Thumb add's -5 cancels its field of 5, flag bit included, and gives the same
    // value.
    if (r.status == ZAF_RELOC_ST_OK)
      EXPECT_EQ(word(place), static_cast<uint32_t>(gotplt_address + r.adjustment - P + r.field));
    else
      EXPECT_EQ(word(place), r.field);
    EXPECT_EQ(texts(), r.text ? std::vector<std::string>{r.text} : std::vector<std::string>{});
  }
}

TEST_F(ArmGot, LocalIndexBeyondTheLocals) {
  start(ZAF_LINK_SHARED);
  locals(3);
  // With three entries, index 3 is the first one past the arrays. The status returned is 0, which
  // is none of the named ones used in these tests.
  EXPECT_EQ(apply(R_ARM_TLS_GD32, 0, nullptr, 3, STT_TLS), static_cast<zaf_reloc_status>(0));
  EXPECT_EQ(texts(), std::vector<std::string>{"in.o: expected symbol index in range 0..3 but found local symbol with index 3"});

  // The section's loop then reports "unknown error" and goes on.
  start(ZAF_LINK_SHARED);
  locals(3);
  elf_file_data *data = zaf_elf_data(in_.get());
  // The symbol table claims four local symbols while the per-file arrays hold three. Symbol 3
  // therefore passes as a local and fails only at the check against the arrays.
  data->symtab_header.info = 4;
  data->symtab_header.entsize = 16;
  data->symtab_header.size = 4 * 16;
  std::vector<elf_sym_rec> symbols(4);
  for (elf_sym_rec &sym : symbols) sym.info = STT_TLS;
  std::vector<zaf_sect *> sections(4, target);
  elf_rel_rec rel{place, 3 << 8 | R_ARM_TLS_GD32, 0};
  text->reloc_count = 1;
  // The section's result is still 1, success, so the failure is visible only in the two messages.
  EXPECT_EQ(elf32_arm_apply_section_relocs(out.get(), &params, in_.get(), text, contents.data(), &rel,
                                           symbols.data(), sections.data()),
            1);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "in.o: expected symbol index in range 0..3 but found local symbol with index 3",
                         "reloc_dangerous unknown error"}));
}

// ---- FDPIC function descriptors ------------------------------------------------------------------

TEST_F(ArmGot, FunctionDescriptorRefusals) {
  struct row {
    const char *what;
    uint32_t type;
    unsigned kind;
    bool global, dynamic;
    uint64_t index;
    zaf_reloc_status status;
    const char *text;
  };
  const row rows[] = {
      {"GOTOFFFUNCDESC in a library, no section index", R_ARM_GOTOFFFUNCDESC, ZAF_LINK_SHARED, false, false, 1,
       ZAF_RELOC_ST_DANGEROUS, "no dynamic index information available"},
      {"GOTOFFFUNCDESC to a dynamic global", R_ARM_GOTOFFFUNCDESC, ZAF_LINK_FIXED_EXECUTABLE, true, true, 1,
       ZAF_RELOC_ST_DANGEROUS, "invalid dynamic index"},
      {"GOTOFFFUNCDESC past the locals", R_ARM_GOTOFFFUNCDESC, ZAF_LINK_FIXED_EXECUTABLE, false, false, 5,
       ZAF_RELOC_ST_DANGEROUS, "local symbol index too big"},
      {"FUNCDESC past the locals", R_ARM_FUNCDESC, ZAF_LINK_FIXED_EXECUTABLE, false, false, 5, ZAF_RELOC_ST_DANGEROUS,
       "local symbol index too big"},
      {"FUNCDESC in a library, no section index", R_ARM_FUNCDESC, ZAF_LINK_SHARED, false, false, 1,
       ZAF_RELOC_ST_DANGEROUS, "dynamic index information not available"},
      {"GOTFUNCDESC to a local", R_ARM_GOTFUNCDESC, ZAF_LINK_FIXED_EXECUTABLE, false, false, 1, ZAF_RELOC_ST_NOT_SUPPORTED,
       nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    start(r.kind, "elf32-littlearm-fdpic");
    locals(2);
    // The descriptor has a slot, so the refusals come from the symbol's index or the kind of
    // output and not from a missing slot. Index 5 lies past the two entries made above.
    local_fdpic[1].funcdesc_offset = 0;
    elf32_arm_link_sym *e = nullptr;
    if (r.global) {
      e = global("f");
      e->dyn_index = r.dynamic ? 3 : -1;
      e->fdpic_counts.funcdesc_offset = 0;
    }
    put_word(place, 0x55);
    EXPECT_EQ(apply(r.type, 0x9000, e, r.index, STT_FUNC), r.status);
    // A null message is compared as an empty string; the last row is refused by its status alone.
    EXPECT_EQ(message ? std::string(message) : std::string(), r.text ? r.text : "");
    EXPECT_EQ(word(place), 0x55u);
  }
}

// An FDPIC executable: descriptors hold the function and the GOT's
// address, and every absolute word gets a fix-up.
TEST_F(ArmGot, FunctionDescriptorsOfAnExecutable) {
  start(ZAF_LINK_FIXED_EXECUTABLE, "elf32-littlearm-fdpic");
  zaf_sect *rofixup = made(".rofixup", 0x22000, 0, 0x20);
  table->srofixup = rofixup;
  locals(2);
  local_fdpic[1].funcdesc_offset = 0x20;
  elf32_arm_link_sym *f = global("f");
  f->fdpic_counts.funcdesc_offset = 0x10;
  f->fdpic_counts.gotfuncdesc_offset = 0x18;
  const uint32_t base = got_address + got_offset;
  // The second pass finds both offsets marked, so it must add no fix-ups. It also finds the first
  // result in the word and has to replace it, not add to it.
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(apply(R_ARM_GOTFUNCDESC, 0x9000, f, 1, STT_FUNC, ARM_BRANCH_THUMB), ZAF_RELOC_ST_OK);
    EXPECT_EQ(word(place), got_offset + 0x18);
  }
  EXPECT_EQ(slot(table->got, 0x10), 0x9001u);  // the Thumb function
  EXPECT_EQ(slot(table->got, 0x18), base + 0x10);
  EXPECT_EQ(f->fdpic_counts.funcdesc_offset, 0x11);
  EXPECT_EQ(f->fdpic_counts.gotfuncdesc_offset, 0x19);
  // A local's descriptor uses its entry in the per-file array. It is an ARM function here, so its
  // address is stored as 0x9100 with bit 0 clear.
  EXPECT_EQ(apply(R_ARM_GOTOFFFUNCDESC, 0x9100, nullptr, 1, STT_FUNC), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), got_offset + 0x20);
  EXPECT_EQ(slot(table->got, 0x20), 0x9100u);
  EXPECT_EQ(apply(R_ARM_FUNCDESC, 0x9000, f, 1, STT_FUNC, ARM_BRANCH_THUMB), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), base + 0x10);
  std::vector<uint32_t> fixups;
  for (uint32_t i = 0; i < rofixup->reloc_count; i++) fixups.push_back(slot(rofixup, 4 * i));
  // The fix-ups come in the order of writing: the two words of f's descriptor, the GOT word that
  // points to it, the two words of the local's descriptor, and last the text word. The final
  // relocation adds just that last one, because f's descriptor was already written.
  EXPECT_EQ(fixups, (std::vector<uint32_t>{base + 0x10, base + 0x14, base + 0x18, base + 0x20, base + 0x24,
                                           static_cast<uint32_t>(P)}));
  EXPECT_TRUE(zt::recorded_assertions.empty());
}

// ---- The dynamic path of data relocations -----------------------------------------------------------

TEST_F(ArmGot, PcRelativeDataAgainstALibrarySymbol) {
  for (unsigned kind : {unsigned{ZAF_LINK_PIE}, unsigned{ZAF_LINK_SHARED}}) {
    start(kind);
    elf32_arm_link_sym *e = global("lib_var", ZAF_LINK_ENTRY_DEFINED);
    // This assignment replaces the flags, dropping the regular definition that global() set. The
    // symbol is then defined by a shared library alone, and its distance from the place cannot be
    // fixed at link time.
    e->elf_flags[0] = ELF_LINK_DEF_DYNAMIC;
    e->dyn_index = 2;
    put_word(place, 0);
    EXPECT_EQ(apply(R_ARM_REL32, 0x9000, e), ZAF_RELOC_ST_NOT_SUPPORTED);
    // The symbol is called "x" in the message because apply() passes that name whichever entry it
    // is given.
    EXPECT_EQ(texts(), std::vector<std::string>{
                           std::string("in.o: relocation R_ARM_REL32 against external or undefined symbol `x' can "
                                       "not be used when making a ") +
                           (kind == ZAF_LINK_PIE ? "PIE executable" : "shared object") + "; recompile with -fPIC"});
  }
}

TEST_F(ArmGot, BranchesReachThePltEntry) {
  start(ZAF_LINK_SHARED);
  elf32_arm_link_sym *e = global("f", ZAF_LINK_ENTRY_UNDEFINED);
  e->dyn_index = 4;
  // The PLT entry takes the place of the symbol's value, which is 0 here. All branches below must
  // reach 0x7000 + 0x20 = 0x7020.
  e->plt = 0x20;
  put_word(place, 0xeafffffe);  // b . (addend -8)
  EXPECT_EQ(apply(R_ARM_PC24, 0, e, 1, STT_FUNC), ZAF_RELOC_ST_OK);
  const uint32_t insn = word(place);
  EXPECT_EQ(insn >> 24, 0xeau);
  // Shifting left by 8 puts the 24-bit field at the top; the arithmetic shift back by 6 extends
  // its sign and multiplies it by 4. Field 0xfffbc2 gives -0x10f8, and 0x8118 - 0x10f8 is 0x7020.
  const int64_t offset = static_cast<int32_t>(insn << 8) >> 6;
  EXPECT_EQ(P + 8 + offset, plt_address + 0x20);
  EXPECT_FALSE(unresolved);
  put_word(place, 0);
  EXPECT_EQ(apply(R_ARM_PREL31, 0, e, 1, STT_FUNC), ZAF_RELOC_ST_OK);
  // A 31-bit field leaves bit 31 to other uses, so the left shift drops it and the shift back
  // extends the sign from bit 30. No pipeline offset applies, as the addend is 0.
  EXPECT_EQ(P + static_cast<uint64_t>(static_cast<int32_t>(word(place) << 1) >> 1), plt_address + 0x20);

  // Thumb calls: BLX to the ARM entry, or BL to its Thumb stub 4 bytes
  // before it.
  for (int blx : {1, 0}) {
    table->use_blx = blx;
    put_half(place, 0xf7ff);  // bl . (addend -4)
    put_half(place + 2, 0xfffe);
    EXPECT_EQ(apply(10, 0, e, 1, STT_FUNC), ZAF_RELOC_ST_OK);
    const uint32_t hw1 = half(place), hw2 = half(place + 2);
    const uint32_t sign = (hw1 >> 10) & 1;
    // Bits 23 and 22 of a Thumb call's offset are stored inverted against the sign: each is 1 when
    // its bit in the second halfword (13 or 11) equals the sign bit.
    const uint32_t high = (sign << 24) | ((((hw2 >> 13) & 1) == sign) << 23) | ((((hw2 >> 11) & 1) == sign) << 22);
    // The 10-bit and 11-bit fields supply bits 12 to 21 and 1 to 11. Shifting by 7 both ways
    // extends the sign of the 25-bit offset: -0x10f4 for BLX and -0x10f8 for BL, both counted from
    // 0x8114.
    const int64_t offset = static_cast<int32_t>((high | (hw1 & 0x3ff) << 12 | (hw2 & 0x7ff) << 1) << 7) >> 7;
    // Bit 12 of the second halfword tells the two calls apart: clear for BLX, which changes to ARM
    // state, and set for BL.
    EXPECT_EQ((hw2 >> 12) & 1, blx ? 0u : 1u);
    EXPECT_EQ(P + 4 + offset, plt_address + 0x20 - (blx ? 0 : 4)) << blx;
  }
}

// ---- Records through the dynamic relocation sections --------------------------------------------

TEST_F(ArmGot, GotRecordsOfALibrary) {
  start(ZAF_LINK_SHARED);
  table->dynamic_sections_created = true;
  table->tls_sec = tls_segment(out.get(), 2);
  elf32_arm_link_sym *g = global("g", ZAF_LINK_ENTRY_UNDEFINED);
  g->dyn_index = 5;
  g->got = 0;
  // Two uses of the same slot must yield one record, which the full list below confirms.
  for (uint64_t at : {uint64_t{0}, uint64_t{8}}) EXPECT_EQ(apply(R_ARM_GOT_BREL, 0, g, 1, STT_OBJECT, 0, at), ZAF_RELOC_ST_OK);
  elf32_arm_link_sym *t = global("t", ZAF_LINK_ENTRY_UNDEFINED);
  t->type = STT_TLS;
  t->dyn_index = 6;
  t->got = 4;
  t->tls_type = ARM_GOT_TLS_GD | ARM_GOT_TLS_IE;
  EXPECT_EQ(apply(R_ARM_TLS_GD32, 0, t, 1, STT_TLS), ZAF_RELOC_ST_OK);
  EXPECT_EQ(apply(R_ARM_TLS_IE32, 0, t, 1, STT_TLS), ZAF_RELOC_ST_OK);
  table->tls_ldm_got = 0x10;
  EXPECT_EQ(apply(R_ARM_TLS_LDM32, 0, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  EXPECT_EQ(apply(R_ARM_TLS_LDM32, 0, nullptr, 1, STT_TLS), ZAF_RELOC_ST_OK);
  locals(2);
  local_got[1] = 0x18;
  EXPECT_EQ(apply(R_ARM_GOT_BREL, 0x9000, nullptr, 1), ZAF_RELOC_ST_OK);
  const uint32_t base = got_address + got_offset;
  // The order is that of the first use of each slot. The thread-local symbol's first relocation
  // emits three records, two for its pair and one for the initial-exec word, and its second adds
  // none. The module slot and the local carry symbol index 0.
  EXPECT_EQ(records(table->rel_got), (std::vector<record>{{base + 0, 5 << 8 | 21},
                                                          {base + 4, 6 << 8 | 17},
                                                          {base + 8, 6 << 8 | 18},
                                                          {base + 12, 6 << 8 | 19},
                                                          {base + 0x10, 17},
                                                          {base + 0x18, 23}}));
  // The local's record names no symbol, so its link-time address has to be in the slot for the
  // loader to adjust. The other slots stay 0.
  EXPECT_EQ(slot(table->got, 0x18), 0x9000u);
  for (uint64_t at : {0, 4, 8, 12, 0x10}) EXPECT_EQ(slot(table->got, at), 0u) << at;
}

TEST_F(ArmGot, DataRelocationsOfALibrary) {
  zaf_sect *rel_text = start_library_with_text_relocs(0x20);
  elf32_arm_link_sym *g = global("g", ZAF_LINK_ENTRY_UNDEFINED);
  g->dyn_index = 7;
  // Each of the three words starts with an addend of 4, and what happens to it depends on the
  // symbol. The local and the indirect function store value plus addend, while the word of the
  // dynamic global keeps only the addend.
  put_word(0, 4);
  put_word(4, 4);
  put_word(8, 4);
  EXPECT_EQ(apply(R_ARM_ABS32, 0x9000, nullptr, 1, STT_OBJECT, ARM_BRANCH_ARM, 0), ZAF_RELOC_ST_OK);
  EXPECT_EQ(apply(R_ARM_ABS32, 0, g, 1, STT_OBJECT, ARM_BRANCH_ARM, 4), ZAF_RELOC_ST_OK);
  EXPECT_EQ(apply(R_ARM_ABS32, 0x9100, nullptr, 1, STT_GNU_IFUNC, ARM_BRANCH_ARM, 8), ZAF_RELOC_ST_OK);
  EXPECT_FALSE(unresolved);
  const uint32_t at = text_address + text_offset;
  EXPECT_EQ(records(rel_text), (std::vector<record>{{at, 23}, {at + 4, 7 << 8 | 2}, {at + 8, 160}}));
  EXPECT_EQ(word(0), 0x9004u);
  EXPECT_EQ(word(4), 4u);  // the loader adds the symbol
  EXPECT_EQ(word(8), 0x9104u);
}

// A data relocation whose record sizing did not reserve (R_ARM_XPC25,
// which the scan does not count) is refused after the report, nothing
// written.
TEST_F(ArmGot, ADataRecordBeyondTheReservedOnesIsRefused) {
  // A size of 8 leaves room for one record, which the first relocation uses up.
  zaf_sect *rel_text = start_library_with_text_relocs(8);
  put_word(0, 4);
  put_word(4, 4);
  EXPECT_EQ(apply(R_ARM_ABS32, 0x9000, nullptr, 1, STT_OBJECT, ARM_BRANCH_ARM, 0), ZAF_RELOC_ST_OK);
  EXPECT_EQ(apply(R_ARM_XPC25, 0x9000, nullptr, 1, STT_OBJECT, ARM_BRANCH_ARM, 4), ZAF_RELOC_ST_NOT_SUPPORTED);
  // A local's record should be of an absolute word; then no room.
  EXPECT_EQ(zt::recorded_assertions.size(), 2u);
  // The count must not advance past the reserved records, since they are all the room the section
  // has.
  EXPECT_EQ(rel_text->reloc_count, 1u);
  EXPECT_EQ(word(4), 4u);
}

// An FDPIC executable's absolute word gets a fix-up and its value.
TEST_F(ArmGot, DataWordOfAnFdpicExecutable) {
  start(ZAF_LINK_FIXED_EXECUTABLE, "elf32-littlearm-fdpic");
  // A fix-up is just a 4-byte address, so this section holds two of them.
  zaf_sect *rofixup = made(".rofixup", 0x22000, 0, 8);
  table->srofixup = rofixup;
  table->dynobj = out.get();
  put_word(place, 4);
  EXPECT_EQ(apply(R_ARM_ABS32, 0x9000), ZAF_RELOC_ST_OK);
  EXPECT_EQ(word(place), 0x9004u);
  // The fix-up lists the word's own address, 0x8110, while the word already holds its full value
  // of 0x9000 + 4.
  EXPECT_EQ(rofixup->reloc_count, 1u);
  EXPECT_EQ(slot(rofixup, 0), static_cast<uint32_t>(P));
  EXPECT_FALSE(unresolved);
}

}  // namespace

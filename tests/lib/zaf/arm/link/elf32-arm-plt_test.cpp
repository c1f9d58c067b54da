// ARM PLT and GOT: every PLT entry form and header decoded from the
// sections a table's routines fill, the GOT header, the .dynamic entries,
// the trampolines, FDPIC fix-ups, the finished dynamic symbols, and the
// "@plt" symbols of byte-built executables.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/zaf/arm/link/arm_link_table_test.h"
#include "lib/zaf/link/link_inputs.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/targets.h"

namespace {

using strings = std::vector<std::string>;

constexpr uint64_t PLT_VMA = 0x8000, GOT_PLT_VMA = 0x10000, GOT_VMA = 0x12000, REL_PLT_VMA = 0x400,
                   DYNAMIC_VMA = 0x14000, REL_GOT_VMA = 0x500, IPLT_VMA = 0x9000, IGOT_VMA = 0x11000;
// Relocation types as they stand in the low byte of a record's info; the dynamic symbol index sits
// above them, so index 5 with a jump slot is 5 << 8 | 22 = 0x516.
constexpr uint32_t R_ARM_ABS32 = 2, R_ARM_JUMP_SLOT = 22;
// Indexes into the processor attribute array that make() fills.
constexpr uint32_t TAG_CPU_ARCH = 6, TAG_CPU_ARCH_PROFILE = 7, TAG_THUMB_ISA_USE = 9;

// The GOT displacement of a short or long ARM entry: the add immediates
// (rotated by 12, 20 and 28) and the ldr offset.
uint32_t arm_entry_displacement(const uint32_t *w, bool long_entry) {
  // Four fields of 4, 8, 8 and 12 bits cover all 32 bits. The displacement 0x76543208 is held as
  // 7, 0x65, 0x43 and 0x208.
  if (long_entry)
    return (w[0] & 0xf) << 28 | (w[1] & 0xff) << 20 | (w[2] & 0xff) << 12 | (w[3] & 0xfff);
  // Three fields of 8, 8 and 12 bits hold 28 bits, so a short entry reaches at most 0x0fffffff
  // forward. 0x7fe8 is held as 0, 7 and 0xfe8.
  return (w[0] & 0xff) << 20 | (w[1] & 0xff) << 12 | (w[2] & 0xfff);
}

// Runs the PLT and GOT routines directly on a link table, without a whole link. A test calls
// make() for an output with placed, zeroed sections, sets by hand the state that earlier link
// steps would have left, calls one routine and decodes the bytes it wrote. The readers code(),
// half(), data() and record() depend on `out` and `table`, so make() has to come first.
class ArmPlt : public zt::arm_link_table_test {
 protected:
  // An output of the vector whose table holds its own dynamic sections,
  // made by the create-dynamic-sections slot; arch and profile (when not
  // 0) are the output's Tag_CPU_arch and Tag_CPU_arch_profile.
  void make(const zaf_target_ops *vec, uint32_t kind, uint64_t dt_flags = 0, uint32_t arch = 10,
            uint32_t profile = 'A', uint32_t thumb_isa = 2) {
    // The output comes first because the link table is made through its target, and the kind and
    // flags are set before any routine reads them from params.
    use_output(vec);
    params.output_kind = kind;
    params.dt_flags = dt_flags;
    params.symtab = out->target->new_link_table(out.get());
    table = elf32_arm_link_table(&params);
    ASSERT_NE(table, nullptr);
    // The output stands in for the input file that would normally own the dynamic sections, so the
    // routines find them there.
    table->dynobj = out.get();
    elf_obj_attr *attrs = zaf_elf_obj_attrs_for_update(out.get(), OBJ_ATTR_PROC);
    ASSERT_NE(attrs, nullptr);
    // The attributes go in before the dynamic sections are created: tests read the PLT header and
    // entry sizes straight after make(), and those differ for profile 'M'.
    attrs[TAG_CPU_ARCH].int_value = arch;
    attrs[TAG_CPU_ARCH_PROFILE].int_value = profile;
    attrs[TAG_THUMB_ISA_USE].int_value = thumb_isa;
    ASSERT_TRUE(elf32_arm_create_dynamic_sections(out.get(), &params));
    // Placing replaces the sizes and contents with fixed room for several entries. Tests of the
    // sizing routines set the sizes back to what a link starts with.
    place(table->plt, PLT_VMA, 0x200);
    place(table->got_plt, GOT_PLT_VMA, 0x100);
    place(table->got, GOT_VMA, 0x40);
    place(table->rel_plt, REL_PLT_VMA, 0x100);
    place(table->rel_got, REL_GOT_VMA, 0x100);
  }

  // Gives a section an address, zeroed contents and itself as output.
  void place(zaf_sect *s, uint64_t vma, uint64_t size) {
    ASSERT_NE(s, nullptr);
    s->vma = vma;
    s->size = size;
    // A section that is its own output at offset 0 has its contents at vma plus offset, which is
    // the sum the expectations use.
    s->output_section = s;
    s->output_offset = 0;
    // An empty section still gets one byte, so its contents pointer is not null. The memory comes
    // from the output's pool and is not freed by the tests.
    s->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(out.get(), size ? size : 1));
    ASSERT_NE(s->contents, nullptr);
  }
  zaf_sect *section(const char *name, uint64_t vma, uint64_t size, uint32_t flags = ZAF_SECT_LINKER_MADE) {
    zaf_sect *s = zaf_new_section_always_flags(out.get(), name, flags);
    place(s, vma, size);
    return s;
  }
  // The link's .dynamic, whose contents the table frees.
  zaf_sect *dynamic_section(uint64_t size) {
    // Placed with size 0 first, then given heap contents: the pool memory that place() hands out
    // could not be freed on its own by the table.
    zaf_sect *s = section(".dynamic", DYNAMIC_VMA, 0);
    s->size = size;
    s->contents = static_cast<unsigned char *>(zaf_heap_alloc_zeroed(size ? size : 1));
    return s;
  }

  // Words: instructions in the code order of the output (BE8 little),
  // data in its data order.
  bool little_code() const {
    // Code is little-endian when exactly one of the two holds: the data is little-endian, or the
    // code is swapped. Little-endian output gives true, plain big-endian false, and big-endian
    // with swapped code (BE8) true.
    return (table->byteswap_code != 0) != (out->target->data_byte_order == ZAF_ORDER_LITTLE);
  }
  uint32_t code(const zaf_sect *s, uint64_t at) const {
    const unsigned char *p = s->contents + at;
    // The top byte is widened before the shift because a plain int would be shifted into its sign
    // bit.
    return little_code() ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24
                         : static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }
  // Thumb stubs are read by halfword, since the two halves of a word trade places between byte
  // orders while a halfword keeps its address.
  uint32_t half(const zaf_sect *s, uint64_t at) const {
    const unsigned char *p = s->contents + at;
    return little_code() ? p[0] | p[1] << 8 : p[0] << 8 | p[1];
  }
  // Literals in .plt and GOT words go through the target's own reader. In a BE8 output they stay
  // big-endian while the instructions beside them are little-endian.
  uint32_t data(const zaf_sect *s, uint64_t at) const {
    return static_cast<uint32_t>(out->target->read_u32(s->contents + at));
  }
  // A relocation record of the link's form.
  elf_rel_rec record(zaf_sect *s, uint64_t index) const {
    // Records are 8 bytes in a REL link and 12 in a RELA link, so index 1 starts at byte 8 or 12.
    // The index counts records and not bytes.
    const elf_class_ops *ops = zaf_elf_backend(out.get())->class_ops;
    elf_rel_rec r{};
    if (table->use_rel)
      ops->rel_in(out.get(), reinterpret_cast<const elf32_ext_rel *>(s->contents + 8 * index), &r);
    else
      ops->rela_in(out.get(), reinterpret_cast<const elf32_ext_rela *>(s->contents + 12 * index), &r);
    return r;
  }
  bool all_zero(const zaf_sect *s) const {
    // Checks up to the section's current size, which a sizing routine may have changed since
    // place(). It proves that nothing was written only because place() starts from zeroed
    // contents.
    for (uint64_t i = 0; i < s->size; i++)
      if (s->contents[i]) return false;
    return true;
  }


  // A long entry with a Thumb stub, 0x7654321c bytes before its slot;
  // what is wrong with it.
  std::string long_entry_failures() {
    // The choice applies to the whole process and would change the entry form in tests that run
    // later, so this function is meant to run in a child process only. It returns text instead of
    // using EXPECT so that the parent can see what went wrong.
    zaf_elf32_arm_select_long_plt();
    make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
    // Puts the slot far beyond the 28 bits of a short entry. With the entry at 24 and its slot at
    // 12, the displacement is 0x7654321c + 12 - (24 + 8) = 0x76543208.
    table->got_plt->vma = PLT_VMA + 0x7654321c;
    // The first count is the Thumb callers, which ask for a stub; the last is the slot's offset,
    // 12, just after the three reserved words of .got.plt.
    elf32_arm_plt_counts counts{1, 0, 0, 12};
    std::string failures;
    // The entry starts at 24: 20 bytes of header and 4 of stub. The offset passed is that of the
    // ARM code, and the stub lies in front of it.
    if (!elf32_arm_fill_plt_entry(out.get(), &params, 24, &counts, 1, 0)) failures += "refused; ";
    uint32_t w[4];
    for (int i = 0; i < 4; i++) w[i] = code(table->plt, 24 + 4 * i);
    if ((w[0] & ~0xfu) != 0xe28fc200u || (w[3] & ~0xfffu) != 0xe5bcf000u) failures += "words; ";
    // The first add reads PC as its own address plus 8, hence the 8 on the left-hand side.
    if (PLT_VMA + 24 + 8 + arm_entry_displacement(w, true) != PLT_VMA + 0x7654321c + 12) failures += "reach; ";
    if (half(table->plt, 20) != 0x4778) failures += "stub; ";
    return failures;
  }
};

// ---- ARM entries ---------------------------------------------------------------------------------

TEST_F(ArmPlt, ArmEntriesReachTheirSlotAndTheirRecordNamesIt) {
  struct entry_case {
    const zaf_target_ops *vec;
    bool be8;
    int64_t thumb_refs;
  };
  // Between them the rows cover both byte orders, BE8 code with big-endian data, and entries with
  // and without a Thumb stub.
  const entry_case cases[] = {{&zaf_elf32_littlearm_vec, false, 0},
                              {&zaf_elf32_littlearm_vec, false, 2},
                              {&zaf_elf32_bigarm_vec, false, 1},
                              {&zaf_elf32_bigarm_vec, true, 1}};
  for (const entry_case &c : cases) {
    SCOPED_TRACE(std::string(c.vec->target_name) + (c.be8 ? " BE8" : "") + " thumb " + std::to_string(c.thumb_refs));
    make(c.vec, ZAF_LINK_SHARED);
    // Set after make() and before the entry is filled, because it decides the order in which
    // instruction bytes are written and in which code() and half() read them back.
    table->byteswap_code = c.be8;
    // The second jump slot; a Thumb stub goes before the entry.
    const uint64_t at = 20 + 12 + (c.thumb_refs ? 4 : 0);
    // Slot offset 16 is the second slot after the three reserved words, (16 - 12) / 4 = 1, and the
    // record is therefore looked up at index 1. The record's place follows from the slot and not
    // from the entry's offset.
    elf32_arm_plt_counts counts{c.thumb_refs, 0, 0, 12 + 4};
    ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, static_cast<int64_t>(at), &counts, 5, 0));
    uint32_t w[3];
    for (int i = 0; i < 3; i++) w[i] = code(table->plt, at + 4 * i);
    // The masks keep opcode and registers and drop the immediates, which are judged together by
    // the address they reach.
    EXPECT_EQ(w[0] & ~0xffu, 0xe28fc600u);
    EXPECT_EQ(w[1] & ~0xffu, 0xe28cca00u);
    EXPECT_EQ(w[2] & ~0xfffu, 0xe5bcf000u);
    // Without a stub the entry is at 32: 0x8000 + 32 + 8 + 0x7fe8 = 0x10010, which is the slot.
    // With a stub it is at 36 and the displacement is 4 less, 0x7fe4.
    EXPECT_EQ(PLT_VMA + at + 8 + arm_entry_displacement(w, false), GOT_PLT_VMA + 16);
    if (c.thumb_refs) {
      // In Thumb, 0x4778 is "bx pc", which continues in ARM state at the entry 4 bytes further on.
      // The 0xe7fd after it is a branch back to it and fills the halfword up to the aligned entry.
      EXPECT_EQ(half(table->plt, at - 4), 0x4778u);
      EXPECT_EQ(half(table->plt, at - 2), 0xe7fdu);
    }
    // The slot starts at the PLT's start; its JUMP_SLOT is the second record.
    EXPECT_EQ(data(table->got_plt, 16), PLT_VMA);
    const elf_rel_rec r = record(table->rel_plt, 1);
    EXPECT_EQ(r.offset, GOT_PLT_VMA + 16);
    EXPECT_EQ(r.info, (5u << 8) | R_ARM_JUMP_SLOT);
    EXPECT_TRUE(assertions().empty());
  }
}

// An entry out of reach is an error that names both places and the form
// that reaches, never an assertion, and the status says why.
TEST_F(ArmPlt, AShortEntryOutOfReachWritesNothing) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  // The displacement becomes 0x10000100 + 12 - (20 + 8) = 0x100000f0, just above the 0x0fffffff a
  // short entry can hold.
  table->got_plt->vma = PLT_VMA + 0x10000100;
  elf32_arm_plt_counts counts{0, 0, 0, 12};
  // Cleared first, so that the status read afterwards can only come from this call.
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(elf32_arm_fill_plt_entry(out.get(), &params, 20, &counts, 1, 0));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  char text[160];
  snprintf(text, sizeof text, ": PLT entry at %#x cannot reach its GOT slot at %#x; the long PLT form reaches it",
           static_cast<unsigned>(PLT_VMA + 20), static_cast<unsigned>(PLT_VMA + 0x10000100 + 12));
  EXPECT_EQ(zt::recorded_messages, strings{out->path + std::string(text)});
  EXPECT_TRUE(assertions().empty());
  // All three sections are checked because an entry involves each of them: code, slot and record.
  // A refusal after a partial write would leave a record or slot for an entry that does not exist.
  EXPECT_TRUE(all_zero(table->plt));
  EXPECT_TRUE(all_zero(table->got_plt));
  EXPECT_TRUE(all_zero(table->rel_plt));
  // Its symbol cannot be finished: the link fails.
  auto *e = static_cast<elf32_arm_link_sym *>(
      static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "far", true, false, false)));
  // The same entry again, now through the symbol: complete_dynamic_symbol takes offset, index and
  // counts from here and has to pass the refusal on.
  e->plt = 20;
  e->dyn_index = 1;
  e->plt_counts = counts;
  elf_sym_rec sym{};
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(elf32_arm_complete_dynamic_symbol(out.get(), &params, e, &sym));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_TRUE(assertions().empty());
  EXPECT_TRUE(all_zero(table->plt));
  EXPECT_TRUE(all_zero(table->rel_plt));

  // An entry in .plt without a dynamic symbol cannot be finished either,
  // and says so.
  table->got_plt->vma = GOT_PLT_VMA;
  // The GOT is back within reach, so the missing dynamic index is the one remaining cause of
  // failure. The old messages are cleared because the list keeps growing.
  e->dyn_index = -1;
  zt::recorded_messages.clear();
  zaf_set_error(ZAF_E_OK);
  EXPECT_FALSE(elf32_arm_complete_dynamic_symbol(out.get(), &params, e, &sym));
  EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
  EXPECT_EQ(zt::recorded_messages,
            strings{out->path + std::string(": symbol `far' has a PLT entry but no dynamic symbol")});
  EXPECT_TRUE(all_zero(table->plt));
}

// The child prints its failure list to stderr and the pattern demands an empty one, so a failure
// shows its text in the test output. The flush precedes _exit because _exit does not flush stdio
// buffers; it also skips the exit handlers inherited from the parent.
TEST_F(ArmPlt, LongEntriesReachAnyDisplacement) {
  // The long form is chosen process-wide: in a child process.
  EXPECT_EXIT(
      {
        const std::string failures = long_entry_failures();
        fprintf(stderr, "%s", failures.c_str());
        fflush(stderr);
        _exit(failures.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
}

TEST_F(ArmPlt, IfuncEntriesGoToTheIpltWithIrelativeRecords) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  // The accessors yield the table's own fields, which the fixed executable's routines then use.
  // Neither section has a header or reserved words here, so entries and slots count from 0.
  zaf_sect *iplt = elf32_arm_iplt(table) = section(".iplt", IPLT_VMA, 0x40);
  zaf_sect *igot = elf32_arm_igotplt(table) = section(".igot.plt", IGOT_VMA, 0x10);
  zaf_sect *rel = elf32_arm_irelplt(table) = section(".rel.iplt", 0x700, 0x10);
  // A local one first, then a global one whose address is taken.
  elf32_arm_plt_counts local{0, 0, 0, 0};
  // Index -1 means no dynamic symbol, and the entry then goes to .iplt. The resolver's address,
  // 0x4321, is stored in the slot itself, where a REL record keeps its addend.
  ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, 0, &local, -1, 0x4321));
  auto *global = static_cast<elf32_arm_link_sym *>(
      static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "select", true, false, false)));
  // These fields describe an ifunc defined in the output with its second .iplt entry at 12 and its
  // slot at 4. The third count is the one that stands for uses of its address.
  global->is_iplt = 1;
  global->plt = 12;
  global->plt_counts = {0, 0, 1, 4};
  elf_link_kind(global) = ZAF_LINK_ENTRY_DEFINED;
  global->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, 12, &global->plt_counts, -1, 0x8765));
  for (uint64_t i = 0; i < 2; i++) {
    uint32_t w[3];
    for (int k = 0; k < 3; k++) w[k] = code(iplt, 12 * i + 4 * k);
    // Entry 0 holds 0x11000 - 0x9008 = 0x7ff8 and entry 1 holds 0x11004 - 0x9014 = 0x7ff0: the
    // entries advance by 12 and the slots by 4.
    EXPECT_EQ(IPLT_VMA + 12 * i + 8 + arm_entry_displacement(w, false), IGOT_VMA + 4 * i);
    const elf_rel_rec r = record(rel, i);
    EXPECT_EQ(r.offset, IGOT_VMA + 4 * i);
    // 160 is R_ARM_IRELATIVE with symbol index 0: the loader calls the resolver without looking up
    // a name.
    EXPECT_EQ(r.info, 160u);
  }
  EXPECT_EQ(data(igot, 0), 0x4321u);
  EXPECT_EQ(data(igot, 4), 0x8765u);
  // The global's output symbol is a function at its entry.
  elf_sym_rec sym{};
  // Given as an ifunc so that the change is visible. Other modules have to take the .iplt entry as
  // the function's address and must not run the resolver a second time, which would break pointer
  // comparison.
  sym.info = elf_st_info(STB_GLOBAL, STT_GNU_IFUNC);
  ASSERT_TRUE(elf32_arm_complete_dynamic_symbol(out.get(), &params, global, &sym));
  EXPECT_EQ(sym.info, elf_st_info(STB_GLOBAL, STT_FUNC));
  EXPECT_EQ(sym.value, IPLT_VMA + 12);
}

// ---- Thumb-only entries --------------------------------------------------------------------------

// The immediate of a Thumb-2 MOVW or MOVT written as one 32-bit word
// (first halfword low).
uint32_t thumb_mov_immediate(uint32_t w) {
  // The 16 bits are scattered over both halfwords: the top 4 in the low bits of the first, bit 11
  // in its bit 10, then 3 and 8 bits in the second. 0x7cf0f647 gives 0x7000, 0x800, 0x700 and
  // 0xf0, together 0x7ff0.
  return (w & 0xf) << 12 | ((w >> 10) & 1) << 11 | ((w >> 28) & 7) << 8 | ((w >> 16) & 0xff);
}

TEST_F(ArmPlt, ThumbOnlyEntriesAndHeaderOnV7M) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED, 0, 10, 'M');
  EXPECT_EQ(table->plt_header_size, 16u);
  EXPECT_EQ(table->plt_entry_size, 16u);
  // Three Thumb callers would earn an ARM entry a stub; here the entry is Thumb code already.
  elf32_arm_plt_counts counts{3, 0, 0, 12};
  ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, 16, &counts, 2, 0));
  const uint32_t movw = code(table->plt, 16), movt = code(table->plt, 20);
  // The mask removes the four immediate fields and keeps the opcode and the destination register,
  // ip.
  EXPECT_EQ(movw & 0x8f00fbf0u, 0x0c00f240u);
  EXPECT_EQ(movt & 0x8f00fbf0u, 0x0c00f2c0u);
  const uint32_t x = thumb_mov_immediate(movw) | thumb_mov_immediate(movt) << 16;
  // The add sits 8 bytes into the entry and Thumb reads PC 4 bytes ahead, hence 12. Here x is
  // 0x1000c - 0x801c = 0x7ff0.
  EXPECT_EQ(PLT_VMA + 16 + 12 + x, GOT_PLT_VMA + 12);
  // This word holds "add ip, pc" in its low half and the first half of a 32-bit load in its high
  // half. The load, "ldr.w pc, [ip]", ends in the low half of the next word.
  EXPECT_EQ(code(table->plt, 24), 0xf8dc44fcu);
  EXPECT_EQ(code(table->plt, 28), 0xe7fcf000u);
  // No stub however many Thumb callers; the slot starts Thumb.
  EXPECT_EQ(code(table->plt, 12), 0u);
  EXPECT_EQ(data(table->got_plt, 12), PLT_VMA | 1);

  // Filling an entry does not write the header; finishing the sections does, which is why offset
  // 12 still read as zero above.
  table->dynamic_sections_created = true;
  table->dynamic = dynamic_section(0);
  ASSERT_TRUE(elf32_arm_complete_dynamic_sections(out.get(), &params));
  // The header pushes lr, loads the literal at 12 into lr, adds PC to it and jumps through lr + 8
  // with write-back. The load at 2 finds the literal at 4 + 8, as its PC is rounded down to a
  // word.
  EXPECT_EQ(code(table->plt, 0), 0xf8dfb500u);
  EXPECT_EQ(code(table->plt, 4), 0x44fee008u);
  EXPECT_EQ(code(table->plt, 8), 0xff08f85eu);
  // add lr, pc (at 6, pc reading 10) makes lr the GOT's address.
  EXPECT_EQ(data(table->plt, 12), GOT_PLT_VMA - PLT_VMA - 10);
}

TEST_F(ArmPlt, ThumbOneOutputsHaveNoPlt) {
  // Profile 'M' with Thumb level 1 instead of 2 is what separates this output from the v7-M one,
  // and filling an entry is refused with a message instead of writing code.
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED, 0, 11, 'M', 1);
  elf32_arm_plt_counts counts{0, 0, 0, 12};
  EXPECT_FALSE(elf32_arm_fill_plt_entry(out.get(), &params, 16, &counts, 2, 0));
  EXPECT_EQ(zt::recorded_messages, strings{out->path + std::string(": warning: thumb-1 mode PLT generation not currently supported")});
  EXPECT_TRUE(all_zero(table->plt));
}

// ---- FDPIC ----------------------------------------------------------------------------------------

TEST_F(ArmPlt, FdpicEntriesLazyAndBoundNow) {
  for (bool now : {false, true}) {
    SCOPED_TRACE(now ? "DF_BIND_NOW" : "lazy");
    // Flag 8 is DF_BIND_NOW. It is passed to make() because the entry size is fixed when the
    // sections are created: 20 bytes when bound at load, 40 when a lazy half follows.
    make(&zaf_elf32_littlearm_fdpic_vec, ZAF_LINK_SHARED, now ? 8 : 0);
    EXPECT_EQ(table->plt_header_size, 0u);
    EXPECT_EQ(table->plt_entry_size, now ? 20u : 40u);
    // Pretends that three records are already in .rel.plt. For FDPIC the new record goes after
    // them, at index 3, and not at an index derived from the slot.
    table->rel_plt->reloc_count = 3;
    // Function descriptors are two words, so the second one after the 12 reserved bytes starts at
    // 20.
    elf32_arm_plt_counts counts{0, 0, 0, 12 + 8};
    const uint64_t at = table->plt_entry_size;
    ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, static_cast<int64_t>(at), &counts, 4, 0));
    // These load the literal at offset 16, add r9 (the GOT pointer), take the callee's r9 from the
    // descriptor's second word and jump through its first.
    const uint32_t first[] = {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000};
    for (int i = 0; i < 4; i++) EXPECT_EQ(code(table->plt, at + 4 * i), first[i]);
    EXPECT_EQ(data(table->plt, at + 16), 20u);
    if (!now) {
      // The byte offset of this descriptor's record, 3 records of 8 bytes. The lazy half starts by
      // loading it, from 12 bytes before its PC: 24 + 8 - 12 = 20, and then pushes it for the
      // resolver.
      EXPECT_EQ(data(table->plt, at + 20), 3u * 8);
      const uint32_t lazy[] = {0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000};
      for (int i = 0; i < 4; i++) EXPECT_EQ(code(table->plt, at + 24 + 4 * i), lazy[i]);
      // The descriptor starts at the lazy half of its entry.
      EXPECT_EQ(data(table->got_plt, 20), PLT_VMA + at + 24);
      EXPECT_EQ(data(table->got_plt, 24), 0xffffffffu);
    } else {
      // A bound entry ends after its literal at 16, so offset 20 already belongs to the next one.
      // Its descriptor is left for the loader to fill.
      EXPECT_EQ(code(table->plt, at + 20), 0u);
      EXPECT_EQ(data(table->got_plt, 20), 0u);
    }
    // The descriptor's record: in .rel.got when bound now, else after the
    // jump slots already in .rel.plt.
    const elf_rel_rec r = now ? record(table->rel_got, 0) : record(table->rel_plt, 3);
    EXPECT_EQ(r.offset, GOT_PLT_VMA + 20);
    EXPECT_EQ(r.info, (4u << 8) | 164u);
  }
}

TEST_F(ArmPlt, RofixupEndsWithTheGotAndRefusesOverflow) {
  // Each fix-up is one word. Two are appended and finishing adds a third, so 12 bytes fit exactly
  // and 8 leave no room for the last.
  for (uint64_t reserved : {12u, 8u}) {
    SCOPED_TRACE(reserved);
    make(&zaf_elf32_littlearm_fdpic_vec, ZAF_LINK_FIXED_EXECUTABLE);
    ASSERT_NE(table->srofixup, nullptr);
    place(table->srofixup, 0x300, reserved);
    // The count is the position of the next append, so it starts from zero with each section.
    table->srofixup->reloc_count = 0;
    elf32_arm_append_rofixup(out.get(), table->srofixup, 0x1234);
    elf32_arm_append_rofixup(out.get(), table->srofixup, 0x5678);
    EXPECT_TRUE(assertions().empty());
    const bool full = elf32_arm_complete_dynamic_sections(out.get(), &params);
    // Both appended words are expected in either case: running out of room must not damage fix-ups
    // written earlier.
    EXPECT_EQ(data(table->srofixup, 0), 0x1234u);
    EXPECT_EQ(data(table->srofixup, 4), 0x5678u);
    if (reserved == 12) {
      EXPECT_TRUE(full);
      // The GOT symbol lies at the start of .got.plt.
      EXPECT_EQ(data(table->srofixup, 8), GOT_PLT_VMA);
      EXPECT_TRUE(assertions().empty());
    } else {
      // The closing fix-up has no room: nothing past the section, and the
      // link fails.
      EXPECT_FALSE(full);
      EXPECT_FALSE(assertions().empty());
    }
  }
}

TEST_F(ArmPlt, FdpicDescriptorsOfExecutablesAreFixedUp) {
  make(&zaf_elf32_littlearm_fdpic_vec, ZAF_LINK_FIXED_EXECUTABLE);
  // Room for exactly two fix-ups, one for each word of a single descriptor, as both words hold
  // addresses that move with their segments.
  place(table->srofixup, 0x300, 8);
  // The offset doubles as a marker: bit 0, free because slots are word-aligned, says that the
  // descriptor has been written. 8 becomes 9.
  int32_t offset = 8;
  // In an executable the words are filled in at link time: the last argument as the code address
  // and the GOT's address beside it. 0xaaaa must not turn up in the result.
  elf32_arm_fill_fdpic_funcdesc(out.get(), &params, &offset, 0, 8, 0xaaaa, 0xbbbb);
  EXPECT_EQ(offset, 9);
  EXPECT_EQ(data(table->got, 8), 0xbbbbu);
  EXPECT_EQ(data(table->got, 12), GOT_PLT_VMA);
  EXPECT_EQ(data(table->srofixup, 0), GOT_VMA + 8);
  EXPECT_EQ(data(table->srofixup, 4), GOT_VMA + 12);
  // Once only.
  elf32_arm_fill_fdpic_funcdesc(out.get(), &params, &offset, 0, 8, 0xcccc, 0xdddd);
  EXPECT_EQ(data(table->got, 8), 0xbbbbu);
  EXPECT_EQ(table->srofixup->reloc_count, 2u);
}

// ---- VxWorks and NaCl ------------------------------------------------------------------------------

TEST_F(ArmPlt, VxWorksEntriesAndTheUnloadedRelocations) {
  for (uint32_t kind : {ZAF_LINK_FIXED_EXECUTABLE, ZAF_LINK_SHARED}) {
    const bool executable = kind == ZAF_LINK_FIXED_EXECUTABLE;
    SCOPED_TRACE(executable ? "executable" : "shared library");
    make(&zaf_elf32_littlearm_vxworks_vec, kind);
    EXPECT_EQ(table->plt_header_size, executable ? 16u : 0u);
    EXPECT_EQ(table->plt_entry_size, 24u);
    // One record belongs to the header and two to each entry, so two entries need 1 + 2 * 2 = 5
    // RELA records. The second entry's pair is at indexes 3 and 4.
    if (executable) place(table->srelplt2, 0x600, 5 * 12);
    const uint64_t at = table->plt_header_size + 24;
    elf32_arm_plt_counts counts{0, 0, 0, 12 + 4};
    ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, static_cast<int64_t>(at), &counts, 3, 0));
    // The same instruction occurs twice. It loads the word 8 bytes after itself, so the first
    // takes the GOT literal at offset 8 and the second the relocation offset at 20.
    EXPECT_EQ(code(table->plt, at), 0xe59fc000u);
    EXPECT_EQ(code(table->plt, at + 12), 0xe59fc000u);
    EXPECT_EQ(data(table->plt, at + 20), 1u * 12);  // RELA records
    const elf_rel_rec jump = record(table->rel_plt, 1);
    EXPECT_EQ(jump.info, (3u << 8) | R_ARM_JUMP_SLOT);
    EXPECT_EQ(jump.addend, 0);
    if (!executable) {
      // The library form jumps through r9 plus a GOT offset, 16, and reaches the resolver through
      // r9 + 8. It holds no absolute address, so it needs neither a header nor the unloaded
      // records checked below.
      EXPECT_EQ(code(table->plt, at + 4), 0xe79cf009u);
      EXPECT_EQ(data(table->plt, at + 8), 16u);
      EXPECT_EQ(code(table->plt, at + 16), 0xe599f008u);
      continue;
    }
    EXPECT_EQ(code(table->plt, at + 4), 0xe59cf000u);
    // The executable form holds the slot's absolute address. The unloaded records exist for such
    // words.
    EXPECT_EQ(data(table->plt, at + 8), GOT_PLT_VMA + 16);
    // The branch back to the header.
    const uint32_t b = code(table->plt, at + 16);
    EXPECT_EQ(b >> 24, 0xeau);
    // Moving the 24-bit field to the top and back extends its sign. The branch is at 56 and reads
    // PC as 64, so the count is -16 words and it lands on offset 0.
    const int32_t words = static_cast<int32_t>(b << 8) >> 8;
    EXPECT_EQ(static_cast<int64_t>(at + 16 + 8) + 4 * words, 0);
    // The unloaded copies, later pointed at the GOT and PLT symbols.
    table->got_symbol->sym_index = 7;
    table->plt_symbol->sym_index = 9;
    table->dynamic_sections_created = true;
    table->dynamic = dynamic_section(0);
    ASSERT_TRUE(elf32_arm_complete_dynamic_sections(out.get(), &params));
    const uint32_t header[] = {0xe52dc008, 0xe59fc000, 0xe59cf008};
    for (int i = 0; i < 3; i++) EXPECT_EQ(code(table->plt, 4 * i), header[i]);
    EXPECT_EQ(data(table->plt, 12), GOT_PLT_VMA);
    const elf_rel_rec first = record(table->srelplt2, 0), literal = record(table->srelplt2, 3),
                      slot = record(table->srelplt2, 4);
    EXPECT_EQ(first.offset, PLT_VMA + 12);
    EXPECT_EQ(first.info, (7u << 8) | R_ARM_ABS32);
    EXPECT_EQ(literal.offset, PLT_VMA + at + 8);
    EXPECT_EQ(literal.info, (7u << 8) | R_ARM_ABS32);
    // The literal is expressed as the GOT symbol plus the slot's offset, 16. The slot's own record
    // names the PLT symbol instead, because a slot starts out pointing into the PLT.
    EXPECT_EQ(literal.addend, 16);
    EXPECT_EQ(slot.offset, GOT_PLT_VMA + 16);
    EXPECT_EQ(slot.info, (9u << 8) | R_ARM_ABS32);
  }
}

// The NaCl MOVW/MOVT immediate (ARM encoding).
uint32_t arm_mov_immediate(uint32_t w) { return ((w >> 4) & 0xf000) | (w & 0xfff); }

TEST_F(ArmPlt, NaclEntriesHeaderAndIpltHeader) {
  make(&zaf_elf32_littlearm_nacl_vec, ZAF_LINK_SHARED);
  EXPECT_EQ(table->plt_header_size, 64u);
  EXPECT_EQ(table->plt_entry_size, 16u);
  elf32_arm_plt_counts counts{0, 0, 0, 12};
  ASSERT_TRUE(elf32_arm_fill_plt_entry(out.get(), &params, 64, &counts, 1, 0));
  // In the ARM encoding the top 4 bits of the immediate sit in bits 16 to 19 and the other 12 at
  // the bottom. 0xe307cfbc yields 0x7fbc, the low half expected here.
  const uint32_t x = arm_mov_immediate(code(table->plt, 64)) | arm_mov_immediate(code(table->plt, 68)) << 16;
  EXPECT_EQ(code(table->plt, 64) & 0xfff0f000u, 0xe300c000u);
  EXPECT_EQ(code(table->plt, 68) & 0xfff0f000u, 0xe340c000u);
  // The add at 72 reads PC as 80, which is the entry plus 16: 0x8050 + 0x7fbc = 0x1000c.
  EXPECT_EQ(PLT_VMA + 64 + 16 + x, GOT_PLT_VMA + 12);
  EXPECT_EQ(code(table->plt, 72), 0xe08cc00fu);
  const uint32_t b = code(table->plt, 76);
  EXPECT_EQ(b >> 24, 0xeau);
  // The branch does not go to the start of the header. From 76 it reads PC as 84, and -10 words
  // lead to 44, where the header's second sequence begins with 0xe50dc004.
  EXPECT_EQ(static_cast<int32_t>(b << 8) >> 8, (24 - 64) / 4);

  // Room for the 64-byte header and one entry. It is set before finishing, which writes a header
  // here too.
  zaf_sect *iplt = elf32_arm_iplt(table) = section(".iplt", IPLT_VMA, 64 + 16);
  table->dynamic_sections_created = true;
  table->dynamic = dynamic_section(0);
  ASSERT_TRUE(elf32_arm_complete_dynamic_sections(out.get(), &params));
  const uint32_t header_x =
      arm_mov_immediate(code(table->plt, 0)) | arm_mov_immediate(code(table->plt, 4)) << 16;
  // The header's add at offset 8 reads PC as 16, so the displacement 0x7ff8 makes ip the address
  // GOT + 8, the third reserved word.
  EXPECT_EQ(header_x, GOT_PLT_VMA - PLT_VMA - 8);
  const uint32_t tail[] = {0xe08cc00f, 0xe52dc008, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c, 0xe320f000,
                           0xe320f000, 0xe320f000, 0xe50dc004, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c};
  // Fourteen words from offset 8 to 64 complete the header. Both sections share them and differ in
  // the first two words, which carry the displacement.
  for (int i = 0; i < 14; i++) {
    EXPECT_EQ(code(table->plt, 8 + 4 * i), tail[i]);
    EXPECT_EQ(code(iplt, 8 + 4 * i), tail[i]);
  }
  // Bare opcodes with a zero immediate: the .iplt header carries no displacement to the GOT.
  EXPECT_EQ(code(iplt, 0), 0xe300c000u);
  EXPECT_EQ(code(iplt, 4), 0xe340c000u);
}

// A VxWorks library's TLS sections: sizing skips the local dynamic
// relocations of data placed in .tls_vars and adds the TLS tags to
// .dynamic; finishing gives them the sections' addresses, sizes and
// alignment.
TEST_F(ArmPlt, VxWorksTlsSectionsGetTheirTags) {
  constexpr int64_t DATA_START = 0x60000010, DATA_SIZE = 0x60000011, VARS_START = 0x60000012,
                    VARS_SIZE = 0x60000013, DATA_ALIGN = 0x60000015;
  make(&zaf_elf32_littlearm_vxworks_vec, ZAF_LINK_SHARED);
  constexpr uint32_t loaded = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
  zaf_sect *tls_data = section(".tls_data", 0x30000, 0x24, loaded);
  // Alignment is kept as a power of two, so 3 has to appear in .dynamic as 8.
  tls_data->align_power = 3;
  section(".tls_vars", 0x31000, 0x10, loaded);
  zaf_sect *data_out = section(".data", 0x32000, 0x10, loaded);
  // Two local words of .text placed in .tls_vars, three of .ARM.exidx
  // placed in .data.
  zaf_file *in = input("link-arch-armv7a.o");
  ASSERT_NE(in, nullptr);
  zaf_sect *vars_in = zaf_find_section(in, ".text"), *data_in = zaf_find_section(in, ".ARM.exidx");
  ASSERT_TRUE(vars_in && data_in);
  // The input sections serve as carriers: what decides is the name of the output section they are
  // sent to, .tls_vars for one and .data for the other.
  vars_in->output_section = zaf_find_section(out.get(), ".tls_vars");
  data_in->output_section = data_out;
  zaf_sect *rel_vars = section(".rela.tls_vars", 0x600, 0), *rel_data = section(".rela.data", 0x680, 0);
  zaf_elf_section_data(vars_in)->dynamic_reloc_section = rel_vars;
  zaf_elf_section_data(data_in)->dynamic_reloc_section = rel_data;
  // A two-node list, .text with 2 records and then .ARM.exidx with 3, hung on one section. The
  // skipped node comes first, so the test also shows that the walk goes on past it.
  elf_dyn_reloc_count data_node{nullptr, data_in, 3, 0}, vars_node{&data_node, vars_in, 2, 0};
  elf32_arm_sect_link *arm = elf32_arm_link_data(vars_in);
  ASSERT_NE(arm, nullptr);
  arm->local_dyn_relocs = &vars_node;
  table->dynamic_sections_created = true;
  table->dynamic = dynamic_section(0);
  ASSERT_TRUE(elf32_arm_layout_dynamic_sections(out.get(), &params));
  // The nodes live on this function's stack, so the input must not keep a pointer to them after
  // sizing.
  arm->local_dyn_relocs = nullptr;
  EXPECT_EQ(rel_vars->size, 0u);
  EXPECT_EQ(rel_data->size, 3u * 12);

  ASSERT_TRUE(elf32_arm_complete_dynamic_sections(out.get(), &params));
  const elf_class_ops *ops = zaf_elf_backend(out.get())->class_ops;
  std::map<int64_t, uint64_t> tags;
  for (uint64_t at = 0; at + 8 <= table->dynamic->size; at += 8) {
    elf_dyn_rec d;
    ops->dyn_in(out.get(), reinterpret_cast<const elf32_ext_dyn *>(table->dynamic->contents + at), &d);
    // The range also lets through the unnamed tag between VARS_SIZE and DATA_ALIGN, so an
    // unexpected entry there would make the comparison fail.
    if (d.tag >= DATA_START && d.tag <= DATA_ALIGN) tags.emplace(d.tag, d.value);
  }
  EXPECT_EQ(tags, (std::map<int64_t, uint64_t>{{DATA_START, 0x30000}, {DATA_SIZE, 0x24}, {DATA_ALIGN, 8},
                                               {VARS_START, 0x31000}, {VARS_SIZE, 0x10}}));
  EXPECT_TRUE(assertions().empty());
}

// Entries are reserved after the header of .plt and, for NaCl, of a
// .iplt too (which gets a header when finished); each takes the next
// GOT slot and one relocation record.
TEST_F(ArmPlt, ReservationLeavesRoomForTheHeaders) {
  struct row {
    const char *what;
    const zaf_target_ops *vec;
    bool in_iplt;
    uint64_t header, entry, first_slot;
  };
  // The first slot is 12 in .got.plt, behind its reserved words, and 0 in .igot.plt, which has
  // none.
  const row rows[] = {
      {"ARM .plt", &zaf_elf32_littlearm_vec, false, 20, 12, 12},
      {"ARM .iplt", &zaf_elf32_littlearm_vec, true, 0, 12, 0},
      {"NaCl .plt", &zaf_elf32_littlearm_nacl_vec, false, 64, 16, 12},
      {"NaCl .iplt", &zaf_elf32_littlearm_nacl_vec, true, 64, 16, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    make(r.vec, ZAF_LINK_SHARED);
    table->dynamic_sections_created = true;
    zaf_sect *code = table->plt, *slots = table->got_plt, *relocs = table->rel_plt;
    if (r.in_iplt) {
      code = elf32_arm_iplt(table) = section(".iplt", IPLT_VMA, 0);
      slots = elf32_arm_igotplt(table) = section(".igot.plt", IGOT_VMA, 0);
      relocs = elf32_arm_irelplt(table) = section(".rel.iplt", 0x700, 0);
    } else {
      // make() gave these sections room for tests that write entries. Reservation grows them from
      // their current size, so they go back to empty, with .got.plt at its three reserved words.
      code->size = 0;
      slots->size = 12;
      relocs->size = 0;
    }
    elf32_arm_plt_counts first{0, 0, 0, 0}, second{0, 0, 0, 0};
    int64_t first_at = 0, second_at = 0;
    elf32_arm_reserve_plt_entry(&params, r.in_iplt, &first_at, &first);
    // The second call shows that the header is added once. For the NaCl .plt the entries land at
    // 64 and 80, the section ends at 96, and the slots at 12 and 16 leave .got.plt at 20.
    elf32_arm_reserve_plt_entry(&params, r.in_iplt, &second_at, &second);
    EXPECT_EQ(static_cast<uint64_t>(first_at), r.header);
    EXPECT_EQ(static_cast<uint64_t>(second_at), r.header + r.entry);
    EXPECT_EQ(code->size, r.header + 2 * r.entry);
    EXPECT_EQ(static_cast<uint64_t>(first.got_offset), r.first_slot);
    EXPECT_EQ(static_cast<uint64_t>(second.got_offset), r.first_slot + 4);
    EXPECT_EQ(slots->size, r.first_slot + 8);
    EXPECT_EQ(relocs->size, 2u * (table->use_rel ? 8 : 12));
    EXPECT_TRUE(assertions().empty());
  }
}

// ---- Finishing the sections and symbols --------------------------------------------------------------

TEST_F(ArmPlt, DynamicEntriesHeaderGotAndTrampolines) {
  constexpr int64_t DT_NULL = 0, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4, DT_INIT = 12, DT_FINI = 13,
                    DT_JMPREL = 23, DT_TLSDESC_PLT = 0x6ffffef6, DT_TLSDESC_GOT = 0x6ffffef7;
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  table->dynamic_sections_created = true;
  table->fix_v4bx = 1;
  // Offsets that sizing would have chosen: the lazy descriptor trampoline at 0x40 and the other at
  // 0x60 in .plt, and the lazy one's word at 0x20 in .got. They lie clear of the 20-byte header.
  table->tlsdesc_plt = 0x40;
  table->tlsdesc_got = 0x20;
  table->tls_trampoline = 0x60;
  table->rel_plt->size = 0x18;
  // A Thumb init function, an ARM fini function.
  params.init_function = "start_t";
  params.fini_function = "stop_a";
  auto define = [&](const char *name, uint8_t branch) {
    auto *e = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, name, true, false, false));
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = table->plt;
    e->u.def.value = 0;
    // The branch byte tells Thumb (1) from ARM (0). Finishing uses it to set bit 0 of DT_INIT and
    // DT_FINI, so that the loader enters the function in the right state.
    e->target_byte = branch;
  };
  define("start_t", 1);
  define("stop_a", 0);
  const int64_t tags[] = {DT_PLTGOT, DT_JMPREL, DT_PLTRELSZ, DT_TLSDESC_PLT, DT_TLSDESC_GOT,
                          DT_INIT,   DT_FINI,   DT_HASH,     DT_NULL};
  table->dynamic = dynamic_section(8 * std::size(tags));
  const elf_class_ops *ops = zaf_elf_backend(out.get())->class_ops;
  for (size_t i = 0; i < std::size(tags); i++) {
    // Init, fini and hash start with 0x700. Init must become 0x701, fini stays even, and hash
    // stands for tags that finishing has to leave alone.
    const elf_dyn_rec d{tags[i], tags[i] == DT_INIT || tags[i] == DT_FINI || tags[i] == DT_HASH ? 0x700u : 0u};
    ops->dyn_out(out.get(), &d, reinterpret_cast<elf32_ext_dyn *>(table->dynamic->contents + 8 * i));
  }
  ASSERT_TRUE(elf32_arm_complete_dynamic_sections(out.get(), &params));
  std::vector<uint64_t> values;
  for (size_t i = 0; i < std::size(tags); i++) {
    elf_dyn_rec d;
    ops->dyn_in(out.get(), reinterpret_cast<const elf32_ext_dyn *>(table->dynamic->contents + 8 * i), &d);
    values.push_back(d.value);
  }
  EXPECT_EQ(values, (std::vector<uint64_t>{GOT_PLT_VMA, REL_PLT_VMA, 0x18, PLT_VMA + 0x40, GOT_VMA + 0x20, 0x701,
                                           0x700, 0x700, 0}));
  // The header reaches the GOT; GOT[0] is .dynamic.
  const uint32_t header[] = {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008};
  for (int i = 0; i < 4; i++) EXPECT_EQ(code(table->plt, 4 * i), header[i]);
  // The add at offset 8 reads PC as 16, so the literal is 0x10000 - 0x8000 - 16 = 0x7ff0 and lr
  // becomes the GOT's address.
  EXPECT_EQ(data(table->plt, 16), GOT_PLT_VMA - PLT_VMA - 16);
  EXPECT_EQ(data(table->got_plt, 0), DYNAMIC_VMA);
  // Both trampolines, their BX as MOV pc.
  const uint32_t lazy[] = {0xe52d2004, 0xe59f200c, 0xe59f100c, 0xe79f2002, 0xe081100f, 0xe1a0f002};
  for (int i = 0; i < 6; i++) EXPECT_EQ(code(table->plt, 0x40 + 4 * i), lazy[i]);
  // The load that uses this literal is at 12 in the trampoline and reads PC as 20, giving 0x9fcc.
  // The second literal belongs to the add at 16, whose PC is 24, giving 0x7fa8. Moving an
  // instruction means changing its constant.
  EXPECT_EQ(data(table->plt, 0x40 + 24), GOT_VMA + 0x20 - (PLT_VMA + 0x40) - 20);
  EXPECT_EQ(data(table->plt, 0x40 + 28), GOT_PLT_VMA - (PLT_VMA + 0x40) - 24);
  EXPECT_EQ(code(table->plt, 0x60), 0xe08e0000u);
  EXPECT_EQ(code(table->plt, 0x64), 0xe5901004u);
  EXPECT_EQ(code(table->plt, 0x68), 0xe1a0f001u);
}

TEST_F(ArmPlt, AMissingGotPltIsReportedByName) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  table->dynamic_sections_created = true;
  table->dynamic = dynamic_section(8);
  // Tag 3 is DT_PLTGOT, whose value is the address of .got.plt, so finishing has to look that
  // section up.
  const elf_dyn_rec d{3, 0};
  zaf_elf_backend(out.get())->class_ops->dyn_out(out.get(), &d, reinterpret_cast<elf32_ext_dyn *>(table->dynamic->contents));
  // A holder without .got.plt to look it up in.
  const std::string path = dir.path() + "/holder.o";
  zt::file_ptr holder(zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1));
  ASSERT_TRUE(holder && zaf_declare_format(holder.get(), ZAF_FORMAT_OBJECT));
  // Swapped in after make(), which needs the real dynamic sections. The lookup by name now runs in
  // a file without them, and the failure has to name the section.
  table->dynobj = holder.get();
  EXPECT_FALSE(elf32_arm_complete_dynamic_sections(out.get(), &params));
  EXPECT_EQ(zt::recorded_messages, strings{"could not find section .got.plt"});
  EXPECT_EQ(zaf_last_error(), ZAF_E_INVALID_OPERATION);
}

TEST_F(ArmPlt, DynamicAndGotSymbolsAreAbsolute) {
  for (const zaf_target_ops *vec : {&zaf_elf32_littlearm_vec, &zaf_elf32_littlearm_fdpic_vec}) {
    make(vec, ZAF_LINK_SHARED);
    auto *dynamic = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "_DYNAMIC", true, false, false));
    table->dynamic_symbol = dynamic;
    for (elf_link_sym *e : {dynamic, static_cast<elf_link_sym *>(table->got_symbol)}) {
      // No PLT entry, so that the section index is the one thing under test. 3 is an ordinary
      // index that must survive where the symbol is not made absolute.
      e->plt = -1;
      elf_sym_rec sym{};
      sym.shndx = 3;
      ASSERT_TRUE(elf32_arm_complete_dynamic_symbol(out.get(), &params, e, &sym));
      // Under FDPIC the segments move independently, so the GOT symbol has to stay tied to its
      // section. _DYNAMIC is made absolute in both outputs.
      const bool absolute = e == dynamic || !table->fdpic;
      EXPECT_EQ(sym.shndx, absolute ? ELF_HELD_SHN_ABS : 3) << vec->target_name << " " << e->key;
    }
  }
}

TEST_F(ArmPlt, AnUndefinedPltSymbolIsWrittenAndLosesItsValue) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  auto *e = static_cast<elf32_arm_link_sym *>(
      static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "puts", true, false, false)));
  e->plt = 20;
  e->dyn_index = 6;
  e->plt_counts.got_offset = 12;
  elf_sym_rec sym{};
  // Filled in as if the symbol were defined at its PLT entry. On an undefined symbol a nonzero
  // value tells the loader to use that entry as the function's address, so it is cleared when
  // nothing asks for this.
  sym.value = PLT_VMA + 20;
  sym.shndx = 4;
  ASSERT_TRUE(elf32_arm_complete_dynamic_symbol(out.get(), &params, e, &sym));
  EXPECT_EQ(sym.shndx, 0);
  EXPECT_EQ(sym.value, 0u);
  EXPECT_EQ(record(table->rel_plt, 0).info, (6u << 8) | R_ARM_JUMP_SLOT);
  EXPECT_EQ(code(table->plt, 20) & ~0xffu, 0xe28fc600u);
}

// ---- Sizing -----------------------------------------------------------------------------------------

TEST_F(ArmPlt, SizingPlacesTheLdmPairTrampolinesAndInterpreter) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_FIXED_EXECUTABLE);
  table->dynamic_sections_created = true;
  table->plt->size = 0;
  table->got->size = 12;
  // Before sizing this is a reference count, afterwards the offset of the pair. The two uses share
  // one pair, placed at the current end of .got, 12.
  table->tls_ldm_got = 2;
  // The largest value is a request for the trampoline; sizing replaces it with an offset in .plt.
  table->tls_trampoline = UINT64_MAX;
  // Three descriptors are already numbered, which makes the jump table part 3 * 4 = 12 bytes.
  table->next_tls_desc_index = 3;
  zaf_sect *interp = zaf_find_section(out.get(), ".interp");
  if (!interp) interp = zaf_new_section_always_flags(out.get(), ".interp", ZAF_SECT_LINKER_MADE);
  table->dynamic = dynamic_section(0);
  table->rel_got->size = 0;
  ASSERT_TRUE(elf32_arm_layout_dynamic_sections(out.get(), &params));
  EXPECT_EQ(table->tls_ldm_got, 12);
  EXPECT_EQ(table->sgotplt_jump_table_size, 12u);
  // The header first, then the trampoline entry, then the lazy one.
  EXPECT_EQ(table->tls_trampoline, 20u);
  EXPECT_EQ(table->tlsdesc_plt, 32u);
  EXPECT_EQ(table->tlsdesc_got, 20u);
  EXPECT_EQ(table->plt->size, 64u);
  EXPECT_EQ(table->got->size, 24u);
  // 16 characters and the terminating null, which belongs to the section's size.
  ASSERT_EQ(interp->size, 17u);
  EXPECT_STREQ(reinterpret_cast<const char *>(interp->contents), "/usr/lib/ld.so.1");
  EXPECT_TRUE(table->use_blx);
  // Empty sections leave the output; the others get zeroed contents.
  EXPECT_TRUE(table->dynbss->flags & ZAF_SECT_EXCLUDE);
  EXPECT_TRUE(table->rel_got->flags & ZAF_SECT_EXCLUDE);
  EXPECT_FALSE(table->plt->flags & ZAF_SECT_EXCLUDE);
  EXPECT_TRUE(all_zero(table->plt));
  // The tags of the PLT and of the descriptor trampoline.
  std::vector<int64_t> tags;
  const elf_class_ops *ops = zaf_elf_backend(out.get())->class_ops;
  for (uint64_t at = 0; at + 8 <= table->dynamic->size; at += 8) {
    elf_dyn_rec d;
    ops->dyn_in(out.get(), reinterpret_cast<const elf32_ext_dyn *>(table->dynamic->contents + at), &d);
    tags.push_back(d.tag);
  }
  for (int64_t tag : {3, 0x6ffffef6, 0x6ffffef7})
    EXPECT_NE(std::find(tags.begin(), tags.end(), tag), tags.end()) << std::hex << tag;
}

TEST_F(ArmPlt, SizingGivesLocalSymbolsTheirSlotsAndRecords) {
  make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
  zaf_file *in = input("link-arch-armv7a.o");
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
  elf32_arm_file_data *data = elf32_arm_data(in);
  // Symbols 1 to 3 are used below and symbol 0 is left without references as a control, so four
  // are needed.
  ASSERT_GE(data->local_symbol_count, 4u);
  // A plain slot used twice, a general-dynamic pair, a descriptor.
  const uint8_t kinds[] = {ARM_GOT_NORMAL, ARM_GOT_TLS_GD, ARM_GOT_TLS_GDESC};
  for (int i = 0; i < 3; i++) {
    // Counts before sizing, offsets afterwards, in the same array. A count of 2 must still yield
    // one slot and one set of records.
    data->local_got_refcounts[i + 1] = 2;
    data->local_tls_types[i + 1] = kinds[i];
  }
  table->dynamic_sections_created = true;
  table->dynamic = dynamic_section(0);
  table->plt->size = table->got->size = table->rel_got->size = table->rel_plt->size = 0;
  table->got_plt->size = 12;
  ASSERT_TRUE(elf32_arm_layout_dynamic_sections(out.get(), &params));
  // -1 marks a symbol without a slot. The plain slot takes 0 to 4 and the pair 4 to 12. -2 says
  // that the symbol has a descriptor only, whose place in .got.plt is kept in the separate array.
  EXPECT_EQ(data->local_got_refcounts[0], -1);
  EXPECT_EQ(data->local_got_refcounts[1], 0);
  EXPECT_EQ(data->local_got_refcounts[2], 4);
  EXPECT_EQ(data->local_got_refcounts[3], -2);
  EXPECT_EQ(data->local_tlsdesc_got_offsets[3], 12u);
  // One record each for the plain slot and the pair. The descriptor's record goes to .rel.plt
  // instead.
  EXPECT_EQ(table->rel_got->size, 2u * 8);
  EXPECT_EQ(table->rel_plt->size, 8u);
  EXPECT_EQ(table->sgotplt_jump_table_size, 4u);
  EXPECT_EQ(table->got_plt->size, 20u);
  // The descriptor asked for the trampolines: after the PLT header, and
  // the lazy one's word after the slots.
  EXPECT_EQ(table->tls_trampoline, 20u);
  EXPECT_EQ(table->tlsdesc_got, 12u);
  EXPECT_EQ(table->got->size, 16u);
  EXPECT_EQ(table->plt->size, 64u);
}

// A local symbol's .rel.got records are those the relocation step writes:
// one per TLS model in a shared library, none for TLS slots of a PIE,
// which are resolved in place.
TEST_F(ArmPlt, SizingReservesTheRecordsLocalSlotsAreWrittenWith) {
  struct row {
    uint32_t kind;
    uint8_t tls;
    uint64_t records;
  };
  // Mixed kinds add up, so a pair plus an initial-exec slot needs two records. A descriptor adds
  // none here because its record is in .rel.plt. The plain slot of a PIE still needs one, as its
  // address depends on where the program is loaded.
  const row rows[] = {
      {ZAF_LINK_SHARED, ARM_GOT_NORMAL, 1},
      {ZAF_LINK_SHARED, ARM_GOT_TLS_GD, 1},
      {ZAF_LINK_SHARED, ARM_GOT_TLS_IE, 1},
      {ZAF_LINK_SHARED, ARM_GOT_TLS_GD | ARM_GOT_TLS_IE, 2},
      {ZAF_LINK_SHARED, ARM_GOT_TLS_GD | ARM_GOT_TLS_GDESC, 1},
      {ZAF_LINK_PIE, ARM_GOT_NORMAL, 1},
      {ZAF_LINK_PIE, ARM_GOT_TLS_GD, 0},
      {ZAF_LINK_PIE, ARM_GOT_TLS_IE, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " tls " << int{r.tls});
    reset();
    make(&zaf_elf32_littlearm_vec, r.kind);
    zaf_file *in = input("link-arch-armv7a.o");
    ASSERT_NE(in, nullptr);
    ASSERT_TRUE(elf32_arm_alloc_local_sym_arrays(in));
    elf32_arm_file_data *data = elf32_arm_data(in);
    data->local_got_refcounts[1] = 1;
    data->local_tls_types[1] = r.tls;
    table->dynamic_sections_created = true;
    table->dynamic = dynamic_section(0);
    table->plt->size = table->got->size = table->rel_got->size = table->rel_plt->size = 0;
    table->got_plt->size = 12;
    ASSERT_TRUE(elf32_arm_layout_dynamic_sections(out.get(), &params));
    // A reserved record that is never written would reach the loader as an empty one, and a
    // missing one would overflow the section, so the count has to match exactly.
    EXPECT_EQ(table->rel_got->size, r.records * 8);
  }
}

TEST_F(ArmPlt, EarlySizingDefinesTheTlsBaseAndTheFdpicStackSize) {
  make(&zaf_elf32_littlearm_fdpic_vec, ZAF_LINK_FIXED_EXECUTABLE);
  zaf_sect *tdata = section(".tdata", 0x20000, 8, ZAF_SECT_ALLOC | ZAF_SECT_TLS);
  auto *stack = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "__stacksize", true, false, false));
  // An undefined reference is what calls for a value. Sizing answers with the default 0x8000, as
  // an absolute symbol, since it is a size and not an address.
  elf_link_kind(stack) = ZAF_LINK_ENTRY_UNDEFINED;
  ASSERT_TRUE(elf32_arm_presize_fdpic_symbols(out.get(), &params));
  auto *base = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "_TLS_MODULE_BASE_", false, false, false));
  ASSERT_NE(base, nullptr);
  ASSERT_TRUE(elf_link_is_defined(base));
  EXPECT_EQ(base->u.def.section, tdata);
  EXPECT_EQ(base->u.def.value, 0u);
  EXPECT_EQ(base->type, STT_TLS);
  // The low two bits of `other` are the visibility. Together with the forced-local flag it keeps
  // the module base out of the dynamic symbols, since it has a meaning only inside this module.
  EXPECT_EQ(base->other & 3, STV_HIDDEN);
  EXPECT_TRUE(base->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
  ASSERT_TRUE(elf_link_is_defined(stack));
  EXPECT_EQ(stack->u.def.section, &zaf_abs_section);
  EXPECT_EQ(stack->u.def.value, 0x8000u);
}

// Outside FDPIC the TLS module base is made alike and no stack size is
// set; without a TLS section there is no base.
TEST_F(ArmPlt, TheTlsBaseOfAPlainLink) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "with .tdata" : "without TLS");
    make(&zaf_elf32_littlearm_vec, ZAF_LINK_SHARED);
    zaf_sect *tdata = tls ? section(".tdata", 0x20000, 8, ZAF_SECT_ALLOC | ZAF_SECT_TLS) : nullptr;
    ASSERT_TRUE(elf32_arm_presize_fdpic_symbols(out.get(), &params));
    auto *base =
        static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, "_TLS_MODULE_BASE_", false, false, false));
    // The lookup does not create the symbol, so null means that sizing did not add it either.
    EXPECT_EQ(zaf_link_sym_find(params.symtab, "__stacksize", false, false, false), nullptr);
    if (!tls) {
      // Without TLS both outcomes are accepted: no entry in the table, or one that was left
      // undefined.
      EXPECT_TRUE(!base || !elf_link_is_defined(base));
      continue;
    }
    ASSERT_NE(base, nullptr);
    ASSERT_TRUE(elf_link_is_defined(base));
    EXPECT_EQ(base->u.def.section, tdata);
    EXPECT_EQ(base->type, STT_TLS);
    EXPECT_EQ(base->other & 3, STV_HIDDEN);
    EXPECT_TRUE(base->elf_flags[1] & ELF_LINK_FORCED_LOCAL);
  }
}

// ---- "@plt" symbols ----------------------------------------------------------------------------------

constexpr uint32_t SHT_PROGBITS = 1, SHT_STRTAB = 3, SHT_RELA = 4, SHT_REL = 9, SHT_DYNSYM = 11, SHF_ALLOC = 2,
                   SHF_EXEC = 4;

// An executable whose .plt holds the given code words after a header
// starting with first_word, and whose .rel.plt (or .rela.plt-shaped
// .rel.plt of RELA type) names f, g, h in turn.
struct plt_image {
  // The defaults describe a little-endian image with REL records and the ARM header: its first
  // word, then filler up to 20 bytes. A test overrides what it varies.
  bool big = false;
  bool be8 = false;
  bool rela = false;
  uint32_t first_word = 0xe52de004;
  uint32_t header_bytes = 20;
  std::vector<uint32_t> halves;  // the entries as halfwords, high half 0xffff... for a word
  std::vector<std::pair<uint32_t, bool>> items;  // (value, is_halfword)
  int64_t addend = 0;

  std::string build() const {
    zt::elf32_builder b(big, 2, 40);
    const bool little_code = be8 || !big;
    std::string code;
    // Appends a value in the order of the code, which is little-endian for BE8 although the rest
    // of the file is big-endian. 0x4778 becomes 78 47, or 47 78 in a plain big-endian image.
    auto put = [&](uint32_t v, unsigned width) {
      for (unsigned i = 0; i < width; i++) code += static_cast<char>(v >> (8 * (little_code ? i : width - 1 - i)));
    };
    put(first_word, 4);
    for (uint32_t i = 4; i < header_bytes; i += 4) put(0xe1a00000, 4);
    for (const auto &[value, is_half] : items) put(value, is_half ? 2 : 4);
    // The length is given because the string holds null bytes. The names f, g and h start at 1, 3
    // and 5, which are the name offsets used for the symbols below.
    uint32_t dynstr = b.add(".dynstr", SHT_STRTAB, SHF_ALLOC, std::string("\0f\0g\0h\0", 7), 0, 0, 1, 0, 0x100);
    // The symbol table opens with an empty 16-byte entry, as ELF requires, so f, g and h have
    // indexes 1 to 3. They are undefined global functions, as imported ones are.
    std::string symbols(16, '\0');
    for (uint32_t name : {1u, 3u, 5u})
      symbols += b.u32(name) + b.u32(0) + b.u32(0) + std::string("\x12\0", 2) + b.u16(0);
    uint32_t dynsym = b.add(".dynsym", SHT_DYNSYM, SHF_ALLOC, symbols, dynstr, 1, 4, 16, 0x200);
    uint32_t plt = b.add(".plt", SHT_PROGBITS, SHF_ALLOC | SHF_EXEC, code, 0, 0, 4, 0, 0x1000);
    std::string relocs;
    for (uint32_t i = 0; i < 3; i++) {
      // Record order matters: the walker pairs the n-th record with the n-th entry, since neither
      // an entry nor a symbol value says which function it is for.
      relocs += b.u32(0x2000 + 4 * i) + b.u32(((i + 1) << 8) | R_ARM_JUMP_SLOT);
      if (rela) relocs += b.u32(static_cast<uint32_t>(addend));
    }
    b.add(".rel.plt", rela ? SHT_RELA : SHT_REL, SHF_ALLOC | 0x40, relocs, dynsym, plt, 4, rela ? 12 : 8, 0x300);
    std::string image = b.build();
    // Offset 36 is e_flags in an ELF32 header. The value carries the EABI version 5 and the BE8
    // bit, which is how a reader learns that the code is little-endian.
    if (be8) zt::put_u32(image, 36, 0x05800000, big);
    return image;
  }
};

// Writes no files through the linker: a plt_image supplies the bytes, the target recognises them,
// and its walker makes the "@plt" symbols. The count separates the outcomes: -2 for an image that
// was not recognised, -1 for a failed walk, otherwise the number of symbols.
class ArmPltSymbols : public zt::symbol_test {
 protected:
  // The "@plt" names and offsets made from the image, or {"count N"} when
  // the walker made no symbol block.
  std::vector<std::pair<std::string, uint64_t>> made(const plt_image &image, long *count) {
    // Kept in the fixture so that the file stays open for as long as the symbol array read from
    // it.
    images.push_back(std::make_unique<zt::image_file>(image.build()));
    zaf_file *file = images.back()->get();
    const zaf_target_ops *vec = image.big ? &zaf_elf32_bigarm_vec : &zaf_elf32_littlearm_vec;
    std::vector<std::pair<std::string, uint64_t>> result;
    if (!images.back()->recognise_as(vec)) {
      *count = -2;
      return result;
    }
    long bytes = file->target->dyn_symtab_size(file);
    // Tests call this repeatedly, so the array of the previous image is released before the next
    // is allocated.
    free(symbols);
    symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
    const long dynamic = file->target->read_dyn_symbols(file, symbols);
    zaf_sym *block = nullptr;
    *count = file->target->make_synthetic_symbols(file, 0, nullptr, dynamic, symbols, &block);
    for (long i = 0; i < *count; i++) {
      // Names are copied into strings before the block is freed. A count of 0 or -1 leaves the
      // loop without a pass.
      result.emplace_back(block[i].name, block[i].value);
      EXPECT_TRUE(block[i].flags & ZAF_SYM_SYNTHETIC);
      EXPECT_STREQ(block[i].section->name, ".plt");
    }
    free(block);
    return result;
  }
};

using named = std::vector<std::pair<std::string, uint64_t>>;

TEST_F(ArmPltSymbols, EntriesAfterStubsShortAndLong) {
  for (auto [big, be8] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
    SCOPED_TRACE(std::to_string(big) + std::to_string(be8));
    plt_image image;
    image.big = big;
    image.be8 = be8;
    // f: short; g: Thumb stub, then short; h: Thumb stub, then long.
    image.items = {{0xe28fc600, false}, {0xe28cca00, false}, {0xe5bcf000, false},
                   {0x4778, true},      {0xe7fd, true},      {0xe28fc601, false}, {0xe28cca00, false},
                   {0xe5bcf000, false}, {0x4778, true},      {0xe7fd, true},      {0xe28fc200, false},
                   {0xe28cc600, false}, {0xe28cca00, false}, {0xe5bcf000, false}};
    long count = 0;
    // A symbol is placed at the ARM code, past any stub: f fills 20 to 32, a stub precedes g at
    // 36, g ends at 48 and another stub precedes h at 52.
    EXPECT_EQ(made(image, &count), (named{{"f@plt", 20}, {"g@plt", 36}, {"h@plt", 52}}));
    EXPECT_EQ(count, 3);
  }
}

TEST_F(ArmPltSymbols, AddendsHeadersAndForeignTables) {
  long count = 0;
  // A RELA table with addend 0x10; a Thumb-2 header of 16-byte entries.
  plt_image rela;
  rela.rela = true;
  rela.addend = 0x10;
  rela.first_word = 0xf8dfb500;
  rela.header_bytes = 16;
  // Twelve words are three entries of 16 bytes. With a Thumb-2 header the entries have one fixed
  // size, so the symbols come at 16, 32 and 48.
  for (int i = 0; i < 12; i++) rela.items.push_back({0xf8dc44fc, false});
  EXPECT_EQ(made(rela, &count), (named{{"f+0x10@plt", 16}, {"g+0x10@plt", 32}, {"h+0x10@plt", 48}}));
  // Another first word: failure.
  plt_image other;
  other.first_word = 0xe1a00000;
  EXPECT_TRUE(made(other, &count).empty());
  EXPECT_EQ(count, -1);
  // An unknown entry stops the walk: only f.
  plt_image stop;
  // The last word's bytes read as the halfwords 0x4778 and 0xe7fd, a Thumb stub with no ARM entry
  // behind it before .plt ends. The symbol already made for f is kept.
  stop.items = {{0xe28fc600, false}, {0xe28cca00, false}, {0xe5bcf000, false}, {0xe7fd4778, false}};
  EXPECT_EQ(made(stop, &count), (named{{"f@plt", 20}}));
  // Entries cut short by the section end: none.
  plt_image cut;
  // The first word is that of a short entry, but the other two would lie past the section. This
  // counts as no symbols, 0, and not as a failure.
  cut.items = {{0xe28fc600, false}};
  EXPECT_TRUE(made(cut, &count).empty());
  EXPECT_EQ(count, 0);
}

TEST_F(ArmPltSymbols, AnExecutableOfAnotherLinkerGivesNone) {
  // Its PLT header is 32 bytes: the walker finds no entry after 20.
  images.push_back(std::make_unique<zt::image_file>(zt::fixture_bytes("versions-le.elf")));
  zaf_file *file = images.back()->get();
  ASSERT_TRUE(images.back()->recognise_as(&zaf_elf32_littlearm_vec));
  long bytes = file->target->dyn_symtab_size(file);
  symbols = static_cast<zaf_sym **>(malloc(static_cast<size_t>(bytes)));
  const long dynamic = file->target->read_dyn_symbols(file, symbols);
  // Makes sure that symbols were read, so that the zero below comes from the PLT's form and not
  // from an empty table.
  ASSERT_GT(dynamic, 0);
  // A non-null start value shows that the walker itself sets the pointer to null when it makes
  // nothing; callers pass it to free().
  zaf_sym *block = reinterpret_cast<zaf_sym *>(1);
  EXPECT_EQ(file->target->make_synthetic_symbols(file, 0, nullptr, dynamic, symbols, &block), 0);
  EXPECT_EQ(block, nullptr);
}

}  // namespace

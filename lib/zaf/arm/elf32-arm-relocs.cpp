// ARM relocation descriptors: the three descriptor tables by ELF relocation
// number, the map from relocation codes to ARM relocation numbers, and the
// lookups by record, code and name, and the class of a dynamic relocation.

#include <strings.h>

#include <initializer_list>
#include <span>

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/link/reloc.h"

namespace {

// Short names for the overflow checks keep each table row on one line. Two end in an underscore
// because signed and unsigned are C++ keywords.
enum : uint32_t {
  none = ZAF_OVERFLOW_NONE,
  bitfield = ZAF_OVERFLOW_BITFIELD,
  signed_ = ZAF_OVERFLOW_SIGNED,
  unsigned_ = ZAF_OVERFLOW_UNSIGNED,
};

// A row whose read and write masks are the same.
constexpr zaf_reloc_desc row(uint32_t type, uint32_t bytes, uint32_t bits, uint32_t value_shift, uint32_t field_shift,
                             uint32_t overflow, bool pc_rel, bool addend_in_field, bool pcrel_to_place, uint64_t mask,
                             const char *name, zaf_reloc_special_fn special = zaf_elf_generic_reloc) {
  // The arguments follow the order of the table columns: type, field bytes, value bits, value
  // shift, field shift, overflow check, three yes/no columns, mask and name. In row 36, 8 bits
  // placed at bit 12 give the mask 0xff000. The fields negate and addend_only are 0 for every ARM
  // row, so they have no column. A row that names no special function gets the generic one, while
  // a row that passes nullptr has none.
  return {
      .type_number = type,
      .field_bytes = bytes,
      .value_bits = bits,
      .value_shift = value_shift,
      .field_shift = field_shift,
      .overflow_kind = overflow,
      .negate = 0,
      .pc_rel = pc_rel,
      .addend_in_field = addend_in_field,
      .pcrel_to_place = pcrel_to_place,
      .addend_only = 0,
      .read_mask = mask,
      .write_mask = mask,
      .special_fn = special,
      .name = name,
  };
}

// A number ARM does not define: its type and a 1-byte field, nothing else.
constexpr zaf_reloc_desc unnamed(uint32_t type) {
  // The null name keeps such a row out of the lookup by name, but a lookup by number still returns
  // it. So these numbers yield a descriptor instead of null, and elf32_arm_howto_for_rel does not
  // report them as unsupported.
  return row(type, 1, 0, 0, 0, none, false, false, false, 0, nullptr, nullptr);
}

// The function-descriptor rows: nothing is read from the field.
constexpr zaf_reloc_desc fdpic(uint32_t type, uint32_t bits, const char *name) {
  // Built as an ordinary row first, because row() gives both masks the same value. Clearing
  // read_mask afterwards leaves the write mask at the full 32 bits, so the field is still written
  // in full.
  zaf_reloc_desc d = row(type, 4, bits, 0, 0, bitfield, false, false, false, 0xffffffff, name);
  d.read_mask = 0;
  return d;
}

// The row position is the ELF type number, and desc_of_number indexes by it without comparing. A
// number without a meaning therefore needs an unnamed row to hold its place, and a new type must
// go at its own position. Masks with gaps belong to instructions whose immediate is split: 0xf0fff
// covers the 4-bit and 12-bit parts of an ARM MOVW, and 0x40f70ff the four parts of the Thumb
// form.
constexpr zaf_reloc_desc arm_howto_table[] = {
    row(0, 0, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_NONE"),
    row(1, 4, 24, 2, 0, signed_, 1, 0, 1, 0xffffff, "R_ARM_PC24"),
    row(2, 4, 32, 0, 0, bitfield, 0, 0, 0, 0xffffffff, "R_ARM_ABS32"),
    row(3, 4, 32, 0, 0, bitfield, 1, 0, 1, 0xffffffff, "R_ARM_REL32"),
    row(4, 1, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_PC_G0"),
    row(5, 2, 16, 0, 0, bitfield, 0, 0, 0, 0xffff, "R_ARM_ABS16"),
    row(6, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_ABS12"),
    row(7, 2, 5, 6, 0, bitfield, 0, 0, 0, 0x7e0, "R_ARM_THM_ABS5"),
    row(8, 1, 8, 0, 0, bitfield, 0, 0, 0, 0xff, "R_ARM_ABS8"),
    row(9, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_SBREL32"),
    row(10, 4, 24, 1, 0, signed_, 1, 0, 1, 0x7ff2fff, "R_ARM_THM_CALL"),
    row(11, 2, 8, 1, 0, signed_, 1, 0, 1, 0xff, "R_ARM_THM_PC8"),
    row(12, 2, 32, 1, 0, signed_, 0, 0, 0, 0xffffffff, "R_ARM_BREL_ADJ"),
    row(13, 4, 32, 0, 0, bitfield, 0, 0, 0, 0xffffffff, "R_ARM_TLS_DESC"),
    row(14, 0, 0, 0, 0, signed_, 0, 0, 0, 0x0, "R_ARM_SWI8"),
    row(15, 4, 24, 2, 0, signed_, 1, 0, 1, 0xffffff, "R_ARM_XPC25"),
    row(16, 4, 24, 2, 0, signed_, 1, 0, 1, 0x7ff2fff, "R_ARM_THM_XPC22"),
    row(17, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_DTPMOD32"),
    row(18, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_DTPOFF32"),
    row(19, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_TPOFF32"),
    row(20, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_COPY"),
    row(21, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_GLOB_DAT"),
    row(22, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_JUMP_SLOT"),
    row(23, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_RELATIVE"),
    row(24, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_GOTOFF32"),
    row(25, 4, 32, 0, 0, bitfield, 1, 1, 1, 0xffffffff, "R_ARM_GOTPC"),
    row(26, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_GOT32"),
    row(27, 4, 24, 2, 0, bitfield, 1, 0, 1, 0xffffff, "R_ARM_PLT32"),
    row(28, 4, 24, 2, 0, signed_, 1, 0, 1, 0xffffff, "R_ARM_CALL"),
    row(29, 4, 24, 2, 0, signed_, 1, 0, 1, 0xffffff, "R_ARM_JUMP24"),
    row(30, 4, 24, 1, 0, signed_, 1, 0, 1, 0x7ff2fff, "R_ARM_THM_JUMP24"),
    row(31, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_BASE_ABS"),
    row(32, 4, 12, 0, 0, none, 1, 0, 1, 0xfff, "R_ARM_ALU_PCREL_7_0"),
    row(33, 4, 12, 0, 8, none, 1, 0, 1, 0xfff, "R_ARM_ALU_PCREL_15_8"),
    row(34, 4, 12, 0, 16, none, 1, 0, 1, 0xfff, "R_ARM_ALU_PCREL_23_15"),
    row(35, 4, 12, 0, 0, none, 0, 0, 0, 0xfff, "R_ARM_LDR_SBREL_11_0"),
    row(36, 4, 8, 0, 12, none, 0, 0, 0, 0xff000, "R_ARM_ALU_SBREL_19_12"),
    row(37, 4, 8, 0, 20, none, 0, 0, 0, 0xff00000, "R_ARM_ALU_SBREL_27_20"),
    row(38, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_TARGET1"),
    row(39, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_ROSEGREL32"),
    row(40, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_V4BX"),
    row(41, 4, 32, 0, 0, signed_, 0, 0, 1, 0xffffffff, "R_ARM_TARGET2"),
    row(42, 4, 31, 0, 0, signed_, 1, 0, 1, 0x7fffffff, "R_ARM_PREL31"),
    row(43, 4, 16, 0, 0, none, 0, 0, 0, 0xf0fff, "R_ARM_MOVW_ABS_NC"),
    row(44, 4, 16, 0, 0, bitfield, 0, 0, 0, 0xf0fff, "R_ARM_MOVT_ABS"),
    row(45, 4, 16, 0, 0, none, 1, 0, 1, 0xf0fff, "R_ARM_MOVW_PREL_NC"),
    row(46, 4, 16, 0, 0, bitfield, 1, 0, 1, 0xf0fff, "R_ARM_MOVT_PREL"),
    row(47, 4, 16, 0, 0, none, 0, 0, 0, 0x40f70ff, "R_ARM_THM_MOVW_ABS_NC"),
    row(48, 4, 16, 0, 0, bitfield, 0, 0, 0, 0x40f70ff, "R_ARM_THM_MOVT_ABS"),
    row(49, 4, 16, 0, 0, none, 1, 0, 1, 0x40f70ff, "R_ARM_THM_MOVW_PREL_NC"),
    row(50, 4, 16, 0, 0, bitfield, 1, 0, 1, 0x40f70ff, "R_ARM_THM_MOVT_PREL"),
    row(51, 4, 19, 1, 0, signed_, 1, 0, 1, 0x43f2fff, "R_ARM_THM_JUMP19"),
    row(52, 2, 6, 1, 0, unsigned_, 1, 0, 1, 0x2f8, "R_ARM_THM_JUMP6"),
    row(53, 4, 13, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_THM_ALU_PREL_11_0"),
    row(54, 4, 13, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_THM_PC12"),
    row(55, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_ABS32_NOI"),
    row(56, 4, 32, 0, 0, none, 1, 0, 0, 0xffffffff, "R_ARM_REL32_NOI"),
    row(57, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_PC_G0_NC"),
    row(58, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_PC_G0"),
    row(59, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_PC_G1_NC"),
    row(60, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_PC_G1"),
    row(61, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_PC_G2"),
    row(62, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_PC_G1"),
    row(63, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_PC_G2"),
    row(64, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_PC_G0"),
    row(65, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_PC_G1"),
    row(66, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_PC_G2"),
    row(67, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_PC_G0"),
    row(68, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_PC_G1"),
    row(69, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_PC_G2"),
    row(70, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_SB_G0_NC"),
    row(71, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_SB_G0"),
    row(72, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_SB_G1_NC"),
    row(73, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_SB_G1"),
    row(74, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_ALU_SB_G2"),
    row(75, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_SB_G0"),
    row(76, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_SB_G1"),
    row(77, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDR_SB_G2"),
    row(78, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_SB_G0"),
    row(79, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_SB_G1"),
    row(80, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDRS_SB_G2"),
    row(81, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_SB_G0"),
    row(82, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_SB_G1"),
    row(83, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_LDC_SB_G2"),
    row(84, 4, 16, 0, 0, none, 0, 0, 0, 0xffff, "R_ARM_MOVW_BREL_NC"),
    row(85, 4, 16, 0, 0, bitfield, 0, 0, 0, 0xffff, "R_ARM_MOVT_BREL"),
    row(86, 4, 16, 0, 0, none, 0, 0, 0, 0xffff, "R_ARM_MOVW_BREL"),
    row(87, 4, 16, 0, 0, none, 0, 0, 0, 0x40f70ff, "R_ARM_THM_MOVW_BREL_NC"),
    row(88, 4, 16, 0, 0, bitfield, 0, 0, 0, 0x40f70ff, "R_ARM_THM_MOVT_BREL"),
    row(89, 4, 16, 0, 0, none, 0, 0, 0, 0x40f70ff, "R_ARM_THM_MOVW_BREL"),
    row(90, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_GOTDESC", nullptr),
    row(91, 4, 24, 0, 0, none, 0, 0, 0, 0xffffff, "R_ARM_TLS_CALL"),
    row(92, 4, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_TLS_DESCSEQ"),
    row(93, 4, 24, 0, 0, none, 0, 0, 0, 0x7ff07ff, "R_ARM_THM_TLS_CALL"),
    row(94, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_PLT32_ABS"),
    row(95, 4, 32, 0, 0, none, 0, 0, 0, 0xffffffff, "R_ARM_GOT_ABS"),
    row(96, 4, 32, 0, 0, none, 1, 0, 1, 0xffffffff, "R_ARM_GOT_PREL"),
    row(97, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_GOT_BREL12"),
    row(98, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_GOTOFF12"),
    unnamed(99),
    row(100, 4, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_GNU_VTENTRY", _zaf_elf_reloc_ignore),
    row(101, 4, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_GNU_VTINHERIT", nullptr),
    row(102, 2, 11, 1, 0, signed_, 1, 0, 1, 0x7ff, "R_ARM_THM_JUMP11"),
    row(103, 2, 8, 1, 0, signed_, 1, 0, 1, 0xff, "R_ARM_THM_JUMP8"),
    row(104, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_GD32", nullptr),
    row(105, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_LDM32"),
    row(106, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_LDO32"),
    row(107, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_IE32", nullptr),
    row(108, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_TLS_LE32", nullptr),
    row(109, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_TLS_LDO12"),
    row(110, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_TLS_LE12"),
    row(111, 4, 12, 0, 0, bitfield, 0, 0, 0, 0xfff, "R_ARM_TLS_IE12GP"),
    unnamed(112),
    unnamed(113),
    unnamed(114),
    unnamed(115),
    unnamed(116),
    unnamed(117),
    unnamed(118),
    unnamed(119),
    unnamed(120),
    unnamed(121),
    unnamed(122),
    unnamed(123),
    unnamed(124),
    unnamed(125),
    unnamed(126),
    unnamed(127),
    unnamed(128),
    row(129, 2, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_THM_TLS_DESCSEQ"),
    unnamed(130),
    unnamed(131),
    row(132, 2, 16, 0, 0, bitfield, 0, 0, 0, 0x0, "R_ARM_THM_ALU_ABS_G0_NC"),
    row(133, 2, 16, 0, 0, bitfield, 0, 0, 0, 0x0, "R_ARM_THM_ALU_ABS_G1_NC"),
    row(134, 2, 16, 0, 0, bitfield, 0, 0, 0, 0x0, "R_ARM_THM_ALU_ABS_G2_NC"),
    row(135, 2, 16, 0, 0, bitfield, 0, 0, 0, 0x0, "R_ARM_THM_ALU_ABS_G3_NC"),
    row(136, 2, 16, 0, 0, none, 1, 0, 1, 0x1f0ffe, "R_ARM_THM_BF16"),
    row(137, 2, 12, 0, 0, none, 1, 0, 1, 0x10ffe, "R_ARM_THM_BF12"),
    row(138, 2, 18, 0, 0, none, 1, 0, 1, 0x7f0ffe, "R_ARM_THM_BF18"),
};
// Index 0 here is type 160. Keeping these rows apart avoids filling 139 to 159 with placeholders,
// so those numbers have no descriptor at all. R_ARM_IRELATIVE uses the ordinary row, with its
// addend in the field, while the other seven use fdpic().
constexpr zaf_reloc_desc arm_howto_table_fdpic[] = {
    row(160, 4, 32, 0, 0, bitfield, 0, 1, 0, 0xffffffff, "R_ARM_IRELATIVE"),
    fdpic(161, 32, "R_ARM_GOTFUNCDESC"),
    fdpic(162, 32, "R_ARM_GOTOFFFUNCDESC"),
    fdpic(163, 32, "R_ARM_FUNCDESC"),
    fdpic(164, 64, "R_ARM_FUNCDESC_VALUE"),
    fdpic(165, 32, "R_ARM_TLS_GD32_FDPIC"),
    fdpic(166, 32, "R_ARM_TLS_LDM32_FDPIC"),
    fdpic(167, 32, "R_ARM_TLS_IE32_FDPIC"),
};
// Index 0 here is type 252. The four rows have fields of zero bytes and empty masks, so they give
// the types a name but describe no bits to change.
constexpr zaf_reloc_desc arm_howto_table_rtypes[] = {
    row(252, 0, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_RREL32"),
    row(253, 0, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_RABS32"),
    row(254, 0, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_RPC24"),
    row(255, 0, 0, 0, 0, none, 0, 0, 0, 0x0, "R_ARM_RBASE"),
};

// The bounds in desc_of_number come from these sizes, so a row added or lost would move the
// accepted range. 139 rows are the types 0 to 138. A deliberate extension has to change the
// numbers here as well.
static_assert(std::size(arm_howto_table) == 139 && std::size(arm_howto_table_fdpic) == 8 &&
                  std::size(arm_howto_table_rtypes) == 4,
              "types 0 to 138, 160 to 167 and 252 to 255");

// Compares the type stored in each row with the one its position implies, using the same bases,
// 160 and 252, as desc_of_number. It is evaluated during compilation and costs nothing at run
// time.
constexpr bool rows_in_place() {
  for (uint32_t i = 0; i < std::size(arm_howto_table); i++)
    if (arm_howto_table[i].type_number != i) return false;
  for (uint32_t i = 0; i < std::size(arm_howto_table_fdpic); i++)
    if (arm_howto_table_fdpic[i].type_number != 160 + i) return false;
  for (uint32_t i = 0; i < std::size(arm_howto_table_rtypes); i++)
    if (arm_howto_table_rtypes[i].type_number != 252 + i) return false;
  return true;
}
// The size check alone would miss two rows that were swapped. This one stops the build, where
// otherwise a lookup would quietly return the descriptor of another type.
static_assert(rows_in_place(), "row n describes type n");

// The map from relocation codes to ARM relocation numbers, searched from
// the first row.
struct arm_code_row {
  // Holds a zaf_reloc_code value, the generic code that elf32_arm_howto_for_code is asked for.
  uint32_t code;
  // One byte is enough, because an ELF32 relocation type is itself 8 bits wide. The largest number
  // in the map is 167.
  uint8_t elf_type;
};

// The rows follow no numeric order, which is why the map is searched and not indexed. Related
// codes can lie far apart: the G0 form of LDR_PC is type 4, while G1 and G2 are 62 and 63.
// ZAF_RELOC_ARM_PLT32 occurs twice with the same number, so the first match gives the right
// answer. Types without a code, such as R_ARM_COPY (20), can be found only by number or name.
constexpr arm_code_row arm_reloc_code_map[] = {
    {ZAF_RELOC_NONE, 0},
    {ZAF_RELOC_ARM_PCREL_BRANCH, 1},
    {ZAF_RELOC_ARM_PCREL_CALL, 28},
    {ZAF_RELOC_ARM_PCREL_JUMP, 29},
    {ZAF_RELOC_ARM_PCREL_BLX, 15},
    {ZAF_RELOC_THUMB_PCREL_BLX, 16},
    {ZAF_RELOC_32, 2},
    {ZAF_RELOC_32_PCREL, 3},
    {ZAF_RELOC_8, 8},
    {ZAF_RELOC_16, 5},
    {ZAF_RELOC_ARM_OFFSET_IMM, 6},
    {ZAF_RELOC_ARM_THUMB_OFFSET, 7},
    {ZAF_RELOC_THUMB_PCREL_BRANCH25, 30},
    {ZAF_RELOC_THUMB_PCREL_BRANCH23, 10},
    {ZAF_RELOC_THUMB_PCREL_BRANCH12, 102},
    {ZAF_RELOC_THUMB_PCREL_BRANCH20, 51},
    {ZAF_RELOC_THUMB_PCREL_BRANCH9, 103},
    {ZAF_RELOC_THUMB_PCREL_BRANCH7, 52},
    {ZAF_RELOC_ARM_GLOB_DAT, 21},
    {ZAF_RELOC_ARM_JUMP_SLOT, 22},
    {ZAF_RELOC_ARM_RELATIVE, 23},
    {ZAF_RELOC_ARM_GOTOFF, 24},
    {ZAF_RELOC_ARM_GOTPC, 25},
    {ZAF_RELOC_ARM_GOT_PREL, 96},
    {ZAF_RELOC_ARM_GOT32, 26},
    {ZAF_RELOC_ARM_PLT32, 27},
    {ZAF_RELOC_ARM_TARGET1, 38},
    {ZAF_RELOC_ARM_ROSEGREL32, 39},
    {ZAF_RELOC_ARM_SBREL32, 9},
    {ZAF_RELOC_ARM_PREL31, 42},
    {ZAF_RELOC_ARM_TARGET2, 41},
    {ZAF_RELOC_ARM_PLT32, 27},
    {ZAF_RELOC_ARM_TLS_GOTDESC, 90},
    {ZAF_RELOC_ARM_TLS_CALL, 91},
    {ZAF_RELOC_ARM_THM_TLS_CALL, 93},
    {ZAF_RELOC_ARM_TLS_DESCSEQ, 92},
    {ZAF_RELOC_ARM_THM_TLS_DESCSEQ, 129},
    {ZAF_RELOC_ARM_TLS_DESC, 13},
    {ZAF_RELOC_ARM_TLS_GD32, 104},
    {ZAF_RELOC_ARM_TLS_LDO32, 106},
    {ZAF_RELOC_ARM_TLS_LDM32, 105},
    {ZAF_RELOC_ARM_TLS_DTPMOD32, 17},
    {ZAF_RELOC_ARM_TLS_DTPOFF32, 18},
    {ZAF_RELOC_ARM_TLS_TPOFF32, 19},
    {ZAF_RELOC_ARM_TLS_IE32, 107},
    {ZAF_RELOC_ARM_TLS_LE32, 108},
    {ZAF_RELOC_ARM_IRELATIVE, 160},
    {ZAF_RELOC_ARM_GOTFUNCDESC, 161},
    {ZAF_RELOC_ARM_GOTOFFFUNCDESC, 162},
    {ZAF_RELOC_ARM_FUNCDESC, 163},
    {ZAF_RELOC_ARM_FUNCDESC_VALUE, 164},
    {ZAF_RELOC_ARM_TLS_GD32_FDPIC, 165},
    {ZAF_RELOC_ARM_TLS_LDM32_FDPIC, 166},
    {ZAF_RELOC_ARM_TLS_IE32_FDPIC, 167},
    {ZAF_RELOC_VTABLE_INHERIT, 101},
    {ZAF_RELOC_VTABLE_ENTRY, 100},
    {ZAF_RELOC_ARM_MOVW, 43},
    {ZAF_RELOC_ARM_MOVT, 44},
    {ZAF_RELOC_ARM_MOVW_PCREL, 45},
    {ZAF_RELOC_ARM_MOVT_PCREL, 46},
    {ZAF_RELOC_ARM_THUMB_MOVW, 47},
    {ZAF_RELOC_ARM_THUMB_MOVT, 48},
    {ZAF_RELOC_ARM_THUMB_MOVW_PCREL, 49},
    {ZAF_RELOC_ARM_THUMB_MOVT_PCREL, 50},
    {ZAF_RELOC_ARM_ALU_PC_G0_NC, 57},
    {ZAF_RELOC_ARM_ALU_PC_G0, 58},
    {ZAF_RELOC_ARM_ALU_PC_G1_NC, 59},
    {ZAF_RELOC_ARM_ALU_PC_G1, 60},
    {ZAF_RELOC_ARM_ALU_PC_G2, 61},
    {ZAF_RELOC_ARM_LDR_PC_G0, 4},
    {ZAF_RELOC_ARM_LDR_PC_G1, 62},
    {ZAF_RELOC_ARM_LDR_PC_G2, 63},
    {ZAF_RELOC_ARM_LDRS_PC_G0, 64},
    {ZAF_RELOC_ARM_LDRS_PC_G1, 65},
    {ZAF_RELOC_ARM_LDRS_PC_G2, 66},
    {ZAF_RELOC_ARM_LDC_PC_G0, 67},
    {ZAF_RELOC_ARM_LDC_PC_G1, 68},
    {ZAF_RELOC_ARM_LDC_PC_G2, 69},
    {ZAF_RELOC_ARM_ALU_SB_G0_NC, 70},
    {ZAF_RELOC_ARM_ALU_SB_G0, 71},
    {ZAF_RELOC_ARM_ALU_SB_G1_NC, 72},
    {ZAF_RELOC_ARM_ALU_SB_G1, 73},
    {ZAF_RELOC_ARM_ALU_SB_G2, 74},
    {ZAF_RELOC_ARM_LDR_SB_G0, 75},
    {ZAF_RELOC_ARM_LDR_SB_G1, 76},
    {ZAF_RELOC_ARM_LDR_SB_G2, 77},
    {ZAF_RELOC_ARM_LDRS_SB_G0, 78},
    {ZAF_RELOC_ARM_LDRS_SB_G1, 79},
    {ZAF_RELOC_ARM_LDRS_SB_G2, 80},
    {ZAF_RELOC_ARM_LDC_SB_G0, 81},
    {ZAF_RELOC_ARM_LDC_SB_G1, 82},
    {ZAF_RELOC_ARM_LDC_SB_G2, 83},
    {ZAF_RELOC_ARM_V4BX, 40},
    {ZAF_RELOC_ARM_THUMB_ALU_ABS_G3_NC, 135},
    {ZAF_RELOC_ARM_THUMB_ALU_ABS_G2_NC, 134},
    {ZAF_RELOC_ARM_THUMB_ALU_ABS_G1_NC, 133},
    {ZAF_RELOC_ARM_THUMB_ALU_ABS_G0_NC, 132},
    {ZAF_RELOC_ARM_THUMB_BF17, 136},
    {ZAF_RELOC_ARM_THUMB_BF13, 137},
    {ZAF_RELOC_ARM_THUMB_BF19, 138},
};
// The repeated ZAF_RELOC_ARM_PLT32 row is part of the hundred. Adding a code means raising this
// number too.
static_assert(std::size(arm_reloc_code_map) == 100, "one hundred rows");

// The descriptor of an ELF relocation number, or null outside the tables.
const zaf_reloc_desc *desc_of_number(uint32_t number) {
  // Type numbers start at 0 and the argument is unsigned, so one comparison covers the first
  // table.
  if (number < std::size(arm_howto_table)) return &arm_howto_table[number];
  // The base is subtracted only after the range test: 165 becomes index 5, R_ARM_TLS_GD32_FDPIC. A
  // number in a gap, such as 150, fails all three tests and falls through to null.
  if (number >= 160 && number < 160 + std::size(arm_howto_table_fdpic)) return &arm_howto_table_fdpic[number - 160];
  // Likewise 253 becomes index 1, R_ARM_RABS32. As 255 is the last row, larger numbers give null.
  if (number >= 252 && number < 252 + std::size(arm_howto_table_rtypes)) return &arm_howto_table_rtypes[number - 252];
  return nullptr;
}

}  // namespace

// Makes the file-local lookup available to other sources. The result points into a constant table,
// so the caller must not free it, and has to expect null for a number outside the tables.
const zaf_reloc_desc *elf32_arm_reloc_desc(uint32_t number) { return desc_of_number(number); }

// Fills in the descriptor of a relocation entry from the ELF record. The rest of the entry is left
// alone. On failure the caller gets false, a printed message and the bad-value error.
bool elf32_arm_howto_for_rel(zaf_file *file, zaf_reloc_entry *entry, const elf_rel_rec *record) {
  // The low 8 bits of an ELF32 info word are the type and the rest is the symbol index. An info of
  // 0x51c is symbol 5 with type 28, R_ARM_CALL.
  uint32_t number = static_cast<uint32_t>(record->info & 0xff);
  // Stored before the check, so after a failure the entry holds a null descriptor and not one from
  // an earlier use.
  entry->desc = desc_of_number(number);
  if (entry->desc) return true;
  _zaf_report_error("%pB: unsupported relocation type %#x", file, number);
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Goes from the generic code to the ELF number and from there through desc_of_number, so both
// lookups return the same descriptor object. The file is not used.
const zaf_reloc_desc *elf32_arm_howto_for_code(zaf_file *, zaf_reloc_code code) {
  for (const arm_code_row &r : arm_reloc_code_map)
    if (r.code == code) return desc_of_number(r.elf_type);
  // An unmapped code gives null without a message or an error being set, unlike
  // elf32_arm_howto_for_rel. Reporting it is left to the caller.
  return nullptr;
}

// Searches the three tables in order of type number and ignores case, so r_arm_call finds
// R_ARM_CALL. The name must not be null, since it goes straight to strcasecmp.
const zaf_reloc_desc *elf32_arm_howto_by_name(zaf_file *, const char *name) {
  // The tables are arrays of different lengths and so of different types. Wrapping each in a span
  // gives them one type, which lets a single loop visit them all.
  for (const auto &table : {std::span<const zaf_reloc_desc>(arm_howto_table),
                            std::span<const zaf_reloc_desc>(arm_howto_table_fdpic),
                            std::span<const zaf_reloc_desc>(arm_howto_table_rtypes)})
    for (const zaf_reloc_desc &d : table)
      if (d.name && strcasecmp(d.name, name) == 0) return &d;
  // Reached when no named row matches. Placeholder rows were passed over by the null test, which
  // also keeps strcasecmp from being given a null name.
  return nullptr;
}

// Gives a dynamic relocation a small class number for sorting. The symbol is examined first,
// because an indirect function overrides the type; otherwise the type alone decides. For info
// 0x516 the type is 22, a jump slot, and the class is 4, but it is 3 if symbol 5 is an indirect
// function.
int elf32_arm_dynreloc_class(zaf_link_params *params, const zaf_sect *, const elf_rel_rec *record) {
  // A relocation against an indirect function sorts with the IRELATIVE
  // ones, whatever its number.
  const uint64_t index = record->info >> 8;
  elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_file *output = params ? params->output : nullptr;
  const zaf_sect *dynsym = table ? table->dynsym : nullptr;
  // The symbol can be looked at only when the dynamic symbol table has its contents in memory and
  // the output is an ELF file. Index 0 is the null symbol and says nothing about the target. If a
  // condition fails, the type decides.
  if (dynsym && dynsym->contents && index != 0 && output && elf_link_is_elf_file(output)) {
    const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
    // The entry size comes from the output's ELF class and is used both for the bounds check and
    // to find the symbol.
    const uint64_t size = ops->sym_size;
    elf_sym_rec symbol{};
    // Testing size first avoids a division by zero. With 16-byte entries a table of 64 bytes holds
    // four symbols, so index 3 is the last one accepted.
    const bool inside = size && index < dynsym->size / size;
    // The bounds test must come first, since the short circuit keeps symbol_in from reading beyond
    // the contents. Either failure prints the message but does not end the call: the relocation is
    // then classed by its type.
    if (!inside ||
        !ops->symbol_in(output, reinterpret_cast<const elf32_ext_sym *>(dynsym->contents + index * size), nullptr,
                        &symbol))
      _zaf_report_error("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", output,
                        static_cast<unsigned long>(index));
    else if (elf_st_type(symbol.info) == STT_GNU_IFUNC)
      return 3;
  }
  // Types not listed, such as R_ARM_ABS32 (2) and R_ARM_GLOB_DAT (21), fall in class 0. The
  // numbers match the rows of the descriptor tables above.
  switch (record->info & 0xff) {
    case 23: return 1;   // R_ARM_RELATIVE
    case 20: return 2;   // R_ARM_COPY
    case 160: return 3;  // R_ARM_IRELATIVE
    case 22: return 4;   // R_ARM_JUMP_SLOT
    default: return 0;
  }
}

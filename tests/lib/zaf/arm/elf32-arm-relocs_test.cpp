// ARM relocation descriptors: every row as the ARM relocation numbers
// define it, numbers without a row, and the lookups by code and by name
// and the class of a dynamic relocation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/zaf/elf/elf_support.h"
#include "zaf/arm/elf32-arm.h"

namespace {

// Holds the ARM relocation descriptors to a hand-written table and then reaches the same
// descriptors along other paths. The fixture opens a little-endian object image and turns a bare
// number into a descriptor by packing it into a relocation record and passing that to the ARM
// record reader. The table test checks what comes back column by column; the later tests go in by
// name, by generic code and through the backend's class hook, and identify results by relocation
// number. The last test applies one descriptor to real bytes. Tests that check the last error
// reset it before the call, since that state outlives a lookup.
struct expected_row {
  uint32_t type;
  // Null marks a number that has a descriptor but no name. This differs from a number without a
  // row, for which the reader returns no descriptor.
  const char *name;
  // The value loses value_shift low bits before it is stored, and field_shift places it inside the
  // field. R_ARM_CALL stores 24 bits after a shift of 2, so it spans 26 bits of byte distance.
  // R_ARM_ALU_SBREL_19_12 puts 8 bits at shift 12, which gives its mask 0xff << 12 = 0xff000.
  unsigned bytes, bits, value_shift, field_shift;
  // These letters are positions in the string "NBSU" in every_row, so a new letter must be added
  // there at the index equal to its overflow kind.
  char overflow;  // N none, B bitfield, S signed, U unsigned
  // pc_rel and pcrel_to_place need separate columns because they are not always equal:
  // R_ARM_TARGET2 has 0 and 1, and R_ARM_REL32_NOI has 1 and 0.
  unsigned pc_rel, addend_in_field, pcrel_to_place;
  // A mask shows where the value bits lie, which need not be one run. The MOVW mask 0xf0fff has 4
  // + 12 bits and the Thumb one 0x40f70ff has 1 + 4 + 3 + 8, both making the 16 given in bits. The
  // two masks are equal except in rows 161 to 167, which read nothing from the field (0x0) but
  // write all 32 bits.
  uint64_t read_mask, write_mask;
  // Selects the expected special function in every_row, where a letter other than 'g' or 'i' means
  // a null pointer. Only row 100 uses 'i'.
  char special;  // g generic, n none, i ignore
};

// Rows go up by number in three runs: 0 to 138, 160 to 167 and 252 to 255. Within the first run,
// 99, 112 to 128, 130 and 131 are nameless placeholders, each one byte wide with zero bits, empty
// masks and no special function. Adding or removing a row also means changing the count at the end
// of every_row, and perhaps the gap edges used in the refusal test.
constexpr expected_row rows[] = {
    {0, "R_ARM_NONE", 0, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {1, "R_ARM_PC24", 4, 24, 2, 0, 'S', 1, 0, 1, 0xffffff, 0xffffff, 'g'},
    {2, "R_ARM_ABS32", 4, 32, 0, 0, 'B', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {3, "R_ARM_REL32", 4, 32, 0, 0, 'B', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {4, "R_ARM_LDR_PC_G0", 1, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {5, "R_ARM_ABS16", 2, 16, 0, 0, 'B', 0, 0, 0, 0xffff, 0xffff, 'g'},
    {6, "R_ARM_ABS12", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {7, "R_ARM_THM_ABS5", 2, 5, 6, 0, 'B', 0, 0, 0, 0x7e0, 0x7e0, 'g'},
    {8, "R_ARM_ABS8", 1, 8, 0, 0, 'B', 0, 0, 0, 0xff, 0xff, 'g'},
    {9, "R_ARM_SBREL32", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {10, "R_ARM_THM_CALL", 4, 24, 1, 0, 'S', 1, 0, 1, 0x7ff2fff, 0x7ff2fff, 'g'},
    {11, "R_ARM_THM_PC8", 2, 8, 1, 0, 'S', 1, 0, 1, 0xff, 0xff, 'g'},
    {12, "R_ARM_BREL_ADJ", 2, 32, 1, 0, 'S', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {13, "R_ARM_TLS_DESC", 4, 32, 0, 0, 'B', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {14, "R_ARM_SWI8", 0, 0, 0, 0, 'S', 0, 0, 0, 0x0, 0x0, 'g'},
    {15, "R_ARM_XPC25", 4, 24, 2, 0, 'S', 1, 0, 1, 0xffffff, 0xffffff, 'g'},
    {16, "R_ARM_THM_XPC22", 4, 24, 2, 0, 'S', 1, 0, 1, 0x7ff2fff, 0x7ff2fff, 'g'},
    {17, "R_ARM_TLS_DTPMOD32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {18, "R_ARM_TLS_DTPOFF32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {19, "R_ARM_TLS_TPOFF32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {20, "R_ARM_COPY", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {21, "R_ARM_GLOB_DAT", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {22, "R_ARM_JUMP_SLOT", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {23, "R_ARM_RELATIVE", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {24, "R_ARM_GOTOFF32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {25, "R_ARM_GOTPC", 4, 32, 0, 0, 'B', 1, 1, 1, 0xffffffff, 0xffffffff, 'g'},
    {26, "R_ARM_GOT32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {27, "R_ARM_PLT32", 4, 24, 2, 0, 'B', 1, 0, 1, 0xffffff, 0xffffff, 'g'},
    {28, "R_ARM_CALL", 4, 24, 2, 0, 'S', 1, 0, 1, 0xffffff, 0xffffff, 'g'},
    {29, "R_ARM_JUMP24", 4, 24, 2, 0, 'S', 1, 0, 1, 0xffffff, 0xffffff, 'g'},
    {30, "R_ARM_THM_JUMP24", 4, 24, 1, 0, 'S', 1, 0, 1, 0x7ff2fff, 0x7ff2fff, 'g'},
    {31, "R_ARM_BASE_ABS", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {32, "R_ARM_ALU_PCREL_7_0", 4, 12, 0, 0, 'N', 1, 0, 1, 0xfff, 0xfff, 'g'},
    {33, "R_ARM_ALU_PCREL_15_8", 4, 12, 0, 8, 'N', 1, 0, 1, 0xfff, 0xfff, 'g'},
    {34, "R_ARM_ALU_PCREL_23_15", 4, 12, 0, 16, 'N', 1, 0, 1, 0xfff, 0xfff, 'g'},
    {35, "R_ARM_LDR_SBREL_11_0", 4, 12, 0, 0, 'N', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {36, "R_ARM_ALU_SBREL_19_12", 4, 8, 0, 12, 'N', 0, 0, 0, 0xff000, 0xff000, 'g'},
    {37, "R_ARM_ALU_SBREL_27_20", 4, 8, 0, 20, 'N', 0, 0, 0, 0xff00000, 0xff00000, 'g'},
    {38, "R_ARM_TARGET1", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {39, "R_ARM_ROSEGREL32", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {40, "R_ARM_V4BX", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {41, "R_ARM_TARGET2", 4, 32, 0, 0, 'S', 0, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {42, "R_ARM_PREL31", 4, 31, 0, 0, 'S', 1, 0, 1, 0x7fffffff, 0x7fffffff, 'g'},
    {43, "R_ARM_MOVW_ABS_NC", 4, 16, 0, 0, 'N', 0, 0, 0, 0xf0fff, 0xf0fff, 'g'},
    {44, "R_ARM_MOVT_ABS", 4, 16, 0, 0, 'B', 0, 0, 0, 0xf0fff, 0xf0fff, 'g'},
    {45, "R_ARM_MOVW_PREL_NC", 4, 16, 0, 0, 'N', 1, 0, 1, 0xf0fff, 0xf0fff, 'g'},
    {46, "R_ARM_MOVT_PREL", 4, 16, 0, 0, 'B', 1, 0, 1, 0xf0fff, 0xf0fff, 'g'},
    {47, "R_ARM_THM_MOVW_ABS_NC", 4, 16, 0, 0, 'N', 0, 0, 0, 0x40f70ff, 0x40f70ff, 'g'},
    {48, "R_ARM_THM_MOVT_ABS", 4, 16, 0, 0, 'B', 0, 0, 0, 0x40f70ff, 0x40f70ff, 'g'},
    {49, "R_ARM_THM_MOVW_PREL_NC", 4, 16, 0, 0, 'N', 1, 0, 1, 0x40f70ff, 0x40f70ff, 'g'},
    {50, "R_ARM_THM_MOVT_PREL", 4, 16, 0, 0, 'B', 1, 0, 1, 0x40f70ff, 0x40f70ff, 'g'},
    {51, "R_ARM_THM_JUMP19", 4, 19, 1, 0, 'S', 1, 0, 1, 0x43f2fff, 0x43f2fff, 'g'},
    {52, "R_ARM_THM_JUMP6", 2, 6, 1, 0, 'U', 1, 0, 1, 0x2f8, 0x2f8, 'g'},
    {53, "R_ARM_THM_ALU_PREL_11_0", 4, 13, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {54, "R_ARM_THM_PC12", 4, 13, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {55, "R_ARM_ABS32_NOI", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {56, "R_ARM_REL32_NOI", 4, 32, 0, 0, 'N', 1, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {57, "R_ARM_ALU_PC_G0_NC", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {58, "R_ARM_ALU_PC_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {59, "R_ARM_ALU_PC_G1_NC", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {60, "R_ARM_ALU_PC_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {61, "R_ARM_ALU_PC_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {62, "R_ARM_LDR_PC_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {63, "R_ARM_LDR_PC_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {64, "R_ARM_LDRS_PC_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {65, "R_ARM_LDRS_PC_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {66, "R_ARM_LDRS_PC_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {67, "R_ARM_LDC_PC_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {68, "R_ARM_LDC_PC_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {69, "R_ARM_LDC_PC_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {70, "R_ARM_ALU_SB_G0_NC", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {71, "R_ARM_ALU_SB_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {72, "R_ARM_ALU_SB_G1_NC", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {73, "R_ARM_ALU_SB_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {74, "R_ARM_ALU_SB_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {75, "R_ARM_LDR_SB_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {76, "R_ARM_LDR_SB_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {77, "R_ARM_LDR_SB_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {78, "R_ARM_LDRS_SB_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {79, "R_ARM_LDRS_SB_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {80, "R_ARM_LDRS_SB_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {81, "R_ARM_LDC_SB_G0", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {82, "R_ARM_LDC_SB_G1", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {83, "R_ARM_LDC_SB_G2", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {84, "R_ARM_MOVW_BREL_NC", 4, 16, 0, 0, 'N', 0, 0, 0, 0xffff, 0xffff, 'g'},
    {85, "R_ARM_MOVT_BREL", 4, 16, 0, 0, 'B', 0, 0, 0, 0xffff, 0xffff, 'g'},
    {86, "R_ARM_MOVW_BREL", 4, 16, 0, 0, 'N', 0, 0, 0, 0xffff, 0xffff, 'g'},
    {87, "R_ARM_THM_MOVW_BREL_NC", 4, 16, 0, 0, 'N', 0, 0, 0, 0x40f70ff, 0x40f70ff, 'g'},
    {88, "R_ARM_THM_MOVT_BREL", 4, 16, 0, 0, 'B', 0, 0, 0, 0x40f70ff, 0x40f70ff, 'g'},
    {89, "R_ARM_THM_MOVW_BREL", 4, 16, 0, 0, 'N', 0, 0, 0, 0x40f70ff, 0x40f70ff, 'g'},
    {90, "R_ARM_TLS_GOTDESC", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'n'},
    {91, "R_ARM_TLS_CALL", 4, 24, 0, 0, 'N', 0, 0, 0, 0xffffff, 0xffffff, 'g'},
    {92, "R_ARM_TLS_DESCSEQ", 4, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {93, "R_ARM_THM_TLS_CALL", 4, 24, 0, 0, 'N', 0, 0, 0, 0x7ff07ff, 0x7ff07ff, 'g'},
    {94, "R_ARM_PLT32_ABS", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {95, "R_ARM_GOT_ABS", 4, 32, 0, 0, 'N', 0, 0, 0, 0xffffffff, 0xffffffff, 'g'},
    {96, "R_ARM_GOT_PREL", 4, 32, 0, 0, 'N', 1, 0, 1, 0xffffffff, 0xffffffff, 'g'},
    {97, "R_ARM_GOT_BREL12", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {98, "R_ARM_GOTOFF12", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {99, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {100, "R_ARM_GNU_VTENTRY", 4, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'i'},
    {101, "R_ARM_GNU_VTINHERIT", 4, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {102, "R_ARM_THM_JUMP11", 2, 11, 1, 0, 'S', 1, 0, 1, 0x7ff, 0x7ff, 'g'},
    {103, "R_ARM_THM_JUMP8", 2, 8, 1, 0, 'S', 1, 0, 1, 0xff, 0xff, 'g'},
    {104, "R_ARM_TLS_GD32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'n'},
    {105, "R_ARM_TLS_LDM32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {106, "R_ARM_TLS_LDO32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {107, "R_ARM_TLS_IE32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'n'},
    {108, "R_ARM_TLS_LE32", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'n'},
    {109, "R_ARM_TLS_LDO12", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {110, "R_ARM_TLS_LE12", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {111, "R_ARM_TLS_IE12GP", 4, 12, 0, 0, 'B', 0, 0, 0, 0xfff, 0xfff, 'g'},
    {112, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {113, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {114, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {115, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {116, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {117, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {118, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {119, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {120, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {121, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {122, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {123, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {124, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {125, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {126, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {127, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {128, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {129, "R_ARM_THM_TLS_DESCSEQ", 2, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {130, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {131, nullptr, 1, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'n'},
    {132, "R_ARM_THM_ALU_ABS_G0_NC", 2, 16, 0, 0, 'B', 0, 0, 0, 0x0, 0x0, 'g'},
    {133, "R_ARM_THM_ALU_ABS_G1_NC", 2, 16, 0, 0, 'B', 0, 0, 0, 0x0, 0x0, 'g'},
    {134, "R_ARM_THM_ALU_ABS_G2_NC", 2, 16, 0, 0, 'B', 0, 0, 0, 0x0, 0x0, 'g'},
    {135, "R_ARM_THM_ALU_ABS_G3_NC", 2, 16, 0, 0, 'B', 0, 0, 0, 0x0, 0x0, 'g'},
    {136, "R_ARM_THM_BF16", 2, 16, 0, 0, 'N', 1, 0, 1, 0x1f0ffe, 0x1f0ffe, 'g'},
    {137, "R_ARM_THM_BF12", 2, 12, 0, 0, 'N', 1, 0, 1, 0x10ffe, 0x10ffe, 'g'},
    {138, "R_ARM_THM_BF18", 2, 18, 0, 0, 'N', 1, 0, 1, 0x7f0ffe, 0x7f0ffe, 'g'},
    {160, "R_ARM_IRELATIVE", 4, 32, 0, 0, 'B', 0, 1, 0, 0xffffffff, 0xffffffff, 'g'},
    {161, "R_ARM_GOTFUNCDESC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {162, "R_ARM_GOTOFFFUNCDESC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {163, "R_ARM_FUNCDESC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {164, "R_ARM_FUNCDESC_VALUE", 4, 64, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {165, "R_ARM_TLS_GD32_FDPIC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {166, "R_ARM_TLS_LDM32_FDPIC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {167, "R_ARM_TLS_IE32_FDPIC", 4, 32, 0, 0, 'B', 0, 0, 0, 0x0, 0xffffffff, 'g'},
    {252, "R_ARM_RREL32", 0, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {253, "R_ARM_RABS32", 0, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {254, "R_ARM_RPC24", 0, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
    {255, "R_ARM_RBASE", 0, 0, 0, 0, 'N', 0, 0, 0, 0x0, 0x0, 'g'},
};

// Googletest builds a new fixture object for each test, so every test works on its own freshly
// opened image.
class arm_relocs : public zt::recording_test {
 protected:
  void SetUp() override {
    recording_test::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test uses file() on an
    // image whose format was not recognised.
    ASSERT_NE(image.detect(), "");
  }
  // The pointer comes from the image member, so it must not be used after the fixture is gone.
  zaf_file *file() { return image.get(); }
  // The descriptor the record reader gives a relocation number.
  const zaf_reloc_desc *for_number(uint32_t number, bool *ok) {
    zaf_reloc_entry entry{};
    // The descriptor starts out as a real one, not null. A null result for a refused number
    // therefore shows that the reader cleared the field itself, and a good row must have replaced
    // this starting value.
    entry.desc = &zaf_none_desc;
    // The info word carries symbol index 3 beside the number, so the reader has to separate the
    // type from a nonzero symbol part. Offset and addend stay zero.
    elf_rel_rec record = {0, zaf_elf32_reloc_info(3, number), 0};
    *ok = elf32_arm_howto_for_rel(file(), &entry, &record);
    // The descriptor is returned even when the reader reports failure, which lets callers check
    // the status and the pointer independently.
    return entry.desc;
  }
  zt::image_file image{zt::fixture_bytes("demo-le.o")};
};

// Reads each table row's number through the record reader and compares the whole descriptor. The
// two fatal checks come first because the later ones dereference the pointer; the others are
// non-fatal, so one run reports every wrong column of a row.
TEST_F(arm_relocs, every_row) {
  uint32_t seen = 0;
  for (const expected_row &r : rows) {
    bool ok;
    const zaf_reloc_desc *d = for_number(r.type, &ok);
    ASSERT_TRUE(ok) << r.type;
    ASSERT_NE(d, nullptr) << r.type;
    seen++;
    // Guards against a table that is shifted by one or indexed wrongly across the gaps, where a
    // well-formed descriptor would come back for the wrong number.
    EXPECT_EQ(d->type_number, r.type);
    // The null case is kept apart so that a placeholder row must have a null name, not merely an
    // empty one.
    if (r.name)
      EXPECT_STREQ(d->name, r.name) << r.type;
    else
      EXPECT_EQ(d->name, nullptr) << r.type;
    EXPECT_EQ(d->field_bytes, r.bytes) << r.type;
    EXPECT_EQ(d->value_bits, r.bits) << r.type;
    EXPECT_EQ(d->value_shift, r.value_shift) << r.type;
    EXPECT_EQ(d->field_shift, r.field_shift) << r.type;
    // The index of the letter is the expected numeric kind: N is 0, B is 1, S is 2 and U is 3. For
    // R_ARM_CALL, 'S' is found at 2. Reordering the overflow kinds in the library would need the
    // same order here.
    const std::string kinds = "NBSU";
    EXPECT_EQ(d->overflow_kind, kinds.find(r.overflow)) << r.type;
    EXPECT_EQ(d->pc_rel, r.pc_rel) << r.type;
    EXPECT_EQ(d->addend_in_field, r.addend_in_field) << r.type;
    EXPECT_EQ(d->pcrel_to_place, r.pcrel_to_place) << r.type;
    // This flag and the next have no column in the table because both are zero for every ARM row.
    EXPECT_EQ(d->negate, 0u) << r.type;
    EXPECT_EQ(d->addend_only, 0u) << r.type;
    EXPECT_EQ(d->read_mask, r.read_mask) << r.type;
    EXPECT_EQ(d->write_mask, r.write_mask) << r.type;
    // Two of the three outcomes are library functions compared by address. Null is an expected
    // value of its own, used by the placeholders and by several named rows such as R_ARM_TLS_GD32.
    zaf_reloc_special_fn special = r.special == 'g' ? zaf_elf_generic_reloc
                                   : r.special == 'i' ? _zaf_elf_reloc_ignore
                                                      : nullptr;
    EXPECT_EQ(d->special_fn, special) << r.type;
  }
  // The terms are the three runs of numbers: 0 to 138 gives 139, 160 to 167 gives 8 and 252 to 255
  // gives 4, so 151 in all. The count catches a row dropped from the expected table, which the
  // loop alone would not notice.
  EXPECT_EQ(seen, 139u + 8u + 4u);
  // Reading a number that has a row must be silent, placeholders included.
  EXPECT_TRUE(zt::recorded_messages.empty());
}

TEST_F(arm_relocs, numbers_without_a_row_are_refused) {
  // The four numbers are the first and last of each gap, 139 to 159 and 168 to 251, so a bound
  // that is off by one at either end is caught.
  for (uint32_t number : {139u, 159u, 168u, 251u}) {
    // Both resets are needed on each pass: the messages are compared as a whole list that must
    // hold exactly one entry, and an error left by the previous number would hide a refusal that
    // sets none.
    zt::recorded_messages.clear();
    zaf_set_error(ZAF_E_OK);
    bool ok;
    EXPECT_EQ(for_number(number, &ok), nullptr) << number;
    EXPECT_FALSE(ok);
    EXPECT_EQ(zaf_last_error(), ZAF_E_BAD_VALUE);
    char expected[64];
    // The number is printed in hexadecimal with its prefix, so 139 appears as 0x8b. The prefix
    // "img.o" is the name the image is reported under, not the fixture's file name.
    snprintf(expected, sizeof expected, "img.o: unsupported relocation type %#x", number);
    EXPECT_EQ(zt::recorded_messages, std::vector<std::string>{expected});
  }
  // Only the low byte of the info word names the relocation.
  bool ok;
  // 0x102 has low byte 0x02, so it must give row 2 instead of being refused as a number beyond
  // 255.
  const zaf_reloc_desc *d = for_number(0x100 + 2, &ok);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "R_ARM_ABS32");
}

// The match ignores case but must cover the whole name: "R_ARM_ABS32 " with a trailing space finds
// nothing. The names that are found come from all three runs of numbers, so the search has to go
// past the first.
TEST_F(arm_relocs, lookup_by_name_ignores_case) {
  struct row {
    const char *name;
    int type;  // -1: none
  };
  const row names[] = {
      {"r_arm_abs32", 2},        {"R_ARM_ABS32", 2},    {"R_ARM_RBASE", 255},       {"r_arm_irelative", 160},
      {"R_ARM_FUNCDESC_VALUE", 164}, {"R_ARM_THM_BF18", 138}, {"R_ARM_ABS32 ", -1}, {"UNKNOWN", -1}, {"", -1},
  };
  for (const row &r : names) {
    // A name that is not found returns null and leaves the error at OK, unlike an unsupported
    // number in a record, which sets ZAF_E_BAD_VALUE. The reset makes that visible.
    zaf_set_error(ZAF_E_OK);
    const zaf_reloc_desc *d = zaf_reloc_desc_for_name(file(), r.name);
    // The sentinel is tested before the cast below, which would turn -1 into 0xffffffff.
    if (r.type < 0) {
      EXPECT_EQ(d, nullptr) << r.name;
      EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
    } else {
      ASSERT_NE(d, nullptr) << r.name;
      EXPECT_EQ(d->type_number, static_cast<uint32_t>(r.type)) << r.name;
    }
  }
}

// Maps the generic codes to ARM numbers. The branch and BF codes count one bit more than the ELF
// names they map to: BRANCH12 gives R_ARM_THM_JUMP11, whose 11 stored bits after a shift of 1 span
// 12, and BF17 gives R_ARM_THM_BF16. When adding an entry, take the number from the descriptor
// table and not from the digits in the code's name.
TEST_F(arm_relocs, lookup_by_code) {
  struct row {
    uint32_t code;
    int type;  // -1: none
  };
  const row codes[] = {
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
      {ZAF_RELOC_ARM_LDR_PC_G0, 4},
      {ZAF_RELOC_ARM_LDR_PC_G1, 62},
      {ZAF_RELOC_ARM_LDC_SB_G2, 83},
      {ZAF_RELOC_ARM_V4BX, 40},
      {ZAF_RELOC_ARM_THUMB_ALU_ABS_G3_NC, 135},
      {ZAF_RELOC_ARM_THUMB_ALU_ABS_G0_NC, 132},
      {ZAF_RELOC_ARM_THUMB_BF17, 136},
      {ZAF_RELOC_ARM_THUMB_BF13, 137},
      {ZAF_RELOC_ARM_THUMB_BF19, 138},
      // Codes no row names.
      {ZAF_RELOC_CTOR, -1},
      {ZAF_RELOC_THUMB_PCREL_BRANCH5, -1},
      {ZAF_RELOC_ARM_THUMB_LOOP12, -1},
      {ZAF_RELOC_ARM_IMMEDIATE, -1},
      {ZAF_RELOC_64, -1},
  };
  for (const row &r : codes) {
    // As with names, a code without a descriptor is an ordinary miss: null is returned and the
    // error stays OK.
    zaf_set_error(ZAF_E_OK);
    const zaf_reloc_desc *d = zaf_reloc_desc_for_code(file(), static_cast<zaf_reloc_code>(r.code));
    if (r.type < 0) {
      EXPECT_EQ(d, nullptr) << r.code;
      EXPECT_EQ(zaf_last_error(), ZAF_E_OK);
    } else {
      ASSERT_NE(d, nullptr) << r.code;
      EXPECT_EQ(d->type_number, static_cast<uint32_t>(r.type)) << zaf_reloc_code_name(static_cast<zaf_reloc_code>(r.code));
    }
  }
  // The code names of the group relocations repeat the ELF names.
  for (uint32_t code = ZAF_RELOC_ARM_ALU_PC_G0_NC; code <= ZAF_RELOC_ARM_LDC_SB_G2; code++) {
    const zaf_reloc_desc *d = zaf_reloc_desc_for_code(file(), static_cast<zaf_reloc_code>(code));
    // Fatal because the next line reads the name through this pointer.
    ASSERT_NE(d, nullptr) << code;
    // Adding 2 skips the "R_" of the ELF name, so "R_ARM_LDC_SB_G2" becomes "ARM_LDC_SB_G2" and
    // then "ZAF_RELOC_ARM_LDC_SB_G2".
    EXPECT_EQ(std::string("ZAF_RELOC_") + (d->name + 2), zaf_reloc_code_name(static_cast<zaf_reloc_code>(code)));
  }
}

TEST_F(arm_relocs, dynamic_relocation_classes) {
  const elf_backend_ops *backend = zaf_elf_backend(file());
  // Confirms that the image's backend carries the ARM hook before it is called; being fatal, it
  // also stops a call through a null pointer.
  ASSERT_EQ(backend->dynamic_reloc_class, elf32_arm_dynreloc_class);
  struct row {
    uint32_t type;
    int expected;
  };
  // The expected classes are plain numbers: relative is 1, copy 2, indirect relative 3 and jump
  // slot 4. Everything else listed is 0, including R_ARM_GLOB_DAT, although it too is a dynamic
  // relocation.
  const row classes[] = {{23, 1}, {20, 2}, {160, 3}, {22, 4}, {2, 0}, {21, 0}, {0, 0}};
  for (const row &r : classes) {
    elf_rel_rec record = {0x1000, zaf_elf32_reloc_info(5, r.type), 0};
    // The first two arguments are null, so the class has to be worked out from the record alone. A
    // hook that began to use them would break this call.
    EXPECT_EQ(backend->dynamic_reloc_class(nullptr, nullptr, &record), r.expected) << r.type;
  }
}

// A REL32 field in a debug section: symbol value + in-place addend - the
// place's address, over the whole word, with a bit-field check.
TEST_F(arm_relocs, rel32_in_a_debug_section) {
  bool ok;
  const zaf_reloc_desc *rel32 = for_number(3, &ok);
  ASSERT_TRUE(ok);
  zaf_sect output{}, section{}, target{};
  output.vma = 0;
  section.name = ".debug_frame";
  section.flags = ZAF_SECT_DEBUG;
  // The field starts at offset 4 and is four bytes wide, so it ends exactly at the section's end,
  // the last position that still fits.
  section.size = 8;
  // The section acts as its own output section at address 0, which makes the place's address
  // simply the entry's offset, 4.
  section.output_section = &section;
  // The target is likewise its own output section, so its address 0x100 counts once and the symbol
  // lies at 0x100 + 0x40 = 0x140.
  target.output_section = &target;
  target.vma = 0x100;
  zaf_sym symbol{};
  symbol.value = 0x40;
  symbol.section = &target;
  // The entry refers to the symbol through a pointer to a pointer, so this variable must live
  // until the entry has been applied.
  zaf_sym *slot = &symbol;
  // The entry's own addend is 0, which leaves the 0x10 stored in the contents as the only addend
  // in the result.
  zaf_reloc_entry entry = {&slot, 4, 0, rel32};
  unsigned char contents[8] = {0, 0, 0, 0, 0x10, 0, 0, 0};
  // The bytes are changed in place, so the result is read back from the same buffer.
  EXPECT_EQ(zaf_reloc_entry_apply(file(), &entry, contents, &section, nullptr, nullptr), ZAF_RELOC_ST_OK);
  // 0x10 + 0x100 + 0x40 - 4
  EXPECT_EQ(zaf_load_le32(contents + 4), 0x14cu);
}

}  // namespace

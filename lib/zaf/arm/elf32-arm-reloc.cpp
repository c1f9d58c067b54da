// ARM relocation processing: the small field and instruction services the
// stub, erratum and section-writing code share.
#include <cstdlib>
#include <cstring>

#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

// ---- Services ------------------------------------------------------------------------------

uint32_t elf32_arm_group_reloc_residual(uint32_t value, int group, uint32_t *residual) {
  // Works on the magnitude; the sign is left to the caller. Each round strips the highest 8-bit
  // chunk, and the result is the last round's encoding. For 0x12345, group 0 takes 0x12000, gives
  // 0xb48 and leaves 0x345.
  uint32_t remaining = static_cast<int32_t>(value) < 0 ? 0u - value : value;
  uint32_t encoded = 0;
  for (int round = 0; round <= group; round++) {
    uint32_t taken = 0;
    encoded = 0;
    if (remaining & 0xc0000000u) {
      taken = remaining & 0xff000000u;
      encoded = 0x400u | (remaining >> 24);
    } else if (remaining != 0) {
      int pair = 28;
      while (pair > 0 && !(remaining & (3u << pair))) pair -= 2;
      // The window's top is the highest non-zero bit pair. Shifts stay even because ARM immediates
      // rotate by even amounts.
      const int shift = pair > 6 ? pair - 6 : 0;
      taken = remaining & (0xffu << shift);
      encoded = taken >> shift;
      // The rotation field is needed only for a shifted chunk. With shift 0 it would be 16, too
      // large for its four bits.
      if (taken >= 256) encoded |= static_cast<uint32_t>((32 - shift) >> 1) << 8;
    }
    remaining &= ~taken;
  }
  *residual = remaining;
  return encoded;
}

bool elf32_arm_vfp11_regs_overlap(uint32_t mask, const int *regs, int count) {
  for (int i = 0; i < count; i++) {
    const int reg = regs[i];
    if (reg >= 0 && reg < 32) {
      if (mask & (1u << reg)) return true;
    } else if (reg >= 32 && reg < 48) {
      // Numbers from 32 are double registers, each covering two singles: 33 tests bits 2 and 3.
      // Numbers outside 0 to 47 match nothing.
      const int k = reg - 32;
      if (mask & (3u << (2 * k))) return true;
    }
  }
  return false;
}

int elf32_arm_compare_a8_branches(const void *a, const void *b) {
  const uint64_t x = static_cast<const elf32_arm_a8_branch *>(a)->address;
  const uint64_t y = static_cast<const elf32_arm_a8_branch *>(b)->address;
  // Compared instead of subtracted, since a 64-bit difference may not fit in an int.
  return x < y ? -1 : x > y ? 1 : 0;
}

bool elf32_arm_emit_named_symbol(elf32_arm_symbol_output_context *context, const char *name, uint64_t offset,
                                 uint64_t size) {
  zaf_sect *section = context->section;
  elf_sym_rec symbol{};
  symbol.value = offset + section->output_offset + (section->output_section ? section->output_section->vma : 0);
  symbol.size = size;
  symbol.info = static_cast<uint8_t>((STB_LOCAL << 4) | STT_FUNC);
  symbol.other = 0;
  symbol.shndx = context->section_index;
  arm_set_sym_branch_type(symbol, ARM_BRANCH_ARM);
  return context->output(context->argument, name, &symbol, section->output_section, nullptr) == 1;
}

void elf32_arm_rebase_exidx_entry(zaf_file *output, unsigned char *destination, const unsigned char *source,
                                  uint64_t adjustment) {
  const zaf_target_ops *ops = output->target;
  const uint32_t adjust = static_cast<uint32_t>(adjustment);
  uint32_t first = static_cast<uint32_t>(ops->read_u32(source));
  uint32_t second = static_cast<uint32_t>(ops->read_u32(source + 4));
  // Bit 31 clear marks a 31-bit place-relative offset, which wraps within its field: 0x4 adjusted
  // by -8 becomes 0x7ffffffc.
  if (!(first & 0x80000000u)) first = (first + adjust) & 0x7fffffffu;
  // The value 1 means the function cannot be unwound, and bit 31 set means inline unwind data.
  // Neither is an offset, so both stay unchanged.
  if (second != 1 && !(second & 0x80000000u)) second = (second & 0x80000000u) | ((second + adjust) & 0x7fffffffu);
  ops->write_32(first, destination);
  ops->write_32(second, destination + 4);
}

void elf32_arm_store_thumb2_insn(int be8_swap, zaf_file *output, uint32_t insn, unsigned char *place) {
  const bool little = (be8_swap != 0) != (output->target->data_byte_order == ZAF_ORDER_LITTLE);
  // Thumb-2 stores the high halfword first in either byte order. In little-endian order 0xf000b800
  // becomes 00 f0 00 b8.
  const uint16_t halves[2] = {static_cast<uint16_t>(insn >> 16), static_cast<uint16_t>(insn)};
  for (int i = 0; i < 2; i++) {
    place[2 * i + (little ? 0 : 1)] = static_cast<unsigned char>(halves[i]);
    place[2 * i + (little ? 1 : 0)] = static_cast<unsigned char>(halves[i] >> 8);
  }
}

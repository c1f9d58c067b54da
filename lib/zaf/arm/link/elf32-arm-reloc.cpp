// ARM relocation processing: the final value of one relocation stored in
// its field (elf32_arm_final_link_relocate), the section loop that resolves
// each record's symbol and reports its status (elf32_arm_apply_section_relocs),
// and the small field and instruction services the stub, erratum and
// section-writing code share.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

// ---- Services ------------------------------------------------------------------------------

uint32_t elf32_arm_group_reloc_residual(uint32_t value, int group, uint32_t *residual) {
  // The sign is set aside and the split works on the magnitude, so callers choose ADD or SUB
  // themselves. Each round takes one chunk from the top. For 0x12345 and group 0, bits 10 to 17
  // give 0x12000, encoded as 0xb48 (0x48 rotated right by 22), leaving 0x345. A group of -1 runs
  // no round and returns the whole magnitude as the residual.
  uint32_t remaining = static_cast<int32_t>(value) < 0 ? 0u - value : value;
  uint32_t encoded = 0;
  for (int round = 0; round <= group; round++) {
    uint32_t taken = 0;
    encoded = 0;
    // A chunk at the very top occupies bits 24 to 31, that is, eight bits rotated right by 8.
    // Rotations are stored halved, hence the 4 in bits 8 to 11. The search below starts at bit 28
    // and would miss a value whose highest set bit is 30 or 31.
    if (remaining & 0xc0000000u) {
      taken = remaining & 0xff000000u;
      encoded = 0x400u | (remaining >> 24);
    } else if (remaining != 0) {
      // ARM immediates rotate by even amounts only, so the highest set bit is looked for in
      // aligned pairs. The window of eight bits then ends at that pair. When the pair is at bit 6
      // or lower, the window is simply the low byte.
      int pair = 28;
      while (pair > 0 && !(remaining & (3u << pair))) pair -= 2;
      const int shift = pair > 6 ? pair - 6 : 0;
      taken = remaining & (0xffu << shift);
      encoded = taken >> shift;
      // A chunk below 256 fits the immediate byte unrotated and keeps a rotation field of 0.
      // Otherwise a left shift by shift is expressed as a right rotation by 32 - shift: a shift of
      // 10 becomes rotation 22, stored as 11.
      if (taken >= 256) encoded |= static_cast<uint32_t>((32 - shift) >> 1) << 8;
    }
    // Removing the chunk lets the next round find the next lower one. After the loop, encoded
    // belongs to the last round and remaining is what the groups so far could not express.
    remaining &= ~taken;
  }
  *residual = remaining;
  return encoded;
}

// Each bit of mask stands for one single-precision register. Numbers 0 to 31 name those directly,
// while 32 to 47 name doubles, each covering two of them: 33 tests bits 2 and 3, which are s2 and
// s3. Numbers outside both ranges match nothing, so a caller may leave unused entries negative.
bool elf32_arm_vfp11_regs_overlap(uint32_t mask, const int *regs, int count) {
  for (int i = 0; i < count; i++) {
    const int reg = regs[i];
    if (reg >= 0 && reg < 32) {
      if (mask & (1u << reg)) return true;
    } else if (reg >= 32 && reg < 48) {
      const int k = reg - 32;
      if (mask & (3u << (2 * k))) return true;
    }
  }
  return false;
}

// A qsort-style comparison by address. The addresses are compared rather than subtracted because a
// 64-bit difference cut down to int could get the wrong sign. Entries with equal addresses compare
// as equal, so their relative order is not defined by this function.
int elf32_arm_compare_a8_branches(const void *a, const void *b) {
  const uint64_t x = static_cast<const elf32_arm_a8_branch *>(a)->address;
  const uint64_t y = static_cast<const elf32_arm_a8_branch *>(b)->address;
  return x < y ? -1 : x > y ? 1 : 0;
}

// Builds a local function symbol marked as ARM code and hands it to the output callback of the
// context. The value is the final address: the offset, the section's place in its output section
// and that section's address, which counts as 0 when there is no output section.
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
  // Exactly 1 counts as success; every other result of the callback becomes false.
  return context->output(context->argument, name, &symbol, section->output_section, nullptr) == 1;
}

// Copies one two-word unwind index entry and shifts its place-relative words by adjustment. Both
// words are read before either is written, so source and destination may be the same place.
void elf32_arm_rebase_exidx_entry(zaf_file *output, unsigned char *destination, const unsigned char *source,
                                  uint64_t adjustment) {
  const zaf_target_ops *ops = output->target;
  const uint32_t adjust = static_cast<uint32_t>(adjustment);
  uint32_t first = static_cast<uint32_t>(ops->read_u32(source));
  uint32_t second = static_cast<uint32_t>(ops->read_u32(source + 4));
  // A 31-bit place-relative offset wraps within its own width and must not spill into bit 31. For
  // example, 0x7ffffff0 moved by 0x20 becomes 0x10.
  if (!(first & 0x80000000u)) first = (first + adjust) & 0x7fffffffu;
  // The second word is an offset only when bit 31 is clear and the word is not 1. A 1 marks code
  // that cannot be unwound, and a set bit 31 marks unwind data held in the entry itself. Shifting
  // either would destroy its meaning.
  if (second != 1 && !(second & 0x80000000u)) second = (second & 0x80000000u) | ((second + adjust) & 0x7fffffffu);
  ops->write_32(first, destination);
  ops->write_32(second, destination + 4);
}

// Stores a 32-bit Thumb instruction as two halfwords, the high one first whatever the byte order.
// Only the bytes inside each halfword depend on the order. The data order of the output picks it,
// and be8_swap reverses that choice. Little-endian, 0xf000d000 is stored as 00 f0 00 d0.
void elf32_arm_store_thumb2_insn(int be8_swap, zaf_file *output, uint32_t insn, unsigned char *place) {
  const bool little = (be8_swap != 0) != (output->target->data_byte_order == ZAF_ORDER_LITTLE);
  const uint16_t halves[2] = {static_cast<uint16_t>(insn >> 16), static_cast<uint16_t>(insn)};
  for (int i = 0; i < 2; i++) {
    place[2 * i + (little ? 0 : 1)] = static_cast<unsigned char>(halves[i]);
    place[2 * i + (little ? 1 : 0)] = static_cast<unsigned char>(halves[i] >> 8);
  }
}

// ---- Fields and instructions ---------------------------------------------------------------

namespace {

// Keeps the low bits of value, then flips and subtracts the sign bit. With 25 bits, 0x1fffffe
// becomes 0xfffffe after the flip and -2 after the subtraction. bits must be at least 1, since the
// sign position is bits - 1.
constexpr uint64_t sign_extend(uint64_t value, unsigned bits) {
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return ((value & ((sign << 1) - 1)) ^ sign) - sign;
}

// Whether bytes bytes at offset lie inside the section, as the generic
// step measures a field.
bool bytes_in_range(zaf_file *file, zaf_sect *section, uint64_t offset, unsigned bytes) {
  // A throwaway descriptor that carries nothing but the size lets the shared bounds check serve
  // places that belong to no relocation type, such as an instruction found through another field.
  zaf_reloc_desc field{};
  field.field_bytes = bytes & 0xf;
  return _zaf_reloc_offset_in_range(&field, file, section, offset);
}

uint32_t get16(zaf_file *file, const unsigned char *p) { return static_cast<uint32_t>(file->target->read_u16(p)); }
uint32_t get32(zaf_file *file, const unsigned char *p) { return static_cast<uint32_t>(file->target->read_u32(p)); }
// The value is cut to 16 bits here, so callers may pass words with bits left over above the
// halfword. put_thumb_pair depends on this for the low half of the instruction.
void put16(zaf_file *file, uint32_t value, unsigned char *p) { file->target->write_16(value & 0xffff, p); }
void put32(zaf_file *file, uint32_t value, unsigned char *p) { file->target->write_32(value, p); }

// A 32-bit Thumb instruction: the first halfword in the high half.
uint32_t get_thumb_pair(zaf_file *file, const unsigned char *p) { return get16(file, p) << 16 | get16(file, p + 2); }
void put_thumb_pair(zaf_file *file, uint32_t insn, unsigned char *p) {
  put16(file, insn >> 16, p);
  put16(file, insn, p + 2);
}

// The offset of a Thumb BL/BLX/B.W pair (S:I1:I2:imm10:imm11:0, 25 bits
// signed).
int64_t thumb_branch_offset(uint32_t hw1, uint32_t hw2) {
  // J1 and J2 are stored combined with the sign, so I1 and I2 are recovered as NOT(J XOR S). The
  // pair 0xf7ff 0xfffe has S, J1 and J2 set, which gives raw 0x1fffffc and an offset of -4, the
  // usual addend of an unresolved BL.
  const uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
  const uint64_t raw = ((hw1 << 12) & 0x3fffff) | ((hw2 << 1) & 0xfff) | (i1 << 23) | (i2 << 22) | (s << 24);
  return static_cast<int64_t>(sign_extend(raw, 25));
}

// The pair with offset r in its fields; hw2 keeps bits 12, 14 and 15.
void set_thumb_branch_offset(uint32_t &hw1, uint32_t &hw2, int64_t r) {
  // The inverse of thumb_branch_offset: -4 put into 0xf000 0xd000 gives 0xf7ff 0xfffe. Offset bits
  // that do not fit are dropped silently, so a caller that needs a range check must make its own.
  // Bit 12 of hw2, which tells BL from BLX, is left to the caller.
  const uint32_t s = r < 0 ? 1 : 0;
  const uint32_t j1 = (!((r >> 23) & 1)) ^ s, j2 = (!((r >> 22) & 1)) ^ s;
  hw1 = (hw1 & 0xf800) | (s << 10) | ((r >> 12) & 0x3ff);
  hw2 = (hw2 & 0xd000) | (j1 << 13) | (j2 << 11) | ((r >> 1) & 0x7ff);
}

// imm4:imm12 of an ARM MOVW/MOVT.
uint32_t arm_movw_imm(uint32_t insn) { return ((insn >> 4) & 0xf000) | (insn & 0xfff); }
// Only the low 16 bits of v are used; the caller shifts first for a MOVT. The destination register
// in bits 12 to 15 is kept. 0x1234 put into 0xe3000000 gives 0xe3010234.
uint32_t arm_movw_put(uint32_t insn, uint32_t v) { return (insn & 0xfff0f000) | ((v & 0xf000) << 4) | (v & 0xfff); }
// imm4:i:imm3:imm8 of a Thumb MOVW/MOVT pair.
uint32_t thumb_movw_imm(uint32_t insn) {
  // The four parts lie in both halfwords: imm4 in bits 16 to 19, i in bit 26, imm3 in bits 12 to
  // 14 and imm8 in the low byte. Each shift brings its part to its place in the 16-bit result.
  return ((insn >> 4) & 0xf000) | ((insn >> 15) & 0x0800) | ((insn >> 4) & 0x0700) | (insn & 0x00ff);
}
// Writes back the four parts that thumb_movw_imm collects. The mask keeps the opcode and the
// register in bits 8 to 11. 0x1234 put into 0xf2400000 gives 0xf2412034.
uint32_t thumb_movw_put(uint32_t insn, uint32_t v) {
  return (insn & 0xfbf08f00) | (v & 0xff) | ((v & 0x700) << 4) | ((v & 0x800) << 15) | ((v & 0xf000) << 4);
}

// A MOVW/MOVT of either instruction set: the word or pair, its immediate.
uint32_t get_mov(zaf_file *file, const unsigned char *p, bool thumb) {
  // A caller must pass the same thumb flag to get_mov, mov_imm, mov_put and put_mov. The word read
  // means different things in the two encodings, and a Thumb pair must also be stored halfword by
  // halfword.
  return thumb ? get_thumb_pair(file, p) : get32(file, p);
}
void put_mov(zaf_file *file, uint32_t insn, unsigned char *p, bool thumb) {
  if (thumb)
    put_thumb_pair(file, insn, p);
  else
    put32(file, insn, p);
}
uint32_t mov_imm(uint32_t insn, bool thumb) { return thumb ? thumb_movw_imm(insn) : arm_movw_imm(insn); }
uint32_t mov_put(uint32_t insn, uint32_t v, bool thumb) { return thumb ? thumb_movw_put(insn, v) : arm_movw_put(insn, v); }

}  // namespace

// ---- One relocation ----------------------------------------------------------------------------

namespace {

// Tag_CPU_arch of the output.
int output_arch(zaf_file *output) { return static_cast<int>(zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, 6)); }

// What one call works on.
struct reloc_job {
  // Describes the type after mapping, so it can differ from the descriptor the caller passed in.
  const zaf_reloc_desc *desc;
  zaf_file *input;
  zaf_file *output;
  zaf_sect *section;
  unsigned char *contents;
  elf_rel_rec *rel;
  zaf_link_params *params;
  zaf_sect *sym_section;
  const char *name;
  // Null for a local symbol. The branch classes use that to tell local symbols from global ones.
  elf32_arm_link_sym *entry;
  // Belongs to the caller, which treats a value still true after the call as an unresolvable
  // symbol. It is cleared on the paths where the result no longer depends on the symbol having a
  // place in the output.
  bool *unresolved;
  // Set on some DANGEROUS results, where the section loop passes the text on in its report.
  const char **message;
  elf32_arm_link_symtab *table;
  uint32_t type;
  // Starts as the value passed in, but an .iplt entry, a PLT entry or a stub may replace it, so
  // its meaning depends on how far the processing has gone.
  uint64_t S;         // resolved value
  // Read from the field for REL records and taken from the record for RELA ones.
  int64_t A;          // signed addend
  uint64_t P;         // address of the place
  uint32_t T;         // 1 for a Thumb target
  // Not fixed: a PLT entry makes it ARM, a stub gives it the type of its final target, and the
  // Thumb-only rules may force or reject it. T is derived from it once the PLT entry is known.
  int branch_type;
  // Points at the start of contents, not at the place, for types that touch no bytes; such types
  // must not use it.
  unsigned char *at;  // the field
  uint64_t index;     // of the symbol in the input's symbol table
  int sym_type;       // STT_*
  bool has_plt;       // the symbol has a PLT entry, at plt_address
  uint64_t plt_address;
  // The symbol's own value and Thumb bit, before a PLT entry stands for
  // it: an indirect function's resolver, which R_ARM_IRELATIVE calls.
  uint64_t own_S;
  // Taken from the branch type passed in. Together with own_S it lets a descriptor of the .iplt
  // slot and an R_ARM_IRELATIVE record name the resolver after S and T have moved on to the PLT
  // entry.
  uint32_t own_T;
};

// A null entry gives false, so local symbols never take the paths for weak undefined ones.
bool weak_undefined(const elf32_arm_link_sym *entry) {
  return entry && entry->zaf_link_sym::type == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
}

// The bytes a class reads and writes at the place; 0 for types that touch
// nothing of their own.
unsigned touched_bytes(uint32_t type, const zaf_reloc_desc *desc) {
  // The result sizes the single bounds check made before any class runs, so it must cover every
  // byte a class accesses through at. A new class that reads more than its descriptor's field
  // needs its size listed here.
  switch (type) {
    case R_ARM_NONE:
    case R_ARM_GNU_VTENTRY:
    case R_ARM_GNU_VTINHERIT: return 0;
    case R_ARM_ABS8: return 1;
    case R_ARM_ABS16:
    case R_ARM_THM_ABS5:
    case R_ARM_THM_PC8:
    case R_ARM_THM_JUMP6:
    case R_ARM_THM_JUMP11:
    case R_ARM_THM_JUMP8:
    case R_ARM_THM_TLS_DESCSEQ: return 2;
    default: break;
  }
  if (type >= R_ARM_THM_ALU_ABS_G0_NC && type <= R_ARM_THM_ALU_ABS_G3_NC) return 2;
  // The remaining types read a word or a Thumb pair even where the descriptor names a smaller
  // field, hence the minimum of 4.
  return desc->field_bytes > 4 ? desc->field_bytes : 4;
}

// Reports OK because the caller has already judged the range; this lets each case end in a single
// return.
zaf_reloc_status store_word(reloc_job &job, uint32_t value) {
  put32(job.input, value, job.at);
  return ZAF_RELOC_ST_OK;
}

// Relocations whose values are plain data words and halfwords.
zaf_reloc_status data_class(reloc_job &job) {
  // Sums are taken in 64 bits, but the range checks look at the low 32 bits as a signed number
  // (ssa), because addresses wrap at 32 bits in this output.
  const uint64_t sa = job.S + static_cast<uint64_t>(job.A);
  const int64_t ssa = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(sa)));
  switch (job.type) {
    case R_ARM_ABS32: return store_word(job, static_cast<uint32_t>(sa | job.T));
    // The Thumb bit is joined to the address before the place is subtracted. Taking the distance
    // first could set the bit in a value where it means something else. The NOI forms leave the
    // bit out.
    case R_ARM_REL32: return store_word(job, static_cast<uint32_t>((sa | job.T) - job.P));
    case R_ARM_ABS32_NOI: return store_word(job, static_cast<uint32_t>(sa));
    case R_ARM_REL32_NOI: return store_word(job, static_cast<uint32_t>(sa - job.P));
    case R_ARM_PREL31: {
      const uint32_t r = static_cast<uint32_t>(sa - job.P);
      // A value fits 31 signed bits when bits 30 and 31 agree: 0x40000000 has bit 30 set and bit
      // 31 clear and overflows. A weak undefined symbol is exempt, as its value of 0 may lie far
      // from any place.
      if (((r >> 30) & 1) != (r >> 31) && !weak_undefined(job.entry)) return ZAF_RELOC_ST_OVERFLOW;
      const uint32_t field = get32(job.input, job.at);
      // Bit 31 of the old word does not belong to the offset, so it is carried over unchanged.
      return store_word(job, ((field & 0x80000000u) | (r & 0x7fffffffu)) | job.T);
    }
    case R_ARM_ABS16:
      // Signed and unsigned readings are both accepted, so the range runs from -0x8000 to 0xffff.
      // The byte case below does the same with -128 to 255.
      if (ssa < -0x8000 || ssa > 0xffff) return ZAF_RELOC_ST_OVERFLOW;
      put16(job.input, static_cast<uint32_t>(sa), job.at);
      return ZAF_RELOC_ST_OK;
    case R_ARM_ABS8:
      if (ssa < -128 || ssa > 255) return ZAF_RELOC_ST_OVERFLOW;
      *job.at = static_cast<unsigned char>(sa);
      return ZAF_RELOC_ST_OK;
    case R_ARM_ABS12: {
      const uint32_t v = static_cast<uint32_t>(sa);
      // The comparison is unsigned, so a negative sum shows up as a huge number and overflows as
      // well. The upper 20 bits of the instruction are kept.
      if (v > 4095) return ZAF_RELOC_ST_OVERFLOW;
      return store_word(job, (get32(job.input, job.at) & 0xfffff000u) | v);
    }
    default: return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
}

// R_ARM_THM_ABS5, R_ARM_THM_PC8 and R_ARM_THM_ALU_ABS_G0_NC..G3_NC: one
// halfword.
zaf_reloc_status thumb_halfword_class(reloc_job &job, bool rel) {
  // Read before the switch because each case both keeps the opcode bits and, for REL records,
  // finds its addend in the same halfword. The addend in job.A was decoded by the general
  // descriptor rule and is not used here for REL.
  const uint32_t hw = get16(job.input, job.at);
  switch (job.type) {
    case R_ARM_THM_ABS5: {
      const int64_t a = rel ? static_cast<int64_t>((hw & 0x7e0) >> 6) : job.A;
      const int64_t v = static_cast<int32_t>(static_cast<uint32_t>(job.S + static_cast<uint64_t>(a)));
      // The five-bit field accepts a value as signed or unsigned, hence -16 to 31; -1 and 31 are
      // stored alike.
      if (v < -16 || v > 31) return ZAF_RELOC_ST_OVERFLOW;
      put16(job.input, (hw & 0xf83f) | ((static_cast<uint32_t>(v) & 0x1f) << 6), job.at);
      return ZAF_RELOC_ST_OK;
    }
    case R_ARM_THM_PC8: {
      // The stored count of words is read as a number from -4 up to 1016: 0 gives 0, 1 gives 4 and
      // 0xff wraps around to -4. That last form is how an instruction that has not been linked yet
      // cancels the PC bias.
      const int64_t a = rel ? static_cast<int64_t>(((hw & 0xff) * 4 + 4) & 0x3fc) - 4 : job.A;
      // A PC-relative load counts from the place rounded down to a word, so the same rounding is
      // applied to P before the distance is taken.
      const int64_t r = static_cast<int32_t>(static_cast<uint32_t>(job.S + static_cast<uint64_t>(a) - (job.P & ~uint64_t{3})));
      // Eight bits of words forward of the aligned place.
      if (r < 0 || (r >> 2) > 0xff) return ZAF_RELOC_ST_OVERFLOW;
      put16(job.input, (hw & 0xff00) | (static_cast<uint32_t>(r >> 2) & 0xff), job.at);
      return ZAF_RELOC_ST_OK;
    }
    default: {
      const int64_t a = rel ? static_cast<int64_t>(hw & 0xff) : job.A;
      const uint32_t v = static_cast<uint32_t>((job.S + static_cast<uint64_t>(a)) | job.T);
      // The four types have consecutive numbers, so the difference selects the byte: with
      // 0x12345678, G0 stores 0x78 and G3 stores 0x12. The Thumb bit is joined first and therefore
      // reaches only the G0 byte.
      const unsigned shift = 8 * (job.type - R_ARM_THM_ALU_ABS_G0_NC);
      put16(job.input, (hw & 0xff00) | ((v >> shift) & 0xff), job.at);
      *job.unresolved = false;
      return ZAF_RELOC_ST_OK;
    }
  }
}

// ARM and Thumb MOVW/MOVT.
zaf_reloc_status movw_class(reloc_job &job, bool rel) {
  // The instruction set follows from the type number, which lies in one of two Thumb ranges; all
  // other types handled here are ARM encodings.
  const bool thumb = (job.type >= R_ARM_THM_MOVW_ABS_NC && job.type <= R_ARM_THM_MOVT_PREL) ||
                     (job.type >= R_ARM_THM_MOVW_BREL_NC && job.type <= R_ARM_THM_MOVW_BREL);
  const uint32_t insn = get_mov(job.input, job.at, thumb);
  // The 16-bit immediate of a REL record is a signed addend even in a MOVT, where it is not
  // shifted up: 0xfffc means -4 in both halves of a pair.
  const int64_t a = rel ? static_cast<int64_t>(sign_extend(mov_imm(insn, thumb), 16)) : job.A;
  uint32_t v = static_cast<uint32_t>(job.S + static_cast<uint64_t>(a));
  switch (job.type) {
    case R_ARM_MOVW_PREL_NC:
    case R_ARM_MOVT_PREL:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL: v -= static_cast<uint32_t>(job.P); break;
    default: break;
  }
  // The Thumb bit is joined before the shift, so a MOVW stores it and a MOVT drops it along with
  // the rest of the low half.
  v |= job.T;
  // Just these two types are checked. The others store 16 bits without complaint, since a MOVW
  // normally leaves the high half to a MOVT: 0x12345678 is split into 0x5678 and 0x1234.
  if ((job.type == R_ARM_MOVW_BREL || job.type == R_ARM_THM_MOVW_BREL) && v > 0xffff) return ZAF_RELOC_ST_OVERFLOW;
  switch (job.type) {
    case R_ARM_MOVT_ABS:
    case R_ARM_MOVT_PREL:
    case R_ARM_MOVT_BREL:
    case R_ARM_THM_MOVT_ABS:
    case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_MOVT_BREL: v >>= 16; break;
    default: break;
  }
  put_mov(job.input, mov_put(insn, v, thumb), job.at, thumb);
  return ZAF_RELOC_ST_OK;
}

// R_ARM_THM_ALU_PREL_11_0, R_ARM_THM_PC12 and the branch-future forms.
zaf_reloc_status thumb_wide_class(reloc_job &job, bool rel) {
  uint32_t insn = get_thumb_pair(job.input, job.at);
  // The address-forming and load cases count from the word-aligned place. The branch-future forms
  // subtract P itself.
  const uint64_t place4 = job.P & ~uint64_t{3};
  switch (job.type) {
    case R_ARM_THM_ALU_PREL_11_0: {
      int64_t a = job.A;
      if (rel) {
        // Gathers the 12-bit immediate from i, imm3 and imm8. A nonzero opcode field in bits 20 to
        // 23 marks the SUB form, where the immediate counts backwards.
        a = ((insn & 0x04000000) >> 15) | ((insn & 0x7000) >> 4) | (insn & 0xff);
        if (insn & 0x00f00000) a = -a;
      }
      // The Thumb bit belongs to the address, before the distance is
      // taken: a SUB to a Thumb symbol below subtracts one less.
      const int64_t r =
          static_cast<int32_t>(static_cast<uint32_t>(((job.S + static_cast<uint64_t>(a)) | job.T) - place4));
      // The instruction holds a magnitude, and its direction is held in the opcode: -8 is stored
      // as 8 in the SUB form. The opcode bits are cleared along with the immediate, so an ADD can
      // turn into a SUB and the other way round.
      const uint32_t m = static_cast<uint32_t>(r < 0 ? -r : r);
      if (m > 4095) return ZAF_RELOC_ST_OVERFLOW;
      insn = (insn & 0xfb0f8f00) | (m & 0xff) | ((m & 0x700) << 4) | ((m & 0x800) << 15);
      if (r < 0) insn |= 0xa00000;
      break;
    }
    case R_ARM_THM_PC12: {
      int64_t a = job.A;
      if (rel) {
        a = insn & 0xfff;
        // Bit 23 says whether the offset is added or subtracted, so a clear bit negates the
        // addend.
        if (!(insn & (1u << 23))) a = -a;
      }
      const uint32_t r = static_cast<uint32_t>(job.S + static_cast<uint64_t>(a) - place4);
      // An unsigned comparison: a target below the place wraps to a huge value and overflows. That
      // is why bit 23 can be set without looking at the sign.
      if (r > 4095) return ZAF_RELOC_ST_OVERFLOW;
      insn = (insn & 0xff7ff000) | r | (1u << 23);
      break;
    }
    default: {
      // R_ARM_THM_BF16/12/18: immh in the first halfword, imm10:imm1 in
      // the second.
      const unsigned high_bits = job.type == R_ARM_THM_BF16 ? 5 : job.type == R_ARM_THM_BF12 ? 1 : 7;
      const uint32_t high_mask = (1u << high_bits) - 1;
      int64_t a = job.A;
      if (rel) {
        // The lowest offset bit, bit 1, is stored apart in bit 11 of the second halfword, while
        // bits 2 to 11 lie in its bits 1 to 10. The signed width is 12 + high_bits, which is 17
        // bits for R_ARM_THM_BF16.
        const uint64_t raw = (uint64_t{(insn >> 16) & high_mask} << 12) | ((insn & 0x7fe) << 1) | ((insn & 0x800) >> 10);
        a = static_cast<int64_t>(sign_extend(raw, 12 + high_bits));
      }
      const uint32_t r = static_cast<uint32_t>(job.S + static_cast<uint64_t>(a) - job.P);
      // Bits 1 to 11 + high_bits of the offset, the top one its sign.
      const int64_t limit = int64_t{1} << (11 + high_bits);
      if (static_cast<int32_t>(r) < -limit || static_cast<int32_t>(r) >= limit) return ZAF_RELOC_ST_OVERFLOW;
      uint32_t hw1 = insn >> 16, hw2 = insn & 0xffff;
      hw1 = (hw1 & ~high_mask) | ((r >> 12) & high_mask);
      // Undoes the layout read above. For an offset of 0x1006, the first halfword gets 1 and the
      // second gets 2 for the middle bits and 0x800 for bit 1.
      hw2 = (hw2 & 0xf001) | ((r >> 1) & 0x7fe) | ((r << 10) & 0x800);
      insn = hw1 << 16 | hw2;
      break;
    }
  }
  put_thumb_pair(job.input, insn, job.at);
  return ZAF_RELOC_ST_OK;
}

// ARM code calling Thumb code without BLX goes through its .glue_7 entry;
// the branch keeps its addend relative to the entry and must reach it.
zaf_reloc_status arm_to_thumb_through_glue(reloc_job &job, uint32_t insn) {
  zaf_file *owner = job.table->glue_owner;
  zaf_sect *glue = owner ? zaf_find_section(owner, ".glue_7") : nullptr;
  // The glue entry is made or found by name. Without one the status is DANGEROUS, and the section
  // loop reports whatever text message then holds.
  const elf_link_sym *entry = elf32_arm_emit_arm_to_thumb_glue(job.params, job.name, job.input, job.output,
                                                               job.sym_section, job.S, glue, job.message);
  if (!entry) return ZAF_RELOC_ST_DANGEROUS;
  // From here on the branch is aimed at the glue entry rather than at the symbol; the entry's
  // value is an offset within the glue section.
  const uint64_t address = glue->output_section->vma + glue->output_offset + entry->u.def.value;
  const int64_t r = static_cast<int32_t>(static_cast<uint32_t>(address + static_cast<uint64_t>(job.A) - job.P));
  // Glue out of the branch's reach is an overflow, not a branch elsewhere.
  if ((r >> 2) < -0x800000 || (r >> 2) > 0x7fffff) return ZAF_RELOC_ST_OVERFLOW;
  return store_word(job, (insn & 0xff000000u) | (static_cast<uint32_t>(r >> 2) & 0xffffff));
}

// Declared early because the branch classes come before the stub code, which in turn needs the
// address helpers further down.
elf32_arm_stub_entry *symbol_stub(reloc_job &job, uint32_t *kind);
uint64_t stub_address(const elf32_arm_stub_entry *stub);

// R_ARM_PC24, R_ARM_XPC25, R_ARM_PLT32, R_ARM_CALL, R_ARM_JUMP24.
zaf_reloc_status arm_branch_class(reloc_job &job, uint64_t index) {
  // The order matters: glue is decided first, then a stub, then the PLT entry, and then the no-op
  // for an undefined target. Each step may change S or the branch type that the encoding at the
  // end depends on.
  uint32_t insn = get32(job.input, job.at);
  const bool local = job.entry == nullptr;
  if (job.type == R_ARM_XPC25 && job.branch_type != ARM_BRANCH_THUMB)
    _zaf_report_error("%pB: warning: %s BLX instruction targets %s function '%s'", job.input, "ARM", "ARM",
                      local ? "(local)" : job.name);
  // R_ARM_PC24 cannot be turned into a BLX here, so a Thumb target goes through glue.
  if (job.type == R_ARM_PC24 && job.branch_type == ARM_BRANCH_THUMB) return arm_to_thumb_through_glue(job, insn);
  bool stub = false;
  if (job.type == R_ARM_PLT32 || job.type == R_ARM_CALL || job.type == R_ARM_JUMP24) {
    uint32_t kind;
    // A stub has priority over the PLT entry, because it was chosen when the plain branch could
    // not do the job. With a PLT entry the symbol no longer needs a place of its own, so it counts
    // as resolved.
    if (const elf32_arm_stub_entry *entry = symbol_stub(job, &kind)) {
      job.S = stub_address(entry);
      stub = true;
      if (job.has_plt) *job.unresolved = false;
    }
  }
  // The entry is ARM code, so the type changes along with the address. Otherwise an R_ARM_CALL to
  // a Thumb function would become a BLX into its ARM entry.
  if (!stub && job.has_plt && job.type != R_ARM_XPC25) {
    job.S = job.plt_address;
    job.branch_type = ARM_BRANCH_ARM;
    *job.unresolved = false;
  }
  // With nothing to call, the branch becomes a no-op that keeps its condition: 0xebfffffe turns
  // into 0xe320f000 where the hint exists and into 0xe1a00000 (MOV r0, r0) elsewhere. Symbol index
  // 0 is left out, as it means no symbol rather than an undefined one.
  if ((weak_undefined(job.entry) && !job.has_plt) || (local && index != 0 && job.sym_section == &zaf_und_section)) {
    const int arch = output_arch(job.output);
    ZAF_ASSERT(arch <= 22);
    const bool hint = arch == 8 || arch == 9 || arch == 10 || arch == 14 || arch == 15 || arch == 22;
    return store_word(job, (insn & 0xf0000000u) | (hint ? 0x0320f000u : 0x01a00000u));
  }
  // The distance is cut to 32 bits and then read as signed, so a branch may wrap around the ends
  // of the address space.
  const int64_t r = static_cast<int32_t>(static_cast<uint32_t>(job.S + static_cast<uint64_t>(job.A) - job.P));
  const int64_t words = r >> 2;
  // The field holds 24 signed bits of words, which reaches just under 32 MB either way: 0x1fffffc
  // fits as 0x7fffff and 0x2000000 overflows.
  if (words < -0x800000 || words > 0x7fffff) return ZAF_RELOC_ST_OVERFLOW;
  insn = (insn & 0xff000000u) | (static_cast<uint32_t>(words) & 0xffffff);
  // R_ARM_CALL alone may switch between BL and BLX; the jump types keep their opcode because BLX
  // would overwrite the link register.
  if (job.type == R_ARM_CALL) {
    // BLX has no condition, and its bit 24 adds a halfword to the distance. A target 0x102 bytes
    // on gives 0xfb000040. In the other direction, a call that ends in ARM code or at a stub is
    // made a BL again, so 0xfa becomes 0xeb.
    if (job.branch_type == ARM_BRANCH_THUMB && !stub)
      insn = (insn & ~(1u << 24)) | ((static_cast<uint32_t>(r) & 2) << 23) | 0xf0000000u;
    else if (stub || job.branch_type != ARM_BRANCH_UNKNOWN)
      insn = (insn & ~(1u << 28)) | (1u << 24);
  }
  return store_word(job, insn);
}

// R_ARM_THM_CALL, R_ARM_THM_XPC22, R_ARM_THM_JUMP24.
zaf_reloc_status thumb_branch_class(reloc_job &job, bool rel) {
  uint32_t hw1 = get16(job.input, job.at), hw2 = get16(job.input, job.at + 2);
  const int arch = output_arch(job.output);
  ZAF_ASSERT(arch <= 22);
  // Decides the range check at the end, not the encoding: on the other architectures the branch
  // reaches a quarter as far.
  const bool long_range = arch == 8 || arch >= 10;
  if (weak_undefined(job.entry) && !job.has_plt) {
    // An undefined weak call falls through. With Thumb-2 the pair becomes one wide NOP. Otherwise
    // 0xe000 is a branch to four bytes past itself, which skips the second halfword.
    const bool thumb2 = elf32_arm_arch_has_thumb2(job.table);
    put16(job.input, thumb2 ? 0xf3af : 0xe000, job.at);
    put16(job.input, thumb2 ? 0x8000 : 0xbf00, job.at + 2);
    return ZAF_RELOC_ST_OK;
  }
  const int64_t a = rel ? thumb_branch_offset(hw1, hw2) : job.A;
  const bool local = job.entry == nullptr;
  if (job.type == R_ARM_THM_XPC22 && job.branch_type == ARM_BRANCH_THUMB)
    _zaf_report_error("%pB: warning: %s BLX instruction targets %s function '%s'", job.input, "Thumb", "Thumb",
                      local ? "(local)" : job.name);
  const bool use_blx = job.table->use_blx != 0;
  // R_ARM_THM_XPC22 is left out, so it reaches its target through the PLT entry, through glue or
  // directly, but not through a stub.
  const bool stub_branch = job.type == R_ARM_THM_CALL || job.type == R_ARM_THM_JUMP24;
  uint64_t target = job.S;
  // The stub path: a stub, when the layout made one, replaces the target.
  auto through_stub = [&]() {
    uint32_t kind;
    // Called at several points because the opcode must first be set for the direct branch. A stub
    // found afterwards then corrects both target and opcode, and the lookup may change the branch
    // type that the test below reads.
    const elf32_arm_stub_entry *stub = stub_branch ? symbol_stub(job, &kind) : nullptr;
    if (!stub) return false;
    target = stub_address(stub);
    if (job.has_plt) *job.unresolved = false;
    // A BL must become a BLX when it lands in ARM code: the stub itself is ARM, or the final
    // target's type is not Thumb. Without BLX the instruction keeps its state and the stub has to
    // make the switch.
    if (use_blx && job.type == R_ARM_THM_CALL &&
        (!elf32_arm_stub_kind_is_thumb(kind) || job.branch_type != ARM_BRANCH_THUMB))
      hw2 = (hw2 & ~0x1000u) | 0x0800;
    return true;
  };
  // A stub is looked for before the entry is used directly. If one was found, the empty branch
  // further down is taken and target already points at it.
  if (job.has_plt && (job.type == R_ARM_THM_XPC22 || !through_stub())) {
    // The ARM entry, or the Thumb stub 4 bytes before it; a Thumb-only
    // PLT's entries are Thumb code.
    const bool thumb_only = elf32_arm_arch_thumb_only(job.table);
    target = job.plt_address;
    *job.unresolved = false;
    if (job.type == R_ARM_THM_CALL && use_blx && !thumb_only) {
      // Clearing bit 12 makes the call a BLX. Bit 11 set here is J2, which storing the offset
      // overwrites, so bit 12 is what survives and what the rounding below tests.
      hw2 = (hw2 & ~0x1000u) | 0x0800;
    } else {
      // A branch that stays in Thumb state must enter at the Thumb stub in front of the ARM entry,
      // which makes the switch. A Thumb-only PLT has no such stub.
      if (!thumb_only) target -= 4;
      if (job.type == R_ARM_THM_CALL) hw2 |= 0x1800;
    }
  } else if (job.has_plt) {
    // Reached through its stub.
  } else if (job.branch_type == ARM_BRANCH_THUMB) {
    // A BLX in the source is turned into a BL for a Thumb target. A stub found next may reverse
    // that.
    if (use_blx && job.type == R_ARM_THM_CALL) hw2 |= 0x1800;
    through_stub();
  } else if (job.type == R_ARM_THM_XPC22 && !use_blx) {
    // Thumb code calling ARM code without BLX goes through glue.
    return elf32_arm_emit_thumb_to_arm_glue(job.params, job.name, job.input, job.output, job.section, job.at,
                                            job.sym_section, job.rel->offset, a, job.S, job.message)
               ? ZAF_RELOC_ST_OK
               : ZAF_RELOC_ST_DANGEROUS;
  } else if (use_blx && job.type == R_ARM_THM_CALL) {
    // The direct target is not Thumb, so the call becomes a BLX first. When a stub exists, its
    // kind is judged afterwards.
    hw2 = (hw2 & ~0x1000u) | 0x0800;
    through_stub();
  } else {
    through_stub();
  }
  int64_t r = static_cast<int32_t>(static_cast<uint32_t>(target + static_cast<uint64_t>(a) - job.P));
  // A clear bit 12 means BLX, which counts from the word-aligned PC and needs a multiple of 4.
  // From place 0x8002 to 0x9000 with addend -4, r is 0xffa and becomes 0xffc; added to 0x8004 it
  // gives 0x9000.
  if (!(hw2 & 0x1000)) r = (r + 2) & ~int64_t{3};
  set_thumb_branch_offset(hw1, hw2, r);
  put16(job.input, hw1, job.at);
  put16(job.input, hw2, job.at + 2);
  // The older architectures lack two of the high offset bits, hence value_bits - 3. The range is
  // judged after the fields are written, so the field holds a truncated offset when overflow is
  // reported.
  const unsigned n = long_range ? job.desc->value_bits - 1 : job.desc->value_bits - 3;
  const int64_t scaled = r >> job.desc->value_shift;
  const int64_t limit = int64_t{1} << n;
  return scaled < -limit || scaled > limit - 1 ? ZAF_RELOC_ST_OVERFLOW : ZAF_RELOC_ST_OK;
}

// R_ARM_THM_JUMP19 and the short Thumb branches: the field is stored even
// when it overflows.
zaf_reloc_status thumb_short_branch_class(reloc_job &job, bool rel) {
  if (job.type == R_ARM_THM_JUMP19) {
    uint32_t hw1 = get16(job.input, job.at), hw2 = get16(job.input, job.at + 2);
    int64_t a = job.A;
    if (rel) {
      const int64_t sign = (hw1 >> 10) & 1;
      // J2 is offset bit 19 and J1 is bit 18, both stored as they are. Unlike in
      // thumb_branch_offset, they are not combined with the sign, so the helpers for BL cannot be
      // used here.
      const int64_t high = (((hw2 >> 11) & 1) << 7) | (((hw2 >> 13) & 1) << 6) | (hw1 & 0x3f);
      a = ((sign ? -256 : 0) + high) * 4096 + ((hw2 << 1) & 0xffe);
    }
    uint64_t target = job.S;
    if (job.has_plt) {
      // The entry's Thumb stub; a Thumb-only PLT's entries are Thumb code
      // and have none.
      target = job.plt_address;
      if (!elf32_arm_arch_thumb_only(job.table)) target -= 4;
      *job.unresolved = false;
    }
    // Looked up after the PLT entry is chosen, so a stub overrides that address.
    uint32_t kind;
    if (const elf32_arm_stub_entry *stub = symbol_stub(job, &kind)) target = stub_address(stub);
    const int64_t r = static_cast<int32_t>(static_cast<uint32_t>(target + static_cast<uint64_t>(a) - job.P));
    const uint32_t u = static_cast<uint32_t>(r);
    hw1 = (hw1 & 0xfbc0) | ((u >> 12) & 0x3f) | ((u >> 10) & 0x400);
    // Puts offset bit 18 into J1 (bit 13) and bit 19 into J2 (bit 11), while bit 20 went into S in
    // the first halfword. The mask keeps bits 12, 14 and 15 of the opcode.
    hw2 = (hw2 & 0xd000) | ((u >> 1) & 0x7ff) | ((u >> 5) & 0x2000) | ((u >> 8) & 0x800);
    put16(job.input, hw1, job.at);
    put16(job.input, hw2, job.at + 2);
    // The field is a 21-bit signed offset, so the limits are 1 MB back and 1 MB less two bytes
    // forward.
    return r < -0x100000 || r > 0xffffe ? ZAF_RELOC_ST_OVERFLOW : ZAF_RELOC_ST_OK;
  }
  uint32_t hw = get16(job.input, job.at);
  int64_t a = job.A;
  // The compare-and-branch form splits its offset: bit 9 of the halfword is offset bit 6, and bits
  // 3 to 7 are offset bits 1 to 5. The other short forms take the addend the descriptor rule
  // decoded.
  if (job.type == R_ARM_THM_JUMP6 && rel) a = ((hw & 0x200) >> 3) | ((hw & 0xf8) >> 2);
  // Counted in halfwords, since the lowest bit of a branch distance is not stored. The shift comes
  // after the cast to signed, so backward distances stay negative.
  const int64_t q = static_cast<int32_t>(static_cast<uint32_t>(job.S + static_cast<uint64_t>(a) - job.P)) >> 1;
  int64_t low, high;
  if (job.type == R_ARM_THM_JUMP6) {
    hw = (hw & ~0x2f8u) | ((static_cast<uint32_t>(q) << 4) & 0x200) | ((static_cast<uint32_t>(q) << 3) & 0xf8);
    low = 0, high = 31;
  } else {
    const uint32_t mask = job.type == R_ARM_THM_JUMP11 ? 0x7ff : 0xff;
    hw = (hw & ~mask) | (static_cast<uint32_t>(q) & mask);
    // Eleven bits give -1024 to 1023 halfwords, eight bits give -128 to 127.
    low = job.type == R_ARM_THM_JUMP11 ? -1024 : -128;
    high = -low - 1;
  }
  put16(job.input, hw, job.at);
  return q < low || q > high ? ZAF_RELOC_ST_OVERFLOW : ZAF_RELOC_ST_OK;
}

// The kinds stand for the four immediate formats: a rotated byte for ADD and SUB, a 12-bit offset,
// an 8-bit offset split into two nibbles, and an 8-bit count of words.
enum group_kind { group_alu, group_ldr, group_ldrs, group_ldc };

// The kind, group and base of a group relocation; false for other types.
bool group_reloc(uint32_t type, group_kind *kind, int *group, bool *check, bool *sb) {
  // One row covers a run of consecutive type numbers. An ALU row has five types for three groups,
  // and a load row has one type for each group.
  struct range {
    uint32_t first, last;
    group_kind kind;
    bool sb;
  };
  static constexpr range ranges[] = {
      {R_ARM_ALU_PC_G0_NC, R_ARM_ALU_PC_G2, group_alu, false},     {R_ARM_LDRS_PC_G0, 66, group_ldrs, false},
      {67, R_ARM_LDC_PC_G2, group_ldc, false},                     {R_ARM_ALU_SB_G0_NC, R_ARM_ALU_SB_G2, group_alu, true},
      {R_ARM_LDR_SB_G0, R_ARM_LDR_SB_G2, group_ldr, true},         {R_ARM_LDRS_SB_G0, 80, group_ldrs, true},
      {81, R_ARM_LDC_SB_G2, group_ldc, true},
  };
  // The three PC-relative LDR types do not have consecutive numbers that a row could cover, so
  // they are matched one by one before the table.
  if (type == R_ARM_LDR_PC_G0 || type == R_ARM_LDR_PC_G1 || type == R_ARM_LDR_PC_G2) {
    *kind = group_ldr;
    *group = type == R_ARM_LDR_PC_G0 ? 0 : type == R_ARM_LDR_PC_G1 ? 1 : 2;
    *check = true;
    *sb = false;
    return true;
  }
  for (const range &r : ranges) {
    if (type < r.first || type > r.last) continue;
    // The position in the run gives group and check. For ALU, k = 2 is group 1 unchecked, k = 3 is
    // group 1 checked, and k = 4 is group 2, which has no unchecked form. Loads are checked in
    // every group.
    const uint32_t k = type - r.first;
    *kind = r.kind;
    *sb = r.sb;
    if (r.kind == group_alu) {
      // G0_NC, G0, G1_NC, G1, G2.
      *group = static_cast<int>(k / 2);
      *check = k % 2 == 1 || k == 4;
    } else {
      *group = static_cast<int>(k);
      *check = true;
    }
    return true;
  }
  return false;
}

zaf_reloc_status group_class(reloc_job &job, bool rel, group_kind kind, int group, bool check, bool sb) {
  uint32_t insn = get32(job.input, job.at);
  const unsigned long offset = static_cast<unsigned long>(job.rel->offset);
  int64_t a = job.A;
  if (rel) {
    switch (kind) {
      case group_alu: {
        // Undoes the rotated immediate: byte 0x48 with rotation field 11 is rotated right by 22
        // and gives 0x12000. Rotation 0 is taken apart because a shift by 32 is undefined.
        const uint32_t imm = insn & 0xff, rotate = 2 * ((insn >> 8) & 0xf);
        a = rotate ? ((imm >> rotate) | (imm << (32 - rotate))) & 0xffffffffu : imm;
        // Opcode 4 is ADD and opcode 2 is SUB, whose immediate counts as negative. Any other
        // operation has no sign to flip, so it is refused.
        const uint32_t op = (insn >> 21) & 0xf;
        if (op == 2) {
          a = -a;
        } else if (op != 4) {
          _zaf_report_error("%pB(%pA+%#lx): only ADD or SUB instructions are allowed for ALU group relocations",
                            job.input, job.section, offset);
          return ZAF_RELOC_ST_OVERFLOW;
        }
        break;
      }
      case group_ldr: a = insn & 0xfff; break;
      case group_ldrs: a = ((insn >> 4) & 0xf0) | (insn & 0xf); break;
      case group_ldc: a = (insn & 0xff) << 2; break;
    }
    // Loads and stores hold their direction in bit 23; a clear bit means the offset is subtracted.
    // ALU instructions had their sign taken from the opcode above.
    if (kind != group_alu && !(insn & (1u << 23))) a = -a;
  }
  uint64_t base = job.P;
  // The SB forms measure from the start of the output section that holds the symbol, the PC forms
  // from the place. A symbol without an output section gives base 0.
  if (sb) base = job.sym_section && job.sym_section->output_section ? job.sym_section->output_section->vma : 0;
  uint32_t v = static_cast<uint32_t>(job.S + static_cast<uint64_t>(a) - base);
  if (kind == group_alu) v |= job.T;
  const bool negative = static_cast<int32_t>(v) < 0;
  const uint32_t magnitude = negative ? 0u - v : v;
  uint32_t residual = 0;
  // Shared by all four kinds. It prints the whole magnitude, not the residual, together with the
  // name of the relocation.
  const auto overflow = [&] {
    _zaf_report_error("%pB(%pA+%#lx): overflow whilst splitting %#lx for group relocation %s", job.input,
                      job.section, offset, static_cast<unsigned long>(magnitude), job.desc->name);
    return ZAF_RELOC_ST_OVERFLOW;
  };
  if (kind == group_alu) {
    // The split runs through group and encodes the last chunk. A checked form needs nothing left
    // over; an unchecked one expects later instructions in the sequence to add the rest.
    const uint32_t encoded = elf32_arm_group_reloc_residual(v, group, &residual);
    if (check && residual != 0) return overflow();
    // The opcode is rewritten from the sign of the result, so an ADD in the input can leave as a
    // SUB. A distance of -0x100 becomes a SUB with immediate field 0xf40.
    insn = (insn & 0xff1ff000u) | encoded | (negative ? 0x400000u : 0x800000u);
    return store_word(job, insn);
  }
  (void)elf32_arm_group_reloc_residual(v, group - 1, &residual);
  // The residual now holds what the ALU instructions of the earlier groups left for this load. For
  // 0x12345, group 1 stores 0x345, while group 0 has to hold the full value and would overflow a
  // 12-bit offset.
  const uint32_t up = negative ? 0 : 0x800000u;
  switch (kind) {
    case group_ldr:
      if (residual > 4095) return overflow();
      insn = (insn & 0xff7ff000u) | up | residual;
      break;
    case group_ldrs:
      if (residual > 255) return overflow();
      // The high nibble goes to bits 8 to 11 and the low nibble to bits 0 to 3; the bits between
      // them belong to the opcode and are kept.
      insn = (insn & 0xff7ff0f0u) | up | ((residual & 0xf0) << 4) | (residual & 0xf);
      break;
    default:
      // The field counts words, so the residual must be a multiple of 4 and at most 1020 in
      // practice.
      if ((residual & 3) != 0 || residual > 1023) return overflow();
      insn = (insn & 0xff7fff00u) | up | (residual >> 2);
      break;
  }
  return store_word(job, insn);
}

// The Thumb-only branch rules of the preamble, once the PLT entry is
// known (a branch to a PLT entry keeps its type); not supported after an
// unknown destination type.
bool thumb_only_branch_ok(reloc_job &job) {
  if (job.type != R_ARM_THM_CALL && job.type != R_ARM_THM_JUMP24) return true;
  // A processor without ARM state cannot run the target as ARM code. An absolute symbol carries no
  // reliable state, so it is taken as Thumb with a warning; any other is marked unknown and
  // rejected below.
  if (elf32_arm_arch_thumb_only(job.table) && job.branch_type == ARM_BRANCH_ARM && !job.has_plt) {
    if (job.sym_section == &zaf_abs_section) {
      if (job.sym_section->owner)
        _zaf_report_error("warning: %pB(%s): Forcing bramch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          job.sym_section->owner, job.name, job.input);
      else
        _zaf_report_error("warning: (%s): Forcing branch to absolute symbol in Thumb mode (Thumb-only CPU) in %pB",
                          job.name, job.input);
      job.branch_type = ARM_BRANCH_THUMB;
    } else {
      job.branch_type = ARM_BRANCH_UNKNOWN;
    }
  }
  // An unknown type does no harm when the branch becomes a no-op anyway, which is the case for a
  // weak undefined symbol without a PLT entry.
  if (job.branch_type != ARM_BRANCH_UNKNOWN || (weak_undefined(job.entry) && !job.has_plt)) return true;
  if (job.sym_section && job.sym_section->owner)
    _zaf_report_error("%pB(%s): Unknown destination type (ARM/Thumb) in %pB", job.sym_section->owner, job.name,
                      job.input);
  else
    _zaf_report_error("(%s): Unknown destination type (ARM/Thumb) in %pB", job.name, job.input);
  return false;
}

bool is_tls_descriptor_type(uint32_t type) {
  return (type >= R_ARM_TLS_GOTDESC && type <= R_ARM_THM_TLS_CALL) || type == R_ARM_THM_TLS_DESCSEQ;
}

// ---- GOT, TLS and function descriptors -----------------------------------------------------

// Whether a weak undefined entry resolves to zero in this output.
bool resolved_to_zero(const reloc_job &job) {
  const elf32_arm_link_sym *e = job.entry;
  return weak_undefined(e) && !(e->flags & 0x10) &&
         (elf_st_visibility(e->other) != 0 || job.params->dynamic_undefined_weak == 0);
}

bool position_independent(const reloc_job &job) { return (job.params->output_kind & 1) != 0; }

// The address where a section's contents land, including its offset in the output section. A null
// section gives 0. Compare section_vma, which leaves that offset out.
uint64_t output_address(const zaf_sect *s) {
  return s ? s->output_offset + (s->output_section ? s->output_section->vma : 0) : 0;
}

// The stub that serves the branch of job towards destination, when a kind
// is chosen and the layout made its stub; the branch type then becomes the
// stub's final target's.  *kind gets the kind chosen.
elf32_arm_stub_entry *branch_stub(reloc_job &job, uint64_t destination, zaf_sect *sym_section,
                                  elf32_arm_link_sym *entry, uint32_t *kind) {
  // Worked on as a copy, since choosing a kind may change it. job.branch_type is updated only when
  // a placed stub is returned, so on null the caller still sees the type of the direct target.
  int branch_type = job.branch_type;
  // An indirect function is called at its PLT entry, an ordinary function.
  const int sym_type = job.has_plt && job.sym_type == STT_GNU_IFUNC ? STT_FUNC : job.sym_type;
  *kind = elf32_arm_choose_stub_kind(job.params, job.section, job.rel, static_cast<unsigned char>(sym_type),
                                     &branch_type, entry, destination, sym_section, job.input, job.name);
  if (*kind == ARM_STUB_NONE) return nullptr;
  elf32_arm_stub_entry *stub =
      elf32_arm_lookup_stub_entry(job.section, sym_section, entry, job.rel, job.table, *kind);
  // A stub with no section or with an offset of UINT64_MAX has no place in the output, and the
  // branch is then treated as if none had been chosen.
  if (!stub || !stub->stub_section || stub->stub_offset == UINT64_MAX) return nullptr;
  job.branch_type = branch_type;
  return stub;
}

uint64_t stub_address(const elf32_arm_stub_entry *stub) {
  return output_address(stub->stub_section) + stub->stub_offset;
}

// A branch's stub towards its own symbol.
elf32_arm_stub_entry *symbol_stub(reloc_job &job, uint32_t *kind) {
  // Adds the addend of the record, not job.A, and starts from the current S, which is already the
  // PLT address for a symbol in .iplt.
  return branch_stub(job, job.S + static_cast<uint64_t>(job.rel->addend), job.sym_section, job.entry, kind);
}
// The start of the output section alone. The GOT-relative values use it because they count from
// there, not from the input section's own part.
uint64_t section_vma(const zaf_sect *s) { return s && s->output_section ? s->output_section->vma : 0; }

// A word of a linker-made section; false (after the assertion report) when
// the section has no room for it, and nothing is written.
bool put_section_word(zaf_file *output, zaf_sect *s, uint64_t offset, uint32_t value) {
  // offset is compared with the size before the subtraction, so size - offset cannot wrap.
  if (!s || !s->contents || offset > s->size || s->size - offset < 4) {
    _zaf_assert_fail(__FILE_NAME__, __LINE__);
    return false;
  }
  output->target->write_32(value, s->contents + offset);
  return true;
}

// Whether the relocation section a record of the type goes to has room
// left for it.  Sizing reserved one for every record the scan counted; a
// data relocation that the scan does not count (R_ARM_XPC25 in a data
// section) finds none.
bool dynreloc_room(const reloc_job &job, zaf_sect *s, uint32_t type) {
  elf32_arm_link_symtab *table = job.table;
  // In an output without dynamic sections, R_ARM_IRELATIVE records go to the separate .iplt
  // relocation section, so the room is measured there and not in the section passed in.
  if (!table->dynamic_sections_created && type == R_ARM_IRELATIVE) s = elf32_arm_irelplt(table);
  const uint64_t size = table->use_rel ? 8 : 12;
  // Testing that one record fits comes first, so the subtraction cannot wrap. With 24 bytes and
  // 8-byte records, counts 0 to 2 still have room and count 3 is full.
  return s && s->contents && s->size >= size && uint64_t{s->reloc_count} <= (s->size - size) / size;
}

// Appends a record; false, with nothing written, when its section has no
// room left.
[[nodiscard]] bool add_dynamic(reloc_job &job, zaf_sect *s, uint64_t address, uint64_t dyn_index, uint32_t type,
                               int64_t addend) {
  // The room test and the append must agree on the section, which is why the test is given the
  // type of the record too.
  if (!dynreloc_room(job, s, type)) return false;
  // The symbol index takes the upper 24 bits of the info word and the type the low 8. A REL record
  // has no addend of its own, so the caller must store that value in the word at address.
  elf_rel_rec record{address, dyn_index << 8 | type, job.table->use_rel ? 0 : addend};
  elf32_arm_add_dynreloc(job.output, job.params, s, &record);
  return true;
}

void add_fixup(reloc_job &job, uint64_t address) { elf32_arm_append_rofixup(job.output, job.table->srofixup, address); }

// A null entry is a local symbol and counts as local without asking the link table.
bool is_local_ref(reloc_job &job) {
  return !job.entry || zaf_elf_link_sym_is_local_ref(job.entry, job.params, false);
}

// The TLS segment's address, and the thread-control block rounded up to
// its alignment.
uint64_t tls_base(const reloc_job &job) { return job.table->tls_sec ? job.table->tls_sec->vma : 0; }
uint64_t tcb_size(const reloc_job &job) {
  const zaf_sect *tls = job.table->tls_sec;
  const uint64_t align = tls && tls->align_power < 32 ? uint64_t{1} << tls->align_power : 1;
  // Two words are rounded up to the segment's alignment: 8 stays 8 for an alignment of 8 and
  // becomes 32 for one of 32. Without a TLS section the alignment is 1 and the result is 8. The
  // mask works because align is a power of two.
  return (8 + align - 1) & ~(align - 1);
}

zaf_reloc_status generic(reloc_job &job, uint64_t value) {
  return _zaf_relocate_field_in_section(job.desc, job.input, job.section, job.contents, job.rel->offset, value,
                                        job.rel->addend);
}

// The common exit when state from earlier passes is missing, such as a slot that was not allotted.
// The assertion names the trouble and the status makes the section loop report the record.
zaf_reloc_status refuse_after_assert() {
  _zaf_assert_fail(__FILE_NAME__, __LINE__);
  return ZAF_RELOC_ST_NOT_SUPPORTED;
}

// R_ARM_GOT_BREL and R_ARM_GOT_PREL.
zaf_reloc_status got_class(reloc_job &job, int64_t plt, const elf32_arm_plt_counts *counts) {
  elf32_arm_link_symtab *table = job.table;
  zaf_sect *got = table->got;
  if (!got) return ZAF_RELOC_ST_NOT_SUPPORTED;
  const bool dyn = table->dynamic_sections_created;
  const bool pic = position_independent(job);
  const uint64_t got_base = section_vma(got);
  uint64_t slot_address;
  // A local indirect function has its GOT word in the part that belongs to its .iplt entry. The
  // word is filled along with that entry, so nothing is written here.
  if (job.sym_type == STT_GNU_IFUNC && plt != -1 && counts && is_local_ref(job)) {
    zaf_sect *igot = elf32_arm_igotplt(table);
    if (!igot || counts->got_offset < 0) return refuse_after_assert();
    slot_address = output_address(igot) + static_cast<uint64_t>(counts->got_offset & ~int64_t{1});
  } else {
    // Points at the symbol's GOT offset, kept per entry for globals and per index for locals.
    // Slots are word-aligned, so bit 0 is free to mark a slot already filled.
    int64_t *word = nullptr;
    uint32_t kind = ARM_GOT_UNKNOWN;
    if (job.entry) {
      word = &job.entry->got;
      kind = job.entry->tls_type;
    } else {
      elf_file_data *data = zaf_elf_data(job.input);
      elf32_arm_file_data *arm = elf32_arm_data(job.input);
      if (data && data->local_got_refcounts && arm && job.index < arm->local_symbol_count) {
        word = &data->local_got_refcounts[job.index];
        if (arm->local_tls_types) kind = arm->local_tls_types[job.index];
      }
    }
    // No slot, or the symbol's slots are TLS ones (a descriptor alone has
    // GOT offset -2): nothing of this class may be written there.
    const bool tls_slots = (kind & (ARM_GOT_TLS_GD | ARM_GOT_TLS_IE | ARM_GOT_TLS_GDESC)) && !(kind & ARM_GOT_NORMAL);
    if (!word || *word < 0 || tls_slots) return refuse_after_assert();
    const uint64_t offset = static_cast<uint64_t>(*word & ~int64_t{1});
    slot_address = output_address(got) + offset;
    // When the symbol may be bound to another module at run time, the loader has to fill the slot.
    const bool preemptible = job.entry && (job.entry->dyn_index != -1 || table->fdpic) && !is_local_ref(job);
    // The first reference fills the slot and every later one just uses its address. Without this
    // test, each reference would append another dynamic record and overrun the space reserved.
    if (!(*word & 1)) {
      if (preemptible && dyn) {
        const uint64_t index = static_cast<uint64_t>(job.entry->dyn_index);
        if (!add_dynamic(job, table->rel_got, slot_address, index, R_ARM_GLOB_DAT, 0)) return refuse_after_assert();
        *job.unresolved = false;
      } else {
        const uint32_t content = static_cast<uint32_t>(job.S | job.T);
        uint32_t type = 0;
        // An indirect function needs its resolver called at start-up. Otherwise a
        // position-independent output needs the load address added, except for a weak symbol that
        // stays zero: relocating that would make a null test fail.
        if (job.sym_type == STT_GNU_IFUNC) type = R_ARM_IRELATIVE;
        else if (pic && !resolved_to_zero(job)) type = R_ARM_RELATIVE;
        // The word is stored when it serves as the addend of a REL record or when no record will
        // fill it. With RELA records the same value goes into the record instead.
        if (content != 0 && (table->use_rel || type == 0))
          if (!put_section_word(job.output, got, offset, content)) return ZAF_RELOC_ST_NOT_SUPPORTED;
        if (type) {
          if (!add_dynamic(job, table->rel_got, slot_address, 0, type, content)) return refuse_after_assert();
        } else if (table->fdpic) {
          add_fixup(job, slot_address);
        }
      }
      *word |= 1;
    } else if (preemptible && dyn) {
      *job.unresolved = false;
    }
  }
  // R_ARM_GOT_BREL wants the distance of the slot from the start of the GOT's output section;
  // R_ARM_GOT_PREL gets the base added back and so uses the slot's address.
  uint64_t value = slot_address - got_base;
  if (job.type == R_ARM_GOT_PREL) value += got_base;
  return generic(job, value);
}

// R_ARM_TLS_LDM32 and R_ARM_TLS_LDM32_FDPIC: the module slot shared by
// every local-dynamic reference.
zaf_reloc_status tls_ldm_class(reloc_job &job) {
  elf32_arm_link_symtab *table = job.table;
  zaf_sect *got = table->got;
  if (!got || table->tls_ldm_got < 0) return refuse_after_assert();
  // The offset uses bit 0 as a filled mark, just like the GOT words of symbols, but there is one
  // such slot for the whole link.
  const uint64_t offset = static_cast<uint64_t>(table->tls_ldm_got & ~int64_t{1});
  const uint64_t slot_address = output_address(got) + offset;
  if (!(table->tls_ldm_got & 1)) {
    // A shared object learns its module number at load time, so the word gets a dynamic record. In
    // an executable the number is known to be 1 and is stored directly.
    if (job.params->output_kind == ZAF_LINK_SHARED) {
      if (!table->rel_got) ZAF_INTERNAL_ERROR();
      if (table->use_rel && !put_section_word(job.output, got, offset, 0)) return ZAF_RELOC_ST_NOT_SUPPORTED;
      if (!add_dynamic(job, table->rel_got, slot_address, 0, R_ARM_TLS_DTPMOD32, 0)) return refuse_after_assert();
    } else if (!put_section_word(job.output, got, offset, 1)) {
      return ZAF_RELOC_ST_NOT_SUPPORTED;
    }
    table->tls_ldm_got |= 1;
  }
  if (job.type == R_ARM_TLS_LDM32_FDPIC) {
    // The FDPIC form holds the slot's offset from the start of the output GOT, because the code
    // reaches the GOT through a register. The other form is relative to the place.
    put32(job.input, static_cast<uint32_t>(offset + got->output_offset), job.at);
    return ZAF_RELOC_ST_OK;
  }
  return generic(job, slot_address - job.P);
}

// The adjustment R_ARM_TLS_GOTDESC makes for the instruction that uses its
// value, found at the place minus the field; out of range when that
// instruction does not lie in the section.
zaf_reloc_status gotdesc_adjustment(reloc_job &job, int64_t *adjustment) {
  const uint32_t field = get32(job.input, job.at);
  // The field holds the distance back to the instruction, with bit 0 telling that it is Thumb:
  // 0x11 means Thumb code 16 bytes before the place. A distance larger than the offset wraps to a
  // huge value, which the range checks refuse.
  const uint64_t offset = job.rel->offset - (field & ~1u);
  const unsigned long where = static_cast<unsigned long>(job.rel->offset);
  if (field & 1) {
    if (!bytes_in_range(job.input, job.section, offset, 2)) return ZAF_RELOC_ST_OUT_OF_RANGE;
    uint32_t insn = get16(job.input, job.contents + offset);
    // A first halfword of 0xe800 or above begins a 32-bit instruction. The second halfword is
    // range-checked separately, since a 16-bit instruction may be the last in the section.
    if (insn >= 0xe800) {
      if (!bytes_in_range(job.input, job.section, offset, 4)) return ZAF_RELOC_ST_OUT_OF_RANGE;
      insn = insn << 16 | get16(job.input, job.contents + offset + 2);
    }
    // A call leaves its return address in LR, 4 bytes on and with the Thumb bit set, while an ADD
    // reads PC 4 bytes on. The mark in bit 0 of the field accounts for one more, which gives 6 and
    // 5.
    if ((insn & 0xf800c000u) == 0xf000c000u) {
      *adjustment = -6;
    } else if ((insn & 0xffff0000u) == 0 && (insn & 0xff00) == 0x4400) {
      *adjustment = -5;
    } else {
      _zaf_report_error("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC", job.input,
                        job.section, where, "Thumb", static_cast<unsigned long>(insn));
      return ZAF_RELOC_ST_NOT_SUPPORTED;
    }
    return ZAF_RELOC_ST_OK;
  }
  if (!bytes_in_range(job.input, job.section, offset, 4)) return ZAF_RELOC_ST_OUT_OF_RANGE;
  const uint32_t insn = get32(job.input, job.contents + offset);
  // In ARM state an ADD reads PC 8 bytes ahead, and a BL or BLX leaves LR 4 bytes ahead. The top
  // byte is enough to tell them apart, so a conditional form is refused.
  switch (insn >> 24) {
    case 0xe0: *adjustment = -8; break;
    case 0xeb:
    case 0xfa: *adjustment = -4; break;
    default:
      _zaf_report_error("%pB(%pA+%#lx): unexpected %s instruction '%#lx' referenced by TLS_GOTDESC", job.input,
                        job.section, where, "ARM", static_cast<unsigned long>(insn));
      return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  return ZAF_RELOC_ST_OK;
}

// R_ARM_TLS_CALL and R_ARM_THM_TLS_CALL: a call of the TLS trampoline.
zaf_reloc_status tls_call(reloc_job &job) {
  uint64_t target = output_address(job.table->plt) + job.table->tls_trampoline;
  // A far trampoline is reached through a stub.
  job.branch_type = ARM_BRANCH_ARM;
  uint32_t kind = ARM_STUB_NONE;
  // The trampoline has no symbol of its own, so the lookup gets the PLT section and no entry. kind
  // is needed afterwards to tell a Thumb stub from an ARM one.
  const elf32_arm_stub_entry *stub = branch_stub(job, target, job.table->plt, nullptr, &kind);
  if (stub) target = stub_address(stub);
  // The plain distance, without any PC bias. Each encoding below takes off its own: 4 for Thumb, 8
  // for ARM.
  const int64_t r = static_cast<int32_t>(static_cast<uint32_t>(target - job.P));
  if (job.type == R_ARM_THM_TLS_CALL) {
    if (stub && elf32_arm_stub_kind_is_thumb(kind)) {
      // BL to a Thumb stub.
      uint32_t hw1 = 0xf000, hw2 = 0xd000;
      set_thumb_branch_offset(hw1, hw2, r - 4);
      put16(job.input, hw1, job.at);
      put16(job.input, hw2, job.at + 2);
      return ZAF_RELOC_ST_OK;
    }
    // BLX from Thumb to the ARM trampoline, from the word-aligned place.
    uint32_t hw1 = 0xf000, hw2 = 0xc000;
    // Combines the bias of 4 with rounding for the word-aligned PC. From 0x8002 to 0x9000, r is
    // 0xffe and becomes 0xffc, which added to 0x8004 gives 0x9000; from 0x8000 the result is 0xffc
    // too.
    set_thumb_branch_offset(hw1, hw2, (r - 2) & ~int64_t{2});
    put16(job.input, hw1, job.at);
    put16(job.input, hw2, job.at + 2);
    return ZAF_RELOC_ST_OK;
  }
  // The trampoline and the stubs that reach it are ARM code: a BL, never a
  // BLX, which would enter them in Thumb state.
  return store_word(job, 0xeb000000u | (static_cast<uint32_t>((r - 8) >> 2) & 0xffffff));
}

// The general-dynamic, initial-exec and descriptor classes.
zaf_reloc_status tls_got_class(reloc_job &job) {
  elf32_arm_link_symtab *table = job.table;
  elf_file_data *data = zaf_elf_data(job.input);
  elf32_arm_file_data *arm = elf32_arm_data(job.input);
  const bool dyn = table->dynamic_sections_created;
  const bool pic = position_independent(job);
  const bool shared = job.params->output_kind == ZAF_LINK_SHARED;
  // Index 0 stands for no dynamic symbol. It then means that the offset within the TLS segment is
  // known now and can be written or used as an addend.
  uint64_t indx = 0;
  elf32_arm_link_sym *e = job.entry;
  // A dynamic symbol is named in the records unless it was forced local, or unless the output is
  // position-independent and the reference binds within it.
  if (e && dyn && e->dyn_index != -1 && !(e->elf_flags[1] & ELF_LINK_FORCED_LOCAL) && (!pic || !is_local_ref(job))) {
    *job.unresolved = false;
    indx = static_cast<uint64_t>(e->dyn_index);
  }
  int64_t *got_word;
  uint64_t *desc_word;
  uint8_t tls_type;
  if (e) {
    got_word = &e->got;
    desc_word = &e->tlsdesc_got;
    tls_type = static_cast<uint8_t>(e->tls_type);
  } else {
    const uint64_t count = arm ? arm->local_symbol_count : 0;
    if (job.index >= count || !data || !data->local_got_refcounts || !arm->local_tlsdesc_got_offsets ||
        !arm->local_tls_types) {
      _zaf_report_error("%pB: expected symbol index in range 0..%lu but found local symbol with index %lu",
                        job.input, static_cast<unsigned long>(count), static_cast<unsigned long>(job.index));
      return static_cast<zaf_reloc_status>(0);
    }
    got_word = &data->local_got_refcounts[job.index];
    desc_word = &arm->local_tlsdesc_got_offsets[job.index];
    tls_type = arm->local_tls_types[job.index];
  }
  zaf_sect *got = table->got;
  if (!got) return refuse_after_assert();
  const bool gd = tls_type & ARM_GOT_TLS_GD, ie = tls_type & ARM_GOT_TLS_IE, gdesc = tls_type & ARM_GOT_TLS_GDESC;
  // Each kind of slot that tls_type claims must have been allotted. -1 and UINT64_MAX mean it was
  // not, and going on would write at a meaningless offset.
  if (((gd || ie) && *got_word == -1) || (gdesc && *desc_word == UINT64_MAX)) return refuse_after_assert();
  const uint64_t offset = static_cast<uint64_t>(*got_word & ~int64_t{1});
  const uint64_t desc_offset = *desc_word & ~uint64_t{1};
  const uint64_t tls = tls_base(job);
  // The symbol's offset from the start of the TLS segment. It fits a word even where the
  // subtraction is done in 64 bits.
  const uint32_t local_offset = static_cast<uint32_t>(job.S - tls);

  // The first record of any of these types fills all the slots of the symbol, not just the kind it
  // uses, and then sets bit 0. A symbol with nothing but a descriptor has offset -2, which becomes
  // -1 and so is still marked as filled.
  if (!(*got_word & 1)) {
    if (gdesc) {
      zaf_sect *relplt = table->rel_plt, *gotplt = table->got_plt;
      const uint64_t size = table->use_rel ? 8 : 12;
      // Descriptors lie behind the jump slots in .got.plt, so their offsets count from the end of
      // the jump table.
      const uint64_t slot = table->sgotplt_jump_table_size + desc_offset;
      // Descriptor records are placed by their own counter instead of the section's record count,
      // which is why they are written here directly and not through add_dynamic.
      const uint64_t at = table->next_tls_desc_index * size;
      // Every bound is tested before anything is written, and each comparison guards the
      // subtraction that follows it. The two word stores at the end therefore have room for their
      // 8 bytes.
      if (!relplt || !relplt->contents || !gotplt || !gotplt->contents || at > relplt->size ||
          relplt->size - at < size || slot > gotplt->size || gotplt->size - slot < 8)
        return refuse_after_assert();
      // A local symbol stores its offset. For a dynamic one the word holds the symbol index with
      // the top bit set, unless the link's dynamic flags ask for binding at load time, where 0 is
      // enough.
      const uint32_t first = indx == 0 ? local_offset
                             : (job.params->dt_flags & 8) ? 0
                                                          : static_cast<uint32_t>(0x80000000u | indx);
      elf_rel_rec record{output_address(gotplt) + slot, indx << 8 | R_ARM_TLS_DESC,
                         indx == 0 ? static_cast<int64_t>(local_offset) : 0};
      if (table->use_rel)
        zaf_elf32_rel_out(job.output, &record, reinterpret_cast<elf32_ext_rel *>(relplt->contents + at));
      else
        zaf_elf32_rela_out(job.output, &record, reinterpret_cast<elf32_ext_rela *>(relplt->contents + at));
      table->next_tls_desc_index++;
      put_section_word(job.output, gotplt, slot, first);
      put_section_word(job.output, gotplt, slot + 4, 0);
    }
    if (gd) {
      const uint64_t address = output_address(got) + offset;
      // The pair is the module number and the offset within the module. A shared object has to ask
      // the loader for the first even when the symbol is local, but it then knows the second.
      if (indx != 0 || shared) {
        if (table->use_rel && !put_section_word(job.output, got, offset, 0)) return ZAF_RELOC_ST_NOT_SUPPORTED;
        if (!add_dynamic(job, table->rel_got, address, indx, R_ARM_TLS_DTPMOD32, 0)) return refuse_after_assert();
        if (indx != 0) {
          if (table->use_rel && !put_section_word(job.output, got, offset + 4, 0)) return ZAF_RELOC_ST_NOT_SUPPORTED;
          if (!add_dynamic(job, table->rel_got, address + 4, indx, R_ARM_TLS_DTPOFF32, 0)) return refuse_after_assert();
        } else if (!put_section_word(job.output, got, offset + 4, local_offset)) {
          return ZAF_RELOC_ST_NOT_SUPPORTED;
        }
      } else if (!put_section_word(job.output, got, offset, 1) ||
                 !put_section_word(job.output, got, offset + 4, local_offset)) {
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
    }
    if (ie) {
      // When a symbol has both kinds, the pair comes first and the IE word follows it, 8 bytes on.
      // The same rule is applied again when the slot is picked below.
      const uint64_t slot = offset + (gd ? 8 : 0);
      if (indx != 0 || shared) {
        const uint32_t content = indx != 0 ? 0 : local_offset;
        // A REL record finds its addend in the word, so the local offset is stored there. With
        // RELA the offset travels in the record and the word is zero.
        if (!put_section_word(job.output, got, slot, table->use_rel ? content : 0)) return ZAF_RELOC_ST_NOT_SUPPORTED;
        if (!add_dynamic(job, table->rel_got, output_address(got) + slot, indx, R_ARM_TLS_TPOFF32, content))
          return refuse_after_assert();
      } else if (!put_section_word(job.output, got, slot, local_offset + static_cast<uint32_t>(tcb_size(job)))) {
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
    }
    *got_word |= 1;
  }

  uint64_t slot;
  bool in_got_plt = false;
  switch (job.type) {
    case R_ARM_TLS_GD32:
    case R_ARM_TLS_GD32_FDPIC:
      // A general-dynamic reference to a symbol that has a descriptor but no pair uses the
      // descriptor's slot, which lies in .got.plt instead of .got.
      in_got_plt = gdesc && !gd;
      slot = in_got_plt ? desc_offset : offset;
      break;
    case R_ARM_TLS_IE32:
    case R_ARM_TLS_IE32_FDPIC: slot = offset + (gd ? 8 : 0); break;
    default:
      // A descriptor sequence without a descriptor was rewritten to load
      // the symbol's offset from the thread pointer: its IE slot.
      if (gdesc) {
        in_got_plt = true;
        slot = desc_offset;
      } else if (ie) {
        slot = offset + (gd ? 8 : 0);
      } else {
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
      break;
  }
  // A call needs no slot for its own field, but it comes after the filling so that the descriptor
  // exists even if the call is the first record seen.
  if (job.type == R_ARM_TLS_CALL || job.type == R_ARM_THM_TLS_CALL) return tls_call(job);
  // With a descriptor the value depends on the instruction that consumes it. Without one the type
  // falls through and is treated as a load from the IE slot.
  if (job.type == R_ARM_TLS_GOTDESC && gdesc) {
    int64_t adjustment = 0;
    const zaf_reloc_status found = gotdesc_adjustment(job, &adjustment);
    if (found != ZAF_RELOC_ST_OK) return found;
    return generic(job, static_cast<uint64_t>(adjustment) + output_address(table->got_plt) +
                            table->sgotplt_jump_table_size + desc_offset - job.P);
  }
  if (job.type == R_ARM_TLS_GD32_FDPIC || job.type == R_ARM_TLS_IE32_FDPIC) {
    put32(job.input, static_cast<uint32_t>(slot + got->output_offset), job.at);
    return ZAF_RELOC_ST_OK;
  }
  // The slot's offset counts from a different start in each section: from the end of the jump
  // table in .got.plt, from the section's own start in .got.
  const uint64_t base = in_got_plt ? output_address(table->got_plt) + table->sgotplt_jump_table_size
                                   : output_address(got);
  return generic(job, base + slot - job.P);
}

// The dynamic symbol index of the output section of the symbol's section,
// 0 when it has none.
int64_t section_dyn_index(const reloc_job &job) {
  // A negative or zero index is also returned as 0, which callers take as no dynamic section
  // symbol.
  const zaf_sect *out = job.sym_section ? job.sym_section->output_section : nullptr;
  const elf_sect_data *data = out ? zaf_elf_section_data(const_cast<zaf_sect *>(out)) : nullptr;
  return data && data->dynamic_symbol_index > 0 ? data->dynamic_symbol_index : 0;
}

zaf_reloc_status dangerous(reloc_job &job, const char *text) {
  *job.message = text;
  return ZAF_RELOC_ST_DANGEROUS;
}

// Fills a function descriptor once.
void fill_funcdesc(reloc_job &job, int32_t *offset, int64_t dyn_index) {
  // Bit 0 of the offset marks a descriptor that was filled before, so several relocations may
  // share one. The filler gets both the function's offset within its output section, for a record
  // against that section's symbol, and its full address.
  if (*offset & 1) return;
  const uint64_t section_address = section_vma(job.sym_section);
  const uint64_t function = job.S | job.T;
  elf32_arm_fill_fdpic_funcdesc(job.output, job.params, offset, dyn_index, static_cast<uint64_t>(*offset & ~1),
                                function - section_address, function);
}

// R_ARM_GOTFUNCDESC, R_ARM_GOTOFFFUNCDESC and R_ARM_FUNCDESC.
zaf_reloc_status funcdesc_class(reloc_job &job) {
  elf32_arm_link_symtab *table = job.table;
  zaf_sect *got = table->got;
  if (!got) return refuse_after_assert();
  const bool pic = position_independent(job);
  elf32_arm_link_sym *e = job.entry;
  const uint64_t got_address = output_address(got);
  int32_t *funcdesc = nullptr;
  if (e) {
    // Globals keep their offset in the entry, locals in an array of the input indexed by symbol.
    // In both, -1 means that no descriptor was allotted.
    funcdesc = &e->fdpic_counts.funcdesc_offset;
  } else {
    elf32_arm_file_data *arm = elf32_arm_data(job.input);
    if (!arm || !arm->local_fdpic_counts || job.index >= arm->local_symbol_count) {
      if (job.type == R_ARM_GOTFUNCDESC) return ZAF_RELOC_ST_NOT_SUPPORTED;
      return dangerous(job, "local symbol index too big");
    }
    funcdesc = &arm->local_fdpic_counts[job.index].funcdesc_offset;
  }
  const int64_t dyn_index = section_dyn_index(job);
  switch (job.type) {
    case R_ARM_GOTFUNCDESC: {
      if (!e) return ZAF_RELOC_ST_NOT_SUPPORTED;
      int32_t *slot = &e->fdpic_counts.gotfuncdesc_offset;
      if (*slot == -1) return refuse_after_assert();
      const uint64_t slot_offset = static_cast<uint64_t>(*slot & ~1);
      const uint64_t slot_address = got_address + slot_offset;
      // Without a dynamic index the descriptor is made in this output and the GOT slot points at
      // it. With one, the loader supplies the descriptor and gets a record for the slot.
      if (e->dyn_index == -1) {
        if (*funcdesc == -1) return refuse_after_assert();
        fill_funcdesc(job, funcdesc, dyn_index);
        // The slot and the descriptor are marked separately: the descriptor may have been filled
        // by another type of relocation while the slot is still empty.
        if (!(*slot & 1)) {
          const bool weak = weak_undefined(e);
          // An undefined weak function has no descriptor address to offer, so its slot stays null
          // and a test for it works.
          const uint32_t content = weak ? 0 : static_cast<uint32_t>(got_address + (*funcdesc & ~1));
          if (!put_section_word(job.output, got, slot_offset, content)) return ZAF_RELOC_ST_NOT_SUPPORTED;
          if (!pic) add_fixup(job, weak ? UINT64_MAX : slot_address);
          else if (!add_dynamic(job, table->rel_got, slot_address, 0, R_ARM_RELATIVE, content))
            return refuse_after_assert();
          *slot |= 1;
        }
      } else if (!(*slot & 1)) {
        if (!add_dynamic(job, table->rel_got, slot_address, static_cast<uint64_t>(e->dyn_index), R_ARM_FUNCDESC, 0))
          return refuse_after_assert();
        *slot |= 1;
      }
      // Stored as the offset from the start of the output GOT, like the other FDPIC forms.
      put32(job.input, static_cast<uint32_t>(got->output_offset + slot_offset), job.at);
      return ZAF_RELOC_ST_OK;
    }
    case R_ARM_GOTOFFFUNCDESC:
      // The descriptor of a position-independent output needs a record against the section's
      // dynamic symbol, so a missing index stops here before anything is filled.
      if (pic && dyn_index == 0) return dangerous(job, "no dynamic index information available");
      // This form addresses a descriptor within the output's own GOT, which a dynamic symbol does
      // not have.
      if (e && e->dyn_index != -1) return dangerous(job, "invalid dynamic index");
      if (*funcdesc == -1) return refuse_after_assert();
      fill_funcdesc(job, funcdesc, dyn_index);
      put32(job.input, static_cast<uint32_t>(got->output_offset + (*funcdesc & ~1)), job.at);
      return ZAF_RELOC_ST_OK;
    default: {
      if (e && e->dyn_index != -1) {
        // The loader writes the descriptor's address, so the field itself is left alone.
        if (!add_dynamic(job, table->rel_got, job.P, static_cast<uint64_t>(e->dyn_index), R_ARM_FUNCDESC, 0))
          return refuse_after_assert();
        return ZAF_RELOC_ST_OK;
      }
      if (pic && dyn_index == 0) {
        if (e) return refuse_after_assert();
        return dangerous(job, "dynamic index information not available");
      }
      if (*funcdesc == -1) return refuse_after_assert();
      fill_funcdesc(job, funcdesc, dyn_index);
      const uint32_t address = static_cast<uint32_t>(got_address + (*funcdesc & ~1));
      // The field holds an absolute address that must follow the load address: a fix-up does that
      // for an executable at fixed links, a relative record for a position-independent output.
      if (!pic) add_fixup(job, job.P);
      else if (!add_dynamic(job, table->rel_got, job.P, 0, R_ARM_RELATIVE, address)) return refuse_after_assert();
      put32(job.input, address, job.at);
      return ZAF_RELOC_ST_OK;
    }
  }
}

// The dynamic relocation of a data relocation in a position-independent or
// FDPIC output; *done when the field is left as it is.
zaf_reloc_status data_dynamic(reloc_job &job, bool *done) {
  elf32_arm_link_symtab *table = job.table;
  zaf_link_params *params = job.params;
  elf32_arm_link_sym *e = job.entry;
  const bool pc_relative = job.type == R_ARM_REL32 || job.type == R_ARM_REL32_NOI;
  *done = true;
  // The distance to a symbol outside this output is unknown until load time, and the code that
  // needs it may be read-only, so the link is refused.
  if (pc_relative && e && !(e->elf_flags[0] & ELF_LINK_DEF_REGULAR)) {
    _zaf_report_error(
        "%pB: relocation %s against external or undefined symbol `%s' can not be used when making a %s; "
        "recompile with -fPIC",
        job.input, job.desc->name, job.name, params->output_kind == ZAF_LINK_SHARED ? "shared object" : "PIE executable");
    return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  *job.unresolved = false;
  // An FDPIC executable's local words need fix-ups only, not a
  // relocation section.
  zaf_sect *sreloc = table->dynobj ? zaf_elf_find_dyn_reloc_section(table->dynobj, job.section, !table->use_rel) : nullptr;
  // Two results are special. UINT64_MAX means that the place was dropped from the output, and
  // UINT64_MAX - 1 that it stays but needs no record. Both leave the record zeroed, which is
  // R_ARM_NONE, so the space counted for it is still used up.
  const uint64_t mapped = zaf_elf_output_offset(job.output, params, job.section, job.rel->offset);
  const bool pic = position_independent(job);
  bool relocate = false;
  elf_rel_rec record{};
  bool fixup = false;
  if (mapped == UINT64_MAX - 1) {
    relocate = true;
  } else if (mapped != UINT64_MAX) {
    record.offset = mapped + output_address(job.section);
    // The first case leaves the symbol to the loader: it has a dynamic index and is not bound
    // within this output. The field then stays as it is, so for REL its addend remains in place.
    if (e && e->dyn_index != -1 &&
        (!pic || !(params->output_kind == ZAF_LINK_PIE || params->symbolic) ||
         !(e->elf_flags[0] & ELF_LINK_DEF_REGULAR))) {
      record.info = static_cast<uint64_t>(e->dyn_index) << 8 | job.type;
      record.addend = table->use_rel ? 0 : job.A;
    } else {
      ZAF_ASSERT(job.type == R_ARM_ABS32 || job.type == R_ARM_ABS32_NOI || (table->fdpic && !pic));
      if (job.sym_type == STT_GNU_IFUNC) {
        record.info = R_ARM_IRELATIVE;
        // The loader calls the word: the resolver itself, not the .iplt
        // entry that stands for it in code.
        job.S = job.own_S;
        job.T = job.own_T;
      } else if (table->fdpic && !pic) {
        fixup = true;
      } else {
        // The value is known except for the load address, which the loader adds.
        record.info = R_ARM_RELATIVE;
      }
      // A REL record takes its addend from the field, so the caller has to go on and store the
      // full value there. With RELA the value goes into the record and the field can stay.
      if (table->use_rel) relocate = true;
      else
        record.addend = static_cast<int32_t>(static_cast<uint32_t>(job.S + static_cast<uint64_t>(job.A)) |
                                             (job.type == R_ARM_ABS32 || job.type == R_ARM_REL32 ? job.T : 0));
    }
  }
  if (fixup) {
    add_fixup(job, record.offset);
    relocate = true;
  } else if (sreloc) {
    // The record is appended even when it was left zeroed, so the count matches what sizing
    // reserved. Room is tested first because the append has no way to report a full section.
    if (!dynreloc_room(job, sreloc, static_cast<uint32_t>(record.info & 0xff))) return refuse_after_assert();
    elf32_arm_add_dynreloc(job.output, params, sreloc, &record);
  } else if (record.info != 0 || !table->fdpic || pic) {
    return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
  // Leaves done set, and the caller returns at once without touching the field.
  if (!relocate) return ZAF_RELOC_ST_OK;
  *done = false;
  return ZAF_RELOC_ST_OK;
}

}  // namespace

zaf_reloc_status elf32_arm_final_link_relocate(const zaf_reloc_desc *desc, zaf_file *input, zaf_file *output,
                                               zaf_sect *section, unsigned char *contents, elf_rel_rec *rel,
                                               uint64_t value, zaf_link_params *params, zaf_sect *sym_section,
                                               const char *sym_name, int sym_type, int branch_type,
                                               elf32_arm_link_sym *entry, bool *unresolved,
                                               const char **error_message) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return ZAF_RELOC_ST_NOT_SUPPORTED;
  ZAF_ASSERT(elf32_arm_data(input) != nullptr);

  // Set up in stages: the plain facts here, then the type, the place, the addend and at last the
  // PLT entry. Each stage uses what the earlier ones stored.
  reloc_job job{};
  job.input = input;
  job.output = output;
  job.section = section;
  job.contents = contents;
  job.rel = rel;
  job.params = params;
  job.sym_section = sym_section;
  job.name = sym_name ? sym_name : "";
  job.entry = entry;
  job.unresolved = unresolved;
  job.message = error_message;
  job.table = table;
  job.branch_type = branch_type;
  const uint64_t index = rel->info >> 8;
  job.index = index;
  job.sym_type = sym_type;

  // Type mapping and the TLS transition of an executable.
  uint32_t type = static_cast<uint32_t>(rel->info & 0xff);
  // Kept to see whether mapping changed the type; if it did, the caller's descriptor no longer
  // fits and is looked up again.
  const uint32_t recorded = type;
  // The two target-defined types stand for whatever the link was told to use, and nothing below
  // this mapping sees them.
  if (type == R_ARM_TARGET1) type = table->target1_is_rel ? R_ARM_REL32 : R_ARM_ABS32;
  else if (type == R_ARM_TARGET2) type = static_cast<uint32_t>(table->target2_reloc);
  // An executable knows its own TLS layout, so descriptor types turn into a load of the offset for
  // a global symbol and into the offset itself for a local one. rewrite_tls_sequence has changed
  // the instructions to match.
  if (is_tls_descriptor_type(type) && params->output_kind != ZAF_LINK_SHARED && !weak_undefined(entry))
    type = entry ? R_ARM_TLS_IE32 : R_ARM_TLS_LE32;
  if (type != recorded) desc = elf32_arm_reloc_desc(type);
  if (!desc) return ZAF_RELOC_ST_NOT_SUPPORTED;
  job.desc = desc;
  job.type = type;

  // Every byte read or written directly must lie in the section.
  const bool rel_form = table->use_rel != 0;
  // Only fields of 1, 2 or 4 bytes can be read by the switch below; other sizes get no generic
  // addend.
  const unsigned addend_bytes = desc->field_bytes == 1 || desc->field_bytes == 2 || desc->field_bytes == 4
                                    ? desc->field_bytes
                                    : 0;
  const unsigned touched = touched_bytes(type, desc);
  // Covers both the generic addend read and the bytes the class itself uses, whichever is larger.
  // After this check, at may be used without further tests, while any other offset needs its own.
  const unsigned needed = rel_form && addend_bytes > touched ? addend_bytes : touched;
  if (needed && !bytes_in_range(input, section, rel->offset, needed)) return ZAF_RELOC_ST_OUT_OF_RANGE;
  job.at = needed ? contents + rel->offset : contents;

  if (rel_form) {
    uint64_t field = 0;
    switch (addend_bytes) {
      case 1: field = *job.at; break;
      case 2: field = get16(input, job.at); break;
      case 4: field = get32(input, job.at); break;
      default: break;
    }
    field &= desc->read_mask;
    int64_t signed_addend = static_cast<int64_t>(field);
    // A zero mask has no top bit, and counting its leading zeros is undefined, so it is skipped
    // and the addend is 0. With mask 0xffffff and shift 2, the field 0xfffffe is read as -2 and
    // becomes -8.
    if (desc->read_mask) {
      const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(desc->read_mask));
      signed_addend = static_cast<int64_t>(sign_extend(field, top + 1));
    }
    job.A = static_cast<int64_t>(static_cast<uint64_t>(signed_addend) << desc->value_shift);
  } else {
    job.A = rel->addend;
  }
  job.S = job.own_S = value;
  job.own_T = branch_type == ARM_BRANCH_THUMB ? 1 : 0;
  // The final address of the place, used for every distance. A section without an output section
  // counts from 0.
  job.P = (section->output_section ? section->output_section->vma : 0) + section->output_offset + rel->offset;

  // The symbol's PLT entry; an .iplt entry is written on first use and
  // stands for the symbol.
  int64_t *plt = nullptr;
  elf32_arm_plt_counts *counts = nullptr;
  bool in_iplt = false;
  // Without either table no symbol can have an entry, so the lookup is skipped and has_plt stays
  // false.
  if (table->plt || elf32_arm_iplt(table)) {
    if (entry) {
      plt = &entry->plt;
      counts = &entry->plt_counts;
      in_iplt = entry->is_iplt;
    } else {
      elf32_arm_file_data *arm = elf32_arm_data(input);
      // A local symbol has an entry only when it is an indirect function, and such entries are in
      // .iplt.
      if (arm && arm->local_ifuncs && index < arm->local_symbol_count && arm->local_ifuncs[index]) {
        plt = &arm->local_ifuncs[index]->plt;
        counts = &arm->local_ifuncs[index]->plt_counts;
        in_iplt = true;
      }
    }
    // An offset of -1 means that no entry was allotted, and from here on that is the same as
    // having none.
    if (plt && *plt == -1) plt = nullptr;
  }
  if (plt) {
    zaf_sect *holder = in_iplt ? elf32_arm_iplt(table) : table->plt;
    job.has_plt = true;
    // Bit 0 of the offset is the mark that the entry was written, so it is masked off for the
    // address.
    job.plt_address = output_address(holder) + static_cast<uint64_t>(*plt & ~int64_t{1});
    if (in_iplt) {
      // The slot's first word is what the start-up or the loader calls:
      // the resolver in its own instruction set.
      if (!(*plt & 1)) {
        // The resolver's address has to come from own_S and own_T, as S is about to become the
        // address of the entry. Filling happens once, guarded by the mark in bit 0.
        if (!elf32_arm_fill_plt_entry(output, params, *plt, counts, -1, job.own_S | job.own_T))
          return ZAF_RELOC_ST_NOT_SUPPORTED;
        *plt |= 1;
      }
      // value is changed along with S because some cases below use the parameter instead of the
      // job.
      job.S = value = job.plt_address;
      job.branch_type = ARM_BRANCH_ARM;
      job.T = 0;
      // When the address is also used for something other than calls, the entry is the function's
      // one address, so later steps must treat it as an ordinary function and not ask for the
      // resolver again.
      if (counts->noncall_refcount != 0) job.sym_type = STT_FUNC;
    }
  }

  // Must come after the PLT lookup, because a branch to an entry is exempt, and before T is set,
  // because it may change the branch type.
  if (!thumb_only_branch_ok(job)) return ZAF_RELOC_ST_NOT_SUPPORTED;
  // Set again from the final branch type: an .iplt entry has turned it to ARM, and an absolute
  // symbol may have been forced to Thumb.
  job.T = job.branch_type == ARM_BRANCH_THUMB ? 1 : 0;

  // Branches and PREL31 to a symbol with a PLT entry reach the entry.
  if (job.has_plt && (type == R_ARM_PC24 || type == R_ARM_XPC25 || type == R_ARM_PREL31 ||
                      (type == R_ARM_ABS12 && table->target_os == 2))) {
    ZAF_ASSERT(in_iplt || !is_local_ref(job));
    *unresolved = false;
    return generic(job, job.plt_address);
  }

  // Data relocations of a position-independent or FDPIC output become
  // dynamic relocations or fix-ups.
  const bool data_type = type == R_ARM_ABS32 || type == R_ARM_REL32 || type == R_ARM_ABS32_NOI ||
                         type == R_ARM_REL32_NOI || type == R_ARM_XPC25 ||
                         (type == R_ARM_ABS12 && table->target_os == 2);
  // Sections that are not loaded, such as debugging data, get final values here and no dynamic
  // records.
  if (data_type && ((params->output_kind & 1) || table->fdpic) && (section->flags & ZAF_SECT_ALLOC)) {
    const bool pc_relative = type == R_ARM_REL32 || type == R_ARM_REL32_NOI;
    // A place-relative value within this output does not change with the load address, and a weak
    // symbol that stays zero must not be moved, so neither needs a record.
    const bool excluded =
        (table->target_os == 2 && section->output_section && section->output_section->name &&
         strcmp(section->output_section->name, ".tls_vars") == 0) ||
        (pc_relative && is_local_ref(job)) || (section->name && strstr(section->name, ".__stub")) ||
        (weak_undefined(entry) && (elf_st_visibility(entry->other) != 0 || resolved_to_zero(job)));
    if (!excluded) {
      bool done = true;
      const zaf_reloc_status st = data_dynamic(job, &done);
      // done means that the field needs nothing more. Otherwise the value goes on to its class and
      // is stored as in a static link.
      if (done) return st;
      job.A = table->use_rel ? job.A : 0;
    }
  }

  if (type >= R_ARM_ALU_PCREL7_0 && type <= R_ARM_ALU_PCREL23_15) return ZAF_RELOC_ST_NOT_SUPPORTED;
  group_kind kind;
  int group;
  bool check, sb;
  // Tested before the switch because the group types form long runs that the table decodes
  // together.
  if (group_reloc(type, &kind, &group, &check, &sb)) return group_class(job, rel_form, kind, group, check, sb);

  switch (type) {
    case R_ARM_NONE:
    case R_ARM_GNU_VTENTRY:
    case R_ARM_GNU_VTINHERIT:
      // Nothing is written: the symbol needs no place in the output (one
      // that only a shared library defines included).
      *unresolved = false;
      return ZAF_RELOC_ST_OK;
    case R_ARM_ABS32:
    case R_ARM_REL32:
    case R_ARM_ABS32_NOI:
    case R_ARM_REL32_NOI:
    case R_ARM_PREL31:
    case R_ARM_ABS16:
    case R_ARM_ABS8:
    case R_ARM_ABS12: return data_class(job);
    case R_ARM_THM_ABS5:
    case R_ARM_THM_PC8: return thumb_halfword_class(job, rel_form);
    case R_ARM_GOTOFF32:
    case R_ARM_BASE_PREL: {
      zaf_sect *got = table->got;
      if (!got) {
        _zaf_assert_fail(__FILE_NAME__, __LINE__);
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
      const uint64_t got_address = got->output_section ? got->output_section->vma : 0;
      uint64_t v = got_address;
      if (type == R_ARM_GOTOFF32) {
        // The offset of the symbol from the start of the output GOT, with the Thumb bit joined
        // before the subtraction. R_ARM_BASE_PREL uses the GOT address itself and no symbol, which
        // is why it clears unresolved.
        v = (value | job.T) - got_address;
      } else {
        *unresolved = false;
      }
      return _zaf_relocate_field_in_section(desc, input, section, contents, rel->offset, v, rel->addend);
    }
    case R_ARM_PC24:
    case R_ARM_XPC25:
    case R_ARM_PLT32:
    case R_ARM_CALL:
    case R_ARM_JUMP24: return arm_branch_class(job, index);
    case R_ARM_THM_CALL:
    case R_ARM_THM_XPC22:
    case R_ARM_THM_JUMP24: return thumb_branch_class(job, rel_form);
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_JUMP6:
    case R_ARM_THM_JUMP11:
    case R_ARM_THM_JUMP8: return thumb_short_branch_class(job, rel_form);
    case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_THM_PC12:
    case R_ARM_THM_BF16:
    case R_ARM_THM_BF12:
    case R_ARM_THM_BF18: return thumb_wide_class(job, rel_form);
    case R_ARM_V4BX: {
      if (table->fix_v4bx == 0) return ZAF_RELOC_ST_OK;
      const uint32_t insn = get32(input, job.at);
      // Accepts BX with any condition and any register. Anything else means that the record does
      // not fit its instruction, and rewriting it would destroy unrelated code.
      if ((insn & 0x0ffffff0u) != 0x012fff10u) {
        _zaf_assert_fail(__FILE_NAME__, __LINE__);
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
      // Mode 2 goes through a veneer so that a switch to Thumb still works where BX exists. BX PC
      // cannot switch, so it takes the plain rewrite below.
      if (table->fix_v4bx == 2 && (insn & 0xf) != 0xf) {
        // A branch to the register's veneer; without one the BX stays.
        const uint64_t veneer = elf32_arm_emit_v4bx_veneer(table, static_cast<int>(insn & 0xf));
        if (veneer == ARM_NO_VENEER) return ZAF_RELOC_ST_NOT_SUPPORTED;
        // Becomes a branch that keeps the condition of the BX; the 8 is the distance PC reads
        // ahead in ARM state.
        return store_word(job, (insn & 0xf0000000u) | 0x0a000000u |
                                   (static_cast<uint32_t>((veneer - job.P - 8) >> 2) & 0xffffff));
      }
      // Becomes a MOV to PC with the same condition and register: 0xe12fff1e turns into
      // 0xe1a0f00e.
      return store_word(job, (insn & 0xf000000fu) | 0x01a0f000u);
    }
    default: break;
  }
  if ((type >= R_ARM_MOVW_ABS_NC && type <= R_ARM_THM_MOVT_PREL) ||
      (type >= R_ARM_MOVW_BREL_NC && type <= R_ARM_THM_MOVW_BREL))
    return movw_class(job, rel_form);
  if (type >= R_ARM_THM_ALU_ABS_G0_NC && type <= R_ARM_THM_ALU_ABS_G3_NC) return thumb_halfword_class(job, rel_form);
  switch (type) {
    case R_ARM_GOT_BREL:
    // The current offset is passed, not its address, because the GOT class just needs to know that
    // an entry exists.
    case R_ARM_GOT_PREL: return got_class(job, plt ? *plt : -1, counts);
    case R_ARM_TLS_LDO32: return generic(job, table->tls_sec ? value - tls_base(job) : value);
    // The offset from the thread pointer is fixed only in an executable, whose TLS segment follows
    // the control block directly. A shared object's block is placed at load time, so the type is
    // refused there.
    case R_ARM_TLS_LE32:
      if (params->output_kind == ZAF_LINK_SHARED) {
        _zaf_report_error("%pB(%pA+%#lx): %s relocation not permitted in shared object", input, section,
                          static_cast<unsigned long>(rel->offset), desc->name);
        return ZAF_RELOC_ST_NOT_SUPPORTED;
      }
      return generic(job, table->tls_sec ? value - tls_base(job) + tcb_size(job) : 0);
    case R_ARM_TLS_LDM32:
    case R_ARM_TLS_LDM32_FDPIC: return tls_ldm_class(job);
    case R_ARM_TLS_GD32:
    case R_ARM_TLS_IE32:
    case R_ARM_TLS_GD32_FDPIC:
    case R_ARM_TLS_IE32_FDPIC:
    case R_ARM_TLS_GOTDESC:
    case R_ARM_TLS_CALL:
    case R_ARM_TLS_DESCSEQ:
    case R_ARM_THM_TLS_CALL:
    case R_ARM_THM_TLS_DESCSEQ: return tls_got_class(job);
    case R_ARM_GOTFUNCDESC:
    case R_ARM_GOTOFFFUNCDESC:
    case R_ARM_FUNCDESC: return funcdesc_class(job);
    default: return ZAF_RELOC_ST_NOT_SUPPORTED;
  }
}

// ---- The relocations of a section ---------------------------------------------------------------

namespace {

bool is_tls_reloc(uint32_t type) {
  return (type >= R_ARM_TLS_DTPMOD32 && type <= R_ARM_TLS_TPOFF32) || is_tls_descriptor_type(type) ||
         (type >= R_ARM_TLS_GD32 && type <= R_ARM_TLS_LE32) || type == R_ARM_THM_TLS_DESCSEQ ||
         (type >= R_ARM_TLS_GD32_FDPIC && type <= R_ARM_TLS_IE32_FDPIC);
}

// What a section's loop knows about the record in hand.
struct record_state {
  // One is made anew for each record, and it is passed to the helpers as const. The records and
  // contents behind its pointers can still be changed.
  zaf_file *output;
  zaf_link_params *params;
  zaf_file *input;
  zaf_sect *section;
  unsigned char *contents;
  elf_rel_rec *rel;
  unsigned long offset;
};

void report_dangerous(const record_state &st, const char *text) {
  st.params->callbacks->reloc_dangerous(st.params, text, st.input, st.section, st.rel->offset);
}

// Rewrites the in-field addend of a REL record against a merged section's
// symbol; false (after the message) for a type that cannot be re-mapped.
bool remap_merged_addend(const record_state &st, const zaf_reloc_desc *desc, uint32_t type, const elf_sym_rec &sym,
                         zaf_sect *sym_section, uint64_t value) {
  // Returns true on purpose: the trouble has been reported, and the loop should go on instead of
  // ending the link at this record.
  const auto out_of_range = [&] {
    report_dangerous(st, "out of range");
    return true;
  };
  // Merging may move the piece that symbol plus addend pointed to. The new addend is the final
  // address less value, since value is added again later: with value 0x9000 and the piece at
  // 0x9040 it is 0x40.
  const auto remap = [&](int64_t addend) {
    zaf_sect *merged = sym_section;
    const uint64_t at = zaf_elf_rel_local_sym_value(st.input, &sym, &merged, static_cast<uint64_t>(addend));
    return static_cast<int64_t>(at + merged->output_offset +
                                (merged->output_section ? merged->output_section->vma : 0) - value);
  };
  const bool thumb_mov = type == R_ARM_THM_MOVW_ABS_NC || type == R_ARM_THM_MOVT_ABS;
  // The immediates of these four types are scattered over the instruction, so they are handled by
  // the MOV helpers and not by the masks of the descriptor.
  if (thumb_mov || type == R_ARM_MOVW_ABS_NC || type == R_ARM_MOVT_ABS) {
    if (!bytes_in_range(st.input, st.section, st.rel->offset, 4)) return out_of_range();
    unsigned char *at = st.contents + st.rel->offset;
    const uint32_t insn = get_mov(st.input, at, thumb_mov);
    const int64_t addend = static_cast<int64_t>(sign_extend(mov_imm(insn, thumb_mov), 16));
    put_mov(st.input, mov_put(insn, static_cast<uint32_t>(remap(addend)), thumb_mov), at, thumb_mov);
    return true;
  }
  const uint64_t mask = desc->read_mask;
  // True for a mask of ones starting at bit 0: 0xff passes, 0xff0 does not. Only then can the
  // field be read and written as a plain number.
  const bool contiguous = mask != 0 && (mask & (mask + 1)) == 0;
  if (desc->value_shift != 0 || !contiguous ||
      !(desc->field_bytes == 1 || desc->field_bytes == 2 || desc->field_bytes == 4)) {
    _zaf_report_error("%pB(%pA+%#lx): %s relocation against SEC_MERGE section", st.input, st.section, st.offset,
                      desc->name ? desc->name : "");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (!bytes_in_range(st.input, st.section, st.rel->offset, touched_bytes(type, desc))) return out_of_range();
  unsigned char *at = st.contents + st.rel->offset;
  const uint64_t field = read_reloc(st.input, at, desc);
  const unsigned top = 63 - static_cast<unsigned>(__builtin_clzll(mask));
  const int64_t addend = remap(static_cast<int64_t>(sign_extend(field & mask, top + 1)));
  // Bits outside the write mask belong to the instruction or to other data and are put back as
  // they were.
  write_reloc(st.input, (field & ~desc->write_mask) | (static_cast<uint64_t>(addend) & desc->write_mask), desc, at);
  return true;
}

// A relocatable link moves the addend of a record against a local section
// symbol by the section's place in its output section.
void move_section_addend(const record_state &st, const zaf_reloc_desc *desc, uint32_t type, uint64_t moved,
                         bool rel_form) {
  // A RELA record holds the addend itself, so the contents need no change.
  if (!rel_form) {
    st.rel->addend += static_cast<int64_t>(moved);
    return;
  }
  if (!bytes_in_range(st.input, st.section, st.rel->offset, touched_bytes(type, desc))) {
    report_dangerous(st, "out of range");
    return;
  }
  unsigned char *at = st.contents + st.rel->offset;
  // The split offset of a Thumb branch is unpacked, moved and packed again, as no single mask
  // covers it.
  if (type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24) {
    uint32_t hw1 = get16(st.input, at), hw2 = get16(st.input, at + 2);
    set_thumb_branch_offset(hw1, hw2, thumb_branch_offset(hw1, hw2) + static_cast<int64_t>(moved));
    put16(st.input, hw1, at);
    put16(st.input, hw2, at + 2);
    return;
  }
  // For other field sizes there is nothing that can be read as one number, and the record stays as
  // it is.
  if (!(desc->field_bytes == 1 || desc->field_bytes == 2 || desc->field_bytes == 4)) return;
  const uint64_t field = read_reloc(st.input, at, desc);
  const uint64_t mask = desc->read_mask;
  int64_t a = static_cast<int64_t>(field & mask);
  if (mask) a = static_cast<int64_t>(sign_extend(field & mask, 64 - static_cast<unsigned>(__builtin_clzll(mask))));
  uint64_t bits;
  // ARM branches hold words while moved is in bytes, so the addend is scaled up before adding and
  // shifted down again. With a shift of 2, a field of -2 moved by 0x100 becomes (0x100 - 8) >> 2 =
  // 0x3e.
  if (type == R_ARM_PC24 || type == R_ARM_PLT32 || type == R_ARM_CALL || type == R_ARM_JUMP24)
    bits = (moved + static_cast<uint64_t>(a) * desc->field_bytes) >> desc->value_shift;
  else
    bits = moved + static_cast<uint64_t>(a);
  write_reloc(st.input, (field & ~desc->write_mask) | (bits & desc->write_mask), desc, at);
}

// The TLS-descriptor sequence rewrites of an output that relaxes them;
// true when the record is done.
bool rewrite_tls_sequence(const record_state &st, uint32_t type, bool local, bool thumb2_output, bool *unresolved) {
  zaf_file *in = st.input;
  // The 16-bit sequence type is checked for 2 bytes only. The one case that looks at a second
  // halfword, to print it, makes its own check.
  const unsigned bytes = type == R_ARM_THM_TLS_DESCSEQ ? 2 : 4;
  if (!bytes_in_range(in, st.section, st.rel->offset, bytes)) {
    report_dangerous(st, "out of range");
    return true;
  }
  unsigned char *at = st.contents + st.rel->offset;
  const auto unexpected = [&](const char *state, unsigned long insn) {
    _zaf_report_error("%pB(%pA+%#lx): unexpected %s instruction '%#lx' in TLS trampoline", in, st.section, st.offset,
                      state, insn);
    report_dangerous(st, "unsupported relocation");
  };
  switch (type) {
    case R_ARM_TLS_GOTDESC: {
      const uint32_t field = get32(in, at);
      // The only case that returns false: the literal still needs its value from the relocation
      // step. For a local symbol it starts from 0. Otherwise the field gives up the PC bias of the
      // instruction that will read it: 8 in ARM, 4 plus the mark in bit 0 in Thumb.
      put32(in, local ? 0 : field - ((field & 1) ? 5 : 8), at);
      *unresolved = false;
      return false;
    }
    // The call gives way to a load of the offset, LDR r0, [pc, r0]. For a local symbol r0 already
    // holds the offset, so MOV r0, r0 is enough.
    case R_ARM_TLS_CALL: put32(in, local ? 0xe1a00000u : 0xe79f0000u, at); break;
    case R_ARM_THM_TLS_CALL:
      // The Thumb call takes 4 bytes, so it is replaced by two halfwords: ADD r0, pc and LDR r0,
      // [r0]. For a local symbol they become one wide NOP, or two narrow ones without Thumb-2.
      put16(in, local ? (thumb2_output ? 0xf3af : 0xbf00) : 0x4478, at);
      put16(in, local ? (thumb2_output ? 0x8000 : 0xbf00) : 0x6800, at + 2);
      break;
    case R_ARM_TLS_DESCSEQ: {
      const uint32_t insn = get32(in, at);
      // The ADD of PC to the literal. A local symbol's literal is no longer relative to the place,
      // so the ADD becomes a plain MOV between the same registers; otherwise it stays.
      if ((insn & 0xffff0ff0u) == 0xe08f0000u) {
        if (local) put32(in, 0xe1a00000u | (insn & 0xffff), at);
      } else if ((insn & 0xfff00fffu) == 0xe5900004u) {
        // This load took the resolver from the second word of the descriptor. The IE slot has one
        // word, so the offset 4 is removed and the register receives the thread offset.
        put32(in, local ? 0xe1a00000u : insn & 0xfffff000u, at);
      } else if ((insn & 0xfffffff0u) == 0xe12fff30u) {
        // The indirect call becomes a MOV of its register into r0, where the caller expects the
        // result. For a local symbol that value is there already.
        put32(in, local ? 0xe1a00000u : 0xe1a00000u | (insn & 0xf), at);
      } else {
        unexpected("ARM", insn);
      }
      break;
    }
    default: {
      const uint32_t hw = get16(in, at);
      // The Thumb forms follow the same three steps as the ARM ones: the ADD of PC, the load at
      // offset 4 and the BLX. 0x46c0, a MOV of r8 to itself, serves as the no-op.
      if ((hw & 0xff78) == 0x4478) {
        if (local) put16(in, 0x46c0, at);
      } else if ((hw & 0xffc0) == 0x6840) {
        put16(in, local ? 0x46c0 : hw & 0xf83f, at);
      } else if ((hw & 0xff87) == 0x4780) {
        put16(in, local ? 0x46c0 : 0x4600 | (hw & 0x78), at);
      } else {
        const bool wide = hw >= 0xe800;
        // A wide instruction at the very end of the section may lack its second halfword, and the
        // message then shows the first alone.
        const bool whole = wide && bytes_in_range(in, st.section, st.rel->offset, 4);
        unexpected("Thumb", whole ? (hw << 16 | get16(in, at + 2)) : hw);
      }
      break;
    }
  }
  *unresolved = false;
  return true;
}

// Removes a relocatable link's record against a discarded section from a
// debugging section's relocations, unless it is the output's only one;
// otherwise clears it.  True when the record was removed.
bool drop_discarded_record(const record_state &st, bool relocatable, elf_rel_rec *relocs, uint64_t index_in_section) {
  if (relocatable && (st.section->flags & ZAF_SECT_DEBUG) && st.section->output_section) {
    elf_sect_data *out = zaf_elf_section_data(st.section->output_section);
    elf_sect_data *in = zaf_elf_section_data(st.section);
    elf_reloc_header *out_header = out ? (out->rel_header.hdr ? &out->rel_header : &out->rela_header) : nullptr;
    elf_reloc_header *in_header = in ? (in->rel_header.hdr ? &in->rel_header : &in->rela_header) : nullptr;
    // The output keeps at least one record, since the size must be larger than one entry. Both
    // headers are tested before either is changed, so their sizes shrink together.
    if (out_header && out_header->hdr && in_header && in_header->hdr && out_header->hdr->entsize &&
        out_header->hdr->size > out_header->hdr->entsize && in_header->hdr->size >= in_header->hdr->entsize) {
      out_header->hdr->size -= out_header->hdr->entsize;
      in_header->hdr->size -= in_header->hdr->entsize;
      const uint64_t later = st.section->reloc_count - index_in_section - 1;
      // The later records close the gap, so the current index now names the next record. The loop
      // steps back one to make up for this.
      memmove(relocs + index_in_section, relocs + index_in_section + 1, later * sizeof(elf_rel_rec));
      st.section->reloc_count--;
      return true;
    }
  }
  // With info 0 the record is R_ARM_NONE against no symbol, so it keeps its place without any
  // effect.
  st.rel->info = 0;
  st.rel->addend = 0;
  return false;
}

}  // namespace

int elf32_arm_apply_section_relocs(zaf_file *output, zaf_link_params *params, zaf_file *input, zaf_sect *section,
                                   unsigned char *contents, elf_rel_rec *relocs, elf_sym_rec *local_symbols,
                                   zaf_sect **local_sections) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return 0;
  }
  elf_file_data *data = zaf_elf_data(input);
  elf32_arm_file_data *arm_data = elf32_arm_data(input);
  // Symbols below this index are local. With a symbol table whose locals and globals are mixed the
  // count is 0, and every index then goes through the hash table.
  const uint64_t local_count = data->bad_symtab ? 0 : data->symtab_header.info;
  // An entry size of 0 gives a count of 0 and avoids the division, so any record then fails with
  // an invalid index.
  const uint64_t symbol_count = data->symtab_header.entsize ? data->symtab_header.size / data->symtab_header.entsize : 0;
  const bool relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  const bool rel_form = table->use_rel != 0;
  const zaf_link_callbacks *cb = params->callbacks;
  bool tls_misuse = false;

  for (uint64_t i = 0; i < section->reloc_count; i++) {
    elf_rel_rec *rel = &relocs[i];
    // Made before anything can change rel->offset, so messages show the offset as it was in the
    // input.
    record_state st{output, params, input, section, contents, rel, static_cast<unsigned long>(rel->offset)};
    const uint32_t type = static_cast<uint32_t>(rel->info & 0xff);
    const uint64_t index = rel->info >> 8;
    if (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT) continue;
    // Mapped here for the descriptor and the messages alone. type stays as recorded, because
    // elf32_arm_final_link_relocate does the mapping again.
    uint32_t desc_type = type;
    if (type == R_ARM_TARGET1) desc_type = table->target1_is_rel ? R_ARM_REL32 : R_ARM_ABS32;
    else if (type == R_ARM_TARGET2) desc_type = static_cast<uint32_t>(table->target2_reloc);
    const zaf_reloc_desc *desc = elf32_arm_reloc_desc(desc_type);
    if (!desc) {
      (void)_zaf_report_unknown_reloc_type(input, section, desc_type);
      return 0;
    }
    const char *reloc_name = desc->name ? desc->name : "";
    // A symbol index that names no symbol of the file.
    const auto bad_index = [&] {
      // Returned directly by the callers below, so a bad index ends the section with failure and
      // before the symbol tables are read out of range.
      _zaf_report_error("%pB(%pA+%#lx): %s relocation has invalid symbol index %lu", input, section, st.offset,
                        reloc_name, static_cast<unsigned long>(index));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return 0;
    };

    elf32_arm_link_sym *entry = nullptr;
    const elf_sym_rec *sym = nullptr;
    zaf_sect *sym_section = nullptr;
    uint64_t value = 0;
    const char *name = "";
    int sym_type = 0;
    int branch_type = ARM_BRANCH_ARM;
    bool unresolved = false;
    bool undefined_error = false;  // the record's symbol was reported as an error
    if (index < local_count) {
      if (!local_symbols || !local_sections || index >= symbol_count) return bad_index();
      sym = &local_symbols[index];
      sym_section = local_sections[index];
      const zaf_sect *where = sym_section;
      value = sym->value;
      // A section without an output section counts from 0, and the check for discarded sections
      // further down decides what happens to it.
      if (where) value += where->output_offset + (where->output_section ? where->output_section->vma : 0);
      if (type != R_ARM_NONE && type != R_ARM_V4BX && index != 0 &&
          (!sym_section || sym_section == &zaf_und_section) && elf_st_bind(sym->info) != STB_WEAK) {
        const char *undefined = zaf_elf_symbol_name(input, &data->symtab_header, sym, sym_section);
        cb->undefined_symbol(params, undefined ? undefined : "", input, section, rel->offset, true);
      }
      if (sym_section && !relocatable) {
        if (rel_form) {
          // Only a section symbol needs this: its addend selects the piece of the merged section.
          // A named symbol already points at its own piece.
          if (elf_st_type(sym->info) == STT_SECTION && (sym_section->flags & ZAF_SECT_MERGE) &&
              sym_section->info_kind == 2 && !remap_merged_addend(st, desc, type, *sym, sym_section, value))
            return 0;
        } else {
          // The record can be changed directly, so the RELA form adjusts the addend there, and
          // sym_section may be replaced by the section that holds the merged piece.
          value = zaf_elf_rela_local_sym_value(input, sym, &sym_section, rel);
        }
      }
      name = zaf_elf_symbol_name(input, &data->symtab_header, sym, sym_section);
      // Section symbols usually have no name, so messages use the name of the section.
      if (!name || !*name) name = sym_section && sym_section->name ? sym_section->name : "";
      sym_type = elf_st_type(sym->info);
      branch_type = sym->target_byte & 3;
    } else {
      if (!data->symbol_hashes || index >= symbol_count) return bad_index();
      elf_link_sym *found = data->symbol_hashes[index - local_count];
      if (!found) return bad_index();
      if (params->wrap_names && (section->flags & ZAF_SECT_DEBUG))
        found = static_cast<elf_link_sym *>(zaf_link_sym_find_unwrapped(params, input, found));
      // Indirect and warning entries are followed to the one that holds the definition, since
      // flags and type are read from there.
      found = elf_link_follow(params->symtab, found);
      if (!found) return bad_index();
      entry = static_cast<elf32_arm_link_sym *>(found);
      name = found->key ? found->key : "";
      switch (found->zaf_link_sym::type) {
        case ZAF_LINK_ENTRY_DEFINED:
        case ZAF_LINK_ENTRY_WEAK_DEFINED:
          sym_section = found->u.def.section;
          // A definition without an output section typically comes from a shared library. The
          // symbol starts as unresolved, and the relocation step clears that when a PLT or GOT
          // entry or a dynamic record takes care of it.
          if (sym_section && sym_section->output_section)
            value = found->u.def.value + sym_section->output_offset + sym_section->output_section->vma;
          else
            unresolved = true;
          break;
        case ZAF_LINK_ENTRY_WEAK_UNDEFINED: break;
        default: {
          const bool default_visibility = elf_st_visibility(found->other) == 0;
          const bool ignored = params->unresolved_in_objects == 1 && default_visibility;
          // Non-default visibility makes it an error in any case, since no other module could
          // supply the symbol.
          const bool is_error =
              (params->unresolved_in_objects == 2 && !params->warn_unresolved) || !default_visibility;
          if (!ignored && !relocatable) {
            cb->undefined_symbol(params, name, input, section, rel->offset, is_error);
            // Remembered so that an overflow caused by the missing value is not reported a second
            // time.
            undefined_error = is_error;
          }
          break;
        }
      }
      sym_type = found->type;
      branch_type = found->target_byte & 3;
    }

    // A reference into a discarded section.
    if (sym_section && sym_section != &zaf_abs_section && sym_section->output_section == &zaf_abs_section &&
        sym_section->info_kind != 2 && sym_section->info_kind != 4) {
      (void)_zaf_zero_reloc_field(desc, input, section, contents, rel->offset);
      // Removal moved the next record into this position. For the first record i wraps around, and
      // the increment of the loop brings it back to 0.
      if (drop_discarded_record(st, relocatable, relocs, i)) i--;
      continue;
    }

    if (relocatable) {
      // In a relocatable link a named symbol keeps its own meaning, but a section symbol will
      // stand for the whole output section, so its addend has to grow by the offset of this part.
      // No value is computed in such a link.
      if (sym && elf_st_type(sym->info) == STT_SECTION && sym_section)
        move_section_addend(st, desc, type, sym_section->output_offset, rel_form);
      continue;
    }

    if (index != 0 && type != R_ARM_NONE &&
        (!entry || entry->zaf_link_sym::type == ZAF_LINK_ENTRY_DEFINED ||
         entry->zaf_link_sym::type == ZAF_LINK_ENTRY_WEAK_DEFINED) &&
        is_tls_reloc(type) != (sym_type == STT_TLS)) {
      // The test is an inequality of two truths, so it catches a TLS relocation on an ordinary
      // symbol as well as an ordinary one on a TLS symbol. Undefined symbols are left out, as
      // their type is not certain.
      _zaf_report_error(is_tls_reloc(type) ? "%pB(%pA+%#lx): %s used with non-TLS symbol %s"
                                           : "%pB(%pA+%#lx): %s used with TLS symbol %s",
                        input, section, st.offset, reloc_name, name);
      // A thread-pointer offset of an ordinary address is no address at
      // all: the rest of the section is still checked, then the link fails.
      if (is_tls_reloc(type)) tls_misuse = true;
    }

    if (is_tls_descriptor_type(type)) {
      const bool local = entry == nullptr;
      uint8_t tls_type = 0;
      if (entry)
        tls_type = entry->tls_type;
      else if (arm_data && arm_data->local_tls_types && index < arm_data->local_symbol_count)
        tls_type = arm_data->local_tls_types[index];
      // The same condition that changes the type inside elf32_arm_final_link_relocate. The two
      // must agree, or instructions and literal would follow different TLS models.
      const bool relaxed = params->output_kind != ZAF_LINK_SHARED && !weak_undefined(entry);
      // Only an executable knows a local symbol's offset from the thread
      // pointer; elsewhere a sequence without a descriptor loads it from
      // the symbol's IE slot, as for a global symbol.
      if ((relaxed || !(tls_type & 8)) &&
          rewrite_tls_sequence(st, type, local && relaxed, elf32_arm_arch_has_thumb2(table), &unresolved))
        continue;
    }

    const char *message = nullptr;
    const zaf_reloc_status status =
        elf32_arm_final_link_relocate(desc, input, output, section, contents, rel, value, params, sym_section, name,
                                      sym_type, branch_type, entry, &unresolved, &message);

    // Two cases are let through: debugging data that names a symbol of a shared library, and a
    // place that is dropped from the output.
    if (unresolved &&
        !((section->flags & ZAF_SECT_DEBUG) && entry && (entry->elf_flags[0] & ELF_LINK_DEF_DYNAMIC)) &&
        zaf_elf_output_offset(output, params, section, rel->offset) != UINT64_MAX) {
      _zaf_report_error("%pB(%pA+%#lx): unresolvable %s relocation against symbol `%s'", input, section, st.offset,
                        reloc_name, name);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return 0;
    }

    switch (status) {
      case ZAF_RELOC_ST_OK: break;
      case ZAF_RELOC_ST_OVERFLOW:
        // A field that cannot hold its value fails the link, unless its
        // undefined symbol failed it already.
        if (!undefined_error) cb->reloc_overflow(params, entry, name, reloc_name, 0, input, section, rel->offset);
        break;
      case ZAF_RELOC_ST_UNDEFINED: cb->undefined_symbol(params, name, input, section, rel->offset, true); break;
      case ZAF_RELOC_ST_OUT_OF_RANGE: report_dangerous(st, "out of range"); break;
      case ZAF_RELOC_ST_NOT_SUPPORTED: report_dangerous(st, "unsupported relocation"); break;
      case ZAF_RELOC_ST_DANGEROUS:
        // The text is asserted but still has a fallback, so a missing one cannot reach the
        // callback as null.
        ZAF_ASSERT(message != nullptr);
        report_dangerous(st, message ? message : "unknown error");
        break;
      default: report_dangerous(st, "unknown error"); break;
    }
  }
  // Put off until the whole section was processed, so that one run reports every misuse in it.
  if (tls_misuse) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return 0;
  }
  return 1;
}

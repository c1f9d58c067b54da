// ARM long-branch stubs: the templates of the 23 kinds, the choice of the
// kind a branch needs, the stub table's entries and their sections, and
// the writing of stubs and of their symbols.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/arm/elf32-arm-link.h"
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

namespace {

// ---- Templates ------------------------------------------------------------------------------

constexpr elf32_arm_stub_insn t16(uint32_t value, int32_t addend = 0) { return {value, ARM_INSN_THUMB16, 0, addend}; }
// Type 0 stands for no relocation, which is what insn_relocated tests. The Thumb branch templates
// pass addend -4 with their type, because a Thumb instruction reads the PC as its own address plus
// 4.
constexpr elf32_arm_stub_insn t32(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_THUMB32, type, addend};
}
// ARM code reads the PC as its own address plus 8, so the relocated ARM branches below pass addend
// -8 to cancel that.
constexpr elf32_arm_stub_insn arm(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_ARM, type, addend};
}
constexpr elf32_arm_stub_insn data(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_DATA, type, addend};
}

// ldr pc, [pc, #-4]: at offset 0 the PC reads as 8, so the load takes the word at offset 4, right
// behind the instruction.
constexpr elf32_arm_stub_insn long_abs[] = {arm(0xe51ff004), data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn v4t_arm_to_thumb[] = {arm(0xe59fc000), arm(0xe12fff1c), data(0, R_ARM_ABS32)};
// r0 carries the address to ip and is saved and restored around that. The ldr at offset 2 reads
// the PC as 6, rounded down to 4, and adds 8, which gives 12: the nop is there to put the data
// word at that offset.
constexpr elf32_arm_stub_insn thumb_only[] = {t16(0xb401), t16(0x4802), t16(0x4684), t16(0xbc01),
                                              t16(0x4760), t16(0xbf00), data(0, R_ARM_ABS32)};
// bx pc at offset 0 reads the PC as 4 and goes on there in ARM state, so the stub has to start on
// a 4-byte boundary. The halfword after it, a branch back to the bx, fills the gap up to offset 4.
constexpr elf32_arm_stub_insn v4t_thumb_to_thumb[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc000), arm(0xe12fff1c),
                                                      data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_arm[] = {t16(0x4778), t16(0xe7fd), arm(0xe51ff004), data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_arm_short[] = {t16(0x4778), t16(0xe7fd),
                                                          arm(0xea000000, R_ARM_JUMP24, -8)};
// Counted from the stub's start, the word at offset 8 with addend -4 holds target - 12, and the
// add at offset 4 reads the PC as 12, so the sum is the target. Moving an entry changes this sum
// and with it the addend.
constexpr elf32_arm_stub_insn long_pic[] = {arm(0xe59fc000), arm(0xe08ff00c), data(0, R_ARM_REL32, -4)};
// The word now lies at offset 12 while the add still reads the PC as 12, so the addend is 0. The
// closing bx lets bit 0 of the address select Thumb state.
constexpr elf32_arm_stub_insn arm_to_thumb_pic[] = {arm(0xe59fc004), arm(0xe08fc00c), arm(0xe12fff1c),
                                                    data(0, R_ARM_REL32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_thumb_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc004),
                                                          arm(0xe08fc00c), arm(0xe12fff1c), data(0, R_ARM_REL32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_arm_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc000), arm(0xe08cf00f),
                                                        data(0, R_ARM_REL32, -4)};
// The mov at offset 4 copies the PC as 8, and the word at offset 12 with addend 4 holds target -
// 8, so ip ends up as the target.
constexpr elf32_arm_stub_insn thumb_only_pic[] = {t16(0xb401), t16(0x4802), t16(0x46fc), t16(0x4484),
                                                  t16(0xbc01), t16(0x4760), data(0, R_ARM_REL32, 4)};
// The same sums as in long_pic, but through r1 in place of ip.
constexpr elf32_arm_stub_insn tls_pic[] = {arm(0xe59f1000), arm(0xe08ff001), data(0, R_ARM_REL32, -4)};
constexpr elf32_arm_stub_insn v4t_thumb_tls_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59f1000), arm(0xe081f00f),
                                                     data(0, R_ARM_REL32, -4)};
// The bic clears the top two and the low four bits of ip, so the bx lands on a 16-byte boundary
// below 0x40000000. The ldr reads offset 8 + 12 = 20, where the address word lies, and two zero
// words fill the stub up to 32 bytes.
constexpr elf32_arm_stub_insn nacl_abs[] = {arm(0xe59fc00c), arm(0xe3ccc13f), arm(0xe12fff1c), arm(0xe320f000),
                                            arm(0xe125be70), data(0, R_ARM_ABS32), data(0), data(0)};
constexpr elf32_arm_stub_insn nacl_pic[] = {arm(0xe59fc00c), arm(0xe08cc00f), arm(0xe3ccc13f), arm(0xe12fff1c),
                                            arm(0xe125be70), data(0, R_ARM_REL32, 8), data(0), data(0)};
constexpr elf32_arm_stub_insn cmse_gateway[] = {t32(0xe97fe97f), t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// The conditional branch at offset 0 has offset field 1 and goes to 4 + 2 = 6, the second b.w.
// When the condition fails, control falls through to the first b.w at offset 2.
constexpr elf32_arm_stub_insn a8_cond_branch[] = {t16(0xd001, 1), t32(0xf000b800, R_ARM_THM_JUMP24, -4),
                                                  t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr elf32_arm_stub_insn a8_branch[] = {t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr elf32_arm_stub_insn a8_bl[] = {t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr elf32_arm_stub_insn a8_blx[] = {arm(0xea000000, R_ARM_JUMP24, -8)};
constexpr elf32_arm_stub_insn thumb2_only[] = {t32(0xf85ff000), data(0, R_ARM_ABS32)};
// movw and movt build the address in ip from two relocated halves, so the stub needs no data word
// and works where code can't be read as data.
constexpr elf32_arm_stub_insn thumb2_only_purecode[] = {t32(0xf2400c00, R_ARM_THM_MOVW_ABS_NC),
                                                        t32(0xf2c00c00, R_ARM_THM_MOVT_ABS), t16(0x4760),
                                                        t16(0xbf00)};

template <size_t N>
constexpr elf32_arm_stub_def def(const elf32_arm_stub_insn (&insns)[N]) {
  return {insns, static_cast<uint32_t>(N)};
}

constexpr uint32_t insn_bytes(elf32_arm_insn_kind kind) { return kind == ARM_INSN_THUMB16 ? 2 : 4; }

// Indexed by stub kind, so the rows must follow the order of the enum. Rows 8 and 10 share one
// template.
constexpr elf32_arm_stub_def stub_defs[ARM_STUB_KIND_COUNT] = {
    {nullptr, 0},
    def(long_abs),
    def(v4t_arm_to_thumb),
    def(thumb_only),
    def(v4t_thumb_to_thumb),
    def(v4t_thumb_to_arm),
    def(v4t_thumb_to_arm_short),
    def(long_pic),
    def(arm_to_thumb_pic),
    def(v4t_thumb_to_thumb_pic),
    def(arm_to_thumb_pic),
    def(v4t_thumb_to_arm_pic),
    def(thumb_only_pic),
    def(tls_pic),
    def(v4t_thumb_tls_pic),
    def(nacl_abs),
    def(nacl_pic),
    def(cmse_gateway),
    def(a8_cond_branch),
    def(a8_branch),
    def(a8_bl),
    def(a8_blx),
    def(thumb2_only),
    def(thumb2_only_purecode),
};

constexpr uint32_t def_bytes(const elf32_arm_stub_def &d) {
  uint32_t size = 0;
  for (uint32_t i = 0; i < d.count; i++) size += insn_bytes(d.insns[i].kind);
  return size;
}

// Entries that carry a relocation when written: Thumb32 with a type, ARM
// branches and every data word.
constexpr bool insn_relocated(const elf32_arm_stub_insn &insn) {
  return (insn.kind == ARM_INSN_THUMB32 && insn.reloc_type != 0) ||
         (insn.kind == ARM_INSN_ARM && insn.reloc_type == R_ARM_JUMP24) || insn.kind == ARM_INSN_DATA;
}

constexpr uint32_t def_relocs(const elf32_arm_stub_def &d) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < d.count; i++) n += insn_relocated(d.insns[i]) ? 1 : 0;
  return n;
}

constexpr bool defs_hold() {
  constexpr uint32_t sizes[ARM_STUB_KIND_COUNT] = {0,  8,  12, 16, 16, 12, 8,  12, 16, 20, 16, 16,
                                                   16, 12, 16, 32, 32, 8,  10, 4,  4,  4,  8,  12};
  for (uint32_t k = 0; k < ARM_STUB_KIND_COUNT; k++) {
    if (def_bytes(stub_defs[k]) != sizes[k]) return false;
    if (def_relocs(stub_defs[k]) > 3) return false;
    // A kind added to the enum without a row gets zeros in both tables, so its size check passes
    // as 0 == 0 and this line is what rejects it.
    if (k != 0 && def_relocs(stub_defs[k]) == 0) return false;
  }
  return true;
}
static_assert(defs_hold(), "stub templates: byte sizes as listed, one to three relocations each");

}  // namespace

// Holds copies of the checked rows, which point at the same templates. A new kind needs an entry
// here as well as in stub_defs.
const elf32_arm_stub_def elf32_arm_stub_defs[ARM_STUB_KIND_COUNT] = {
    stub_defs[0],  stub_defs[1],  stub_defs[2],  stub_defs[3],  stub_defs[4],  stub_defs[5],
    stub_defs[6],  stub_defs[7],  stub_defs[8],  stub_defs[9],  stub_defs[10], stub_defs[11],
    stub_defs[12], stub_defs[13], stub_defs[14], stub_defs[15], stub_defs[16], stub_defs[17],
    stub_defs[18], stub_defs[19], stub_defs[20], stub_defs[21], stub_defs[22], stub_defs[23],
};

bool elf32_arm_stub_kind_is_thumb(uint32_t kind) {
  switch (kind) {
    case ARM_STUB_NONE:
      ZAF_ASSERT(kind != ARM_STUB_NONE);
      return false;
    case ARM_STUB_THUMB_ONLY:
    case ARM_STUB_V4T_THUMB_TO_ARM:
    case ARM_STUB_V4T_THUMB_TO_ARM_SHORT:
    case ARM_STUB_V4T_THUMB_TO_ARM_PIC:
    case ARM_STUB_THUMB_ONLY_PIC:
    case ARM_STUB_V4T_THUMB_TLS_PIC:
    case ARM_STUB_CMSE_GATEWAY:
    case ARM_STUB_THUMB2_ONLY:
    case ARM_STUB_THUMB2_ONLY_PURECODE:
      return true;
    default:
      return false;
  }
}

// Both outputs are optional. The size is summed from the entries, for example 2 + 4 + 4 = 10 bytes
// for a8_cond_branch, and an invalid kind gives a null template, count 0 and size 0.
uint64_t elf32_arm_stub_template_size(uint32_t kind, const elf32_arm_stub_insn **insns, int32_t *count) {
  if (kind == ARM_STUB_NONE || kind >= ARM_STUB_KIND_COUNT) {
    ZAF_ASSERT(kind != ARM_STUB_NONE && kind < ARM_STUB_KIND_COUNT);
    if (insns) *insns = nullptr;
    if (count) *count = 0;
    return 0;
  }
  const elf32_arm_stub_def &d = stub_defs[kind];
  if (insns) *insns = d.insns;
  if (count) *count = static_cast<int32_t>(d.count);
  return def_bytes(d);
}

// Placeholders until the stub choice lands: no branch gets a stub.
elf32_arm_stub_kind elf32_arm_choose_stub_kind(zaf_link_params *, zaf_sect *, const elf_rel_rec *, unsigned char,
                                               int *, elf32_arm_link_sym *, uint64_t, zaf_sect *, zaf_file *,
                                               const char *) {
  return ARM_STUB_NONE;
}

elf32_arm_stub_entry *elf32_arm_lookup_stub_entry(zaf_sect *, zaf_sect *, elf32_arm_link_sym *, const elf_rel_rec *,
                                                  elf32_arm_link_symtab *, uint32_t) {
  return nullptr;
}

// ARM long-branch stubs: the templates of the 23 kinds, the choice of the
// kind a branch needs, the stub table's entries and their sections, and
// the writing of stubs and of their symbols.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// ---- Templates ------------------------------------------------------------------------------

constexpr elf32_arm_stub_insn t16(uint32_t value, int32_t addend = 0) { return {value, ARM_INSN_THUMB16, 0, addend}; }
// On a 16-bit entry the addend is no relocation addend. A nonzero value tells
// elf32_arm_emit_one_stub to merge the condition of the original branch into the instruction, so
// it fits only a conditional branch whose condition field is zero.
constexpr elf32_arm_stub_insn t32(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_THUMB32, type, addend};
}
// An ARM entry is relocated only when its type is R_ARM_JUMP24; insn_relocated and the writer both
// ignore other types here.
constexpr elf32_arm_stub_insn arm(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_ARM, type, addend};
}
// A data word with type 0 is plain filler. It is still collected as relocated and counts towards
// the limit of three, then is skipped when the relocations are applied.
constexpr elf32_arm_stub_insn data(uint32_t value, uint32_t type = 0, int32_t addend = 0) {
  return {value, ARM_INSN_DATA, type, addend};
}

// The ABS32 word receives the target address when the stub is written, with bit 0 set for a Thumb
// target, so this one template serves targets in either state.
constexpr elf32_arm_stub_insn long_abs[] = {arm(0xe51ff004), data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn v4t_arm_to_thumb[] = {arm(0xe59fc000), arm(0xe12fff1c), data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn thumb_only[] = {t16(0xb401), t16(0x4802), t16(0x4684), t16(0xbc01),
                                              t16(0x4760), t16(0xbf00), data(0, R_ARM_ABS32)};
// Entered in Thumb state. The two 16-bit instructions take 4 bytes, which puts the first ARM
// instruction at byte 4 and keeps it word aligned.
constexpr elf32_arm_stub_insn v4t_thumb_to_thumb[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc000), arm(0xe12fff1c),
                                                      data(0, R_ARM_ABS32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_arm[] = {t16(0x4778), t16(0xe7fd), arm(0xe51ff004), data(0, R_ARM_ABS32)};
// Holds a direct ARM branch in place of an address word: 8 bytes against 12 for v4t_thumb_to_arm,
// but with a limited reach. The addend -8 is there because ARM code reads pc as the instruction's
// own address plus 8.
constexpr elf32_arm_stub_insn v4t_thumb_to_arm_short[] = {t16(0x4778), t16(0xe7fd),
                                                          arm(0xea000000, R_ARM_JUMP24, -8)};
// The loaded word is a distance from pc, and the addend corrects for where the word lies. The
// instruction at byte 4 sees pc as 12 while the word is at byte 8, so S - P - 4 equals S - 12.
// Moving an instruction or the word means working the addend out again.
constexpr elf32_arm_stub_insn long_pic[] = {arm(0xe59fc000), arm(0xe08ff00c), data(0, R_ARM_REL32, -4)};
// The addition at byte 4 sees pc as 12, which is also where the data word lies, so no correction
// is needed. In v4t_thumb_to_thumb_pic both figures become 16, again with addend 0.
constexpr elf32_arm_stub_insn arm_to_thumb_pic[] = {arm(0xe59fc004), arm(0xe08fc00c), arm(0xe12fff1c),
                                                    data(0, R_ARM_REL32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_thumb_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc004),
                                                          arm(0xe08fc00c), arm(0xe12fff1c), data(0, R_ARM_REL32)};
constexpr elf32_arm_stub_insn v4t_thumb_to_arm_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59fc000), arm(0xe08cf00f),
                                                        data(0, R_ARM_REL32, -4)};
// Thumb code reads pc as the instruction's address plus 4. The instruction at byte 4 therefore
// picks up 8 while the word lies at byte 12, hence the addend 4.
constexpr elf32_arm_stub_insn thumb_only_pic[] = {t16(0xb401), t16(0x4802), t16(0x46fc), t16(0x4484),
                                                  t16(0xbc01), t16(0x4760), data(0, R_ARM_REL32, 4)};
constexpr elf32_arm_stub_insn tls_pic[] = {arm(0xe59f1000), arm(0xe08ff001), data(0, R_ARM_REL32, -4)};
constexpr elf32_arm_stub_insn v4t_thumb_tls_pic[] = {t16(0x4778), t16(0xe7fd), arm(0xe59f1000), arm(0xe081f00f),
                                                     data(0, R_ARM_REL32, -4)};
constexpr elf32_arm_stub_insn nacl_abs[] = {arm(0xe59fc00c), arm(0xe3ccc13f), arm(0xe12fff1c), arm(0xe320f000),
                                            arm(0xe125be70), data(0, R_ARM_ABS32), data(0), data(0)};
// The word lies at byte 20 and the addition at byte 4 sees pc as 12, so the addend is 20 - 12 = 8.
// The two zero words after it fill the template up to 32 bytes.
constexpr elf32_arm_stub_insn nacl_pic[] = {arm(0xe59fc00c), arm(0xe08cc00f), arm(0xe3ccc13f), arm(0xe12fff1c),
                                            arm(0xe125be70), data(0, R_ARM_REL32, 8), data(0), data(0)};
// The entry instruction has to come first, since callers land on it; the branch behind it goes on
// to the real function. Addend -4 matches the Thumb pc, 4 bytes past the branch. find_cmse_veneer
// relies on the total of 8 bytes.
constexpr elf32_arm_stub_insn cmse_gateway[] = {t32(0xe97fe97f), t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// The condition is filled in from the original instruction. When it holds, the 16-bit branch skips
// to the second long branch at byte 6, which goes to the target. Otherwise control falls into the
// first at byte 2, which returns to the original code. The writer depends on this order of the two
// relocations.
constexpr elf32_arm_stub_insn a8_cond_branch[] = {t16(0xd001, 1), t32(0xf000b800, R_ARM_THM_JUMP24, -4),
                                                  t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr elf32_arm_stub_insn a8_branch[] = {t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
constexpr elf32_arm_stub_insn a8_bl[] = {t32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// An ARM instruction, unlike the other a8 templates, so it needs word alignment and is placed in
// the walk with the ordinary stubs.
constexpr elf32_arm_stub_insn a8_blx[] = {arm(0xea000000, R_ARM_JUMP24, -8)};
constexpr elf32_arm_stub_insn thumb2_only[] = {t32(0xf85ff000), data(0, R_ARM_ABS32)};
// Builds the address in two instruction halves and holds no data word, so it can stand with code
// that must not be read as data.
constexpr elf32_arm_stub_insn thumb2_only_purecode[] = {t32(0xf2400c00, R_ARM_THM_MOVW_ABS_NC),
                                                        t32(0xf2c00c00, R_ARM_THM_MOVT_ABS), t16(0x4760),
                                                        t16(0xbf00)};

// Takes the array by reference so that the length comes from its type and cannot drift from the
// template.
template <size_t N>
constexpr elf32_arm_stub_def def(const elf32_arm_stub_insn (&insns)[N]) {
  return {insns, static_cast<uint32_t>(N)};
}

constexpr uint32_t insn_bytes(elf32_arm_insn_kind kind) { return kind == ARM_INSN_THUMB16 ? 2 : 4; }

// Indexed by stub kind, so the order must match the enumeration. The size list in defs_hold
// follows the same order and catches most, though not all, exchanges: two templates of equal size
// could still be swapped unnoticed.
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

// Adds up the bytes of the code and data alone, without the rounding to 8 that sizing applies
// later. For a8_cond_branch this gives 2 + 4 + 4 = 10.
constexpr uint32_t def_bytes(const elf32_arm_stub_def &d) {
  uint32_t size = 0;
  for (uint32_t i = 0; i < d.count; i++) size += insn_bytes(d.insns[i].kind);
  return size;
}

// Entries that carry a relocation when written: Thumb32 with a type, ARM
// branches and every data word.
constexpr bool insn_relocated(const elf32_arm_stub_insn &insn) {
  // This must agree with the switch in elf32_arm_emit_one_stub, which makes the same choice while
  // writing; defs_hold uses the count from here to prove that the writer's array is long enough.
  return (insn.kind == ARM_INSN_THUMB32 && insn.reloc_type != 0) ||
         (insn.kind == ARM_INSN_ARM && insn.reloc_type == R_ARM_JUMP24) || insn.kind == ARM_INSN_DATA;
}

constexpr uint32_t def_relocs(const elf32_arm_stub_def &d) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < d.count; i++) n += insn_relocated(d.insns[i]) ? 1 : 0;
  return n;
}

// Checks the table at compile time. The limit of three relocations is the length of the relocs
// array in elf32_arm_emit_one_stub, and the sizes must be changed together with a template.
constexpr bool defs_hold() {
  constexpr uint32_t sizes[ARM_STUB_KIND_COUNT] = {0,  8,  12, 16, 16, 12, 8,  12, 16, 20, 16, 16,
                                                   16, 12, 16, 32, 32, 8,  10, 4,  4,  4,  8,  12};
  for (uint32_t k = 0; k < ARM_STUB_KIND_COUNT; k++) {
    if (def_bytes(stub_defs[k]) != sizes[k]) return false;
    if (def_relocs(stub_defs[k]) > 3) return false;
    if (k != 0 && def_relocs(stub_defs[k]) == 0) return false;
  }
  return true;
}
static_assert(defs_hold(), "stub templates: byte sizes as listed, one to three relocations each");

}  // namespace

// Copied entry by entry, so a new kind needs an element here as well as in stub_defs. A forgotten
// one would still compile and be zero-initialised, with null instructions and a count of 0.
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

// Returns the unpadded size in bytes and, through the optional pointers, the shared template,
// which the caller must not free. ARM_STUB_THUMB_ONLY gives 6 * 2 + 4 = 16 bytes and a count of 7.
// A kind out of range gives size 0, a null template and count 0, which the writer treats as a
// failure.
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

// ---- Choosing a kind ------------------------------------------------------------------------

namespace {

// Reach of a branch that needs no stub: offset = destination - branch
// address.
constexpr int64_t ARM_FWD = 33554436, ARM_BWD = -33554424, ARM_BLX_FWD = 33554438;
constexpr int64_t THM2_FWD = 16777216, THM2_BWD = -16777212;
constexpr int64_t THM_FWD = 4194304, THM_BWD = -4194300;
// These limits already include the 4 bytes by which Thumb pc runs ahead: 2^20 - 2 + 4 = 1048578
// forward and -2^20 + 4 = -1048572 backward. Offsets compared with them must therefore be measured
// from the branch itself.
constexpr int64_t THM2_COND_FWD = 1048578, THM2_COND_BWD = -1048572;

// A section not yet assigned to an output section yields its output_offset alone, so the result is
// an address only once the layout has been made.
uint64_t output_address(const zaf_sect *section) {
  return section->output_offset + (section->output_section ? section->output_section->vma : 0);
}

// Chooses between templates that hold an absolute address and those that hold a distance. A set
// pic_veneer forces the second sort for an output that would not otherwise need it.
bool is_pic(const zaf_link_params *params, const elf32_arm_link_symtab *table) {
  return (params->output_kind & 1) != 0 || table->pic_veneer != 0;
}

// A file whose code cannot be entered from the other instruction set:
// before EABI version 4 and not marked interworking, unless linker-made.
bool lacks_interworking(zaf_file *file) {
  if (!file || (file->flags & ZAF_FILE_LINKER_CREATED) || !elf32_arm_data(file)) return false;
  const uint64_t flags = zaf_elf_data(file)->header.flags;
  // The top byte is the EABI version: flags 0x05000000 give 5 and never count as lacking, while
  // 0x02000000 gives 2 and does, because bit 0x4 is clear.
  return ((flags >> 24) & 0xff) < 4 && !(flags & 0x4);
}

// The file named first is the one that defines the target, since that is where interworking is
// missing; the calling file comes second. A symbol without a section gives no warning. The choice
// of the stub goes on either way.
void warn_interworking(zaf_sect *sym_section, const char *sym_name, zaf_file *input, bool arm_to_thumb) {
  zaf_file *file = sym_section ? sym_section->owner : nullptr;
  if (!lacks_interworking(file)) return;
  _zaf_report_error("%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s", file,
                    sym_name ? sym_name : "", input, arm_to_thumb ? "ARM" : "Thumb", arm_to_thumb ? "Thumb" : "ARM");
}

void warn_purecode(zaf_file *input, zaf_sect *section) {
  _zaf_report_error(
      "%pB(%pA): warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only "
      "supported for M-profile targets that implement the movw instruction",
      input, section);
}

// Whether a section has a slot in the stub-group array: only sections that
// existed when the groups were prepared have one.
bool has_group_slot(const elf32_arm_link_symtab *table, const zaf_sect *section) {
  return table->stub_groups && section->id <= table->top_id;
}

bool is_thumb_branch(uint32_t type) {
  return type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19 ||
         type == R_ARM_THM_TLS_CALL;
}

bool is_arm_branch(uint32_t type) {
  return type == R_ARM_CALL || type == R_ARM_JUMP24 || type == R_ARM_PLT32 || type == R_ARM_TLS_CALL;
}

}  // namespace

// Settles the real destination first, a PLT entry if there is one, then measures the distance from
// the branch, and last picks a kind from the branch type, the state of the target, and whether the
// output is position independent or can use BLX. ARM_STUB_NONE means that the branch is left as it
// is.
elf32_arm_stub_kind elf32_arm_choose_stub_kind(zaf_link_params *params, zaf_sect *section, const elf_rel_rec *rel,
                                               unsigned char, int *branch_type, elf32_arm_link_sym *entry,
                                               uint64_t destination, zaf_sect *sym_section, zaf_file *input,
                                               const char *sym_name) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !section || !rel || !branch_type) return ARM_STUB_NONE;
  // A section without a group slot has nowhere to put a stub; its branch
  // is left to the relocation's own range check.  The CMSE veneers' own
  // branches go on to the lookup, which refuses them.
  if (section != table->cmse_stub_section && !has_group_slot(table, section)) return ARM_STUB_NONE;

  int target_type = *branch_type;
  const bool thumb_only = elf32_arm_arch_thumb_only(table);
  if (target_type == ARM_BRANCH_LONG) return ARM_STUB_NONE;

  // An ELF32 info word keeps the relocation type in its low 8 bits and the symbol index in the 24
  // above, so 0x30a is type 10 against symbol 3.
  const uint32_t type = static_cast<uint32_t>(rel->info & 0xff);
  const bool thumb2 = elf32_arm_arch_has_thumb2(table);
  const uint32_t arch = zaf_elf_get_obj_attr_int(table->output, OBJ_ATTR_PROC, 6);
  ZAF_ASSERT(arch <= 22);
  // Selects the longer Thumb branch limits. Value 9 falls between the two tests and keeps the
  // short ones.
  const bool thumb2_bl = arch == 8 || arch >= 10;
  // Arch 16 is named separately because it has to qualify for the movw template even where the
  // Thumb-2 test says no.
  const bool thumb2_movw = thumb2 || arch == 16;
  const bool use_blx = table->use_blx != 0;
  const bool pic = is_pic(params, table);
  const bool tls_call = type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL;

  // A symbol with a PLT entry is reached through it, whatever the symbol's
  // own type: a Thumb-only output's entries are Thumb code, entered at the
  // entry; others are ARM code, with a Thumb stub 4 bytes before.
  bool via_plt = false;
  // Thread-local calls keep the destination the caller passed and are never redirected to a PLT
  // entry.
  if (!tls_call) {
    const int64_t *plt = nullptr;
    zaf_sect *holder = nullptr;
    if (entry) {
      plt = &entry->plt;
      holder = entry->is_iplt ? elf32_arm_iplt(table) : table->plt;
    } else if (input) {
      // A local symbol has no link symbol, so its indirect-function entry is found through the
      // file's array by symbol index. The bound check matters because indexes from
      // local_symbol_count upwards have no slot there.
      const uint64_t index = rel->info >> 8;
      elf32_arm_file_data *arm = elf32_arm_data(input);
      if (arm && arm->local_ifuncs && index < arm->local_symbol_count && arm->local_ifuncs[index]) {
        plt = &arm->local_ifuncs[index]->plt;
        holder = elf32_arm_iplt(table);
      }
    }
    // An indirect function is called through its .iplt entry like any
    // other symbol through its PLT entry.
    if (plt && *plt != -1 && holder) {
      via_plt = true;
      // Bit 0 of the stored offset is not part of the address and is masked off; -1 was already
      // excluded as meaning no entry. With the holder at 0x8000 and an offset of 0x21 the
      // destination is 0x8020, or 0x801c when the Thumb stub in front is used.
      destination = output_address(holder) + static_cast<uint64_t>(*plt & ~int64_t{1});
      if (thumb_only) {
        target_type = ARM_BRANCH_THUMB;
      } else if ((type == R_ARM_THM_CALL && use_blx) || (type != R_ARM_THM_CALL && type != R_ARM_THM_JUMP24)) {
        target_type = ARM_BRANCH_ARM;
      } else {
        // A Thumb jump has no form that changes state, and neither has a call without BLX, so both
        // enter through the Thumb code ahead of the ARM entry.
        target_type = ARM_BRANCH_THUMB;
        destination -= 4;
      }
    }
  }

  // A Thumb-only output has no ARM code to reach: a branch of unknown type
  // needs no stub, nor one to an ARM-typed symbol other than an absolute
  // one, which is taken as Thumb code.
  if (thumb_only && !via_plt) {
    if (target_type == ARM_BRANCH_UNKNOWN) return ARM_STUB_NONE;
    if ((type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19) &&
        target_type == ARM_BRANCH_ARM) {
      if (sym_section != &zaf_abs_section) return ARM_STUB_NONE;
      target_type = ARM_BRANCH_THUMB;
    }
  }

  const uint64_t place = output_address(section) + rel->offset;
  // The unsigned subtraction wraps and the cast restores the sign: destination 0x8000 seen from
  // 0x10000 gives -0x8000. No pc bias is taken off, as the limits contain it.
  int64_t offset = static_cast<int64_t>(destination - place);
  const bool purecode = (section->flags & ZAF_SECT_PURECODE) != 0;
  elf32_arm_stub_kind kind = ARM_STUB_NONE;

  if (is_thumb_branch(type)) {
    const bool call = type == R_ARM_THM_CALL || type == R_ARM_THM_TLS_CALL;
    // A value equal to a limit is still in range. An offset of 5000000 passes under the long
    // limits but not under the short ones, which end at 4194304. A conditional JUMP19 has its own
    // reach of about 1 MiB, so with Thumb-2 it can need a stub at 2000000 where a plain jump does
    // not.
    const bool out_of_range =
        (thumb2_bl ? offset > THM2_FWD || offset < THM2_BWD : offset > THM_FWD || offset < THM_BWD) ||
        (type == R_ARM_THM_JUMP19 && thumb2 && (offset > THM2_COND_FWD || offset < THM2_COND_BWD));
    // Even a near ARM target needs a stub if the branch cannot switch state itself: only a call
    // can become BLX. PLT destinations are left out because the entry point chosen above already
    // suits the branch.
    const bool state_change = !via_plt && target_type == ARM_BRANCH_ARM &&
                              ((call && !use_blx) || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19);
    if (out_of_range || state_change) {
      // A stub can switch to ARM state on its own, so it goes straight to the ARM entry and
      // bypasses the Thumb code before it. Adding 4 undoes the earlier subtraction; leaving it out
      // would measure to the wrong entry point.
      if (target_type == ARM_BRANCH_THUMB && via_plt && !thumb_only) {
        target_type = ARM_BRANCH_ARM;
        offset += 4;
      }
      // Such a call can enter its stub in ARM state, which allows kinds that start with ARM code.
      // Other Thumb branches arrive in Thumb state and need a kind whose first instruction is
      // Thumb.
      const bool bl_blx = type == R_ARM_THM_CALL && use_blx;
      if (target_type == ARM_BRANCH_THUMB) {
        // Both kinds of stub in this arm contain ARM instructions, so a Thumb-only output has to
        // take one of the pure Thumb templates below.
        if (!thumb_only)
          kind = pic ? (bl_blx ? ARM_STUB_ARM_TO_THUMB_PIC : ARM_STUB_V4T_THUMB_TO_THUMB_PIC)
                     : (bl_blx ? ARM_STUB_LONG_ABS : ARM_STUB_V4T_THUMB_TO_THUMB);
        else if (purecode && thumb2_movw)
          kind = ARM_STUB_THUMB2_ONLY_PURECODE;
        else
          kind = pic ? ARM_STUB_THUMB_ONLY_PIC : thumb2 ? ARM_STUB_THUMB2_ONLY : ARM_STUB_THUMB_ONLY;
      } else {
        warn_interworking(sym_section, sym_name, input, false);
        if (pic) {
          // Thread-local calls have templates of their own because these load the distance into a
          // different register from the ordinary ones.
          if (type == R_ARM_THM_TLS_CALL)
            kind = use_blx ? ARM_STUB_TLS_PIC : ARM_STUB_V4T_THUMB_TLS_PIC;
          else
            kind = bl_blx ? ARM_STUB_LONG_PIC : ARM_STUB_V4T_THUMB_TO_ARM_PIC;
        } else if (bl_blx) {
          kind = ARM_STUB_LONG_ABS;
        } else {
          // The limit is about 4 MiB from the original branch, although the ARM branch inside the
          // short stub reaches about 32 MiB. The stub's own address is not known to this function,
          // so the difference serves as slack for where it ends up.
          kind = offset <= THM_FWD && offset >= THM_BWD ? ARM_STUB_V4T_THUMB_TO_ARM_SHORT
                                                         : ARM_STUB_V4T_THUMB_TO_ARM;
        }
      }
      if (purecode && kind != ARM_STUB_THUMB2_ONLY_PURECODE) warn_purecode(input, section);
    }
  } else if (is_arm_branch(type)) {
    if (purecode) warn_purecode(input, section);
    if (target_type == ARM_BRANCH_THUMB) {
      warn_interworking(sym_section, sym_name, input, true);
      // Only a call can be turned into BLX, so JUMP24 and PLT32 need a stub at any distance.
      // ARM_BLX_FWD is 2 bytes above ARM_FWD because BLX can also land on a halfword address.
      if (offset > ARM_BLX_FWD || offset < ARM_BWD || (type == R_ARM_CALL && !use_blx) || type == R_ARM_JUMP24 ||
          type == R_ARM_PLT32)
        kind = pic ? (use_blx ? ARM_STUB_ARM_TO_THUMB_PIC : ARM_STUB_V4T_ARM_TO_THUMB_PIC)
                   : (use_blx ? ARM_STUB_LONG_ABS : ARM_STUB_V4T_ARM_TO_THUMB);
    } else if (offset > ARM_FWD || offset < ARM_BWD) {
      // From ARM code to ARM code only the distance counts, so a branch in range gets here without
      // a kind and needs nothing.
      const bool nacl = table->target_os == 3;
      if (pic)
        kind = type == R_ARM_TLS_CALL ? ARM_STUB_TLS_PIC : nacl ? ARM_STUB_NACL_PIC : ARM_STUB_LONG_PIC;
      else
        kind = nacl ? ARM_STUB_NACL_ABS : ARM_STUB_LONG_ABS;
    }
  }

  // Written back only together with a kind, since the PLT and absolute-symbol cases may have
  // changed the type. Without a stub the caller keeps the type it passed in.
  if (kind != ARM_STUB_NONE) *branch_type = target_type;
  return kind;
}

// ---- Stub entries -------------------------------------------------------------------------

char *elf32_arm_format_stub_name(const zaf_sect *link_section, const zaf_sect *sym_section,
                                 const elf32_arm_link_sym *entry, const elf_rel_rec *rel, uint32_t kind) {
  // Builds the key under which a stub is shared. It holds the link section's id and not that of
  // the branching section, so all members of a group that want the same target, addend and kind
  // meet at one stub. The caller releases the string with free.
  ZAF_ASSERT(link_section != nullptr && rel != nullptr);
  if (!link_section || !rel) return nullptr;
  // Cut to 32 bits for printing, so an addend of -4 appears as fffffffc.
  const unsigned addend = static_cast<unsigned>(rel->addend);
  char *name = nullptr;
  int n;
  if (entry) {
    // For link section 0x12, key foo, addend 0 and kind 1 the name is 00000012_foo+0_1.
    n = asprintf(&name, "%08x_%s+%x_%d", link_section->id, entry->key, addend, static_cast<int>(kind));
  } else {
    ZAF_ASSERT(sym_section != nullptr);
    if (!sym_section) return nullptr;
    const uint32_t type = static_cast<uint32_t>(rel->info & 0xff);
    // Thread-local calls use index 0, so that those against different symbols of one section get
    // one name and share a stub.
    const unsigned index =
        type == R_ARM_TLS_CALL || type == R_ARM_THM_TLS_CALL ? 0u : static_cast<unsigned>(rel->info >> 8);
    // A local symbol has no unique name, so its section id and index stand in: link section 0x12,
    // section 5, index 3, addend 0 and kind 1 give 00000012_5:3+0_1.
    n = asprintf(&name, "%08x_%x:%x+%x_%d", link_section->id, sym_section->id, index, addend,
                 static_cast<int>(kind));
  }
  if (n < 0) return nullptr;
  return name;
}

// Finds the section that holds the stubs of a group and creates it on first use. CMSE gateways
// have one section for the whole link, and for them link_section is left as the caller set it.
// Returns null if the section has no group or creation fails.
zaf_sect *elf32_arm_stub_section_for(zaf_sect **link_section, zaf_sect *section, elf32_arm_link_symtab *table,
                                     uint32_t kind) {
  if (kind == ARM_STUB_CMSE_GATEWAY) return table->cmse_stub_section;
  if (!has_group_slot(table, section)) {
    ZAF_ASSERT(has_group_slot(table, section));
    return nullptr;
  }
  elf32_arm_stub_group &group = table->stub_groups[section->id];
  zaf_sect *link = group.link_section;
  ZAF_ASSERT(link != nullptr);
  if (!link) return nullptr;
  if (link_section) *link_section = link;
  if (group.stub_section) return group.stub_section;
  elf32_arm_stub_group *link_group = has_group_slot(table, link) ? &table->stub_groups[link->id] : nullptr;
  // The slot of the link section holds the stub section for the whole group. Copying it into the
  // member's slot lets the next call return early; without this check each member would create a
  // section of its own.
  if (link_group && link_group->stub_section) return group.stub_section = link_group->stub_section;

  if (!table->add_stub_section || !table->stub_file) return nullptr;
  const char *base = link->name ? link->name : "";
  const size_t length = strlen(base);
  // sizeof counts the terminating null, so .text needs 5 + 8 = 13 bytes. The suffix matters beyond
  // looks: elf32_arm_is_stub_section recognises the section by it.
  auto *name = static_cast<char *>(zaf_pool_alloc(table->stub_file, length + sizeof ".__stub"));
  if (!name) return nullptr;
  memcpy(name, base, length);
  memcpy(name + length, ".__stub", sizeof ".__stub");
  const unsigned align = table->target_os == 3 ? 4 : 3;
  zaf_sect *stub = table->add_stub_section(name, link->output_section, link, align);
  if (!stub) return nullptr;
  // The output section may have had no loaded contents until now, so it is marked as loaded,
  // read-only code that must be kept.
  if (zaf_sect *output = stub->output_section ? stub->output_section : link->output_section)
    output->flags |= ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_CODE | ZAF_SECT_CONTENTS |
                     ZAF_SECT_RELOC | ZAF_SECT_MEMORY | ZAF_SECT_KEEP;
  group.stub_section = stub;
  if (link_group) link_group->stub_section = stub;
  return stub;
}

// Returns the entry for a branch, making it if needed, and sets is_new only when it was made here,
// so that a caller can tell whether the layout has grown. The entry has a section but no offset
// yet. Null means a bad kind, a missing group or a failed allocation.
elf32_arm_stub_entry *elf32_arm_make_stub_entry(elf32_arm_link_symtab *table, uint32_t kind, zaf_sect *section,
                                                const elf_rel_rec *rel, zaf_sect *sym_section,
                                                elf32_arm_link_sym *entry, const char *sym_name, uint64_t sym_value,
                                                int branch_type, bool *is_new) {
  if (is_new) *is_new = false;
  if (kind == ARM_STUB_NONE || kind >= ARM_STUB_KIND_COUNT || !table || !section) {
    ZAF_ASSERT(kind != ARM_STUB_NONE && kind < ARM_STUB_KIND_COUNT);
    return nullptr;
  }
  zaf_sect *link = section;
  char *formatted = nullptr;
  const char *key = sym_name;
  // A CMSE gateway belongs to its symbol and not to a group of sections, so it is keyed by the
  // plain symbol name.
  if (kind != ARM_STUB_CMSE_GATEWAY) {
    if (!has_group_slot(table, section) || !table->stub_groups[section->id].link_section) {
      ZAF_ASSERT(has_group_slot(table, section));
      return nullptr;
    }
    link = table->stub_groups[section->id].link_section;
    formatted = elf32_arm_format_stub_name(link, sym_section, entry, rel, kind);
    if (!formatted) return nullptr;
    key = formatted;
  }
  if (!key) return nullptr;

  auto *stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, key, false, false));
  if (stub) {
    // A repeated request only refreshes the target's value, which may have changed since the entry
    // was made; section, offset and kind stay.
    stub->target_value = sym_value;
    free(formatted);
    return stub;
  }
  // The section is obtained before the entry is inserted, so a failure here leaves no entry
  // without a section in the table for the later walks to meet.
  zaf_sect *stub_section = elf32_arm_stub_section_for(&link, section, table, kind);
  if (stub_section)
    stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, key, true, true));
  if (!stub) {
    _zaf_report_error("%pB: cannot create stub entry %s", section->owner, key);
    free(formatted);
    return nullptr;
  }
  free(formatted);
  stub->stub_section = stub_section;
  // UINT64_MAX means not placed yet. Sizing reserves room only for such stubs, and writing gives
  // them their offset.
  stub->stub_offset = UINT64_MAX;
  stub->id_section = link;
  stub->stub_kind = kind;
  stub->target_value = sym_value;
  stub->target_section = sym_section;
  stub->entry = entry;
  stub->branch_type = static_cast<uint32_t>(branch_type);

  // The name the stub's symbol goes out under.
  const uint32_t type = rel ? static_cast<uint32_t>(rel->info & 0xff) : 0;
  // A branch that changes state is shown in the name: foo becomes __foo_from_thumb or
  // __foo_from_arm, and __foo_veneer otherwise.
  const char *pattern = "__%s_veneer";
  if ((type == R_ARM_THM_CALL || type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19) &&
      branch_type == ARM_BRANCH_ARM)
    pattern = "__%s_from_thumb";
  else if ((type == R_ARM_CALL || type == R_ARM_JUMP24) && branch_type == ARM_BRANCH_THUMB)
    pattern = "__%s_from_arm";
  const char *shown = sym_name && *sym_name ? sym_name : "unnamed";
  if (kind != ARM_STUB_CMSE_GATEWAY && table->stub_file) {
    // The two characters of %s in the pattern make room for the terminating null: 11 + 3 = 14
    // bytes for foo, where __foo_veneer needs 13. A failed allocation is not treated as an error,
    // as only the symbol's name depends on it.
    const size_t size = strlen(pattern) + strlen(shown);
    if (auto *out = static_cast<char *>(zaf_pool_alloc(table->stub_file, size))) {
      snprintf(out, size, pattern, shown);
      stub->output_name = out;
    }
  }
  if (is_new) *is_new = true;
  return stub;
}

namespace {

struct cmse_search {
  uint64_t offset;
  elf32_arm_stub_entry *found;
};

// The CMSE veneer whose bytes hold offset.
bool find_cmse_veneer(zaf_strhash_entry *entry, void *data) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  auto *search = static_cast<cmse_search *>(data);
  if (stub->stub_kind != ARM_STUB_CMSE_GATEWAY || stub->stub_offset == UINT64_MAX) return true;
  // The first comparison keeps the unsigned subtraction from wrapping. 8 is the size of the
  // gateway template, and returning false ends the walk at the match.
  if (search->offset >= stub->stub_offset && search->offset - stub->stub_offset < 8) {
    search->found = stub;
    return false;
  }
  return true;
}

}  // namespace

// Finds the stub made earlier for a branch and never creates one; null means there is none. The
// arguments must lead to the same name as in elf32_arm_make_stub_entry. For a branch inside the
// CMSE stub section it does not return: it reports the distance problem and exits.
elf32_arm_stub_entry *elf32_arm_lookup_stub_entry(zaf_sect *section, zaf_sect *sym_section, elf32_arm_link_sym *entry,
                                                  const elf_rel_rec *rel, elf32_arm_link_symtab *table,
                                                  uint32_t kind) {
  if (!section || !table || !rel || !(section->flags & ZAF_SECT_CODE)) return nullptr;
  if (section == table->cmse_stub_section) {
    // A secure gateway's branch cannot go through another stub.
    cmse_search search{rel->offset, nullptr};
    zaf_strhash_walk(&table->stub_table, find_cmse_veneer, &search);
    uint64_t destination = 0;
    if (search.found && search.found->target_section)
      destination = output_address(search.found->target_section) + search.found->target_value;
    const zaf_sect *out = section->output_section;
    _zaf_report_error("ERROR: CMSE stub (%s section) too far (%#lx) from destination (%#lx)",
                      out && out->name ? out->name : section->name ? section->name : "",
                      static_cast<unsigned long>(out ? out->vma : 0), static_cast<unsigned long>(destination));
    fflush(stdout);
    fflush(stderr);
    exit(1);
  }
  if (!has_group_slot(table, section)) return nullptr;
  zaf_sect *link = table->stub_groups[section->id].link_section;
  if (!link) return nullptr;
  // Spares formatting and hashing the name when one symbol is called repeatedly from one group.
  // Groups have separate stubs, so the link section must match as well as the kind.
  if (entry && entry->stub_cache && entry->stub_cache->entry == entry && entry->stub_cache->id_section == link &&
      entry->stub_cache->stub_kind == kind)
    return entry->stub_cache;
  char *name = elf32_arm_format_stub_name(link, sym_section, entry, rel, kind);
  if (!name) return nullptr;
  auto *stub = static_cast<elf32_arm_stub_entry *>(zaf_strhash_lookup(&table->stub_table, name, false, false));
  free(name);
  // A failed lookup stores null, which the test above takes as no cached stub.
  if (entry) entry->stub_cache = stub;
  return stub;
}

// ---- Sizing and writing -------------------------------------------------------------------

bool elf32_arm_measure_stub_cb(zaf_strhash_entry *entry, void *) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  if (stub->stub_template_size == 0) return true;  // a slot kept empty
  const elf32_arm_stub_insn *insns = nullptr;
  int32_t count = 0;
  // Fills in size and template on each sizing pass, so a changed kind is picked up.
  const uint64_t size = elf32_arm_stub_template_size(stub->stub_kind, &insns, &count);
  stub->stub_size = static_cast<int32_t>(size);
  stub->stub_template = insns;
  stub->stub_template_size = count;
  // Room is reserved in steps of 8, so a 10-byte stub takes 16 and a 12-byte one also 16. A stub
  // that already has an offset lies in space counted before and must not be added twice.
  if (stub->stub_offset == UINT64_MAX && stub->stub_section) stub->stub_section->size += (size + 7) & ~uint64_t{7};
  return true;
}

namespace {

// One stub section being filled: the bytes its contents can hold.
struct filled_section {
  zaf_sect *section;
  uint64_t capacity;
};

}  // namespace

// State shared by the walks that write the stubs. A failure is noted in failed and the walk goes
// on, so one run reports every stub that cannot be written.
struct elf32_arm_stub_fill {
  zaf_link_params *params;
  filled_section *sections;
  size_t count;
  bool failed;
};

namespace {

// An unknown section has capacity 0, so the bounds check in the writer rejects a stub for it.
uint64_t capacity_of(const elf32_arm_stub_fill *fill, const zaf_sect *section) {
  for (size_t i = 0; i < fill->count; i++)
    if (fill->sections[i].section == section) return fill->sections[i].capacity;
  return 0;
}

// ARM_STUB_A8_BLX is absent because it is ARM code and needs word alignment. The kinds of the
// first walk all have sizes that are multiples of 4; a 10-byte conditional stub placed among them
// would misalign whatever follows.
bool is_a8_kind(uint32_t kind) {
  return kind == ARM_STUB_A8_COND_BRANCH || kind == ARM_STUB_A8_BRANCH || kind == ARM_STUB_A8_BL;
}

}  // namespace

// Writes one stub: picks its place, copies the template into the section in the target's byte
// order, then resolves the fields that refer to the target. Contents and capacities must have been
// set up by zaf_elf32_arm_fill_stub_sections.
bool elf32_arm_emit_one_stub(zaf_strhash_entry *entry, void *data) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  auto *fill = static_cast<elf32_arm_stub_fill *>(data);
  zaf_link_params *params = fill->params;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return false;
  // The Cortex-A8 veneers go in a walk of their own, after the others.
  if (is_a8_kind(stub->stub_kind) != (table->fix_cortex_a8 == -1)) return true;

  zaf_sect *section = stub->stub_section;
  if (!section || !section->contents || !section->owner) {
    ZAF_ASSERT(section && section->contents);
    fill->failed = true;
    return true;
  }
  if (stub->target_section && !stub->target_section->output_section && params->callbacks &&
      params->callbacks->error_message && params->non_contiguous_regions)
    params->callbacks->error_message(
        "%F%P: Could not assign `%pA' to an output section. Retry without --enable-non-contiguous-regions.\n",
        stub->target_section);

  const elf32_arm_stub_insn *insns = stub->stub_template;
  int32_t count = stub->stub_template_size;
  if (count == 0) return true;  // an empty slot stays zeros
  // A negative count marks an entry that sizing has not filled in, so the template is looked up
  // from the kind.
  if (!insns || count < 0) (void)elf32_arm_stub_template_size(stub->stub_kind, &insns, &count);
  const uint64_t size = elf32_arm_stub_template_size(stub->stub_kind, nullptr, nullptr);
  if (!insns || size == 0) {
    fill->failed = true;
    return true;
  }

  const bool is_new = stub->stub_offset == UINT64_MAX;
  // During filling section->size is the next free offset, not the final size. Stubs are packed
  // without the padding reserved in sizing, so they need at most the room that was counted.
  const uint64_t offset = is_new ? section->size : stub->stub_offset;
  const uint64_t capacity = capacity_of(fill, section);
  // The offset is compared first because capacity - offset would wrap if it were beyond the end,
  // and the stub would then seem to fit.
  if (offset > capacity || capacity - offset < size) {
    ZAF_ASSERT(offset <= capacity && capacity - offset >= size);
    fill->failed = true;
    return true;
  }
  stub->stub_offset = offset;

  zaf_file *owner = section->owner;
  unsigned char *at = section->contents + offset;
  struct pending {
    uint32_t position;
    const elf32_arm_stub_insn *insn;
  } relocs[3];
  unsigned reloc_count = 0;
  uint32_t position = 0;
  for (int32_t i = 0; i < count; i++) {
    const elf32_arm_stub_insn &insn = insns[i];
    bool relocated = false;
    switch (insn.kind) {
      case ARM_INSN_THUMB16: {
        uint32_t value = insn.value;
        if (insn.addend != 0) {
          ZAF_ASSERT((value & 0xff00) == 0xd000);
          // Moves bits 22 to 25 of the original instruction, its condition, to bits 8 to 11:
          // condition 1 turns 0xd001 into 0xd101. A plain OR is enough because that field is zero
          // in the template.
          value |= ((stub->orig_insn >> 22) & 0xf) << 8;
        }
        owner->target->write_16(value & 0xffff, at + position);
        position += 2;
        break;
      }
      case ARM_INSN_THUMB32:
        // A 32-bit Thumb instruction is stored as two halfwords with the upper one first, whatever
        // the byte order; one 32-bit write would swap them on a little-endian target.
        owner->target->write_16((insn.value >> 16) & 0xffff, at + position);
        owner->target->write_16(insn.value & 0xffff, at + position + 2);
        relocated = insn.reloc_type != 0;
        position += 4;
        break;
      case ARM_INSN_ARM:
        owner->target->write_32(insn.value, at + position);
        relocated = insn.reloc_type == R_ARM_JUMP24;
        position += 4;
        break;
      case ARM_INSN_DATA:
        owner->target->write_32(insn.value, at + position);
        relocated = true;
        position += 4;
        break;
    }
    if (relocated) {
      ZAF_ASSERT(reloc_count < 3);
      // The position has already moved past the entry, and relocated entries are all 4 bytes long,
      // so subtracting 4 gives the start.
      if (reloc_count < 3) relocs[reloc_count++] = {position - 4, &insn};
    }
  }
  ZAF_ASSERT(position == size);
  ZAF_ASSERT(stub->stub_size == 0 || static_cast<uint64_t>(stub->stub_size) == size);
  if (is_new) section->size += position;

  const uint64_t target_base = stub->target_section ? output_address(stub->target_section) : 0;
  for (unsigned i = 0; i < reloc_count; i++) {
    const elf32_arm_stub_insn &insn = *relocs[i].insn;
    if (insn.reloc_type == 0) continue;  // a plain data word
    const zaf_reloc_desc *desc = elf32_arm_reloc_desc(insn.reloc_type);
    if (!desc) {
      fill->failed = true;
      continue;
    }
    uint64_t value;
    // The first relocation of this template is the way back to the original code, so it takes
    // source_value as it stands, without the template's addend. The second goes to the target like
    // any other.
    if (stub->stub_kind == ARM_STUB_A8_COND_BRANCH && i == 0) {
      value = target_base + stub->source_value;
    } else {
      value = stub->target_value + target_base;
      // The Thumb bit is set before the addend is added, so that an address word makes the final
      // branch enter Thumb state. For target 0x8000 and addend -4 the value is 0x8001 - 4 =
      // 0x7ffd.
      if (stub->branch_type == ARM_BRANCH_THUMB) value |= 1;
      value += static_cast<uint64_t>(static_cast<int64_t>(insn.addend));
    }
    elf_rel_rec rel{};
    rel.offset = offset + relocs[i].position;
    rel.info = insn.reloc_type;
    // The template's addend is already part of value, so passing it again here would count it
    // twice.
    rel.addend = 0;
    bool unresolved = false;
    const char *message = nullptr;
    const zaf_reloc_status status = elf32_arm_final_link_relocate(
        desc, owner, params->output ? params->output : table->output, section, section->contents, &rel, value,
        params, stub->target_section, stub->key, STT_FUNC, static_cast<int>(stub->branch_type), nullptr,
        &unresolved, &message);
    if (status == ZAF_RELOC_ST_OK) continue;
    if (status == ZAF_RELOC_ST_OVERFLOW)
      _zaf_report_error("%pB(%pA+0x%lx): stub `%s' cannot reach its target", owner, section,
                        static_cast<unsigned long>(rel.offset), stub->key);
    else
      ZAF_ASSERT(status == ZAF_RELOC_ST_OK);
    fill->failed = true;
  }
  return true;
}

namespace {


}  // namespace

// Gives each stub section its contents and then writes the stubs by walking the table. Sizing must
// be complete, as the sizes found here become fixed capacities. Having no stub file counts as
// success.
bool zaf_elf32_arm_fill_stub_sections(zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !table->stub_file) return table != nullptr;
  size_t count = 0;
  for (zaf_sect *s = table->stub_file->sections; s; s = s->next)
    if (elf32_arm_is_stub_section(s)) count++;
  auto *sections = static_cast<filled_section *>(zaf_heap_alloc_zeroed(count ? count * sizeof(filled_section) : 1));
  if (!sections) return false;
  elf32_arm_stub_fill fill{params, sections, 0, false};
  for (zaf_sect *s = table->stub_file->sections; s; s = s->next) {
    if (!elf32_arm_is_stub_section(s)) continue;
    // Zeroed memory matters because empty slots and the unused tail are never written.
    auto *contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(table->stub_file, s->size ? s->size : 1));
    if (!contents) {
      free(sections);
      return false;
    }
    s->contents = contents;
    sections[fill.count++] = {s, s->size};
    // The measured size is kept as the capacity, and size starts again from 0 to serve as the next
    // free offset while the stubs are placed.
    s->size = 0;
  }
  // Gateways that already have offsets keep them; starting at new_cmse_stub_offset puts the new
  // ones behind them.
  if (table->cmse_stub_section) table->cmse_stub_section->size = table->new_cmse_stub_offset;

  // An undecided Cortex-A8 setting is off by now.
  const bool a8 = table->fix_cortex_a8 > 0;
  // The writer takes -1 as the signal for the Cortex-A8 walk, so it must not be set during the
  // first walk, or the ordinary stubs would be skipped.
  if (table->fix_cortex_a8 < 0) table->fix_cortex_a8 = 0;
  zaf_strhash_walk(&table->stub_table, elf32_arm_emit_one_stub, &fill);
  if (a8) {
    // Selects the second walk, which places the Cortex-A8 stubs behind the others in each section.
    // With the fix off it does not run, and such stubs stay unwritten.
    table->fix_cortex_a8 = -1;
    zaf_strhash_walk(&table->stub_table, elf32_arm_emit_one_stub, &fill);
  }
  free(sections);
  // A stub that could not be filled was reported; the status says so too.
  if (fill.failed) zaf_set_error(ZAF_E_BAD_VALUE);
  return !fill.failed;
}

// Called for every stub once per stub section, so it passes over entries of other sections and
// those without an offset. Emits the stub's own symbol and the map symbols that tell ARM code,
// Thumb code and data apart. Returns false only when a symbol cannot be emitted.
bool elf32_arm_emit_stub_symbols_cb(zaf_strhash_entry *entry, void *data) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  auto *context = static_cast<elf32_arm_symbol_output_context *>(data);
  if (stub->stub_section != context->section || stub->stub_offset == UINT64_MAX) return true;
  const elf32_arm_stub_insn *insns = stub->stub_template;
  int32_t count = stub->stub_template_size;
  if (count == 0) return true;  // an empty slot
  if (!insns || count < 0) (void)elf32_arm_stub_template_size(stub->stub_kind, &insns, &count);
  if (!insns || count <= 0) return true;
  const uint64_t size = elf32_arm_stub_template_size(stub->stub_kind, nullptr, nullptr);

  if (stub->stub_kind == ARM_STUB_CMSE_GATEWAY) {
    // The secure entry takes the veneer's place under its own name.
    if (elf32_arm_link_sym *sym = stub->entry) {
      sym->u.def.section = stub->stub_section;
      sym->u.def.value = stub->stub_offset;
      sym->size = size;
    }
  } else if (stub->output_name) {
    // Bit 0 of a function symbol marks Thumb code, and the first instruction decides it, as that
    // is the state the stub is entered in: a stub at 0x20 that starts in Thumb code goes out as
    // 0x21.
    const uint64_t thumb = insns[0].kind == ARM_INSN_THUMB16 || insns[0].kind == ARM_INSN_THUMB32 ? 1 : 0;
    if (!elf32_arm_emit_named_symbol(context, stub->output_name, stub->stub_offset | thumb, size)) return false;
  }

  // No template starts with data, so this start value makes the first instruction always emit a
  // map symbol.
  elf32_arm_insn_kind previous = ARM_INSN_DATA;
  uint64_t position = 0;
  for (int32_t i = 0; i < count; i++) {
    const elf32_arm_insn_kind kind = insns[i].kind;
    if (kind != previous) {
      // Map types are 0 for ARM, 1 for Thumb and 2 for data. v4t_thumb_to_arm gives type 1 at byte
      // 0, type 0 at 4 and type 2 at 8. A change from 16-bit to 32-bit Thumb also counts as a new
      // kind and repeats type 1.
      const int type = kind == ARM_INSN_ARM ? 0 : kind == ARM_INSN_DATA ? 2 : 1;
      if (!elf32_arm_emit_map_symbol(context, type, stub->stub_offset + position)) return false;
      previous = kind;
    }
    position += kind == ARM_INSN_THUMB16 ? 2 : 4;
  }
  return true;
}

bool elf32_arm_is_stub_section(const zaf_sect *section) {
  // Matches the suffix anywhere in the name, and a section without a name is not a stub section.
  // Naming in elf32_arm_stub_section_for has to stay in step with this.
  return section->name && strstr(section->name, ".__stub");
}

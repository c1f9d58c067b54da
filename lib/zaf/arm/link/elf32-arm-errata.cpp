// Processor erratum workarounds of an ARM link: the mapping-symbol maps of
// the input sections, the fix settings, the VFP11 and STM32L4XX scans that
// move hazardous instructions to veneers, the Cortex-A8 scan that sends
// page-straddling Thumb-2 branches to stubs, and the rewriting of branches
// and veneers while sections are written.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint32_t TAG_CPU_ARCH = 6;
constexpr uint32_t TAG_CPU_ARCH_PROFILE = 7;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint64_t SHF_EXECINSTR = 4;
// Marks a record address not yet known, and a stub offset not yet given. The writers test for it
// before they compute any branch, so a record that was never resolved changes no bytes.
constexpr uint64_t UNSET = UINT64_MAX;

// One moved instruction and the ARM branch back, four bytes each.
constexpr uint64_t VFP11_VENEER_SIZE = 8;
// Room for the longest split of an LDM. With n above 8 that is 14 bytes, for example a 2-byte MOV,
// two 4-byte loads and a 4-byte branch; the rest is filled with UDF.
constexpr uint64_t STM32_LDM_VENEER_SIZE = 16;
// Room for the longest split of a VLDM: 32 words make four loads of 8 words (16 bytes), then a SUB
// that restores the base register and the branch back (4 bytes each).
constexpr uint64_t STM32_VLDM_VENEER_SIZE = 24;
constexpr uint32_t STM32_VLDM_MOST_WORDS = 32;
constexpr char VFP11_SECTION[] = ".vfp11_veneer";
constexpr char STM32_SECTION[] = ".text.stm32l4xx_veneer";

// VFP11 modes (elf32_arm_link_symtab.vfp11_fix).
enum : int32_t { VFP11_DEFAULT = 0, VFP11_NONE = 1, VFP11_SCALAR = 2, VFP11_VECTOR = 3 };
// STM32L4XX modes.
enum : int32_t { STM32_NONE = 0, STM32_DEFAULT = 1, STM32_ALL = 2 };

// A map that could not grow: no storage and this capacity.
constexpr uint32_t DROPPED_MAP = UINT32_MAX;

// The cast is unchecked, so the section must belong to an ARM file or to the glue owner. The
// functions that walk a file's sections test is_arm_input before they call this.
elf32_arm_sect_data *arm_section_data(zaf_sect *section) {
  return static_cast<elf32_arm_sect_data *>(zaf_elf_section_data(section));
}

bool is_arm_input(const zaf_file *file) {
  return file && elf_link_is_elf_file(file) && zaf_elf_backend(file)->elf_target_id == ELF32_ARM_TARGET_ID;
}

// A section without an output section gives 0, which cannot be told from a real address 0. Code
// that must know the difference, such as symbol_address, tests the output section first.
uint64_t output_address(const zaf_sect *section) {
  return section && section->output_section ? section->output_section->vma + section->output_offset : 0;
}

// STM32L4XX halfwords are stored in the output's data order: the veneer
// section and the scanned code are mapped Thumb, and BE8 swapping turns
// them little-endian when they are written out.
void store_thumb16(zaf_file *output, uint32_t value, unsigned char *at) { output->target->write_16(value, at); }
void store_thumb32(zaf_file *output, uint32_t insn, unsigned char *at) {
  elf32_arm_store_thumb2_insn(0, output, insn, at);
}

// A code section the scans look at.
bool scannable(zaf_sect *section, const char *veneer_section) {
  // The Cortex-A8 scan passes a null veneer_section and so skips no section by name. The other
  // scans name their own veneer section, so that they do not record veneers for instructions that
  // already sit in one.
  const elf_sect_data *data = zaf_elf_section_data(section);
  if (!data || data->header.type != SHT_PROGBITS || !(data->header.flags & SHF_EXECINSTR)) return false;
  if ((section->flags & ZAF_SECT_EXCLUDE) || section->info_kind == 4 || elf_link_discarded_section(section))
    return false;
  if (veneer_section && section->name && strcmp(section->name, veneer_section) == 0) return false;
  return true;
}

// The section's contents, from the cache or read; *owned tells whether the
// caller frees them.
bool section_contents(zaf_file *input, zaf_sect *section, unsigned char **contents, bool *owned) {
  *owned = false;
  // Cached contents stay the section's property, so *owned remains false and the caller must not
  // free them.
  if (section->contents) {
    *contents = section->contents;
    return true;
  }
  // A successful read may still give a null pointer. *owned then stays false, and callers treat
  // the section as having nothing to scan.
  if (!zaf_malloc_and_get_section(input, section, contents)) return false;
  *owned = *contents != nullptr;
  return true;
}

// Runs scan(section, contents, start, end, ok) over the spans of one
// letter of each section of input that the scans look at (all but the
// named veneer section), its map sorted and its contents at hand; scan
// clears ok to stop.  False when contents cannot be read or a scan
// stopped.
template <typename Fn>
bool scan_sections(zaf_file *input, const char *veneer_section, char letter, Fn &&scan);

// Entries are appended in symbol-table order, which need not be address order. The scans sort just
// before they walk the spans, because a span runs from one entry to the next.
void sort_map(elf32_arm_sect_data *data) {
  if (data->map_count > 1)
    qsort(data->map, data->map_count, sizeof(elf32_arm_map_entry), elf32_arm_compare_map_entries);
}

template <typename Fn>
bool scan_sections(zaf_file *input, const char *veneer_section, char letter, Fn &&scan) {
  // Sections without a map are passed over: without mapping symbols there is no telling ARM code,
  // Thumb code and data apart.
  for (zaf_sect *section = input->sections; section; section = section->next) {
    elf32_arm_sect_data *data = arm_section_data(section);
    if (!scannable(section, veneer_section) || !data->map || data->map_count == 0) continue;
    unsigned char *contents = nullptr;
    bool owned = false;
    if (!section_contents(input, section, &contents, &owned)) return false;
    if (!contents) continue;
    sort_map(data);
    bool ok = true;
    elf32_arm_for_each_map_span(data, section->size, letter, [&](uint64_t start, uint64_t end) {
      // The span walk has no early exit here, so after a failure the remaining spans are visited
      // but not scanned. The contents are then freed once, after the walk, on both outcomes.
      if (ok) scan(section, contents, start, end, ok);
    });
    if (owned) free(contents);
    if (!ok) return false;
  }
  return true;
}

// Adds a forced-local function symbol of the glue owner or an input.
bool add_local_function(zaf_link_params *params, zaf_file *owner, const char *name, zaf_sect *section,
                        uint64_t value) {
  // Veneer names are built from a running number, so an existing symbol of that name means the
  // count and the symbol table disagree. The symbol is then not redefined, and the failure stops
  // the scan.
  if (zaf_link_sym_find(params->symtab, name, false, false, false)) {
    ZAF_ASSERT(false);
    return false;
  }
  return elf32_arm_add_hidden_function(params, owner, name, ZAF_SYM_LOCAL, section, value) != nullptr;
}

// The "$a" or "$t" symbol and map entry of a veneer section's first veneer.
void mark_first_veneer(zaf_link_params *params, zaf_file *owner, zaf_sect *veneers, char letter) {
  // Called while the glue size is still 0, so the one entry at offset 0 covers the whole veneer
  // section: 'a' for VFP11 veneers, 't' for STM32L4XX ones.
  const char name[3] = {'$', letter, 0};
  zaf_link_sym *made = nullptr;
  (void)_zaf_generic_link_add_one_symbol(params, owner, name, ZAF_SYM_LOCAL, veneers, 0, nullptr, true, false, &made);
  elf32_arm_sect_data *data = arm_section_data(veneers);
  if (data->map) return;
  // Held in the owner's memory, as the inputs' maps are.
  auto *entry = static_cast<elf32_arm_map_entry *>(zaf_pool_alloc(owner, sizeof(elf32_arm_map_entry)));
  // Without memory the section simply stays without a map; the veneers themselves are still
  // recorded.
  if (!entry) return;
  *entry = {0, letter};
  data->map = entry;
  data->map_count = 1;
  // Capacity 0 together with a map marks storage that belongs to the file.
  // zaf_elf32_arm_release_mapping_maps drops such a map without freeing it.
  data->map_capacity = 0;
}

// ---- Records --------------------------------------------------------------------------------

template <typename Record>
Record *new_record(zaf_file *file, uint32_t kind, uint32_t value) {
  // Zeroed pool memory leaves next and partner null and is not freed record by record. The address
  // stays UNSET until resolve_records finds the matching symbol.
  auto *record = static_cast<Record *>(zaf_pool_alloc_zeroed(file, sizeof(Record)));
  if (!record) return nullptr;
  record->kind = kind;
  record->value = value;
  record->address = UNSET;
  return record;
}

// What one veneer of a scan records: a branch record in the scanned section
// and a veneer record in the veneer section, their symbols, and the sizes.
struct veneer_kind {
  // The symbol format must agree with the one the matching fix_veneer_locations function passes to
  // resolve_records, since the addresses are found again by name.
  const char *section_name;
  const char *symbol_format;  // "%x" of the veneer number
  char letter;
};
constexpr veneer_kind VFP11_VENEERS{VFP11_SECTION, "__vfp11_veneer_%x", 'a'};
constexpr veneer_kind STM32_VENEERS{STM32_SECTION, "__stm32l4xx_veneer_%x", 't'};

// Reserves one veneer for the instruction at position. It links a kind 0 record in the scanned
// section with a veneer record in the veneer section, names both ends with symbols and enlarges
// the veneer section. No code bytes change here; that waits until the output addresses are known.
template <typename Record>
bool record_veneer(zaf_link_params *params, elf32_arm_link_symtab *table, const veneer_kind &kind,
                   zaf_file *input, zaf_sect *section, uint64_t position, uint32_t insn, uint32_t veneer_kind_number,
                   int32_t *fix_count, uint64_t *glue_size, uint64_t veneer_size) {
  zaf_file *owner = table->glue_owner;
  zaf_sect *veneers = owner ? zaf_find_section(owner, kind.section_name) : nullptr;
  // Without a glue owner or veneer section nothing is recorded, yet true is returned, so the scan
  // goes on and the instruction stays where it is.
  if (!veneers) {
    ZAF_ASSERT(veneers != nullptr);
    return true;
  }
  // The count before it is raised numbers the veneer, so numbers start at 0. The third VFP11
  // veneer gets number 2, the symbol __vfp11_veneer_2 at offset 16 and the return symbol
  // __vfp11_veneer_2_r.
  const uint32_t number = static_cast<uint32_t>(*fix_count);
  // The value field differs by kind: the branch record keeps the original instruction, the veneer
  // record keeps the veneer number. Each side reads the other's value through partner.
  Record *branch = new_record<Record>(input, 0, insn);
  Record *veneer = new_record<Record>(owner, veneer_kind_number, number);
  if (!branch || !veneer) return false;
  branch->partner = veneer;
  veneer->partner = branch;
  elf32_arm_sect_link *data = elf32_arm_link_data(section);
  elf32_arm_sect_link *veneer_data = elf32_arm_link_data(veneers);
  if (!data || !veneer_data) return false;
  // The two record types hang on different list heads. New records go to the front, so a list runs
  // from the newest record to the oldest.
  if constexpr (std::is_same_v<Record, elf32_arm_vfp11_erratum>) {
    branch->next = data->vfp11_errata;
    data->vfp11_errata = branch;
    veneer->next = veneer_data->vfp11_errata;
    veneer_data->vfp11_errata = veneer;
  } else {
    branch->next = data->stm32l4xx_errata;
    data->stm32l4xx_errata = branch;
    veneer->next = veneer_data->stm32l4xx_errata;
    veneer_data->stm32l4xx_errata = veneer;
  }
  // The longest name takes 30 bytes: 19 for "__stm32l4xx_veneer_", up to 8 hex digits, "_r" and
  // the final null.
  char name[48];
  snprintf(name, sizeof name, kind.symbol_format, number);
  // The veneer symbol takes the glue size before it grows, which is the offset at which this
  // veneer starts.
  if (!add_local_function(params, owner, name, veneers, *glue_size)) return false;
  strcat(name, "_r");
  // The return symbol lies just after the moved 4-byte instruction. It belongs to the input, so it
  // moves with the scanned section when output addresses are given.
  if (!add_local_function(params, input, name, section, position + 4)) return false;
  if (*glue_size == 0) mark_first_veneer(params, owner, veneers, kind.letter);
  // The section size and the glue size must grow by the same amount, because the next veneer's
  // offset is taken from the glue size alone.
  veneers->size += veneer_size;
  *glue_size += veneer_size;
  ++*fix_count;
  return true;
}

// Code words and halfwords in a file's byte order.
uint32_t load32(const unsigned char *p, bool little) {
  // memcpy lets the word sit at any alignment. The bytes are swapped when the file's order differs
  // from the host's.
  uint32_t word;
  memcpy(&word, p, 4);
  return little == (std::endian::native == std::endian::little) ? word : __builtin_bswap32(word);
}
uint32_t load16(const unsigned char *p, bool little) {
  return little ? uint32_t{p[0]} | uint32_t{p[1]} << 8 : uint32_t{p[1]} | uint32_t{p[0]} << 8;
}
bool is_little(const zaf_file *file) { return file->target->data_byte_order == ZAF_ORDER_LITTLE; }

// Whether a scan runs for this input.
bool scan_wanted(zaf_file *input, zaf_link_params *params) {
  // A relocatable output is not scanned, nor are inputs that are already executables or shared
  // objects. The scans report success for them.
  return params && params->output_kind != ZAF_LINK_RELOCATABLE && is_arm_input(input) &&
         !(input->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
}

// ---- Thumb-2 encodings -------------------------------------------------------------------------

// B.W, BL or BLX (base) with a branch offset; the offset's bits 1-24.
uint32_t thumb_branch(uint32_t base, int64_t offset) {
  // J1 and J2 hold the inverted offset bits 23 and 22, each XORed with the sign. Offset 8 on base
  // 0xf0009000 gives s = 0, j1 = j2 = 1 and 0xf000b804; offset -4 gives s = 1, j1 = j2 = 1 and
  // 0xf7ffbffe, a branch to itself. The offset counts from the instruction's address plus 4, and
  // its range must be checked beforehand.
  const uint32_t bits = static_cast<uint32_t>(offset);
  const uint32_t s = (bits >> 24) & 1;
  const uint32_t j1 = ((~bits >> 23) & 1) ^ s;
  const uint32_t j2 = ((~bits >> 22) & 1) ^ s;
  return base | (s << 26) | (((bits >> 12) & 0x3ff) << 16) | (j1 << 13) | (j2 << 11) | ((bits >> 1) & 0x7ff);
}

// The encoding has 25 signed bits, so a branch reaches 16 MiB either way. Bit 0 is not stored.
bool thumb_branch_in_range(int64_t offset) { return offset >= -(int64_t{1} << 24) && offset <= (int64_t{1} << 24) - 1; }

uint32_t ldm(bool increment, bool write_back, uint32_t rn, uint32_t list) {
  return (increment ? 0xe8900000u : 0xe9100000u) | (write_back ? 0x00200000u : 0) | (rn << 16) | (list & 0xffff);
}
// The target register's top bit is stored apart from its lower three, in bit 7, so registers 8 to
// 15 work too.
uint32_t mov16(uint32_t rd, uint32_t rm) { return 0x4600 | ((rd >> 3) << 7) | (rm << 3) | (rd & 7); }
// The veneers subtract at most 128 (4 * 32 words). Values up to 255 fit the low eight bits and
// stand for themselves; larger ones would be read as a modified immediate with another meaning.
uint32_t sub_w(uint32_t rd, uint32_t rn, uint32_t v) {
  return 0xf1a00000u | (rd << 8) | (rn << 16) | ((v & 0x800) << 15) | ((v & 0x700) << 4) | (v & 0xff);
}

// The lowest register of list other than rn (-1: none).
int lowest_other(uint32_t list, uint32_t rn) {
  // The shift needs rn below 32; callers pass a 4-bit register field.
  list &= ~(1u << rn);
  return list ? std::countr_zero(list) : -1;
}

// The mask leaves out the write-back bit, so both forms match. It includes bit 13, so a load whose
// list names sp does not.
bool is_ldmia(uint32_t insn) { return (insn & 0xffd02000) == 0xe8900000; }
bool is_ldmdb(uint32_t insn) { return (insn & 0xffd02000) == 0xe9100000; }
// Bit 8, the precision, and bits 21 to 24 are left open, so this matches single loads and other
// forms as well. Callers narrow it with vldm_puw.
bool is_vldm(uint32_t insn) { return (insn & 0xfe100e00) == 0xec100a00; }
// Packs bits 24, 23 and 21 (P, U, W) into one number: 2 is increment after, 3 the same with
// write-back, 5 decrement before with write-back.
uint32_t vldm_puw(uint32_t insn) { return ((insn >> 22) & 6) | ((insn >> 21) & 1); }

// Writes an STM32L4XX veneer at start (size bytes) for the saved load,
// returning to return_address; position addresses come from veneer_address.
struct veneer_writer {
  elf32_arm_link_symtab *table;
  zaf_file *output;
  unsigned char *start;
  unsigned char *at;
  unsigned char *end;
  uint64_t veneer_address;
  bool ok = true;

  // An instruction that does not fit is dropped whole and ok is cleared. The caller then discards
  // the buffer, so the writers need not test after each step.
  void put32(uint32_t insn) {
    if (end - at < 4) {
      ok = false;
      return;
    }
    store_thumb32(output, insn, at);
    at += 4;
  }
  void put16(uint32_t insn) {
    if (end - at < 2) {
      ok = false;
      return;
    }
    store_thumb16(output, insn, at);
    at += 2;
  }
  void branch_back(uint64_t return_address) {
    // Thumb code reads the program counter as the branch's own address plus 4, hence the 4 on top
    // of the bytes already written.
    const int64_t offset = static_cast<int64_t>(return_address - (veneer_address + (at - start) + 4));
    if (!thumb_branch_in_range(offset)) {
      ZAF_ASSERT(false);
      ok = false;
      return;
    }
    put32(thumb_branch(0xf0009000u, offset));
  }
};

// Splits an LDM of more than 8 registers into two loads with at most 7 each, choosing a base
// register that survives the first. LDMIA r0, {r0-r9} becomes MOV r7, r0; LDMIA r7!, {r0-r6};
// LDMIA r7, {r7-r9}; B.W back, which is 14 bytes.
void write_ldm_veneer(veneer_writer &w, uint32_t insn, uint64_t back) {
  const bool increment = is_ldmia(insn);
  const uint32_t rn = (insn >> 16) & 0xf;
  const bool wb = (insn >> 21) & 1;
  const uint32_t list = insn & 0xffff;
  // The low half is r0 to r6, the high half r7 to r12, lr and pc. sp is left out of both, and the
  // test below rejects it.
  const uint32_t low = list & 0x7f, high = list & 0xdf80;
  const bool restore_pc = (list >> 15) & 1;
  const bool restore_rn = (list >> rn) & 1;
  const uint32_t n = static_cast<uint32_t>(std::popcount(list));
  // Loads this small come here when the scan moves every multiple load. They are copied unchanged;
  // a load that increments and ends in pc leaves the veneer by itself and needs no branch back.
  if (n <= 8) {
    w.put32(insn);
    if (!increment || !restore_pc) w.branch_back(back);
    return;
  }
  // Lists with sp, with both lr and pc, or with a written-back base that is also loaded have no
  // defined result, so no split is written for them.
  if ((list & (1u << 13)) || ((list & (1u << 14)) && restore_pc) || (wb && restore_rn)) {
    ZAF_ASSERT(false);
    w.ok = false;
    return;
  }
  // Finds a scratch base among registers the original load overwrites anyway, so no other register
  // is lost. It must come from the half loaded last, since the first load would otherwise
  // overwrite the base before it is used.
  auto pick = [&](uint32_t from) {
    const int r = lowest_other(from, rn);
    if (r < 0) w.ok = false;
    return static_cast<uint32_t>(r < 0 ? 0 : r);
  };
  if (increment) {
    if (wb) {
      // With write-back the first load leaves rn just where the second must start, and after both
      // rn holds its final value.
      w.put32(ldm(true, true, rn, low));
      w.put32(ldm(true, true, rn, high));
    } else {
      uint32_t ri = rn;
      // When rn is itself in the high half it can serve as the base, because only the last load
      // overwrites it. Otherwise a register of the high half takes its place, and rn keeps its
      // value or is loaded with the low half.
      if (!(high & (1u << rn))) {
        ri = pick(high);
        w.put16(mov16(ri, rn));
      }
      w.put32(ldm(true, true, ri, low));
      w.put32(ldm(true, false, ri, high));
    }
    if (!restore_pc) w.branch_back(back);
    return;
  }
  if (!wb && !restore_pc && !restore_rn) {
    // A decrementing load takes the high half first, since higher registers lie at higher
    // addresses. The scratch base therefore comes from the low half, which is loaded last.
    const uint32_t ri = pick(low);
    w.put16(mov16(ri, rn));
    w.put32(ldm(false, true, ri, high));
    w.put32(ldm(false, false, ri, low));
    w.branch_back(back);
  } else if (wb && !restore_pc) {
    w.put32(ldm(false, true, rn, high));
    w.put32(ldm(false, true, rn, low));
    w.branch_back(back);
  } else if (!wb && restore_pc && !restore_rn) {
    // pc has to be loaded last, but a decrementing split would load the high half first. The base
    // is moved down by 4 * n bytes instead, and both halves are loaded upwards.
    const uint32_t ri = pick(high);
    w.put32(sub_w(ri, rn, 4 * n));
    w.put32(ldm(true, true, ri, low));
    w.put32(ldm(true, false, ri, high));
  } else if (wb && restore_pc) {
    const uint32_t ri = pick(high);
    // rn gets its written-back value at once and is not touched again, as the loads run on the
    // copy in ri. Loading pc last ends the veneer.
    w.put32(sub_w(rn, rn, 4 * n));
    w.put16(mov16(ri, rn));
    w.put32(ldm(true, true, ri, low));
    w.put32(ldm(true, false, ri, high));
  } else if (!restore_pc) {  // not W, restore-rn
    uint32_t ri = rn;
    if (!(low & (1u << rn))) {
      ri = pick(low);
      w.put16(mov16(ri, rn));
    }
    w.put32(ldm(false, true, ri, high));
    w.put32(ldm(false, false, ri, low));
    w.branch_back(back);
  } else {  // not W, restore-pc, restore-rn
    // rn may be its own base when it sits in the high half, which is loaded last. Otherwise the
    // subtraction puts the start address in another register of that half.
    const uint32_t ri = (high & (1u << rn)) ? rn : pick(high);
    w.put32(sub_w(ri, rn, 4 * n));
    w.put32(ldm(true, true, ri, low));
    w.put32(ldm(true, false, ri, high));
  }
}

// Splits a VLDM into loads of at most 8 words, all with write-back, so that each starts where the
// one before ended. Twenty words with puw 2 give loads of 8, 8 and 4 words, a SUB of 80 that
// restores rn and the branch back: 20 bytes of the 24.
void write_vldm_veneer(veneer_writer &w, uint32_t insn, uint64_t back) {
  const uint32_t words = insn & 0xff;
  if (words <= 8) {
    w.put32(insn);
    w.branch_back(back);
    return;
  }
  const uint32_t puw = vldm_puw(insn);
  if ((puw != 2 && puw != 3 && puw != 5) || words > STM32_VLDM_MOST_WORDS) {
    ZAF_ASSERT(puw == 2 || puw == 3 || puw == 5);
    w.ok = false;
    return;
  }
  const bool dbl = (insn & 0xf00) == 0xb00;
  const uint32_t rn = (insn >> 16) & 0xf;
  const uint32_t vd = (insn >> 12) & 0xf, d = (insn >> 22) & 1;
  // The first register, numbered as the precision counts them.
  const uint32_t first = dbl ? (d << 4) | vd : (vd << 1) | d;
  // Rounded up, so the chunk with the highest index takes the remainder: 20 words make 3 chunks,
  // the last with 4 words.
  const uint32_t chunks = (words + 7) / 8;
  for (uint32_t c = 0; c < chunks; c++) {
    // A decrementing load takes the highest registers first.
    const uint32_t index = puw == 5 ? chunks - 1 - c : c;
    const uint32_t count = index + 1 == chunks ? words - 8 * index : 8;
    // Eight words are four double or eight single registers, so the first register advances by 4
    // or 8 from chunk to chunk.
    const uint32_t reg = first + (dbl ? 4 : 8) * index;
    // A double register stores its top bit in bit 22 and the rest in bits 12 to 15; a single
    // register stores its lowest bit in bit 22 instead.
    const uint32_t field = dbl ? ((reg & 0xf) << 12) | (((reg >> 4) & 1) << 22)
                               : (((reg >> 1) & 0xf) << 12) | ((reg & 1) << 22);
    const uint32_t base = puw == 5 ? (dbl ? 0xed300b00u : 0xed300a00u) : (dbl ? 0xec900b00u : 0xec900a00u) | 0x00200000u;
    w.put32(base | (rn << 16) | field | count);
  }
  // The original load left rn alone, but the split ones advanced it by 4 bytes a word. Subtracting
  // the total restores it.
  if (puw == 2) w.put32(sub_w(rn, rn, 4 * words));
  w.branch_back(back);
}

// Whether [offset, offset + length) lies inside size bytes.
bool inside(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

// Rewrites both ends of each VFP11 veneer in the section's bytes. A kind 0 record turns the
// hazardous instruction into a branch to the veneer; a kind 2 record fills the veneer with that
// instruction and a branch back. Both need the addresses set by resolve_records.
void write_vfp11_records(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section, unsigned char *contents) {
  const elf32_arm_sect_data *data = arm_section_data(section);
  const uint64_t base = output_address(section);
  for (const elf32_arm_vfp11_erratum *r = elf32_arm_link_fields(data).vfp11_errata; r; r = r->next) {
    const elf32_arm_vfp11_erratum *partner = r->partner;
    if (r->address == UNSET || !partner || partner->address == UNSET) continue;
    if (r->kind == 0) {
      // A branch record's address is its return point, 4 bytes after the instruction. ARM code
      // reads the program counter 8 bytes ahead, so the encoded distance is offset - 4, and the
      // limits are those of a 26-bit signed distance shifted by 4.
      const int64_t offset = static_cast<int64_t>(partner->address - r->address);
      if (offset < -0x1fffffc || offset > 0x2000003) {
        _zaf_report_error("%pB: error: VFP11 veneer out of range", output);
        table->erratum_failed = true;
      }
      const uint64_t at = r->address - 4 - base;
      if (!inside(at, 4, section->size)) continue;
      // The top four bits, the condition, are kept from the original instruction. When the
      // condition fails, the branch is not taken and execution continues, just as the original
      // would have been skipped.
      const uint32_t word = (r->value & 0xf0000000u) | 0x0a000000u | ((static_cast<uint32_t>(offset - 4) >> 2) & 0xffffff);
      output->target->write_32(word, contents + at);
    } else if (r->kind == 2) {
      const int64_t v = static_cast<int64_t>(partner->address - r->address);
      if (v < -0x1fffff4 || v > 0x200000b) {
        _zaf_report_error("%pB: error: VFP11 veneer out of range", output);
        table->erratum_failed = true;
      }
      const uint64_t at = r->address - base;
      if (!inside(at, VFP11_VENEER_SIZE, section->size)) continue;
      output->target->write_32(partner->value, contents + at);
      // The branch back sits 4 bytes into the veneer and reads the program counter as veneer + 12,
      // so 12 is taken from the distance.
      output->target->write_32(0xea000000u | ((static_cast<uint32_t>(v - 12) >> 2) & 0xffffff), contents + at + 4);
    } else {
      _zaf_internal_abort(__FILE_NAME__, __LINE__, "elf32_arm_write_section");
    }
  }
}

// The Thumb counterpart of write_vfp11_records. It branches to the veneer with B.W and builds the
// veneer from the load that the branch record kept.
void write_stm32_records(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section, unsigned char *contents) {
  const elf32_arm_sect_data *data = arm_section_data(section);
  const uint64_t base = output_address(section);
  for (const elf32_arm_stm32l4xx_erratum *r = elf32_arm_link_fields(data).stm32l4xx_errata; r; r = r->next) {
    const elf32_arm_stm32l4xx_erratum *partner = r->partner;
    if (r->address == UNSET || !partner || partner->address == UNSET) continue;
    if (r->kind == 0) {
      // The record's address is the instruction's address plus 4, which is exactly the program
      // counter a Thumb branch reads. The difference needs no correction.
      const int64_t offset = static_cast<int64_t>(partner->address - r->address);
      if (!thumb_branch_in_range(offset)) {
        const int64_t beyond = offset < 0 ? -(int64_t{1} << 24) - offset : offset - ((int64_t{1} << 24) - 1);
        _zaf_report_error(
            "%pB(%#lx): error: cannot create STM32L4XX veneer; jump out of range by %ld bytes; cannot encode "
            "branch instruction",
            output, static_cast<unsigned long>(r->address - 4), static_cast<long>(beyond));
        table->erratum_failed = true;
        continue;
      }
      const uint64_t at = r->address - 4 - base;
      if (!inside(at, 4, section->size)) continue;
      store_thumb32(output, thumb_branch(0xf0009000u, offset), contents + at);
    } else if (r->kind == 1) {
      const int64_t d = static_cast<int64_t>(partner->address - r->address);
      // A veneer placed far after its return point cannot branch back either.
      if (d - 4 > 0xffffff || d < -(int64_t{1} << 24) + 24) {
        _zaf_report_error("%pB: error: cannot create STM32L4XX veneer", output);
        table->erratum_failed = true;
        continue;
      }
      const uint32_t insn = partner->value;
      // The reserved size follows from the instruction just as it did in the scan. The two must
      // agree, or the veneers would overlap.
      const uint64_t size = is_vldm(insn) ? STM32_VLDM_VENEER_SIZE : STM32_LDM_VENEER_SIZE;
      const uint64_t at = r->address - base;
      if (!inside(at, size, section->size)) continue;
      // Built aside, so that nothing lands past the reserved bytes.
      unsigned char veneer[STM32_VLDM_VENEER_SIZE] = {};
      veneer_writer w{table, output, veneer, veneer, veneer + size, r->address};
      if (is_vldm(insn))
        write_vldm_veneer(w, insn, partner->address);
      else if (is_ldmia(insn) || is_ldmdb(insn))
        write_ldm_veneer(w, insn, partner->address);
      else
        w.ok = false;
      if (!w.ok) continue;
      // Only the bytes after the last instruction are filled, so running past the end of a short
      // veneer hits an undefined instruction.
      elf32_arm_pad_with_udf(table, output, veneer, w.at, veneer + size);
      memcpy(contents + at, veneer, size);
    } else {
      _zaf_internal_abort(__FILE_NAME__, __LINE__, "elf32_arm_write_section");
    }
  }
}

}  // namespace

// ---- Maps ---------------------------------------------------------------------------------------

void elf32_arm_map_append(elf32_arm_sect_data *data, char type, uint64_t address) {
  // Once a map has been dropped, later entries are refused too. A section thus has a whole map or
  // none, and the scans never work from one with gaps.
  if (!data || (data->map_capacity == DROPPED_MAP && !data->map)) return;
  if (data->map_count == data->map_capacity || !data->map) {
    // A map held in its file's memory (capacity 0) moves to the heap.
    const bool in_file = data->map && data->map_capacity == 0;
    const uint32_t base = in_file ? data->map_count : data->map_capacity;
    // Heap maps double: 1, 2, 4, 8 entries. A result of 0 stands for a capacity too large to
    // double and is handled like a failed allocation.
    const uint32_t grown = !data->map ? 1 : base > UINT32_MAX / 4 ? 0 : base ? base * 2 : 1;
    void *bigger = nullptr;
    if (grown && in_file) {
      bigger = zaf_heap_alloc(sizeof(elf32_arm_map_entry) * grown);
      if (bigger) memcpy(bigger, data->map, sizeof(elf32_arm_map_entry) * data->map_count);
    } else if (grown) {
      bigger = zaf_heap_resize(data->map, sizeof(elf32_arm_map_entry) * grown);
    }
    // The old heap block is still allocated when growing fails, so it is freed here before the map
    // is given up.
    if (!bigger) {
      if (!in_file) free(data->map);
      data->map = nullptr;
      data->map_count = 0;
      data->map_capacity = DROPPED_MAP;
      return;
    }
    data->map = static_cast<elf32_arm_map_entry *>(bigger);
    data->map_capacity = grown;
  }
  data->map[data->map_count++] = {address, type};
}

// Puts every section back to having no map, which also lifts the dropped state, so that a map can
// be built afresh.
void zaf_elf32_arm_release_mapping_maps(zaf_file *input) {
  if (!is_arm_input(input)) return;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    elf32_arm_sect_data *data = arm_section_data(section);
    if (!data) continue;
    // Only a heap map is freed. Capacity 0 means the file's memory holds it, and a dropped map has
    // no storage.
    if (data->map_capacity != 0 && data->map_capacity != DROPPED_MAP) free(data->map);
    data->map = nullptr;
    data->map_count = data->map_capacity = 0;
    data->map_written = false;
  }
}

void zaf_elf32_arm_build_mapping_maps(zaf_file *input) {
  if (!is_arm_input(input) || (input->flags & ZAF_FILE_DYNAMIC)) return;
  // Starting from empty maps lets this run again for the same input without doubling entries.
  zaf_elf32_arm_release_mapping_maps(input);
  elf_file_data *elf = zaf_elf_data(input);
  const elf_shdr_rec *symtab = &elf->symtab_header;
  // In ELF the symbol table header's info field is the index of the first non-local symbol.
  // Mapping symbols are local, so reading that many symbols is enough.
  const uint64_t locals = symtab->info;
  if (locals == 0) return;
  elf_sym_rec *symbols = zaf_elf_get_elf_syms(input, symtab, locals, 0, nullptr, nullptr, nullptr);
  if (!symbols) return;
  for (uint64_t i = 0; i < locals; i++) {
    const elf_sym_rec &symbol = symbols[i];
    // The upper four bits of info are the binding, and 0 is local. An undefined symbol has section
    // index 0 and marks no code.
    if ((symbol.info >> 4) != 0 || symbol.shndx <= 0) continue;
    zaf_sect *section = zaf_elf_section_by_index(input, static_cast<uint32_t>(symbol.shndx));
    if (!section) continue;
    const char *name = zaf_elf_symbol_name(input, symtab, &symbol, nullptr);
    if (!name || !zaf_arm_special_name_test(name, ARM_SPECIAL_MAPPING)) continue;
    // The character after the '$' is the span's letter, and the symbol's value becomes the span's
    // start within the section.
    elf32_arm_map_append(arm_section_data(section), name[1], symbol.value);
  }
  free(symbols);
  elf32_arm_hold_maps_in_file(input);
}

// Copies each heap map into memory that lives as long as the file, cut to its exact count, and
// frees the heap block. Maps already held there are skipped, so calling this again does no harm.
void elf32_arm_hold_maps_in_file(zaf_file *file) {
  if (!is_arm_input(file)) return;
  for (zaf_sect *section = file->sections; section; section = section->next) {
    elf32_arm_sect_data *data = arm_section_data(section);
    if (!data || !data->map || data->map_capacity == 0) continue;
    const size_t bytes = sizeof(elf32_arm_map_entry) * data->map_count;
    void *kept = zaf_pool_alloc(file, bytes);
    if (kept) memcpy(kept, data->map, bytes);
    free(data->map);
    data->map = static_cast<elf32_arm_map_entry *>(kept);
    // When the copy fails the heap map is gone as well, so the section is marked as having a
    // dropped map rather than an empty one.
    if (!kept) data->map_count = 0;
    data->map_capacity = kept ? 0 : DROPPED_MAP;
  }
}

// ---- Fix settings ---------------------------------------------------------------------------------

void zaf_elf32_arm_pick_cortex_a8_fix(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  // Only the value -1 is decided here; a setting of 0 or 1 made earlier stands.
  if (!table || !output || table->fix_cortex_a8 != -1) return;
  const uint32_t arch = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH);
  const uint32_t profile = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH_PROFILE);
  table->fix_cortex_a8 = arch == 10 && (profile == 'A' || profile == 0) ? 1 : 0;
}

// Turns the default setting into "none" for every architecture, and keeps a scalar or vector
// choice even where it warns. It has to run before the VFP11 scan, which asserts that the default
// is gone.
void zaf_elf32_arm_pick_vfp11_fix(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output) return;
  const uint32_t arch = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH);
  if (arch >= 10) {
    if (table->vfp11_fix == VFP11_DEFAULT || table->vfp11_fix == VFP11_NONE)
      table->vfp11_fix = VFP11_NONE;
    else
      _zaf_report_error("%pB: warning: selected VFP11 erratum workaround is not necessary for target architecture",
                        output);
  } else if (table->vfp11_fix == VFP11_DEFAULT) {
    table->vfp11_fix = VFP11_NONE;
  }
}

// Only warns; the setting is left as chosen, so the scan still runs for an output that does not
// need it.
void zaf_elf32_arm_pick_stm32l4xx_fix(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !output) return;
  const uint32_t arch = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH);
  const uint32_t profile = zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH_PROFILE);
  if (!(arch == 13 && profile == 'M') && table->stm32l4xx_fix != STM32_NONE)
    _zaf_report_error("%pB: warning: selected STM32L4XX erratum workaround is not necessary for target architecture",
                      output);
}

// ---- VFP11 ----------------------------------------------------------------------------------------

namespace {

// Single register (field << 1) | bit; double (field | bit << 4) + 32.
constexpr int vfp_reg(bool dbl, uint32_t insn, int field_shift, int bit) {
  // Single register 5 is stored as field 2 with extra bit 1, and double register 5 as field 5 with
  // extra bit 0. They give 5 and 37, so the two kinds never share a number.
  const uint32_t field = (insn >> field_shift) & 0xf;
  const uint32_t extra = (insn >> bit) & 1;
  return dbl ? static_cast<int>((field | (extra << 4)) + 32) : static_cast<int>((field << 1) | extra);
}

// The mask bits of a register: bit r for single register r, bits 2k and
// 2k + 1 for double register 32 + k, none from 48 on.
constexpr uint32_t vfp_reg_bits(int reg) {
  // Double register 5 (37) covers bits 10 and 11, the same bits as single registers 10 and 11. A
  // plain AND therefore finds overlaps between the two precisions.
  return reg < 32 ? 1u << reg : reg < 48 ? 3u << (2 * (reg - 32)) : 0;
}

// vfp_reg_bits(vfp_reg(...)) without the register number.
constexpr uint32_t vfp_bits(bool dbl, uint32_t insn, int field_shift, int bit) {
  const uint32_t field = (insn >> field_shift) & 0xf;
  const uint32_t extra = (insn >> bit) & 1;
  // For a double register with the extra bit set, 3 is shifted out to 0. Registers 16 and up thus
  // have no mask bits, as in vfp_reg_bits.
  return dbl ? (3u >> (2 * extra)) << (2 * field) : 1u << (2 * field + extra);
}

// Bits lo to hi - 1 (none when hi <= lo); hi at most 32.
constexpr uint32_t bit_range(uint32_t lo, uint32_t hi) {
  // Worked out in 64 bits, because hi may be 32 and shifting a 32-bit value that far is undefined.
  return hi > lo ? static_cast<uint32_t>((uint64_t{1} << hi) - (uint64_t{1} << lo)) : 0;
}

// What one instruction means to the VFP11 scan: its pipe, the registers it
// writes (as mask bits) and, when it sets them, its input registers, as a
// list and as mask bits; an instruction that does not set them leaves the
// last ones in force.
struct vfp11_decoded {
  // Stays in force for a word that no pattern matches, so the scan takes it as no hazard.
  int pipe = ARM_VFP11_BAD;
  uint32_t writes = 0;
  bool sets_inputs = false;
  int count = 0;
  int regs[3] = {};
  uint32_t inputs = 0;
};

// d with the input registers regs (listed when Regs), whose mask bits are
// bits.
template <bool Regs>
[[gnu::always_inline]] constexpr vfp11_decoded vfp11_inputs_of(vfp11_decoded d, std::initializer_list<int> regs,
                                                             uint32_t bits) {
  d.sets_inputs = true;
  d.inputs = bits;
  if constexpr (Regs) {
    d.count = 0;
    for (int reg : regs) d.regs[d.count++] = reg;
  }
  return d;
}

// Whether a word is a VFP data-processing instruction: only these start a
// hazard.
constexpr bool vfp_data_processing(uint32_t insn) { return (insn & 0x0f000e10) == 0x0e000a00; }

// The decoding of insn; the input registers are listed only when Regs.
template <bool Regs>
[[gnu::always_inline]] constexpr vfp11_decoded vfp11_decode(uint32_t insn) {
  // Tries data processing, two-register transfer, load and single-register transfer in turn. Loads
  // and transfers leave sets_inputs false, since they can only complete a hazard and never start
  // one.
  vfp11_decoded d;
  const bool dbl = (insn & 0xf00) == 0xb00;
  const int fd = vfp_reg(dbl, insn, 12, 22);
  const uint32_t fd_bits = vfp_bits(dbl, insn, 12, 22);
  if (vfp_data_processing(insn)) {
    const int fn = vfp_reg(dbl, insn, 16, 7);
    const int fm = vfp_reg(dbl, insn, 0, 5);
    const uint32_t fn_bits = vfp_bits(dbl, insn, 16, 7);
    const uint32_t fm_bits = vfp_bits(dbl, insn, 0, 5);
    // Gathers the opcode from bits 23, 21, 20 and 6. Values 0 to 3 are the multiply-accumulate
    // forms, 8 is divide, and 15 leads to the extended opcodes below.
    const uint32_t pqrs = ((insn >> 20) & 8) | ((insn >> 19) & 4) | ((insn >> 19) & 2) | ((insn >> 6) & 1);
    if (pqrs <= 8) {
      // Multiply-accumulate forms also read Fd; divide goes down the
      // divide and square root pipe.
      d.pipe = pqrs == 8 ? ARM_VFP11_DS : ARM_VFP11_FMAC;
      d.writes = fd_bits;
      return pqrs <= 3 ? vfp11_inputs_of<Regs>(d, {fd, fn, fm}, fd_bits | fn_bits | fm_bits)
                       : vfp11_inputs_of<Regs>(d, {fn, fm}, fn_bits | fm_bits);
    }
    if (pqrs != 15) return d;
    // The extended opcode is made of the Fn field and bit 7, as these instructions have no Fn
    // operand.
    switch (((insn >> 15) & 0x1e) | ((insn >> 7) & 1)) {
      case 0: case 1: case 2: case 8: case 9: case 10: case 11: case 16: case 17: case 24: case 25: case 26:
      case 27:
        d.pipe = ARM_VFP11_FMAC;
        // An empty input set is recorded on purpose: it replaces the earlier one, so no later
        // write can clash with this instruction.
        return vfp11_inputs_of<Regs>(d, {}, 0);
      case 3:  // square root
        d.pipe = ARM_VFP11_DS;
        d.writes = fd_bits;
        return d;
      case 15:  // conversion
        d.pipe = ARM_VFP11_FMAC;
        d.writes = fd_bits;
        // Only the form with bit 8 set counts its source as an input; the other clears the set.
        return (insn & 0x100) ? vfp11_inputs_of<Regs>(d, {fm}, fm_bits) : vfp11_inputs_of<Regs>(d, {}, 0);
      default:
        return d;
    }
  }
  if ((insn & 0x0fe00ed0) == 0x0c400a10) {  // two-register transfer
    d.pipe = ARM_VFP11_LS;
    const int fm = vfp_reg(dbl, insn, 0, 5);
    // With bit 20 clear the transfer goes to the VFP. The single form fills two registers in a
    // row, the double form one.
    if (!(insn & 0x00100000)) d.writes = vfp_reg_bits(fm) | (dbl ? 0 : vfp_reg_bits(fm + 1));
    return d;
  }
  if ((insn & 0x0e100e00) == 0x0c100a00) {  // load
    switch (((insn >> 22) & 6) | ((insn >> 21) & 1)) {
      case 2: case 3: case 5: {
        // Registers past the last of the bank are none.
        const uint32_t n = dbl ? (insn & 0xff) / 2 : insn & 0xff;
        const uint32_t first = static_cast<uint32_t>(dbl ? fd - 32 : fd);
        const uint32_t bank = dbl ? 16 : 32;
        // Cutting off at the bank's end keeps the shift in bit_range within its limit. Four
        // doubles from register 14 end at 16 and give bits 28 to 31.
        const uint32_t last = first + n < bank ? first + n : bank;
        d.writes = dbl ? bit_range(2 * first, 2 * last) : bit_range(first, last);
        d.pipe = ARM_VFP11_LS;
        return d;
      }
      case 4: case 6:
        d.writes = fd_bits;
        d.pipe = ARM_VFP11_LS;
        return d;
      default:  // 0 is no load of the VFP, 1 and 7 are not defined
        return d;
    }
  }
  if ((insn & 0x0f100e10) == 0x0e000a10) {  // single-register transfer
    const uint32_t opcode = (insn >> 21) & 7;
    // Both opcodes mark the full register, even when a double register gets only one of its
    // halves.
    if (opcode == 0 || opcode == 1) d.writes = vfp_bits(dbl, insn, 16, 7);
    d.pipe = ARM_VFP11_LS;
  }
  return d;
}

}  // namespace

// Adds the written registers to *mask without clearing it, so a caller can gather several
// instructions. regs needs room for three entries; regs and *count keep their old values when the
// instruction sets no inputs.
int zaf_arm_vfp11_insn_decode(uint32_t insn, uint32_t *mask, int *regs, int *count) {
  const vfp11_decoded d = vfp11_decode<true>(insn);
  *mask |= d.writes;
  if (d.sets_inputs) {
    for (int i = 0; i < d.count; i++) regs[i] = d.regs[i];
    *count = d.count;
  }
  return d.pipe;
}

namespace {

// Whether a word may be a VFP instruction: every pattern the decoder knows
// has bits 27-26 set and 11-9 of 0b101.
constexpr bool maybe_vfp(uint32_t insn) { return (insn & 0x0c000e00) == 0x0c000a00; }

// The VFP11 hazards of one ARM span.  A multiply or divide is tested
// against the next one (scalar) or two (vector) instructions: a hazard
// reports it (hazard(offset, word), false to stop) and the scan goes on
// after the instruction that showed it; otherwise the scan goes on after
// the multiply or divide.  inputs carries the input registers (mask bits)
// last taken up from span to span; a span that ends inside a window ends
// the scan of the span.  Where no window is open only a VFP
// data-processing word is decoded, so most words cost a load and a test;
// a data-processing word decoded in a window is not decoded again.
template <bool Little, bool Vector, typename Fn>
void vfp11_find_hazards(const unsigned char *contents, uint64_t start, uint64_t end, uint32_t &inputs,
                        Fn &&hazard) {
  // Also makes sure that end - 4 below cannot wrap around.
  if (end < start + 4) return;
  const uint64_t last = end - 4;
  uint64_t known_at = UINT64_MAX;
  vfp11_decoded known;
  for (uint64_t i = start; i <= last; i += 4) {
    const uint32_t insn = load32(contents + i, Little);
    if (!vfp_data_processing(insn)) [[likely]]
      continue;
    const vfp11_decoded d = i == known_at ? known : vfp11_decode<false>(insn);
    // An instruction that sets no inputs, such as a square root, is tested against the inputs
    // taken up before it.
    if (d.sets_inputs) inputs = d.inputs;
    if (d.pipe != ARM_VFP11_FMAC && d.pipe != ARM_VFP11_DS) continue;
    const uint64_t window = Vector ? 2 : 1;
    for (uint64_t k = 1; k <= window; k++) {
      const uint64_t at = i + 4 * k;
      if (at > last) return;
      const uint32_t word = load32(contents + at, Little);
      // A word that is not a VFP instruction still uses up one place of the window; it only cannot
      // complete the hazard.
      if (!maybe_vfp(word)) continue;
      const vfp11_decoded next = vfp11_decode<false>(word);
      // A hazard is a later write to a register the earlier instruction still has to read. A
      // multiply-accumulate on single registers 0, 1 and 2 has inputs 0b111, so a following load
      // of register 1, which writes 0b010, overlaps.
      if (next.pipe != ARM_VFP11_BAD && (next.writes & inputs)) {
        if (!hazard(i, insn)) return;
        // The loop's own step then moves on to the word after the one that completed the hazard.
        i = at;
        break;
      }
      known_at = at;
      known = next;
    }
  }
}

}  // namespace

// Records a veneer for each hazard and returns false only when contents cannot be read or a record
// cannot be made. It sizes the veneer section, so it must run before addresses are given out.
bool zaf_elf32_arm_vfp11_erratum_scan(zaf_file *input, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !scan_wanted(input, params) || table->vfp11_fix == VFP11_NONE) return true;
  if (table->vfp11_fix == VFP11_DEFAULT) {
    ZAF_ASSERT(table->vfp11_fix != VFP11_DEFAULT);
    return true;
  }
  const bool vector = table->vfp11_fix == VFP11_VECTOR;
  const bool little = is_little(input);
  // The inputs of the last multiply or divide taken up; a square root
  // leaves them as they were.
  uint32_t inputs = 0;
  return scan_sections(input, VFP11_SECTION, 'a', [&](zaf_sect *section, const unsigned char *contents,
                                                      uint64_t start, uint64_t end, bool &ok) {
    const auto hazard = [&](uint64_t at, uint32_t insn) {
      // The veneer kind is 2, the number write_vfp11_records and resolve_records expect. A failure
      // is passed on through ok, and the span's scan stops.
      ok = record_veneer<elf32_arm_vfp11_erratum>(params, table, VFP11_VENEERS, input, section, at, insn, 2,
                                                  &table->num_vfp11_fixes, &table->vfp11_erratum_glue_size,
                                                  VFP11_VENEER_SIZE);
      return ok;
    };
    // One loop for each byte order and mode, so that words load plainly.
    if (little && vector)
      vfp11_find_hazards<true, true>(contents, start, end, inputs, hazard);
    else if (little)
      vfp11_find_hazards<true, false>(contents, start, end, inputs, hazard);
    else if (vector)
      vfp11_find_hazards<false, true>(contents, start, end, inputs, hazard);
    else
      vfp11_find_hazards<false, false>(contents, start, end, inputs, hazard);
  });
}

// ---- STM32L4XX ------------------------------------------------------------------------------------

bool zaf_elf32_arm_stm32l4xx_hazard_scan(zaf_file *input, zaf_link_params *params) {
  // Steps through Thumb code one instruction at a time, because an instruction's length shows only
  // in its first halfword. Meanwhile it tracks IT blocks, since a load inside one cannot always be
  // replaced by a branch.
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return false;
  if (!scan_wanted(input, params) || table->stm32l4xx_fix == STM32_NONE) return true;
  const bool little = is_little(input);
  return scan_sections(input, STM32_SECTION, 't', [&](zaf_sect *section, const unsigned char *contents,
                                                      uint64_t start, uint64_t end, bool &ok) {
    int it_remaining = 0;
    for (uint64_t i = start; ok && i + 2 <= end;) {
      const uint32_t hw = load16(contents + i, little);
      // A first halfword starting with 0b111 begins a 32-bit instruction, except for 0b11100,
      // which is the 16-bit branch.
      const bool wide = (hw & 0xe000) == 0xe000 && (hw & 0x1800) != 0;
      if (wide && i + 4 > end) break;
      const uint32_t insn = wide ? (hw << 16) | load16(contents + i + 2, little) : hw;
      bool not_last_in_it = false;
      if (it_remaining > 0) {
        // Every instruction after the IT counts one down. The load is the block's last when the
        // count reaches 0 with it.
        it_remaining--;
        not_last_in_it = it_remaining != 0;
      }
      if (wide) {
        const bool ldm_form = is_ldmia(insn) || is_ldmdb(insn);
        const uint32_t puw = vldm_puw(insn);
        const bool vldm_form = is_vldm(insn) && (puw == 2 || puw == 3 || puw == 5);
        if (ldm_form || vldm_form) {
          // An LDM names its registers in a bit list, whereas a VLDM gives its word count directly
          // in the low byte.
          const uint32_t words = ldm_form ? static_cast<uint32_t>(std::popcount(insn & 0xffff)) : insn & 0xff;
          const bool wanted = table->stm32l4xx_fix == STM32_ALL ? true : words > 8;
          // A VLDM loads at most 32 words: a larger count is no load to move.
          if (wanted && !(vldm_form && words > STM32_VLDM_MOST_WORDS)) {
            // Thumb allows a branch inside an IT block only as its last instruction, so an earlier
            // load cannot be replaced. The link is marked as failed, but the scan goes on and
            // reports further cases.
            if (not_last_in_it) {
              _zaf_report_error(
                  "%pB(%pA+%#x): error: multiple load detected in non-last IT block instruction: STM32L4XX veneer "
                  "cannot be generated; use vexcc option -mrestrict-it to generate only one instruction per IT "
                  "block",
                  input, section, static_cast<unsigned>(i));
              table->erratum_failed = true;
            } else {
              ok = record_veneer<elf32_arm_stm32l4xx_erratum>(
                  params, table, STM32_VENEERS, input, section, i, insn, 1, &table->num_stm32l4xx_fixes,
                  &table->stm32l4xx_erratum_glue_size, vldm_form ? STM32_VLDM_VENEER_SIZE : STM32_LDM_VENEER_SIZE);
            }
          }
        }
        i += 4;
        continue;
      }
      if ((hw & 0xff00) == 0xbf00 && (hw & 0xf) != 0)
        it_remaining = 4 - std::countr_zero(hw & 0xf);
      i += 2;
    }
  });
}

// ---- Veneer addresses -----------------------------------------------------------------------------

namespace {

// The output address of a defined symbol, or UNSET.
uint64_t symbol_address(zaf_link_params *params, const char *name) {
  // Needs the final layout: the result is built from the output section's address, the section's
  // offset in it and the symbol's value.
  auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, name, false, false, true));
  if (!entry || !elf_link_is_defined(entry) || !entry->u.def.section || !entry->u.def.section->output_section ||
      entry->u.def.section->output_section == &zaf_abs_section)
    return UNSET;
  return output_address(entry->u.def.section) + entry->u.def.value;
}

template <typename Record>
void resolve_records(zaf_file *input, zaf_link_params *params, const char *kind_text,
                     const char *format, uint32_t veneer_kind_number, Record *(*list)(elf32_arm_sect_data *)) {
  // Each record fills in its partner's address, not its own. Records of the scanned input give the
  // veneers' addresses, and those in the veneer section give the return points, so this must run
  // for the glue owner as well as for the inputs before anything is written.
  for (zaf_sect *section = input->sections; section; section = section->next) {
    elf32_arm_sect_data *data = arm_section_data(section);
    if (!data) continue;
    for (Record *r = list(data); r; r = r->next) {
      Record *partner = r->partner;
      if (!partner) continue;
      char name[48];
      // A branch record's value is an instruction, so the number comes from the veneer record on
      // the other side.
      const uint32_t number = r->kind == 0 ? partner->value : r->value;
      snprintf(name, sizeof name, format, number);
      if (r->kind == veneer_kind_number) strcat(name, "_r");
      else if (r->kind != 0) ZAF_INTERNAL_ERROR();
      const uint64_t address = symbol_address(params, name);
      if (address == UNSET) {
        // The partner stays UNSET, and the writers then skip both records of the pair.
        _zaf_report_error("%pB: unable to find %s veneer `%s'", input, kind_text, name);
        continue;
      }
      partner->address = address;
    }
  }
}

}  // namespace

void zaf_elf32_arm_vfp11_fix_veneer_locations(zaf_file *input, zaf_link_params *params) {
  if (!params || params->output_kind == ZAF_LINK_RELOCATABLE || !is_arm_input(input) || !elf32_arm_link_table(params))
    return;
  resolve_records<elf32_arm_vfp11_erratum>(input, params, "VFP11",
                                           "__vfp11_veneer_%x", 2,
                                           [](elf32_arm_sect_data *d) { return elf32_arm_link_fields(d).vfp11_errata; });
}

void zaf_elf32_arm_stm32l4xx_fix_veneer_locations(zaf_file *input, zaf_link_params *params) {
  if (!params || params->output_kind == ZAF_LINK_RELOCATABLE || !is_arm_input(input) || !elf32_arm_link_table(params))
    return;
  resolve_records<elf32_arm_stm32l4xx_erratum>(input, params, "STM32L4XX",
                                               "__stm32l4xx_veneer_%x", 1,
                                               [](elf32_arm_sect_data *d) { return elf32_arm_link_fields(d).stm32l4xx_errata; });
}

// ---- Writing --------------------------------------------------------------------------------------

void elf32_arm_pad_with_udf(elf32_arm_link_symtab *, zaf_file *output, unsigned char *start,
                            unsigned char *position, unsigned char *end) {
  if (!output || !start || position < start || end < position) return;
  // After an odd number of 16-bit instructions one 16-bit UDF restores 4-byte steps. A 14-byte
  // veneer in 16 bytes needs just this one.
  if ((position - start) % 4 == 2 && end - position >= 2) {
    store_thumb16(output, 0xde00, position);
    position += 2;
  }
  while (end - position >= 4) {
    store_thumb16(output, 0xf7f0, position);
    store_thumb16(output, 0xa000, position + 2);
    position += 4;
  }
}

// Called for each stub in the table; it rewrites the branch when the stub is an A8 one for the
// section being written. Stubs of other kinds or sections return true untouched.
bool elf32_arm_redirect_a8_branch_cb(zaf_strhash_entry *entry, void *data) {
  auto *stub = static_cast<elf32_arm_stub_entry *>(entry);
  auto *context = static_cast<elf32_arm_a8_write_context *>(data);
  const uint32_t kind = stub->stub_kind;
  // The range test relies on the A8 stub kinds having neighbouring numbers, with the conditional
  // branch first and BLX last.
  if (kind < ARM_STUB_A8_COND_BRANCH || kind > ARM_STUB_A8_BLX || stub->target_section != context->section)
    return true;
  zaf_sect *section = context->section;
  zaf_file *file = section->owner;
  if (!stub->stub_section || stub->stub_offset == UNSET) return true;
  uint64_t branch = output_address(section) + stub->source_value;
  // BLX switches to ARM code and counts from a word-aligned program counter, so the branch address
  // is rounded down before the distance is taken.
  if (kind == ARM_STUB_A8_BLX) branch &= ~uint64_t{3};
  const uint64_t veneer = output_address(stub->stub_section) + stub->stub_offset;
  // The erratum concerns a branch that straddles two pages and whose target lies in the first of
  // them. A stub in that page would leave the hazard in place.
  if ((branch & ~uint64_t{0xfff}) == (veneer & ~uint64_t{0xfff})) {
    _zaf_report_error("%pB: error: Cortex-A8 erratum stub is allocated in unsafe location", file);
    if (context->table) context->table->erratum_failed = true;
    return false;
  }
  const int64_t offset = static_cast<int64_t>(veneer - branch - 4);
  if (offset < -16777216 || offset > 16777214) {
    _zaf_report_error("%pB: error: Cortex-A8 erratum stub out of range (input file too large)", file);
    if (context->table) context->table->erratum_failed = true;
    return false;
  }
  // A conditional branch becomes a plain B.W here, so its condition is no longer in this place and
  // has to be tested in the stub.
  const uint32_t base = kind == ARM_STUB_A8_BL ? 0xf000d000u : kind == ARM_STUB_A8_BLX ? 0xf000c000u : 0xf0009000u;
  const uint32_t insn = thumb_branch(base, offset);
  if (!inside(stub->source_value, 4, section->size) || !context->contents) return true;
  unsigned char *at = context->contents + stub->source_value;
  // The halfword with the upper bits comes first in memory, whatever the byte order within each
  // halfword.
  file->target->write_16(insn >> 16, at);
  file->target->write_16(insn & 0xffff, at + 2);
  return true;
}

void elf32_arm_write_erratum_records(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section,
                                     unsigned char *contents) {
  if (!table || !output || !section || !contents || !zaf_elf_section_data(section)) return;
  // The section data is read as ARM data below, which holds only for ARM files and the glue owner.
  if (is_arm_input(section->owner) || section->owner == table->glue_owner) {
    write_vfp11_records(output, table, section, contents);
    write_stm32_records(output, table, section, contents);
  }
}

void elf32_arm_redirect_a8_branches(zaf_file *output, elf32_arm_link_symtab *table, zaf_sect *section,
                                    unsigned char *contents) {
  if (!table || !output || !section || !contents || table->fix_cortex_a8 != -1) return;
  elf32_arm_a8_write_context context{output, section, contents, table};
  zaf_strhash_walk(&table->stub_table, elf32_arm_redirect_a8_branch_cb, &context);
}

// ---- Cortex-A8 -------------------------------------------------------------------------------------

namespace {

// Accepts the three long forms, B.W, BL and BLX, and the conditional branch. The last is reported
// apart because its offset is laid out differently and has only 21 bits.
bool is_a8_branch(uint32_t insn, bool *conditional) {
  *conditional = false;
  if ((insn & 0xf800d000) == 0xf0009000 || (insn & 0xf800d000) == 0xf000d000 || (insn & 0xf800d000) == 0xf000c000)
    return true;
  if ((insn & 0xf800d000) == 0xf0008000 && (insn & 0x07f00000) != 0x03800000) {
    *conditional = true;
    return true;
  }
  return false;
}

int64_t sign_extend(uint64_t value, int bits) {
  // Flipping the sign bit and subtracting it again extends the sign without a branch: 0x1ffffe in
  // 21 bits becomes 0x0ffffe, less 0x100000 is -2. The value must have no bits above the given
  // width.
  const uint64_t sign = uint64_t{1} << (bits - 1);
  return static_cast<int64_t>((value ^ sign) - sign);
}

// A binary search for the first entry at address or above it, so the candidates must be sorted by
// ascending address. An empty list gives null.
const elf32_arm_a8_branch *find_candidate(const elf32_arm_a8_branch *candidates, uint32_t count, uint64_t address) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (candidates[mid].address < address)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < count && candidates[lo].address == address ? &candidates[lo] : nullptr;
}

}  // namespace

bool elf32_arm_cortex_a8_scan(zaf_file *input, zaf_link_params *params, const elf32_arm_a8_branch *candidates,
                              uint32_t candidate_count, elf32_arm_a8_fix **fixes, uint32_t *fix_count,
                              uint32_t *fix_capacity, bool *changed) {
  // Looks for 32-bit branches whose halves lie in two 4 KiB pages and whose target is in the first
  // page, and adds an entry to *fixes for each. Layout may change when stubs are added, so it
  // works with slots kept from an earlier pass and tells through *changed when one no longer fits.
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !is_arm_input(input)) return true;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    elf32_arm_sect_data *data = arm_section_data(section);
    if (!scannable(section, nullptr) || !data->map || data->map_count == 0 || !section->output_section) continue;
    const uint64_t base = output_address(section);
    unsigned char *contents = nullptr;
    bool owned = false;
    bool read = false;
    sort_map(data);
    bool ok = true;
    elf32_arm_for_each_map_span(data, section->size, 't', [&](uint64_t start, uint64_t end) {
      // A span inside a single page cannot hold a straddling branch. Skipping it here also saves
      // reading the contents of most small sections.
      if (!ok || ((base + start) & ~uint64_t{0xfff}) == ((base + end - 1) & ~uint64_t{0xfff})) return;
      // The contents are fetched once for the section, at the first span that crosses a page, and
      // shared by its later spans.
      if (!read) {
        read = true;
        if (!section_contents(input, section, &contents, &owned)) {
          ok = false;
          return;
        }
      }
      if (!contents) return;
      bool last_was_32bit_non_branch = false;
      for (uint64_t i = start; ok && i + 2 <= end;) {
        const uint32_t hw = static_cast<uint32_t>(input->target->read_u16(contents + i));
        const bool wide = (hw & 0xe000) == 0xe000 && (hw & 0x1800) != 0;
        if (!wide) {
          last_was_32bit_non_branch = false;
          i += 2;
          continue;
        }
        if (i + 4 > end) break;
        const uint32_t insn = (hw << 16) | static_cast<uint32_t>(input->target->read_u16(contents + i + 2));
        bool conditional = false;
        const bool branch = is_a8_branch(insn, &conditional);
        const uint64_t address = base + i;
        // An instruction at ...ffe has its first halfword in one page and its second in the next.
        // The hazard also needs a 32-bit instruction that is no branch directly before it, so the
        // flag is cleared by 16-bit instructions.
        if (branch && last_was_32bit_non_branch && (address & 0xfff) == 0xffe) {
          // A candidate describes a branch with a relocation. For it the destination is taken from
          // there, because the offset bits in the input are not final.
          const elf32_arm_a8_branch *found = find_candidate(candidates, candidate_count, address);
          bool served = false, use_plt = false, force_arm = false, force_thumb = false;
          if (found) {
            // A branch that already goes to another stub or to Thumb-to-ARM glue will not reach
            // its target directly, so it needs no A8 stub.
            served = found->has_stub;
            if (found->name) {
              char glue[512];
              snprintf(glue, sizeof glue, "__%s_from_thumb", found->name);
              if (zaf_link_sym_find(params->symtab, glue, false, false, true)) served = true;
            }
            use_plt = table->plt && found->entry && found->entry->plt != -1;
            // A call may change between BL and BLX when it is relocated, so the scan has to settle
            // which form the final instruction will have.
            if (found->reloc_type == 10 /* R_ARM_THM_CALL */) {
              if (found->branch_type == ARM_BRANCH_ARM || use_plt)
                force_arm = true;
              else
                force_thumb = true;
            }
          }
          if (!served) {
            const uint32_t imm11 = insn & 0x7ff, j2 = (insn >> 11) & 1, j1 = (insn >> 13) & 1;
            const uint32_t imm6 = (insn >> 16) & 0x3f, imm10 = (insn >> 16) & 0x3ff, s = (insn >> 26) & 1;
            int64_t offset;
            uint32_t kind;
            if (conditional) {
              // The conditional form stores offset bits 18 and 19 directly in J1 and J2, without
              // the XOR used by the long forms.
              offset = sign_extend((imm11 << 1) | (imm6 << 12) | (j1 << 18) | (j2 << 19) | (s << 20), 21);
              kind = ARM_STUB_A8_COND_BRANCH;
            } else {
              // Undoes the inversion made by thumb_branch: offset bits 23 and 22 are the inverse
              // of J1 and J2 XORed with the sign.
              const uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
              offset = sign_extend((imm11 << 1) | (imm10 << 12) | (i2 << 22) | (i1 << 23) | (s << 24), 25);
              const uint32_t form = insn & 0xf800d000;
              kind = form == 0xf0009000 ? ARM_STUB_A8_BRANCH : form == 0xf000d000 ? ARM_STUB_A8_BL : ARM_STUB_A8_BLX;
              if (kind == ARM_STUB_A8_BLX) offset &= ~int64_t{3};
            }
            uint64_t pc = address + 4;
            if (kind == ARM_STUB_A8_BL && table->use_blx && force_arm) kind = ARM_STUB_A8_BLX;
            else if (kind == ARM_STUB_A8_BLX && force_thumb) kind = ARM_STUB_A8_BL;
            // Must follow the change of kind above, because only the final form decides whether
            // the program counter is rounded down.
            if (kind == ARM_STUB_A8_BLX) pc &= ~uint64_t{3};
            if (found) {
              offset = static_cast<int64_t>(found->destination - pc);
              // A Thumb branch to a PLT entry aims 4 bytes before the ARM entry; BLX goes to the
              // ARM entry itself.
              if (use_plt && kind != ARM_STUB_A8_BLX) offset -= 4;
            }
            const uint64_t target = pc + static_cast<uint64_t>(offset);
            // Only a target in the page of the first halfword is hazardous. For a branch at
            // 0x8ffe, a target of 0x8100 needs a stub and 0x9100 does not.
            if ((target & ~uint64_t{0xfff}) == (address & ~uint64_t{0xfff})) {
              if (*fix_count == *fix_capacity) {
                const uint32_t grown = *fix_capacity ? *fix_capacity * 2 : 10;
                // Capacities go 10, 20, 40; the comparison catches a doubling that wrapped around.
                // On failure *fixes still points to the old array, which stays with the caller.
                void *bigger = grown > *fix_capacity ? zaf_heap_resize(*fixes, sizeof(elf32_arm_a8_fix) * grown) : nullptr;
                if (!bigger) {
                  ok = false;
                  break;
                }
                // New room is zeroed: no earlier pass left anything there.
                memset(static_cast<elf32_arm_a8_fix *>(bigger) + *fix_capacity, 0,
                       sizeof(elf32_arm_a8_fix) * (grown - *fix_capacity));
                *fixes = static_cast<elf32_arm_a8_fix *>(bigger);
                *fix_capacity = grown;
              }
              elf32_arm_a8_fix &fix = (*fixes)[*fix_count];
              char *name = fix.stub_name;
              // The slot may carry a name from an earlier pass. It is kept when section and offset
              // are the same, so the stub keeps its identity; otherwise a new name is made. A slot
              // without a name leaves *changed alone, and the growth shows only in *fix_count.
              if (name && (fix.section != section || fix.offset != i)) {
                name = nullptr;
                *changed = true;
              }
              if (!name) {
                char text[40];
                // The name joins the section id and the branch's offset, so it is unique: id 0x2a
                // and offset 0xffe give "2a:ffe". It is stored in the stub table's own memory and
                // is not freed here.
                snprintf(text, sizeof text, "%x:%x", section->id, static_cast<unsigned>(i));
                const size_t length = strlen(text) + 1;
                name = static_cast<char *>(zaf_strhash_alloc(&table->stub_table, static_cast<uint32_t>(length)));
                if (!name) {
                  ok = false;
                  break;
                }
                memcpy(name, text, length);
              }
              fix.input = input;
              fix.section = section;
              fix.offset = i;
              // Kept relative to the scanned section's address. A target before the section wraps
              // around as unsigned and comes out right when the base is added again.
              fix.target_offset = target - base;
              fix.orig_insn = insn;
              fix.stub_name = name;
              fix.stub_kind = kind;
              fix.branch_type = kind == ARM_STUB_A8_BLX ? ARM_BRANCH_ARM : ARM_BRANCH_THUMB;
              ++*fix_count;
            }
          }
        }
        // Reached only by 32-bit instructions, so the flag means "32-bit and not a branch" for the
        // next one.
        last_was_32bit_non_branch = !branch;
        i += 4;
      }
    });
    if (owned) free(contents);
    if (!ok) return false;
  }
  return true;
}

// ARM symbols: the instruction set of a function kept as a branch type
// between the file's symbol records and the library's, mapping symbols of
// relocatable objects, the special '$' symbols, which symbols start
// functions, the symbol type written to an output, and the callers of
// inlined code.
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/link/elflink.h"

bool elf32_arm_read_symbol_record(const zaf_file *file, const elf32_ext_sym *src, const elf32_ext_shndx *shndx,
                                  elf_sym_rec *dst) {
  if (!zaf_elf32_symbol_in(file, src, shndx, dst)) return false;
  switch (elf_st_type(dst->info)) {
    case STT_FUNC:
    case STT_GNU_IFUNC:
      // EABI objects mark Thumb functions by bit 0 of the value.
      if (dst->value & 1) {
        dst->value &= ~uint64_t{1};
        arm_set_sym_branch_type(*dst, ARM_BRANCH_THUMB);
      } else {
        arm_set_sym_branch_type(*dst, ARM_BRANCH_ARM);
      }
      break;
    case STT_ARM_TFUNC:
      dst->info = elf_st_info(elf_st_bind(dst->info), STT_FUNC);
      arm_set_sym_branch_type(*dst, ARM_BRANCH_THUMB);
      break;
    case STT_SECTION: arm_set_sym_branch_type(*dst, ARM_BRANCH_LONG); break;
    default: arm_set_sym_branch_type(*dst, ARM_BRANCH_UNKNOWN); break;
  }
  return true;
}

void elf32_arm_write_symbol_record(const zaf_file *file, const elf_sym_rec *src, elf32_ext_sym *dst,
                                   elf32_ext_shndx *shndx) {
  if (arm_sym_branch_type(*src) != ARM_BRANCH_THUMB) {
    zaf_elf32_swap_symbol_out(file, src, dst, shndx);
    return;
  }
  elf_sym_rec thumb = *src;
  if (elf_st_type(thumb.info) != STT_GNU_IFUNC) thumb.info = elf_st_info(elf_st_bind(thumb.info), STT_FUNC);
  // An undefined symbol has no address to mark.
  if (thumb.shndx != static_cast<int32_t>(SHN_UNDEF)) thumb.value |= 1;
  zaf_elf32_swap_symbol_out(file, &thumb, dst, shndx);
}

void elf32_arm_mark_mapping_symbol(zaf_file *file, elf_sym_wrap *symbol) {
  if (file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC)) return;
  if (symbol->section == &zaf_abs_section) return;
  const char *name = symbol->name;
  if (!name || name[0] != '$') return;
  char kind = name[1];
  if (kind != 'a' && kind != 'd' && kind != 't' && kind != 'x') return;
  if (name[2] == '\0' || name[2] == '.') symbol->flags |= ZAF_SYM_KEEP;
}

bool elf32_arm_special_symbol_test(zaf_file *, zaf_sym *symbol) {
  return zaf_arm_special_name_test(symbol->name, ARM_SPECIAL_ANY);
}

uint64_t elf32_arm_probe_function_symbol(zaf_sym *symbol, zaf_sect *section, uint64_t *code_offset) {
  if (!elf_sym_may_start_code(symbol, section)) return 0;

  bool local = symbol->flags & ZAF_SYM_LOCAL;
  uint64_t size = 0;
  // Synthetic symbols are plain generic symbols without an ELF record.
  if (!(symbol->flags & ZAF_SYM_SYNTHETIC)) {
    const elf_sym_rec &sym = elf_symbol_of(symbol)->internal;
    switch (elf_st_type(sym.info)) {
      case STT_FUNC:
      case STT_ARM_TFUNC: size = sym.size; break;
      case STT_NOTYPE:
        size = sym.size;
        if (size != 0) break;
        // An untyped label counts as a function of size 1, unless it is a
        // hidden local one.
        if (!local) {
          *code_offset = symbol->value;
          return 1;
        }
        if (elf_st_visibility(sym.other) == STV_HIDDEN) return 0;
        break;
      default: return 0;
    }
  }

  if (local && zaf_arm_special_name_test(symbol->name, ARM_SPECIAL_ANY)) return 0;
  *code_offset = symbol->value;
  return size != 0 ? size : 1;
}

int elf32_arm_classify_symbol_type(const elf_sym_rec *symbol, int proposed) {
  switch (elf_st_type(symbol->info)) {
    case STT_ARM_TFUNC: return STT_ARM_TFUNC;
    case STT_ARM_16BIT:
      if (proposed != STT_OBJECT && proposed != STT_TLS) return STT_ARM_16BIT;
      return proposed;
    default: return proposed;
  }
}

bool elf32_arm_inliner_info(zaf_file *file, const char **file_name, const char **function, unsigned *line) {
  return _zaf_dwarf2_next_inline_caller(file, file_name, function, line, &zaf_elf_data(file)->dwarf2_state);
}

// ---- Mapping-symbol maps, garbage collection and FDPIC section symbols --------------------------

int elf32_arm_compare_map_entries(const void *a, const void *b) {
  const auto *x = static_cast<const elf32_arm_map_entry *>(a);
  const auto *y = static_cast<const elf32_arm_map_entry *>(b);
  if (x->address != y->address) return x->address < y->address ? -1 : 1;
  const auto tx = static_cast<signed char>(x->type), ty = static_cast<signed char>(y->type);
  return tx < ty ? -1 : tx > ty ? 1 : 0;
}

zaf_sect *elf32_arm_gc_mark_target(zaf_sect *section, zaf_link_params *params, elf_rel_rec *reloc,
                                   elf_link_sym *entry, elf_sym_rec *symbol) {
  // Virtual-table relocations against globals are bookkeeping for the
  // collector itself, not references.
  if (entry) {
    uint64_t type = reloc->info & 0xff;
    if (type == R_ARM_GNU_VTENTRY || type == R_ARM_GNU_VTINHERIT) return nullptr;
  }
  return _zaf_elf_gc_target_section(section, params, reloc, entry, symbol);
}

bool elf32_arm_fdpic_skip_dynsym_section(zaf_file *, zaf_link_params *, zaf_sect *section) {
  switch (zaf_elf_section_data(section)->header.type) {
    case SHT_NULL:
    case SHT_PROGBITS:
    case SHT_NOBITS: return false;
    default: return true;
  }
}

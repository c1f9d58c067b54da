// Interworking glue and ARMv4 BX veneers: the five glue sections of the
// glue owner, glue reserved while scanning relocations before allocation,
// their contents, the entries written on demand while relocations are
// applied, and ARM-to-Thumb export glue for exported Thumb functions.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Read by interworks for files whose EABI version, the top byte of the header flags, is below 4.
constexpr uint64_t EF_ARM_INTERWORK = 0x4;
constexpr uint32_t GLUE_FLAGS = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY | ZAF_SECT_CODE |
                                ZAF_SECT_READONLY | ZAF_SECT_LINKER_MADE;
// Two Thumb halfwords, then one ARM word. Writing, bounds checks and marks all step by this size.
constexpr uint64_t THUMB_TO_ARM_GLUE_SIZE = 8;
// Three ARM words, so each veneer offset is a multiple of 4 and leaves the low two bits of
// bx_glue_offset free for flags.
constexpr uint64_t BX_VENEER_SIZE = 12;
constexpr char NOT_FOUND[] = "unable to find %s glue '%s' for '%s'";

bool is_relocatable(const zaf_link_params *params) { return params->output_kind == ZAF_LINK_RELOCATABLE; }
bool is_pic(const zaf_link_params *params) { return (params->output_kind & 1) != 0; }

// A section without an output section counts from base 0, and a null section gives 0. Callers that
// write glue test for an output section first.
uint64_t output_address(const zaf_sect *section) {
  if (!section) return 0;
  return (section->output_section ? section->output_section->vma : 0) + section->output_offset;
}

// Null when the table, the owner or the section is absent, so callers test the result before they
// reserve or write.
zaf_sect *owner_section(const elf32_arm_link_symtab *table, const char *name) {
  return table && table->glue_owner ? zaf_find_section(table->glue_owner, name) : nullptr;
}

// Glue instructions are stored in the output's data order: the glue
// sections are mapped, and BE8 swapping turns their code little-endian
// when they are written out.
void store_code(const zaf_file *output, uint32_t word, unsigned char *at, unsigned width) {
  // Width 2 writes a Thumb halfword; any other width writes a 32-bit ARM word.
  if (width == 2)
    output->target->write_16(word, at);
  else
    output->target->write_32(word, at);
}

// Whether [offset, offset + length) lies in a glue section's contents,
// placed in the output.
bool writable(const zaf_sect *section, uint64_t offset, uint64_t length) {
  // The length is compared with the room left, so a huge offset or length cannot wrap. With size
  // 24, offset 16 and length 8 fit, but offset 20 leaves only 4 and is refused.
  return section && section->contents && section->output_section && offset <= section->size &&
         length <= section->size - offset;
}

// The bytes of an ARM-to-Thumb entry.
uint64_t arm_to_thumb_entry_size(const elf32_arm_link_symtab *table, const zaf_link_params *params) {
  // Reserving, writing and marking all ask here, so pic_veneer and use_blx must not change once
  // the first entry is reserved. A different size would shift every later entry away from its
  // symbol.
  if (is_pic(params) || table->pic_veneer) return 16;
  return table->use_blx ? 8 : 12;
}

// "__%s_from_arm" and the like, in a heap buffer the caller frees.
char *glue_name(const char *format, const char *name) {
  // The first snprintf only measures and the second fills the buffer. The result is null on a
  // format or allocation failure, and callers may free it without a test.
  const int length = snprintf(nullptr, 0, format, name);
  if (length < 0) return nullptr;
  char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
  if (text) snprintf(text, static_cast<size_t>(length) + 1, format, name);
  return text;
}

// The glue-not-found text for the caller's message.
void not_found(const char **message, const char *kind, const char *glue, const char *name) {
  // The text belongs to the thread and is overwritten by its next failed lookup, so a caller must
  // use it before then. Names too long for the buffer are cut.
  static thread_local char text[512];
  if (snprintf(text, sizeof text, NOT_FOUND, kind, glue ? glue : "", name ? name : "") < 0)
    *message = strerror(errno);
  else
    *message = text;
}

// A file whose code may be entered from the other instruction set.
bool interworks(const zaf_file *file) {
  // A null file, which is what a symbol without a section yields, counts as interworking, as do
  // linker-created and non-ELF files.
  if (!file) return true;
  if (file->flags & ZAF_FILE_LINKER_CREATED) return true;
  if (!elf_link_is_elf_file(file)) return true;
  const uint64_t flags = zaf_elf_data(const_cast<zaf_file *>(file))->header.flags;
  // From EABI version 4 on the flag is not needed: 0x05000000 passes by version alone, while
  // version 0 passes only with 0x4 set.
  return ((flags >> 24) & 0xff) >= 4 || (flags & EF_ARM_INTERWORK);
}

bool is_arm_input(const zaf_file *file) {
  return elf_link_is_elf_file(file) && zaf_elf_backend(file)->elf_target_id == ELF32_ARM_TARGET_ID;
}

// One section's R_ARM_PC24 calls to Thumb functions and R_ARM_V4BX
// instructions.
bool scan_section(zaf_file *input, zaf_link_params *params, elf32_arm_link_symtab *table, zaf_sect *section,
                  uint64_t local_count, uint64_t symbol_total) {
  // The records may be the section's cached ones or a fresh buffer. The end of the function frees
  // them only if they are not the cached ones.
  elf_rel_rec *relocs = zaf_elf_link_read_relocs(input, params, section, nullptr, nullptr, params->keep_memory);
  if (!relocs) return false;
  const elf_file_data *data = zaf_elf_data(input);
  const uint32_t per = zaf_elf_backend(input)->class_ops->relocs_per_ext_reloc;
  const uint64_t records = uint64_t{section->reloc_count} * (per ? per : 1);
  unsigned char *contents = nullptr;
  bool ok = true;
  for (uint64_t i = 0; ok && i < records; i++) {
    // ELF32 packs the type in the low byte and the symbol index above it: info 0x501 is type 1
    // against symbol 5.
    const uint32_t type = static_cast<uint32_t>(relocs[i].info & 0xff);
    const uint64_t index = relocs[i].info >> 8;
    if (type == R_ARM_PC24) {
      // The hash array holds globals only, so its index starts at the first non-local symbol. With
      // 10 locals, symbol 12 is entry 2. An index beyond the symbol table is skipped.
      if (index < local_count || !data->symbol_hashes) continue;
      if (index >= symbol_total) continue;
      elf_link_sym *entry = data->symbol_hashes[index - local_count];
      if (!entry) continue;
      // A symbol with a PLT entry gets no glue here.
      if (table->plt && entry->plt != -1) continue;
      if ((entry->target_byte & 3) != ARM_BRANCH_THUMB) continue;
      // Glue is found by name, so a second call to the same function reserves nothing more.
      if (!elf32_arm_note_arm_to_thumb_glue(params, entry)) ok = false;
    } else if (type == R_ARM_V4BX && table->fix_v4bx >= 2) {
      // Contents are fetched once, at the first BX that needs them, and the section's own copy is
      // preferred. A buffer read here is freed below.
      if (!contents && !(contents = section->contents) && !zaf_malloc_and_get_section(input, section, &contents)) {
        ok = false;
        break;
      }
      // The word must lie inside the section.
      const uint64_t at = relocs[i].offset;
      if (!contents || at > section->size || section->size - at < 4) continue;
      // The low four bits of a BX instruction name its register: 0xe12fff13 is BX r3.
      const uint32_t reg = static_cast<uint32_t>(input->target->read_u32(contents + at)) & 0xf;
      // BX PC gets no veneer, and bit 1 says this register already has one. All BX instructions on
      // a register share a single veneer.
      if (reg == 15 || (table->bx_glue_offset[reg] & 2)) continue;
      zaf_sect *v4bx = zaf_find_section(table->glue_owner, ".v4_bx");
      char name[16];
      snprintf(name, sizeof name, "__bx_r%u", reg);
      // A veneer symbol of another making leaves the register without a
      // veneer: its BX stays.
      if (!v4bx || zaf_link_sym_find(params->symtab, name, false, false, false)) {
        ZAF_ASSERT(false);
        continue;
      }
      // The symbol takes the total before it grows, which is where this veneer will start.
      if (!elf32_arm_add_hidden_function(params, table->glue_owner, name, ZAF_SYM_LOCAL, v4bx, table->bx_glue_size)) {
        ok = false;
        break;
      }
      // The section and the table's total grow together, because the allocation step asserts that
      // they are equal.
      v4bx->size += BX_VENEER_SIZE;
      // Bit 1 marks the slot as reserved and bit 0, still clear, as not yet written. The third
      // register to need a veneer gets 24 | 2 = 26.
      table->bx_glue_offset[reg] = table->bx_glue_size | 2;
      table->bx_glue_size += BX_VENEER_SIZE;
    }
  }
  // Only a buffer read by this function differs from the section's own pointer. If nothing was
  // read and the section holds nothing, both are null and nothing is freed.
  if (contents != section->contents) free(contents);
  if (relocs != zaf_elf_section_data(section)->link_relocs) free(relocs);
  return ok;
}

// Export glue of one entry: its ARM-to-Thumb glue aimed at the Thumb code.
struct export_walk {
  zaf_link_params *params;
  zaf_sect *glue;
};

}  // namespace

// ---- Sections and owner ----------------------------------------------------------------------

bool zaf_elf32_arm_create_glue_sections(zaf_file *file, zaf_link_params *params) {
  // A relocatable link makes no glue, so there is nothing to create and that counts as success.
  if (!params || is_relocatable(params)) return true;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!file) return false;
  static constexpr const char *names[] = {".glue_7", ".glue_7t", ".vfp11_veneer", ".v4_bx",
                                          ".text.stm32l4xx_veneer"};
  for (const char *name : names) {
    // This compares pointers, not text, so the STM32L4xx name must stay at index 4 of the list.
    // Its section is made only when that workaround is on.
    if (name == names[4] && (!table || table->stm32l4xx_fix == 0)) continue;
    // An existing section is kept, so a repeated call for the same file adds nothing.
    if (zaf_find_section(file, name)) continue;
    zaf_sect *section = zaf_new_section_always_flags(file, name, GLUE_FLAGS);
    if (!section) return false;
    // A power of 2 means 4-byte alignment. ARM words need it, and so does the BX PC that opens a
    // Thumb-to-ARM entry.
    section->align_power = 2;
    // No input relocation refers to these sections, so section garbage collection would drop them
    // without the keep flag and the mark.
    section->flags |= ZAF_SECT_KEEP;
    section->gc_mark = 1;
  }
  return true;
}

bool zaf_elf32_arm_choose_glue_owner(zaf_file *file, zaf_link_params *params) {
  if (!params || is_relocatable(params)) return true;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  // A shared library cannot own glue, since its sections are not copied into the output.
  if (!file || (file->flags & ZAF_FILE_DYNAMIC)) {
    ZAF_ASSERT(file && !(file->flags & ZAF_FILE_DYNAMIC));
    return false;
  }
  if (!table) return false;
  // The first file offered stays the owner; later offers succeed without changing it.
  if (!table->glue_owner) table->glue_owner = file;
  return true;
}

void zaf_elf32_arm_keep_veneer_output_sections(zaf_link_params *params) {
  if (!params || is_relocatable(params) || !params->output) return;
  if (zaf_sect *out = zaf_find_section(params->output, ".gnu.sgstubs")) out->flags |= ZAF_SECT_KEEP;
}

// ---- Reserving -------------------------------------------------------------------------------

elf_link_sym *elf32_arm_note_arm_to_thumb_glue(zaf_link_params *params, elf_link_sym *entry) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  zaf_sect *glue = owner_section(table, ".glue_7");
  if (!table || !glue || !entry) {
    ZAF_ASSERT(table && glue && entry);
    return nullptr;
  }
  char *name = glue_name("__%s_from_arm", entry->key);
  if (!name) return nullptr;
  elf_link_sym *found = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, name, false, false, true));
  if (!found) {
    // The value is the entry's offset plus 1. Bit 0 means the code is still to be written, and the
    // writer clears it. With 24 bytes reserved, the new symbol gets 25 and its entry starts at 24.
    found = elf32_arm_add_hidden_function(params, table->glue_owner, name, ZAF_SYM_GLOBAL, glue, glue->size + 1);
    if (found) {
      const uint64_t size = arm_to_thumb_entry_size(table, params);
      // Space is added only when the symbol was newly made, and after it has taken the old size as
      // its offset.
      glue->size += size;
      table->arm_glue_size += size;
    }
  }
  free(name);
  return found;
}

bool zaf_elf32_arm_scan_interworking_calls(zaf_file *input, zaf_link_params *params) {
  if (!params || is_relocatable(params)) return true;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || !input) {
    ZAF_ASSERT(table && input);
    return false;
  }
  // The entry size depends on use_blx, so this comes before any glue is reserved.
  elf32_arm_note_blx_from_arch(table, params->output);
  // BE8 keeps data big-endian and swaps only code on output, so little-endian input cannot be
  // used.
  if (table->byteswap_code && input->target->data_byte_order == ZAF_ORDER_LITTLE) {
    _zaf_report_error("%pB: BE8 images only valid in big-endian mode", input);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (!table->glue_owner) return true;
  if (!is_arm_input(input) || (input->flags & ZAF_FILE_DYNAMIC)) return true;
  const elf_shdr_rec &symbols = zaf_elf_data(input)->symtab_header;
  const elf_class_ops *ops = zaf_elf_backend(input)->class_ops;
  // With 160 bytes of 16-byte symbols the total is 10. An unknown symbol size gives 0, and then no
  // global is looked up.
  const uint64_t symbol_total = ops && ops->sym_size ? symbols.size / ops->sym_size : 0;
  // In an ELF symbol table header, info is the index of the first non-local symbol, which equals
  // the number of locals.
  const uint64_t local_count = symbols.info;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    if (!(section->flags & ZAF_SECT_RELOC) || section->reloc_count == 0 || (section->flags & ZAF_SECT_EXCLUDE) ||
        !(section->flags & ZAF_SECT_CONTENTS))
      continue;
    if (!scan_section(input, params, table, section, local_count, symbol_total)) return false;
  }
  return true;
}

// ---- Contents --------------------------------------------------------------------------------

void elf32_arm_alloc_glue_section(zaf_file *owner, uint64_t size, const char *name) {
  zaf_sect *section = owner ? zaf_find_section(owner, name) : nullptr;
  // An unused section is excluded from the output. The flush step tests the same flag and passes
  // over it.
  if (size == 0) {
    if (section) section->flags |= ZAF_SECT_EXCLUDE;
    return;
  }
  if (!section) {
    ZAF_ASSERT(owner && section);
    return;
  }
  ZAF_ASSERT(section->size == size);
  // Writers check their entries against the contents there are.
  section->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(owner, size));
}

// Run this after every input has been scanned: the contents are allocated at the totals reached so
// far, and writers refuse entries beyond them.
bool zaf_elf32_arm_alloc_glue_contents(zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  zaf_file *owner = table->glue_owner;
  elf32_arm_alloc_glue_section(owner, table->arm_glue_size, ".glue_7");
  elf32_arm_alloc_glue_section(owner, table->thumb_glue_size, ".glue_7t");
  elf32_arm_alloc_glue_section(owner, table->vfp11_erratum_glue_size, ".vfp11_veneer");
  elf32_arm_alloc_glue_section(owner, table->stm32l4xx_erratum_glue_size, ".text.stm32l4xx_veneer");
  elf32_arm_alloc_glue_section(owner, table->bx_glue_size, ".v4_bx");
  return true;
}

// ---- Writing ---------------------------------------------------------------------------------

elf_link_sym *elf32_arm_emit_arm_to_thumb_glue(zaf_link_params *params, const char *name, zaf_file *input,
                                               zaf_file *output, zaf_sect *sym_section, uint64_t value,
                                               zaf_sect *glue, const char **message) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  char *glue_text = glue_name("__%s_from_arm", name ? name : "");
  elf_link_sym *found = table && glue_text ? static_cast<elf_link_sym *>(
                                                 zaf_link_sym_find(params->symtab, glue_text, false, false, true))
                                           : nullptr;
  const uint64_t size = table ? arm_to_thumb_entry_size(table, params) : 0;
  const uint64_t offset = found ? found->u.def.value & ~uint64_t{1} : 0;
  // The entry must lie in the reserved glue of the owner's .glue_7, placed
  // in the output: anything else is a glue symbol of another making.
  const bool usable = found && elf_link_is_defined(found) && table->glue_owner && glue &&
                      found->u.def.section == glue && offset + size <= table->arm_glue_size &&
                      writable(glue, offset, size);
  if (!usable) {
    not_found(message, "ARM", glue_text, name);
    free(glue_text);
    return nullptr;
  }
  free(glue_text);
  // The first caller writes the entry and clears bit 0; later callers only get the symbol back.
  if (found->u.def.value & 1) {
    zaf_file *target_file = sym_section ? sym_section->owner : nullptr;
    // Missing interworking is only a warning in this direction, and the entry is still written.
    if (!interworks(target_file))
      _zaf_report_error("%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s",
                        target_file, name, input, "ARM", "Thumb");
    found->u.def.value &= ~uint64_t{1};
    unsigned char *at = glue->contents + offset;
    const uint32_t target = static_cast<uint32_t>(value);
    // Position-independent form: load the literal into ip, add PC, BX ip.
    if (size == 16) {
      store_code(output, 0xe59fc004, at, 4);
      store_code(output, 0xe08cc00f, at + 4, 4);
      store_code(output, 0xe12fff1c, at + 8, 4);
      // The ADD sits at entry + 4 and reads PC as entry + 12, hence the 12. For an entry at 0x8000
      // and a target of 0x9000 the literal is 0xff4 | 1 = 0xff5, and 0x800c + 0xff5 = 0x9001. The
      // set low bit makes BX enter Thumb state.
      output->target->write_32((target - static_cast<uint32_t>(output_address(glue) + offset) - 12) | 1, at + 12);
    } else if (size == 8) {
      // LDR PC, [PC, #-4] reads the word right after itself. Loading PC switches state only from
      // ARMv5T on, so this short form goes with use_blx.
      store_code(output, 0xe51ff004, at, 4);
      output->target->write_32(target | 1, at + 4);
    } else {
      // LDR ip, [PC] reads the word at entry + 8, past the BX ip that uses it.
      store_code(output, 0xe59fc000, at, 4);
      store_code(output, 0xe12fff1c, at + 4, 4);
      output->target->write_32(target | 1, at + 8);
    }
  }
  return found;
}

// This only looks up a symbol and never makes one. The message is set only when the lookup fails.
elf_link_sym *elf32_arm_lookup_thumb_to_arm_glue(elf32_arm_link_symtab *table, const char *name,
                                                 const char **message) {
  char *glue_text = glue_name("__%s_from_thumb", name ? name : "");
  elf_link_sym *found =
      table && glue_text ? static_cast<elf_link_sym *>(zaf_link_sym_find(table, glue_text, false, false, true))
                         : nullptr;
  if (!found) not_found(message, "Thumb", glue_text, name);
  free(glue_text);
  return found;
}

bool elf32_arm_emit_thumb_to_arm_glue(zaf_link_params *params, const char *name, zaf_file *input, zaf_file *output,
                                      zaf_sect *input_section, unsigned char *branch, zaf_sect *sym_section,
                                      uint64_t offset, int64_t addend, uint64_t value, const char **message) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  elf_link_sym *found = elf32_arm_lookup_thumb_to_arm_glue(table, name, message);
  if (!found) return false;
  zaf_sect *glue = owner_section(table, ".glue_7t");
  const uint64_t at = found->u.def.value & ~uint64_t{1};
  // Besides the glue entry, the four bytes of the BL pair must lie inside the input section before
  // either is touched.
  const bool usable = elf_link_is_defined(found) && glue && found->u.def.section == glue &&
                      at + THUMB_TO_ARM_GLUE_SIZE <= table->thumb_glue_size &&
                      writable(glue, at, THUMB_TO_ARM_GLUE_SIZE) && branch && input_section &&
                      offset <= input_section->size && input_section->size - offset >= 4;
  if (!usable) {
    char *glue_text = glue_name("__%s_from_thumb", name ? name : "");
    not_found(message, "Thumb", glue_text, name);
    free(glue_text);
    return false;
  }
  const uint64_t entry_address = output_address(glue) + at;
  if (found->u.def.value & 1) {
    zaf_file *target_file = sym_section ? sym_section->owner : nullptr;
    // Unlike the ARM-to-Thumb direction, missing interworking fails the call here, before the
    // entry or the branch is changed.
    if (!interworks(target_file)) {
      _zaf_report_error("%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s",
                        target_file, name, input, "Thumb", "ARM");
      *message = "interworking not enabled";
      return false;
    }
    found->u.def.value &= ~uint64_t{1};
    unsigned char *code = glue->contents + at;
    // BX PC reads PC as entry + 4 with bit 0 clear, so execution goes on there in ARM state. The
    // NOP fills the halfword between.
    store_code(output, 0x4778, code, 2);
    store_code(output, 0x46c0, code + 2, 2);
    // The branch sits at entry + 4 and reads PC as entry + 12. For an entry at 0x8000 and a target
    // of 0x9000 the displacement is 0xff4, stored as 0x3fd words: 0xea0003fd.
    const uint64_t displacement = value - (entry_address + 12);
    store_code(output, 0xea000000u | ((static_cast<uint32_t>(displacement) >> 2) & 0xffffff), code + 4, 4);
  }
  // The BL goes to the entry.
  const int64_t to_entry =
      static_cast<int64_t>(entry_address - (output_address(input_section) + offset)) - addend - 8;
  // A Thumb BL counts from its own address plus 4, which an addend of -4 turns the subtraction
  // above into. A BL at 0x7000 to an entry at 0x8000 gives 0x1000 + 4 - 8 = 0xffc.
  ZAF_ASSERT((to_entry & 1) == 0);
  const uint32_t s = to_entry < 0 ? 1 : 0;
  const uint32_t bits = static_cast<uint32_t>(to_entry);
  unsigned char *hw = branch;
  const uint32_t old1 = static_cast<uint32_t>(input->target->read_u16(hw));
  const uint32_t old2 = static_cast<uint32_t>(input->target->read_u16(hw + 2));
  // The first halfword takes offset bits 21 to 12, with the sign in bit 10. The opcode bits above
  // stay.
  const uint32_t new1 = (old1 & ~0x7ffu) | ((bits >> 12) & 0x3ff) | (s << 10);
  // Bits 13 and 11 hold offset bits 23 and 22, each inverted and then XORed with the sign; the low
  // 11 bits hold offset bits 11 to 1. Bit 12 is kept. For 0xffc, the pair 0xf000 0xf800 becomes
  // 0xf000 0xfffe.
  const uint32_t new2 = (old2 & ~0x2fffu) | (((~bits >> 23 & 1) ^ s) << 13) | (((~bits >> 22 & 1) ^ s) << 11) |
                        ((bits >> 1) & 0x7ff);
  input->target->write_16(new1 & 0xffff, hw);
  input->target->write_16(new2 & 0xffff, hw + 2);
  return true;
}

uint64_t elf32_arm_emit_v4bx_veneer(elf32_arm_link_symtab *table, int reg) {
  zaf_sect *v4bx = owner_section(table, ".v4_bx");
  // The register must have been reserved by the scan (bit 1). Otherwise, or without an output
  // file, the caller gets ARM_NO_VENEER.
  if (!table || reg < 0 || reg > 14 || !(table->bx_glue_offset[reg] & 2) || !table->output) return ARM_NO_VENEER;
  const uint64_t slot = table->bx_glue_offset[reg];
  // Dropping the two flag bits gives the byte offset: slot 26 is offset 24.
  const uint64_t at = slot & ~uint64_t{3};
  if (!writable(v4bx, at, BX_VENEER_SIZE) || at + BX_VENEER_SIZE > table->bx_glue_size) return ARM_NO_VENEER;
  // The code is written at the first use; later uses only return the address.
  if (!(slot & 1)) {
    const uint32_t n = static_cast<uint32_t>(reg);
    unsigned char *p = v4bx->contents + at;
    zaf_file *output = table->output;
    // TST rN, #1; MOVEQ PC, rN; BX rN. An ARM address has bit 0 clear and leaves through the
    // MOVEQ, so a processor without BX never reaches the last instruction.
    output->target->write_32(0xe3100001u | (n << 16), p);
    output->target->write_32(0x01a0f000u | n, p + 4);
    output->target->write_32(0xe12fff10u | n, p + 8);
    table->bx_glue_offset[reg] = slot | 1;
  }
  return output_address(v4bx) + at;
}

bool elf32_arm_emit_export_glue_cb(zaf_link_sym *sym, void *data) {
  auto *walk = static_cast<export_walk *>(data);
  auto *entry = static_cast<elf32_arm_link_sym *>(static_cast<elf_link_sym *>(sym));
  // Symbols without export glue are passed over. The callback returns true in every case, so one
  // entry cannot stop the walk.
  const elf32_arm_link_sym *glue = entry->export_glue;
  if (!glue) return true;
  zaf_sect *section = glue->u.def.section;
  if (!walk->glue || !section || !section->output_section) {
    ZAF_ASSERT(walk->glue && section && section->output_section);
    return true;
  }
  const char *message = nullptr;
  // The glue jumps to this final address, so sections must have their output places by now.
  const uint64_t target = output_address(section) + glue->u.def.value;
  if (!elf32_arm_emit_arm_to_thumb_glue(walk->params, entry->key, section->owner, walk->params->output, section,
                                        target, walk->glue, &message)) {
    ZAF_ASSERT(message == nullptr);
  }
  return true;
}

void elf32_arm_prepare_output_write(zaf_file *output, zaf_link_params *params) {
  (void)output;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  // A link that uses BLX writes no export glue.
  if (!table || table->use_blx) return;
  export_walk walk{params, owner_section(table, ".glue_7")};
  zaf_link_symtab_walk(params->symtab, elf32_arm_emit_export_glue_cb, &walk);
}

bool elf32_arm_flush_glue_section(zaf_link_params *params, zaf_file *output, zaf_file *owner, const char *name) {
  zaf_sect *section = owner ? zaf_find_section(owner, name) : nullptr;
  // Nothing to write counts as success, so the final link can name all the glue sections without
  // knowing which exist.
  if (!section || (section->flags & ZAF_SECT_EXCLUDE)) return true;
  if (!section->contents || !section->output_section || section->output_section == &zaf_abs_section ||
      section->size == 0)
    return true;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  // True from the hook means the contents need no further writing. False means they still do,
  // perhaps after the hook swapped the code in place, so the write must follow it.
  if (backend->write_section && backend->write_section(output, params, section, section->contents)) return true;
  return zaf_section_write_contents(output, section->output_section, section->contents, section->output_offset,
                                    section->size);
}

bool elf32_arm_walk_glue_marks(const elf32_arm_link_symtab *table, const zaf_link_params *params,
                               const zaf_sect *section, elf32_arm_mark_fn mark, void *data) {
  if (!table || !params || !section || section->owner != table->glue_owner || !section->name) return true;
  if (strcmp(section->name, ".glue_7") == 0) {
    // ARM code, then the literal word.
    const uint64_t size = arm_to_thumb_entry_size(table, params);
    // The smaller of the two sizes bounds the walk, so no mark falls beyond the section or the
    // reserved entries.
    const uint64_t end = table->arm_glue_size < section->size ? table->arm_glue_size : section->size;
    // The offset never passes the end, so the unsigned subtraction cannot wrap. Two 12-byte
    // entries give code marks at 0 and 12 and data marks at 8 and 20.
    for (uint64_t at = 0; end - at >= size; at += size)
      if (!mark(data, 'a', at) || !mark(data, 'd', at + size - 4)) return false;
  } else if (strcmp(section->name, ".glue_7t") == 0) {
    // BX PC and a NOP, then an ARM branch.
    const uint64_t end = table->thumb_glue_size < section->size ? table->thumb_glue_size : section->size;
    for (uint64_t at = 0; end - at >= THUMB_TO_ARM_GLUE_SIZE; at += THUMB_TO_ARM_GLUE_SIZE)
      if (!mark(data, 't', at) || !mark(data, 'a', at + 4)) return false;
  } else if (strcmp(section->name, ".v4_bx") == 0 && table->bx_glue_size != 0) {
    // Veneers are ARM code without literals, so one mark at the start covers them all.
    return mark(data, 'a', 0);
  }
  return true;
}

void elf32_arm_map_glue_section(const elf32_arm_link_symtab *table, const zaf_link_params *params,
                                zaf_sect *section) {
  auto *data = static_cast<elf32_arm_sect_data *>(section ? zaf_elf_section_data(section) : nullptr);
  // A section that already has map entries is left alone, so its marks are not added twice.
  if (!data || data->map_count != 0) return;
  (void)elf32_arm_walk_glue_marks(table, params, section, [](void *map, char letter, uint64_t offset) {
    elf32_arm_map_append(static_cast<elf32_arm_sect_data *>(map), letter, offset);
    return true;
  }, data);
}

// A function symbol of owner, hidden in the output: glue and veneer
// entry points.
elf_link_sym *elf32_arm_add_hidden_function(zaf_link_params *params, zaf_file *owner, const char *name,
                                            uint32_t binding, zaf_sect *section, uint64_t value) {
  zaf_link_sym *made = nullptr;
  const bool collect = (zaf_elf_backend(params->output)->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0;
  if (!_zaf_generic_link_add_one_symbol(params, owner, name, binding, section, value, nullptr, true, collect, &made) ||
      !made)
    return nullptr;
  auto *entry = static_cast<elf_link_sym *>(made);
  entry->type = STT_FUNC;
  const elf_backend_ops *backend = zaf_elf_backend(params->output);
  // Either way the symbol is forced local. Without a backend hook the flag is set directly.
  if (backend->hide_symbol)
    backend->hide_symbol(params, entry, true);
  else
    entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  return entry;
}

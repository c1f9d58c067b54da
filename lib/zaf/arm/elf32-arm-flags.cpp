// ARM header flags: printing e_flags in words, copying and setting them,
// the ARM parts of an output file header, and the ELF types, flags and
// links of output sections.
#include <cstdio>
#include <cstring>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-phdrs.h"

namespace {

// e_flags bits.
constexpr uint64_t EF_ARM_RELEXEC = 0x1;
// Bits 0x4 to 0x10, 0x200 and 0x400 change meaning with the EABI version, so test them only after
// checking eabi_version.
constexpr uint64_t EF_ARM_INTERWORK = 0x4;  // old ABI; sorted symbol table in EABI 1 and 2
constexpr uint64_t EF_ARM_APCS_26 = 0x8;    // old ABI; dynamic symbols use segment index in EABI 2
constexpr uint64_t EF_ARM_APCS_FLOAT = 0x10;  // old ABI; mapping symbols precede others in EABI 2
constexpr uint64_t EF_ARM_PIC = 0x20;
constexpr uint64_t EF_ARM_NEW_ABI = 0x80;
constexpr uint64_t EF_ARM_OLD_ABI = 0x100;
constexpr uint64_t EF_ARM_SOFT_FLOAT = 0x200;  // old ABI; soft-float ABI in EABI 5
constexpr uint64_t EF_ARM_VFP_FLOAT = 0x400;   // old ABI; hard-float ABI in EABI 5
constexpr uint64_t EF_ARM_LE8 = 0x400000;
constexpr uint64_t EF_ARM_BE8 = 0x800000;
// Bits that name nothing once the known ones are taken out.
constexpr uint64_t EF_ARM_UNKNOWN_MASK = 0xffffde;

constexpr uint8_t ELFOSABI_ARM = 97;
constexpr uint32_t TAG_ABI_VFP_ARGS = 28;

// The version is the top byte of the 32-bit e_flags: 0x05000200 gives 5, while 0x200 gives 0,
// which the code below treats as the old ABI.
uint32_t eabi_version(uint64_t flags) { return static_cast<uint32_t>(flags >> 24) & 0xff; }

// The header-flags-initialised byte of a file open for writing, or null.
uint8_t *flags_set_byte(zaf_file *file) {
  // A file that has no output data yields null here, so both users of this pointer check it first.
  elf_output_data *output = zaf_elf_data(file)->output;
  return output ? &output->header_flags_set : nullptr;
}

// A file without output data counts as not set, so callers take their first-time path for it.
bool flags_were_set(zaf_file *file) {
  const uint8_t *set = flags_set_byte(file);
  return set && *set;
}

// Writes the flags and the mark together, so that a later flags_were_set sees the value as
// settled. Without output data the flags are still written, but nothing records that they were
// set.
void store_flags(zaf_file *file, uint64_t flags) {
  zaf_elf_data(file)->header.flags = flags;
  if (uint8_t *set = flags_set_byte(file)) *set = 1;
}

// The words for e_flags after "private flags = 0x...:".
void print_flag_words(FILE *stream, uint64_t flags, uint8_t osabi) {
  // r starts as all the flags and loses the bits that the current version gives a meaning to. What
  // is left at the end decides whether unrecognised bits are reported.
  uint64_t r = flags;
  const bool pic = flags & EF_ARM_PIC;
  auto say = [stream](bool when, const char *text) {
    if (when) fputs(text, stream);
  };
  // Versions 1 and 2 reuse the interworking bit for the symbol table order, and one of the two
  // phrases is printed in either case.
  auto sorted = [&] {
    say(flags & EF_ARM_INTERWORK, " [sorted symbol table]");
    say(!(flags & EF_ARM_INTERWORK), " [unsorted symbol table]");
  };
  // Only versions 4 and 5 call this. Under another version the two byte-order bits stay in r and
  // are reported as unrecognised.
  auto byte_order = [&] {
    say(flags & EF_ARM_BE8, " [BE8]");
    say(flags & EF_ARM_LE8, " [LE8]");
    r &= ~(EF_ARM_BE8 | EF_ARM_LE8);
  };
  uint32_t version = eabi_version(flags);
  switch (version) {
    case 0:
      say(flags & EF_ARM_INTERWORK, " [interworking enabled]");
      say(flags & EF_ARM_APCS_26, " [APCS-26]");
      say(!(flags & EF_ARM_APCS_26), " [APCS-32]");
      say(flags & EF_ARM_VFP_FLOAT, " [VFP float format]");
      say(!(flags & EF_ARM_VFP_FLOAT), " [FPA float format]");
      say(flags & EF_ARM_APCS_FLOAT, " [floats passed in float registers]");
      say(pic, " [position independent]");
      say(flags & EF_ARM_NEW_ABI, " [new ABI]");
      say(flags & EF_ARM_OLD_ABI, " [old ABI]");
      say(flags & EF_ARM_SOFT_FLOAT, " [software FP]");
      // 0x7bc is the sum of the eight bits from 0x4 to 0x400 that were tested above. Bit 0x40 is
      // not among them, so it would still be reported as unrecognised.
      r &= ~uint64_t{0x7bc};
      say(flags & EF_ARM_RELEXEC, " [relocatable executable]");
      break;
    case 1:
      fputs(" [Version1 EABI]", stream);
      sorted();
      r &= ~EF_ARM_INTERWORK;
      break;
    case 2:
      fputs(" [Version2 EABI]", stream);
      sorted();
      say(flags & EF_ARM_APCS_26, " [dynamic symbols use segment index]");
      say(flags & EF_ARM_APCS_FLOAT, " [mapping symbols precede others]");
      // 0x1c covers the three bits that version 2 defines: 0x4, 0x8 and 0x10.
      r &= ~uint64_t{0x1c};
      break;
    case 3: fputs(" [Version3 EABI]", stream); break;
    case 4:
      fputs(" [Version4 EABI]", stream);
      byte_order();
      break;
    case 5:
      fputs(" [Version5 EABI]", stream);
      say(flags & EF_ARM_SOFT_FLOAT, " [soft-float ABI]");
      say(flags & EF_ARM_VFP_FLOAT, " [hard-float ABI]");
      r &= ~(EF_ARM_SOFT_FLOAT | EF_ARM_VFP_FLOAT);
      byte_order();
      break;
    // The low bits are kept in r for an unknown version, so its flags can also draw the
    // unrecognised-bits message below.
    default: fputs(" <EABI version unrecognised>", stream); break;
  }
  // Version 0 has already printed its own words for these two bits, so repeating them here would
  // show them twice.
  if (version != 0) {
    say(r & EF_ARM_RELEXEC, " [relocatable executable]");
    say(pic, " [position independent]");
  }
  say(osabi == ELFOSABI_ARM_FDPIC, " [FDPIC ABI supplement]");
  // The mask leaves out 0x1 and 0x20, which every version understands, and the version byte. So
  // 0x05000200 prints the soft-float words and no complaint, while 0x05000202 also reports
  // unrecognised bits.
  say(r & EF_ARM_UNKNOWN_MASK, " <Unrecognised flag bits set>");
  fputc('\n', stream);
}

}  // namespace

bool elf32_arm_print_header_flags(zaf_file *file, FILE *stream) {
  if (!file || !stream) {
    ZAF_ASSERT(file && stream);
    return false;
  }
  // The flags are printed even when the generic part could not be, whose
  // failure is the result.
  bool ok = zaf_elf_dump_private_info(file, stream);
  const elf_hdr_rec &header = zaf_elf_data(file)->header;
  fprintf(stream, "private flags = 0x%lx:", static_cast<unsigned long>(header.flags));
  print_flag_words(stream, header.flags, header.ident[EI_OSABI]);
  return ok;
}

// Carries the input's flags to the output, adjusted where the output already has old-ABI flags of
// its own. If either file has no ARM data there is nothing to copy, and that counts as success.
bool elf32_arm_copy_header_flags(zaf_file *input, zaf_file *output) {
  if (!elf32_arm_data(input) || !elf32_arm_data(output)) return true;
  uint64_t flags = zaf_elf_data(input)->header.flags;
  const uint64_t out_flags = zaf_elf_data(output)->header.flags;
  // Differences are examined only when the output's flags were set earlier and are of version 0.
  // In other cases the input's flags simply replace them.
  if (flags_were_set(output) && eabi_version(out_flags) == 0 && flags != out_flags) {
    const uint64_t differ = flags ^ out_flags;
    // Code with different APCS variants or float passing cannot be mixed. Returning before
    // store_flags leaves the output's flags as they were.
    if (differ & (EF_ARM_APCS_26 | EF_ARM_APCS_FLOAT)) return false;
    // Interworking holds only if both sides have it. With input 0x24 and output 0x20 the result is
    // 0x20, without a warning, because the output loses nothing. The warning is for an output that
    // had the bit.
    if (differ & EF_ARM_INTERWORK) {
      flags &= ~EF_ARM_INTERWORK;
      if (out_flags & EF_ARM_INTERWORK)
        _zaf_report_error(
            "warning: clearing the interworking flag of %pB because non-interworking code in %pB has been linked "
            "with it",
            output, input);
    }
    // Position independence follows the same rule: one side without it removes it from the result.
    if (differ & EF_ARM_PIC) flags &= ~EF_ARM_PIC;
  }
  store_flags(output, flags);
  return zaf_elf_copy_file_header_info(input, output);
}

// The first call, or one that repeats the current value, stores the flags. After that a different
// version 0 value can only clear the interworking bit, and its other bits are ignored. A different
// value with a newer version changes nothing. The result is true in every case.
bool elf32_arm_set_header_flags(zaf_file *file, uint32_t flags) {
  // A reference, so clearing the bit further down changes the header itself.
  uint64_t &current = zaf_elf_data(file)->header.flags;
  if (!flags_were_set(file) || flags == current) {
    store_flags(file, flags);
  } else if (eabi_version(flags) == 0) {
    if (flags & EF_ARM_INTERWORK) {
      _zaf_report_error(
          "warning: not setting interworking flag of %pB since it has already been specified as non-interworking",
          file);
    } else {
      _zaf_report_error("warning: clearing the interworking flag of %pB due to outside request", file);
      current &= ~EF_ARM_INTERWORK;
    }
  }
  return true;
}

// Runs the generic fill first and then adjusts its result, since the identification bytes and
// flags below build on what it left in the header.
bool elf32_arm_fill_file_header(zaf_file *file, zaf_link_params *params) {
  if (!zaf_elf_fill_file_header(file, params)) return false;
  elf_hdr_rec &header = zaf_elf_data(file)->header;
  // Files of the old ABI are marked through the OS/ABI byte. Newer ones carry their version in
  // e_flags and keep the byte that the generic fill chose.
  if (eabi_version(header.flags) == 0) header.ident[EI_OSABI] = ELFOSABI_ARM;
  header.ident[EI_ABIVERSION] = 0;
  // BE8 code and FDPIC output are choices of an ARM link.
  if (elf32_arm_link_symtab *table = elf32_arm_link_table(params)) {
    if (table->byteswap_code) header.flags |= EF_ARM_BE8;
    if (table->fdpic) header.ident[EI_OSABI] |= ELFOSABI_ARM_FDPIC;
  }
  // The float ABI bits are recorded for EABI 5 executables and shared objects, not for relocatable
  // files. An attribute value of 1 selects the hard-float bit, and any other value the soft-float
  // bit.
  if (eabi_version(header.flags) == 5 && (header.type == ET_EXEC || header.type == ET_DYN))
    header.flags |= zaf_elf_get_obj_attr_int(file, OBJ_ATTR_PROC, TAG_ABI_VFP_ARGS) == 1 ? EF_ARM_VFP_FLOAT
                                                                                         : EF_ARM_SOFT_FLOAT;
  // A segment of pure code alone is execute-only.  The section headers are
  // built after this, so a section's own pure-code mark counts as well.
  if (elf_output_data *output = zaf_elf_data(file)->output) {
    for (elf_segment_map *m = output->segment_map; m; m = m->next) {
      // A segment with no sections is not treated as pure code. Without this start value the empty
      // loop would leave it execute-only.
      bool pure = m->count != 0;
      for (uint32_t i = 0; i < m->count && pure; i++)
        pure = (zaf_elf_section_data(m->sections[i])->header.flags & SHF_ARM_PURECODE) ||
               (m->sections[i]->flags & ZAF_SECT_PURECODE);
      if (!pure) continue;
      // PF_X replaces the whole permission set, so the segment loses read permission too. One
      // section without the mark is enough to skip this.
      m->p_flags = PF_X;
      m->p_flags_valid = 1;
    }
  }
  return true;
}

// The note is refreshed before the header is finished. Its result is dropped on purpose, so the
// return value reports the generic step alone.
bool elf32_arm_finish_output_file(zaf_file *file) {
  (void)zaf_arm_refresh_arch_note(file, ARM_NOTE_SECTION_NAME);
  return zaf_elf_finish_output_header(file);
}

// The variants refresh the architecture note first, as the plain table
// does, then finish in their own way.
bool elf32_arm_nacl_finish_output_file(zaf_file *file) {
  (void)zaf_arm_refresh_arch_note(file, ARM_NOTE_SECTION_NAME);
  return zaf_elf_nacl_final_write_processing(file);
}

bool elf32_arm_vxworks_finish_output_file(zaf_file *file) {
  (void)zaf_arm_refresh_arch_note(file, ARM_NOTE_SECTION_NAME);
  return zaf_elf_vxworks_final_write_processing(file);
}

// Sets the type and flags that depend on a section's name and pure-code mark. Flags are added to
// those already in the header, and the result is true even when nothing applies.
bool elf32_arm_classify_output_section(zaf_file *, elf_shdr_rec *header, zaf_sect *section) {
  const char *name = section->name;
  // These are prefix matches over 10 and 23 characters, so .ARM.exidx.text.foo counts as an index
  // table while .ARM.extab does not.
  if (name && (strncmp(name, ".ARM.exidx", 10) == 0 || strncmp(name, ".gnu.linkonce.armexidx.", 23) == 0)) {
    header->type = SHT_ARM_EXIDX;
    header->flags |= SHF_LINK_ORDER;
  }
  if (section->flags & ZAF_SECT_PURECODE) header->flags |= SHF_ARM_PURECODE;
  return true;
}

namespace {

// The index of the last output header (from the top down to 1) that
// belongs to section; 0 when none does.
uint32_t output_header_of(zaf_file *output, const zaf_sect *section) {
  const elf_file_data *data = zaf_elf_data(output);
  // The test runs before the decrement: a count of 5 visits 4, 3, 2 and 1, and a count of 0 or 1
  // visits nothing. Index 0 is the null header, which is why 0 can stand for not found. A null
  // section also gives 0.
  for (uint32_t i = data->section_count; section && i-- > 1;) {
    const elf_shdr_rec *h = zaf_elf_section_header(output, i);
    if (h && h->section == section) return i;
  }
  return 0;
}

// The section header that an output exception-index header links to
// through its input header; 0 when that does not apply.
uint32_t linked_through_input(zaf_file *input, zaf_file *output, const elf_shdr_rec *in_header,
                              const elf_shdr_rec *out_header) {
  // The input header is usable only if its section was placed in the very output section that
  // out_header describes.
  if (!in_header || !in_header->section || !out_header->section ||
      in_header->section->output_section != out_header->section)
    return 0;
  // A link of 0 means no section, and one past the header count would index outside the input's
  // table.
  if (in_header->link == 0 || in_header->link >= zaf_elf_data(input)->section_count) return 0;
  const zaf_sect *linked = zaf_elf_section_by_index(input, in_header->link);
  // Follows the link across files. If the input table links to input section 3, and that was
  // placed in the output section with header 7, the result is 7.
  return linked ? output_header_of(output, linked->output_section) : 0;
}

}  // namespace

// Repairs flags and link of the ARM-specific output headers. True means that a link was chosen.
// False does not mean untouched, since the flags and info may already have been rewritten.
bool elf32_arm_fixup_special_section_header(zaf_file *input, zaf_file *output, const elf_shdr_rec *in_header,
                                            elf_shdr_rec *out_header) {
  if (out_header->type == SHT_ARM_PREEMPTMAP) {
    out_header->flags = SHF_ALLOC;
    return false;
  }
  if (out_header->type != SHT_ARM_EXIDX) return false;
  // An assignment, not an addition: flags set earlier on this header, such as a pure-code mark,
  // are dropped.
  out_header->flags = SHF_ALLOC | SHF_LINK_ORDER;
  out_header->info = 0;

  uint32_t chosen = linked_through_input(input, output, in_header, out_header);
  if (chosen == 0) {
    // The nearest code header below this one.
    const elf_file_data *data = zaf_elf_data(output);
    uint32_t own = 0;
    while (own < data->section_count && zaf_elf_section_header(output, own) != out_header) own++;
    // Without its own position in the table the header has no neighbours to search.
    if (own == 0 || own >= data->section_count) return false;
    // Searches downwards from the header just below. With 1 .text, 2 .rodata and 3 .ARM.exidx it
    // rejects 2, which is not executable, and takes 1.
    for (uint32_t i = own; i-- > 0;) {
      const elf_shdr_rec *h = zaf_elf_section_header(output, i);
      if (h && h->type == SHT_PROGBITS && (h->flags & SHF_ALLOC) && (h->flags & SHF_EXECINSTR)) {
        chosen = i;
        break;
      }
    }
    // None, or only the null header: the link stays as it is.
    if (chosen == 0) return false;
  }
  out_header->link = chosen;
  // The index table must share group membership with the code it describes, so the group flag is
  // copied from the linked header.
  if (zaf_elf_section_header(output, chosen)->flags & SHF_GROUP) out_header->flags = SHF_ALLOC | SHF_LINK_ORDER | SHF_GROUP;
  return true;
}

// ---- Merging a link input's header flags ----------------------------------------------------

namespace {

bool is_glue_section(const zaf_sect *section) {
  return strcmp(section->name, ".glue_7") == 0 || strcmp(section->name, ".glue_7t") == 0;
}

// Whether the input's first section that is not glue holds loaded code.
bool has_loaded_code(const zaf_file *input) {
  for (const zaf_sect *s = input->sections; s; s = s->next) {
    // Glue sections are skipped so that they do not decide what the input contains.
    if (is_glue_section(s)) continue;
    constexpr uint32_t wanted = ZAF_SECT_CONTENTS | ZAF_SECT_CODE | ZAF_SECT_LOAD;
    // Returns on the first section that is not glue, so later sections have no influence. An input
    // with glue alone, or no sections, ends in false.
    return (s->flags & wanted) == wanted;
  }
  return false;
}

// The old-ABI differences; each error fails the merge, the interworking
// difference only warns.
bool compare_old_abi_flags(zaf_file *input, zaf_file *output, uint64_t in, uint64_t out, bool result) {
  // Starting from the caller's result keeps an earlier failure. All the checks run, so one call
  // reports every difference it finds.
  bool ok = result;
  auto error = [&ok]() { ok = false; };
  if ((in ^ out) & EF_ARM_APCS_26) {
    error();
    _zaf_report_error("error: %pB is compiled for APCS-%d, whereas target %pB uses APCS-%d", input,
                      (in & EF_ARM_APCS_26) ? 26 : 32, output, (out & EF_ARM_APCS_26) ? 26 : 32);
  }
  if ((in ^ out) & EF_ARM_APCS_FLOAT) {
    error();
    _zaf_report_error((in & EF_ARM_APCS_FLOAT)
                          ? "error: %pB passes floats in float registers, whereas %pB passes them in integer registers"
                          : "error: %pB passes floats in integer registers, whereas %pB passes them in float registers",
                      input, output);
  }
  if ((in ^ out) & EF_ARM_VFP_FLOAT) {
    error();
    _zaf_report_error("error: %pB uses %s instructions, whereas %pB does not", input,
                      (in & EF_ARM_VFP_FLOAT) ? "VFP" : "FPA", output);
  }
  // A soft-float difference is accepted when the input uses the VFP format and passes floats in
  // integer registers. For example, input 0x400 against output 0x600 differs in 0x200 and raises
  // no error.
  if (((in ^ out) & EF_ARM_SOFT_FLOAT) && !((in & EF_ARM_VFP_FLOAT) && !(in & EF_ARM_APCS_FLOAT))) {
    error();
    _zaf_report_error((in & EF_ARM_SOFT_FLOAT) ? "error: %pB uses software FP, whereas %pB uses hardware FP"
                                               : "error: %pB uses hardware FP, whereas %pB uses software FP",
                      input, output);
  }
  if ((in ^ out) & EF_ARM_INTERWORK) {
    _zaf_report_error((in & EF_ARM_INTERWORK) ? "warning: %pB supports interworking, whereas %pB does not"
                                              : "warning: %pB does not support interworking, whereas %pB does",
                      input, output);
  }
  return ok;
}

}  // namespace

// Checks one input's flags against the output's. The first input with useful flags supplies them,
// and later ones are only compared. Paths that find nothing wrong hand back result, so a failure
// from before is not lost.
bool elf32_arm_merge_header_flags(zaf_file *input, zaf_file *output, bool result) {
  const uint64_t in = zaf_elf_data(input)->header.flags;
  const uint64_t out = zaf_elf_data(output)->header.flags;
  const bool shared = input->flags & ZAF_FILE_DYNAMIC;
  // BE8 marks code already byte-swapped by a final link, so such a file cannot be linked again.
  // Shared libraries are final by nature and are let through.
  if (eabi_version(in) >= 4 && !shared && (in & EF_ARM_BE8)) {
    _zaf_report_error("error: %pB is already in final BE8 format", input);
    return false;
  }
  if (!flags_were_set(output)) {
    // An input whose flags are all zero does not settle the output's flags, which leaves the
    // choice to a later input.
    if (in == 0 && eabi_version(in) < 4) return result;
    store_flags(output, in);
    const zaf_arch_desc *out_arch = zaf_file_arch_desc(output);
    const zaf_arch_desc *in_arch = zaf_file_arch_desc(input);
    // The input's machine is adopted only while the output still has the default one of the same
    // architecture. A machine chosen earlier is kept.
    if (in_arch->arch == out_arch->arch && out_arch->is_default)
      return output->target->set_machine(output, in_arch->arch, in_arch->machine);
    return result;
  }
  (void)zaf_arm_combine_machines(input, output);
  if (in == out) return result;
  // An input without loaded code cannot clash in calling convention, so its flags are not
  // compared.
  if (!shared && !has_loaded_code(input)) return result;
  const uint32_t in_version = eabi_version(in);
  const uint32_t out_version = eabi_version(out);
  // Versions 4 and 5 may be mixed with each other. Any other pair of unequal versions is an error.
  const bool both_4_or_5 = (in_version == 4 || in_version == 5) && (out_version == 4 || out_version == 5);
  if (in_version != out_version && !both_4_or_5) {
    _zaf_report_error("error: source object %pB has EABI version %d, but target %pB has EABI version %d", input,
                      static_cast<int>(in_version), output, static_cast<int>(out_version));
    return false;
  }
  // Past this point both files have version 0, as unequal versions were refused above. VxWorks
  // files and newer versions skip the old-ABI comparison.
  if (zaf_elf_backend(output) == &elf32_arm_vxworks_backend || zaf_elf_backend(input) == &elf32_arm_vxworks_backend ||
      in_version != 0)
    return result;
  return compare_old_abi_flags(input, output, in, out, result);
}

// ARM PLT and GOT: the dynamic-linking sections of an ARM output, their
// sizes, every PLT entry and header, GOT slots, FDPIC descriptors and
// fix-ups, the .dynamic entries, and the "@plt" symbols of linked files.
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <memory>

#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {


constexpr uint64_t DF_TEXTREL = 4;
constexpr uint64_t DF_BIND_NOW = 8;

constexpr int64_t DT_PLTRELSZ = 2;
constexpr int64_t DT_PLTGOT = 3;
constexpr int64_t DT_INIT = 12;
constexpr int64_t DT_FINI = 13;
constexpr int64_t DT_JMPREL = 23;
constexpr int64_t DT_TLSDESC_PLT = 0x6ffffef6;
constexpr int64_t DT_TLSDESC_GOT = 0x6ffffef7;


// The default stack size of an FDPIC program.
constexpr uint64_t FDPIC_DEFAULT_STACK = 0x8000;

// The two halfwords sit in the four bytes just before an ARM entry. elf32_arm_make_plt_symbols
// tests for the first one to step over the stub, so a change here changes what the walker
// recognises too.
constexpr uint32_t PLT_THUMB_STUB[] = {0x4778, 0xe7fd};
constexpr uint32_t ARM_PLT_HEADER[] = {0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008};
constexpr uint32_t THUMB2_PLT_HEADER[] = {0xf8dfb500, 0x44fee008, 0xff08f85e};
constexpr uint32_t VXWORKS_PLT_HEADER[] = {0xe52dc008, 0xe59fc000, 0xe59cf008};
// These fourteen words follow two computed ones, so the header is 8 + 56 = 64 bytes. Word 9 of
// this table lands at 8 + 36 = 44, the offset that each PLT entry of this variant branches to;
// adding or removing a word before it breaks those branches.
constexpr uint32_t NACL_PLT_HEADER_TAIL[] = {0xe08cc00f, 0xe52dc008, 0xe3ccc103, 0xe59cc000, 0xe3ccc13f,
                                             0xe12fff1c, 0xe320f000, 0xe320f000, 0xe320f000, 0xe50dc004,
                                             0xe3ccc103, 0xe59cc000, 0xe3ccc13f, 0xe12fff1c};
// An FDPIC entry is four of these words and a literal, 20 bytes. With lazy binding a relocation
// offset and four LAZY words follow: 16 + 4 + 4 + 16 = 40 bytes. elf32_arm_create_dynamic_sections
// picks one of these two sizes, so the tables and the sizes must change together.
constexpr uint32_t FDPIC_ARM_ENTRY[] = {0xe59fc008, 0xe08cc009, 0xe59c9004, 0xe59cf000};
constexpr uint32_t FDPIC_ARM_LAZY[] = {0xe51fc00c, 0xe92d1000, 0xe599c004, 0xe599f000};
constexpr uint32_t FDPIC_THUMB_ENTRY[] = {0xc00cf8df, 0x0c09eb0c, 0x9004f8dc, 0xf000f8dc};
constexpr uint32_t FDPIC_THUMB_LAZY[] = {0xc008f85f, 0xcd04f84d, 0xc004f8d9, 0xf000f8d9};
// Six words followed by two literals that write_tls_trampolines computes make up the 32 bytes that
// elf32_arm_layout_dynamic_sections reserves for this trampoline.
constexpr uint32_t TLSDESC_LAZY_TRAMPOLINE[] = {0xe52d2004, 0xe59f200c, 0xe59f100c,
                                                0xe79f2002, 0xe081100f, 0xe12fff12};
constexpr uint32_t TLS_TRAMPOLINE[] = {0xe08e0000, 0xe5901004, 0xe12fff11};

// The first words of the two PLT headers the "@plt" walker knows.
constexpr uint32_t ARM_HEADER_WORD = ARM_PLT_HEADER[0];
// Only these two headers are recognised when a linked file is read back, so the PLT of another
// variant yields no "@plt" symbols.
constexpr uint32_t THUMB2_HEADER_WORD = THUMB2_PLT_HEADER[0];

// Bit 0 of output_kind marks position-independent output. That covers shared libraries as well as
// position-independent executables, which is why code that means only a library compares with
// ZAF_LINK_SHARED instead.
bool is_pic(const zaf_link_params *params) { return (params->output_kind & 1) != 0; }

// The output address of a linker-made section's start.
uint64_t output_address(const zaf_sect *section) {
  // A null section gives 0, and a section not yet placed in the output gives just its own
  // output_offset, so callers may ask before checking either.
  if (!section) return 0;
  return (section->output_section ? section->output_section->vma : 0) + section->output_offset;
}

// Instruction words are little-endian exactly when BE8 swapping differs
// from the output's being little-endian.
bool code_is_little(const elf32_arm_link_symtab *table, const zaf_file *output) {
  // A big-endian output with byteswap_code set gives true != false, so its code is little-endian
  // while its data stays big-endian. With byteswap_code clear, code simply follows the data order.
  const bool little = output->target->data_byte_order == ZAF_ORDER_LITTLE;
  return (table->byteswap_code != 0) != little;
}

// Only the low width bytes of word are stored. With width 2 in big-endian order, byte 0 takes bits
// 8 to 15 and byte 1 takes bits 0 to 7.
void store_code(bool little, uint32_t word, unsigned char *at, unsigned width) {
  for (unsigned i = 0; i < width; i++) at[i] = static_cast<unsigned char>(word >> (8 * (little ? i : width - 1 - i)));
}

// Whether [offset, offset + length) lies in a section's contents.
bool fits(const zaf_sect *section, uint64_t offset, uint64_t length) {
  // The offset is tested first so that the subtraction cannot wrap, and no sum of offset and
  // length is formed that could overflow. In a 16-byte section, offset 12 with length 4 passes,
  // while offset 14 fails because 4 is more than the 2 bytes left.
  return section && section->contents && offset <= section->size && length <= section->size - offset;
}

// A writer of one section's words that refuses any word outside it.
struct section_writer {
  // The code methods use little_code, while data goes through the target's own word writer. The
  // two orders may differ within one PLT entry, so literals must go through data and instructions
  // through code. Writers used only for GOT words pass false for little_code, which data never
  // reads.
  zaf_file *output;
  zaf_sect *section;
  bool little_code;

  bool code(uint64_t offset, uint32_t word) const {
    if (!fits(section, offset, 4)) return false;
    store_code(little_code, word, section->contents + offset, 4);
    return true;
  }
  bool code16(uint64_t offset, uint32_t half) const {
    if (!fits(section, offset, 2)) return false;
    store_code(little_code, half, section->contents + offset, 2);
    return true;
  }
  bool data(uint64_t offset, uint64_t word) const {
    if (!fits(section, offset, 4)) return false;
    output->target->write_32(word & 0xffffffffu, section->contents + offset);
    return true;
  }
};

// The relocation record size of the link's dynamic relocations.
uint32_t record_size(const elf32_arm_link_symtab *table, const zaf_file *output) {
  // The size follows the use_rel choice of the link. put_record and get_record make the same
  // choice when they pick a converter, so slot positions and record layout agree.
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  return table->use_rel ? ops->rel_size : ops->rela_size;
}

// Writes one relocation record at slot index of section; false when the
// slot is not inside it.
bool put_record(const elf32_arm_link_symtab *table, zaf_file *output, zaf_sect *section, uint64_t index,
                const elf_rel_rec &record) {
  const uint32_t size = record_size(table, output);
  // The division guards the product index * size against wrapping round to a small offset that
  // would then look as if it were inside the section.
  if (index > UINT64_MAX / size || !fits(section, index * size, size)) return false;
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  unsigned char *at = section->contents + index * size;
  if (table->use_rel)
    ops->rel_out(output, &record, reinterpret_cast<elf32_ext_rel *>(at));
  else
    ops->rela_out(output, &record, reinterpret_cast<elf32_ext_rela *>(at));
  return true;
}

// Reads back a slot that put_record wrote, with the same bounds rule. rewrite_unloaded_relocs
// depends on the false result to stop at the end of the section.
bool get_record(const elf32_arm_link_symtab *table, zaf_file *output, zaf_sect *section, uint64_t index,
                elf_rel_rec *record) {
  const uint32_t size = record_size(table, output);
  if (index > UINT64_MAX / size || !fits(section, index * size, size)) return false;
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  const unsigned char *at = section->contents + index * size;
  *record = {};
  if (table->use_rel)
    ops->rel_in(output, reinterpret_cast<const elf32_ext_rel *>(at), record);
  else
    ops->rela_in(output, reinterpret_cast<const elf32_ext_rela *>(at), record);
  return true;
}

// The holder's section of that name.
zaf_sect *holder_section(const elf32_arm_link_symtab *table, const char *name) {
  return table->dynobj ? zaf_find_section(table->dynobj, name) : nullptr;
}
zaf_sect *iplt_section(elf32_arm_link_symtab *table) { return elf32_arm_iplt(table); }
zaf_sect *igot_plt_section(elf32_arm_link_symtab *table) { return elf32_arm_igotplt(table); }
zaf_sect *rel_iplt_section(elf32_arm_link_symtab *table) { return elf32_arm_irelplt(table); }

// With this flag set no lazy-binding code is made: FDPIC entries lose their second half and the
// lazy TLS-descriptor trampoline is left out. Sizing and filling both ask here, so the flag must
// not change between the two.
bool bind_now(const zaf_link_params *params) { return (params->dt_flags & DF_BIND_NOW) != 0; }

// Splits a 16-bit value into the two immediate fields of an ARM MOVW or MOVT: the low 12 bits stay
// in place and the top 4 move up to bit 16. For example, 0x1234 becomes 0x10234. Bits above 15 are
// dropped, so callers shift the high half down for the second instruction.
uint32_t movw_immediate(uint32_t x) { return (x & 0xfff) | ((x & 0xf000) << 4); }

// The BX of a trampoline as MOV pc when V4BX handling asks for it.
uint32_t trampoline_word(const elf32_arm_link_symtab *table, uint32_t word) {
  // The condition in the top four bits and the register in the bottom four are kept. For example,
  // 0xe12fff12 becomes 0xe1a0f002. A word that is not a BX comes back unchanged, so the caller can
  // pass each trampoline word through here.
  if (table->fix_v4bx == 1 && (word & 0x0ffffff0u) == 0x012fff10u) return (word & 0xf000000fu) | 0x01a0f000u;
  return word;
}

// The output address of a link-table entry defined in a section.
uint64_t entry_address(const elf_link_sym *entry) {
  // An undefined entry, or one without a section, yields 0 rather than an error. The FDPIC code
  // relies on this when it stores the address of the GOT symbol.
  if (!entry || !elf_link_is_defined(entry) || !entry->u.def.section) return 0;
  return output_address(entry->u.def.section) + entry->u.def.value;
}

}  // namespace

// ---- Sections ----------------------------------------------------------------------------------

bool elf32_arm_make_got_sections(zaf_file *holder, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!_zaf_elf_make_got_sections(holder, params)) return false;
  if (!table->got) {
    // The holder's own section of that name kept the GOT from being made.
    _zaf_report_error("%pB: a section named .got in this input leaves the link without its GOT", holder);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // Only FDPIC links get this section. Its entries are 4-byte addresses, hence the alignment of
  // 2^2. The sizing code grows it, and elf32_arm_append_rofixup fills it by index.
  if (table->fdpic) {
    zaf_sect *rofixup = zaf_new_section_always_flags(holder, ".rofixup",
                                                     ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY |
                                                         ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY | ZAF_SECT_LINKER_MADE);
    if (!rofixup) return false;
    rofixup->align_power = 2;
    table->srofixup = rofixup;
  }
  return true;
}

// Makes the GOT first if no input has asked for it, then the PLT and copy sections, and last fixes
// the PLT header and entry sizes. Those sizes must be settled before layout, because the entries,
// trampolines and relocation counts are all derived from them.
bool elf32_arm_create_dynamic_sections(zaf_file *holder, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!table->got && !elf32_arm_make_got_sections(holder, params)) return false;
  if (!_zaf_elf_make_plt_and_copy_sections(holder, params)) return false;
  if (table->target_os == 2) {
    if (!zaf_elf_vxworks_create_dynamic_sections(holder, params, &table->srelplt2)) return false;
    // Position-independent VxWorks output has no PLT header, since its entries hold all they need.
    // Otherwise the header is three words and one literal, 16 bytes. The 24-byte entry size
    // matches the six words elf32_arm_fill_plt_entry writes in both cases.
    table->plt_header_size = is_pic(params) ? 0 : 16;
    table->plt_entry_size = 24;
    if (elf_file_data *data = zaf_elf_data(holder)) data->header.ident[4] = 1;  // ELFCLASS32
  } else {
    // The holder stands for the output in the architecture query.
    zaf_file *output = table->output;
    // The real output is put back straight after the query, so nothing else sees the holder in its
    // place. If the target is not Thumb-only, the sizes already in the table are kept.
    table->output = holder;
    const bool thumb_only = elf32_arm_arch_thumb_only(table);
    table->output = output;
    if (thumb_only) {
      table->plt_header_size = 16;
      table->plt_entry_size = 16;
    }
  }
  // This comes after the architecture choice because it overrides it: an FDPIC PLT has no header,
  // whether its entries are ARM or Thumb.
  if (table->fdpic) {
    table->plt_header_size = 0;
    table->plt_entry_size = bind_now(params) ? 20 : 40;
  }
  // The copy-relocation section is needed only when the output is not position-independent, so its
  // absence is accepted in the other case.
  if (!table->plt || !table->rel_plt || !table->dynbss || (!is_pic(params) && !table->rel_bss))
    _zaf_internal_abort(__FILE_NAME__, __LINE__, "elf32_arm_create_dynamic_sections");
  return true;
}

// Defines the symbols that must exist before sizing: the base of the TLS module when there is a
// TLS section, and the stack size for an FDPIC link. A relocatable link, or one with another kind
// of table, needs neither and succeeds at once.
bool elf32_arm_presize_fdpic_symbols(zaf_file *output, zaf_link_params *params) {
  if (params->output_kind == ZAF_LINK_RELOCATABLE) return true;
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  if (zaf_sect *tls = zaf_elf_link_find_tls_section(output, params)) {
    zaf_link_sym *found = zaf_link_sym_find(params->symtab, "_TLS_MODULE_BASE_", true, false, false);
    if (!found) return false;
    zaf_link_sym *made = found;
    const bool collect = (zaf_elf_backend(output)->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0;
    // The symbol is placed at value 0 of the TLS section, so it stands for the start of the
    // module's TLS block. Passing the entry just looked up through made lets the definition land
    // on that same entry.
    if (!_zaf_generic_link_add_one_symbol(params, output, "_TLS_MODULE_BASE_", ZAF_SYM_LOCAL, tls, 0, nullptr,
                                          false, collect, &made))
      return false;
    auto *entry = static_cast<elf_link_sym *>(made);
    entry->type = STT_TLS;
    entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    // Only the two visibility bits are replaced; the other bits of this byte keep their meaning.
    // Hiding the symbol through the backend then keeps it local to this output.
    entry->other = static_cast<uint8_t>((entry->other & ~3u) | STV_HIDDEN);
    const elf_backend_ops *backend = zaf_elf_backend(output);
    if (backend->hide_symbol) backend->hide_symbol(params, entry, true);
  }
  if (table->fdpic && !zaf_elf_link_set_stack_size_sym(output, params, "__stacksize", FDPIC_DEFAULT_STACK))
    return false;
  return true;
}

bool elf32_arm_add_symbol_filter(zaf_file *file, zaf_link_params *params, elf_sym_rec *symbol, const char **name,
                                 uint32_t *flags, zaf_sect **section, uint64_t *value) {
  // ARM inputs also reach links whose table is a generic ELF one: no ARM
  // rule applies there, and their symbols go in unchanged.
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (table && table->target_os == 2)
    return zaf_elf_vxworks_add_symbol_hook(file, params, symbol, name, flags, section, value);
  return true;
}

// ---- Sizing ------------------------------------------------------------------------------------

namespace {

// The .rel.got records the relocation step writes for a local symbol's GOT
// slots in a position-independent output: RELATIVE for a plain slot; in a
// shared library the module word of a general-dynamic pair and the offset
// of an initial-exec slot, each its own record; none for the TLS slots of
// an executable, which are resolved in place (descriptors go to .rel.plt).
uint64_t local_got_records(const zaf_link_params *params, uint8_t tls_type) {
  // The count must equal the records the relocation step writes. For a symbol with both
  // general-dynamic and initial-exec slots, a shared library gets 1 + 1 = 2 and a
  // position-independent executable gets 0.
  if (tls_type == ARM_GOT_NORMAL) return 1;
  if (params->output_kind != ZAF_LINK_SHARED) return 0;
  return ((tls_type & ARM_GOT_TLS_GD) ? 1 : 0) + ((tls_type & ARM_GOT_TLS_IE) ? 1 : 0);
}

// Step 4 of the sizing: the GOT, descriptor and IFUNC needs of one input's
// local symbols.
bool size_local_symbols(zaf_link_params *params, elf32_arm_link_symtab *table, zaf_file *input) {
  elf32_arm_file_data *data = elf32_arm_data(input);
  if (!data || !data->local_got_refcounts) return true;
  const uint64_t locals = data->symtab_header.info;
  // The loop indexes the per-symbol arrays up to locals, so a header that claims more local
  // symbols than were counted for those arrays is refused before it starts.
  if (locals > data->local_symbol_count) return false;
  zaf_sect *got = table->got;
  zaf_sect *got_plt = table->got_plt;
  zaf_sect *rel_got = table->rel_got;
  const bool pic = is_pic(params);
  for (uint64_t i = 0; i < locals; i++) {
    // This field changes meaning here. It comes in as a reference count and leaves as an offset
    // into the GOT, as -1 when no slot is needed, or as -2 when the symbol has a TLS descriptor,
    // whose offset is kept in local_tlsdesc_got_offsets. Sizing the same input twice would
    // therefore misread it.
    int64_t &got_count = data->local_got_refcounts[i];
    uint8_t &tls_type = data->local_tls_types[i];
    data->local_tlsdesc_got_offsets[i] = UINT64_MAX;
    elf32_arm_fdpic_local_counts &fdpic = data->local_fdpic_counts[i];
    // Gives the symbol its 8-byte descriptor once, however many kinds of reference ask for it; -1
    // means none yet. A position-independent output needs one relocation for the pair. Otherwise
    // both words need a fix-up, 2 * 4 = 8 bytes, matching the two calls in
    // elf32_arm_fill_fdpic_funcdesc.
    auto allocate_funcdesc = [&] {
      if (fdpic.funcdesc_offset != -1) return;
      fdpic.funcdesc_offset = static_cast<int32_t>(got->size);
      got->size += 8;
      if (pic)
        elf32_arm_allocate_dynrelocs(params, rel_got, 1);
      else if (table->srofixup)
        table->srofixup->size += 8;
    };
    if (fdpic.gotofffuncdesc_count > 0) allocate_funcdesc();
    // Apart from the shared descriptor, each place that holds its address needs adjusting at load
    // time, so relocations or 4-byte fix-ups are reserved per reference. Three references in a
    // fixed-address output take 12 bytes of fix-ups.
    if (fdpic.funcdesc_count > 0) {
      allocate_funcdesc();
      if (pic)
        elf32_arm_allocate_dynrelocs(params, rel_got, fdpic.funcdesc_count);
      else if (table->srofixup)
        table->srofixup->size += 4 * uint64_t{fdpic.funcdesc_count};
    }
    elf32_arm_local_ifunc_rec *ifunc = data->local_ifuncs ? data->local_ifuncs[i] : nullptr;
    if (ifunc) {
      // plt is still a reference count at this point. When every use of the PLT entry is a call,
      // the function's slot for that entry already holds the run-time target, so a second GOT slot
      // would only repeat it; clearing got_count drops it.
      if (ifunc->plt > 0) {
        elf32_arm_reserve_plt_entry(params, true, &ifunc->plt, &ifunc->plt_counts);
        if (ifunc->plt_counts.noncall_refcount == 0) got_count = 0;
      } else {
        ZAF_ASSERT(ifunc->plt_counts.noncall_refcount == 0);
        ifunc->plt = -1;
      }
      for (elf_dyn_reloc_count *node = ifunc->dyn_relocs; node; node = node->next) {
        zaf_sect *target = zaf_elf_section_data(node->section)->dynamic_reloc_section;
        // If the address of the PLT entry is taken, that entry stands for the function and
        // ordinary relocations serve. Otherwise each place can be given the resolved target
        // directly, which takes IRELATIVE relocations.
        if (ifunc->plt_counts.noncall_refcount != 0)
          elf32_arm_allocate_dynrelocs(params, target, node->count);
        else
          elf32_arm_reserve_irelative_relocs(params, target, node->count);
      }
    }
    if (got_count > 0) {
      got_count = static_cast<int64_t>(got->size);
      if (tls_type & ARM_GOT_TLS_GD) got->size += 8;
      if (tls_type & ARM_GOT_TLS_GDESC) {
        data->local_tlsdesc_got_offsets[i] = got_plt->size - 4 * table->next_tls_desc_index;
        got_plt->size += 8;
        got_count = -2;
        table->next_tls_desc_index++;
        table->num_tls_desc++;
      }
      if (tls_type & ARM_GOT_TLS_IE) got->size += 4;
      // The earlier assignment recorded the size before any TLS slot was added. A plain symbol has
      // no such slots, so this sets the same offset and then takes its one word.
      if (tls_type == ARM_GOT_NORMAL) {
        got_count = static_cast<int64_t>(got->size);
        got->size += 4;
      }
      // A local indirect function is known by its record.
      if (ifunc && ifunc->plt_counts.noncall_refcount == 0)
        elf32_arm_reserve_irelative_relocs(params, rel_got, 1);
      else if (pic)
        elf32_arm_allocate_dynrelocs(params, rel_got, local_got_records(params, tls_type));
      else if (!pic && table->fdpic && tls_type == ARM_GOT_NORMAL && table->srofixup)
        table->srofixup->size += 4;
      // The descriptor's relocation goes to the PLT relocations rather than to those of the GOT.
      // UINT64_MAX only records that a trampoline is wanted; the real offset is known once all PLT
      // entries have been placed.
      if ((pic || table->fdpic) && (tls_type & ARM_GOT_TLS_GDESC)) {
        elf32_arm_allocate_dynrelocs(params, table->rel_plt, 1);
        table->tls_trampoline = UINT64_MAX;
      }
    } else {
      got_count = -1;
    }
  }
  return true;
}

}  // namespace

// Turns the reference counts gathered from the inputs into section sizes and offsets, then
// allocates the contents. Order matters: local and global needs come first, the TLS trampolines go
// after the last PLT entry, and memory is allocated once no size can grow any more.
bool elf32_arm_layout_dynamic_sections(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;  // a generic table: nothing of the ARM's to size
  zaf_file *holder = table->dynobj;
  if (!holder) return true;
  const bool dynamic = table->dynamic_sections_created;
  const bool pic = is_pic(params);

  // 1. BLX is there from v5T on; the ARM1176 fix wants v6T2 or above v6K.
  elf32_arm_note_blx_from_arch(table, output);

  // 2. The interpreter.
  zaf_sect *interp = dynamic ? zaf_find_section(holder, ".interp") : nullptr;
  if (interp && elf_link_output_is_executable(params) && !params->no_interpreter) {
    static constexpr char interpreter[] = "/usr/lib/ld.so.1";
    auto *text = static_cast<unsigned char *>(zaf_pool_alloc(holder, sizeof interpreter));
    if (!text) return false;
    // The copy includes the terminating null, so the section is 17 bytes long. Step 12 does not
    // touch this section, and the contents set here stay in place.
    std::memcpy(text, interpreter, sizeof interpreter);
    interp->size = sizeof interpreter;
    interp->contents = text;
  }

  // 3-4. Local dynamic relocations and local GOT needs of each ARM input.
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (input->format != ZAF_FORMAT_OBJECT || !elf32_arm_data(input)) continue;
    for (zaf_sect *section = input->sections; section; section = section->next) {
      auto *arm = static_cast<elf32_arm_sect_data *>(section->format_data);
      if (!arm) continue;
      for (elf_dyn_reloc_count *node = elf32_arm_link_fields(arm).local_dyn_relocs; node; node = node->next) {
        zaf_sect *in = node->section;
        // A discarded section never reaches the output, so reserving records for its relocations
        // would leave empty slots in the dynamic relocation section.
        if (!in || elf_link_discarded_section(in)) continue;
        if (table->target_os == 2 && in->output_section && in->output_section->name &&
            std::strcmp(in->output_section->name, ".tls_vars") == 0)
          continue;
        if (node->count == 0) continue;
        // A fixed-address FDPIC output uses one 4-byte fix-up for each place. All other outputs
        // use full dynamic relocations, counted in the relocation section of the input section
        // concerned.
        if (pic || !table->fdpic)
          elf32_arm_allocate_dynrelocs(params, zaf_elf_section_data(in)->dynamic_reloc_section, node->count);
        else if (table->srofixup)
          table->srofixup->size += 4 * node->count;
        // Changing a read-only section at load time means the loader must make it writable first,
        // which is what this flag announces. It is set for fix-ups as well as for relocations.
        if (in->output_section && (in->output_section->flags & ZAF_SECT_READONLY)) params->dt_flags |= DF_TEXTREL;
      }
    }
    if (!size_local_symbols(params, table, input)) return false;
  }

  // 5. The pair of the local-dynamic TLS model: a shared library's module
  // word is the loader's, an executable's (position-independent or not)
  // written in place.
  if (table->tls_ldm_got > 0 && table->got) {
    table->tls_ldm_got = static_cast<int64_t>(table->got->size);
    table->got->size += 8;
    if (params->output_kind == ZAF_LINK_SHARED) elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
  } else {
    table->tls_ldm_got = -1;
  }

  // 6. The closing fix-up of the GOT address.
  if (table->fdpic && table->srofixup) table->srofixup->size += 4;

  // 7. Every global; one that cannot be sized fails the link.
  struct sizing_walk {
    // The callback can only say whether to go on, and the walk's own result is not used, so the
    // failure is carried out in this structure.
    zaf_link_params *params;
    bool failed;
  } walk{params, false};
  zaf_link_symtab_walk(
      params->symtab,
      [](zaf_link_sym *sym, void *data) {
        auto *w = static_cast<sizing_walk *>(data);
        if (allocate_dynrelocs_for_symbol(sym, w->params)) return true;
        w->failed = true;
        return false;
      },
      &walk);
  if (walk.failed) return false;

  // 8. Each ARM input's scans, after the erratum settings are picked; a
  // failing one ends that input's scans.
  zaf_elf32_arm_pick_vfp11_fix(output, params);
  zaf_elf32_arm_pick_stm32l4xx_fix(output, params);
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!elf_link_is_elf_file(input) || zaf_elf_backend(input)->elf_target_id != ELF32_ARM_TARGET_ID) continue;
    zaf_elf32_arm_build_mapping_maps(input);
    // A failed scan is reported against its input, but sizing goes on with the next input and this
    // function does not return false for it.
    if (!zaf_elf32_arm_scan_interworking_calls(input, params) || !zaf_elf32_arm_vfp11_erratum_scan(input, params) ||
        !zaf_elf32_arm_stm32l4xx_hazard_scan(input, params))
      _zaf_report_error("errors encountered processing file %pB", input);
  }

  // 9. The glue sections' contents.
  (void)zaf_elf32_arm_alloc_glue_contents(params);

  // 10. The jump table ends where the descriptors' relocations begin.
  if (table->rel_plt) table->sgotplt_jump_table_size = 4 * table->next_tls_desc_index;

  // 11. The TLS trampolines.
  if (table->tls_trampoline && table->plt) {
    zaf_sect *plt = table->plt;
    // If no symbol needed a PLT entry, nothing has reserved the header yet. It must come before
    // the trampoline, because the header is written at offset 0 of any PLT that is not empty.
    if (plt->size == 0) plt->size += table->plt_header_size;
    table->tls_trampoline = plt->size;
    plt->size += table->plt_entry_size;
    // Without lazy binding the descriptors are resolved at load time, and 0 tells
    // write_tls_trampolines to leave the lazy trampoline out. Otherwise it takes one GOT word and
    // 32 bytes directly after the first trampoline.
    if (bind_now(params)) {
      table->tlsdesc_plt = 0;
    } else if (table->got) {
      table->tlsdesc_got = table->got->size;
      table->got->size += 4;
      table->tlsdesc_plt = plt->size;
      plt->size += 32;
    }
  }

  // 12. Contents for what the link made; the empty ones leave the output.
  bool relocs = false;
  for (zaf_sect *s = holder->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_LINKER_MADE) || !s->name) continue;
    // The prefix also matches names that start with .rela, so both record forms are handled here.
    if (std::strncmp(s->name, ".rel", 4) == 0) {
      if (s->size == 0) {
        s->flags |= ZAF_SECT_EXCLUDE;
        continue;
      }
      if (s != table->rel_plt && s != table->srelplt2) relocs = true;
      // During sizing this field may have been used for counting. From here on it is the index of
      // the next record to fill, so it has to start at 0; the FDPIC entries also read it to work
      // out their relocation offset.
      s->reloc_count = 0;
    } else if (s == table->plt || s == table->got || s == table->got_plt || s == table->dynbss ||
               s == table->data_rel_ro || s == table->srofixup || s == elf32_arm_iplt(table) ||
               s == elf32_arm_igotplt(table)) {
      if (s->size == 0) {
        s->flags |= ZAF_SECT_EXCLUDE;
        continue;
      }
    } else {
      continue;
    }
    if (!(s->flags & ZAF_SECT_CONTENTS)) continue;
    // The memory is zeroed, so a reserved relocation slot that is never filled reads as a record
    // of type 0, R_ARM_NONE, which the loader ignores.
    s->contents = static_cast<unsigned char *>(zaf_pool_alloc_zeroed(holder, s->size));
    if (!s->contents) return false;
  }

  // 13. The dynamic tags.
  return zaf_elf_vxworks_add_dynamic_tags(output, params, relocs);
}

// ---- PLT entries -------------------------------------------------------------------------------

bool elf32_arm_plt_wants_thumb_stub(zaf_link_params *params, const elf32_arm_plt_counts *counts) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || elf32_arm_arch_thumb_only(table)) return false;
  // A Thumb branch that may become BLX needs the stub only if BLX is not available, since BLX
  // changes state by itself. Thumb-only targets never need one because their entries are Thumb
  // code. The answer must be the same while sizing and while filling, as the stub takes 4 bytes.
  return counts->thumb_refcount != 0 || (!table->use_blx && counts->maybe_thumb_refcount != 0);
}

// Writes the code of one entry in the form the target needs, then the first value of its GOT slot
// and the relocation for that slot. A dynamic_index of -1 selects the sections for indirect
// functions, where value is stored in the slot; otherwise value is not used.
bool elf32_arm_fill_plt_entry(zaf_file *output, zaf_link_params *params, int64_t plt_offset,
                              elf32_arm_plt_counts *counts, int64_t dynamic_index, uint64_t value) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return false;
  const bool in_iplt = dynamic_index == -1;
  zaf_sect *plt = in_iplt ? iplt_section(table) : table->plt;
  zaf_sect *got = in_iplt ? igot_plt_section(table) : table->got_plt;
  zaf_sect *rel = in_iplt ? rel_iplt_section(table) : table->rel_plt;
  // The main .got.plt starts with three reserved words, 12 bytes, which
  // elf32_arm_complete_dynamic_sections fills. The one for indirect functions has no such header.
  const uint64_t got_header = in_iplt ? 0 : 12;
  if (!plt || !got || !rel || plt_offset < 0 || counts->got_offset < 0) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  const uint64_t offset = static_cast<uint64_t>(plt_offset);
  // Bit 0 of the stored offset is not part of the address, as slots are word-aligned, so it is
  // cleared before use.
  const uint64_t got_offset = static_cast<uint64_t>(counts->got_offset) & ~uint64_t{1};
  if (got_offset < got_header) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The index comes from the GOT slot rather than from the code offset, since entries may have
  // stubs in front of them. With 4-byte slots, offset 20 gives (20 - 12) / 4 = 2. FDPIC slots are
  // 8-byte descriptors.
  const uint64_t plt_index = (got_offset - got_header) / (table->fdpic ? 8 : 4);
  const uint64_t got_address = output_address(got) + got_offset;
  const uint64_t plt_address = output_address(plt) + offset;
  const uint32_t rel_size = record_size(table, output);
  const section_writer put{output, plt, code_is_little(table, output)};
  bool ok = true;
  auto thumb_stub = [&] {
    if (!elf32_arm_plt_wants_thumb_stub(params, counts)) return;
    // The entry's offset points past the stub, so the stub is written backwards from it. An entry
    // at an offset below 4 has no room for one, and that counts as a failure.
    ok &= offset >= 4 && put.code16(offset - 4, PLT_THUMB_STUB[0]) && put.code16(offset - 2, PLT_THUMB_STUB[1]);
  };

  if (table->target_os == 2 && is_pic(params)) {
    const uint32_t words[] = {0xe59fc000, 0xe79cf009};
    ok &= put.code(offset, words[0]) && put.code(offset + 4, words[1]) &&
          put.data(offset + 8, got_address - output_address(table->got_plt)) && put.code(offset + 12, 0xe59fc000) &&
          put.code(offset + 16, 0xe599f008) && put.data(offset + 20, plt_index * rel_size);
  } else if (table->target_os == 2) {
    // The branch sits at offset + 16 and ARM counts from 8 bytes further on, so reaching the start
    // of the PLT means going back offset + 24 bytes. For the first entry, at 16, that is 40 bytes
    // or 10 words, encoded as 0xfffff6.
    const uint32_t back = static_cast<uint32_t>(-((offset + 24) >> 2)) & 0xffffff;
    ok &= put.code(offset, 0xe59fc000) && put.code(offset + 4, 0xe59cf000) && put.data(offset + 8, got_address) &&
          put.code(offset + 12, 0xe59fc000) && put.code(offset + 16, 0xea000000 | back) &&
          put.data(offset + 20, plt_index * rel_size);
    // The unloaded copies: the literal against the GOT symbol, the GOT
    // slot against the PLT symbol.
    const int64_t got_symbol = table->got_symbol ? table->got_symbol->sym_index : 0;
    const int64_t plt_symbol = table->plt_symbol ? table->plt_symbol->sym_index : 0;
    elf_rel_rec literal{plt_address + 8, (static_cast<uint64_t>(got_symbol) << 8) | R_ARM_ABS32,
                        static_cast<int64_t>(got_offset)};
    elf_rel_rec slot{got_address, (static_cast<uint64_t>(plt_symbol) << 8) | R_ARM_ABS32, 0};
    // Slot 0 belongs to the PLT header, so entry n owns slots 2n + 1 and 2n + 2. The symbol
    // numbers stored here are set again by rewrite_unloaded_relocs when the output is finished.
    ok &= put_record(table, output, table->srelplt2, 2 * plt_index + 1, literal) &&
          put_record(table, output, table->srelplt2, 2 * plt_index + 2, slot);
  } else if (table->target_os == 3) {
    const uint32_t x = static_cast<uint32_t>(got_address - (plt_address + 16));
    // The branch at plt_offset + 12 counts from plt_offset + 20, so adding 24 - plt_offset always
    // reaches offset 44 of the header. For an entry at 64, tail is -40, and 84 - 40 = 44. The
    // distance must be whole words and fit the signed 24-bit branch field.
    const int64_t tail = 24 - plt_offset;
    if ((tail & 3) != 0 || (tail >> 2) < -(int64_t{1} << 23) || (tail >> 2) >= (int64_t{1} << 23) ||
        elf32_arm_plt_wants_thumb_stub(params, counts)) {
      ZAF_ASSERT(false);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    ok &= put.code(offset, 0xe300c000 | movw_immediate(x)) && put.code(offset + 4, 0xe340c000 | movw_immediate(x >> 16)) &&
          put.code(offset + 8, 0xe08cc00f) &&
          put.code(offset + 12, 0xea000000 | (static_cast<uint32_t>(tail >> 2) & 0xffffff));
  } else if (table->fdpic) {
    const bool thumb_only = elf32_arm_arch_thumb_only(table);
    thumb_stub();
    const uint32_t *first = thumb_only ? FDPIC_THUMB_ENTRY : FDPIC_ARM_ENTRY;
    const uint32_t *lazy = thumb_only ? FDPIC_THUMB_LAZY : FDPIC_ARM_LAZY;
    for (int i = 0; i < 4; i++) ok &= put.code(offset + 4 * i, first[i]);
    ok &= put.data(offset + 16, got_offset);
    if (!bind_now(params)) {
      // This is the offset of the record that is added further down for this same entry. The count
      // must be read before that record is added, or the lazy code would name the following one.
      ok &= put.data(offset + 20, uint64_t{rel->reloc_count} * rel_size);
      for (int i = 0; i < 4; i++) ok &= put.code(offset + 24 + 4 * i, lazy[i]);
    }
  } else if (elf32_arm_arch_thumb_only(table)) {
    if (!elf32_arm_arch_has_thumb2(table)) {
      _zaf_report_error("%pB: warning: thumb-1 mode PLT generation not currently supported", output);
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    // The displacement is scattered over the immediate fields of a Thumb-2 MOVW and MOVT pair,
    // stored with the first halfword in the low half of the word. For x = 0x1234 the first word
    // comes out as 0x2c34f241.
    const uint32_t x = static_cast<uint32_t>(got_address - (plt_address + 12));
    ok &= put.code(offset, 0x0c00f240 | ((x & 0xff) << 16) | ((x & 0x700) << 20) | ((x & 0x800) >> 1) |
                               ((x & 0xf000) >> 12)) &&
          put.code(offset + 4, 0x0c00f2c0 | (x & 0xff0000) | ((x & 0x7000000) << 4) | ((x & 0x8000000) >> 17) |
                                   ((x & 0xf0000000) >> 28)) &&
          put.code(offset + 8, 0xf8dc44fc) && put.code(offset + 12, 0xe7fcf000);
  } else {
    // ARM code reads pc as 8 bytes past the current instruction, and the entry's first instruction
    // does so. The displacement is then split over the words: in the long form 0x12345 gives 0, 0,
    // 0x12 and 0x345, which add up to the slot's address.
    const uint32_t x = static_cast<uint32_t>(got_address - (plt_address + 8));
    if (table->plt_entry_size == 16) {
      thumb_stub();
      ok &= put.code(offset, 0xe28fc200 | (x >> 28)) && put.code(offset + 4, 0xe28cc600 | ((x >> 20) & 0xff)) &&
            put.code(offset + 8, 0xe28cca00 | ((x >> 12) & 0xff)) && put.code(offset + 12, 0xe5bcf000 | (x & 0xfff));
    } else {
      // Three words reach 28 bits of displacement; a truncated one would
      // branch elsewhere.
      if (x >= (uint32_t{1} << 28)) {
        _zaf_report_error("%pB: PLT entry at %#lx cannot reach its GOT slot at %#lx; the long PLT form reaches it",
                          output, static_cast<unsigned long>(plt_address), static_cast<unsigned long>(got_address));
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      thumb_stub();
      ok &= put.code(offset, 0xe28fc600 | ((x >> 20) & 0xff)) && put.code(offset + 4, 0xe28cca00 | ((x >> 12) & 0xff)) &&
            put.code(offset + 8, 0xe5bcf000 | (x & 0xfff));
    }
  }
  // Each refused write above only clears ok, so a section that is too small is reported once here,
  // before the GOT slot or relocation is touched.
  if (!ok) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }

  // The slot's relocation and first value.
  elf_rel_rec record{got_address, 0, 0};
  uint64_t initial;
  zaf_sect *target = rel;
  if (in_iplt) {
    record.info = R_ARM_IRELATIVE;
    initial = value;
  } else if (table->fdpic) {
    record.info = (static_cast<uint64_t>(dynamic_index) << 8) | R_ARM_FUNCDESC_VALUE;
    initial = 0;
    // With immediate binding the descriptor's relocation is handled with the GOT relocations
    // instead of the PLT ones.
    if (bind_now(params)) target = table->rel_got;
  } else {
    record.info = (static_cast<uint64_t>(dynamic_index) << 8) | R_ARM_JUMP_SLOT;
    // Until the loader binds the slot, a call through it lands at the start of the PLT, in the
    // header. On Thumb-only targets bit 0 must be set, because the entry loads pc from this word
    // and the bit selects Thumb state.
    initial = output_address(table->plt) | (elf32_arm_arch_thumb_only(table) ? 1 : 0);
  }
  const section_writer slot{output, got, false};
  if (!slot.data(got_offset, initial)) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // The lazy half of an FDPIC entry starts 24 bytes in, after the 16 bytes of code and two
  // literals. Pointing the descriptor there sends the first call into that half.
  if (table->fdpic && !bind_now(params) && !(slot.data(got_offset, plt_address + 24) && slot.data(got_offset + 4, 0xffffffff))) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // These records are added in the order the entries are filled. The others go to the slot given
  // by plt_index, so the relocation and the GOT slot share the same number whatever order symbols
  // are finished in.
  if (in_iplt || table->fdpic) {
    elf32_arm_add_dynreloc(output, params, target, &record);
    return true;
  }
  if (!put_record(table, output, rel, plt_index, record)) {
    ZAF_ASSERT(false);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  return true;
}

// Writes the 64-byte header, splitting displacement over its first two instructions. Entries
// branch to the tail within their own section, so the indirect-function PLT needs a header as
// well; it is given displacement 0.
void elf32_arm_write_nacl_plt_header(elf32_arm_link_symtab *table, zaf_file *output, zaf_sect *section,
                                     uint64_t displacement) {
  if (!table || !section) return;
  const uint32_t x = static_cast<uint32_t>(displacement);
  const section_writer put{output, section, code_is_little(table, output)};
  bool ok = put.code(0, 0xe300c000 | movw_immediate(x)) && put.code(4, 0xe340c000 | movw_immediate(x >> 16));
  for (size_t i = 0; ok && i < std::size(NACL_PLT_HEADER_TAIL); i++) ok = put.code(8 + 4 * i, NACL_PLT_HEADER_TAIL[i]);
  ZAF_ASSERT(ok);
}

// ---- FDPIC descriptors and fix-ups --------------------------------------------------------------

void elf32_arm_append_rofixup(zaf_file *output, zaf_sect *rofixup, uint64_t address) {
  if (!rofixup) return;
  const uint64_t at = uint64_t{rofixup->reloc_count} * 4;
  // The room was reserved while sizing: a fix-up beyond it is counted but
  // not stored, so that the closing check sees the section overfilled.
  if (rofixup->reloc_count != UINT32_MAX) rofixup->reloc_count++;
  if (!fits(rofixup, at, 4)) {
    ZAF_ASSERT(false);
    return;
  }
  output->target->write_32(address & 0xffffffffu, rofixup->contents + at);
}

void elf32_arm_fill_fdpic_funcdesc(zaf_file *output, zaf_link_params *params, int32_t *offset, int64_t dynamic_index,
                                   uint64_t got_offset, uint64_t address, uint64_t value) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  // Bit 0 of the offset marks a descriptor already written, so calls for further references do
  // nothing. An offset of -1, meaning none was reserved, also has the bit set and is skipped.
  if (!table || !table->got || (*offset & 1)) return;
  zaf_sect *got = table->got;
  const uint64_t descriptor = output_address(got) + got_offset;
  const section_writer put{output, got, false};
  if (is_pic(params)) {
    elf_rel_rec record{descriptor, (static_cast<uint64_t>(dynamic_index) << 8) | R_ARM_FUNCDESC_VALUE, 0};
    elf32_arm_add_dynreloc(output, params, table->rel_got, &record);
    ZAF_ASSERT(put.data(got_offset, address) && put.data(got_offset + 4, 0xffffffff));
  } else {
    // A fixed-address output knows both words now, the function's address and that of the GOT, but
    // both move with the load address. Each one therefore needs a fix-up, as reserved while
    // sizing.
    elf32_arm_append_rofixup(output, table->srofixup, descriptor);
    elf32_arm_append_rofixup(output, table->srofixup, descriptor + 4);
    ZAF_ASSERT(put.data(got_offset, value) && put.data(got_offset + 4, entry_address(table->got_symbol)));
  }
  *offset |= 1;
}

// ---- Finishing ---------------------------------------------------------------------------------

bool elf32_arm_complete_dynamic_symbol(zaf_file *output, zaf_link_params *params, elf_link_sym *entry,
                                       elf_sym_rec *symbol) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  auto *arm = static_cast<elf32_arm_link_sym *>(entry);
  if (entry->plt != -1) {
    if (!arm->is_iplt) {
      ZAF_ASSERT(entry->dyn_index != -1);
      // fill_plt_entry takes -1 as the sign of an indirect function and would write the entry into
      // the wrong section, so a symbol without a dynamic index has to be stopped here.
      if (entry->dyn_index == -1) {
        _zaf_report_error("%pB: symbol `%s' has a PLT entry but no dynamic symbol", output, entry->key);
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      if (!elf32_arm_fill_plt_entry(output, params, entry->plt, &arm->plt_counts, entry->dyn_index, 0)) return false;
    }
    if (!(entry->elf_flags[0] & ELF_LINK_DEF_REGULAR)) {
      symbol->shndx = SHN_UNDEF;
      // The value stays as the PLT address only if a regular file has a strong reference and
      // compares or stores the function's address. Then every module sees the same pointer;
      // otherwise 0 lets the loader go straight to the definition.
      if (!(entry->elf_flags[0] & ELF_LINK_REF_REGULAR_NONWEAK) || !(entry->elf_flags[2] & ARM_LINK_POINTER_EQUALITY))
        symbol->value = 0;
    }
    zaf_sect *iplt = iplt_section(table);
    // When the address of an indirect function is taken, its PLT entry becomes the function's
    // address. The symbol is turned into a plain function there, so that others who look it up do
    // not run the resolver and get a different pointer.
    if (arm->is_iplt && arm->plt_counts.noncall_refcount != 0 && iplt && iplt->output_section) {
      symbol->info = elf_st_info(elf_st_bind(symbol->info), STT_FUNC);
      symbol->shndx = static_cast<int32_t>(zaf_elf_section_to_index(output, iplt->output_section));
      symbol->value = output_address(iplt) + static_cast<uint64_t>(entry->plt);
      arm_set_sym_branch_type(*symbol, ARM_BRANCH_ARM);
    }
  }
  if (entry->elf_flags[2] & ARM_LINK_NEEDS_COPY) {
    const bool defined = elf_link_is_defined(entry) && entry->u.def.section;
    ZAF_ASSERT(entry->dyn_index != -1 && defined);
    if (entry->dyn_index == -1 || !defined) {
      _zaf_report_error("%pB: symbol `%s' needs a copy but has no dynamic symbol or definition", output, entry->key);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    zaf_sect *in = entry->u.def.section;
    // A copied variable may have been placed in the read-only-after-relocation data or in the
    // ordinary copy area. The COPY record must go to the section in which room for that area was
    // reserved.
    zaf_sect *target = in->output_section && table->data_rel_ro && in->output_section == table->data_rel_ro->output_section
                           ? table->rel_data_rel_ro
                           : table->rel_bss;
    elf_rel_rec record{entry_address(entry), (static_cast<uint64_t>(entry->dyn_index) << 8) | R_ARM_COPY, 0};
    elf32_arm_add_dynreloc(output, params, target, &record);
  }
  if (entry == table->dynamic_symbol ||
      (entry == table->got_symbol && !table->fdpic && table->target_os != 2))
    symbol->shndx = ELF_HELD_SHN_ABS;
  return true;
}

namespace {

// Step 2 of finishing: the .dynamic entries that depend on the PLT, GOT
// and init/fini functions.
bool finish_dynamic_entries(zaf_file *output, zaf_link_params *params, elf32_arm_link_symtab *table) {
  zaf_sect *dynamic = table->dynamic ? table->dynamic : holder_section(table, ".dynamic");
  ZAF_ASSERT(table->plt && dynamic);
  // A missing or empty .dynamic leaves nothing to do and counts as success; one with a size but no
  // contents is a failure, as is a missing PLT when entries are waiting.
  if (!table->plt || !dynamic || !dynamic->contents) return !dynamic || dynamic->size == 0;
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  const char *rel_plt_name = table->use_rel ? ".rel.plt" : ".rela.plt";
  for (uint64_t at = 0; at + ops->dyn_size <= dynamic->size; at += ops->dyn_size) {
    elf_dyn_rec entry;
    ops->dyn_in(output, reinterpret_cast<const elf32_ext_dyn *>(dynamic->contents + at), &entry);
    const char *by_name = nullptr;
    bool changed = true;
    switch (entry.tag) {
      case DT_PLTRELSZ: entry.value = table->rel_plt ? table->rel_plt->size : 0; break;
      case DT_PLTGOT: by_name = ".got.plt"; break;
      case DT_JMPREL: by_name = rel_plt_name; break;
      case DT_TLSDESC_PLT: entry.value = output_address(table->plt) + table->tlsdesc_plt; break;
      case DT_TLSDESC_GOT: entry.value = output_address(table->got) + table->tlsdesc_got; break;
      case DT_INIT:
      case DT_FINI: {
        changed = false;
        const char *name = entry.tag == DT_INIT ? params->init_function : params->fini_function;
        if (entry.value == 0 || !name) break;
        auto *found = static_cast<elf_link_sym *>(zaf_link_sym_find(params->symtab, name, false, false, true));
        // The linker wrote the plain address of the function. A Thumb function needs bit 0 set, or
        // the loader would call it in ARM state. A zero entry or an unknown name is left as it is.
        if (found && elf_link_is_defined(found) && (found->target_byte & 3) == ARM_BRANCH_THUMB) {
          entry.value |= 1;
          changed = true;
        }
        break;
      }
      default:
        changed = table->target_os == 2 && zaf_elf_vxworks_tls_tag_value(output, &entry);
        break;
    }
    if (by_name) {
      zaf_sect *section = holder_section(table, by_name);
      if (!section) {
        _zaf_report_error("could not find section %s", by_name);
        zaf_set_error(ZAF_E_INVALID_OPERATION);
        return false;
      }
      entry.value = output_address(section);
    }
    if (changed) ops->dyn_out(output, &entry, reinterpret_cast<elf32_ext_dyn *>(dynamic->contents + at));
  }
  return true;
}

// The output section header of a linker-made section, when the output has it.
elf_shdr_rec *output_header(zaf_file *output, zaf_sect *section) {
  zaf_sect *out = section ? section->output_section : nullptr;
  // A section dropped from the output, or placed in one that belongs to no output file, has no
  // header to change, so callers get null and skip the step.
  if (!out || out->owner != output || !out->format_data) return nullptr;
  return &zaf_elf_section_data(out)->header;
}

// Step 3: the PLT header of the variant.
bool write_plt_header(zaf_file *output, elf32_arm_link_symtab *table) {
  zaf_sect *plt = table->plt;
  const uint64_t plt_address = output_address(plt);
  const uint64_t got_address = output_address(table->got_plt);
  const section_writer put{output, plt, code_is_little(table, output)};
  bool ok = true;
  if (table->target_os == 2) {
    for (size_t i = 0; i < std::size(VXWORKS_PLT_HEADER); i++) ok &= put.code(4 * i, VXWORKS_PLT_HEADER[i]);
    ok &= put.data(12, got_address);
    const int64_t got_symbol = table->got_symbol ? table->got_symbol->sym_index : 0;
    const elf_rel_rec first{plt_address + 12, (static_cast<uint64_t>(got_symbol) << 8) | R_ARM_ABS32, 0};
    ok &= put_record(table, output, table->srelplt2, 0, first);
  } else if (table->target_os == 3) {
    elf32_arm_write_nacl_plt_header(table, output, plt, got_address - plt_address - 8);
  } else if (elf32_arm_arch_thumb_only(table)) {
    // "add lr, pc" at offset 6 reads pc as its own address + 4: lr
    // becomes the GOT's address, whose third word the header jumps to.
    for (size_t i = 0; i < std::size(THUMB2_PLT_HEADER); i++) ok &= put.code(4 * i, THUMB2_PLT_HEADER[i]);
    ok &= put.data(12, got_address - plt_address - 10);
  } else {
    for (size_t i = 0; i < std::size(ARM_PLT_HEADER); i++) ok &= put.code(4 * i, ARM_PLT_HEADER[i]);
    // The third instruction, at offset 8, reads pc as 16, hence the 16 subtracted. The literal
    // itself also sits at offset 16, after the four words, which makes the header 20 bytes long.
    ok &= put.data(16, got_address - plt_address - 16);
  }
  ZAF_ASSERT(ok);
  return ok;
}

// Step 4: the TLS-descriptor trampolines.
bool write_tls_trampolines(zaf_file *output, elf32_arm_link_symtab *table) {
  zaf_sect *plt = table->plt;
  const section_writer put{output, plt, code_is_little(table, output)};
  const uint64_t plt_address = output_address(plt);
  bool ok = true;
  if (table->tlsdesc_plt) {
    const uint64_t at = table->tlsdesc_plt;
    for (size_t i = 0; i < std::size(TLSDESC_LAZY_TRAMPOLINE); i++)
      ok &= put.code(at + 4 * i, trampoline_word(table, TLSDESC_LAZY_TRAMPOLINE[i]));
    // The instructions that use the two literals sit at 12 and 16 and read pc 8 bytes further on,
    // at 20 and 24. Those are the amounts subtracted, so each sum gives the intended address
    // wherever the output is loaded.
    ok &= put.data(at + 24, output_address(table->got) + table->tlsdesc_got - (plt_address + at) - 20);
    ok &= put.data(at + 28, output_address(table->got_plt) - (plt_address + at) - 24);
  }
  // 0 means no trampoline was asked for, and UINT64_MAX means it was asked for but never given a
  // place in the PLT. Neither is an offset to write at.
  if (table->tls_trampoline && table->tls_trampoline != UINT64_MAX) {
    const uint64_t at = table->tls_trampoline;
    for (size_t i = 0; i < std::size(TLS_TRAMPOLINE); i++)
      ok &= put.code(at + 4 * i, trampoline_word(table, TLS_TRAMPOLINE[i]));
  }
  ZAF_ASSERT(ok);
  return ok;
}

// Step 5: the unloaded PLT relocations point at the output symbols of the
// GOT and PLT symbols.
bool rewrite_unloaded_relocs(zaf_file *output, elf32_arm_link_symtab *table) {
  zaf_sect *unloaded = table->srelplt2;
  if (!unloaded || !unloaded->contents || table->plt_entry_size == 0 || !table->plt) return true;
  const uint64_t got_index = table->got_symbol ? static_cast<uint64_t>(table->got_symbol->sym_index) : 0;
  const uint64_t plt_index = table->plt_symbol ? static_cast<uint64_t>(table->plt_symbol->sym_index) : 0;
  // The number of entries comes from the size of the PLT after its header. For entry 0 the inner
  // loop visits slot 1, against the GOT symbol, and slot 2, against the PLT symbol, keeping the
  // type in the low eight bits.
  const uint64_t entries =
      table->plt->size > table->plt_header_size ? (table->plt->size - table->plt_header_size) / table->plt_entry_size : 0;
  for (uint64_t i = 0; i < entries; i++) {
    elf_rel_rec record;
    for (uint64_t k = 0; k < 2; k++) {
      const uint64_t slot = 2 * i + 1 + k;
      // Running past the end of the section only ends the rewriting; it is not treated as an
      // error.
      if (!get_record(table, output, unloaded, slot, &record)) return true;
      record.info = ((k == 0 ? got_index : plt_index) << 8) | (record.info & 0xff);
      if (!put_record(table, output, unloaded, slot, record)) return true;
    }
  }
  return true;
}

}  // namespace

// Runs after the entries and symbols have been written, since it needs final addresses and, for
// the fix-ups, the final count. It fills the dynamic entries, the PLT header and trampolines, the
// reserved GOT words, and the last fix-up.
bool elf32_arm_complete_dynamic_sections(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  zaf_sect *got_plt = table->got_plt;
  // A .got.plt sent to the absolute section was discarded from the output, and the GOT addresses
  // used throughout would mean nothing.
  if (got_plt && got_plt->output_section == &zaf_abs_section) return false;
  zaf_sect *dynamic = table->dynamic ? table->dynamic : holder_section(table, ".dynamic");
  if (table->dynamic_sections_created) {
    if (!finish_dynamic_entries(output, params, table)) return false;
    zaf_sect *plt = table->plt;
    if (plt && plt->size != 0 && table->plt_header_size != 0 && !write_plt_header(output, table)) return false;
    if (elf_shdr_rec *header = output_header(output, plt)) header->entsize = 4;
    if (plt && !write_tls_trampolines(output, table)) return false;
    if (table->target_os == 2 && !is_pic(params) && !rewrite_unloaded_relocs(output, table)) return false;
  }
  if (table->target_os == 3) {
    zaf_sect *iplt = iplt_section(table);
    if (iplt && iplt->size != 0) elf32_arm_write_nacl_plt_header(table, output, iplt, 0);
  }
  if (got_plt) {
    if (got_plt->size != 0) {
      const section_writer put{output, got_plt, false};
      const bool ok =
          put.data(0, dynamic ? output_address(dynamic) : 0) && put.data(4, 0) && put.data(8, 0);
      ZAF_ASSERT(ok);
      if (!ok) return false;
    }
    if (elf_shdr_rec *header = output_header(output, got_plt)) header->entsize = 4;
  }
  if (table->fdpic && table->srofixup) {
    zaf_sect *rofixup = table->srofixup;
    elf32_arm_append_rofixup(output, rofixup, entry_address(table->got_symbol));
    // The count must match the reserved room exactly. Too few means a place was sized but never
    // recorded, and too many means some were not stored, as elf32_arm_append_rofixup counts those
    // as well.
    const bool full = uint64_t{rofixup->reloc_count} * 4 == rofixup->size;
    ZAF_ASSERT(full);
    if (!full) {
      // Fix-ups missing or lost: the loader would be handed a wrong table.
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
  }
  return true;
}

// ---- "@plt" symbols ------------------------------------------------------------------------------

long elf32_arm_make_plt_symbols(zaf_file *file, long, zaf_sym **, long dynamic_count, zaf_sym **dynamic_symbols,
                                zaf_sym **result) {
  *result = nullptr;
  zaf_sect *relocs;
  zaf_sect *plt;
  uint64_t count;
  const int found = zaf_elf_read_plt_relocs(file, ".rel.plt", dynamic_count, dynamic_symbols, &relocs, &plt, &count);
  if (found <= 0) return found;
  // A .plt without stored bytes would read as zeros, which no header word
  // matches; its size says nothing the file holds, so nothing is read.
  if (!(plt->flags & ZAF_SECT_CONTENTS)) return -1;
  unsigned char *contents = nullptr;
  if (!zaf_malloc_and_get_section(file, plt, &contents)) return -1;
  std::unique_ptr<unsigned char, decltype(&free)> hold(contents, free);
  const uint64_t size = contents ? plt->size : 0;
  const elf_file_data *data = zaf_elf_data(file);
  // Instruction words are little-endian if this header flag is set or the file's data is
  // little-endian, the reading side of the rule in code_is_little.
  const bool little = (data->header.flags & 0x00800000u) || file->target->data_byte_order == ZAF_ORDER_LITTLE;
  auto word = [&](uint64_t at) -> uint32_t {
    uint32_t w = 0;
    for (unsigned i = 0; i < 4; i++) w |= uint32_t{contents[at + i]} << (8 * (little ? i : 3 - i));
    return w;
  };
  auto half = [&](uint64_t at) -> uint32_t {
    return little ? contents[at] | (uint32_t{contents[at + 1]} << 8) : (uint32_t{contents[at]} << 8) | contents[at + 1];
  };
  if (size < 4) return -1;
  const uint32_t first = word(0);
  const bool thumb2 = first == THUMB2_HEADER_WORD;
  if (first != ARM_HEADER_WORD && !thumb2) return -1;

  std::unique_ptr<uint64_t[], decltype(&free)> offsets(
      static_cast<uint64_t *>(zaf_heap_alloc(count * sizeof(uint64_t))), free);
  if (!offsets) return -1;
  // The walk begins right after the header: 12 bytes of code and a literal make 16 for Thumb-2,
  // and 16 bytes of code and a literal make 20 for ARM.
  uint64_t at = thumb2 ? 16 : 20;
  uint64_t walked = 0;
  for (; walked < count; walked++) {
    uint64_t entry = at;
    uint64_t length;
    if (thumb2) {
      length = 16;
    } else {
      // An ARM entry may have the 4-byte Thumb stub in front. The stub is stepped over, so the
      // recorded offset is that of the ARM code, the same place elf32_arm_fill_plt_entry was
      // given.
      if (entry <= size - 2 && half(entry) == PLT_THUMB_STUB[0]) entry += 4;
      if (entry > size - 4) break;
      // The low byte holds part of the displacement and differs between entries, so it is masked
      // out before comparing. What remains tells the 16-byte long form from the 12-byte short one.
      const uint32_t w = word(entry) & ~0xffu;
      if (w == 0xe28fc200)
        length = 16;
      else if (w == 0xe28fc600)
        length = 12;
      else
        break;
    }
    // An unknown or cut-off entry ends the walk, because the start of the next one cannot be found
    // without this one's length. The entries found so far still get their names.
    if (entry > size || length > size - entry) break;
    offsets[walked] = entry;
    at = entry + length;
  }
  if (walked == 0) return 0;
  return zaf_elf_make_plt_named_symbols(plt, relocs, walked, offsets.get(), result);
}

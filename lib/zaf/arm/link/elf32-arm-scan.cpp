// ARM relocation scanning: what each symbol needs in the GOT, the PLT, the
// function descriptors and the dynamic relocation sections, the sizing of
// those needs, and the extra section-GC marking of ARM inputs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zaf/arm/elf32-arm-reloc-types.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint64_t DF_BIND_NOW = 0x8;
constexpr uint64_t DF_STATIC_TLS = 0x10;
constexpr uint32_t TAG_CPU_ARCH = 6;
constexpr uint32_t TAG_CPU_ARCH_PROFILE = 7;
constexpr uint32_t TARGET_OS_VXWORKS = 2;
constexpr uint32_t TARGET_OS_NACL = 3;
constexpr uint8_t STV_DEFAULT = 0;

bool output_is_pic(const zaf_link_params *params) {
  return params->output_kind == ZAF_LINK_PIE || params->output_kind == ZAF_LINK_SHARED;
}

elf32_arm_link_sym *arm_entry(elf_link_sym *entry) { return static_cast<elf32_arm_link_sym *>(entry); }

// The flag constants belong to one particular byte of elf_flags, so byte and bit must be passed as
// a matching pair: ELF_LINK_DEF_REGULAR goes with byte 0, ELF_LINK_NEEDS_PLT with byte 1,
// ELF_LINK_IS_WEAKALIAS with byte 2.
bool has_flag(const elf_link_sym *entry, int byte, uint8_t bit) { return (entry->elf_flags[byte] & bit) != 0; }

bool is_undef_weak(const elf_link_sym *entry) { return elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED; }

bool is_forced_local(const elf_link_sym *entry) { return has_flag(entry, 1, ELF_LINK_FORCED_LOCAL); }

bool default_visibility(const elf_link_sym *entry) { return elf_st_visibility(entry->other) == STV_DEFAULT; }

// References to the entry resolve within the output: calls (with the
// protected-symbol rule) and any reference (without it).
bool calls_local(elf_link_sym *entry, zaf_link_params *params) {
  return zaf_elf_link_sym_is_local_ref(entry, params, true);
}
bool references_local(elf_link_sym *entry, zaf_link_params *params) {
  return zaf_elf_link_sym_is_local_ref(entry, params, false);
}

// A plt of -1 means that no entry is wanted; note_local_target leaves that value alone instead of
// counting from it.
void clear_plt(elf32_arm_link_sym *entry) {
  entry->plt = -1;
  entry->plt_counts.thumb_refcount = 0;
  entry->plt_counts.maybe_thumb_refcount = 0;
  entry->plt_counts.noncall_refcount = 0;
}

// A REL record holds two 32-bit words, offset and info; a RELA record adds a 32-bit addend.
uint64_t dyn_reloc_bytes(const elf32_arm_link_symtab *table) { return table->use_rel ? 8 : 12; }

// Adds count records to section's size; a missing section is the link's
// own fault.
void grow_relocs(elf32_arm_link_symtab *table, zaf_sect *section, uint64_t count) {
  if (!section) ZAF_INTERNAL_ERROR();
  section->size += dyn_reloc_bytes(table) * count;
}

// Takes bytes, not records: each address word to be fixed up costs 4, so a two-word descriptor
// passes 8.
void grow_rofixup(elf32_arm_link_symtab *table, uint64_t bytes) {
  ZAF_ASSERT(table->srofixup != nullptr);
  if (table->srofixup) table->srofixup->size += bytes;
}

// The GOT sections, made in the dynamic-sections holder when the link has
// none yet.
bool ensure_got_sections(elf32_arm_link_symtab *table, zaf_link_params *params) {
  // dynobj must be set by now; elf32_arm_check_relocs sees to that before it scans a relocation.
  return table->got || elf32_arm_make_got_sections(table->dynobj, params);
}

// A linker-made section of the holder with the backend's dynamic-section
// flags plus extra.
zaf_sect *make_holder_section(zaf_file *holder, const char *name, uint32_t extra, uint32_t align_power) {
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  zaf_sect *section = zaf_new_section_always_flags(holder, name, backend->dynamic_section_flags | extra);
  if (section) section->align_power = align_power;
  return section;
}

// The .iplt, .rel(a).iplt and .igot.plt sections of the link.
bool make_ifunc_sections(elf32_arm_link_symtab *table) {
  zaf_file *holder = table->dynobj;
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  // This runs again for each section scanned, so the three sections are tested one by one and only
  // what is still absent gets made. After a failure part way, the sections already made stay in
  // the table.
  if (!elf32_arm_iplt(table)) {
    elf32_arm_iplt(table) = make_holder_section(holder, ".iplt", ZAF_SECT_CODE | ZAF_SECT_READONLY,
                                                elf_backend_plt_align_power(backend->flags));
    if (!elf32_arm_iplt(table)) return false;
  }
  if (!elf32_arm_irelplt(table)) {
    zaf_sect *section =
        make_holder_section(holder, table->use_rel ? ".rel.iplt" : ".rela.iplt", ZAF_SECT_READONLY, 2);
    if (!section) return false;
    // The header type has to agree with use_rel, just as the name does, because dyn_reloc_bytes
    // sizes the records by the same switch.
    if (elf_sect_data *data = zaf_elf_section_data(section)) data->header.type = table->use_rel ? SHT_REL : SHT_RELA;
    elf32_arm_irelplt(table) = section;
  }
  if (!elf32_arm_igotplt(table)) {
    elf32_arm_igotplt(table) = make_holder_section(holder, ".igot.plt", 0, 2);
    if (!elf32_arm_igotplt(table)) return false;
  }
  return true;
}

bool is_tls_descriptor_reloc(uint32_t type) {
  return type == R_ARM_TLS_GOTDESC || type == R_ARM_TLS_CALL || type == R_ARM_TLS_DESCSEQ ||
         type == R_ARM_THM_TLS_CALL || type == R_ARM_THM_TLS_DESCSEQ;
}

const char *reloc_name(uint32_t type) {
  const zaf_reloc_desc *desc = elf32_arm_reloc_desc(type);
  return desc && desc->name ? desc->name : "<unknown>";
}

// A type without a descriptor counts as not PC-relative.
bool reloc_is_pc_relative(uint32_t type) {
  const zaf_reloc_desc *desc = elf32_arm_reloc_desc(type);
  return desc && desc->pc_rel;
}

// Returns false in all cases, so that a caller can report the error and fail in one return
// statement.
bool bad_symbol_index(zaf_file *input, uint64_t index) {
  _zaf_report_error("%pB: bad symbol index: %d", input, static_cast<int>(index));
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Combines the GOT kind of a new use with the kinds met before.
uint8_t combine_got_kinds(uint8_t old_kind, uint8_t new_kind) {
  constexpr uint8_t gd_any = ARM_GOT_TLS_GD | ARM_GOT_TLS_GDESC;
  if (((old_kind & gd_any) && (new_kind & gd_any)) ||
      (old_kind != ARM_GOT_UNKNOWN && old_kind != ARM_GOT_NORMAL && new_kind != ARM_GOT_NORMAL))
    new_kind |= old_kind;
  // An initial-exec slot can serve the descriptor accesses too, so a GDESC use followed by an IE
  // use leaves IE alone. That saves the 8-byte descriptor in .got.plt.
  if ((new_kind & ARM_GOT_TLS_IE) && (new_kind & ARM_GOT_TLS_GDESC)) new_kind &= ~ARM_GOT_TLS_GDESC;
  return new_kind;
}

// What one relocation of the scan refers to.
struct scan_symbol {
  uint64_t index;
  elf32_arm_link_sym *entry;  // a global, followed through indirections
  bool is_local;              // a local symbol was read into local
  elf_sym_rec local;
};

// The scan of one input section.
struct scan_state {
  zaf_file *input;
  zaf_link_params *params;
  zaf_sect *section;
  elf32_arm_link_symtab *table;
  zaf_sect *dyn_relocs;  // the section's dynamic relocation section, once made
};

bool note_got_use(scan_state &st, const scan_symbol &sym, uint8_t kind) {
  if (sym.entry) {
    // During the scan got is a reference count. size_got later overwrites it with the slot's
    // offset, so the two meanings must not be mixed across the phases.
    sym.entry->got += 1;
    const uint8_t old_kind = sym.entry->tls_type;
    const uint8_t combined = combine_got_kinds(old_kind, kind);
    if (combined != old_kind) sym.entry->tls_type = combined;
  } else {
    if (!elf32_arm_alloc_local_sym_arrays(st.input)) return false;
    elf32_arm_file_data *data = elf32_arm_data(st.input);
    // The per-file arrays have one element per local symbol, so the index is checked before the
    // first of them is touched.
    if (sym.index >= data->local_symbol_count) return bad_symbol_index(st.input, sym.index);
    data->local_got_refcounts[sym.index] += 1;
    // A local indirect function's slot is filled by R_ARM_IRELATIVE, which
    // the sizing reserves through the function's record.
    if (kind == ARM_GOT_NORMAL && elf_st_type(sym.local.info) == STT_GNU_IFUNC &&
        !elf32_arm_local_ifunc_record(st.input, sym.index))
      return false;
    uint8_t *stored = &data->local_tls_types[sym.index];
    const uint8_t combined = combine_got_kinds(*stored, kind);
    if (combined != *stored) *stored = combined;
  }
  return ensure_got_sections(st.table, st.params);
}

// An FDPIC descriptor use of a local symbol: its per-file counts.
elf32_arm_fdpic_local_counts *local_fdpic_counts(scan_state &st, const scan_symbol &sym) {
  if (!elf32_arm_alloc_local_sym_arrays(st.input)) return nullptr;
  elf32_arm_file_data *data = elf32_arm_data(st.input);
  if (sym.index >= data->local_symbol_count) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  return &data->local_fdpic_counts[sym.index];
}

// The list of dynamic relocation counts that a relocation against sym
// adds to; null when it cannot be found or made.
elf_dyn_reloc_count **dyn_reloc_list(scan_state &st, const scan_symbol &sym) {
  if (sym.entry) return &sym.entry->dyn_relocs;
  if (elf_st_type(sym.local.info) == STT_GNU_IFUNC) {
    elf32_arm_local_ifunc_rec *record = elf32_arm_local_ifunc_record(st.input, sym.index);
    return record ? &record->dyn_relocs : nullptr;
  }
  const elf_file_data *data = zaf_elf_data(st.input);
  const int64_t shndx = sym.local.shndx;
  zaf_sect *defining = nullptr;
  // Index 0 is an undefined symbol, and the reserved indices lie outside the header table of an
  // ordinary file. Both leave defining null and end in ZAF_E_BAD_VALUE.
  if (shndx > 0 && static_cast<uint64_t>(shndx) < data->section_count && data->section_headers &&
      data->section_headers[shndx])
    defining = data->section_headers[shndx]->section;
  // The section must belong to this input and already carry ELF data before its ARM link data is
  // asked for.
  if (!defining || defining->owner != st.input || !defining->format_data) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  elf32_arm_sect_link *link = elf32_arm_link_data(defining);
  return link ? &link->local_dyn_relocs : nullptr;
}

// A relocation that may have to be copied into the output.
bool note_dynamic_reloc(scan_state &st, const scan_symbol &sym, uint32_t type) {
  elf32_arm_link_symtab *table = st.table;
  // The section is made at the first relocation that needs it and kept in the scan state, so that
  // later relocations of the same input section reuse it.
  if (!st.dyn_relocs) {
    st.dyn_relocs = zaf_elf_make_dyn_reloc_section(st.section, table->dynobj, 2, st.input, !table->use_rel);
    if (!st.dyn_relocs) return false;
  }
  elf_dyn_reloc_count **head = dyn_reloc_list(st, sym);
  if (!head) return false;
  elf_dyn_reloc_count *node = *head;
  // Looking at the head is enough. One input section is scanned from start to end before the next,
  // and new nodes go to the front, so this section's node, once made, stays first in the list.
  if (!node || node->section != st.section) {
    node = zaf_pool_new<elf_dyn_reloc_count>(table->dynobj, 1);
    if (!node) return false;
    node->next = *head;
    node->section = st.section;
    *head = node;
  }
  // pc_count is a part of count, not an addition to it. With three relocations of which one is
  // PC-relative, count is 3 and pc_count 1; if the symbol binds locally, settle_dyn_reloc_list
  // keeps 2.
  if (reloc_is_pc_relative(type)) node->pc_count += 1;
  node->count += 1;
  // The two absolute word types are exempt because a fixed FDPIC executable can handle them
  // through its fixup list.
  if (!sym.entry && table->fdpic && !output_is_pic(st.params) && type != R_ARM_ABS32 && type != R_ARM_ABS32_NOI) {
    // The executable's loader has no way to apply it: the link stops here.
    _zaf_report_error("FDPIC does not yet support %s relocation to become dynamic for executable", reloc_name(type));
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return true;
}

// A reference that may be resolved to a PLT entry: its counts.
bool note_local_target(scan_state &st, const scan_symbol &sym, uint32_t type, bool call) {
  int64_t *plt;
  elf32_arm_plt_counts *counts;
  if (sym.entry) {
    plt = &sym.entry->plt;
    counts = &sym.entry->plt_counts;
  } else {
    elf32_arm_local_ifunc_rec *record = elf32_arm_local_ifunc_record(st.input, sym.index);
    if (!record) return false;
    plt = &record->plt;
    counts = &record->plt_counts;
  }
  // -1 marks a symbol whose PLT use is already ruled out; adding one would turn it into a count of
  // 0 and lose that mark.
  if (*plt != -1) *plt += 1;
  if (!call) counts->noncall_refcount += 1;
  // A Thumb BL can be rewritten as BLX and so reach an ARM PLT entry directly, which makes the
  // need for a Thumb stub conditional. The Thumb jumps below cannot change state and are counted
  // separately for that reason.
  if (type == R_ARM_THM_CALL) counts->maybe_thumb_refcount += 1;
  if (type == R_ARM_THM_JUMP24 || type == R_ARM_THM_JUMP19) counts->thumb_refcount += 1;
  return true;
}

// Works in two steps. The switch counts GOT, TLS and descriptor needs at once, but for branches
// and data references it only sets the three flags below; the code after the switch turns those
// flags into symbol flags, PLT counts and dynamic relocation counts.
bool scan_one(scan_state &st, const elf_rel_rec &rel, const scan_symbol &sym, uint32_t type) {
  elf32_arm_link_symtab *table = st.table;
  zaf_link_params *params = st.params;
  elf32_arm_link_sym *h = sym.entry;
  const bool pic = output_is_pic(params);

  // Descriptor sequences of an output that is not a shared library become
  // initial-exec or local-exec accesses.
  if (params->output_kind != ZAF_LINK_SHARED && !(h && is_undef_weak(h)) && is_tls_descriptor_reloc(type))
    type = h ? R_ARM_TLS_IE32 : R_ARM_TLS_LE32;

  // call marks a branch or a reference treated like one, may_need_local_target a reference that a
  // PLT entry or a copied variable may have to satisfy, and may_become_dynamic one that the loader
  // may have to apply.
  bool call = false;
  bool may_need_local_target = false;
  bool may_become_dynamic = false;
  switch (type) {
    case R_ARM_GOTOFFFUNCDESC:
    case R_ARM_FUNCDESC: {
      const bool gotoff = type == R_ARM_GOTOFFFUNCDESC;
      if (h) {
        (gotoff ? h->fdpic_counts.gotofffuncdesc_count : h->fdpic_counts.funcdesc_count) += 1;
      } else {
        elf32_arm_fdpic_local_counts *counts = local_fdpic_counts(st, sym);
        if (!counts) return false;
        (gotoff ? counts->gotofffuncdesc_count : counts->funcdesc_count) += 1;
        // -1 means that no descriptor has been reserved yet. Repeating the store for each use is
        // harmless, since offsets are handed out only after the scan.
        counts->funcdesc_offset = -1;
      }
      // The descriptors live in the GOT.
      if (!ensure_got_sections(table, params)) return false;
      break;
    }
    case R_ARM_GOTFUNCDESC:
      // This type is counted for global symbols only; a local one fails the scan.
      if (!h) {
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      h->fdpic_counts.gotfuncdesc_count += 1;
      if (!ensure_got_sections(table, params)) return false;
      break;
    case R_ARM_GOT32:
    case R_ARM_GOT_PREL:
      if (!note_got_use(st, sym, ARM_GOT_NORMAL)) return false;
      break;
    case R_ARM_TLS_GD32:
    case R_ARM_TLS_GD32_FDPIC:
      if (!note_got_use(st, sym, ARM_GOT_TLS_GD)) return false;
      break;
    case R_ARM_TLS_IE32:
    case R_ARM_TLS_IE32_FDPIC:
      if (!note_got_use(st, sym, ARM_GOT_TLS_IE)) return false;
      // Initial-exec code in a shared library relies on space in the static TLS block, and the
      // loader learns of this through DF_STATIC_TLS.
      if (!elf_link_output_is_executable(params)) params->dt_flags |= DF_STATIC_TLS;
      break;
    case R_ARM_TLS_GOTDESC:
    case R_ARM_TLS_CALL:
    case R_ARM_TLS_DESCSEQ:
    case R_ARM_THM_TLS_CALL:
    case R_ARM_THM_TLS_DESCSEQ:
      if (!note_got_use(st, sym, ARM_GOT_TLS_GDESC)) return false;
      break;
    case R_ARM_TLS_LDM32:
    case R_ARM_TLS_LDM32_FDPIC:
      // Local-dynamic accesses ask for the module and not for a symbol, so one count in the table
      // serves the whole link.
      table->tls_ldm_got += 1;
      if (!ensure_got_sections(table, params)) return false;
      break;
    case R_ARM_GOTOFF32:
    case R_ARM_BASE_PREL:
      // These types need the address of the GOT but no slot in it, so the sections must exist and
      // nothing is counted.
      if (!ensure_got_sections(table, params)) return false;
      break;
    case R_ARM_PC24:
    case R_ARM_THM_CALL:
    case R_ARM_PLT32:
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24:
    case R_ARM_PREL31:
    case R_ARM_THM_JUMP19:
      call = true;
      may_need_local_target = true;
      break;
    case R_ARM_ABS12:
      // VxWorks uses it for absolute addresses.
      if (table->target_os != TARGET_OS_VXWORKS) {
        may_need_local_target = true;
        break;
      }
      [[fallthrough]];
    case R_ARM_MOVW_ABS_NC:
    case R_ARM_MOVT_ABS:
    case R_ARM_THM_MOVW_ABS_NC:
    case R_ARM_THM_MOVT_ABS:
      // R_ARM_ABS12 gets here by falling through on VxWorks and is exempt. For the MOVW and MOVT
      // halves of an absolute address a position-independent output is refused.
      if (type != R_ARM_ABS12 && pic) {
        _zaf_report_error(
            "%pB: relocation %s against `%s' can not be used when making a shared object; recompile with -fPIC",
            st.input, reloc_name(type), h ? h->key : "a local symbol");
        zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
      [[fallthrough]];
    case R_ARM_ABS32:
    case R_ARM_ABS32_NOI:
      // A function's address must compare equal in all modules, so an executable that may take it
      // as a value records the fact on the symbol.
      if (h && elf_link_output_is_executable(params)) h->elf_flags[2] |= ARM_LINK_POINTER_EQUALITY;
      [[fallthrough]];
    case R_ARM_REL32:
    case R_ARM_REL32_NOI:
    case R_ARM_MOVW_PREL_NC:
    case R_ARM_MOVT_PREL:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL:
      // Sections without ZAF_SECT_ALLOC are not loaded, so the loader has nothing to relocate
      // there and their references take the other branch even in a shared library.
      if ((pic || table->fdpic) && (st.section->flags & ZAF_SECT_ALLOC)) {
        // The distance to a local symbol is fixed at link time, so no dynamic relocation is
        // wanted. Treating the reference as a call still gives a local indirect function its PLT
        // count.
        if (!h && reloc_is_pc_relative(type)) {
          call = true;
          may_need_local_target = true;
        } else {
          may_become_dynamic = true;
        }
      } else {
        may_need_local_target = true;
      }
      break;
    case R_ARM_GNU_VTINHERIT:
      if (!zaf_elf_gc_note_vtable_parent(st.input, st.section, h, rel.offset)) return false;
      break;
    case R_ARM_GNU_VTENTRY:
      if (!zaf_elf_gc_note_vtable_use(st.input, st.section, h, static_cast<uint64_t>(rel.addend))) return false;
      break;
    // Types without a case need nothing counted. R_ARM_TLS_LE32, which descriptor sequences
    // against local symbols were turned into above, ends here too.
    default:
      break;
  }

  if (h) {
    // The two flags steer later steps. ELF_LINK_NEEDS_PLT makes elf32_arm_settle_dynamic_symbol
    // treat the symbol as a function, while ARM_LINK_NON_GOT_REF can lead it to a copied variable
    // and makes settle_dyn_reloc_list drop the counts in a fixed executable.
    if (call)
      h->elf_flags[1] |= ELF_LINK_NEEDS_PLT;
    else if (may_need_local_target)
      h->elf_flags[1] |= ARM_LINK_NON_GOT_REF;
  }

  // A relocation without a symbol has nothing to count against.
  const bool has_symbol = h || sym.is_local;
  // Of the local symbols only indirect functions can need a PLT entry; a branch to any other local
  // goes straight to its target.
  if (may_need_local_target && (h || (sym.is_local && elf_st_type(sym.local.info) == STT_GNU_IFUNC)) &&
      !note_local_target(st, sym, type, call))
    return false;
  if (may_become_dynamic && has_symbol && !note_dynamic_reloc(st, sym, type)) return false;
  return true;
}

// Reserves a function descriptor for entry in .got, once.
void reserve_funcdesc(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *entry) {
  elf32_arm_fdpic_counts &counts = entry->fdpic_counts;
  // The GOTOFF, GOT and data-word uses of one function share a single descriptor, so the second
  // and third request return here.
  if (counts.funcdesc_offset != -1) return;
  // The offset is read before the section grows: with .got at 32 bytes the descriptor lies at 32
  // and .got becomes 40.
  counts.funcdesc_offset = static_cast<int32_t>(table->got->size);
  table->got->size += 8;
  // A descriptor is two words. A position-independent output has the loader fill both with one
  // record, whereas a fixed one lists the two words in .rofixup at 4 bytes each.
  if (output_is_pic(params))
    elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
  else
    grow_rofixup(table, 8);
}

// Makes entry dynamic when it may be; false on failure.
bool make_dynamic_unless_local(elf32_arm_link_symtab *table, zaf_link_params *params, elf_link_sym *entry) {
  if (table->dynamic_sections_created && !is_forced_local(entry) && entry->dyn_index == -1)
    return zaf_elf_link_make_sym_dynamic(params, entry);
  return true;
}

// Turns the reference count in plt into the offset of a PLT entry, or into -1 when none is needed.
bool size_plt(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *h) {
  const bool pic = output_is_pic(params);
  // An indirect function needs an entry even in a static link, because its target is known only
  // once the resolver has run at startup.
  if (!((table->dynamic_sections_created || h->type == STT_GNU_IFUNC) && h->plt > 0)) {
    h->plt = -1;
    h->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NEEDS_PLT);
    return true;
  }
  if (h->dyn_index == -1 && !is_forced_local(h) && is_undef_weak(h) && !zaf_elf_link_make_sym_dynamic(params, h))
    return false;
  // An indirect function that binds within the output goes to .iplt and is resolved by
  // R_ARM_IRELATIVE instead of by name.
  if (h->type == STT_GNU_IFUNC && calls_local(h, params)) {
    h->is_iplt = 1;
    // With local binding and no non-call uses counted, a .got slot would hold the same run-time
    // address as the .igot.plt slot. Zeroing the count makes size_got reserve none.
    if (h->plt_counts.noncall_refcount == 0 && references_local(h, params)) h->got = 0;
  }
  // In a fixed executable a symbol that is not dynamic is known at link time, so its callers
  // branch to it directly.
  if (!(pic || h->is_iplt || (!is_forced_local(h) && h->dyn_index != -1))) {
    h->plt = -1;
    h->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NEEDS_PLT);
    return true;
  }
  // From here on plt is an offset and no longer a count.
  elf32_arm_reserve_plt_entry(params, h->is_iplt, &h->plt, &h->plt_counts);
  if (pic) return true;
  // An executable calls a function of a shared library through its PLT
  // entry, which then stands for the function.  Only a defined entry is
  // moved: an undefined one keeps the file that referenced it.
  if (!has_flag(h, 0, ELF_LINK_DEF_REGULAR) && elf_link_is_defined(h) && table->plt) {
    h->u.def.section = table->plt;
    h->u.def.value = static_cast<uint64_t>(h->plt);
    // The low two bits hold the branch type. The symbol now stands for the PLT entry, which is
    // entered in ARM state, whatever the library's function is.
    h->target_byte = static_cast<uint8_t>((h->target_byte & ~3u) | ARM_BRANCH_ARM);
  }
  if (table->target_os == TARGET_OS_VXWORKS) {
    // The entry that directly follows the PLT header also pays for the header's own record, so it
    // takes three records in srelplt2 where others take two.
    if (static_cast<uint64_t>(h->plt) == table->plt_header_size) elf32_arm_allocate_dynrelocs(params, table->srelplt2, 1);
    elf32_arm_allocate_dynrelocs(params, table->srelplt2, 2);
  }
  return true;
}

// Turns the count in got into an offset and reserves the slots together with their dynamic
// relocations. It must run after size_plt, which may have cleared the count or made the symbol
// dynamic.
bool size_got(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *h) {
  const bool pic = output_is_pic(params);
  const bool dyn = table->dynamic_sections_created;
  // UINT64_MAX means that the symbol has no TLS descriptor.
  h->tlsdesc_got = UINT64_MAX;
  if (h->got <= 0) {
    h->got = -1;
    return true;
  }
  if (dyn && is_undef_weak(h) && h->dyn_index == -1 && !is_forced_local(h) &&
      !zaf_elf_link_make_sym_dynamic(params, h))
    return false;
  zaf_sect *got = table->got;
  if (!got) {
    ZAF_ASSERT(got != nullptr);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const uint8_t kind = h->tls_type;
  h->got = static_cast<int64_t>(got->size);
  // A counted use always stores its kind in note_got_use, so a live count without a kind is an
  // inconsistency in the link itself.
  if (kind == ARM_GOT_UNKNOWN) ZAF_INTERNAL_ERROR();
  if (kind == ARM_GOT_NORMAL) {
    got->size += 4;
  } else {
    if (kind & ARM_GOT_TLS_GDESC) {
      zaf_sect *got_plt = table->got_plt;
      if (!got_plt) {
        ZAF_ASSERT(got_plt != nullptr);
        zaf_set_error(ZAF_E_INVALID_OPERATION);
        return false;
      }
      // Descriptors are placed after all jump slots, whose final number is not known yet, so the
      // 4-byte slots counted so far are taken out. With 12 bytes reserved at the start, two jump
      // slots and one descriptor, the size is 28 and the stored offset is 28 - 8 = 20, which is
      // the start plus the earlier descriptor.
      h->tlsdesc_got = got_plt->size - 4 * table->next_tls_desc_index;
      got_plt->size += 8;
      // -2 says that the symbol has a descriptor but no slot in .got. A GD use as well replaces it
      // with a real offset just below.
      h->got = -2;
      table->num_tls_desc += 1;
    }
    if (kind & ARM_GOT_TLS_GD) {
      h->got = static_cast<int64_t>(got->size);
      got->size += 8;
    }
    // When GD and IE are both present the IE word follows the GD pair, at h->got + 8, and .got
    // grows by 12 in total.
    if (kind & ARM_GOT_TLS_IE) got->size += 4;
  }

  // The dynamic relocations of the slots.
  int64_t index = 0;
  // index is the dynamic symbol that a slot's record would name. It stays 0 when the value can be
  // settled within the output.
  if (dyn && (pic || !is_forced_local(h)) && (h->dyn_index != -1 || is_forced_local(h)) &&
      (!pic || !references_local(h, params)))
    index = h->dyn_index;
  const bool undef_weak_visible = default_visibility(h) || !is_undef_weak(h);
  const bool shared = params->output_kind == ZAF_LINK_SHARED;
  // A shared library's TLS slots always take their records (the module is
  // the loader's to name), an undefined weak symbol's of any visibility.
  if (kind != ARM_GOT_NORMAL && (shared || (index != 0 && undef_weak_visible))) {
    if (kind & ARM_GOT_TLS_IE) elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
    if (kind & ARM_GOT_TLS_GD) elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
    if (kind & ARM_GOT_TLS_GDESC) {
      // The descriptor's slot lies in .got.plt, so its record goes with the PLT relocations and
      // not with those of .got.
      elf32_arm_allocate_dynrelocs(params, table->rel_plt, 1);
      table->tls_trampoline = UINT64_MAX;
    }
    // The first GD record supplies the module and this second one the offset within it. For a
    // symbol that binds locally in a shared library the offset is known at link time, so one
    // record is enough.
    if ((kind & ARM_GOT_TLS_GD) && index != 0) elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
  } else if ((index != -1 || table->fdpic) && !references_local(h, params)) {
    // Another module may define the symbol, so the loader fills the slot by name. A static link
    // has no loader and reserves nothing.
    if (dyn) elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
  } else if (h->type == STT_GNU_IFUNC && h->plt_counts.noncall_refcount == 0) {
    // The slot holds the address that the resolver returns, so it needs R_ARM_IRELATIVE and not an
    // ordinary record.
    elf32_arm_reserve_irelative_relocs(params, table->rel_got, 1);
  } else if (pic && kind == ARM_GOT_NORMAL &&
             !(is_undef_weak(h) && (!default_visibility(h) || params->dynamic_undefined_weak == 0))) {
    // A position-independent executable resolves its own TLS slots in
    // place: only an address slot needs its relative record.
    elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
  } else if (table->fdpic && (kind & ARM_GOT_NORMAL)) {
    // A fixed FDPIC executable can still be loaded at another address, so the one address word in
    // the slot is listed for fixing up.
    grow_rofixup(table, 4);
  }
  return true;
}

// The three counts stand for three ways to reach a descriptor: at a fixed GOT offset, through a
// .got word that points to it, and through words in the data. For a dynamic symbol the loader
// supplies the descriptor, so only the pointers to it are reserved here.
bool size_funcdescs(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *h) {
  elf32_arm_fdpic_counts &counts = h->fdpic_counts;
  if (!counts.gotofffuncdesc_count && !counts.gotfuncdesc_count && !counts.funcdesc_count) return true;
  if (!table->got) {
    ZAF_ASSERT(table->got != nullptr);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const bool pic = output_is_pic(params);
  if (counts.gotofffuncdesc_count > 0) {
    // A descriptor reached at a fixed GOT offset is this module's own: a
    // symbol that another module may define has none here.
    if (h->dyn_index != -1) {
      _zaf_report_error("relocation R_ARM_GOTOFFFUNCDESC against preemptible symbol `%s' can not be used; "
                        "make the symbol hidden",
                        h->key);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    reserve_funcdesc(table, params, h);
  }
  if (counts.gotfuncdesc_count > 0) {
    if (!make_dynamic_unless_local(table, params, h)) return false;
    // This must follow the attempt to make the symbol dynamic, since its outcome decides whether
    // the output needs a descriptor of its own.
    if (h->dyn_index == -1) reserve_funcdesc(table, params, h);
    counts.gotfuncdesc_offset = static_cast<int32_t>(table->got->size);
    table->got->size += 4;
    if (h->dyn_index != -1 || pic)
      elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
    else
      grow_rofixup(table, 4);
  }
  if (counts.funcdesc_count > 0) {
    if (!make_dynamic_unless_local(table, params, h)) return false;
    if (h->dyn_index != -1) {
      elf32_arm_allocate_dynrelocs(params, table->rel_got, counts.funcdesc_count);
    } else {
      reserve_funcdesc(table, params, h);
      if (pic)
        elf32_arm_allocate_dynrelocs(params, table->rel_got, counts.funcdesc_count);
      else
        grow_rofixup(table, 4 * uint64_t{counts.funcdesc_count});
    }
  }
  return true;
}

bool output_section_named(const zaf_sect *section, const char *name) {
  return section->output_section && section->output_section->name && strcmp(section->output_section->name, name) == 0;
}

// Which of the entry's counted dynamic relocations the output keeps.
bool settle_dyn_reloc_list(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *h) {
  const bool dyn = table->dynamic_sections_created;
  if (output_is_pic(params) || table->fdpic) {
    // When the symbol binds within the output, the distance to it is fixed at link time and its
    // PC-relative relocations need no record.
    if (calls_local(h, params)) {
      // link points at the pointer that leads to the node. After a removal it must not advance,
      // because it already leads to the following node.
      for (elf_dyn_reloc_count **link = &h->dyn_relocs; *link;) {
        elf_dyn_reloc_count *node = *link;
        node->count -= std::min(node->pc_count, node->count);
        node->pc_count = 0;
        if (node->count == 0)
          *link = node->next;
        else
          link = &node->next;
      }
    }
    if (table->target_os == TARGET_OS_VXWORKS) {
      for (elf_dyn_reloc_count **link = &h->dyn_relocs; *link;) {
        if (output_section_named((*link)->section, ".tls_vars"))
          *link = (*link)->next;
        else
          link = &(*link)->next;
      }
    }
    // An undefined weak symbol that cannot be found at run time resolves to zero without the
    // loader's help. Otherwise it has to be dynamic, so that the records can name it.
    if (h->dyn_relocs && is_undef_weak(h)) {
      if (!default_visibility(h) || params->dynamic_undefined_weak == 0)
        h->dyn_relocs = nullptr;
      else if (!make_dynamic_unless_local(table, params, h))
        return false;
    }
    return true;
  }
  const uint8_t kind = elf_link_kind(h);
  // A fixed executable knows the addresses of its own symbols. Records are worth keeping only for
  // a symbol from a shared library or one still undefined, and only if no direct reference has
  // already called for a PLT entry or a copy.
  bool keep = !has_flag(h, 1, ARM_LINK_NON_GOT_REF) &&
              ((has_flag(h, 0, ELF_LINK_DEF_DYNAMIC) && !has_flag(h, 0, ELF_LINK_DEF_REGULAR)) ||
               (dyn && (kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED)));
  if (keep) {
    if (h->dyn_index == -1 && is_undef_weak(h) && !is_forced_local(h) && !zaf_elf_link_make_sym_dynamic(params, h))
      return false;
    // Without a dynamic symbol index there is no symbol for the record to name.
    keep = h->dyn_index != -1;
  }
  if (!keep) h->dyn_relocs = nullptr;
  return true;
}

}  // namespace

// Called for one input section at a time. It checks the index of each relocation, finds the symbol
// and passes both to scan_one; the counts gathered this way are turned into sizes later by
// allocate_dynrelocs_for_symbol.
bool elf32_arm_check_relocs(zaf_file *input, zaf_link_params *params, zaf_sect *section, const elf_rel_rec *relocs) {
  if (params->output_kind == ZAF_LINK_RELOCATABLE) return true;
  // A link of the ARM vectors through a plain ELF table has no ARM needs
  // to count.
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  elf32_arm_file_data *arm_data = elf32_arm_data(input);
  if (!arm_data) {
    ZAF_ASSERT(arm_data != nullptr);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The first input scanned becomes the holder of all sections the linker makes. It must be chosen
  // before make_ifunc_sections, which creates sections in it.
  if (!table->dynobj) table->dynobj = input;
  if (!make_ifunc_sections(table)) return false;

  const elf_file_data *data = arm_data;
  const elf_shdr_rec &symtab = data->symtab_header;
  // An entry size other than the records' would count symbols the table
  // does not hold: the count stops at its records.
  const uint64_t sym_size = zaf_elf_backend(input)->class_ops->sym_size;
  const uint64_t records = sym_size ? symtab.size / sym_size : 0;
  // Takes the smaller of two counts. For 160 bytes of 16-byte records, an entry size of 8 would
  // claim 20 symbols, but the result stays at 10; an entry size of 0 gives no symbols.
  const uint64_t symbol_count = std::min(symtab.entsize ? symtab.size / symtab.entsize : 0, records);
  const uint64_t local_count = symtab.info;
  // The global entries of the file: symbols first_global onwards.
  const uint64_t first_global = std::min(local_count, records);
  const uint64_t global_count = data->symbol_hashes ? records - first_global : 0;

  scan_state st{input, params, section, table, nullptr};
  elf_sym_cache cache{};
  for (uint64_t i = 0; i < section->reloc_count; i++) {
    const elf_rel_rec &rel = relocs[i];
    // A 32-bit ELF info word holds the symbol index above the low 8 bits and the type in them:
    // 0x51c is symbol 5 with type 28, R_ARM_CALL.
    scan_symbol sym{rel.info >> 8, nullptr, false, {}};
    uint32_t type = static_cast<uint32_t>(rel.info & 0xff);
    // The meaning of these two types is chosen per platform. They are replaced here so that
    // scan_one sees the concrete type.
    if (type == R_ARM_TARGET1)
      type = table->target1_is_rel ? R_ARM_REL32 : R_ARM_ABS32;
    else if (type == R_ARM_TARGET2)
      type = static_cast<uint32_t>(table->target2_reloc);
    // Index 0 is let through when the table is empty: such a relocation has no symbol, and
    // scan_one counts nothing per symbol for it.
    if (sym.index >= symbol_count && !(sym.index == 0 && symbol_count == 0)) return bad_symbol_index(input, sym.index);
    if (sym.index < symbol_count) {
      if (sym.index < local_count) {
        const elf_sym_rec *local = zaf_elf_cached_local_symbol(&cache, input, sym.index);
        if (!local) return false;
        sym.local = *local;
        sym.is_local = true;
      } else if (sym.index - first_global < global_count) {
        // symbol_hashes starts at the first global symbol, hence the subtraction. Following
        // indirections puts the counts on the entry that is sized later, since
        // allocate_dynrelocs_for_symbol skips indirect ones.
        sym.entry = arm_entry(elf_link_follow(table, data->symbol_hashes[sym.index - first_global]));
      }
    }
    if (!scan_one(st, rel, sym, type)) return false;
  }
  return true;
}

// Decides how a symbol that involves a shared library is reached. Functions keep or lose their PLT
// entry, a weak alias takes over its definition's place, and a variable may be copied into the
// executable.
bool elf32_arm_settle_dynamic_symbol(zaf_link_params *params, elf_link_sym *entry) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table) return true;
  elf32_arm_link_sym *h = arm_entry(entry);
  const bool needs_plt = has_flag(h, 1, ELF_LINK_NEEDS_PLT);
  const bool weak_alias = has_flag(h, 2, ELF_LINK_IS_WEAKALIAS) && h->alias;
  ZAF_ASSERT(table->dynobj && (needs_plt || h->type == STT_GNU_IFUNC || weak_alias ||
                               (has_flag(h, 0, ELF_LINK_DEF_DYNAMIC) && has_flag(h, 0, ELF_LINK_REF_REGULAR) &&
                                !has_flag(h, 0, ELF_LINK_DEF_REGULAR))));

  if (h->type == STT_FUNC || h->type == STT_GNU_IFUNC || needs_plt) {
    // The PLT entry is dropped when nothing counted it, when calls bind within the output, or when
    // a non-default undefined weak symbol cannot be supplied by another module. Indirect functions
    // are exempt from the last two because their target is found at run time.
    if (h->plt <= 0 ||
        (h->type != STT_GNU_IFUNC &&
         (calls_local(h, params) || (is_undef_weak(h) && !default_visibility(h))))) {
      clear_plt(h);
      h->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NEEDS_PLT);
    }
    return true;
  }
  // Data needs no PLT entry, even though a branch-like relocation may have counted one during the
  // scan.
  clear_plt(h);

  if (weak_alias) {
    elf_link_sym *def = h->alias;
    ZAF_ASSERT(elf_link_is_defined(def));
    if (elf_link_is_defined(def)) {
      // Both names must denote the same storage, or writes through one would not be seen through
      // the other.
      h->u.def.section = def->u.def.section;
      h->u.def.value = def->u.def.value;
    }
    return true;
  }

  // References through the GOT are filled in by the loader, and a position-independent output uses
  // dynamic relocations, so neither needs a copy.
  if (!has_flag(h, 1, ARM_LINK_NON_GOT_REF) || output_is_pic(params)) return true;

  // A variable of a shared library that the executable refers to directly
  // is copied into it.
  zaf_sect *defining = elf_link_is_defined(h) ? h->u.def.section : nullptr;
  const bool read_only = defining && (defining->flags & ZAF_SECT_READONLY);
  // A variable that was read-only in its library is copied to the section for data that is
  // read-only after relocation; others go to .dynbss. The copy record must go to the relocation
  // section paired with that choice.
  zaf_sect *copy = read_only ? table->data_rel_ro : table->dynbss;
  zaf_sect *copy_relocs = read_only ? table->rel_data_rel_ro : table->rel_bss;
  if (!copy || !defining) {
    ZAF_ASSERT(copy && defining);
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // A variable without a size gives the loader nothing to copy, so no record is reserved, though
  // the symbol is still placed below.
  if ((defining->flags & ZAF_SECT_ALLOC) && h->size != 0) {
    elf32_arm_allocate_dynrelocs(params, copy_relocs, 1);
    h->elf_flags[2] |= ARM_LINK_NEEDS_COPY;
  }
  return zaf_elf_link_place_copy_symbol(params, h, copy);
}

namespace {

// An exported Thumb function of an output without BLX is entered through
// ARM-to-Thumb glue: "__real_" + name keeps the Thumb code, and the
// symbol itself moves to the glue.
bool add_export_glue(elf32_arm_link_symtab *table, zaf_link_params *params, elf32_arm_link_sym *h) {
  if (table->use_blx || h->dyn_index == -1 || !(h->elf_flags[0] & ELF_LINK_DEF_REGULAR) ||
      (h->target_byte & 3) != ARM_BRANCH_THUMB || (h->other & 3) != STV_DEFAULT || !elf_link_is_defined(h) ||
      !h->u.def.section)
    return true;
  // Without glue (a front end that made none) the Thumb entry stays.
  if (!table->glue_owner || !zaf_find_section(table->glue_owner, ".glue_7")) return true;
  const size_t length = strlen(h->key);
  // sizeof counts the terminator of the prefix: for "foo" the buffer is 3 + 8 = 11 bytes, exactly
  // "__real_foo" and its null. The second memcpy brings the terminator along.
  char *name = static_cast<char *>(malloc(length + sizeof "__real_"));
  if (!name) return false;
  memcpy(name, "__real_", 7);
  memcpy(name + 7, h->key, length + 1);
  zaf_link_sym *made = nullptr;
  zaf_file *output = params->output;
  const bool collect = (zaf_elf_backend(output)->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0;
  // The new symbol takes the section and value that h has now, so this has to happen before h is
  // moved to the glue at the end.
  const bool added = _zaf_generic_link_add_one_symbol(params, h->u.def.section->owner, name, ZAF_SYM_GLOBAL,
                                                      h->u.def.section, h->u.def.value, nullptr, true, collect,
                                                      &made) &&
                     made;
  free(name);
  if (!added) return false;
  auto *real = static_cast<elf32_arm_link_sym *>(static_cast<elf_link_sym *>(made));
  real->type = STT_FUNC;
  real->target_byte = static_cast<uint8_t>((real->target_byte & ~3u) | ARM_BRANCH_THUMB);
  // The "__real_" name is an internal label for the Thumb code and must not be exported alongside
  // the original.
  if (const elf_backend_ops *backend = zaf_elf_backend(output); backend->hide_symbol)
    backend->hide_symbol(params, real, true);
  else
    real->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
  h->export_glue = real;
  elf_link_sym *glue = elf32_arm_note_arm_to_thumb_glue(params, h);
  if (!glue) return false;
  h->type = STT_FUNC;
  h->target_byte = static_cast<uint8_t>((h->target_byte & ~3u) | ARM_BRANCH_ARM);
  h->u.def.section = glue->u.def.section;
  // Bit 0 is cleared because the symbol now leads to ARM code, whose address has no Thumb bit.
  h->u.def.value = glue->u.def.value & ~uint64_t{1};
  return true;
}

}  // namespace

// A callback for one symbol of the link table, with data carrying the link parameters. The order
// matters: size_plt can clear the GOT count and make the symbol dynamic, and the later steps test
// dyn_index. False reports a failure.
bool allocate_dynrelocs_for_symbol(zaf_link_sym *sym, void *data) {
  auto *params = static_cast<zaf_link_params *>(data);
  elf32_arm_link_sym *h = arm_entry(static_cast<elf_link_sym *>(sym));
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  if (!table || elf_link_is_indirect(h)) return true;
  if (!size_plt(table, params, h) || !size_got(table, params, h) || !size_funcdescs(table, params, h)) return false;
  if (!add_export_glue(table, params, h)) return false;
  if (!h->dyn_relocs) return true;
  if (!settle_dyn_reloc_list(table, params, h)) return false;

  const bool ifunc_local = h->type == STT_GNU_IFUNC && h->plt_counts.noncall_refcount == 0 &&
                           references_local(h, params);
  for (elf_dyn_reloc_count *node = h->dyn_relocs; node; node = node->next) {
    // This is the section that note_dynamic_reloc made when it first counted a relocation for
    // node->section, so it exists for every node on the list.
    zaf_sect *relocs = zaf_elf_section_data(node->section)->dynamic_reloc_section;
    if (ifunc_local)
      elf32_arm_reserve_irelative_relocs(params, relocs, node->count);
    else if (h->dyn_index != -1 || !table->fdpic || output_is_pic(params))
      elf32_arm_allocate_dynrelocs(params, relocs, node->count);
    else
      grow_rofixup(table, 4 * node->count);
  }
  return true;
}

// Grows the code section, the slot section and the relocation section together, and hands back the
// entry's offset in *plt and the slot's offset in counts->got_offset.
void elf32_arm_reserve_plt_entry(zaf_link_params *params, bool in_iplt, int64_t *plt, elf32_arm_plt_counts *counts) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  ZAF_ASSERT(table != nullptr);
  if (!table) return;
  zaf_sect *code = in_iplt ? elf32_arm_iplt(table) : table->plt;
  zaf_sect *slots = in_iplt ? elf32_arm_igotplt(table) : table->got_plt;
  if (!code || !slots) {
    ZAF_ASSERT(code && slots);
    return;
  }
  if (in_iplt) {
    if (table->target_os == TARGET_OS_NACL && code->size == 0) code->size += table->plt_header_size;
    elf32_arm_reserve_irelative_relocs(params, elf32_arm_irelplt(table), 1);
  } else {
    // With immediate binding there is no lazy resolution through the PLT relocations, so the
    // descriptor's record goes with the ordinary GOT ones.
    if (table->fdpic && (params->dt_flags & DF_BIND_NOW))
      elf32_arm_allocate_dynrelocs(params, table->rel_got, 1);
    else
      elf32_arm_allocate_dynrelocs(params, table->rel_plt, 1);
    // The header is added together with the first entry, so an output without PLT entries has no
    // header either.
    if (code->size == 0) code->size += table->plt_header_size;
    // Counts the jump slots, which size_got subtracts when it computes a descriptor's offset.
    table->next_tls_desc_index += 1;
  }
  // The 4-byte Thumb stub lies in front of the entry and *plt points past it. With a 20-byte
  // header and 12-byte entries, a first entry with a stub gets offset 24 and leaves the section at
  // 36 bytes.
  if (elf32_arm_plt_wants_thumb_stub(params, counts)) code->size += 4;
  *plt = static_cast<int64_t>(code->size);
  code->size += table->plt_entry_size;
  // Jump slots come before all TLS descriptors, so the 8 bytes of each descriptor reserved so far
  // are taken out. At a size of 28 with one descriptor the next slot is at 20.
  counts->got_offset =
      static_cast<int64_t>(in_iplt ? slots->size : slots->size - 8 * table->num_tls_desc);
  // An FDPIC slot holds a two-word function descriptor; otherwise it is a single address.
  slots->size += table->fdpic ? 8 : 4;
}

void elf32_arm_allocate_dynrelocs(zaf_link_params *params, zaf_sect *section, uint64_t count) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  ZAF_ASSERT(table != nullptr);
  if (!table) return;
  ZAF_ASSERT(table->dynamic_sections_created);
  grow_relocs(table, section, count);
}

void elf32_arm_reserve_irelative_relocs(zaf_link_params *params, zaf_sect *section, uint64_t count) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  ZAF_ASSERT(table != nullptr);
  if (!table) return;
  // A static link has no dynamic relocation sections, so the records are gathered in the .iplt
  // relocation section and the section passed in is ignored.
  if (table->dynamic_sections_created) {
    ZAF_ASSERT(section != nullptr);
    elf32_arm_allocate_dynrelocs(params, section, count);
  } else {
    grow_relocs(table, elf32_arm_irelplt(table), count);
  }
}

void elf32_arm_add_dynreloc(zaf_file *output, zaf_link_params *params, zaf_sect *section, elf_rel_rec *reloc) {
  elf32_arm_link_symtab *table = elf32_arm_link_table(params);
  ZAF_ASSERT(table != nullptr);
  if (!table) return;
  // Makes the same choice as elf32_arm_reserve_irelative_relocs, so that the record is written
  // where its space was reserved.
  if (!table->dynamic_sections_created && (reloc->info & 0xff) == R_ARM_IRELATIVE) section = elf32_arm_irelplt(table);
  if (!section) ZAF_INTERNAL_ERROR();
  const elf_class_ops *ops = zaf_elf_backend(output)->class_ops;
  const uint64_t size = table->use_rel ? ops->rel_size : ops->rela_size;
  // reloc_count serves as the index of the next free record, so records are appended in the order
  // of the calls.
  const uint64_t at = uint64_t{section->reloc_count} * size;
  // The second test guards the subtraction in the third. With 24 bytes and 8-byte records the
  // third record at 16 fits; a fourth at 24 finds 0 bytes left, which means that sizing and
  // writing disagree.
  if (!section->contents || at > section->size || size > section->size - at) ZAF_INTERNAL_ERROR();
  section->reloc_count++;
  if (table->use_rel)
    ops->rel_out(output, reloc, reinterpret_cast<elf32_ext_rel *>(section->contents + at));
  else
    ops->rela_out(output, reloc, reinterpret_cast<elf32_ext_rela *>(section->contents + at));
}

// Runs the generic extra marking first, then keeps the unwind tables of kept code and, for
// ARMv8-M, the secure entry functions.
bool elf32_arm_gc_mark_exidx_and_cmse(zaf_link_params *params, elf_gc_mark_fn mark) {
  if (!_zaf_elf_gc_mark_extra(params, mark)) return false;
  zaf_file *output = params->output;
  const bool v8m = output && elf32_arm_data(output) &&
                   zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH) >= 16 &&
                   zaf_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, TAG_CPU_ARCH_PROFILE) == 'M';
  bool debug_marked = false;
  bool first_pass = true;
  // Marking a section can mark further code through its relocations, and that code may have an
  // unwind table of its own. The passes repeat until one of them marks nothing new.
  for (bool again = true; again; first_pass = false) {
    again = false;
    for (zaf_file *input = params->first_input; input; input = input->link_next) {
      elf32_arm_file_data *data = elf32_arm_data(input);
      if (!data || (input->flags & ZAF_FILE_DYNAMIC)) continue;
      for (zaf_sect *s = input->sections; s; s = s->next) {
        const elf_sect_data *sd = zaf_elf_section_data(s);
        if (s->gc_mark || !sd || sd->header.type != SHT_ARM_EXIDX) continue;
        // sh_link of an unwind table names the code section it describes; the table is kept once
        // that section is. An index outside the header table is skipped.
        const uint32_t link = sd->header.link;
        if (link >= data->section_count || !data->section_headers || !data->section_headers[link]) continue;
        const zaf_sect *text = data->section_headers[link]->section;
        if (!text || !text->gc_mark) continue;
        if (!mark(params, s)) return false;
        again = true;
      }
      // The names do not change between passes, so the search for entry functions runs once.
      // Unwind tables of the code it marks are picked up by the next pass, which again brings
      // about.
      if (!first_pass || !v8m || !data->symbol_hashes) continue;
      // Secure entry functions of an ARMv8-M output stay with their
      // sections.
      const elf_shdr_rec &symtab = data->symtab_header;
      const uint64_t sym_size = zaf_elf_backend(input)->class_ops->sym_size;
      const uint64_t records = sym_size ? symtab.size / sym_size : 0;
      const uint64_t first_global = std::min<uint64_t>(symtab.info, records);
      bool entry_seen = false;
      for (uint64_t i = 0; i < records - first_global; i++) {
        elf_link_sym *entry = data->symbol_hashes[i];
        if (!entry || !entry->key || strncmp(entry->key, "__acle_se_", 10) != 0) continue;
        // Set even for an undefined entry: the mere presence of such a name makes the file keep
        // its debug sections.
        entry_seen = true;
        if (!elf_link_is_defined(entry)) continue;
        zaf_sect *defining = entry->u.def.section;
        if (!defining || !defining->owner || defining->gc_mark) continue;
        if (!mark(params, defining)) return false;
        again = true;
      }
      if (!entry_seen) continue;
      for (zaf_sect *s = input->sections; s; s = s->next) {
        if (s->gc_mark || !(s->flags & ZAF_SECT_DEBUG)) continue;
        // The bit is set directly and not through mark, so nothing these sections refer to is
        // followed here. The final return runs the generic extra marking once more for that case.
        s->gc_mark = 1;
        debug_marked = true;
      }
    }
  }
  return !debug_marked || _zaf_elf_gc_mark_extra(params, mark);
}

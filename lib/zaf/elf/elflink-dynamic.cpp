// The dynamic-linking sections that symbol intake makes: the choice of the
// file holding them, .dynsym/.dynstr/.dynamic and the version and hash
// sections, the GOT, PLT and copy-relocation sections, and dynamic symbols.
#include "zaf/elf/elflink.h"

#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

namespace {

// Builds the linker-made sections a dynamic output needs and gives symbols their places in the
// dynamic symbol table. One input file, kept in the link table as dynobj, holds the sections; it
// is picked once, and zaf_elf_link_create_dynamic_sections then fills it and lets the backend add
// the rest. The PLT step calls the GOT step, and both record their sections in the same table.
// Symbols can be made dynamic before the sections exist, because the string pool is created on
// first use. Failures return false or null, and sections already made stay in the holder.
constexpr uint32_t SYMBOLS_ONLY = 4;  // zaf_sect.info_kind of a symbols-only input section
constexpr uint64_t NO_STRING = static_cast<uint64_t>(-1);
constexpr uint8_t STV_INTERNAL = 1;
constexpr uint8_t STV_HIDDEN = 2;
constexpr uint8_t STT_OBJECT = 1;

bool is_executable(const zaf_link_params *params) {
  return params->output_kind == ZAF_LINK_FIXED_EXECUTABLE || params->output_kind == ZAF_LINK_PIE;
}

// The entry's kind (ZAF_LINK_ENTRY_*): elf_link_sym.type is its ELF type.
uint8_t kind_of(const elf_link_sym *entry) { return static_cast<const zaf_link_sym *>(entry)->type; }

bool is_elf_file(const zaf_file *file) { return file->target->format_flavour == ZAF_FLAVOUR_ELF; }

uint32_t file_align(const elf_backend_ops *backend) { return backend->class_ops->log_file_align; }

// A linker-made section of the holder; a power above 62 is refused.
zaf_sect *make_section(zaf_file *holder, const char *name, uint32_t flags, uint32_t align_power) {
  // Checked before the section is created, so a refused power leaves nothing behind in the holder.
  // The power is a base-2 logarithm: 3 asks for 8-byte alignment.
  if (align_power > 62) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  zaf_sect *section = zaf_new_section_always_flags(holder, name, flags);
  if (section) section->align_power = align_power;
  return section;
}

// A section whose alignment is the default one.
zaf_sect *make_section(zaf_file *holder, const char *name, uint32_t flags) {
  return zaf_new_section_always_flags(holder, name, flags);
}

void set_entry_size(zaf_sect *section, uint32_t size) {
  section->entry_size = size;
  // The size is kept twice, in the generic section and in its ELF header, and both must agree. A
  // section without ELF data gets just the first.
  if (elf_sect_data *data = zaf_elf_section_data(section)) data->header.entsize = size;
}

bool make_dynstr(elf_link_symtab *table) {
  // Safe to repeat: an existing pool is kept, and with it the offsets already handed out.
  if (!table->dynstr) table->dynstr = zaf_elf_strpool_new();
  return table->dynstr != nullptr;
}

// The first link input that can hold the dynamic sections in place of a
// shared library or a plugin-claimed file, or null.
zaf_file *holder_among_inputs(const zaf_link_params *params, const elf_link_symtab *table) {
  for (zaf_file *file = params->first_input; file; file = file->link_next) {
    // Shared libraries and plugin objects are passed over because their own sections do not go
    // into the output as ordinary input does.
    if (!is_elf_file(file) || (file->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT))) continue;
    const elf_file_data *data = zaf_elf_data(file);
    // The ELF data must belong to the same target as the link table, since the backend is later
    // taken from the holder.
    if (!data || data->target_id != table->hash_table_id) continue;
    // Only the first section is looked at, and a file with no sections at all qualifies.
    if (!file->sections || file->sections->info_kind != SYMBOLS_ONLY) return file;
  }
  return nullptr;
}

}  // namespace

bool zaf_elf_link_pick_dynobj(zaf_file *input, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The first choice stands for the whole link. Later calls with other inputs leave it alone, so
  // that sections are not spread over several files.
  if (!table->dynobj) {
    zaf_file *holder = input;
    // An unsuitable input is still used when the search finds no better file, so dynobj is never
    // left null here.
    if (input->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT))
      if (zaf_file *other = holder_among_inputs(params, table)) holder = other;
    table->dynobj = holder;
  }
  // Runs even when the holder was chosen earlier, so success also promises that the string pool
  // exists.
  return make_dynstr(table);
}

elf_link_sym *zaf_elf_link_define_section_sym(zaf_file *holder, zaf_link_params *params, zaf_sect *section,
                                              const char *name) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  // Looks the name up without creating it; a null result means the symbol has not been seen yet.
  zaf_link_sym *found = zaf_link_sym_find(table, name, false, false, false);
  // An entry that exists (a reference, say) is defined afresh.
  if (found) found->type = ZAF_LINK_ENTRY_NEW;
  if (!_zaf_generic_link_add_one_symbol(params, holder, name, ZAF_SYM_GLOBAL, section, 0, nullptr, false,
                                        (backend->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0, &found))
    return nullptr;
  ZAF_ELFLINK_ASSERT(found != nullptr);
  if (!found) return nullptr;
  // From here on, entry->type is the ELF symbol type, while found->type above is the kind of link
  // entry. The derived field hides the base one, so the pointer's static type decides which is
  // written.
  auto *entry = static_cast<elf_link_sym *>(found);
  entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
  entry->flags |= ZAF_LINK_SYM_LINKER_DEFINED;
  entry->type = STT_OBJECT;
  // The low two bits of other hold the visibility. Internal is stricter than hidden and is kept;
  // anything else becomes hidden with the upper bits untouched, so 0x63 turns into 0x60 and then
  // 0x62.
  if ((entry->other & 3) != STV_INTERNAL) entry->other = static_cast<uint8_t>((entry->other & ~3) | STV_HIDDEN);
  if (backend->hide_symbol) backend->hide_symbol(params, entry, true);
  return entry;
}

bool _zaf_elf_make_got_sections(zaf_file *holder, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The PLT step and a backend may both ask for the GOT, so an existing .got ends the call before
  // a second set is made or the header is counted twice.
  if (zaf_find_section(holder, ".got")) return true;
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  const uint32_t flags = backend->dynamic_section_flags;
  const uint32_t align = file_align(backend);
  const bool rela = (backend->flags & ELF_BACKEND_DYNAMIC_USES_RELA) != 0;
  table->rel_got = make_section(holder, rela ? ".rela.got" : ".rel.got", flags | ZAF_SECT_READONLY, align);
  if (!table->rel_got) return false;
  // last follows the section that carries the GOT header and _GLOBAL_OFFSET_TABLE_: .got.plt when
  // the backend wants it separate, otherwise .got itself.
  zaf_sect *last = table->got = make_section(holder, ".got", flags, align);
  if (!last) return false;
  if (backend->flags & ELF_BACKEND_SEPARATE_GOT_PLT) {
    last = table->got_plt = make_section(holder, ".got.plt", flags, align);
    if (!last) return false;
  }
  // The GOT starts with its header.
  last->size += backend->got_header_size;
  if (backend->flags & ELF_BACKEND_GOT_SYMBOL) {
    table->got_symbol = zaf_elf_link_define_section_sym(holder, params, last, "_GLOBAL_OFFSET_TABLE_");
    if (!table->got_symbol) return false;
  }
  return true;
}

bool _zaf_elf_make_plt_and_copy_sections(zaf_file *holder, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  const uint32_t flags = backend->dynamic_section_flags;
  const uint32_t align = file_align(backend);
  const bool rela = (backend->flags & ELF_BACKEND_DYNAMIC_USES_RELA) != 0;

  uint32_t plt_flags = flags | ZAF_SECT_CODE;
  // A PLT that is not loaded from the file loses its code, load and contents flags; the other
  // backend flags, such as allocation, stay as they were.
  if (backend->flags & ELF_BACKEND_PLT_NOT_LOADED)
    plt_flags &= ~static_cast<uint32_t>(ZAF_SECT_CODE | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
  if (backend->flags & ELF_BACKEND_PLT_READONLY) plt_flags |= ZAF_SECT_READONLY;
  // The alignment power sits in a four-bit field of the backend flags, so it lies between 0 and
  // 15. A field value of 4 gives a 16-byte aligned .plt.
  const uint32_t plt_align = (backend->flags >> ELF_BACKEND_PLT_ALIGN_POWER_SHIFT) & 0xf;
  table->plt = make_section(holder, ".plt", plt_flags, plt_align);
  if (!table->plt) return false;
  if (backend->flags & ELF_BACKEND_PLT_SYMBOL) {
    table->plt_symbol = zaf_elf_link_define_section_sym(holder, params, table->plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (!table->plt_symbol) return false;
  }
  table->rel_plt = make_section(holder, rela ? ".rela.plt" : ".rel.plt", flags | ZAF_SECT_READONLY, align);
  // The GOT may exist already, in which case this call does nothing and succeeds.
  if (!table->rel_plt || !_zaf_elf_make_got_sections(holder, params)) return false;

  // Backends that do not use copy relocations are finished here, and the section pointers below
  // are left unset.
  if (!(backend->flags & ELF_BACKEND_WANT_DYNBSS)) return true;
  const bool want_relro = (backend->flags & ELF_BACKEND_WANT_DYNRELRO) != 0;
  // Space for the variables that copy relocations bring into the output.
  table->dynbss = make_section(holder, ".dynbss", ZAF_SECT_ALLOC | ZAF_SECT_LINKER_MADE);
  if (!table->dynbss) return false;
  if (want_relro) {
    table->data_rel_ro = make_section(holder, ".data.rel.ro", flags);
    if (!table->data_rel_ro) return false;
  }
  // Copy relocations belong to executables. A shared library gets the space sections above but no
  // relocation sections for them.
  if (!is_executable(params)) return true;
  table->rel_bss = make_section(holder, rela ? ".rela.bss" : ".rel.bss", flags | ZAF_SECT_READONLY, align);
  if (!table->rel_bss) return false;
  if (want_relro) {
    table->rel_data_rel_ro =
        make_section(holder, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro", flags | ZAF_SECT_READONLY, align);
    if (!table->rel_data_rel_ro) return false;
  }
  return true;
}

bool zaf_elf_link_create_dynamic_sections(zaf_file *input, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // The flag is set at the very end, so this shortcut applies only after a call that succeeded
  // completely.
  if (table->dynamic_sections_created) return true;
  if (!zaf_elf_link_pick_dynobj(input, params)) return false;
  // Everything below goes into the holder, which need not be the input passed in.
  zaf_file *holder = table->dynobj;
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  const uint32_t flags = backend->dynamic_section_flags;
  const uint32_t ro = flags | ZAF_SECT_READONLY;
  const uint32_t align = file_align(backend);

  // Only an executable names its program interpreter, and the caller can suppress that with
  // no_interpreter.
  if (is_executable(params) && !params->no_interpreter && !make_section(holder, ".interp", ro)) return false;
  // The entries of .gnu.version are 16-bit values, hence power 1 for 2-byte alignment; the
  // definition and need sections hold wider records and take the file alignment.
  if (!make_section(holder, ".gnu.version_d", ro, align) || !make_section(holder, ".gnu.version", ro, 1) ||
      !make_section(holder, ".gnu.version_r", ro, align))
    return false;
  table->dynsym = make_section(holder, ".dynsym", ro, align);
  if (!table->dynsym || !make_section(holder, ".dynstr", ro)) return false;
  // Left without the read-only flag added to its neighbours, because the dynamic loader may write
  // into it at run time, as it does for DT_DEBUG.
  table->dynamic = make_section(holder, ".dynamic", flags, align);
  if (!table->dynamic) return false;
  // _DYNAMIC always names the start of .dynamic.
  table->dynamic_symbol = zaf_elf_link_define_section_sym(holder, params, table->dynamic, "_DYNAMIC");
  if (!table->dynamic_symbol) return false;
  if (params->emit_sysv_hash) {
    zaf_sect *hash = make_section(holder, ".hash", ro, align);
    if (!hash) return false;
    set_entry_size(hash, backend->class_ops->hash_entry_size);
  }
  // A backend that records its own extended hash symbols does not get the standard .gnu.hash.
  if (params->emit_gnu_hash && !backend->record_extended_hash_symbol) {
    zaf_sect *hash = make_section(holder, ".gnu.hash", ro, align);
    if (!hash) return false;
    // In 64-bit files the section mixes 64-bit filter words with 32-bit buckets and chains, so it
    // has no uniform entry size and 0 says so. In 32-bit files each word is 4 bytes.
    set_entry_size(hash, backend->class_ops->arch_bits == 64 ? 0 : 4);
  }
  if (params->pack_relative_relocs) {
    table->relr_dyn = make_section(holder, ".relr.dyn", ro, align);
    if (!table->relr_dyn) return false;
  }
  // The backend makes the rest; one that cannot refuses the link.
  if (!backend->create_dynamic_sections) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!backend->create_dynamic_sections(holder, params)) return false;
  // Set only after the backend has succeeded, so a failed attempt is not taken for a finished one.
  table->dynamic_sections_created = true;
  return true;
}

bool zaf_elf_link_make_sym_dynamic(zaf_link_params *params, elf_link_sym *entry) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // An index of -1 means not yet dynamic. Any other value is kept, so repeated requests neither
  // renumber the symbol nor add its name again.
  if (entry->dyn_index != -1) return true;
  const uint8_t kind = kind_of(entry);
  const bool defined = kind == ZAF_LINK_ENTRY_DEFINED || kind == ZAF_LINK_ENTRY_WEAK_DEFINED;
  // Definitions from a plugin object are skipped and count as success, so the caller must not
  // assume that true means an index was assigned.
  if (defined && entry->u.def.section && entry->u.def.section->owner &&
      (entry->u.def.section->owner->flags & ZAF_FILE_PLUGIN_OBJECT))
    return true;
  const uint8_t visibility = entry->other & 3;
  const bool undefined = kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  // A hidden or internal definition cannot be seen from outside the output, so it is forced local
  // instead. An undefined reference with the same visibility goes on and gets an index.
  if ((visibility == STV_INTERNAL || visibility == STV_HIDDEN) && !undefined) {
    entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
    return true;
  }
  if (!make_dynstr(table)) return false;
  // A versioned name enters .dynstr without its version.
  const char *name = entry->key;
  const char *at = strchr(name, '@');
  char *cut = nullptr;
  // The cut is at the first @, so foo@V1 and foo@@V1 both yield foo: length is 3 and the buffer
  // takes 4 bytes with its terminator.
  if (at) {
    const size_t length = static_cast<size_t>(at - name);
    cut = static_cast<char *>(zaf_heap_alloc(length + 1));
    if (!cut) return false;
    memcpy(cut, name, length);
    cut[length] = '\0';
  }
  // The last argument is true only for the cut name, whose buffer is released on the next line;
  // the uncut name is the entry's own key.
  const uint64_t index = zaf_elf_strpool_add(table->dynstr, cut ? cut : name, cut != nullptr);
  free(cut);
  // The entry and the counter are changed only past this point, so a failure leaves the symbol
  // non-dynamic and uses up no index.
  if (index == NO_STRING) return false;
  // Takes the present count as the index and advances it: with a count of 5 the symbol gets 5 and
  // the next one 6.
  entry->dyn_index = static_cast<int64_t>(table->dynsym_count++);
  entry->dynstr_index = index;
  return true;
}

// ---- Dynamic-section services ----------------------------------------------------------

namespace {

// Sets the error and yields false together, so that a service can refuse in a single return
// statement.
bool refuse() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

}  // namespace

bool zaf_elf_link_push_dynamic_tag(zaf_link_params *, int64_t, uint64_t) { return refuse(); }

int zaf_elf_link_add_needed_tag(zaf_file *, zaf_link_params *) {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return -1;
}

bool zaf_elf_link_add_std_dynamic_tags(zaf_file *, zaf_link_params *, bool) { return refuse(); }

bool zaf_elf_link_place_copy_symbol(zaf_link_params *, elf_link_sym *, zaf_sect *) { return refuse(); }

// Agrees with the local-reference query below: no symbol is preemptible, so each reference counts
// as local.
bool zaf_elf_link_sym_is_preemptible(elf_link_sym *, zaf_link_params *, bool) { return false; }

bool zaf_elf_link_sym_is_local_ref(elf_link_sym *, zaf_link_params *, bool) { return true; }

bool zaf_elf_link_undefweak_dynamic(zaf_link_params *, elf_link_sym *) { return refuse(); }

zaf_sect *zaf_elf_link_find_tls_section(zaf_file *, zaf_link_params *) { return nullptr; }

bool zaf_elf_link_drop_empty_dyn_relocs(zaf_link_params *) { return refuse(); }

bool zaf_elf_link_set_stack_size_sym(zaf_file *, zaf_link_params *, const char *, uint64_t) { return refuse(); }

void _zaf_elf_pick_index_sections(zaf_file *, zaf_link_params *) {}

void _zaf_elf_pick_text_index_section(zaf_file *, zaf_link_params *) {}

zaf_sect *zaf_elf_link_first_readonly_output(zaf_sect *) { return nullptr; }

bool _zaf_elf_section_sym_not_dynamic(zaf_file *, zaf_link_params *, zaf_sect *) { return false; }

// The dynamic-linking sections that symbol intake makes: the choice of the
// file holding them, .dynsym/.dynstr/.dynamic and the version and hash
// sections, the GOT, PLT and copy-relocation sections, and dynamic symbols.
// Then the services around them: .dynamic entries and needed libraries,
// the standard tags, copy-relocated variables, whether a symbol can be
// preempted or is referenced locally, the TLS and index sections, empty
// relocation sections dropped from the output, and the stack-size symbol.
#include "zaf/elf/link/elflink.h"

#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

namespace {

constexpr uint32_t SYMBOLS_ONLY = 4;  // zaf_sect.info_kind of a symbols-only input section
// The index by which zaf_elf_strpool_add signals failure.
constexpr uint64_t NO_STRING = static_cast<uint64_t>(-1);
constexpr uint8_t STV_INTERNAL = 1;
constexpr uint8_t STV_HIDDEN = 2;
constexpr uint8_t STT_OBJECT = 1;

uint32_t file_align(const elf_backend_ops *backend) { return backend->class_ops->log_file_align; }

// A linker-made section of the holder; a power above 62 is refused.
zaf_sect *make_section(zaf_file *holder, const char *name, uint32_t flags, uint32_t align_power) {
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

// The entry size is kept both in the section and in its ELF header data; setting both here keeps
// them equal.
void set_entry_size(zaf_sect *section, uint32_t size) {
  section->entry_size = size;
  if (elf_sect_data *data = zaf_elf_section_data(section)) data->header.entsize = size;
}

// The first link input that can hold the dynamic sections in place of a
// shared library or a plugin-claimed file, or null.
zaf_file *holder_among_inputs(const zaf_link_params *params, const elf_link_symtab *table) {
  for (zaf_file *file = params->first_input; file; file = file->link_next) {
    if (!elf_link_is_elf_file(file) || (file->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT))) continue;
    // The holder must share the link table's target id, because its backend is the one that makes
    // and reads the dynamic sections.
    const elf_file_data *data = zaf_elf_data(file);
    if (!data || data->target_id != table->hash_table_id) continue;
    // Only the first section is examined for the symbols-only mark; a file without sections
    // qualifies.
    if (!file->sections || file->sections->info_kind != SYMBOLS_ONLY) return file;
  }
  return nullptr;
}

}  // namespace

// The choice is made once: after the first success of a call, table->dynobj stays as it is
// whatever input comes later. If no better input exists, a shared library or plugin file itself
// becomes the holder.
bool zaf_elf_link_pick_dynobj(zaf_file *input, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!table->dynobj) {
    zaf_file *holder = input;
    if (input->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT))
      if (zaf_file *other = holder_among_inputs(params, table)) holder = other;
    table->dynobj = holder;
  }
  // The dynamic string pool must exist as well, since callers add names to it straight after this.
  return elf_link_dynstr(table) != nullptr;
}

// Defines name as a hidden global object at offset 0 of section and returns its entry, or null on
// failure. The GOT, PLT and .dynamic code use it for their marker symbols.
elf_link_sym *zaf_elf_link_define_section_sym(zaf_file *holder, zaf_link_params *params, zaf_sect *section,
                                              const char *name) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  // The entry found is passed on by address to the add call, which leaves the defined entry in the
  // same variable.
  zaf_link_sym *found = zaf_link_sym_find(table, name, false, false, false);
  // An entry that exists (a reference, say) is defined afresh.
  if (found) found->type = ZAF_LINK_ENTRY_NEW;
  if (!_zaf_generic_link_add_one_symbol(params, holder, name, ZAF_SYM_GLOBAL, section, 0, nullptr, false,
                                        (backend->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0, &found))
    return nullptr;
  ZAF_ELFLINK_ASSERT(found != nullptr);
  if (!found) return nullptr;
  auto *entry = static_cast<elf_link_sym *>(found);
  entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
  entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
  entry->flags |= ZAF_LINK_SYM_LINKER_DEFINED;
  // Through elf_link_sym, type is the ELF symbol type; the link state set above through found is
  // read with elf_link_kind.
  entry->type = STT_OBJECT;
  // Internal visibility is stricter than hidden and is kept. Otherwise just the low two bits
  // change: 0x60 becomes 0x62.
  if ((entry->other & 3) != STV_INTERNAL) entry->other = static_cast<uint8_t>((entry->other & ~3) | STV_HIDDEN);
  if (backend->hide_symbol) backend->hide_symbol(params, entry, true);
  return entry;
}

// May be called repeatedly: an existing .got in the holder ends it at once with success.
// _zaf_elf_make_plt_and_copy_sections relies on that.
bool _zaf_elf_make_got_sections(zaf_file *holder, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (zaf_find_section(holder, ".got")) return true;
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  const uint32_t flags = backend->dynamic_section_flags;
  const uint32_t align = file_align(backend);
  const bool rela = (backend->flags & ELF_BACKEND_DYNAMIC_USES_RELA) != 0;
  table->rel_got = make_section(holder, rela ? ".rela.got" : ".rel.got", flags | ZAF_SECT_READONLY, align);
  if (!table->rel_got) return false;
  // last ends as the section that gets the header and the symbol: .got.plt when the backend keeps
  // one, else .got.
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

// Unlike the GOT function it calls, this has no check for sections that already exist, so it
// should run once per link. Sections made before a failure remain in the holder and in the table.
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
  // A PLT that is not loaded keeps its address space but has no code or contents in the file, so
  // these three flags go.
  if (backend->flags & ELF_BACKEND_PLT_NOT_LOADED)
    plt_flags &= ~static_cast<uint32_t>(ZAF_SECT_CODE | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
  if (backend->flags & ELF_BACKEND_PLT_READONLY) plt_flags |= ZAF_SECT_READONLY;
  // The power is a four-bit field of the backend flags, so it is at most 15 and stays below the
  // limit in make_section.
  const uint32_t plt_align = (backend->flags >> ELF_BACKEND_PLT_ALIGN_POWER_SHIFT) & 0xf;
  table->plt = make_section(holder, ".plt", plt_flags, plt_align);
  if (!table->plt) return false;
  if (backend->flags & ELF_BACKEND_PLT_SYMBOL) {
    table->plt_symbol = zaf_elf_link_define_section_sym(holder, params, table->plt, "_PROCEDURE_LINKAGE_TABLE_");
    if (!table->plt_symbol) return false;
  }
  table->rel_plt = make_section(holder, rela ? ".rela.plt" : ".rel.plt", flags | ZAF_SECT_READONLY, align);
  // The PLT needs the GOT, so it is made here if a caller has not done so already.
  if (!table->rel_plt || !_zaf_elf_make_got_sections(holder, params)) return false;

  if (!(backend->flags & ELF_BACKEND_WANT_DYNBSS)) return true;
  const bool want_relro = (backend->flags & ELF_BACKEND_WANT_DYNRELRO) != 0;
  // Space for the variables that copy relocations bring into the output.
  table->dynbss = make_section(holder, ".dynbss", ZAF_SECT_ALLOC | ZAF_SECT_LINKER_MADE);
  if (!table->dynbss) return false;
  if (want_relro) {
    table->data_rel_ro = make_section(holder, ".data.rel.ro", flags);
    if (!table->data_rel_ro) return false;
  }
  // Copy relocations belong to executables, so a shared library stops here without the relocation
  // sections for them.
  if (!elf_link_output_is_executable(params)) return true;
  table->rel_bss = make_section(holder, rela ? ".rela.bss" : ".rel.bss", flags | ZAF_SECT_READONLY, align);
  if (!table->rel_bss) return false;
  if (want_relro) {
    table->rel_data_rel_ro =
        make_section(holder, rela ? ".rela.data.rel.ro" : ".rel.data.rel.ro", flags | ZAF_SECT_READONLY, align);
    if (!table->rel_data_rel_ro) return false;
  }
  return true;
}

// Safe to repeat, since the created flag ends later calls at once. The holder must be picked
// first, because each section is made in it and the backend is taken from it.
bool zaf_elf_link_create_dynamic_sections(zaf_file *input, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (table->dynamic_sections_created) return true;
  if (!zaf_elf_link_pick_dynobj(input, params)) return false;
  zaf_file *holder = table->dynobj;
  const elf_backend_ops *backend = zaf_elf_backend(holder);
  const uint32_t flags = backend->dynamic_section_flags;
  const uint32_t ro = flags | ZAF_SECT_READONLY;
  const uint32_t align = file_align(backend);

  // Only an executable names a program interpreter, and the link can ask for none.
  if (elf_link_output_is_executable(params) && !params->no_interpreter && !make_section(holder, ".interp", ro)) return false;
  // .gnu.version is an array of 16-bit entries, hence alignment power 1 rather than the file
  // alignment.
  if (!make_section(holder, ".gnu.version_d", ro, align) || !make_section(holder, ".gnu.version", ro, 1) ||
      !make_section(holder, ".gnu.version_r", ro, align))
    return false;
  table->dynsym = make_section(holder, ".dynsym", ro, align);
  if (!table->dynsym || !make_section(holder, ".dynstr", ro)) return false;
  // Made without the read-only flag, unlike its neighbours: the dynamic loader may write into
  // .dynamic, for example to fill in DT_DEBUG.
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
  // A backend with its own hook for extended hash symbols gets no .gnu.hash from here.
  if (params->emit_gnu_hash && !backend->record_extended_hash_symbol) {
    zaf_sect *hash = make_section(holder, ".gnu.hash", ro, align);
    if (!hash) return false;
    // In 64-bit files .gnu.hash mixes 8-byte filter words with 4-byte words, so no single entry
    // size applies and 0 is stored. In 32-bit files each word has 4 bytes.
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
  // Set last, so the flag means that the backend's own sections exist too.
  table->dynamic_sections_created = true;
  return true;
}

// Gives the entry a .dynsym index and a .dynstr name. True does not prove that it got them: plugin
// definitions and hidden definitions also return true with dyn_index still -1.
bool zaf_elf_link_make_sym_dynamic(zaf_link_params *params, elf_link_sym *entry) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  // An index of -1 means not dynamic; any other value means the work was done before.
  if (entry->dyn_index != -1) return true;
  const uint8_t kind = elf_link_kind(entry);
  const bool defined = kind == ZAF_LINK_ENTRY_DEFINED || kind == ZAF_LINK_ENTRY_WEAK_DEFINED;
  if (defined && entry->u.def.section && entry->u.def.section->owner &&
      (entry->u.def.section->owner->flags & ZAF_FILE_PLUGIN_OBJECT))
    return true;
  const uint8_t visibility = entry->other & 3;
  const bool undefined = kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
  // A hidden or internal definition cannot be seen from other modules, so it is forced local. An
  // undefined one goes on and gets an index.
  if ((visibility == STV_INTERNAL || visibility == STV_HIDDEN) && !undefined) {
    entry->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
    return true;
  }
  if (!elf_link_dynstr(table)) return false;
  // A versioned name enters .dynstr without its version.
  const char *name = entry->key;
  // Cutting at the first '@' serves both forms: "foo@V1" and "foo@@V1" give "foo".
  const char *at = strchr(name, '@');
  char *cut = nullptr;
  if (at) {
    const size_t length = static_cast<size_t>(at - name);
    cut = static_cast<char *>(zaf_heap_alloc(length + 1));
    if (!cut) return false;
    memcpy(cut, name, length);
    cut[length] = '\0';
  }
  // The last argument is true just for the cut name, whose buffer is freed on the next line.
  const uint64_t index = zaf_elf_strpool_add(table->dynstr, cut ? cut : name, cut != nullptr);
  // Freed before the failure test so both outcomes release it; free accepts null when nothing was
  // cut.
  free(cut);
  if (index == NO_STRING) return false;
  // The index is taken only after the name is in the pool, so a failure leaves the entry
  // non-dynamic and uses up no number.
  entry->dyn_index = static_cast<int64_t>(table->dynsym_count++);
  entry->dynstr_index = index;
  return true;
}

// ---- Dynamic-section services ----------------------------------------------------------

namespace {

// Dynamic tags and flags.
namespace dt {
constexpr int64_t NEEDED = 1;
constexpr int64_t PLTRELSZ = 2;
constexpr int64_t PLTGOT = 3;
constexpr int64_t RELA = 7;
constexpr int64_t RELASZ = 8;
constexpr int64_t RELAENT = 9;
constexpr int64_t REL = 17;
constexpr int64_t RELSZ = 18;
constexpr int64_t RELENT = 19;
constexpr int64_t PLTREL = 20;
constexpr int64_t DEBUG = 21;
constexpr int64_t TEXTREL = 22;
constexpr int64_t JMPREL = 23;
constexpr int64_t TLSDESC_PLT = 0x6ffffef6;
constexpr int64_t TLSDESC_GOT = 0x6ffffef7;
constexpr uint64_t DF_TEXTREL = 4;
}  // namespace dt
constexpr uint8_t STV_PROTECTED = 3;
constexpr uint8_t STT_FUNC = 2;

// Sets the error and returns false, so callers can refuse in one statement.
bool refuse() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

bool is_undefined(const elf_link_sym *entry) {
  const uint8_t kind = elf_link_kind(entry);
  return kind == ZAF_LINK_ENTRY_UNDEFINED || kind == ZAF_LINK_ENTRY_WEAK_UNDEFINED;
}

bool hidden_or_internal(const elf_link_sym *entry) {
  const uint8_t visibility = entry->other & 3;
  return visibility == STV_INTERNAL || visibility == STV_HIDDEN;
}

// The backend that answers for the link: the holder's, else the output's.
const elf_backend_ops *link_backend(const zaf_link_params *params, const elf_link_symtab *table) {
  // The table may be null. The result is null when the chosen file is absent or not ELF, which
  // is_function and protected_data_copies_safe both accept.
  const zaf_file *file = table && table->dynobj ? table->dynobj : params->output;
  if (!file || !elf_link_is_elf_file(file)) return nullptr;
  return zaf_elf_backend(file);
}

bool is_function(const elf_backend_ops *backend, uint8_t type) {
  if (backend && backend->is_function_type) return backend->is_function_type(type);
  return type == STT_FUNC;
}

// Whether copying protected data into the output is safe for the link.
bool protected_data_copies_safe(const zaf_link_params *params, const elf_backend_ops *backend) {
  // Three states: 0 says no, a positive value says yes, and a negative one leaves the answer to
  // the backend's flag.
  if (params->extern_protected_data == 0) return false;
  if (params->extern_protected_data > 0) return true;
  return backend && (backend->flags & ELF_BACKEND_PROTECTED_DATA_COPY_OK);
}

// The size comes from the backend of the file that owns .dynamic; the caller must know that
// table->dynamic is set.
uint32_t dyn_entry_size(const elf_link_symtab *table) {
  return zaf_elf_backend(table->dynamic->owner)->class_ops->dyn_size;
}

// Decodes one entry with the owner's class routine. The cast to the 32-bit type just fits that
// routine's parameter. Callers keep offset plus one entry inside the section.
elf_dyn_rec read_dyn(const elf_link_symtab *table, uint64_t offset) {
  elf_dyn_rec record{};
  zaf_elf_backend(table->dynamic->owner)
      ->class_ops->dyn_in(table->dynamic->owner,
                          reinterpret_cast<const elf32_ext_dyn *>(table->dynamic->contents + offset), &record);
  return record;
}

// Whether .dynamic holds an entry (tag, value).
bool has_dynamic_entry(const elf_link_symtab *table, int64_t tag, uint64_t value) {
  // Before .dynamic has contents the answer is simply no, so zaf_elf_link_add_needed_tag may ask
  // before the sections are made.
  if (!table->dynamic || !table->dynamic->contents) return false;
  const uint32_t size = dyn_entry_size(table);
  for (uint64_t at = 0; at + size <= table->dynamic->size; at += size) {
    const elf_dyn_rec record = read_dyn(table, at);
    if (record.tag == tag && record.value == value) return true;
  }
  return false;
}

// Removes the PLT entries from .dynamic; the entries after them move up.
void drop_plt_tags(elf_link_symtab *table) {
  zaf_sect *dynamic = table->dynamic;
  if (!dynamic->contents) return;
  const uint32_t size = dyn_entry_size(table);
  uint64_t kept = 0;
  for (uint64_t at = 0; at + size <= dynamic->size; at += size) {
    const int64_t tag = read_dyn(table, at).tag;
    if (tag == dt::PLTRELSZ || tag == dt::PLTREL || tag == dt::JMPREL) continue;
    if (kept != at) memmove(dynamic->contents + kept, dynamic->contents + at, size);
    kept += size;
  }
  dynamic->size = kept;
}

// The first allocated, non-excluded output section with a section symbol
// whose read-only flag is as asked (either with any_access); a TLS one
// only when nothing else qualifies.
zaf_sect *first_index_candidate(zaf_file *output, zaf_link_params *params, bool readonly, bool any_access) {
  const elf_backend_ops *backend = zaf_elf_backend(output);
  zaf_sect *tls = nullptr;
  for (zaf_sect *s = output->sections; s; s = s->next) {
    // Comparing the masked pair with ALLOC alone demands that ALLOC is set and EXCLUDE is clear in
    // one test.
    if ((s->flags & (ZAF_SECT_ALLOC | ZAF_SECT_EXCLUDE)) != ZAF_SECT_ALLOC) continue;
    if (!any_access && ((s->flags & ZAF_SECT_READONLY) != 0) != readonly) continue;
    // A true answer from the hook means the section gets no dynamic section symbol, so it cannot
    // serve as an index section.
    if (backend->omit_section_dynsym && backend->omit_section_dynsym(output, params, s)) continue;
    if (!(s->flags & ZAF_SECT_TLS)) return s;
    if (!tls) tls = s;
  }
  return tls;
}

}  // namespace

// Covers just the link-wide rules: symbolic binding, except for unique globals; start/stop
// symbols; and a dynamic list that leaves the symbol out. Visibility and whether the symbol is
// defined here are left to the callers.
bool elf_link_binds_locally(const zaf_link_params *params, const elf_link_sym *entry) {
  if (params->symbolic && !(entry->elf_flags[2] & ELF_LINK_UNIQUE_GLOBAL)) return true;
  if (entry->elf_flags[2] & ELF_LINK_START_STOP) return true;
  return params->dynamic_list && !(entry->elf_flags[1] & ELF_LINK_DYNAMIC);
}

// Appends one entry, so the order of calls is the order in .dynamic. The section must exist
// already.
bool zaf_elf_link_push_dynamic_tag(zaf_link_params *params, int64_t tag, uint64_t value) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return refuse();
  if (tag == dt::RELA || tag == dt::REL) table->rel_tag_added = true;
  zaf_sect *dynamic = table->dynamic;
  ZAF_ELFLINK_ASSERT(dynamic != nullptr);
  if (!dynamic) return refuse();
  const elf_class_ops *class_ops = zaf_elf_backend(dynamic->owner)->class_ops;
  const uint64_t at = dynamic->size;
  uint64_t size = 0;
  // The second test matters where size_t is narrower than 64 bits, as the cast for realloc would
  // cut the size.
  if (__builtin_add_overflow(at, uint64_t{class_ops->dyn_size}, &size) || size > SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  // The result goes to a separate variable because a failed realloc leaves the old block valid and
  // still owned by the section. For the first entry the old pointer may be null, and realloc then
  // allocates.
  auto *contents = static_cast<unsigned char *>(realloc(dynamic->contents, static_cast<size_t>(size)));
  if (!contents) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  dynamic->contents = contents;
  const elf_dyn_rec record{tag, value};
  class_ops->dyn_out(dynamic->owner, &record, reinterpret_cast<elf32_ext_dyn *>(contents + at));
  // The size grows only after the entry is written, so it counts complete entries.
  dynamic->size = size;
  return true;
}

// Returns 0 when the tag was added, 1 when the library was already listed and -1 on failure.
int zaf_elf_link_add_needed_tag(zaf_file *file, zaf_link_params *params) {
  if (!zaf_elf_link_pick_dynobj(file, params)) return -1;
  elf_link_symtab *table = zaf_elf_link_table(params);
  const char *name = zaf_elf_get_needed_name(file);
  if (!name) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  // Names are compared by their pool index afterwards, so duplicate detection depends on equal
  // names getting equal indexes.
  const uint64_t index = zaf_elf_strpool_add(table->dynstr, name, true);
  if (index == NO_STRING) return -1;
  // A library named twice is needed once.
  if (has_dynamic_entry(table, dt::NEEDED, index)) {
    // Gives back the reference that the add above took, as no new entry will use it.
    zaf_elf_strpool_unref(table->dynstr, index);
    return 1;
  }
  // Creates the sections for the first needed library; later calls return at once.
  if (!zaf_elf_link_create_dynamic_sections(table->dynobj, params)) return -1;
  return zaf_elf_link_push_dynamic_tag(params, dt::NEEDED, index) ? 0 : -1;
}

// Adds the tags that the output's kind and its sections call for. Just PLTREL and the relocation
// entry size get a real value here; the others are entered with 0. Without dynamic sections there
// is nothing to do, which is success.
bool zaf_elf_link_add_std_dynamic_tags(zaf_file *output, zaf_link_params *params, bool need_dynamic_relocs) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return refuse();
  if (!table->dynamic_sections_created) return true;
  const elf_backend_ops *backend = zaf_elf_backend(output);
  const bool rela = (backend->flags & ELF_BACKEND_DYNAMIC_USES_RELA) != 0;
  auto push = [params](int64_t tag, uint64_t value = 0) { return zaf_elf_link_push_dynamic_tag(params, tag, value); };
  if (elf_link_output_is_executable(params) && !push(dt::DEBUG)) return false;
  // An empty PLT needs no tag unless the force flag demands it; the next test treats the PLT
  // relocations the same way.
  if ((table->force_pltgot || (table->plt && table->plt->size != 0)) && !push(dt::PLTGOT)) return false;
  if (table->force_jmprel || (table->rel_plt && table->rel_plt->size != 0)) {
    if (!push(dt::PLTRELSZ) || !push(dt::PLTREL, rela ? dt::RELA : dt::REL) || !push(dt::JMPREL)) return false;
  }
  if (table->tlsdesc_plt && (!push(dt::TLSDESC_PLT) || !push(dt::TLSDESC_GOT))) return false;
  if (need_dynamic_relocs) {
    const elf_class_ops *class_ops = backend->class_ops;
    // Pushing RELA or REL also sets rel_tag_added in the table, through
    // zaf_elf_link_push_dynamic_tag.
    if (!push(rela ? dt::RELA : dt::REL) || !push(rela ? dt::RELASZ : dt::RELSZ) ||
        !push(rela ? dt::RELAENT : dt::RELENT, rela ? class_ops->rela_size : class_ops->rel_size))
      return false;
  }
  // The first entry with a dynamic relocation in a read-only section sets
  // DF_TEXTREL, unless something set it before.
  if (!(params->dt_flags & dt::DF_TEXTREL)) zaf_link_symtab_walk(table, elf_link_check_readonly_dynrelocs, params);
  // Read again because the walk above may have set the flag through params.
  if (!(params->dt_flags & dt::DF_TEXTREL)) return true;
  // Only a warning: the tag is still pushed and the link continues.
  if (table->ifunc_in_readonly && params->callbacks && params->callbacks->error_message)
    params->callbacks->error_message(
        "%P: warning: GNU indirect functions with DT_TEXTREL may result in a segfault at runtime; recompile with "
        "%s\n",
        params->output_kind == ZAF_LINK_SHARED ? "-fPIC" : "-fPIE");
  return push(dt::TEXTREL);
}

// Moves a defined symbol into dynbss: reserves aligned room at the end, then points the definition
// there. The caller picks the section and makes the relocation.
bool zaf_elf_link_place_copy_symbol(zaf_link_params *params, elf_link_sym *entry, zaf_sect *dynbss) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return refuse();
  if (!entry || !elf_link_is_defined(entry) || !entry->u.def.section || !dynbss) return refuse();
  zaf_sect *section = entry->u.def.section;
  const uint64_t value = entry->u.def.value;
  // Warns about writable data with non-default visibility from a shared library: the library may
  // go on using its own copy while the program uses the new one. The symbol is moved all the same.
  if (section->owner && (section->owner->flags & ZAF_FILE_DYNAMIC) && (entry->other & 3) != 0 &&
      !(section->flags & ZAF_SECT_READONLY) && !protected_data_copies_safe(params, link_backend(params, table)) &&
      params->callbacks && params->callbacks->error_message)
    params->callbacks->error_message("%P: copy reloc against protected `%pT' is dangerous\n", entry->key);
  // Starts from the section's alignment and lowers it until the symbol's offset is a multiple. At
  // power 5 and offset 0x48, 32 and 16 fail and 8 fits, so the power is 3. The cap of 63 keeps the
  // shift defined.
  uint32_t power = section->align_power < 63 ? section->align_power : 63;
  while (power > 0 && (value & ((uint64_t{1} << power) - 1)) != 0) power--;
  if (power > 62) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (power > dynbss->align_power) dynbss->align_power = power;
  // Rounds the end of dynbss up: with power 3 and size 0x15, 0x15 + 7 = 0x1c, masked to 0x18.
  const uint64_t mask = (uint64_t{1} << power) - 1;
  uint64_t offset = 0, end = 0;
  // Both sums are checked before the symbol or the size of dynbss is changed, so an overflow
  // leaves them as they were.
  if (__builtin_add_overflow(dynbss->size, mask, &offset) ||
      __builtin_add_overflow(offset & ~mask, entry->size, &end)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  offset &= ~mask;
  entry->u.def.section = dynbss;
  entry->u.def.value = offset;
  dynbss->size = end;
  return true;
}

// Whether a reference may resolve to a definition in another module at run time. A null entry, one
// without a dynamic index and one that is forced local or hidden cannot.
bool zaf_elf_link_sym_is_preemptible(elf_link_sym *entry, zaf_link_params *params, bool not_local_protected) {
  if (!entry) return false;
  elf_link_symtab *table = zaf_elf_link_table(params);
  // Later tests must see the entry that the name finally stands for, not a link to it.
  if (table) entry = elf_link_follow(table, entry);
  if (entry->dyn_index == -1 || (entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL)) return false;
  bool stays_local = elf_link_output_is_executable(params) || elf_link_binds_locally(params, entry);
  if (hidden_or_internal(entry)) return false;
  if ((entry->other & 3) == STV_PROTECTED) {
    if (!table) return false;
    // Protected symbols stay local, except that functions stay open when the caller passes
    // not_local_protected. Function addresses are the special case, since an executable may use
    // its PLT entry as the address.
    if (!not_local_protected || !is_function(link_backend(params, table), entry->type)) stays_local = true;
  }
  // The local rules apply just to a definition in this output; a symbol defined elsewhere is
  // preemptible even in an executable.
  if (elf_link_defined_here(entry)) return !stays_local;
  return true;
}

// Whether a reference certainly reaches this output's own definition. Unlike
// zaf_elf_link_sym_is_preemptible, it tests the entry as given without following it, and a null
// entry counts as local.
bool zaf_elf_link_sym_is_local_ref(elf_link_sym *entry, zaf_link_params *params, bool local_protected) {
  if (!entry || hidden_or_internal(entry) || (entry->elf_flags[1] & ELF_LINK_FORCED_LOCAL)) return true;
  if (!elf_link_defined_here(entry)) return false;
  if (entry->dyn_index == -1 || elf_link_output_is_executable(params) || elf_link_binds_locally(params, entry)) return true;
  // What remains past this line is a protected symbol defined in a shared output; default
  // visibility is not local.
  if ((entry->other & 3) != STV_PROTECTED) return false;
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || params->indirect_extern_access > 0) return true;
  const elf_backend_ops *backend = link_backend(params, table);
  // Protected data is local as long as no executable may hold a copy of it. Functions, and data
  // that may be copied, get the caller's local_protected answer.
  if (!is_function(backend, entry->type) && !protected_data_copies_safe(params, backend)) return true;
  return local_protected;
}

// Acts just for a position-independent executable with a weak undefined symbol that is not yet
// dynamic. In other cases true means there was nothing to do.
bool zaf_elf_link_undefweak_dynamic(zaf_link_params *params, elf_link_sym *entry) {
  if (params->output_kind == ZAF_LINK_PIE && elf_link_kind(entry) == ZAF_LINK_ENTRY_WEAK_UNDEFINED &&
      entry->dyn_index == -1)
    return zaf_elf_link_make_sym_dynamic(params, entry);
  return true;
}

// Finds the first TLS section and raises its alignment to the largest in the run of TLS sections
// directly after it: powers 3, 5, 4 make the first 5. The result, null included, is also stored in
// the table.
zaf_sect *zaf_elf_link_find_tls_section(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  zaf_sect *found = nullptr;
  for (zaf_sect *s = output->sections; s && !found; s = s->next)
    if (s->flags & ZAF_SECT_TLS) found = s;
  if (found) {
    // The TLS segment is as aligned as the most aligned of its sections.
    for (zaf_sect *s = found->next; s && (s->flags & ZAF_SECT_TLS); s = s->next)
      if (s->align_power > found->align_power) found->align_power = s->align_power;
  }
  if (table) table->tls_sec = found;
  return found;
}

// Removes empty PLT, PLT relocation and .rel[a].dyn sections from the output, then rebuilds the
// segments. A relocatable link, or one without dynamic sections, returns true untouched.
bool zaf_elf_link_drop_empty_dyn_relocs(zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || params->output_kind == ZAF_LINK_RELOCATABLE || !table->dynobj || !table->dynamic) return true;
  zaf_file *output = params->output;
  zaf_sect *plt_out = table->plt ? table->plt->output_section : nullptr;
  zaf_sect *rel_plt_out = table->rel_plt ? table->rel_plt->output_section : nullptr;
  bool removed = false, plt_removed = false;
  for (zaf_sect *s = output->sections, *following; s; s = following) {
    // Read before s can be unlinked from the list.
    following = s->next;
    if (s->size != 0) continue;
    // The output section s leaves the list, while gone is what gets marked: the linker-made
    // section for the PLT cases, and s itself for .rel[a].dyn.
    zaf_sect *gone = nullptr;
    // The PLT sections are matched by pointer, so their output name does not matter. A null
    // pointer matches nothing, as s is never null here.
    if (s == plt_out) {
      gone = table->plt;
      plt_removed = true;
    } else if (s == rel_plt_out) {
      gone = table->rel_plt;
    } else if (s->name && (strcmp(s->name, ".rela.dyn") == 0 || strcmp(s->name, ".rel.dyn") == 0)) {
      gone = s;
    } else {
      continue;
    }
    _zaf_section_list_remove(output, s);
    gone->flags |= ZAF_SECT_EXCLUDE;
    // Points at the absolute section so that no later step follows a link to the removed one.
    gone->output_section = &zaf_abs_section;
    removed = true;
  }
  // Done after the loop, since the tags describe a PLT that is no longer in the output.
  if (plt_removed) drop_plt_tags(table);
  if (!removed || !elf_link_is_elf_file(output)) return true;
  elf_file_data *data = zaf_elf_data(output);
  if (!data || !data->output) return true;
  // The segments are laid out afresh without the removed sections.
  data->output->segment_map = nullptr;
  return zaf_elf_build_segment_map(output, params, false);
}

// Settles params->stack_size together with an optional symbol. A merely referenced symbol is
// defined from the size, an absolute definition supplies the size, and with no such symbol the
// default applies.
bool zaf_elf_link_set_stack_size_sym(zaf_file *file, zaf_link_params *params, const char *name,
                                     uint64_t default_size) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return refuse();
  // Zero means no size was given, so only then is the default taken; a negative size is kept.
  const auto use_default = [params, default_size] {
    if (params->stack_size == 0) params->stack_size = static_cast<int64_t>(default_size);
  };
  auto *entry =
      name ? static_cast<elf_link_sym *>(zaf_link_sym_find(table, name, false, false, false)) : nullptr;
  if (!entry) {
    use_default();
    return true;
  }
  if (is_undefined(entry)) {
    use_default();
    // A negative size cannot be a symbol value, so the symbol becomes 0 then.
    const uint64_t value = params->stack_size < 0 ? 0 : static_cast<uint64_t>(params->stack_size);
    const elf_backend_ops *backend = zaf_elf_backend(file);
    zaf_link_sym *found = entry;
    if (!_zaf_generic_link_add_one_symbol(params, file, name, ZAF_SYM_GLOBAL, &zaf_abs_section, value, nullptr,
                                          false, (backend->flags & ELF_BACKEND_COLLECT_SYMBOLS) != 0, &found))
      return false;
    entry = static_cast<elf_link_sym *>(found);
    entry->type = STT_OBJECT;
    entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    return true;
  }
  // Untyped symbols are accepted along with objects and become objects here.
  if ((entry->elf_flags[0] & ELF_LINK_DEF_REGULAR) && (entry->type == STT_NOTYPE || entry->type == STT_OBJECT)) {
    entry->type = STT_OBJECT;
    // Size and symbol both given is a conflict: it is reported, the given size stays, and the
    // function still returns true.
    if (params->stack_size != 0) {
      _zaf_report_error("%pB: stack size specified and %s set", file, name);
    } else if (elf_link_is_defined(entry) && entry->u.def.section == &zaf_abs_section) {
      params->stack_size = static_cast<int64_t>(entry->u.def.value);
    } else {
      _zaf_report_error("%pB: %s not absolute", file, name);
      params->stack_size = static_cast<int64_t>(default_size);
    }
    return true;
  }
  // Reached by a symbol that is not defined by a regular file or has another type, such as a
  // function; its value is not used.
  use_default();
  return true;
}

// Picks one writable and one read-only section to stand for data and text. With no read-only
// candidate, the data section serves for both, so text is null only if data is null too.
void _zaf_elf_pick_index_sections(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !elf_link_is_elf_file(output)) return;
  zaf_sect *data = first_index_candidate(output, params, false, false);
  zaf_sect *text = first_index_candidate(output, params, true, false);
  table->data_index_section = data;
  table->text_index_section = text ? text : data;
}

// The variant with a single index section: access does not matter, and data_index_section is left
// alone.
void _zaf_elf_pick_text_index_section(zaf_file *output, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table || !elf_link_is_elf_file(output)) return;
  table->text_index_section = first_index_candidate(output, params, false, true);
}

// Returns the member of the list whose output section is read-only, not that output section;
// members without one are passed over.
zaf_sect *zaf_elf_link_first_readonly_output(zaf_sect *list) {
  for (zaf_sect *s = list; s; s = s->next)
    if (s->output_section && (s->output_section->flags & ZAF_SECT_READONLY)) return s;
  return nullptr;
}

// True means the section gets no dynamic section symbol. Once index sections are picked, just
// those keep one; before that, the outputs of linker-made sections are left out.
bool _zaf_elf_section_sym_not_dynamic(zaf_file *, zaf_link_params *params, zaf_sect *section) {
  const elf_sect_data *data = zaf_elf_section_data(section);
  const uint32_t type = data ? data->header.type : SHT_NULL;
  // A type of SHT_NULL, also used when there is no ELF data, counts as undecided and goes on to
  // the tests below; other kinds need no symbol.
  if (type != SHT_NULL && type != SHT_PROGBITS && type != SHT_NOBITS) return true;
  const elf_link_symtab *table = zaf_elf_link_table(params);
  if (!table) return false;
  if (table->text_index_section || table->data_index_section)
    return section != table->text_index_section && section != table->data_index_section;
  if (!table->dynobj) return false;
  // The output of a section that the link made in the holder.
  const zaf_sect *made = zaf_find_section(table->dynobj, section->name);
  // The name alone is not enough: the section in the holder must be linker-made and must really be
  // mapped to this output section.
  return made && (made->flags & ZAF_SECT_LINKER_MADE) && made->output_section == section;
}

// Adding an input's symbols to the ELF link table: objects, shared
// libraries and the needed members of archives.
#include "zaf/elf/link/elflink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <cstdio>

#include "util/arena.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

namespace {

// Dynamic tags read from a library.
constexpr int64_t DT_NULL = 0;
constexpr int64_t DT_NEEDED = 1;
constexpr int64_t DT_SONAME = 14;
constexpr int64_t DT_RPATH = 15;
constexpr int64_t DT_RUNPATH = 29;
constexpr int64_t DT_AUDIT = 0x6ffffefc;
constexpr int64_t DT_FLAGS_1 = 0x6ffffffb;
// This is a bit inside the value of a DT_FLAGS_1 entry, not a tag of its own, so it is tested with
// a mask after the tag has matched.
constexpr uint64_t DF_1_PIE = 0x08000000;
// A program header type, used by mark_relro_readonly; it sits apart from the dynamic tags above.
constexpr uint64_t PT_GNU_RELRO = 0x6474e552;

// elf_file_data.dynamic_link_word: the library class in bits 0-3, and a
// position-independent executable.
constexpr uint64_t DYN_CLASS_MASK = 0xf;
// The bit lies just above DYN_CLASS_MASK, so zaf_elf_set_dyn_lib_class, which replaces bits 0-3,
// leaves it as it is.
constexpr uint64_t DYN_PIE = 0x10;

// The top bit of a 16-bit version entry; the other fifteen bits are the version index. An entry of
// 0x8003 is index 3 with the hidden bit set.
constexpr uint16_t VERSYM_HIDDEN = 0x8000;
constexpr uint16_t VERSYM_INDEX = 0x7fff;

constexpr uint8_t STV_INTERNAL_VIS = 1;

// Accepts null. It also asks for format_data, so a true answer means the ELF data can be read; the
// accessors at the end of the file rely on this to give neutral answers for other files.
bool is_elf_object(const zaf_file *file) {
  return file && file->target && file->target->format_flavour == ZAF_FLAVOUR_ELF &&
         file->format == ZAF_FORMAT_OBJECT && file->format_data;
}

// The ELF flags are spread over three bytes and each flag constant belongs to one of them. Testing
// a constant with the wrong one of these three helpers compiles without a word and reads an
// unrelated flag.
bool has0(const elf_link_sym *entry, uint8_t bit) { return entry->elf_flags[0] & bit; }
bool has1(const elf_link_sym *entry, uint8_t bit) { return entry->elf_flags[1] & bit; }
bool has2(const elf_link_sym *entry, uint8_t bit) { return entry->elf_flags[2] & bit; }

// The entry's state; an ELF entry's own type field is its symbol type.
uint8_t kind(const zaf_link_sym *entry) { return entry->type; }
// Changes the state alone. The members of u are read according to the state, so the caller has to
// fill the matching member, such as u.indirect.link after ZAF_LINK_ENTRY_INDIRECT.
void set_kind(zaf_link_sym *entry, uint8_t state) { entry->type = state; }

// True means that u.def holds the section and value. The parameter is the generic entry type on
// purpose: through it, type is the link state even when an ELF entry is passed.
bool is_defined_kind(const zaf_link_sym *entry) {
  return entry->type == ZAF_LINK_ENTRY_DEFINED || entry->type == ZAF_LINK_ENTRY_WEAK_DEFINED;
}

// The cast holds only for a table whose entries are elf_link_sym records, hence the ELF table type
// of the parameter.
elf_link_sym *find_elf(elf_link_symtab *table, const char *name, bool create) {
  return static_cast<elf_link_sym *>(zaf_strhash_lookup(table, name, create, true));
}

// A backend hook replaces the default test altogether, so a target can have common symbols outside
// the ordinary common index.
bool backend_is_common(const elf_backend_ops *backend, const elf_sym_rec &sym) {
  if (backend->is_common_symbol) return backend->is_common_symbol(&sym);
  return sym.shndx == ELF_HELD_SHN_COMMON;
}

// Without a backend hook only STT_FUNC is a function, which means STT_GNU_IFUNC then counts as
// data in the weak-alias and archive tests.
bool backend_is_function(const elf_backend_ops *backend, unsigned type) {
  return backend->is_function_type ? backend->is_function_type(type) : type == STT_FUNC;
}

// Joins three pieces in memory of the file's pool, so callers keep the result without freeing it.
// Just first_length bytes of first are used, which lets a caller pass the head of a longer name:
// first "foo@@V1" with length 4, an empty middle and last "V1" give "foo@V1".
char *pool_join(zaf_file *file, const char *first, size_t first_length, const char *middle, const char *last) {
  const size_t middle_length = strlen(middle), last_length = strlen(last);
  size_t size = 0;
  // The sum includes one byte for the terminator, which the last memcpy brings along from last.
  if (__builtin_add_overflow(first_length, middle_length, &size) ||
      __builtin_add_overflow(size, last_length + 1, &size)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  auto *joined = static_cast<char *>(zaf_pool_alloc(file, size));
  if (!joined) return nullptr;
  memcpy(joined, first, first_length);
  memcpy(joined + first_length, middle, middle_length);
  memcpy(joined + first_length + middle_length, last, last_length + 1);
  return joined;
}

// ---- Snapshot of the table (as-needed libraries) --------------------------------------------

struct table_snapshot {
  // The bucket array in use when the snapshot was taken. The pointer is kept beside the copy of
  // the contents in saved_buckets, so that a restore also undoes a switch to another array.
  zaf_strhash_entry **buckets;
  uint32_t bucket_count;
  uint32_t entry_count;
  zaf_link_sym *undef_head;
  zaf_link_sym *undef_tail;
  // Null when the table had no dynamic string pool; the restore then leaves the pool alone.
  void *dynstr_refs;
  // A one-byte piece of the table's arena, allocated before the library adds anything. Releasing
  // the arena from here on drops what the library's symbols allocated.
  void *arena_mark;
  // Entries in chain order, entry_size bytes each, with their common
  // records after them.
  unsigned char *saved;
  zaf_strhash_entry **saved_buckets;
};

// Frees the heap copies and clears their pointers, so a second call does no harm. The arena mark
// belongs to the table's arena and is not released here.
void snapshot_free(table_snapshot *snap) {
  free(snap->saved);
  free(snap->saved_buckets);
  free(snap->dynstr_refs);
  snap->saved = nullptr;
  snap->saved_buckets = nullptr;
  snap->dynstr_refs = nullptr;
}

// The stride of the saved records, shared by taking and restoring. Room for a common record is set
// aside for each entry whether it is common or not, which keeps the stride constant: an entry size
// of 200 and a common record of 16 would give 216 bytes per entry.
uint64_t snapshot_record_size(const zaf_link_symtab *table) {
  return table->entry_size + sizeof(zaf_link_common_info);
}

// Copies the bucket heads, the bytes of each entry and the string pool's reference counts. On
// failure the heap copies are gone again and the table is unchanged apart from the one-byte mark.
bool snapshot_take(elf_link_symtab *table, table_snapshot *snap) {
  *snap = {};
  // The mark has to be taken before any symbol of the library is added, since everything allocated
  // from it onward is released when the library is dropped.
  snap->arena_mark = zaf_strhash_alloc(table, 1);
  if (!snap->arena_mark) return false;
  snap->buckets = table->buckets;
  snap->bucket_count = table->bucket_count;
  snap->entry_count = table->entry_count;
  snap->undef_head = table->undef_head;
  snap->undef_tail = table->undef_tail;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(snapshot_record_size(table), uint64_t{table->entry_count}, &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  // An empty table asks for one byte, so that a null result can only mean a failed allocation.
  snap->saved = static_cast<unsigned char *>(zaf_heap_alloc(bytes ? bytes : 1));
  snap->saved_buckets =
      static_cast<zaf_strhash_entry **>(zaf_heap_alloc(sizeof(zaf_strhash_entry *) * table->bucket_count));
  if (!snap->saved || !snap->saved_buckets) {
    snapshot_free(snap);
    return false;
  }
  memcpy(snap->saved_buckets, table->buckets, sizeof(zaf_strhash_entry *) * table->bucket_count);
  unsigned char *out = snap->saved;
  const uint64_t record = snapshot_record_size(table);
  // The order of this walk, bucket by bucket and along each chain, is the only link between a
  // saved record and its entry. snapshot_restore has to walk in the same order.
  for (uint32_t b = 0; b < table->bucket_count; b++)
    for (zaf_strhash_entry *entry = table->buckets[b]; entry; entry = entry->next) {
      memcpy(out, entry, table->entry_size);
      auto *sym = static_cast<zaf_link_sym *>(entry);
      // The common record is reached through a pointer, so the copied entry holds only its
      // address. The record's contents are saved separately because merging commons changes them
      // in place.
      if (sym->type == ZAF_LINK_ENTRY_COMMON && sym->u.common.common_info)
        memcpy(out + table->entry_size, sym->u.common.common_info, sizeof(zaf_link_common_info));
      out += record;
    }
  if (table->dynstr) {
    snap->dynstr_refs = zaf_elf_strpool_save_refs(table->dynstr);
    if (!snap->dynstr_refs) {
      snapshot_free(snap);
      return false;
    }
  }
  return true;
}

// Puts the table back as it was; every entry keeps its mark of being
// referenced from outside the plugin by a shared library.
void snapshot_restore(elf_link_symtab *table, table_snapshot *snap) {
  // The array and its size go back before the walk below, which depends on both. Entries added
  // since are then reachable from no chain head.
  table->buckets = snap->buckets;
  table->bucket_count = snap->bucket_count;
  table->entry_count = snap->entry_count;
  memcpy(table->buckets, snap->saved_buckets, sizeof(zaf_strhash_entry *) * snap->bucket_count);
  const unsigned char *in = snap->saved;
  const uint64_t record = snapshot_record_size(table);
  for (uint32_t b = 0; b < table->bucket_count; b++) {
    // The saved bytes hold each entry's own next link, so the chain is
    // walked from the saved copies.
    zaf_strhash_entry *entry = table->buckets[b];
    while (entry) {
      auto *sym = static_cast<zaf_link_sym *>(entry);
      // Read before the copy overwrites the flags, and put back after it. This one bit is meant to
      // survive the restore, even when the library itself is dropped.
      const uint8_t mark = sym->flags & ZAF_LINK_SYM_REFERENCED_NON_IR;
      // The copy also rewrites the next link. Following entry->next afterwards therefore gives the
      // old chain, without entries inserted since.
      memcpy(entry, in, table->entry_size);
      sym->flags = static_cast<uint8_t>((sym->flags & ~ZAF_LINK_SYM_REFERENCED_NON_IR) | mark);
      // By now the entry has its old state and its old common pointer again, so the test picks
      // exactly the entries whose common record was saved.
      if (sym->type == ZAF_LINK_ENTRY_COMMON && sym->u.common.common_info)
        memcpy(sym->u.common.common_info, in + table->entry_size, sizeof(zaf_link_common_info));
      in += record;
      // Must stay below the memcpy: before it, next could lead to an entry the library added, and
      // the saved records would be matched to the wrong entries.
      entry = entry->next;
    }
  }
  table->undef_head = snap->undef_head;
  table->undef_tail = snap->undef_tail;
  // The old tail may have had entries of the library linked behind it; cutting its link ends the
  // list where it ended before.
  if (snap->undef_tail) snap->undef_tail->undef_next = nullptr;
  if (table->dynstr && snap->dynstr_refs) zaf_elf_strpool_restore_refs(table->dynstr, snap->dynstr_refs);
}

// ---- Shared-library set-up ---------------------------------------------------------------------

elf_link_needed *new_needed(zaf_file *file, const char *name) {
  auto *record = zaf_pool_new<elf_link_needed>(file, 1);
  if (!record) return nullptr;
  record->next = nullptr;
  // The library whose dynamic section holds the tag. elf_link_is_listed_needed uses it to find out
  // whether the library that asks is itself needed.
  record->file = file;
  // The pointer is kept, not the text, so the string has to live as long as the record.
  record->name = name;
  return record;
}

// Walks to the end and hangs the records on the last link, so the order of libraries in the link
// is kept. A null records leaves the list as it was.
void append_list(elf_link_needed **list, elf_link_needed *records) {
  while (*list) list = &(*list)->next;
  *list = records;
}

// The .dynamic section of a file with contents, or null.
zaf_sect *dynamic_section(zaf_file *file) {
  // The first section named .dynamic decides: if it has no contents or no size the answer is null,
  // and later sections are not tried.
  for (zaf_sect *section = file->sections; section; section = section->next)
    if (strcmp(section->name, ".dynamic") == 0)
      return (section->flags & ZAF_SECT_CONTENTS) && section->size ? section : nullptr;
  return nullptr;
}

// What one pass over a dynamic section found. A null member means that the tag was absent; the
// strings belong to the file and the list records to its pool.
struct dynamic_reading {
  const char *soname = nullptr;
  const char *audit = nullptr;
  elf_link_needed *needed = nullptr;  // in order
  elf_link_needed *runpath = nullptr;
  elf_link_needed *rpath = nullptr;
  bool pie = false;
};

// Reads entries up to DT_NULL or the end of the section. A false return may leave out partly
// filled, so callers drop it in that case.
bool read_dynamic(zaf_file *file, zaf_sect *section, dynamic_reading *out) {
  unsigned char *contents = nullptr;
  if (!zaf_malloc_and_get_section(file, section, &contents)) return false;
  std::unique_ptr<unsigned char, decltype(&free)> hold(contents, free);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // The section header's link field names the string table that the string offsets refer to.
  const uint32_t link = zaf_elf_section_data(section)->header.link;
  const uint64_t step = backend->class_ops->dyn_size;
  // Each tail points at the link to fill next, so appending keeps file order without a special
  // case for an empty list.
  elf_link_needed **needed_tail = &out->needed;
  elf_link_needed **runpath_tail = &out->runpath;
  elf_link_needed **rpath_tail = &out->rpath;
  // Comparing the remaining bytes with step cannot wrap and ignores a partial entry at the end:
  // with size 40 and step 16, entries at 0 and 16 are read, and at 32 only 8 bytes remain. The
  // test of step also keeps a zero size from looping forever.
  for (uint64_t at = 0; contents && step && section->size - at >= step; at += step) {
    elf_dyn_rec dyn;
    backend->class_ops->dyn_in(file, reinterpret_cast<const elf32_ext_dyn *>(contents + at), &dyn);
    if (dyn.tag == DT_NULL) break;
    const bool stringed = dyn.tag == DT_SONAME || dyn.tag == DT_NEEDED || dyn.tag == DT_RUNPATH ||
                          dyn.tag == DT_RPATH || dyn.tag == DT_AUDIT;
    const char *string = nullptr;
    if (stringed) {
      // The value can be 64 bits wide and the string lookup takes 32. Without the range test a
      // large offset would be cut down and could name some other string.
      string = dyn.value <= UINT32_MAX ? zaf_elf_string_at(file, link, static_cast<uint32_t>(dyn.value)) : nullptr;
      if (!string) {
        // Keeps a more precise error that is already set, and sets one only when there is none, so
        // that the false return does not come without a reason.
        if (zaf_last_error() == ZAF_E_OK) zaf_set_error(ZAF_E_BAD_VALUE);
        return false;
      }
    }
    // Points at the tail of the list this tag belongs to; it stays null for tags that make no
    // record.
    elf_link_needed ***tail = nullptr;
    switch (dyn.tag) {
      case DT_SONAME:
        out->soname = string;
        break;
      case DT_AUDIT:
        out->audit = string;
        break;
      case DT_FLAGS_1:
        if (dyn.value & DF_1_PIE) out->pie = true;
        break;
      case DT_NEEDED:
        tail = &needed_tail;
        break;
      case DT_RUNPATH:
        tail = &runpath_tail;
        break;
      case DT_RPATH:
        // A DT_RPATH after a DT_RUNPATH is dropped here. One that comes earlier is still
        // collected, and add_object then chooses the run path over it.
        if (!out->runpath) tail = &rpath_tail;
        break;
      default:
        break;
    }
    if (tail) {
      elf_link_needed *record = new_needed(file, string);
      if (!record) return false;
      **tail = record;
      *tail = &record->next;
    }
  }
  return true;
}

// Marks the allocated sections inside the relro segment read-only, because they are writable by
// their section flags but protected once the program has been relocated.
void mark_relro_readonly(zaf_file *file) {
  const elf_file_data *data = zaf_elf_data(file);
  if (!data->program_headers) return;
  // Counts down from phnum - 1 to 0, and a phnum of 0 ends at once. The first match from the end
  // is used and the function then returns.
  for (uint32_t i = data->header.phnum; i-- > 0;) {
    const elf_phdr_rec &phdr = data->program_headers[i];
    if (phdr.type != PT_GNU_RELRO) continue;
    for (zaf_sect *section = file->sections; section; section = section->next) {
      if (!(section->flags & ZAF_SECT_ALLOC)) continue;
      // The first two comparisons keep both subtractions from wrapping, and no sum is formed that
      // could overflow. For a segment at 0x3000 of 0x1000 bytes, a section at 0x3800 of 0x800
      // bytes fits (0x800 <= 0x800) and one of 0x900 bytes does not (0x800 <= 0x700 fails).
      if (section->vma >= phdr.vaddr && section->size <= phdr.memsz &&
          section->vma - phdr.vaddr <= phdr.memsz - section->size)
        section->flags |= ZAF_SECT_READONLY;
    }
    return;
  }
}

// ---- One input's globals ---------------------------------------------------------------------

struct add_state {
  zaf_file *input;
  zaf_link_params *params;
  zaf_link_symtab *table;
  elf_link_symtab *htab;  // null for a table that is not ELF
  const elf_backend_ops *backend;
  elf_file_data *data;
  bool dynamic;
  // For a library: whether the output is to record it as needed. It can start false and be turned
  // on by the symbol loop at the first symbol that needs the library; add_object then decides from
  // it whether to keep the symbols or undo them.
  bool add_needed;
  bool relocatable;
  elf_link_sym *weaks;  // weak data definitions of a library, through alias
  elf_link_sym **hidden_versions;  // name@ver definitions of an ordinary object
  uint64_t hidden_count;
  uint64_t hidden_capacity;
  // Bounds the walk over symbol_hashes in link_hidden_versions. The array is indexed from the
  // first global symbol, not from symbol 0.
  uint64_t global_count;  // entries of the file's symbol-hash array
};

// Grows the array by doubling, starting with 16 places. The state takes the new pointer only after
// success, so after a failure it still holds the old array for add_object's cleanup to free.
bool push_hidden_version(add_state *state, elf_link_sym *entry) {
  if (state->hidden_count == state->hidden_capacity) {
    const uint64_t capacity = state->hidden_capacity ? state->hidden_capacity * 2 : 16;
    auto *grown = static_cast<elf_link_sym **>(
        zaf_heap_resize(state->hidden_versions, capacity * sizeof(elf_link_sym *)));
    if (!grown) return false;
    state->hidden_versions = grown;
    state->hidden_capacity = capacity;
  }
  state->hidden_versions[state->hidden_count++] = entry;
  return true;
}

// Reuses a section of that name, so the commons of one input share a single section.
zaf_sect *common_section_of(zaf_file *input, const char *name, uint32_t flags) {
  zaf_sect *section = zaf_find_section(input, name);
  return section ? section : zaf_new_section_flags(input, name, flags);
}

bool make_dynamic(zaf_link_params *params, elf_link_sym *entry) {
  return zaf_elf_link_make_sym_dynamic(params, entry);
}

// A backend without the hook does nothing here, which is why add_bare_name sets
// ELF_LINK_FORCED_LOCAL itself afterwards.
void hide(add_state *state, elf_link_sym *entry, bool force_local) {
  if (state->backend->hide_symbol) state->backend->hide_symbol(state->params, entry, force_local);
}

// Step 1 of the default-version handling: the bare name.
bool add_bare_name(add_state *state, const elf_sym_rec &sym, const char *name, const char *bare, zaf_sect *section,
                   uint64_t value, elf_link_sym *versioned, bool *dynamic_flag, bool *matched, zaf_file **old_file,
                   uint32_t flags) {
  // For a definition foo@@V1 this merges the same symbol again under the name foo. Normally foo
  // then becomes an indirect entry leading to foo@@V1; when the merge reports an override, foo@@V1
  // is made to lead to foo instead.
  zaf_link_params *params = state->params;
  elf_link_symtab *htab = state->htab;
  // Working copies, because the merge may change section and value, and the caller still needs its
  // own for the steps that follow.
  zaf_sect *sec = section;
  uint64_t val = value;
  elf_link_sym *bare_entry = nullptr;
  bool old_weak = false, skip = false, type_ok = false, size_ok = false;
  zaf_file *override = nullptr;
  *matched = true;
  if (!elf_link_merge_incoming_sym(state->input, params, bare, &sym, &sec, &val, &bare_entry, old_file, &old_weak,
                                   nullptr, &skip, &override, &type_ok, &size_ok, matched))
    return false;
  // The existing foo wins, so it stays as it is and no link between the two names is made.
  if (skip) return true;
  elf_link_sym *bare_real = elf_link_follow(htab, bare_entry);
  // A defined entry with neither definition flag set; the tests below treat it like a definition
  // from an ordinary object.
  const bool converted_common = is_defined_kind(bare_real) && !has0(bare_real, ELF_LINK_DEF_REGULAR) &&
                                !has0(bare_real, ELF_LINK_DEF_DYNAMIC);
  if ((has0(bare_real, ELF_LINK_DEF_REGULAR) || converted_common) && !bare_real->version &&
      params->version_tree) {
    bool hide_it = false;
    // The version script may assign a version to the bare name, and may also ask for it to be made
    // local.
    elf_version_node *node = zaf_link_version_for_sym(params->version_tree, bare, &hide_it);
    bare_real->version = node;
    if (node && hide_it) {
      hide(state, bare_real, true);
      bare_real->elf_flags[1] |= ELF_LINK_FORCED_LOCAL;
    }
  }
  if (bare_real->version) {
    const char *at = strstr(name, "@@");
    const auto *node = static_cast<const elf_version_node *>(bare_real->version);
    if (has0(bare_real, ELF_LINK_DEF_REGULAR) || converted_common) {
      // The bare name is bound to a different version, so the two are separate symbols. With foo
      // bound to V1 and foo@@V2 coming in, foo must not be redirected.
      if (at && node->name && strcmp(node->name, at + 2) != 0) return true;
    }
  }
  elf_link_sym *indirect = nullptr;
  elf_link_sym *target = nullptr;
  if (!override && !state->relocatable) {
    if (is_defined_kind(bare_entry) && bare_entry->u.def.section && bare_entry->u.def.section->owner &&
        (bare_entry->u.def.section->owner->flags & ZAF_FILE_PLUGIN_OBJECT)) {
      zaf_file *owner = bare_entry->u.def.section->owner;
      // A definition from a plugin object is turned back into an undefined reference from the same
      // file before the indirect symbol is added over it. The owner is fetched first, as the entry
      // stops being a definition here.
      set_kind(bare_entry, ZAF_LINK_ENTRY_UNDEFINED);
      bare_entry->u.undef.undef_file = owner;
    }
    zaf_link_sym *generic = bare_entry;
    // Adds foo as an indirect symbol whose target is given by name, the full foo@@V1 spelling.
    if (!_zaf_generic_link_add_one_symbol(params, state->input, bare, ZAF_SYM_INDIRECT | flags, &zaf_ind_section,
                                          0, name, false, false, &generic))
      return false;
    indirect = static_cast<elf_link_sym *>(generic);
    target = versioned;
  } else if (override) {
    // The versioned entry leads on to the bare one.
    elf_link_sym *to = bare_real;
    // An entry that is already indirect is left alone, and one that would lead to itself is
    // skipped, since following such a link would not end.
    if (kind(versioned) != ZAF_LINK_ENTRY_INDIRECT && versioned != to) {
      set_kind(versioned, ZAF_LINK_ENTRY_INDIRECT);
      versioned->u.indirect.link = to;
      // An indirect entry does not stand for a definition any more. The library's definition of
      // the versioned name becomes a library reference to the bare one, which then has to be
      // dynamic if ordinary objects use or define it.
      if (has0(versioned, ELF_LINK_DEF_DYNAMIC)) {
        versioned->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_DEF_DYNAMIC);
        to->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
        if (has0(to, ELF_LINK_REF_REGULAR) || has0(to, ELF_LINK_DEF_REGULAR)) {
          if (!make_dynamic(params, to)) return false;
        }
      }
    }
    indirect = versioned;
    target = to;
  } else {
    return true;
  }
  elf_link_sym *ind = indirect;
  while (kind(ind) == ZAF_LINK_ENTRY_WARNING && ind->u.indirect.link)
    ind = static_cast<elf_link_sym *>(ind->u.indirect.link);
  // The generic add may have settled the name in another way; without an indirect entry there is
  // nothing to carry over.
  if (kind(ind) != ZAF_LINK_ENTRY_INDIRECT) return true;
  target = elf_link_follow(htab, ind);
  if (target == ind) return true;
  if (state->backend->copy_indirect_symbol) state->backend->copy_indirect_symbol(params, target, ind);
  elf_link_merge_visibility(params->output->target, target, ind->other, nullptr, true, state->dynamic);
  // The two flags travel in opposite directions: a strong library reference made through the
  // indirect name counts for the target, while the note that a library defines the target is
  // copied back to the indirect name.
  target->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK & ind->elf_flags[2];
  ind->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF & target->elf_flags[2];
  // The link between the names can make the symbol dynamic when its own flags did not. For an
  // object, a non-executable output or a library's use of foo is enough; for a library it takes a
  // reference to foo from an ordinary object.
  if (!*dynamic_flag) {
    if (!state->dynamic) {
      if (!elf_link_output_is_executable(params) || has0(ind, ELF_LINK_REF_DYNAMIC) || has0(ind, ELF_LINK_DEF_DYNAMIC))
        *dynamic_flag = true;
    } else if (has0(ind, ELF_LINK_REF_REGULAR)) {
      *dynamic_flag = true;
    }
  }
  return true;
}

// Step 2: the spelling name@ver.
bool add_hidden_spelling(add_state *state, const elf_sym_rec &sym, const char *name, zaf_sect *section,
                         uint64_t value, elf_link_sym *versioned, bool *dynamic_flag, bool *matched,
                         zaf_file **old_file, uint32_t flags) {
  // Gives the default version a second name, so that references written foo@V1 also reach the
  // definition foo@@V1.
  zaf_link_params *params = state->params;
  elf_link_symtab *htab = state->htab;
  const char *at = strstr(name, "@@");
  if (!at) return true;
  const size_t head = static_cast<size_t>(at - name);
  // Takes the head with one '@' and continues after the second: for foo@@V1 head is 3, so four
  // bytes "foo@" are joined with "V1".
  char *spelling = pool_join(state->input, name, head + 1, "", at + 2);
  if (!spelling) return false;
  zaf_sect *sec = section;
  uint64_t val = value;
  elf_link_sym *entry = nullptr;
  bool old_weak = false, skip = false, type_ok = false, size_ok = false;
  zaf_file *override = nullptr;
  if (!elf_link_merge_incoming_sym(state->input, params, spelling, &sym, &sec, &val, &entry, old_file, &old_weak,
                                   nullptr, &skip, &override, &type_ok, &size_ok, matched))
    return false;
  if (skip) {
    // foo@V1 already has a definition that wins. If the versioned entry is merely weak, it takes
    // over that definition as a strong one and foo@V1 becomes indirect to it, which leaves one
    // definition under both names. Section and value are copied before the entry turns indirect.
    if (!state->dynamic && kind(versioned) == ZAF_LINK_ENTRY_WEAK_DEFINED && is_defined_kind(entry)) {
      set_kind(versioned, ZAF_LINK_ENTRY_DEFINED);
      versioned->u.def.section = entry->u.def.section;
      versioned->u.def.value = entry->u.def.value;
      set_kind(entry, ZAF_LINK_ENTRY_INDIRECT);
      entry->u.indirect.link = versioned;
    }
    return true;
  }
  if (override) {
    // Reported without failing the link; the existing entry is kept in either case.
    if (!is_defined_kind(entry))
      _zaf_report_error("%pB: unexpected redefinition of indirect versioned symbol `%s'", state->input, spelling);
    return true;
  }
  zaf_link_sym *generic = entry;
  if (!_zaf_generic_link_add_one_symbol(params, state->input, spelling, ZAF_SYM_INDIRECT | flags, &zaf_ind_section,
                                        0, name, false, false, &generic))
    return false;
  entry = static_cast<elf_link_sym *>(generic);
  if (kind(entry) != ZAF_LINK_ENTRY_INDIRECT) return true;
  elf_link_sym *target = elf_link_follow(htab, entry);
  if (target == entry) return true;
  // From here on the flags go to versioned directly, with the same two directions as in
  // add_bare_name.
  if (state->backend->copy_indirect_symbol) state->backend->copy_indirect_symbol(params, versioned, entry);
  elf_link_merge_visibility(params->output->target, versioned, entry->other, nullptr, true, state->dynamic);
  versioned->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK & entry->elf_flags[2];
  entry->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF & versioned->elf_flags[2];
  if (!*dynamic_flag) {
    if (!state->dynamic) {
      // Unlike the bare-name step, a library definition of this spelling does not by itself make
      // the symbol dynamic; a library reference does.
      if (!elf_link_output_is_executable(params) || has0(entry, ELF_LINK_REF_DYNAMIC)) *dynamic_flag = true;
    } else if (has0(entry, ELF_LINK_REF_REGULAR)) {
      *dynamic_flag = true;
    }
  }
  return true;
}

// Gives the power of two that a section offset is aligned to: 0x18 gives 3. Zero is aligned to
// everything and gives 64, more than a real alignment power, so the section's own alignment
// decides in the callers.
unsigned alignment_of_value(uint64_t value) { return value ? static_cast<unsigned>(__builtin_ctzll(value)) : 64; }

bool read_versym(add_state *state, const elf_shdr_rec &symtab, uint64_t first, uint64_t count,
                 unsigned char **versym, uint64_t *versym_count) {
  *versym = nullptr;
  *versym_count = 0;
  elf_file_data *data = state->data;
  // A library without a version section succeeds with a null table, which the symbol loop takes as
  // no version information.
  if (!data->versym_index) return true;
  elf_shdr_rec &header = data->versym_header;
  const uint64_t file_size = zaf_io_file_size(state->input);
  uint64_t end = 0;
  // Rejects a header whose end wraps or lies past the end of the file before its contents are
  // read. A file size of 0 or ZAF_FILE_SIZE_NOT_FOUND is taken as unknown and skips the
  // comparison.
  if (__builtin_add_overflow(header.offset, header.size, &end) ||
      (file_size != 0 && file_size != ZAF_FILE_SIZE_NOT_FOUND && end > file_size)) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return false;
  }
  (void)symtab;
  unsigned char *contents = zaf_elf_read_header_contents(state->input, &header);
  if (!contents && header.size) return false;
  *versym = contents;
  *versym_count = header.size / 2;
  // The table covers the whole symbol table, two bytes a symbol, locals included. This checks that
  // it reaches the first global; the symbol loop checks each later index itself.
  if (count && first >= *versym_count) {
    _zaf_report_error("%pB: invalid version offset %lx (max %lx)", state->input, static_cast<unsigned long>(first),
                      static_cast<unsigned long>(*versym_count));
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  return true;
}

// Returns false so that callers can set the error and leave in one statement.
bool bad_value() {
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// The version text to add to name for version index iver, or null when the
// name stays as it is; *failed on an error.
const char *versioned_name(add_state *state, const elf_sym_rec &sym, const char *name, uint16_t iver, bool *failed) {
  *failed = false;
  // The entry is split into index and hidden bit. A plain index of 0 or 1 leaves the name alone,
  // and so does a plain higher index on an absolute symbol that is not a function.
  const uint16_t vernum = iver & VERSYM_INDEX;
  const bool hidden_index = iver & VERSYM_HIDDEN;
  const bool absolute_data =
      sym.shndx == ELF_HELD_SHN_ABS && !backend_is_function(state->backend, elf_st_type(sym.info));
  if (!hidden_index && !(vernum > 1 && !absolute_data)) return nullptr;
  elf_file_data *data = state->data;
  const char *version = nullptr;
  bool hidden = hidden_index;
  if (vernum <= 1) {
    // A hidden symbol without a named version gets an empty one: foo becomes "foo@", a spelling
    // that a plain reference to foo does not match.
    version = "";
  } else if (sym.shndx == static_cast<int32_t>(SHN_UNDEF)) {
    // For a reference the index is not a position: it has to be searched among the versions needed
    // from the libraries, by the number stored with each.
    for (uint32_t i = 0; i < data->verneed_count && !version; i++)
      for (uint64_t j = 0; j < data->verneeds[i].aux_count; j++)
        if (data->verneeds[i].aux[j].other == vernum) {
          version = data->verneeds[i].aux[j].name;
          if (!version) break;
          break;
        }
    if (!version) {
      _zaf_report_error("%pB: %s: invalid needed version %d", state->input, name, static_cast<int>(vernum));
      *failed = true;
      bad_value();
      return nullptr;
    }
    // A reference names one exact version and cannot set a default, so it gets a single '@'.
    hidden = true;
  } else {
    // Version definitions are numbered from 1 and stored from 0: index 3 is verdefs[2]. An index
    // past the end or a slot without a name fails the input.
    if (vernum > data->verdef_count || !data->verdefs[vernum - 1].name) {
      _zaf_report_error("%pB: %s: invalid version %u (max %d)", state->input, name, static_cast<unsigned>(vernum),
                        static_cast<int>(data->verdef_count));
      *failed = true;
      bad_value();
      return nullptr;
    }
    version = data->verdefs[vernum - 1].name;
  }
  // For a defined symbol foo whose index 2 is V1, the entry 0x0002 gives foo@@V1, the default, and
  // 0x8002 gives foo@V1.
  const char *joined = pool_join(state->input, name, strlen(name), hidden ? "@" : "@@", version);
  if (!joined) *failed = true;
  return joined;
}

// The reference and definition flags of step k; whether the symbol must be dynamic.
bool set_reference_flags(add_state *state, elf_link_sym *found, elf_link_sym *entry, bool definition, bool weak,
                         bool *dynamic_flag) {
  zaf_link_params *params = state->params;
  // Plugin objects leave just one mark, that of a strong reference, and set no regular flags. The
  // code that finally comes from the plugin sets those.
  const bool plugin = state->input->flags & ZAF_FILE_PLUGIN_OBJECT;
  *dynamic_flag = false;
  if (plugin) {
    if (!definition && !weak) entry->elf_flags[0] |= ELF_LINK_REF_IR_NONWEAK;
    return true;
  }
  if (!state->dynamic) {
    if (!definition) {
      entry->elf_flags[0] |= ELF_LINK_REF_REGULAR;
      if (!weak) entry->elf_flags[0] |= ELF_LINK_REF_REGULAR_NONWEAK;
    } else {
      entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
      // An ordinary definition takes precedence over a library's. The library is then remembered
      // as a user of the symbol, which makes the symbol dynamic further down so that the library
      // can bind to it.
      if (has0(entry, ELF_LINK_DEF_DYNAMIC)) {
        entry->elf_flags[0] &= static_cast<uint8_t>(~ELF_LINK_DEF_DYNAMIC);
        entry->elf_flags[0] |= ELF_LINK_REF_DYNAMIC;
      }
    }
  } else {
    // A library's flags go on both the name it used and the entry that name leads to, since either
    // may be examined later. The two are often the same entry.
    const uint8_t bit = definition ? ELF_LINK_DEF_DYNAMIC : ELF_LINK_REF_DYNAMIC;
    entry->elf_flags[0] |= bit;
    found->elf_flags[0] |= bit;
    if (!definition && !weak) {
      entry->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK;
      found->elf_flags[2] |= ELF_LINK_REF_DYNAMIC_NONWEAK;
    }
    if (definition) {
      entry->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF;
      found->elf_flags[2] |= ELF_LINK_DYNAMIC_DEF;
    }
  }
  // The name used was forced local, so it gives no reason to export the entry it leads to.
  if (found != entry && has1(found, ELF_LINK_FORCED_LOCAL)) return true;
  // An object's symbol has to be dynamic when the output is a shared library or when some library
  // refers to it or defines it.
  if (!state->dynamic) {
    if (params->output_kind == ZAF_LINK_SHARED || has0(entry, ELF_LINK_REF_DYNAMIC) ||
        has0(entry, ELF_LINK_DEF_DYNAMIC))
      *dynamic_flag = true;
  } else {
    // A library's symbol has to be dynamic once ordinary objects use or define it, or when it is
    // the weak alias of a symbol that is dynamic already.
    if (has0(entry, ELF_LINK_REF_REGULAR) || has0(entry, ELF_LINK_DEF_REGULAR) ||
        (has2(entry, ELF_LINK_IS_WEAKALIAS) && entry->alias && entry->alias->dyn_index != -1))
      *dynamic_flag = true;
  }
  return true;
}

// The contents of a section .gnu.warning.foo are a message to show when foo is used. Each such
// section becomes a warning symbol for the rest of its name, with the text as a terminated string
// in the input's pool.
bool add_warning_sections(add_state *state) {
  zaf_file *input = state->input;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    if (strncmp(section->name, ".gnu.warning.", 13) != 0) continue;
    const char *name = section->name + 13;
    // A library's warning is dropped when the name is already defined, as the library's own
    // definition will not be the one used.
    if (state->dynamic) {
      zaf_link_sym *entry = zaf_link_sym_find(state->table, name, false, false, true);
      if (entry && is_defined_kind(entry)) continue;
    }
    const uint64_t size = section->size;
    const uint64_t file_size = zaf_io_file_size(input);
    // The UINT64_MAX test keeps the size + 1 below from wrapping to zero; the other test avoids a
    // huge allocation for a section larger than its file.
    if (size == UINT64_MAX || (file_size && file_size != ZAF_FILE_SIZE_NOT_FOUND && size > file_size)) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return false;
    }
    auto *text = static_cast<char *>(zaf_pool_alloc(input, size + 1));
    if (!text) return false;
    if (size && !zaf_section_read_contents(input, section, text, 0, size)) return false;
    text[size] = '\0';
    zaf_link_sym *entry = nullptr;
    // Has to be asked before the add below, which creates the entry.
    const bool made_here = state->htab && !zaf_link_sym_find(state->table, name, false, false, false);
    if (!_zaf_generic_link_add_one_symbol(state->params, input, name, ZAF_SYM_WARNING, section, 0, text, false,
                                          state->backend->flags & ELF_BACKEND_COLLECT_SYMBOLS, &entry))
      return false;
    // An entry the warning made for its name is this ELF input's: left as a
    // non-ELF reader's, settling its flags would mark the name referenced
    // by an ordinary object although nothing refers to it.
    if (made_here && entry)
      elf_link_follow(state->htab, static_cast<elf_link_sym *>(entry))->elf_flags[1] &=
          static_cast<uint8_t>(~ELF_LINK_NON_ELF);
    // For an executable the section is left out of the output. The text was copied to the pool
    // above, so the link can still print it.
    if (elf_link_output_is_executable(state->params)) {
      section->flags |= ZAF_SECT_EXCLUDE;
      section->size = 0;
    }
  }
  return true;
}

// Hidden-version definitions name@ver of an ordinary object make an
// identical bare entry indirect to them.  The file's symbol-hash array then
// names each such bare entry through its versioned one, in one pass.
bool link_hidden_versions(add_state *state) {
  elf_link_symtab *htab = state->htab;
  struct redirect {
    elf_link_sym *bare, *versioned;
  };
  redirect *redirects = nullptr;
  uint64_t redirect_count = 0;
  if (state->hidden_count && state->data->symbol_hashes) {
    // One place per collected definition is enough, as each pass of the loop adds at most one
    // redirect.
    redirects = static_cast<redirect *>(zaf_heap_alloc(state->hidden_count * sizeof(redirect)));
    if (!redirects) return false;
  }
  for (uint64_t i = 0; i < state->hidden_count; i++) {
    elf_link_sym *versioned = state->hidden_versions[i];
    // The entry was defined when it was collected, but later symbols of the input may have changed
    // it.
    if (!is_defined_kind(versioned)) continue;
    const char *at = strchr(versioned->key, '@');
    if (!at) continue;
    // For the key "foo@V1" the length is 3 and the bare name "foo".
    const size_t length = static_cast<size_t>(at - versioned->key);
    auto *bare = static_cast<char *>(zaf_heap_alloc(length + 1));
    if (!bare) continue;
    memcpy(bare, versioned->key, length);
    bare[length] = '\0';
    elf_link_sym *bare_entry = find_elf(htab, bare, false);
    free(bare);
    // Only an identical definition is joined: same state, section and value. If foo and foo@V1
    // both stand at offset 0x10 of one section they become one symbol; with different offsets both
    // stay.
    if (!bare_entry || bare_entry == versioned || kind(bare_entry) != kind(versioned) ||
        bare_entry->u.def.section != versioned->u.def.section || bare_entry->u.def.value != versioned->u.def.value)
      continue;
    // Hiding and copying are done while the bare entry is still a definition; making it indirect
    // comes last because that replaces its section and value.
    hide(state, bare_entry, true);
    if (state->backend->copy_indirect_symbol) state->backend->copy_indirect_symbol(state->params, versioned, bare_entry);
    set_kind(bare_entry, ZAF_LINK_ENTRY_INDIRECT);
    bare_entry->u.indirect.link = versioned;
    // A bare entry is made indirect once (it is no longer defined after),
    // and a versioned one is never a bare one: the redirects do not chain.
    if (redirects) redirects[redirect_count++] = {bare_entry, versioned};
  }
  if (redirect_count) {
    // The array names entries through their real ones.
    const auto before = [](const redirect &a, const redirect &b) { return std::less<>()(a.bare, b.bare); };
    // std::less gives a total order even for pointers to unrelated objects, which the plain <
    // operator does not promise. The sort allows a binary search for each element of the array.
    std::sort(redirects, redirects + redirect_count, before);
    elf_link_sym **hashes = state->data->symbol_hashes;
    for (uint64_t k = 0; k < state->global_count; k++) {
      const redirect *found =
          std::lower_bound(redirects, redirects + redirect_count, redirect{hashes[k], nullptr}, before);
      // Empty elements of the array match nothing, because a recorded bare entry is not null.
      if (found != redirects + redirect_count && found->bare == hashes[k]) hashes[k] = found->versioned;
    }
  }
  free(redirects);
  return true;
}

// Weak definitions of a library become aliases of strong ones at the same
// place.
// Clears the list of weak definitions, whose links borrow alias.
void clear_weak_list(add_state *state) {
  // The next link is read before alias is cleared. The end of the list is an entry whose alias is
  // itself, since a null alias would have meant that the entry is not listed.
  for (elf_link_sym *weak = state->weaks, *next; weak; weak = next) {
    next = weak->alias == weak ? nullptr : weak->alias;
    weak->alias = nullptr;
  }
  state->weaks = nullptr;
}

// Pairs each weak data definition with a strong one at the same address, so that a dynamic symbol
// made for one is made for the other too. Sorting by place avoids comparing every weak entry with
// every other one.
bool match_weak_definitions(add_state *state, elf_link_sym **hashes, uint64_t count) {
  if (!state->weaks) return true;
  // The list has served its purpose by showing that there are weak definitions. Its links must go
  // first, because alias now receives the real partners and a left-over link would look like one.
  clear_weak_list(state);
  uint64_t defined = 0;
  for (uint64_t i = 0; i < count; i++) {
    elf_link_sym *entry = hashes[i];
    // This test has to be the same as in the loop that fills sorted, otherwise the array would be
    // too small. entry->type here is the ELF symbol type, while is_defined_kind looks at the link
    // state.
    if (entry && is_defined_kind(entry) && !backend_is_function(state->backend, entry->type)) defined++;
  }
  if (!defined) return true;
  auto *sorted = static_cast<elf_link_sym **>(zaf_heap_alloc(defined * sizeof(elf_link_sym *)));
  if (!sorted) return false;
  uint64_t n = 0;
  for (uint64_t i = 0; i < count; i++) {
    elf_link_sym *entry = hashes[i];
    if (entry && is_defined_kind(entry) && !backend_is_function(state->backend, entry->type)) sorted[n++] = entry;
  }
  // elf_link_weakdef_order puts equal places together with strong before weak. Being stable, the
  // sort leaves several strong names of one place in symbol table order, so the choice of partner
  // does not vary between runs.
  std::stable_sort(sorted, sorted + n,
                   [](const elf_link_sym *a, const elf_link_sym *b) { return elf_link_weakdef_order(a, b) < 0; });
  // Entries of one place (a section, whose id names it alone, and a value)
  // lie together in the order, strong ones first: a weak definition's
  // partner is the first entry of its run when that one is strong.
  bool ok = true;
  for (uint64_t run = 0, end = 0; run < n && ok; run = end) {
    elf_link_sym *first = sorted[run];
    for (end = run + 1; end < n; end++) {
      const elf_link_sym *next = sorted[end];
      if (next->u.def.section != first->u.def.section || next->u.def.value != first->u.def.value) break;
    }
    // If the first entry of a run is weak the run has no strong one, and its entries get no alias.
    elf_link_sym *other = kind(first) == ZAF_LINK_ENTRY_DEFINED ? first : nullptr;
    for (uint64_t i = run; i < end && other && ok; i++) {
      elf_link_sym *weak = sorted[i];
      // Skips the strong entries of the run, and weak ones that already have a partner, such as an
      // entry that the array names twice.
      if (kind(weak) != ZAF_LINK_ENTRY_WEAK_DEFINED || weak->alias) continue;
      weak->alias = other;
      weak->elf_flags[2] |= ELF_LINK_IS_WEAKALIAS;
      // The strong entry points back at the first weak one. With strong a and weak b and c at one
      // place: b and c lead to a, and a leads to b.
      if (!other->alias) other->alias = weak;
      // Both names have to be in the dynamic symbol table or neither, so whichever is missing is
      // added.
      if (weak->dyn_index != -1 && other->dyn_index == -1) ok = make_dynamic(state->params, other);
      else if (other->dyn_index != -1 && weak->dyn_index == -1) ok = make_dynamic(state->params, weak);
    }
  }
  free(sorted);
  return ok;
}

bool merge_stabs(add_state *state) {
  zaf_file *input = state->input;
  if (state->params->traditional_format || state->params->keep_stabs_unmerged) return true;
  // If there are several .stabstr sections the last one is used.
  zaf_sect *stabstr = nullptr;
  for (zaf_sect *section = input->sections; section; section = section->next)
    if (strcmp(section->name, ".stabstr") == 0) stabstr = section;
  if (!stabstr) return true;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    const char *name = section->name;
    // Takes .stab and numbered forms such as .stab.3; a name like .stab.index is not matched, as
    // its next character is no digit.
    const bool stab = strcmp(name, ".stab") == 0 ||
                      (strncmp(name, ".stab.", 6) == 0 && name[6] >= '0' && name[6] <= '9');
    if (!stab || (section->flags & ZAF_SECT_EXCLUDE) || section->output_section == &zaf_abs_section) continue;
    elf_sect_data *sdata = zaf_elf_section_data(section);
    if (!sdata) continue;
    // Passed in and out of the merge, so the section's earlier merge data is handed on. Only a
    // non-null result is stored and marks the section as merged.
    void *info = sdata->kind_data;
    uint64_t string_offset = 0;
    if (!_zaf_stabs_merge_into_link(input, &state->htab->stab_info, section, stabstr, &info, &string_offset))
      return false;
    if (info) {
      sdata->kind_data = info;
      section->info_kind = 1;
    }
  }
  return true;
}

bool add_symbols_loop(add_state *state, const elf_sym_rec *symbols, uint64_t count, uint64_t first,
                      uint64_t sh_info, const unsigned char *versym, uint64_t versym_count);

// Marks every global symbol that a relocation of the input refers to as
// referenced by a relocation (the generic mark).  Relocations of debugging
// and excluded sections do not count.
bool note_relocation_references(zaf_file *input, uint64_t first, uint64_t globals) {
  elf_file_data *data = zaf_elf_data(input);
  if (!data->symbol_hashes) return true;
  const elf_class_ops *ops = zaf_elf_backend(input)->class_ops;
  for (zaf_sect *section = input->sections; section; section = section->next) {
    if (section->flags & (ZAF_SECT_DEBUG | ZAF_SECT_EXCLUDE)) continue;
    elf_sect_data *sdata = zaf_elf_section_data(section);
    if (!sdata) continue;
    // A section can have relocations with and without addends, and both tables are read where
    // present.
    for (const elf_shdr_rec *header : {sdata->rel_header.hdr, sdata->rela_header.hdr}) {
      if (!header || !header->size) continue;
      const bool rela = header == sdata->rela_header.hdr;
      const uint64_t entry_size = rela ? ops->rela_size : ops->rel_size;
      // The range is checked against the file before header->size is used as an allocation size.
      if (!entry_size || !_zaf_range_readable(input, header->offset, header->size)) return false;
      auto *bytes = static_cast<unsigned char *>(malloc(header->size));
      if (!bytes) {
        zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
        return false;
      }
      if (zaf_io_seek(input, static_cast<int64_t>(header->offset), SEEK_SET) != 0 ||
          zaf_io_read(bytes, header->size, input) != static_cast<int64_t>(header->size)) {
        free(bytes);
        return false;
      }
      for (uint64_t at = 0; at + entry_size <= header->size; at += entry_size) {
        elf_rel_rec record{};
        if (rela)
          ops->rela_in(input, reinterpret_cast<const elf32_ext_rela *>(bytes + at), &record);
        else
          ops->rel_in(input, reinterpret_cast<const elf32_ext_rel *>(bytes + at), &record);
        const uint64_t index = record.info >> 8;
        // The array begins at the first global symbol. With first 5 and 3 globals, symbols 5 to 7
        // are elements 0 to 2; lower ones are local and higher ones lie outside the table.
        if (index < first || index - first >= globals) continue;
        // Symbols that the loop passed over left an empty element.
        if (elf_link_sym *entry = data->symbol_hashes[index - first]) entry->flags |= ZAF_LINK_SYM_REFERENCED;
      }
      free(bytes);
    }
  }
  return true;
}

// Takes one object or shared library through the whole intake: checks, warning sections, dynamic
// tags, symbol and version tables, the symbol loop and the passes over its result. A library
// linked as needed is added on trial and rolled back if no symbol wanted it.
bool add_object(zaf_file *input, zaf_link_params *params) {
  elf_file_data *data = zaf_elf_data(input);
  if (!is_elf_object(input) || !params->symtab) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  add_state state{};
  // The collected name@ver definitions are freed on every path.
  struct release_list {
    add_state *state;
    ~release_list() {
      free(state->hidden_versions);
      clear_weak_list(state);
    }
  } release{&state};
  state.input = input;
  state.params = params;
  state.table = params->symtab;
  state.htab = zaf_elf_link_table(params);
  state.backend = zaf_elf_backend(input);
  state.data = data;
  state.dynamic = input->flags & ZAF_FILE_DYNAMIC;
  state.relocatable = params->output_kind == ZAF_LINK_RELOCATABLE;
  zaf_file *output = params->output;
  elf_link_symtab *htab = state.htab;

  if (data->dynamic_segment.symbols) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  if (state.dynamic) {
    // A relocatable output cannot take in a shared library, and a library has to be of exactly the
    // output's target.
    if (state.relocatable) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    if (!htab || !output || input->target != output->target) {
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      return false;
    }
  } else if (!htab) {
    // The entries of a table of another format are generic records: the
    // generic formats' own intake serves, and none of the ELF steps runs.
    return _zaf_generic_link_add_syms(input, params);
  } else if ((input->flags & ZAF_FILE_PLUGIN_OBJECT) && !htab->first_defs) {
    // Made once, when the link meets its first plugin object. It records which file defined a name
    // first, and add_archive consults it.
    auto *first = static_cast<zaf_strhash *>(zaf_heap_alloc_zeroed(sizeof(zaf_strhash)));
    if (!first || !zaf_strhash_init(first, elf_link_first_def_new, sizeof(elf_link_first_def))) {
      // The record itself is released here as well; htab->first_defs is set only after a
      // successful set-up, so it does not point to a half-made table.
      free(first);
      params->callbacks->error_message("%F%P: first_hash failed to create: %E\n");
      return false;
    }
    htab->first_defs = first;
  }

  const uint32_t machine = data->header.machine;
  // The backend compared here is the one of the input.
  const elf_backend_ops *out_backend = state.backend;
  if (params->warn_alternate_machine && machine != out_backend->elf_machine &&
      ((out_backend->alt_machine_1 && machine == out_backend->alt_machine_1) ||
       (out_backend->alt_machine_2 && machine == out_backend->alt_machine_2)))
    _zaf_report_error("alternate ELF machine code found (%d) in %pB, expecting %d", static_cast<int>(machine), input,
                      static_cast<int>(out_backend->elf_machine));

  if (!add_warning_sections(&state)) return false;
  // What the link would take for absolute symbols or no relocations fails
  // it instead.
  if (!state.dynamic && (!zaf_elf_check_reloc_sections(input) || !zaf_elf_check_symbol_sections(input))) return false;

  const bool symbols_only = input->sections && input->sections->info_kind == 4;
  if (state.dynamic && symbols_only) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (!state.dynamic && !symbols_only && htab && !htab->dynamic_sections_created && output &&
      input->target == output->target &&
      ((params->output_kind & 1) || (!state.relocatable && params->no_interpreter && params->export_dynamic))) {
    if (!zaf_elf_link_create_dynamic_sections(input, params)) return false;
  }

  const elf_shdr_rec *symtab = &data->symtab_header;
  if (state.dynamic) {
    const int lib_class = zaf_elf_get_dyn_lib_class(input);
    // A plain library is needed from the start. The three classes named here wait for the symbol
    // loop to find a symbol that needs them.
    state.add_needed = !(lib_class & (ELF_DYN_LIB_AS_NEEDED | ELF_DYN_LIB_DT_NEEDED | ELF_DYN_LIB_NO_ADD_NEEDED));
    dynamic_reading dyn;
    if (zaf_sect *section = dynamic_section(input)) {
      if (!read_dynamic(input, section, &dyn)) return false;
    }
    if (dyn.pie) data->dynamic_link_word |= DYN_PIE;
    // This and the reading of .dynamic walk the input's section list, so they have to come before
    // the sections are cleared.
    mark_relro_readonly(input);
    _zaf_clear_sections(input);
    // The name to record for the library: its own soname, else a needed name set on it earlier,
    // else its path. Empty strings count as absent.
    const char *name = dyn.soname && *dyn.soname ? dyn.soname
                       : data->needed_name && *data->needed_name ? data->needed_name
                                                                 : input->path;
    zaf_elf_set_needed_name(input, name);
    // A library of the same name has been taken in already, perhaps through another path.
    // Returning here keeps its symbols and its needed list from being added twice.
    for (elf_link_loaded *loaded = htab->loaded; loaded; loaded = loaded->next) {
      const char *other = zaf_elf_get_needed_name(loaded->file);
      if (other && name && strcmp(other, name) == 0) return true;
    }
    append_list(&htab->needed, dyn.needed);
    // The old search path is used only when the library has no run path.
    append_list(&htab->runpath, dyn.runpath ? dyn.runpath : dyn.rpath);
    if (state.add_needed && !zaf_elf_link_create_dynamic_sections(input, params)) return false;
    data->audit = dyn.audit;
    // A library is represented by its dynamic symbols; its full symbol table is used only when
    // there is no dynamic one.
    if (data->dynsym_index) symtab = &data->dynsym_header;
  } else if (!data->symtab_index) {
    symtab = nullptr;
  }

  const uint64_t sym_size = state.backend->class_ops->sym_size;
  // The header's info field is the index of the first non-local symbol. A size of 240 with 24-byte
  // symbols gives 10 symbols, and info 4 leaves 6 globals, numbers 4 to 9. first is limited to
  // count so that the subtraction cannot wrap.
  const uint64_t count = symtab && sym_size ? symtab->size / sym_size : 0;
  const uint64_t first = std::min<uint64_t>(symtab ? symtab->info : 0, count);
  const uint64_t globals = count - first;
  elf_sym_rec *symbols = nullptr;
  if (globals) {
    // Reads the globals alone, so symbols[0] is symbol number first of the file.
    symbols = zaf_elf_get_elf_syms(input, symtab, globals, first, nullptr, nullptr, nullptr);
    if (!symbols) return false;
  }
  std::unique_ptr<elf_sym_rec, decltype(&free)> hold_symbols(symbols, free);
  unsigned char *versym = nullptr;
  uint64_t versym_count = 0;
  // The versions have to be there before the symbol loop, which builds names such as foo@@V1 from
  // them.
  if (state.dynamic && htab) {
    if (!zaf_elf_read_version_tables(input, params->default_imported_version)) return false;
    if (!read_versym(&state, *symtab, first, globals, &versym, &versym_count)) return false;
  }

  table_snapshot snap{};
  bool have_snapshot = false;
  // Whether the library is needed shows only while its symbols are merged, so the table is saved
  // before and put back if none of them was wanted.
  if (state.dynamic && htab && (zaf_elf_get_dyn_lib_class(input) & ELF_DYN_LIB_AS_NEEDED)) {
    if (!snapshot_take(htab, &snap)) return false;
    have_snapshot = true;
    // The backend is told three moments through the last argument: 0 before the symbols go in, 1
    // after they were taken out again, 2 when the library stays.
    if (state.backend->notice_as_needed && !state.backend->notice_as_needed(input, params, 0)) {
      snapshot_free(&snap);
      return false;
    }
  }

  if (input->lto_kind == 2 && !state.relocatable)
    _zaf_report_error("%pB: plugin needed to handle lto object", input);

  bool ok = add_symbols_loop(&state, symbols, globals, first, symtab ? symtab->info : 0, versym, versym_count);
  if (!ok) {
    if (have_snapshot) snapshot_free(&snap);
    return false;
  }

  if (params->note_non_plugin_refs && !state.relocatable && !(input->flags & ZAF_FILE_PLUGIN_OBJECT) &&
      !symbols_only && htab && globals && !note_relocation_references(input, first, globals)) {
    if (have_snapshot) snapshot_free(&snap);
    return false;
  }

  if (have_snapshot) {
    if (!state.add_needed) {
      // The elements point at entries that may be about to be released with the arena, so they are
      // cleared along with the rollback.
      if (data->symbol_hashes) memset(data->symbol_hashes, 0, globals * sizeof(elf_link_sym *));
      state.weaks = nullptr;  // the restore puts every entry back as it was
      snapshot_restore(htab, &snap);
      void *mark = snap.arena_mark;
      snapshot_free(&snap);
      if (state.backend->notice_as_needed && !state.backend->notice_as_needed(input, params, 1)) return false;
      // Comes last: the restore has unlinked the library's entries from the chains and the
      // undefined list, and only then may their memory go.
      chunk_arena_free_from(htab->arena, mark);
      return true;
    }
    snapshot_free(&snap);
    if (state.backend->notice_as_needed && !state.backend->notice_as_needed(input, params, 2)) return false;
  }

  if (htab) {
    // This pass works on name@ver definitions, which the loop collects from ordinary objects; the
    // weak matching after it works on a list filled only for libraries. For one input at most one
    // of them has work to do.
    if (!state.relocatable && !link_hidden_versions(&state)) return false;
    if (data->symbol_hashes && !match_weak_definitions(&state, data->symbol_hashes, globals)) return false;
  }
  if (state.backend->post_add_symbols && !state.backend->post_add_symbols(input, params)) return false;
  if (state.dynamic) {
    if (state.add_needed) {
      // Entered only when the library is kept, newest first. The list serves the same-name check
      // above and elf_link_check_versioned_symbol; a library that was rolled back is not in it and
      // can be offered again.
      auto *loaded = static_cast<elf_link_loaded *>(zaf_pool_alloc(input, sizeof(elf_link_loaded)));
      if (!loaded) return false;
      loaded->file = input;
      loaded->next = htab->loaded;
      htab->loaded = loaded;
    } else if (zaf_elf_get_dyn_lib_class(input) & ELF_DYN_LIB_DT_NEEDED) {
      // With this mark, a later need for the library in the symbol loop is an error about a
      // missing library instead of a reason to add it.
      zaf_elf_set_dyn_lib_class(input, zaf_elf_get_dyn_lib_class(input) | ELF_DYN_LIB_NO_ADD_NEEDED);
    }
  } else if (htab && !symbols_only && !merge_stabs(&state)) {
    return false;
  }
  return true;
}

// Takes the global symbols through steps a to r in turn: work out section, value and versioned
// name, merge with what the table has, add, then settle flags, version names, size, alignment,
// type, visibility and dynamic state. The order matters, since later steps use the entry and flags
// of earlier ones.
bool add_symbols_loop(add_state *state, const elf_sym_rec *symbols, uint64_t count, uint64_t first,
                      uint64_t sh_info, const unsigned char *versym, uint64_t versym_count) {
  zaf_file *input = state->input;
  zaf_link_params *params = state->params;
  elf_link_symtab *htab = state->htab;
  const elf_backend_ops *backend = state->backend;
  elf_file_data *data = state->data;
  const bool collect = backend->flags & ELF_BACKEND_COLLECT_SYMBOLS;
  state->global_count = count;
  if (htab && count && !data->symbol_hashes) {
    // One element per global, in symbol order. Elements of symbols passed over stay null, so
    // readers of the array have to test them.
    data->symbol_hashes = zaf_pool_new<elf_link_sym *>(input, count);
    if (!data->symbol_hashes) return false;
    memset(data->symbol_hashes, 0, count * sizeof(elf_link_sym *));
  }
  // In these files a symbol's value is an address rather than an offset in its section, which step
  // a corrects.
  const bool executable_input = state->dynamic || (input->flags & ZAF_FILE_EXECUTABLE);
  const uint32_t strtab = state->dynamic && data->dynsym_index ? data->dynsym_header.link : data->symtab_header.link;
  for (uint64_t n = 0; n < count; n++) {
    // A copy, because several steps rewrite the section index, binding or visibility.
    elf_sym_rec sym = symbols[n];
    const uint8_t bind = elf_st_bind(sym.info);
    const uint8_t type = elf_st_type(sym.info);
    uint32_t flags = 0;
    bool common = false;
    bool discarded = false;
    // a. Flags and section.
    if (bind == STB_LOCAL) {
      const char *local_name = zaf_elf_string_at_or_empty(input, strtab, sym.name);
      _zaf_report_error("%pB: %s local symbol at index %lu (>= sh_info of %lu)", input, local_name,
                        static_cast<unsigned long>(first + n), static_cast<unsigned long>(sh_info));
      // A local symbol among the globals makes an object invalid. In a library it is reported and
      // passed over.
      if (!state->dynamic) return bad_value();
      continue;
    }
    if (bind == STB_GLOBAL) flags = ZAF_SYM_GLOBAL;
    else if (bind == STB_WEAK) flags = ZAF_SYM_WEAK;
    else if (bind == STB_GNU_UNIQUE) flags = ZAF_SYM_UNIQUE;
    if (backend_is_common(backend, sym)) {
      common = true;
      if (params->keep_common_as_refs) {
        // On request a common symbol is treated as a plain reference to its name.
        sym.shndx = static_cast<int32_t>(SHN_UNDEF);
        common = false;
      }
    }
    zaf_sect *section = nullptr;
    uint64_t value = sym.value;
    if (sym.shndx == static_cast<int32_t>(SHN_UNDEF)) {
      section = &zaf_und_section;
    } else if (sym.shndx == ELF_HELD_SHN_ABS) {
      section = &zaf_abs_section;
    } else if (sym.shndx == ELF_HELD_SHN_COMMON) {
      section = &zaf_com_section;
      // For a common symbol the link wants the size as its value. The alignment, which ELF keeps
      // in the value field, stays available in sym.value for step j.
      value = sym.size;
    } else {
      section = sym.shndx > 0 ? zaf_elf_section_by_index(input, static_cast<uint32_t>(sym.shndx)) : nullptr;
      if (!section) {
        // An index that leads to no section is taken as absolute.
        section = &zaf_abs_section;
      } else if (section->output_section == &zaf_abs_section && section != &zaf_abs_section &&
                 section->info_kind != 2 && section->info_kind != 4) {
        // The section is being left out of the output, so its symbol counts as undefined and
        // another input may define it. The discarded note later keeps archives from being searched
        // for it.
        section = &zaf_und_section;
        discarded = true;
        common = false;
      } else if (executable_input) {
        // Turns the address into a section offset: 0x4010 in a section at 0x4000 becomes 0x10.
        value -= section->vma;
      }
    }
    if (common && section == &zaf_abs_section) section = &zaf_com_section;
    // A weak common would be a weak definition in the common section that
    // no output section holds: it is taken as a plain common, which the
    // link places.
    if (common && bind == STB_WEAK) {
      flags = ZAF_SYM_GLOBAL;
      sym.info = elf_st_info(STB_GLOBAL, type);
    }
    // b. The name.
    const char *name = zaf_elf_string_at(input, strtab, sym.name);
    if (!name) {
      if (zaf_last_error() == ZAF_E_OK) zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    // c. Common sections and the backend's hook.
    if (common && (input->flags & ZAF_FILE_PLUGIN_OBJECT)) {
      // Commons of a plugin object go into a section of that object, so that the file they came
      // from can still be told.
      section = common_section_of(input, "COMMON", 0x209001);
      if (!section) return false;
    } else if (common && type == STT_TLS && !state->relocatable) {
      section = common_section_of(input, ".tcommon", 0x101401);
      if (!section) return false;
    } else if (backend->add_symbol_hook) {
      // The backend may replace the symbol's name, flags, section and value. Setting the name to
      // null drops the symbol.
      if (!backend->add_symbol_hook(input, params, &sym, &name, &flags, &section, &value)) return false;
      if (!name) continue;
    }
    if (!section) section = &zaf_und_section;
    // d. TLS symbols of a symbols-only section.
    if (type == STT_TLS && section->info_kind == 4) continue;
    // Three cases follow from the section: a definition, a common, or a reference when neither
    // this nor is_common_section holds.
    const bool definition = section != &zaf_und_section && !(section->flags & ZAF_SECT_COMMON) &&
                            section != &zaf_com_section;
    const bool is_common_section = section == &zaf_com_section || (section->flags & ZAF_SECT_COMMON);
    // e. Versions.
    uint16_t iver = 0;
    if (htab) {
      if (versym) {
        // Version entries are numbered over the whole symbol table, so the index is first + n:
        // with first 4, the third global (n = 2) is entry 6, at byte 12.
        if (first + n >= versym_count) {
          _zaf_report_error("%pB: not enough version information", input);
          return bad_value();
        }
        elf_ext_versym raw;
        memcpy(&raw, versym + 2 * (first + n), sizeof raw);
        zaf_elf_versym_in(input, &raw, &iver);
      } else if (params->default_imported_version) {
        iver = static_cast<uint16_t>(data->verdef_count);
      }
      bool failed = false;
      if (const char *joined = versioned_name(state, sym, name, iver, &failed)) name = joined;
      if (failed) return false;
    }
    // f. Symbols that an input does not re-export.
    if (definition && !state->dynamic && input->hide_symbols && elf_st_visibility(sym.other) != STV_INTERNAL_VIS)
      sym.other = static_cast<uint8_t>((sym.other & ~3u) | STV_HIDDEN);

    // g. Merge.
    elf_link_sym *found = nullptr;
    zaf_file *old_file = nullptr;
    bool old_weak = false, skip = false, type_ok = false, size_ok = false, matched = false;
    uint32_t old_alignment = 0;
    zaf_file *override = nullptr;
    if (htab) {
      // Decides between the incoming symbol and the entry the table has. It may change section and
      // value, ask to skip the symbol, or name another file in override on whose behalf it is
      // added.
      if (!elf_link_merge_incoming_sym(input, params, name, &sym, &section, &value, &found, &old_file, &old_weak,
                                       &old_alignment, &skip, &override, &type_ok, &size_ok, &matched))
        return false;
      // A skipped symbol (a weak duplicate, say) still names the entry
      // that won, for the relocations that refer to it.
      if (skip) {
        if (found) data->symbol_hashes[n] = elf_link_follow(state->table, found);
        continue;
      }
      const uint16_t vernum = iver & VERSYM_INDEX;
      // Records the library's version definition on the entry, with the same shift by one between
      // index and array as in versioned_name.
      if (definition && vernum > 1 && data->verdefs && vernum <= data->verdef_count && found &&
          elf_link_version_state(found) != ELF_LINK_UNVERSIONED)
        found->version = &data->verdefs[vernum - 1];
    }
    // h. Generic add.
    zaf_link_sym *generic = found;
    if (!_zaf_generic_link_add_one_symbol(params, override ? override : input, name, flags, section, value, nullptr,
                                          true, collect, &generic))
      return false;
    if (!generic) continue;
    // found is from here on the entry of the name itself and entry the one it leads to. They
    // differ when the name is indirect or has a warning, and the steps below choose between them
    // with care.
    zaf_link_sym *real = elf_link_follow(state->table, static_cast<elf_link_sym *>(generic));
    elf_link_sym *entry = static_cast<elf_link_sym *>(real);
    found = static_cast<elf_link_sym *>(generic);
    data->symbol_hashes[n] = entry;
    // add_archive tests for this value and does not search archives for the symbol.
    if (discarded) entry->sym_index = -3;
    // i. Weak data definitions of a library.
    if (state->dynamic && definition && (flags & ZAF_SYM_WEAK) && !backend_is_function(backend, type) &&
        !entry->alias) {
      // Listed entries have an alias already; the last one points to itself.
      entry->alias = state->weaks ? state->weaks : entry;
      state->weaks = entry;
    }
    // j. Common alignment.
    if (kind(entry) == ZAF_LINK_ENTRY_COMMON && entry->u.common.common_info) {
      unsigned power = 0;
      // The alignment of a common is turned into a power of two: 16 gives 63 - 59 = 4.
      if (common && sym.value > 1) power = 63 - static_cast<unsigned>(__builtin_clzll(sym.value));
      else if (is_common_section) power = section->align_power;
      if (old_alignment > power) power = old_alignment;
      // The alignment of a common is raised and not lowered, so the merged symbol suits the
      // strictest input.
      if (power > entry->u.common.common_info->align_power) entry->u.common.common_info->align_power = power;
    }
    // k. Reference and definition flags.
    const bool weak = flags & ZAF_SYM_WEAK;
    bool dynamic_flag = false;
    if (!set_reference_flags(state, found, entry, definition || is_common_section, weak, &dynamic_flag))
      return false;
    if (found != entry && has1(found, ELF_LINK_FORCED_LOCAL)) dynamic_flag = false;
    entry->elf_flags[1] &= static_cast<uint8_t>(~ELF_LINK_NON_ELF);
    // l. Default versions.
    if ((definition || (kind(entry) == ZAF_LINK_ENTRY_COMMON && !override)) &&
        !(found != entry && elf_link_version_state(found) == ELF_LINK_VERSIONED_HIDDEN) && elf_link_version_state(entry) != ELF_LINK_UNVERSIONED &&
        elf_link_version_state(entry) != ELF_LINK_VERSIONED_HIDDEN) {
      // The spelling decides the state: foo is unversioned, foo@V1 is hidden, foo@@V1 is the
      // default version and gets the two extra names.
      const char *at = strchr(name, '@');
      if (!at) {
        elf_link_set_version_state(entry, ELF_LINK_UNVERSIONED);
      } else if (at[1] != '@') {
        elf_link_set_version_state(entry, ELF_LINK_VERSIONED_HIDDEN);
      } else if (!(elf_link_version_state(entry) == ELF_LINK_VERSIONED && !strchr(entry->key, '@'))) {
        elf_link_set_version_state(entry, ELF_LINK_VERSIONED);
        const size_t length = static_cast<size_t>(at - name);
        // Allocated in the table's arena, so it goes away together with the library's entries if
        // the library is rolled back.
        auto *bare = static_cast<char *>(zaf_strhash_alloc(htab, static_cast<uint32_t>(length + 1)));
        if (!bare) return false;
        memcpy(bare, name, length);
        bare[length] = '\0';
        bool step_matched = true;
        if (!add_bare_name(state, sym, name, bare, section, value, entry, &dynamic_flag, &step_matched, &old_file,
                           flags & (ZAF_SYM_WEAK | ZAF_SYM_GLOBAL)))
          return false;
        if (!add_hidden_spelling(state, sym, name, section, value, entry, &dynamic_flag, &step_matched, &old_file,
                                 flags & (ZAF_SYM_WEAK | ZAF_SYM_GLOBAL)))
          return false;
      }
    }
    // The file named in messages about the earlier symbol.
    zaf_file *earlier = old_file ? old_file : input;
    // m. Size.
    if (kind(entry) == ZAF_LINK_ENTRY_COMMON) {
      entry->size = entry->u.common.size;
    } else if (sym.size && section != &zaf_und_section) {
      // A definition sets the size and warns about a change. A mere reference from a file only
      // fills in a size that is still unknown.
      if (definition) {
        if (entry->size && entry->size != sym.size && !size_ok) {
          _zaf_report_error("warning: size of symbol `%s' changed from %lu in %pB to %lu in %pB", name,
                            static_cast<unsigned long>(entry->size), earlier, static_cast<unsigned long>(sym.size),
                            input);
          _zaf_report_error("warning: NOTE: size discrepancies can cause real problems.  Investigation is advised.");
        }
        entry->size = sym.size;
      } else if (!entry->size) {
        entry->size = sym.size;
      }
    }
    // n. Alignment against commons.
    if (old_alignment && definition && is_defined_kind(entry) && old_file != input) {
      // A definition meets an earlier common.
      unsigned align = alignment_of_value(value);
      // A symbol is no better aligned than its section: value 0x40 in a section aligned to 8 bytes
      // counts as power 3, not 6.
      zaf_sect *def_section = entry->u.def.section;
      if (def_section && def_section->owner &&
          !(def_section->owner->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT)) &&
          def_section->align_power < align)
        align = def_section->align_power;
      // Power 3 against an earlier common of power 5 warns that 8 is smaller than 32. The shifts
      // are limited to 31 because align can be 64, and shifting a 32-bit value that far is
      // undefined.
      if (align < old_alignment) {
        _zaf_report_error(
            "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common definition "
            "in %pB",
            1u << std::min(align, 31u), name, input, 1u << std::min(old_alignment, 31u), earlier);
        _zaf_report_error(
            "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.");
      }
    } else if (common && old_file && old_file != input && kind(entry) == ZAF_LINK_ENTRY_COMMON) {
      // Nothing to compare: the common stays common.
    } else if (common && !definition && old_file && is_defined_kind(entry)) {
      // A common meets an earlier definition.
      unsigned common_align = sym.value > 1 ? 63 - static_cast<unsigned>(__builtin_clzll(sym.value)) : 0;
      // The definition's offset gives the first estimate, and the section's own alignment limits
      // it, as in the case above.
      unsigned align = alignment_of_value(entry->u.def.value);
      zaf_sect *def_section = entry->u.def.section;
      if (!def_section) {
        ZAF_ELFLINK_ASSERT(false);
      } else {
        if (def_section->owner && !(def_section->owner->flags & (ZAF_FILE_DYNAMIC | ZAF_FILE_PLUGIN_OBJECT)) &&
            def_section->align_power < align)
          align = def_section->align_power;
        if (common_align > align) {
          if (old_file != input)
            _zaf_report_error(
                "warning: alignment %u of normal symbol `%s' in %pB is smaller than %u used by the common "
                "definition in %pB",
                1u << std::min(align, 31u), name, earlier, 1u << std::min(common_align, 31u), input);
          else
            _zaf_report_error(
                "warning: alignment %u of common symbol `%s' in %pB is greater than the alignment (%u) of its "
                "section %pA",
                1u << std::min(common_align, 31u), name, input, 1u << std::min(align, 31u), def_section);
          _zaf_report_error(
              "warning: NOTE: alignment discrepancies can cause real problems.  Investigation is advised.");
        }
      }
    }
    // o. Type.
    if (type != 0 && ((definition && !weak) || (common && type_ok) || kind(entry) == ZAF_LINK_ENTRY_COMMON)) {
      uint8_t new_type = type;
      // A library resolves its indirect functions itself, so to users of the library the symbol is
      // an ordinary function.
      if (state->dynamic && type == STT_GNU_IFUNC) new_type = STT_FUNC;
      if (entry->type != 0 && entry->type != new_type && !type_ok)
        _zaf_report_error("warning: type of symbol `%s' changed from %d to %d in %pB", name,
                          static_cast<int>(entry->type), static_cast<int>(new_type), input);
      entry->type = new_type;
    } else if (entry->type == 0) {
      // References and weak definitions may supply a type that is still unknown, without a warning
      // and without replacing a known one.
      entry->type = type;
    }
    // p. Visibility.
    elf_link_merge_visibility(params->output->target, entry, sym.other, section, definition, state->dynamic);
    if (definition) {
      // Taken from definitions alone, so a later reference does not overwrite it.
      entry->target_byte = sym.target_byte;
      if (flags & ZAF_SYM_UNIQUE) entry->elf_flags[2] |= ELF_LINK_UNIQUE_GLOBAL;
      else entry->elf_flags[2] &= static_cast<uint8_t>(~ELF_LINK_UNIQUE_GLOBAL);
      if (!state->dynamic) {
        const char *at = strchr(name, '@');
        // Collected for link_hidden_versions, which can look for an identical bare name only after
        // the whole input has been read.
        if (at && at[1] != '@' && !push_hidden_version(state, entry)) return false;
      }
    }
    // q. Dynamic.
    if ((input->flags & ZAF_FILE_PLUGIN_OBJECT) ||
        (definition && !state->relocatable && (section->flags & ZAF_SECT_DEBUG)))
      dynamic_flag = false;
    // Read after the merge in step p, so a hidden reference from one input also restricts a
    // definition from another.
    const uint8_t visibility = elf_st_visibility(entry->other);
    const bool restricted = visibility == STV_INTERNAL_VIS || visibility == STV_HIDDEN;
    if (restricted && (dynamic_flag || entry->dyn_index != -1)) {
      // Hidden now, also when an earlier input made it dynamic.
      hide(state, entry, true);
    } else if (dynamic_flag && entry->dyn_index == -1) {
      if (!make_dynamic(params, entry)) return false;
      // A weak alias and its strong partner are exported together, the rule that
      // match_weak_definitions also keeps.
      if (has2(entry, ELF_LINK_IS_WEAKALIAS) && entry->alias && entry->alias->dyn_index == -1 &&
          !make_dynamic(params, entry->alias))
        return false;
    }
    // r. Whether a library is needed.
    if (!state->add_needed && state->dynamic && definition && matched && kind(entry) != ZAF_LINK_ENTRY_INDIRECT) {
      // Any of three users makes the library needed: a strong reference from an ordinary object,
      // one from a plugin object, or one from another library that the needed list does not
      // already serve.
      const bool ordinary_ref = dynamic_flag && has0(entry, ELF_LINK_REF_REGULAR_NONWEAK);
      const bool plugin_ref = old_file && (old_file->flags & ZAF_FILE_PLUGIN_OBJECT) &&
                              has0(entry, ELF_LINK_REF_IR_NONWEAK) && !params->plugin_read_all_symbols;
      const bool library_ref = has2(entry, ELF_LINK_REF_DYNAMIC_NONWEAK) &&
                               (zaf_elf_get_dyn_lib_class(input) & ELF_DYN_LIB_AS_NEEDED) &&
                               !elf_link_is_listed_needed(zaf_elf_get_needed_name(input), htab->needed, nullptr);
      if (ordinary_ref || plugin_ref || library_ref) {
        params->callbacks->map_message("%!", zaf_elf_get_needed_name(input), earlier, name);
        const int lib_class = zaf_elf_get_dyn_lib_class(input);
        if (lib_class & ELF_DYN_LIB_NO_ADD_NEEDED) {
          _zaf_report_error("%pB: undefined reference to symbol '%s'", earlier, name);
          zaf_set_error(ZAF_E_DSO_MISSING);
          return false;
        }
        // The library is no longer on trial: it loses its as-needed class, add_needed makes
        // add_object discard the snapshot, and the remaining symbols skip this test.
        zaf_elf_set_dyn_lib_class(input, lib_class & ~ELF_DYN_LIB_AS_NEEDED);
        if (!zaf_elf_link_create_dynamic_sections(input, params)) return false;
        state->add_needed = true;
      }
    }
    if (state->dynamic && definition) elf_link_first_def_add(input, params, name, true);
  }
  return true;
}

// ---- Archives ----------------------------------------------------------------------------------

// Whether member defines name as global data itself.
bool member_defines_data(zaf_file *member, const char *name) {
  if (!is_elf_object(member)) return false;
  elf_file_data *data = zaf_elf_data(member);
  if (data->dynamic_segment.symbols) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  const elf_backend_ops *backend = zaf_elf_backend(member);
  // Prefers the dynamic symbol table, as add_object does for a library.
  const elf_shdr_rec *table = data->dynsym_index ? &data->dynsym_header
                              : data->symtab_index ? &data->symtab_header
                                                   : nullptr;
  if (!table || !backend->class_ops->sym_size) return false;
  const uint64_t count = table->size / backend->class_ops->sym_size;
  const uint64_t first = std::min<uint64_t>(table->info, count);
  if (count == first) return false;
  elf_sym_rec *symbols = zaf_elf_get_elf_syms(member, table, count - first, first, nullptr, nullptr, nullptr);
  if (!symbols) return false;
  bool found = false;
  for (uint64_t i = 0; i < count - first && !found; i++) {
    const elf_sym_rec &sym = symbols[i];
    const char *symbol_name = zaf_elf_string_at(member, table->link, sym.name);
    if (!symbol_name || strcmp(symbol_name, name) != 0) continue;
    const uint8_t bind = elf_st_bind(sym.info);
    // Weak bindings lie between STB_GLOBAL and STB_GNU_UNIQUE and fall out here.
    if (bind != STB_GLOBAL && bind < STB_GNU_UNIQUE) continue;
    if (backend_is_function(backend, elf_st_type(sym.info))) continue;
    if (sym.shndx == static_cast<int32_t>(SHN_UNDEF) || backend_is_common(backend, sym)) continue;
    // Symbols of reserved sections below the absolute one are no ordinary data.
    if (sym.shndx < 0 && sym.shndx < ELF_HELD_SHN_ABS) continue;
    found = true;
  }
  free(symbols);
  return found;
}

zaf_link_sym *archive_sym_find(zaf_file *archive, zaf_link_params *params, const char *name, uint64_t hash);

// The hashes of the names of the archive's map, made the first time a link
// searches it; null when there is no room for them.
const uint64_t *map_hashes(zaf_file *archive, zaf_archive_state *state) {
  // The saved hashes count only while they belong to the map array in use; after a reload the
  // pointers differ and the hashes are made again.
  if (state->symbol_hashes && state->hashed_symbols == state->symbols) return state->symbol_hashes;
  auto *hashes = zaf_pool_new<uint64_t>(archive, state->symbol_count);
  if (!hashes) return nullptr;
  for (uint64_t i = 0; i < state->symbol_count; i++) hashes[i] = zaf_strhash_hash(state->symbols[i].name);
  state->symbol_hashes = hashes;
  state->hashed_symbols = state->symbols;
  return hashes;
}

// Takes in the members that define something the link still lacks. A member can bring new
// undefined symbols that an earlier one satisfies, so the map is searched again until a pass adds
// none.
bool add_archive(zaf_file *archive, zaf_link_params *params) {
  if (!archive->has_symbol_map) {
    // An archive without a map is accepted only if it has no members, as there is then nothing to
    // search.
    if (!zaf_archive_next_member(archive, nullptr) && zaf_last_error() == ZAF_E_NO_MORE_MEMBERS) return true;
    zaf_set_error(ZAF_E_NO_ARCHIVE_INDEX);
    return false;
  }
  auto *state = static_cast<zaf_archive_state *>(archive->format_data);
  if (!_zaf_archive_load_map(archive)) return false;
  const uint64_t count = state ? state->symbol_count : 0;
  if (count == 0) return true;
  // One byte per map symbol, set when the symbol needs no further look. Symbols not wanted so far
  // stay unset, because a later member may refer to them.
  std::unique_ptr<uint8_t[], decltype(&free)> done(static_cast<uint8_t *>(zaf_heap_alloc_zeroed(count)), free);
  if (!done) return false;
  zaf_link_symtab *table = params->symtab;
  elf_link_symtab *htab = zaf_elf_link_table(params);
  const elf_backend_ops *backend = is_elf_object(params->output) || (params->output && params->output->target->format_flavour == ZAF_FLAVOUR_ELF)
                                       ? zaf_elf_backend(params->output)
                                       : nullptr;
  auto lookup = backend && backend->archive_symbol_lookup ? backend->archive_symbol_lookup : _zaf_elf_archive_sym_find;
  // The default lookup takes each name's hash from the map's own.
  const uint64_t *hashes = lookup == _zaf_elf_archive_sym_find ? map_hashes(archive, state) : nullptr;
  for (bool again = true; again;) {
    again = false;
    bool have_included = false;
    uint64_t included_position = 0;
    for (uint64_t i = 0; i < count; i++) {
      if (done[i]) continue;
      const zaf_archive_symbol &symbol = state->symbols[i];
      // The map entries after the one that pulled a member in often name the same member; they are
      // settled without a lookup.
      if (have_included && symbol.position == included_position) {
        done[i] = 1;
        continue;
      }
      zaf_link_sym *entry =
          hashes ? archive_sym_find(archive, params, symbol.name, hashes[i]) : lookup(archive, params, symbol.name);
      // The lookup reports failure as the pointer -1, since null already means that nobody asked
      // for the name.
      if (entry == reinterpret_cast<zaf_link_sym *>(-1)) return false;
      if (!entry) continue;
      bool include = false;
      if (entry->type == ZAF_LINK_ENTRY_UNDEFINED) {
        // A definition in a discarded section is not looked for again.
        if (htab && static_cast<elf_link_sym *>(entry)->sym_index == -3) continue;
      } else if (entry->type == ZAF_LINK_ENTRY_COMMON) {
        // A common symbol is satisfied already, so the member is opened to see whether it has a
        // proper definition before it is pulled in.
        zaf_file *member = _zaf_archive_member_at(archive, symbol.position, params);
        if (!member || !zaf_identify_format(member, ZAF_FORMAT_OBJECT)) continue;
        include = member_defines_data(member, symbol.name);
        if (!include) continue;
      } else {
        // The name is defined or only weakly referenced, so this archive has nothing to add, and a
        // weak reference does not pull in a member. The exception below concerns a name used by
        // ordinary objects and defined by a library: if this archive was noted as its first
        // definer, the member is still taken.
        done[i] = 1;
        if (htab && entry->type != ZAF_LINK_ENTRY_WEAK_UNDEFINED) {
          auto *elf_entry = static_cast<elf_link_sym *>(entry);
          if (has0(elf_entry, ELF_LINK_REF_REGULAR) && has0(elf_entry, ELF_LINK_DEF_DYNAMIC) && htab->first_defs) {
            auto *first = static_cast<elf_link_first_def *>(
                zaf_strhash_lookup(htab->first_defs, symbol.name, false, false));
            include = first && first->file == archive;
          }
        }
        if (!include) continue;
      }
      zaf_file *member = _zaf_archive_member_at(archive, symbol.position, params);
      if (!member || !zaf_identify_format(member, ZAF_FORMAT_OBJECT)) return false;
      zaf_file *substitute = member;
      // The callback can refuse the member, or hand back another file whose symbols are added in
      // its place.
      if (!params->callbacks->add_archive_member(params, member, symbol.name, &substitute)) continue;
      // Remembered before the member is added; a different tail afterwards shows that new
      // undefined symbols joined the list.
      zaf_link_sym *tail = table->undef_tail;
      if (!substitute->target->add_link_symbols(substitute, params)) return false;
      // Marks this map entry and the neighbours before it that name the same member: pulled in at
      // entry 5 with 3 and 4 at the same position, entries 5, 4 and 3 are done. Those that follow
      // are caught by the position test at the top of the loop.
      for (uint64_t j = i + 1; j-- > 0 && state->symbols[j].position == symbol.position;) done[j] = 1;
      have_included = true;
      included_position = symbol.position;
      if (table->undef_tail != tail) again = true;
    }
  }
  return true;
}

}  // namespace

// The entry point for an input: archives are searched for needed members, objects and libraries
// are added whole, and other formats are refused.
bool elf_link_add_object_symbols(zaf_file *input, zaf_link_params *params) {
  switch (input->format) {
    case ZAF_FORMAT_ARCHIVE:
      // Members of an archive met by a table of another format are chosen
      // the generic formats' way.
      if (!zaf_elf_link_table(params)) return zaf_link_walk_archive(input, params, _zaf_generic_archive_member_check);
      return add_archive(input, params);
    case ZAF_FORMAT_OBJECT:
      return add_object(input, params);
    default:
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      return false;
  }
}

zaf_link_sym *_zaf_elf_archive_sym_find(zaf_file *archive, zaf_link_params *params, const char *name) {
  return archive_sym_find(archive, params, name, zaf_strhash_hash(name));
}

namespace {

// Looks the map's name up in the link table. A default version foo@@V1 is also tried as foo@V1 and
// then as foo, because references may use any of these spellings. Returns null when none is known
// and -1 when memory runs out.
zaf_link_sym *archive_sym_find(zaf_file *archive, zaf_link_params *params, const char *name, uint64_t hash) {
  zaf_link_symtab *table = params->symtab;
  zaf_link_sym *entry = _zaf_link_sym_find_hashed(table, name, hash, false, false, true);
  if (entry) return entry;
  const char *at = strstr(name, "@@");
  if (!at) {
    // Nobody has asked for the name yet; the archive is noted as a definer, for the
    // first-definition test in add_archive.
    if (zaf_elf_link_table(params)) elf_link_first_def_add(archive, params, name, true);
    return nullptr;
  }
  const size_t length = strlen(name);
  auto *copy = static_cast<char *>(zaf_pool_alloc(archive, length + 1));
  if (!copy) return reinterpret_cast<zaf_link_sym *>(-1);
  // name@ver: the text after the first '@' moves one place left.
  const size_t head = static_cast<size_t>(at - name);
  memcpy(copy, name, head + 1);
  // For foo@@V1 the length is 7 and head is 3: four bytes "foo@" are already in place, and these 7
  // - 3 - 1 = 3 bytes add "V1" with its terminator.
  memcpy(copy + head + 1, at + 2, length - head - 1);
  entry = zaf_link_sym_find(table, copy, false, false, true);
  if (!entry) {
    // Cutting the copy at the '@' leaves the bare name for the last try.
    copy[head] = '\0';
    entry = zaf_link_sym_find(table, copy, false, false, true);
  }
  zaf_pool_release(archive, copy);
  return entry;
}

}  // namespace

// Says whether name is on the needed list on behalf of something that is itself needed. A request
// from a library still on trial counts only if that library is in turn listed by such a requester.
bool elf_link_is_listed_needed(const char *name, elf_link_needed *list, elf_link_needed *stop) {
  if (!name) return false;
  // Iterative over the chain of libraries that needed this one.
  for (elf_link_needed *record = list; record && record != stop; record = record->next) {
    if (!record->name || strcmp(record->name, name) != 0) continue;
    if (!record->file) return true;
    if (!(zaf_elf_get_dyn_lib_class(record->file) & ELF_DYN_LIB_AS_NEEDED)) return true;
    // The search for the requester stops at the current record, so each level looks at a strictly
    // shorter part of the list. That ends the recursion even when two libraries need each other.
    if (elf_link_is_listed_needed(zaf_elf_get_needed_name(record->file), list, record)) return true;
  }
  return false;
}

// Tells whether a loaded library other than the symbol's owner defines the same name with version
// index 1 or 2. Errors in reading a library also give false, with the error set by the step that
// failed.
bool elf_link_check_versioned_symbol(zaf_link_params *params, elf_link_sym *entry) {
  elf_link_symtab *htab = zaf_elf_link_table(params);
  if (!htab || !entry) return false;
  entry = elf_link_follow(htab, entry);
  zaf_file *owner = nullptr;
  switch (kind(entry)) {
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      owner = entry->u.undef.undef_file;
      // An undefined symbol qualifies only if the reference comes from a library that was itself
      // brought in by a needed entry.
      if (!owner || !(owner->flags & ZAF_FILE_DYNAMIC) ||
          !(zaf_elf_get_dyn_lib_class(owner) & ELF_DYN_LIB_DT_NEEDED))
        return false;
      break;
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      owner = entry->u.def.section ? entry->u.def.section->owner : nullptr;
      if (!owner) {
        ZAF_ELFLINK_ASSERT(false);
        return false;
      }
      break;
    case ZAF_LINK_ENTRY_COMMON:
      owner = entry->u.common.common_info && entry->u.common.common_info->section
                  ? entry->u.common.common_info->section->owner
                  : nullptr;
      if (!owner) {
        ZAF_ELFLINK_ASSERT(false);
        return false;
      }
      break;
    default:
      return false;
  }
  for (elf_link_loaded *loaded = htab->loaded; loaded; loaded = loaded->next) {
    zaf_file *library = loaded->file;
    // The owner's own symbols would match trivially.
    if (library == owner || !is_elf_object(library)) continue;
    elf_file_data *data = zaf_elf_data(library);
    if (!data->versym_index || !data->dynsym_index) continue;
    const elf_shdr_rec &table = data->dynsym_header;
    const elf_backend_ops *backend = zaf_elf_backend(library);
    if (!backend->class_ops->sym_size) continue;
    const uint64_t count = table.size / backend->class_ops->sym_size;
    const uint64_t first = std::min<uint64_t>(table.info, count);
    if (count == first) continue;
    elf_shdr_rec &versym_header = data->versym_header;
    const uint64_t file_size = zaf_io_file_size(library);
    uint64_t end = 0;
    if (__builtin_add_overflow(versym_header.offset, versym_header.size, &end) ||
        (file_size && file_size != ZAF_FILE_SIZE_NOT_FOUND && end > file_size)) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return false;
    }
    const unsigned char *versym = zaf_elf_read_header_contents(library, &versym_header);
    if (!versym) return false;
    elf_sym_rec *symbols = zaf_elf_get_elf_syms(library, &table, count - first, first, nullptr, nullptr, nullptr);
    if (!symbols) return false;
    std::unique_ptr<elf_sym_rec, decltype(&free)> hold(symbols, free);
    const uint64_t versym_count = versym_header.size / 2;
    for (uint64_t i = 0; i < count - first; i++) {
      const elf_sym_rec &sym = symbols[i];
      if (elf_st_bind(sym.info) == STB_LOCAL || sym.shndx == static_cast<int32_t>(SHN_UNDEF)) continue;
      const char *name = zaf_elf_string_at(library, table.link, sym.name);
      // The comparison is with the entry's full key, so a key that carries a version does not
      // match the plain names of a symbol table.
      if (!name || strcmp(name, entry->key) != 0) continue;
      // The version table is too short for this symbol and so for the ones after it; the search
      // goes on with the next library.
      if (first + i >= versym_count) break;
      elf_ext_versym raw;
      memcpy(&raw, versym + 2 * (first + i), sizeof raw);
      uint16_t iver = 0;
      zaf_elf_versym_in(library, &raw, &iver);
      if (!(iver & VERSYM_HIDDEN)) {
        if (!(has0(entry, ELF_LINK_DEF_REGULAR) && has1(entry, ELF_LINK_FORCED_LOCAL))) {
          ZAF_ELFLINK_INTERNAL_ERROR();
        }
      }
      const uint16_t index = iver & VERSYM_INDEX;
      // The hidden bit has been masked off, so 0x8002 and 0x0002 both count as index 2.
      if (index == 1 || index == 2) return true;
    }
  }
  return false;
}

// Orders by section id, then value, then strong before weak, which match_weak_definitions depends
// on. It compares instead of subtracting, as differences of unsigned 32- and 64-bit values would
// not fit the int result. Both entries must be defined.
int elf_link_weakdef_order(const elf_link_sym *a, const elf_link_sym *b) {
  const uint32_t section_a = a->u.def.section ? a->u.def.section->id : 0;
  const uint32_t section_b = b->u.def.section ? b->u.def.section->id : 0;
  if (section_a != section_b) return section_a < section_b ? -1 : 1;
  if (a->u.def.value != b->u.def.value) return a->u.def.value < b->u.def.value ? -1 : 1;
  const bool weak_a = kind(a) == ZAF_LINK_ENTRY_WEAK_DEFINED;
  const bool weak_b = kind(b) == ZAF_LINK_ENTRY_WEAK_DEFINED;
  if (weak_a != weak_b) return weak_a ? 1 : -1;
  return 0;
}

// Stores the pointer without copying, so the name has to outlive its use in the link. Other files
// are ignored.
void zaf_elf_set_needed_name(zaf_file *file, const char *name) {
  if (is_elf_object(file)) zaf_elf_data(file)->needed_name = name;
}

const char *zaf_elf_get_needed_name(zaf_file *file) {
  return is_elf_object(file) ? zaf_elf_data(file)->needed_name : nullptr;
}

// Files that are not ELF objects report class 0, that is, none of the special classes.
int zaf_elf_get_dyn_lib_class(zaf_file *file) {
  return is_elf_object(file) ? static_cast<int>(zaf_elf_data(file)->dynamic_link_word & DYN_CLASS_MASK) : 0;
}

void zaf_elf_set_dyn_lib_class(zaf_file *file, int lib_class) {
  if (!is_elf_object(file)) return;
  uint64_t &word = zaf_elf_data(file)->dynamic_link_word;
  // Replaces the low four bits only: a word of 0x11 with class 2 becomes 0x12, and the executable
  // mark stays.
  word = (word & ~DYN_CLASS_MASK) | (static_cast<uint64_t>(lib_class) & DYN_CLASS_MASK);
}

// The file argument is not used: the list is that of the whole link and belongs to its table, so
// callers must not free or relink it.
elf_link_needed *zaf_elf_get_needed_list(zaf_file *, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  return table ? table->needed : nullptr;
}

elf_link_needed *zaf_elf_get_runpath_list(zaf_file *, zaf_link_params *params) {
  elf_link_symtab *table = zaf_elf_link_table(params);
  return table ? table->runpath : nullptr;
}

// A file that is no ELF object or has no dynamic section succeeds with an empty list. The records
// are new ones in the file's pool and do not touch the link's needed list.
bool zaf_elf_read_needed_entries(zaf_file *file, elf_link_needed **list) {
  *list = nullptr;
  if (!is_elf_object(file)) return true;
  zaf_sect *section = dynamic_section(file);
  if (!section) return true;
  dynamic_reading dyn;
  if (!read_dynamic(file, section, &dyn)) return false;
  // Newest first.
  elf_link_needed *reversed = nullptr;
  // Reverses the list in place; next is read before the link is turned round, so A, B, C becomes
  // C, B, A without new records.
  for (elf_link_needed *record = dyn.needed, *next; record; record = next) {
    next = record->next;
    record->next = reversed;
    reversed = record;
  }
  *list = reversed;
  return true;
}

// Answers true whenever the types cannot be compared, so false means that both are ELF sections
// with known and different types.
bool zaf_elf_sections_same_type(zaf_file *file1, zaf_sect *section1, zaf_file *file2, zaf_sect *section2) {
  if (!section1 || !section2 || !is_elf_object(file1) || !is_elf_object(file2)) return true;
  const elf_sect_data *data1 = zaf_elf_section_data(section1);
  const elf_sect_data *data2 = zaf_elf_section_data(section2);
  if (!data1 || !data2) return true;
  return data1->header.type == data2->header.type;
}

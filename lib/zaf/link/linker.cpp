// Generic linking: the symbols of a link input.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

// Resolves the symbols of a link and writes the output for formats using the generic paths. Input
// symbols enter a hash table through a state table that pairs the new symbol's kind with the
// existing entry's type, and an archive is searched again while its members add undefined symbols.
// The final link copies the resolved values back into symbols, builds the output symbol table,
// sizes relocation arrays and then carries out the link orders, which rely on those earlier steps.
// These steps share the hash table and its undefined list; a separate table remembers sections
// already linked.
bool zaf_link_load_input_syms(zaf_file *file) {
  // A null symbols pointer means not loaded yet. A file with an empty table keeps the null pointer
  // and is simply asked for its size again on the next call.
  if (file->symbols) return true;
  long bytes = file->target->symtab_size(file);
  if (bytes < 0) return false;
  if (bytes == 0) {
    file->symbol_count = 0;
    return true;
  }
  auto *symbols = static_cast<zaf_sym **>(zaf_pool_alloc(file, static_cast<size_t>(bytes)));
  if (!symbols) return false;
  long count = file->target->read_symbols(file, symbols);
  if (count < 0) return false;
  // Both fields are set only after the read has succeeded, so a failed load leaves symbols null
  // and a later call tries again.
  file->symbols = symbols;
  file->symbol_count = static_cast<uint32_t>(count);
  return true;
}

// ---- Link hash tables ------------------------------------------------------------------------

zaf_strhash_entry *_zaf_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  // Constructors nest: a derived constructor passes in the larger entry it has allocated, and this
  // one then only initialises the base part. With a null entry a plain zaf_link_sym is made.
  entry = _zaf_strhash_entry_or_new<zaf_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, name);
  if (!entry) return nullptr;
  auto *sym = static_cast<zaf_link_sym *>(entry);
  // Type 0 is the new state, the first column of link_action: the name is known, but nothing has
  // referred to it or defined it.
  sym->type = 0;
  sym->flags = 0;
  sym->undef_next = nullptr;
  sym->u = {};
  return entry;
}

// Entry constructor of the generic table. The base constructor receives the block allocated here,
// so entries can later be cast to zaf_generic_link_sym; that cast is valid only for a table whose
// kind is 0.
zaf_strhash_entry *_zaf_generic_link_sym_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *name) {
  entry = _zaf_strhash_entry_or_new<zaf_generic_link_sym>(entry, table);
  if (!entry) return nullptr;
  entry = _zaf_link_sym_new(entry, table, name);
  if (!entry) return nullptr;
  auto *sym = static_cast<zaf_generic_link_sym *>(entry);
  sym->written = 0;
  sym->symbol = nullptr;
  return entry;
}

// Ties table and output together: on success the output points at the table and is marked as a
// linker output, the two conditions that _zaf_link_symtab_free checks. The caller keeps ownership
// of table when this returns false, and an output that already has a table is refused.
bool _zaf_link_symtab_init(zaf_link_symtab *table, zaf_file *output, zaf_strhash_make_fn make_entry,
                           uint32_t entry_size) {
  if (output->linker_output || output->link_symtab) {
    ZAF_ASSERT(false);
    return false;
  }
  table->kind = 0;
  table->undef_head = nullptr;
  table->undef_tail = nullptr;
  if (!zaf_strhash_init(table, make_entry, entry_size)) return false;
  table->free_fn = _zaf_link_symtab_free;
  output->link_symtab = table;
  output->linker_output = 1;
  return true;
}

// Makes the table on the heap, matching the free call in _zaf_link_symtab_free. Its kind stays 0,
// which other functions test before they use the generic fields.
zaf_link_symtab *_zaf_generic_link_symtab_new(zaf_file *output) {
  auto *table = static_cast<zaf_link_symtab *>(zaf_heap_alloc_zeroed(sizeof(zaf_link_symtab)));
  if (!table) return nullptr;
  if (!_zaf_link_symtab_init(table, output, _zaf_generic_link_sym_new, sizeof(zaf_generic_link_sym))) {
    free(table);
    return nullptr;
  }
  return table;
}

// Finds the table through the output and clears both fields afterwards, so that a second call
// trips the assertion instead of freeing twice.
void _zaf_link_symtab_free(zaf_file *output) {
  zaf_link_symtab *table = output->link_symtab;
  if (!output->linker_output || !table) {
    ZAF_ASSERT(false);
    return;
  }
  zaf_strhash_free(table);
  free(table);
  output->linker_output = 0;
  output->link_symtab = nullptr;
}

// Refuses an input whose data byte order differs from the output's. An unknown order on either
// side matches anything.
bool _zaf_generic_check_endian_match(zaf_file *input, zaf_link_params *params) {
  const zaf_byte_order in = input->target->data_byte_order;
  const zaf_byte_order out = params->output->target->data_byte_order;
  if (in == out || in == ZAF_ORDER_UNKNOWN || out == ZAF_ORDER_UNKNOWN) return true;
  if (in == ZAF_ORDER_BIG)
    _zaf_report_error("%pB: compiled for a big endian system and target is little endian", input);
  else
    _zaf_report_error("%pB: compiled for a little endian system and target is big endian", input);
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return false;
}

// ---- Lookups -----------------------------------------------------------------------------------

namespace {

// Indirect and warning entries lead on to their real entries.
bool is_link_to_another(const zaf_link_sym *entry) {
  return entry->type == ZAF_LINK_ENTRY_INDIRECT || entry->type == ZAF_LINK_ENTRY_WARNING;
}

// A null table counts as empty, so callers need not test whether one was given. The lookup neither
// creates nor copies.
bool in_name_table(zaf_strhash *names, const char *name) {
  return names && zaf_strhash_lookup(names, name, false, false);
}

// The prefix character that name begins with (the output's symbol prefix
// or the link's wrap lead character), or 0.
char wrap_prefix(zaf_link_params *params, const char *name) {
  const char prefix = params->output ? params->output->target->symbol_prefix_char : 0;
  // The prefix is 0 when there is none; the test for an empty name keeps its terminator from
  // matching that 0.
  if (name[0] != 0 && (name[0] == prefix || name[0] == params->wrap_char)) return name[0];
  return 0;
}

// The lookup of prefix + middle + rest, the name built in a heap buffer.
zaf_link_sym *find_joined(zaf_link_params *params, char prefix, const char *middle, const char *rest, bool create,
                          bool copy, bool follow) {
  const size_t rest_length = strlen(rest);
  const size_t middle_length = strlen(middle);
  // With the prefix '_', the middle "__wrap_" and the rest "foo" the buffer holds "___wrap_foo".
  // The 2 extra bytes are for the prefix and the terminator; without a prefix one of them stays
  // unused.
  auto *name = static_cast<char *>(zaf_heap_alloc(rest_length + middle_length + 2));
  if (!name) return nullptr;
  char *at = name;
  if (prefix) *at++ = prefix;
  memcpy(at, middle, middle_length);
  memcpy(at + middle_length, rest, rest_length + 1);
  zaf_link_sym *entry = zaf_link_sym_find(params->symtab, name, create, true, follow);
  (void)copy;  // the built name must be copied whatever the caller asks
  free(name);
  return entry;
}

}  // namespace

// With follow set, the result is not an indirect or warning entry but the one they lead to. Null
// stands for a null argument, an unknown name when create is false, or a failed creation.
zaf_link_sym *zaf_link_sym_find(zaf_link_symtab *table, const char *name, bool create, bool copy, bool follow) {
  if (!table || !name) return nullptr;
  return _zaf_link_sym_find_hashed(table, name, zaf_strhash_hash(name), create, copy, follow);
}

zaf_link_sym *_zaf_link_sym_find_hashed(zaf_link_symtab *table, const char *name, uint64_t hash, bool create,
                                        bool copy, bool follow) {
  if (!table || !name) return nullptr;
  auto *entry = static_cast<zaf_link_sym *>(_zaf_strhash_lookup_hashed(table, name, hash, create, copy));
  // The chain is walked without a loop test of its own. It ends because
  // _zaf_generic_link_add_one_symbol refuses an indirect symbol that would close a loop.
  if (entry && follow) {
    while (is_link_to_another(entry)) entry = entry->u.indirect.link;
  }
  return entry;
}

// Applies symbol wrapping to a reference. With foo in wrap_names, foo is looked up as __wrap_foo
// and __real_foo as foo; other names go through unchanged. A leading prefix character is set aside
// for the comparison and put back into the built name.
zaf_link_sym *zaf_link_sym_find_wrapped(zaf_file *, zaf_link_params *params, const char *name, bool create,
                                        bool copy, bool follow) {
  if (!params->symtab || !name) return nullptr;
  if (params->wrap_names) {
    const char prefix = wrap_prefix(params, name);
    const char *rest = name + (prefix ? 1 : 0);
    if (in_name_table(params->wrap_names, rest))
      return find_joined(params, prefix, "__wrap_", rest, create, copy, follow);
    // 7 is the length of "__real_". The name behind it must itself be listed, so __real_bar stays
    // as it is when bar is not wrapped.
    if (strncmp(rest, "__real_", 7) == 0 && in_name_table(params->wrap_names, rest + 7))
      return find_joined(params, prefix, "", rest + 7, create, copy, follow);
  }
  return zaf_link_sym_find(params->symtab, name, create, copy, follow);
}

// The way back from a wrapper: for an entry named __wrap_foo with foo wrapped, the entry of foo.
// Nothing is created, so the result is null when foo has no entry, while an entry that is no
// wrapper is returned itself.
zaf_link_sym *zaf_link_sym_find_unwrapped(zaf_link_params *params, zaf_file *, zaf_link_sym *entry) {
  if (!params->wrap_names) return entry;
  const char *name = entry->key;
  const char prefix = wrap_prefix(params, name);
  const char *rest = name + (prefix ? 1 : 0);
  if (strncmp(rest, "__wrap_", 7) != 0 || !in_name_table(params->wrap_names, rest + 7)) return entry;
  if (!params->symtab) return nullptr;
  return find_joined(params, prefix, "", rest + 7, false, false, false);
}

namespace {

// Carries the typed callback through the untyped walk of the string hash.
struct link_walk_state {
  bool (*fn)(zaf_link_sym *entry, void *data);
  void *data;
};

bool walk_one_entry(zaf_strhash_entry *entry, void *data) {
  auto *state = static_cast<link_walk_state *>(data);
  auto *sym = static_cast<zaf_link_sym *>(entry);
  // A warning entry sits in the table in place of the entry it warns about, so the callback is
  // given the real one through the link. Indirect entries are passed as they are.
  if (sym->type == ZAF_LINK_ENTRY_WARNING) sym = sym->u.indirect.link;
  return state->fn(sym, state->data);
}

}  // namespace

// Reports nothing itself, so a callback that can fail has to record that in data, as output_entry
// does with its ok field.
void zaf_link_symtab_walk(zaf_link_symtab *table, bool (*fn)(zaf_link_sym *entry, void *data), void *data) {
  link_walk_state state{fn, data};
  zaf_strhash_walk(table, walk_one_entry, &state);
  table->frozen = 0;
}

// ---- The list of undefined symbols -----------------------------------------------------------------

namespace {

// The last entry has a null undef_next and is therefore recognised by the tail pointer. An entry
// whose undef_next points to itself, as mark_referenced leaves it, also counts as listed although
// the list does not hold it.
bool on_undef_list(const zaf_link_symtab *table, const zaf_link_sym *entry) {
  return entry->undef_next || table->undef_tail == entry;
}

}  // namespace

// Appends at the end, which zaf_link_walk_archive relies on: it compares the tail before and after
// adding a member to learn whether new names joined the list.
void zaf_link_undef_list_add(zaf_link_symtab *table, zaf_link_sym *entry) {
  if (on_undef_list(table, entry)) {
    // Appending it again would close the list into a ring.
    ZAF_ASSERT(false);
    return;
  }
  if (table->undef_tail)
    table->undef_tail->undef_next = entry;
  else
    table->undef_head = entry;
  table->undef_tail = entry;
}

// Removes entries that are new or weakly undefined. Entries that have since been defined stay on
// the list, so its readers must test the type.
void zaf_link_undef_list_tidy(zaf_link_symtab *table) {
  // link points at the field that leads to the current entry, either the head or an undef_next, so
  // unlinking needs no special case for the first entry.
  zaf_link_sym **link = &table->undef_head;
  zaf_link_sym *last = nullptr;
  while (zaf_link_sym *entry = *link) {
    if (entry->type == ZAF_LINK_ENTRY_NEW || entry->type == ZAF_LINK_ENTRY_WEAK_UNDEFINED) {
      *link = entry->undef_next;
      // With a null undef_next, and the tail moved below, on_undef_list becomes false and the
      // entry can be appended again later.
      entry->undef_next = nullptr;
      if (entry == table->undef_tail) break;
    } else {
      last = entry;
      if (entry == table->undef_tail) break;
      link = &entry->undef_next;
    }
  }
  // last is the last entry kept, or null when the list has become empty. A tail left on a removed
  // entry would make later additions unreachable from the head.
  table->undef_tail = last;
}

// ---- Resolution --------------------------------------------------------------------------------

zaf_file *zaf_link_sym_owner_file(zaf_link_sym *entry) {
  // Gives the file that refers to an undefined name, or the owner of the section that holds a
  // definition or common. New and indirect entries give null.
  switch (entry->type) {
    case ZAF_LINK_ENTRY_UNDEFINED:
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      return entry->u.undef.undef_file;
    case ZAF_LINK_ENTRY_DEFINED:
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      return entry->u.def.section->owner;
    case ZAF_LINK_ENTRY_COMMON:
      return entry->u.common.common_info->section->owner;
    case ZAF_LINK_ENTRY_WARNING:
      return zaf_link_sym_owner_file(entry->u.indirect.link);
    default:
      return nullptr;
  }
}

// Copies the resolution held by entry into the symbol's section and value. Indirect and warning
// entries leave the symbol alone, so a caller that wants the real definition has to follow the
// links first.
void set_symbol_from_hash(zaf_sym *symbol, zaf_link_sym *entry) {
  switch (entry->type) {
    case ZAF_LINK_ENTRY_NEW:
      // An entry still new at this point is expected only for constructor symbols. One without a
      // section becomes an absolute constructor symbol with value 0.
      if (!symbol->section) {
        symbol->flags |= ZAF_SYM_CTOR;
        symbol->section = &zaf_abs_section;
        symbol->value = 0;
      } else if (!(symbol->flags & ZAF_SYM_CTOR)) {
        ZAF_ASSERT(false);
      }
      break;
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      symbol->flags |= ZAF_SYM_WEAK;
      [[fallthrough]];
    case ZAF_LINK_ENTRY_UNDEFINED:
      symbol->section = &zaf_und_section;
      symbol->value = 0;
      break;
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      symbol->flags |= ZAF_SYM_WEAK;
      [[fallthrough]];
    case ZAF_LINK_ENTRY_DEFINED:
      symbol->section = entry->u.def.section;
      symbol->value = entry->u.def.value;
      break;
    case ZAF_LINK_ENTRY_COMMON:
      // For a common symbol the value field holds its size, not an address. A symbol already in
      // some common section keeps that section.
      symbol->value = entry->u.common.size;
      // A fresh symbol has no section yet: it counts as undefined.
      if (!symbol->section || !(symbol->section->flags & ZAF_SECT_COMMON)) {
        if (symbol->section && symbol->section != &zaf_und_section) ZAF_ASSERT(false);
        symbol->section = &zaf_com_section;
      }
      break;
    case ZAF_LINK_ENTRY_INDIRECT:
    case ZAF_LINK_ENTRY_WARNING:
      break;
    default:
      ZAF_INTERNAL_ERROR();
  }
}

// Derives the alignment of a common, as a power of two, from its size and caps it at 4: size 8
// gives 3, an alignment of 8, and sizes from 16 up give 4, an alignment of 16. Size 0 gives 0.
uint32_t _zaf_link_common_align_power(uint64_t size) {
  uint32_t power = 0;
  while (power < 4 && (size >> (power + 1)) != 0) power++;
  return power;
}

namespace {

// The rows of the resolution table: the class of the new symbol.
enum link_row : uint8_t { ROW_UNDEF, ROW_WEAK_UNDEF, ROW_DEF, ROW_WEAK_DEF, ROW_COMMON, ROW_INDIRECT, ROW_WARNING, ROW_SET };

// Rows by new symbol, columns by the entry's type (or 1 when it is to be
// treated as undefined).
constexpr uint8_t link_action[8][8] = {
    {1, 9, 1, 6, 6, 9, 19, 20},      {2, 9, 9, 6, 6, 9, 19, 20},     {3, 3, 3, 11, 3, 8, 12, 18},
    {4, 4, 4, 9, 9, 9, 9, 18},       {5, 5, 5, 7, 5, 10, 19, 20},    {13, 13, 13, 11, 13, 14, 12, 18},
    {16, 17, 17, 17, 17, 17, 17, 9}, {15, 15, 15, 15, 15, 15, 18, 18},
};

// Classifies a new symbol; the order of the tests matters. Indirect and warning win over whatever
// ordinary section the symbol has, and the undefined section is tested before the weak flag alone,
// so that a weak reference is not taken for a weak definition.
link_row row_of(zaf_link_params *params, zaf_file *file, const char *name, uint32_t flags, const zaf_sect *section) {
  if ((flags & ZAF_SYM_INDIRECT) || section == &zaf_ind_section) return ROW_INDIRECT;
  if (flags & ZAF_SYM_WARNING) return ROW_WARNING;
  if (flags & ZAF_SYM_CTOR) return ROW_SET;
  if (section == &zaf_und_section) return (flags & ZAF_SYM_WEAK) ? ROW_WEAK_UNDEF : ROW_UNDEF;
  if (flags & ZAF_SYM_WEAK) return ROW_WEAK_DEF;
  if (!(section->flags & ZAF_SECT_COMMON)) return ROW_DEF;
  // These names mark objects that hold only intermediate code for link-time optimisation. The
  // message does not stop the link here: the symbol goes on as a common.
  if (params->output_kind != ZAF_LINK_RELOCATABLE && name[0] == '_' && name[1] == '_' &&
      (strcmp(name + 2, "gnu_lto_slim") == 0 || strcmp(name + 2, "_gnu_lto_slim") == 0))
    _zaf_report_error("%pB: plugin needed to handle lto object", file);
  return ROW_COMMON;
}

// The section that holds a common of file given by a symbol in section.
zaf_sect *common_section_of(zaf_file *file, zaf_sect *section) {
  // The generic common section belongs to no particular input, so file gets a section named
  // COMMON. A common section owned by another file is mirrored by name, which keeps the storage in
  // the file the common is recorded for.
  zaf_sect *holder;
  if (section == &zaf_com_section)
    holder = zaf_get_or_make_section(file, "COMMON");
  else if (section->owner == file)
    holder = section;
  else
    holder = zaf_get_or_make_section(file, section->name);
  if (holder) holder->flags |= ZAF_SECT_ALLOC;
  return holder;
}

// Turns entry into a common of the given size in file. The info record lives in the table's
// memory. The entry is changed only after the record and the section are at hand, so on failure it
// keeps its earlier type.
bool make_common(zaf_link_symtab *table, zaf_link_sym *entry, zaf_file *file, zaf_sect *section, uint64_t size) {
  auto *info = static_cast<zaf_link_common_info *>(zaf_strhash_alloc(table, sizeof(zaf_link_common_info)));
  if (!info) return false;
  info->align_power = _zaf_link_common_align_power(size);
  info->section = common_section_of(file, section);
  if (!info->section) return false;
  entry->type = ZAF_LINK_ENTRY_COMMON;
  entry->u.common.common_info = info;
  entry->u.common.size = size;
  return true;
}

// A name of a global constructor or destructor list: after its leading
// underscores "GLOBAL_" and a kind letter between two equal characters.
// The kind letter, or 0.
char constructor_kind(const char *name) {
  // For example _GLOBAL_$I$foo gives 'I' and _GLOBAL_$D$foo gives 'D', with '$' as the repeated
  // character.
  if (name[0] != '_') return 0;
  while (*name == '_') name++;
  if (strncmp(name, "GLOBAL_", 7) != 0) return 0;
  const char *rest = name + 7;
  // The first two tests stop at a terminator, so rest[2] is read only when two characters precede
  // it.
  if (rest[0] == 0 || rest[1] == 0 || rest[2] != rest[0]) return 0;
  return (rest[1] == 'I' || rest[1] == 'D') ? rest[1] : 0;
}

// Points undef_next at the entry itself to note a reference to a name that needs no place on the
// list. on_undef_list is then true for it, which lets a later warning symbol see that the name has
// been used.
void mark_referenced(zaf_link_symtab *table, zaf_link_sym *entry) {
  if (!on_undef_list(table, entry)) entry->undef_next = entry;
}

// Makes entry a warning: a new entry takes its place in the table and links
// to it.  The new entry, or null.
zaf_link_sym *make_warning_entry(zaf_link_symtab *table, zaf_link_sym *entry, const char *text, bool copy) {
  // Made by the table's own constructor, so the new entry has the full size of this table's
  // entries even when they are larger than zaf_link_sym.
  auto *warning = static_cast<zaf_link_sym *>(table->make_entry(nullptr, table, entry->key));
  if (!warning) return nullptr;
  // Chain link, key and hash are taken over so that the new entry can stand in the old one's
  // place. The old entry lives on as the target of the link.
  warning->next = entry->next;
  warning->key = entry->key;
  warning->hash = entry->hash;
  warning->type = entry->type;
  warning->flags = entry->flags;
  warning->undef_next = entry->undef_next;
  warning->u.indirect.link = entry->u.indirect.link;
  warning->type = ZAF_LINK_ENTRY_WARNING;
  warning->u.indirect.link = entry;
  // Without copy the text is only pointed at and must last as long as the entry uses it.
  if (copy && text) {
    const size_t length = strlen(text) + 1;
    auto *held = static_cast<char *>(zaf_strhash_alloc(table, static_cast<uint32_t>(length)));
    if (!held) return nullptr;
    memcpy(held, text, length);
    text = held;
  }
  warning->u.indirect.text = text;
  zaf_hash_replace(table, entry, warning);
  return warning;
}

// Whether target's chain of indirect and warning links reaches entry.
bool chain_reaches(zaf_link_sym *target, const zaf_link_sym *entry) {
  for (zaf_link_sym *at = target; at; at = is_link_to_another(at) ? at->u.indirect.link : nullptr) {
    if (at == entry) return true;
  }
  return false;
}

}  // namespace

// Adds one symbol to the link: the row comes from the symbol, the column from the entry, and
// link_action picks the step. A definition over an undefined entry gives action 3, which defines
// it; over a defined one it gives 11, a report that leaves the first definition in place and does
// not make this return false. entry_slot may bring a known entry, which saves the lookup, and
// receives the resulting one.
bool _zaf_generic_link_add_one_symbol(zaf_link_params *params, zaf_file *file, const char *name, uint32_t flags,
                                      zaf_sect *section, uint64_t value, const char *text, bool copy,
                                      bool collect, zaf_link_sym **entry_slot) {
  zaf_link_symtab *table = params->symtab;
  if (!section) {
    ZAF_ASSERT(false);
    section = &zaf_und_section;
  }
  link_row row = row_of(params, file, name, flags, section);
  zaf_link_sym *target = nullptr;
  if (row == ROW_INDIRECT) {
    // For an indirect symbol, text is the name it leads to, and a null text fails here. Links are
    // not followed, so that the loop test further down sees the whole chain.
    target = zaf_link_sym_find_wrapped(file, params, text, true, copy, false);
    if (!target) return false;
  }

  zaf_link_sym *entry = entry_slot ? *entry_slot : nullptr;
  if (!entry) {
    // Only references are wrapped. A definition of foo must land on foo itself, or __real_foo
    // would have nothing to resolve to.
    if (row == ROW_UNDEF || row == ROW_WEAK_UNDEF)
      entry = zaf_link_sym_find_wrapped(file, params, name, true, copy, false);
    else
      entry = zaf_link_sym_find(table, name, true, copy, false);
    if (!entry) {
      if (entry_slot) *entry_slot = nullptr;
      return false;
    }
  }

  // Runs before the entry is changed, so the callback sees the state that this symbol meets. A
  // false result ends the add.
  if (params->notice_all || in_name_table(params->notice_names, name)) {
    if (!params->callbacks->notice(params, entry, target, file, section, value, flags)) return false;
  }
  if (entry_slot) *entry_slot = entry;

  const zaf_link_callbacks *cb = params->callbacks;
  // An action sets cycle to have the table consulted again with another entry or row. This is how
  // a symbol passes through warnings and indirections to the real entry.
  for (bool cycle = true; cycle;) {
    cycle = false;
    // An entry flagged to be treated as undefined uses column 1 whatever its type, so a definition
    // replaces it instead of being reported as a duplicate.
    const uint8_t column = (entry->flags & ZAF_LINK_SYM_TREAT_UNDEFINED) ? 1 : entry->type;
    if (column > ZAF_LINK_ENTRY_WARNING) ZAF_INTERNAL_ERROR();
    switch (link_action[row][column]) {
      case 1:
        entry->type = ZAF_LINK_ENTRY_UNDEFINED;
        entry->u.undef.undef_file = file;
        zaf_link_undef_list_add(table, entry);
        break;
      // A weak undefined entry stays off the undefined list. A strong reference that follows takes
      // action 1, which puts it there.
      case 2:
        entry->type = ZAF_LINK_ENTRY_WEAK_UNDEFINED;
        entry->u.undef.undef_file = file;
        break;
      // A definition meets a common: the conflict is reported while the entry is still a common,
      // then the definition takes the name.
      case 8:
        if (entry->type != ZAF_LINK_ENTRY_COMMON) ZAF_ASSERT(false);
        cb->multiple_common(params, entry, file, ZAF_LINK_SYM_DEFINED, 0);
        [[fallthrough]];
      case 3:
      case 4: {
        // A constructor list over a weak definition is passed on like any
        // other: the link goes on.
        entry->flags &= static_cast<uint8_t>(~0x30);
        // A weak definition gets here only over new and undefined entries; over a definition, a
        // common or an indirect entry the table gives action 9 and the earlier one stays. A strong
        // definition does replace a weak one.
        entry->type = row == ROW_WEAK_DEF ? ZAF_LINK_ENTRY_WEAK_DEFINED : ZAF_LINK_ENTRY_DEFINED;
        entry->u.def.section = section;
        entry->u.def.value = value;
        if (collect) {
          if (char kind = constructor_kind(name))
            cb->constructor(params, kind == 'I', name, file, section, value);
        }
        break;
      }
      case 5: {
        // A new name joins the undefined list although it is about to become a common, since an
        // archive member may still supply a definition for it.
        if (entry->type == ZAF_LINK_ENTRY_NEW) zaf_link_undef_list_add(table, entry);
        if (!make_common(table, entry, file, section, value)) return false;
        entry->flags &= static_cast<uint8_t>(~0x30);
        break;
      }
      case 6:
        mark_referenced(table, entry);
        break;
      // A common that comes after a definition is only reported; the definition keeps the name.
      case 7:
        cb->multiple_common(params, entry, file, ZAF_LINK_SYM_COMMON, value);
        break;
      case 9:
        break;
      case 10:
        if (entry->type != ZAF_LINK_ENTRY_COMMON) {
          ZAF_ASSERT(false);
          break;
        }
        // Reported before the update, so the callback can compare the old size in the entry with
        // the new one.
        cb->multiple_common(params, entry, file, ZAF_LINK_SYM_COMMON, value);
        // The larger common wins: size 4 met by size 16 becomes 16 with align_power 4, and the
        // section follows the larger one too. Equal or smaller sizes change nothing.
        if (value > entry->u.common.size) {
          zaf_link_common_info *info = entry->u.common.common_info;
          entry->u.common.size = value;
          info->align_power = _zaf_link_common_align_power(value);
          info->section = common_section_of(file, section);
          if (!info->section) return false;
        }
        break;
      case 11:
        cb->multiple_definition(params, entry, file, section, value);
        break;
      case 12:
        // The name is already indirect. Repeating the same target is accepted silently. If the
        // target is only weakly defined, the new symbol is applied to the target instead, where a
        // strong definition can replace it. Anything else is a duplicate.
        if (entry->u.indirect.link == target) break;
        if (entry->u.indirect.link->type == ZAF_LINK_ENTRY_WEAK_DEFINED) {
          entry = entry->u.indirect.link;
          cycle = true;
          break;
        }
        cb->multiple_definition(params, entry, file, section, value);
        break;
      case 14:
        if (entry->type != ZAF_LINK_ENTRY_COMMON) ZAF_ASSERT(false);
        cb->multiple_common(params, entry, file, ZAF_LINK_SYM_INDIRECT, 0);
        [[fallthrough]];
      case 13: {
        // Suppose a leads to b and b is now to lead to a: the chain from a reaches b, so the
        // symbol is refused before the entry is changed. Following such a chain would never end.
        if (chain_reaches(target, entry)) {
          _zaf_report_error("%pB: indirect symbol `%s' to `%s' is a loop", file, name, text);
          zaf_set_error(ZAF_E_INVALID_OPERATION);
          return false;
        }
        // A target that nothing has named yet counts as referenced by this file, so that archives
        // are searched for it.
        if (target->type == ZAF_LINK_ENTRY_NEW) {
          target->type = ZAF_LINK_ENTRY_UNDEFINED;
          target->u.undef.undef_file = file;
          zaf_link_undef_list_add(table, target);
        }
        const bool was_new = entry->type == ZAF_LINK_ENTRY_NEW;
        entry->type = ZAF_LINK_ENTRY_INDIRECT;
        entry->u.indirect.link = target;
        // An entry that already existed hands its references on: as ROW_UNDEF it goes round again,
        // meets the now indirect entry with action 19 and applies an undefined reference to the
        // target.
        if (!was_new) {
          row = ROW_UNDEF;
          cycle = true;
        }
        break;
      }
      // Set elements are passed to the callback and the entry keeps its type. That is why
      // add_object_symbols may find the entry of a constructor symbol still new.
      case 15:
        cb->add_to_set(params, entry, ZAF_RELOC_CTOR, file, section, value);
        break;
      case 17:
        // A reference made before the warning symbol arrived did not meet the warning, so the
        // message is given now and no warning entry is made. Otherwise the warning is stored for a
        // later reference.
        if ((!params->note_non_plugin_refs && on_undef_list(table, entry)) ||
            (entry->flags & (ZAF_LINK_SYM_REFERENCED | ZAF_LINK_SYM_REFERENCED_NON_IR))) {
          zaf_file *owner = zaf_link_sym_owner_file(entry);
          cb->warning(params, text, entry->key, owner, nullptr, 0);
          if (params->gc_sections)
            cb->info_message(
                "%P: %pB: note: the message above does not take linker garbage collection into account\n",
                owner);
          break;
        }
        [[fallthrough]];
      case 16: {
        zaf_link_sym *warning = make_warning_entry(table, entry, text, copy);
        if (!warning) return false;
        // The caller gets the warning entry, as that one now represents the name in the table.
        if (entry_slot) *entry_slot = warning;
        break;
      }
      // A reference or common on an indirect name marks that name, then is applied to its target
      // with the same row.
      case 19:
        mark_referenced(table, entry);
        entry = entry->u.indirect.link;
        cycle = true;
        break;
      case 20:
        // Clearing the text makes the warning appear once. A plugin object's reference does not
        // use it up, leaving it for a file of another kind.
        if (entry->u.indirect.text && !(file->flags & ZAF_FILE_PLUGIN_OBJECT)) {
          cb->warning(params, entry->u.indirect.text, entry->key, file, nullptr, 0);
          entry->u.indirect.text = nullptr;
        }
        [[fallthrough]];
      // Reached directly, this passes definitions and set elements to the entry behind without
      // giving the warning.
      case 18:
        entry = entry->u.indirect.link;
        cycle = true;
        break;
      default:
        ZAF_INTERNAL_ERROR();
    }
  }
  return true;
}

// ---- Adding an input's symbols -------------------------------------------------------------------

namespace {

// Other symbols, such as plain locals, stay out of the hash table. Undefined, common and indirect
// symbols are recognised by their section even without a flag, so section must not be null.
bool takes_part_in_link(const zaf_sym *symbol) {
  return (symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_CTOR | ZAF_SYM_WARNING | ZAF_SYM_INDIRECT)) ||
         symbol->section == &zaf_und_section || (symbol->section->flags & ZAF_SECT_COMMON) ||
         symbol->section == &zaf_ind_section;
}

bool is_undefined_symbol(const zaf_sym *symbol) { return symbol->section == &zaf_und_section; }
bool is_common_symbol(const zaf_sym *symbol) { return (symbol->section->flags & ZAF_SECT_COMMON) != 0; }

// Feeds an object's symbols to _zaf_generic_link_add_one_symbol and keeps in symbol->client the
// entry each one reached, which entry_of_symbol reads back in the final link.
bool add_object_symbols(zaf_file *file, zaf_link_params *params) {
  if (!zaf_link_load_input_syms(file)) return false;
  zaf_sym **symbols = file->symbols;
  const uint32_t count = file->symbol_count;
  for (uint32_t i = 0; i < count; i++) {
    zaf_sym *symbol = symbols[i];
    if (!takes_part_in_link(symbol)) continue;
    const char *name = symbol->name;
    // An indirect or warning symbol uses up the symbol after it as well. For an indirect one at
    // the very end there is no target name: text stays null and the add below fails.
    const char *text = nullptr;
    if ((symbol->flags & ZAF_SYM_INDIRECT) || symbol->section == &zaf_ind_section) {
      // The next symbol names the target.
      if (i + 1 < count) text = symbols[++i]->name;
    } else if ((symbol->flags & ZAF_SYM_WARNING) && i + 1 < count) {
      // The next symbol is the one warned about; this one's name is the text.
      text = name;
      name = symbols[++i]->name;
    }
    zaf_link_sym *entry = nullptr;
    if (!_zaf_generic_link_add_one_symbol(params, file, name, symbol->flags, symbol->section, symbol->value, text,
                                          false, true, &entry))
      return false;
    // A constructor symbol that only went into a set has a new entry. With client 0,
    // entry_of_symbol gives null for it, and the final link treats it as an ordinary input symbol
    // without a resolution.
    if ((symbol->flags & ZAF_SYM_CTOR) && (!entry || entry->type == ZAF_LINK_ENTRY_NEW)) {
      symbol->client = 0;
      continue;
    }
    // Only a table of kind 0 has zaf_generic_link_sym entries, and a symbol of another target is
    // not used to stand for the output's.
    if (entry && file->target == params->output->target && params->symtab->kind == 0) {
      auto *generic = static_cast<zaf_generic_link_sym *>(entry);
      // Chooses the input symbol that represents the name: the first one seen, then a definition
      // over anything, and a common only over an undefined one. A later reference does not
      // displace it.
      if (!generic->symbol ||
          (!is_undefined_symbol(symbol) && (!is_common_symbol(symbol) || is_undefined_symbol(generic->symbol)))) {
        generic->symbol = symbol;
        if (is_common_symbol(symbol)) symbol->flags |= ZAF_SYM_WAS_COMMON;
      }
    }
    symbol->client = reinterpret_cast<uintptr_t>(entry);
  }
  return true;
}

}  // namespace

// An archive is not added whole: its members are offered through the symbol map and come in only
// when needed.
bool _zaf_generic_link_add_syms(zaf_file *file, zaf_link_params *params) {
  switch (file->format) {
    case ZAF_FORMAT_OBJECT:
      return add_object_symbols(file, params);
    case ZAF_FORMAT_ARCHIVE:
      return zaf_link_walk_archive(file, params, _zaf_generic_archive_member_check);
    default:
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      return false;
  }
}

// ---- Archives ------------------------------------------------------------------------------------

bool zaf_link_walk_archive(zaf_file *archive, zaf_link_params *params, zaf_member_check_fn check) {
  // Without a symbol map an archive is accepted only when it has no members, which asking for the
  // first member tells.
  if (!archive->has_symbol_map) {
    if (!archive->target->next_member(archive, nullptr) && zaf_last_error() == ZAF_E_NO_MORE_MEMBERS) return true;
    zaf_set_error(ZAF_E_NO_ARCHIVE_INDEX);
    return false;
  }
  auto *state = static_cast<zaf_archive_state *>(archive->format_data);
  if (!_zaf_archive_load_map(archive)) return false;
  const uint64_t count = state ? state->symbol_count : 0;
  if (count == 0) return true;
  // One byte per map symbol, set to 1 once the symbol needs no further look. It spans all passes,
  // so a member added in one pass is not offered again in the next.
  std::unique_ptr<uint8_t[], decltype(&free)> included(static_cast<uint8_t *>(zaf_heap_alloc_zeroed(count)), free);
  if (!included) return false;
  zaf_link_symtab *table = params->symtab;
  // A member can need a name that an earlier part of the map defines. If the last map symbol
  // brings in a member that needs foo from the first one, the undefined tail moves and another
  // pass finds foo.
  for (bool again = true; again;) {
    again = false;
    zaf_file *member = nullptr;
    uint64_t member_position = 0;
    bool have_member = false;
    bool have_included = false;
    uint64_t included_position = 0;
    for (uint64_t i = 0; i < count; i++) {
      if (included[i]) continue;
      const zaf_archive_symbol &symbol = state->symbols[i];
      // Covers the map symbols that follow in the run of the member just added; those before it
      // were marked when it was added.
      if (have_included && symbol.position == included_position) {
        included[i] = 1;
        continue;
      }
      zaf_link_sym *entry = zaf_link_sym_find(table, symbol.name, false, false, true);
      // With an import name set, __imp_foo in the map also serves an entry for plain foo; 6 is the
      // length of the prefix.
      if (!entry && params->import_name && strncmp(symbol.name, "__imp_", 6) == 0)
        entry = zaf_link_sym_find(table, symbol.name + 6, false, false, true);
      if (!entry) continue;
      // A name that is neither undefined nor common is marked as settled. A weak undefined one
      // does not pull in a member either, but stays unmarked because a strong reference may still
      // turn up.
      if (entry->type != ZAF_LINK_ENTRY_UNDEFINED && entry->type != ZAF_LINK_ENTRY_COMMON) {
        if (entry->type != ZAF_LINK_ENTRY_WEAK_UNDEFINED) included[i] = 1;
        continue;
      }
      // Neighbouring map symbols can belong to one member, so the opened member is kept until the
      // position changes.
      if (!have_member || member_position != symbol.position) {
        member = _zaf_archive_member_at(archive, symbol.position, params);
        if (!member || !zaf_identify_format(member, ZAF_FORMAT_OBJECT)) return false;
        member_position = symbol.position;
        have_member = true;
      }
      // Noted before the check, since the check itself adds the member's symbols and may move the
      // tail.
      zaf_link_sym *tail = table->undef_tail;
      bool needed = false;
      if (!check(member, params, entry, symbol.name, &needed)) return false;
      if (!needed) continue;
      // Every map symbol of the member, this one and those before it.
      for (uint64_t j = i + 1; j-- > 0 && state->symbols[j].position == symbol.position;) included[j] = 1;
      have_included = true;
      included_position = symbol.position;
      if (table->undef_tail != tail) again = true;
    }
  }
  return true;
}

bool _zaf_generic_archive_member_check(zaf_file *member, zaf_link_params *params, zaf_link_sym *, const char *,
                                       bool *needed) {
  *needed = false;
  // The first symbol that meets an undefined or common entry in need of the member settles the
  // matter, and all symbols of the member are then added at once. A false result means an error;
  // an unwanted member is reported through needed.
  if (!zaf_link_load_input_syms(member)) return false;
  zaf_link_symtab *table = params->symtab;
  for (uint32_t i = 0; i < member->symbol_count; i++) {
    zaf_sym *symbol = member->symbols[i];
    const bool common = is_common_symbol(symbol);
    if (!common && !(symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_INDIRECT))) continue;
    zaf_link_sym *entry = zaf_link_sym_find(table, symbol->name, false, false, true);
    if (!entry || (entry->type != ZAF_LINK_ENTRY_UNDEFINED && entry->type != ZAF_LINK_ENTRY_COMMON)) continue;
    if (common) {
      // A common definition does not pull the member in: it sizes the common.
      const uint64_t size = symbol->value + symbol->section->vma;
      if (entry->type == ZAF_LINK_ENTRY_UNDEFINED) {
        // The common is recorded for the file that made the reference, as the member stays out. An
        // entry without a referring file has nowhere to keep it, so the code goes on and pulls the
        // member in.
        zaf_file *referrer = entry->u.undef.undef_file;
        if (referrer) {
          if (!make_common(table, entry, referrer, symbol->section, size)) return false;
          continue;
        }
      } else {
        // Commons of one name share their storage, which has to fit the largest of them.
        if (size > entry->u.common.size) entry->u.common.size = size;
        continue;
      }
    }
    zaf_file *substitute = member;
    // The callback may refuse, or put another file into substitute, whose symbols are then added
    // in place of the member's.
    if (!params->callbacks->add_archive_member(params, member, symbol->name, &substitute)) return false;
    *needed = true;
    return substitute->target->add_link_symbols(substitute, params);
  }
  return true;
}

// ---- Link orders -----------------------------------------------------------------------------------

zaf_link_order *zaf_link_order_append(zaf_file *output, zaf_sect *section) {
  auto *order = static_cast<zaf_link_order *>(zaf_pool_alloc(output, sizeof(zaf_link_order)));
  if (!order) return nullptr;
  // Zeroing gives the order a null next, which ends the list; the caller fills in the kind and the
  // rest.
  memset(order, 0, sizeof *order);
  if (section->last_link_order)
    section->last_link_order->next = order;
  else
    section->link_orders = order;
  section->last_link_order = order;
  return order;
}

// Counts only orders that are relocations themselves. Those inside copied input sections are not
// included; prepare_output_relocs adds them up separately.
uint32_t zaf_link_order_count_relocs(zaf_link_order *first) {
  uint32_t count = 0;
  for (zaf_link_order *order = first; order; order = order->next) {
    if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC || order->kind == ZAF_LINK_ORDER_SYMBOL_RELOC) count++;
  }
  return count;
}

namespace {

bool is_relocatable_link(const zaf_link_params *params) { return params->output_kind == ZAF_LINK_RELOCATABLE; }

// The entry that a symbol of a link input resolves through: the one it
// remembers, else looked up; none for a constructor symbol without one.
// A warning entry stands for its real entry.
zaf_link_sym *entry_of_symbol(zaf_link_params *params, zaf_file *input, zaf_sym *symbol) {
  auto *entry = reinterpret_cast<zaf_link_sym *>(static_cast<uintptr_t>(symbol->client));
  if (!entry) {
    if (symbol->flags & ZAF_SYM_CTOR) return nullptr;
    // An undefined symbol is a reference and has to be looked up the way it was entered, with
    // wrapping, so that foo leads to __wrap_foo here as well.
    if (symbol->section == &zaf_und_section)
      entry = zaf_link_sym_find_wrapped(input, params, symbol->name, false, false, true);
    else
      entry = zaf_link_sym_find(params->symtab, symbol->name, false, false, true);
  }
  while (entry && entry->type == ZAF_LINK_ENTRY_WARNING) entry = entry->u.indirect.link;
  return entry;
}

// Whether section is in the output's list of sections.
bool section_listed(const zaf_file *output, const zaf_sect *section) {
  // A section taken out of the list can still have its old prev, but that neighbour's next no
  // longer leads back to it. A section without a prev must be the head of the list.
  return section->prev ? section->prev->next == section : output->sections == section;
}

}  // namespace

// Carries out an order that copies an input section: gets its relocated contents and writes them
// at the order's offset. The input section must already be assigned to section, with the offset
// and size the order has. generic_link says that the input's symbols carry their resolved values
// already.
bool zaf_link_copy_section_contents(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                    zaf_link_order *order, bool generic_link) {
  zaf_sect *input_section = order->u.indirect.section;
  ZAF_ASSERT(section->flags & ZAF_SECT_CONTENTS);
  if (input_section->size == 0) return true;
  ZAF_ASSERT(input_section->output_section == section);
  ZAF_ASSERT(input_section->output_offset == order->offset);
  ZAF_ASSERT(input_section->size == order->size);
  zaf_file *input = input_section->owner;
  // A relocatable link has to keep the relocations. Without an array to receive them they would be
  // lost, so the copy is refused.
  if (is_relocatable_link(params) && input_section->reloc_count > 0 && !section->out_relocations) {
    _zaf_report_error("attempt to do relocatable link with %s input and %s output", input->target->target_name,
                      output->target->target_name);
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  // Relocating works with the input's symbols, so a caller outside the generic final link needs
  // them filled from the hash table first. The generic link did this while it wrote the symbols.
  if (!generic_link) {
    if (!zaf_link_load_input_syms(input)) return false;
    for (uint32_t i = 0; i < input->symbol_count; i++) {
      zaf_sym *symbol = input->symbols[i];
      if (!takes_part_in_link(symbol)) continue;
      if (zaf_link_sym *entry = entry_of_symbol(params, input, symbol)) set_symbol_from_hash(symbol, entry);
    }
  }
  unsigned char *contents;
  unsigned char *made = nullptr;
  // The bytes of a group section come from section->contents and not from the input, unless the
  // linker made the section. The write of length 0 starts the output before those contents are
  // read.
  if ((section->flags & (ZAF_SECT_GROUP | ZAF_SECT_LINKER_MADE)) == ZAF_SECT_GROUP) {
    if (!output->output_started) {
      static const unsigned char nothing = 0;
      if (!zaf_section_write_contents(output, section, &nothing, 0, 0)) return false;
    }
    contents = section->contents;
    if (!contents) {
      ZAF_ASSERT(false);
      return false;
    }
    ZAF_ASSERT(input_section->output_offset == 0);
  } else {
    made = zaf_fetch_relocated_contents(output, params, order, nullptr, is_relocatable_link(params),
                                        input->symbols);
    if (!made) return false;
    contents = made;
  }
  // The order's offset counts address units while the write wants octets: offset 6 with 2 octets
  // per unit is written at 12.
  const uint64_t octets = zaf_addr_unit_octets(output, section);
  bool ok = zaf_section_write_contents(output, section, contents, order->offset * octets, input_section->size);
  // made is null on the group path, whose contents belong to the section, so only a fetched buffer
  // is freed.
  free(made);
  return ok;
}

// Turns a relocation order into an output relocation. Symbols must be written and out_relocations
// allocated before, because the new entry points at a symbol slot and takes the next free place in
// the array.
bool _zaf_generic_reloc_link_order(zaf_file *output, zaf_link_params *params, zaf_sect *section,
                                   zaf_link_order *order) {
  if (!is_relocatable_link(params)) ZAF_INTERNAL_ERROR();
  if (!section->out_relocations) ZAF_INTERNAL_ERROR();
  auto *entry = static_cast<zaf_reloc_entry *>(zaf_pool_alloc(output, sizeof(zaf_reloc_entry)));
  if (!entry) return false;
  memset(entry, 0, sizeof *entry);
  zaf_link_order_reloc *reloc = order->u.reloc;
  entry->offset = order->offset;
  entry->desc = zaf_reloc_desc_for_code(output, reloc->code);
  if (!entry->desc) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  const char *name;
  if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC) {
    entry->sym_slot = &reloc->target.section->symbol;
    name = reloc->target.section->name;
  } else {
    name = reloc->target.name;
    auto *found = static_cast<zaf_generic_link_sym *>(
        zaf_link_sym_find_wrapped(output, params, name, false, false, true));
    // Both an entry and its written mark are required, one reason why the final link handles
    // symbols before link orders.
    if (!found || !found->written) {
      params->callbacks->unattached_reloc(params, name, nullptr, nullptr, 0);
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    entry->sym_slot = &found->symbol;
  }
  // Such a relocation keeps its addend in the section's bytes. The field is built in a zeroed
  // buffer and written at the relocation's place, and the entry's own addend becomes 0 so that it
  // is not counted twice.
  if (entry->desc->addend_in_field) {
    const uint32_t size = entry->desc->field_bytes;
    auto *buffer = static_cast<unsigned char *>(zaf_heap_alloc_zeroed(size ? size : 1));
    if (!buffer) return false;
    zaf_reloc_status status = _zaf_relocate_contents(entry->desc, output, static_cast<uint64_t>(reloc->addend),
                                                     buffer);
    // An overflow is reported and the link goes on with the field as it is; any other failure is
    // an internal error.
    if (status == ZAF_RELOC_ST_OVERFLOW) {
      params->callbacks->reloc_overflow(params, nullptr, name, entry->desc->name, reloc->addend, nullptr,
                                        nullptr, 0);
    } else if (status != ZAF_RELOC_ST_OK) {
      free(buffer);
      ZAF_INTERNAL_ERROR();
    }
    const uint64_t octets = zaf_addr_unit_octets(output, section);
    bool ok = zaf_section_write_contents(output, section, buffer, order->offset * octets, size);
    free(buffer);
    if (!ok) return false;
    entry->addend = 0;
  } else {
    entry->addend = reloc->addend;
  }
  // reloc_count doubles as the next free index. prepare_output_relocs set it to 0 and made room
  // according to the link orders.
  section->out_relocations[section->reloc_count++] = entry;
  return true;
}

// Handles input copies and data fills. A relocation order is an internal error here, as
// _zaf_generic_write_link_output sends those to _zaf_generic_reloc_link_order.
bool _zaf_default_link_order(zaf_file *output, zaf_link_params *params, zaf_sect *section, zaf_link_order *order) {
  switch (order->kind) {
    case ZAF_LINK_ORDER_INDIRECT:
      return zaf_link_copy_section_contents(output, params, section, order, false);
    case ZAF_LINK_ORDER_DATA:
      break;
    default:
      ZAF_INTERNAL_ERROR();
  }
  ZAF_ASSERT(section->flags & ZAF_SECT_CONTENTS);
  const uint64_t size = order->size;
  if (size == 0) return true;
  const unsigned char *fill = order->u.data.fill;
  uint64_t fill_size = order->u.data.fill_size;
  unsigned char *made = nullptr;
  // Three cases: without a pattern the architecture makes the filler, told whether the section
  // holds code; a pattern shorter than the area is repeated; of one at least as long, the first
  // size bytes are written directly.
  if (fill_size == 0) {
    made = static_cast<unsigned char *>(
        output->arch->make_fill(size, params->big_endian, (section->flags & ZAF_SECT_CODE) != 0));
    if (!made) return false;
    fill = made;
    fill_size = size;
  } else if (fill_size < size) {
    made = static_cast<unsigned char *>(zaf_heap_alloc(size));
    if (!made) return false;
    if (fill_size == 1) {
      memset(made, fill[0], size);
    } else {
      // Size 10 with a pattern of 4 copies at 0 and at 4, then the remaining 2 bytes at 8. When
      // size is a multiple of the pattern, the last copy has length 0.
      uint64_t at = 0;
      for (; size - at >= fill_size; at += fill_size) memcpy(made + at, fill, fill_size);
      memcpy(made + at, fill, size - at);
    }
    fill = made;
  }
  const uint64_t octets = zaf_addr_unit_octets(output, section);
  bool ok = zaf_section_write_contents(output, section, fill, order->offset * octets, size);
  free(made);
  return ok;
}

bool _zaf_generic_no_split_section(zaf_file *, zaf_sect *) { return false; }

// ---- The generic final link ------------------------------------------------------------------------

bool zaf_link_output_symbol_push(zaf_file *output, size_t *capacity, zaf_sym *symbol) {
  // For a format without symbols the push succeeds and stores nothing, so callers need no test of
  // their own.
  if (!(output->target->valid_object_flags & ZAF_FILE_SYMBOLS)) return true;
  if (output->symbol_count >= *capacity) {
    // The capacity goes 124, 248, 496 and so on, which keeps the copying small against the number
    // of symbols.
    const size_t grown = *capacity == 0 ? 124 : *capacity * 2;
    // In the output's memory, which closing it frees.
    auto *array = static_cast<zaf_sym **>(zaf_pool_alloc(output, grown * sizeof(zaf_sym *)));
    if (!array) return false;
    if (output->symbol_count) memcpy(array, output->symbols, output->symbol_count * sizeof(zaf_sym *));
    output->symbols = array;
    *capacity = grown;
  }
  output->symbols[output->symbol_count] = symbol;
  // A null symbol is stored as the end mark without being counted. It passes the capacity test
  // like any other, so there is a slot for it.
  if (symbol) output->symbol_count++;
  return true;
}

namespace {

// A strip value of 3 drops every name, and 2 drops those outside keep_names, which is all of them
// when that table is null. Other values drop nothing here.
bool keep_table_strips(const zaf_link_params *params, const char *name) {
  return params->strip == 3 || (params->strip == 2 && !in_name_table(params->keep_names, name));
}

// Gives an input symbol the resolution of its entry before it is output.
void take_resolution(zaf_sym *symbol, zaf_link_sym *entry) {
  // An indirect entry stands for the end of its chain.
  while (is_link_to_another(entry)) entry = entry->u.indirect.link;
  // Flags are both set and cleared, because the symbol may come from an input where the name was
  // weak or a constructor while the winning definition is not. An undefined entry leaves the
  // symbol untouched.
  switch (entry->type) {
    case ZAF_LINK_ENTRY_UNDEFINED:
      break;
    case ZAF_LINK_ENTRY_WEAK_UNDEFINED:
      symbol->flags |= ZAF_SYM_WEAK;
      break;
    case ZAF_LINK_ENTRY_DEFINED:
      symbol->flags |= ZAF_SYM_GLOBAL;
      symbol->flags &= ~(ZAF_SYM_WEAK | ZAF_SYM_CTOR);
      symbol->value = entry->u.def.value;
      symbol->section = entry->u.def.section;
      break;
    case ZAF_LINK_ENTRY_WEAK_DEFINED:
      symbol->flags |= ZAF_SYM_WEAK;
      symbol->flags &= ~ZAF_SYM_CTOR;
      symbol->value = entry->u.def.value;
      symbol->section = entry->u.def.section;
      break;
    case ZAF_LINK_ENTRY_COMMON:
      symbol->flags |= ZAF_SYM_GLOBAL;
      symbol->value = entry->u.common.size;
      // Only an undefined symbol is expected to turn into a common here, and it gets the generic
      // common section. One already in a common section keeps its own.
      if (!(symbol->section->flags & ZAF_SECT_COMMON)) {
        ZAF_ASSERT(symbol->section == &zaf_und_section);
        symbol->section = &zaf_com_section;
      }
      break;
    default:
      _zaf_internal_abort("linker", __LINE__, "_zaf_generic_link_output_symbols");
  }
}

// Whether an input symbol goes to the output symbol table at its place.
bool output_in_place(zaf_link_params *params, zaf_file *input, const zaf_sym *symbol) {
  // The first rule that applies decides. The keep flag thus overrides stripping and the section
  // and discard rules, but not the test for global symbols, which comes before it.
  const uint32_t flags = symbol->flags;
  if (!(flags & ZAF_SYM_KEEP) && keep_table_strips(params, symbol->name)) return false;
  // Global symbols normally wait for the walk over the hash table, which writes a name once. Only
  // one flagged for output in place and owned by this input goes out now.
  if (flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_UNIQUE))
    return symbol->owner == input && (flags & ZAF_SYM_EMIT_IN_PLACE);
  if (flags & ZAF_SYM_KEEP) return true;
  if (symbol->section == &zaf_ind_section) return false;
  if (flags & ZAF_SYM_DEBUG) return params->strip == 0;
  if (symbol->section == &zaf_und_section || (symbol->section->flags & ZAF_SECT_COMMON)) return false;
  if (flags & ZAF_SYM_LOCAL) {
    if (flags & ZAF_SYM_WARNING) return false;
    // 3 discards all locals and 1 none. 0 discards local labels only in mergeable sections of a
    // link that is not relocatable; other values discard local labels wherever they are.
    switch (params->discard) {
      case 3: return false;
      case 1: return true;
      case 0:
        if (is_relocatable_link(params) || !(symbol->section->flags & ZAF_SECT_MERGE)) return true;
        [[fallthrough]];
      default: return !zaf_symbol_is_local_label(input, symbol);
    }
  }
  if (flags & ZAF_SYM_CTOR) return params->strip != 3;
  // Anything else (a plugin's placeholder, or a binding that no rule
  // knows) stays out.
  return false;
}

// First stage of the output symbol table: resolves the symbols of one input and writes those that
// belong at their place. Names with an entry that are left out here may still be written by
// output_entry.
bool output_input_symbols(zaf_file *output, zaf_link_params *params, zaf_file *input, size_t *capacity) {
  const bool same_vector = input->target == output->target && params->symtab->kind == 0;
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    zaf_sym *symbol = input->symbols[i];
    zaf_link_sym *entry = takes_part_in_link(symbol) ? entry_of_symbol(params, input, symbol) : nullptr;
    if (entry) {
      auto *generic = static_cast<zaf_generic_link_sym *>(entry);
      // Inputs of the output's own target share the one symbol that represents the name. It also
      // replaces the input's own pointer, so later readers of input->symbols, such as relocation
      // reading, see the same symbol.
      if (same_vector && generic->symbol) {
        symbol = generic->symbol;
        input->symbols[i] = symbol;
      }
      if (entry->type == ZAF_LINK_ENTRY_NEW) _zaf_internal_abort("linker", __LINE__, "_zaf_generic_link_output_symbols");
      take_resolution(symbol, entry);
    }
    bool output_it = output_in_place(params, input, symbol);
    // A symbol is dropped when its section has no place in the output or its output section is no
    // longer listed. Absolute symbols have no such place and are exempt.
    if (output_it && symbol->section != &zaf_abs_section &&
        (!symbol->section->output_section || !section_listed(output, symbol->section->output_section)))
      output_it = false;
    if (output_it) {
      if (!zaf_link_output_symbol_push(output, capacity, symbol)) return false;
      // Keeps output_entry from writing the name a second time.
      if (entry && params->symtab->kind == 0) static_cast<zaf_generic_link_sym *>(entry)->written = 1;
    }
  }
  return true;
}

// ok carries a failure out of the walk, which has no result of its own.
struct entry_output_state {
  zaf_file *output;
  zaf_link_params *params;
  size_t *capacity;
  bool ok;
};

// Second stage of the output symbol table: writes the names that no input wrote at its place,
// ordinary globals above all. A failure is recorded in ok as well as returned.
bool output_entry(zaf_link_sym *entry, void *data) {
  auto *state = static_cast<entry_output_state *>(data);
  // The entries of an ELF table carry no output symbol or mark: the walk
  // gives each a fresh symbol, leaving out the definitions that no output
  // section receives (those of shared libraries and of the sections the
  // link made for dynamic linking).
  auto *generic = state->params->symtab->kind == 0 ? static_cast<zaf_generic_link_sym *>(entry) : nullptr;
  if (generic && generic->written) return true;
  if (generic) generic->written = 1;
  if (!generic && (entry->type == ZAF_LINK_ENTRY_DEFINED || entry->type == ZAF_LINK_ENTRY_WEAK_DEFINED) &&
      entry->u.def.section && entry->u.def.section->owner && !entry->u.def.section->output_section)
    return true;
  if (keep_table_strips(state->params, entry->key)) return true;
  zaf_sym *symbol = generic ? generic->symbol : nullptr;
  // No input symbol represents the name, so the output's target makes a fresh one, and
  // set_symbol_from_hash fills in its section and value.
  if (!symbol) {
    symbol = state->output->target->new_symbol(state->output);
    if (!symbol) return state->ok = false;
    symbol->name = entry->key;
    symbol->flags = 0;
  }
  set_symbol_from_hash(symbol, entry);
  symbol->flags |= ZAF_SYM_GLOBAL;
  if (!zaf_link_output_symbol_push(state->output, state->capacity, symbol)) return state->ok = false;
  return true;
}

// Output relocation arrays of a relocatable link, sized by the link orders.
// An output format that cannot hold relocations gets none, so that an input
// section's relocations are refused when it is copied, not dropped; a
// relocation order is refused here.
bool prepare_output_relocs(zaf_file *output) {
  const bool holds_relocs = (output->target->valid_object_flags & ZAF_FILE_RELOCS) != 0;
  for (zaf_sect *section = output->sections; section; section = section->next) {
    uint64_t count = 0;
    for (zaf_link_order *order = section->link_orders; order; order = order->next) {
      if (order->kind == ZAF_LINK_ORDER_SECTION_RELOC || order->kind == ZAF_LINK_ORDER_SYMBOL_RELOC) {
        if (!holds_relocs) {
          _zaf_report_error("%pB: %s output cannot hold relocations", output, output->target->target_name);
          zaf_set_error(ZAF_E_WRONG_FORMAT);
          return false;
        }
        count++;
      } else if (order->kind == ZAF_LINK_ORDER_INDIRECT && holds_relocs) {
        zaf_sect *input_section = order->u.indirect.section;
        zaf_file *input = input_section->owner;
        long bytes = zaf_reloc_storage_bound(input, input_section);
        if (bytes < 0) return false;
        if (bytes == 0) continue;
        // The relocations are read for their number and freed at once. Reading them here also
        // brings out a damaged input before section contents are written.
        auto *relocs = static_cast<zaf_reloc_entry **>(zaf_heap_alloc(static_cast<size_t>(bytes)));
        if (!relocs) return false;
        long read = zaf_read_section_relocs(input, input_section, relocs, input->symbols);
        free(relocs);
        if (read < 0) return false;
        ZAF_ASSERT(static_cast<uint64_t>(read) == input_section->reloc_count);
        count += static_cast<uint64_t>(read);
      }
    }
    if (count == 0) continue;
    // Keeps the multiplication in the allocation below from wrapping.
    if (count > SIZE_MAX / sizeof(zaf_reloc_entry *)) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return false;
    }
    auto *array = static_cast<zaf_reloc_entry **>(zaf_pool_alloc(output, count * sizeof(zaf_reloc_entry *)));
    if (!array) return false;
    section->out_relocations = array;
    section->flags |= ZAF_SECT_RELOC;
    // Set back to 0 because from now on it is the index of the next free place in the array.
    section->reloc_count = 0;
  }
  return true;
}

}  // namespace

// The generic final link. The order matters: input symbols, then the names left in the hash table,
// then the end mark, and only then relocation arrays and link orders, which use resolved and
// written symbols. A failure ends it at once and leaves the output partly built.
bool _zaf_generic_write_link_output(zaf_file *output, zaf_link_params *params) {
  size_t capacity = 0;
  output->symbols = nullptr;
  output->symbol_count = 0;
  for (zaf_sect *section = output->sections; section; section = section->next) {
    for (zaf_link_order *order = section->link_orders; order; order = order->next) {
      if (order->kind == ZAF_LINK_ORDER_INDIRECT) order->u.indirect.section->linker_mark = 1;
    }
  }
  for (zaf_file *input = params->first_input; input; input = input->link_next) {
    if (!zaf_link_load_input_syms(input)) return false;
    // When a section is set for them, an input gets one file symbol, ahead of its other symbols
    // and tied to its first section that goes there. An input that adds nothing to that section
    // gets none.
    if (params->file_symbols_section) {
      for (zaf_sect *section = input->sections; section; section = section->next) {
        if (section->output_section != params->file_symbols_section) continue;
        zaf_sym *symbol = input->target->new_symbol(input);
        if (!symbol) return false;
        symbol->flags = ZAF_SYM_LOCAL | ZAF_SYM_FILE;
        symbol->name = input->path;
        symbol->section = section;
        symbol->value = 0;
        if (!zaf_link_output_symbol_push(output, &capacity, symbol)) return false;
        break;
      }
    }
    if (!output_input_symbols(output, params, input, &capacity)) return false;
  }
  entry_output_state state{output, params, &capacity, true};
  zaf_link_symtab_walk(params->symtab, output_entry, &state);
  if (!state.ok) return false;
  // The end mark goes in last, since a later push would overwrite it.
  if (!zaf_link_output_symbol_push(output, &capacity, nullptr)) return false;
  // Comes after symbol loading, because counting relocations reads input->symbols, and before the
  // orders that fill the arrays.
  if (is_relocatable_link(params) && !prepare_output_relocs(output)) return false;
  for (zaf_sect *section = output->sections; section; section = section->next) {
    for (zaf_link_order *order = section->link_orders; order; order = order->next) {
      bool ok;
      switch (order->kind) {
        case ZAF_LINK_ORDER_INDIRECT:
          ok = zaf_link_copy_section_contents(output, params, section, order, true);
          break;
        case ZAF_LINK_ORDER_SECTION_RELOC:
        case ZAF_LINK_ORDER_SYMBOL_RELOC:
          ok = _zaf_generic_reloc_link_order(output, params, section, order);
          break;
        default:
          ok = _zaf_default_link_order(output, params, section, order);
          break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// ---- Already-linked sections -------------------------------------------------------------------------

namespace {

// Shared by every link in the process. zaf_linked_groups_init has to run before the functions
// below use it.
zaf_strhash linked_groups;

}  // namespace

zaf_strhash_entry *zaf_linked_group_new(zaf_strhash_entry *, zaf_strhash *table, const char *key) {
  // Always a fresh entry, whatever the caller passes.
  zaf_strhash_entry *entry = _zaf_strhash_entry_or_new<zaf_linked_group>(nullptr, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  static_cast<zaf_linked_group *>(entry)->members = nullptr;
  return entry;
}

bool zaf_linked_groups_init() {
  return zaf_strhash_init_sized(&linked_groups, zaf_linked_group_new, sizeof(zaf_linked_group), 42);
}

void zaf_linked_groups_free() { zaf_strhash_free(&linked_groups); }

// The result is true even when fn ended the walk early; fn has to pass a failure back through
// data.
bool zaf_linked_group_walk(bool (*fn)(zaf_strhash_entry *entry, void *data), void *data) {
  zaf_strhash_walk(&linked_groups, fn, data);
  return true;
}

// Creates the entry on first use, so an unknown key gives an entry with null members. The key is
// not copied and must last as long as the table.
zaf_linked_group *zaf_linked_group_find(const char *key) {
  return static_cast<zaf_linked_group *>(zaf_strhash_lookup(&linked_groups, key, true, false));
}

// Puts section at the front, so the latest addition comes first. The records live in the table's
// memory and go with it.
bool zaf_linked_group_add(zaf_linked_group *entry, zaf_sect *section) {
  auto *member =
      static_cast<zaf_linked_group_member *>(zaf_strhash_alloc(&linked_groups, sizeof(zaf_linked_group_member)));
  if (!member) return false;
  member->next = entry->members;
  member->section = section;
  entry->members = member;
  return true;
}

// Treats section as a duplicate of the one that first records. True means it was dropped in favour
// of the kept one, false that section itself is to be linked. The size and content checks only
// report; they do not change which copy is kept.
bool _zaf_handle_already_linked(zaf_sect *section, zaf_linked_group_member *first, zaf_link_params *params) {
  zaf_file *file = section->owner;
  zaf_sect *kept = first->section;
  const bool kept_claimed = (kept->owner->flags & ZAF_FILE_PLUGIN_OBJECT) != 0;
  auto report = [&](const char *format, zaf_file *f, zaf_sect *s) { params->callbacks->error_message(format, f, s); };
  const char *different_size = "%pB: duplicate section `%pA' has different size\n";
  const char *unreadable = "%pB: could not read contents of section `%pA'\n";
  switch (section->flags & ZAF_SECT_LINK_DUPLICATES) {
    case 0x80000:
      if (!kept_claimed && section->size != kept->size) report(different_size, file, section);
      break;
    case 0xc0000:
      if (kept_claimed) break;
      if (section->size != kept->size) {
        report(different_size, file, section);
      } else if (section->size != 0) {
        if (section->flags & ZAF_SECT_CONTENTS) {
          // Both buffers start out null, so the two frees below hold whichever read failed or was
          // not reached.
          unsigned char *mine = nullptr;
          unsigned char *theirs = nullptr;
          if (!zaf_section_full_contents(file, section, &mine)) {
            report(unreadable, file, section);
          } else if (!(kept->flags & ZAF_SECT_CONTENTS) || !zaf_section_full_contents(kept->owner, kept, &theirs)) {
            report(unreadable, kept->owner, kept);
          } else if (memcmp(mine, theirs, section->size) != 0) {
            report("%pB: duplicate section `%pA' has different contents\n", file, section);
          }
          free(mine);
          free(theirs);
        } else if (kept->flags & ZAF_SECT_CONTENTS) {
          report(unreadable, file, section);
        }
      }
      break;
    case 0x40000:
      report("%pB: ignoring duplicate section `%pA'\n", file, section);
      break;
    case 0:
      // The kept copy comes from a plugin object and this file from link-time optimisation, so its
      // section takes over the record and is linked.
      if (file->from_lto && kept_claimed) {
        first->section = section;
        return false;
      }
      break;
    default:
      _zaf_internal_abort("linker", __LINE__, "_zaf_handle_already_linked");
  }
  // The absolute section as output marks section as having no place of its own in the output, and
  // kept_section tells which copy stands for it.
  section->output_section = &zaf_abs_section;
  section->kept_section = kept;
  return true;
}

// The first section of a name is recorded and kept; later ones go to _zaf_handle_already_linked.
// Group sections and sections without the link-once flag are not considered. When recording fails,
// an error is reported and the section is not dropped.
bool _zaf_generic_drop_duplicate_section(zaf_file *, zaf_sect *section, zaf_link_params *params) {
  if (!(section->flags & ZAF_SECT_LINK_ONCE) || (section->flags & ZAF_SECT_GROUP)) return false;
  zaf_linked_group *entry = zaf_linked_group_find(section->name);
  if (entry && entry->members) return _zaf_handle_already_linked(section, entry->members, params);
  if (!entry || !zaf_linked_group_add(entry, section))
    params->callbacks->error_message("%F%P: already_linked_table: %E\n");
  return false;
}

// ---- Output sections removed from a link -----------------------------------------------------------

zaf_sect *zaf_link_closest_output_section(zaf_file *output, zaf_sect *removed, uint64_t value) {
  // A neighbour may have been removed or excluded as well, so both searches pass over such
  // sections until they find one that is still in the output.
  auto usable = [&](const zaf_sect *s) { return !(s->flags & ZAF_SECT_EXCLUDE) && section_listed(output, s); };
  zaf_sect *prev = removed->prev;
  while (prev && !usable(prev)) prev = prev->prev;
  // removed is expected to be out of the list, so the search forward starts at whatever now
  // follows its old neighbour, or at the head if it had none.
  zaf_sect *next = removed->prev ? removed->prev->next : output->sections;
  while (next && !usable(next)) next = next->next;
  if (!prev) return next ? next : &zaf_abs_section;
  if (!next) return prev;
  auto differ = [](const zaf_sect *a, const zaf_sect *b, uint32_t flags) { return ((a->flags ^ b->flags) & flags) != 0; };
  // The candidates differ in kind. next is chosen unless its allocation or thread-local flags
  // disagree with the removed section, or prev is loaded and next is not. The load flag is
  // compared between the candidates only, not with removed.
  if (differ(prev, next, ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_TLS)) {
    if (differ(next, removed, ZAF_SECT_ALLOC | ZAF_SECT_TLS) ||
        ((prev->flags & ZAF_SECT_LOAD) && !(next->flags & ZAF_SECT_LOAD)))
      return prev;
    return next;
  }
  // Read-only is looked at before code. The first flag in which the candidates differ decides for
  // the one that agrees with the removed section.
  for (uint32_t flag : {uint32_t{ZAF_SECT_READONLY}, uint32_t{ZAF_SECT_CODE}}) {
    if (differ(prev, next, flag)) return differ(next, removed, flag) ? prev : next;
  }
  // With equal flags next is preferred as long as the address does not lie before its start: with
  // next at 0x2000, 0x1ff0 goes to prev and 0x2004 to next.
  return value < next->vma ? prev : next;
}

namespace {

struct rebase_state {
  zaf_file *output;
};

bool rebase_entry(zaf_link_sym *entry, void *data) {
  auto *state = static_cast<rebase_state *>(data);
  if (entry->type != ZAF_LINK_ENTRY_DEFINED && entry->type != ZAF_LINK_ENTRY_WEAK_DEFINED) return true;
  zaf_sect *section = entry->u.def.section;
  zaf_sect *out = section->output_section;
  // Only output sections that are both excluded and out of the list are handled. Returning true
  // for the rest lets the walk go on.
  if (!out || !(out->flags & ZAF_SECT_EXCLUDE) || section_listed(state->output, out)) return true;
  // With the old output section at 0x1000, the input section at offset 0x20 and a value of 4, the
  // address is 0x1024. Relative to a new section at 0x800 the value becomes 0x824, so the address
  // is unchanged.
  const uint64_t value = section->output_offset + entry->u.def.value + out->vma;
  zaf_sect *closest = zaf_link_closest_output_section(state->output, out, value);
  entry->u.def.section = closest;
  entry->u.def.value = value - closest->vma;
  return true;
}

}  // namespace

// Has an effect only after the excluded sections have been taken out of the output's list, as
// rebase_entry leaves listed ones alone.
void zaf_link_rebase_excluded_syms(zaf_file *output, zaf_link_params *params) {
  rebase_state state{output};
  zaf_link_symtab_walk(params->symtab, rebase_entry, &state);
}

// ---- Commons, start and stop symbols ---------------------------------------------------------------

bool _zaf_generic_allocate_common(zaf_file *, zaf_link_params *, zaf_link_sym *entry) {
  if (entry->type != ZAF_LINK_ENTRY_COMMON) {
    ZAF_ASSERT(false);
    return false;
  }
  const uint64_t size = entry->u.common.size;
  const uint32_t power = entry->u.common.common_info->align_power;
  zaf_sect *section = entry->u.common.common_info->section;
  if (power > 0) {
    // With power 2, one octet per unit and 10 bytes in use, the size is rounded up to 12, the
    // common starts at 12 and its size is added behind it. The section's own alignment only grows.
    const uint64_t align = uint64_t{zaf_addr_unit_octets(section->owner, section)} << power;
    ZAF_ASSERT((align & (align - 1)) == 0);
    section->size = (section->size + align - 1) & ~(align - 1);
    if (section->align_power < power) section->align_power = power;
  }
  // From here on the entry is an ordinary definition, so a second call for it ends at the
  // assertion above.
  entry->type = ZAF_LINK_ENTRY_DEFINED;
  entry->u.def.section = section;
  entry->u.def.value = section->size;
  section->size += size;
  section->flags |= ZAF_SECT_ALLOC;
  // The section now reserves memory without bytes to write, and symbols in it no longer count as
  // commons.
  section->flags &= ~(ZAF_SECT_COMMON | ZAF_SECT_CONTENTS);
  return true;
}

void _zaf_generic_hide_sym(zaf_file *, zaf_link_params *, zaf_link_sym *) {}

// Defines name at the start of section, but only if something refers to it and nothing defines it
// yet. Null means that nothing was changed; no error is set for it.
zaf_link_sym *_zaf_generic_define_section_bound_sym(zaf_link_params *params, const char *name, zaf_sect *section) {
  if (!params->symtab || !name) return nullptr;
  zaf_link_sym *entry = zaf_link_sym_find(params->symtab, name, false, false, true);
  if (!entry || (entry->flags & ZAF_LINK_SYM_TREAT_UNDEFINED) ||
      (entry->type != ZAF_LINK_ENTRY_UNDEFINED && entry->type != ZAF_LINK_ENTRY_WEAK_UNDEFINED))
    return nullptr;
  entry->type = ZAF_LINK_ENTRY_DEFINED;
  entry->u.def.section = section;
  entry->u.def.value = 0;
  return entry;
}

// ---- Version scripts ----------------------------------------------------------------------------------

elf_version_node *zaf_link_version_for_sym(elf_version_node *first, const char *name, bool *hide) {
  // Order of preference: the first literal match, a global pattern other than "*", such a local
  // pattern, a global "*", a local "*". So a local "foo*" hides foo_bar in spite of a global "*",
  // while a global "foo*" wins over a local "*". Among equals the last matching node is taken.
  elf_version_node *global_candidate = nullptr, *global_wildcard = nullptr, *existing = nullptr;
  elf_version_node *local_candidate = nullptr, *local_wildcard = nullptr;
  auto is_star = [](const elf_version_pattern *p) { return p->pattern[0] == '*' && p->pattern[1] == 0; };
  bool literal_global = false;
  for (elf_version_node *node = first; node && !literal_global; node = node->next) {
    if (node->globals) {
      for (elf_version_pattern *p = nullptr; (p = node->match(node->globals, p, name)) != nullptr;) {
        if ((p->flags & ELF_VERSION_LITERAL) || !is_star(p))
          global_candidate = node;
        else
          global_wildcard = node;
        // Remembers a node that already has a versioned form of the name. If that node wins, the
        // plain symbol is hidden, so that the name does not appear twice.
        if (p->flags & ELF_VERSION_VERSIONED) existing = node;
        p->flags |= ELF_VERSION_MATCHED;
        if (p->flags & ELF_VERSION_LITERAL) {
          literal_global = true;
          break;
        }
      }
      if (literal_global) break;
    }
    if (node->locals) {
      for (elf_version_pattern *p = nullptr; (p = node->match(node->locals, p, name)) != nullptr;) {
        // An exact local name settles the matter, even over global patterns matched before it.
        if (p->flags & ELF_VERSION_LITERAL) {
          *hide = true;
          return node;
        }
        if (is_star(p))
          local_wildcard = node;
        else
          local_candidate = node;
      }
    }
  }
  if (global_candidate || (global_wildcard && !local_candidate)) {
    elf_version_node *node = global_candidate ? global_candidate : global_wildcard;
    *hide = node == existing;
    return node;
  }
  if (local_candidate || local_wildcard) {
    *hide = true;
    return local_candidate ? local_candidate : local_wildcard;
  }
  return nullptr;
}

bool zaf_link_version_hides_sym(elf_version_node *first, const char *name) {
  // Preset because zaf_link_version_for_sym does not write hide when no pattern matches; such a
  // name is not hidden.
  bool hide = false;
  (void)zaf_link_version_for_sym(first, name, &hide);
  return hide;
}

// ---- Relocation checks ---------------------------------------------------------------------------------

bool zaf_check_link_relocs(zaf_file *file, zaf_link_params *params) {
  return file->target->check_link_relocs(file, params);
}

bool _zaf_generic_scan_relocs(zaf_file *, zaf_link_params *) { return true; }

// ---- Formats without links -------------------------------------------------------------------------------

void _zaf_generic_take_symbols_only(zaf_sect *section, zaf_link_params *) { section->info_kind = 4; }
void _zaf_generic_copy_sym_attrs(zaf_file *, zaf_link_sym *, zaf_link_sym *) {}

namespace {

// The shared answer of a format that cannot link: sets the error and returns the empty value of R,
// which is false or null for the functions below.
template <typename R>
R refuse() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return R{};
}

}  // namespace

// Returns a plain 0 without setting an error, unlike the refusing functions below.
int _zaf_linkless_header_size(zaf_file *, zaf_link_params *) { return 0; }
bool _zaf_linkless_relax_section(zaf_file *, zaf_sect *, zaf_link_params *, bool *) { return refuse<bool>(); }
unsigned char *_zaf_linkless_relocated_contents(zaf_file *, zaf_link_params *, zaf_link_order *, unsigned char *,
                                                bool, zaf_sym **) {
  return refuse<unsigned char *>();
}
bool _zaf_linkless_match_section_flags(zaf_link_params *, zaf_section_flag_info *, zaf_sect *) {
  return refuse<bool>();
}
bool _zaf_linkless_is_group_section(zaf_file *, zaf_sect *) { return refuse<bool>(); }
const char *_zaf_linkless_group_name(zaf_file *, zaf_sect *) { return refuse<const char *>(); }
bool _zaf_linkless_discard_group(zaf_file *, zaf_sect *) { return refuse<bool>(); }
zaf_link_symtab *_zaf_linkless_symtab_new(zaf_file *) { return refuse<zaf_link_symtab *>(); }
// Without a result there is no way to refuse, so this and the next function do nothing.
void _zaf_linkless_symbols_only(zaf_sect *, zaf_link_params *) {}
void _zaf_linkless_copy_sym_attrs(zaf_file *, zaf_link_sym *, zaf_link_sym *) {}
bool _zaf_linkless_split_section(zaf_file *, zaf_sect *) { return refuse<bool>(); }
bool _zaf_linkless_drop_duplicate_section(zaf_file *, zaf_sect *, zaf_link_params *) { return refuse<bool>(); }
bool _zaf_linkless_allocate_common(zaf_file *, zaf_link_params *, zaf_link_sym *) { return refuse<bool>(); }
zaf_link_sym *_zaf_linkless_define_section_bound_sym(zaf_link_params *, const char *, zaf_sect *) {
  return refuse<zaf_link_sym *>();
}

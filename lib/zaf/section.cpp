// Sections: the static sections, creation and lookup through the file's
// section table, the walk over a file's list, and reading and writing of
// section contents through the format vector.
#include <cstdio>
#include <cstring>

#include "zaf/libzaf.h"

uint32_t _zaf_next_section_id = 16;

// ---- Static sections ---------------------------------------------------------------------

namespace {

constinit zaf_sym static_symbols[] = {
    {nullptr, "*COM*", 0, ZAF_SYM_SECTION, &zaf_com_section, 0},
    {nullptr, "*UND*", 0, ZAF_SYM_SECTION, &zaf_und_section, 0},
    {nullptr, "*ABS*", 0, ZAF_SYM_SECTION, &zaf_abs_section, 0},
    {nullptr, "*IND*", 0, ZAF_SYM_SECTION, &zaf_ind_section, 0},
};

}  // namespace

constinit zaf_sect zaf_com_section =
    _zaf_static_section("*COM*", 0, ZAF_SECT_COMMON, &zaf_com_section, &static_symbols[0]);
constinit zaf_sect zaf_und_section = _zaf_static_section("*UND*", 1, 0, &zaf_und_section, &static_symbols[1]);
constinit zaf_sect zaf_abs_section = _zaf_static_section("*ABS*", 2, 0, &zaf_abs_section, &static_symbols[2]);
constinit zaf_sect zaf_ind_section = _zaf_static_section("*IND*", 3, 0, &zaf_ind_section, &static_symbols[3]);

namespace {

// The static section a special name stands for, or null.
zaf_sect *special_section(const char *name) {
  static zaf_sect *const specials[] = {&zaf_abs_section, &zaf_com_section, &zaf_und_section, &zaf_ind_section};
  if (!name) return nullptr;
  for (zaf_sect *section : specials)
    if (strcmp(name, section->name) == 0) return section;
  return nullptr;
}

// The table entry that holds a section (never a static section).
zaf_strhash_entry *entry_of(zaf_sect *section) { return static_cast<zaf_sect_entry *>(section); }

zaf_sect *section_of(zaf_strhash_entry *entry) { return static_cast<zaf_sect_entry *>(entry); }

// Sections made by zaf_new_section_always_flags wait on the table's
// deferred list until something looks names up: most files are read, sized
// and closed without that.  This links them into the chains oldest first,
// exactly as if each had been entered when it was made: the first section
// of a name is counted in the table, a further one of a taken name goes
// right behind the first, newest first, sharing its key.
void index_deferred(zaf_strhash *table) {
  zaf_strhash_entry *entry = table->deferred_first;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_count = 0;
  table->deferred_scanned = 0;
  while (entry) {
    zaf_strhash_entry *following = entry->next;
    const uint64_t hash = zaf_strhash_hash(entry->key);
    if (zaf_strhash_entry *first = _zaf_strhash_lookup_hashed(table, entry->key, hash, false, false)) {
      entry->key = first->key;
      entry->hash = first->hash;
      entry->next = first->next;
      first->next = entry;
    } else {
      entry->hash = hash;
      zaf_strhash_link(table, entry);
    }
    entry = following;
  }
}

zaf_strhash *indexed_table(zaf_file *file) {
  zaf_strhash *table = &file->section_table;
  if (table->deferred_first) index_deferred(table);
  return table;
}

// The next section of the same name in section's own table, or null.  The
// static sections belong to no table.
zaf_sect *next_in_table(zaf_sect *section) {
  if (!section->owner) return nullptr;
  (void)indexed_table(section->owner);
  zaf_strhash_entry *entry = entry_of(section);
  for (zaf_strhash_entry *other = entry->next; other; other = other->next)
    if (other->hash == entry->hash && strcmp(other->key, section->name) == 0) return section_of(other);
  return nullptr;
}

// No new sections once output has begun.
bool may_add_sections(const zaf_file *file) {
  if (file->output_started) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  return true;
}

}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

zaf_strhash_entry *zaf_section_new_entry(zaf_strhash_entry *entry, zaf_strhash *table, const char *) {
  // An entry made here is value-initialised, the section in it zero; the
  // hash head's own step would only hand the entry back.
  const bool given = entry != nullptr;
  entry = _zaf_strhash_entry_or_new<zaf_sect_entry>(entry, table);
  if (!entry) return nullptr;
  if (given) memset(static_cast<zaf_sect *>(static_cast<zaf_sect_entry *>(entry)), 0, sizeof(zaf_sect));
  return entry;
}

zaf_sect *_zaf_section_init(zaf_file *file, zaf_sect *section) {
  if (!_zaf_lock()) return nullptr;
  section->id = _zaf_next_section_id;
  section->owner = file;
  section->index = file->section_count;
  if (!file->target->init_section(file, section)) {
    (void)_zaf_unlock();
    // A section that failed stays in the name table, off the list.
    (void)indexed_table(file);
    return nullptr;
  }
  file->section_count++;
  section->next = nullptr;
  section->prev = file->last_section;
  if (file->last_section)
    file->last_section->next = section;
  else
    file->sections = section;
  file->last_section = section;
  _zaf_next_section_id++;
  if (!_zaf_unlock()) return nullptr;
  return section;
}

void _zaf_section_list_remove(zaf_file *file, zaf_sect *section) {
  // A section off the list stays in the name table.
  (void)indexed_table(file);
  (section->prev ? section->prev->next : file->sections) = section->next;
  (section->next ? section->next->prev : file->last_section) = section->prev;
  section->prev = section->next = nullptr;
  file->section_count--;
}

zaf_sect *zaf_get_or_make_section(zaf_file *file, const char *name) {
  if (!may_add_sections(file)) return nullptr;
  if (zaf_sect *special = special_section(name)) return special;
  zaf_strhash_entry *entry = zaf_strhash_lookup(indexed_table(file), name, true, false);
  if (!entry) return nullptr;
  zaf_sect *section = section_of(entry);
  if (section->name) return section;
  section->name = name;
  return _zaf_section_init(file, section);
}

zaf_sect *zaf_new_section_always_flags(zaf_file *file, const char *name, uint32_t flags) {
  if (!may_add_sections(file)) return nullptr;
  // The entry joins the table's chains when names are next looked up
  // (index_deferred); until then it waits on the deferred list.
  zaf_strhash *table = &file->section_table;
  zaf_strhash_entry *entry = zaf_section_new_entry(nullptr, table, name);
  if (!entry) return nullptr;
  entry->key = name;
  entry->next = nullptr;
  (table->deferred_last ? table->deferred_last->next : table->deferred_first) = entry;
  table->deferred_last = entry;
  table->deferred_count++;
  zaf_sect *section = section_of(entry);
  section->flags = flags;
  section->name = name;
  return _zaf_section_init(file, section);
}

zaf_sect *zaf_new_section_always(zaf_file *file, const char *name) {
  return zaf_new_section_always_flags(file, name, 0);
}

zaf_sect *zaf_new_section_flags(zaf_file *file, const char *name, uint32_t flags) {
  if (!file || !name) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return nullptr;
  }
  if (!may_add_sections(file)) return nullptr;
  if (special_section(name)) return nullptr;
  zaf_strhash_entry *entry = zaf_strhash_lookup(indexed_table(file), name, true, false);
  if (!entry) return nullptr;
  zaf_sect *section = section_of(entry);
  if (section->name) return nullptr;
  section->flags = flags;
  section->name = name;
  return _zaf_section_init(file, section);
}

zaf_sect *zaf_new_section(zaf_file *file, const char *name) { return zaf_new_section_flags(file, name, 0); }

char *zaf_get_unique_section_name(zaf_file *file, const char *templ, int *counter) {
  constexpr int LARGEST = 999999;
  constexpr size_t SUFFIX = 8;  // "." and six digits and the NUL
  size_t length = strlen(templ);
  auto *name = static_cast<char *>(zaf_pool_alloc(file, length + SUFFIX));
  if (!name) return nullptr;
  memcpy(name, templ, length);
  int number = counter ? *counter : 1;
  zaf_strhash *table = indexed_table(file);
  do {
    if (number > LARGEST) ZAF_INTERNAL_ERROR();
    snprintf(name + length, SUFFIX, ".%d", number++);
  } while (zaf_strhash_lookup(table, name, false, false));
  if (counter) *counter = number;
  return name;
}

bool _zaf_section_table_init(zaf_strhash *table) {
  return zaf_strhash_init_sized(table, zaf_section_new_entry, sizeof(zaf_sect_entry), ZAF_SECTION_TABLE_CHAINS);
}

void _zaf_clear_sections(zaf_file *file) {
  file->section_count = 0;
  file->sections = nullptr;
  file->last_section = nullptr;
  zaf_strhash *table = &file->section_table;
  // Every entry in a chain is counted (a further section of a taken name
  // hangs behind a counted one), so a table that counts none is empty
  // already: detection clears the table before every attempt, and most
  // attempts make no section.
  if (table->entry_count != 0) memset(table->buckets, 0, size_t{table->bucket_count} * sizeof table->buckets[0]);
  table->entry_count = 0;
  table->deferred_first = table->deferred_last = nullptr;
  table->deferred_count = 0;
  table->deferred_scanned = 0;
}

// ---- Lookup ----------------------------------------------------------------------------------------

zaf_sect *zaf_find_section(zaf_file *file, const char *name) {
  if (!name) return nullptr;
  // Every section in the chains was made before every deferred one, so the
  // first made of a name is found in the chains or else is the oldest
  // deferred one of that name.  The deferred list is searched as it stands
  // until the lookups have passed over sixteen times as many of its entries
  // as it holds (and 32 more, for a small object's): a pass over the list
  // costs much less than hashing every name on it, which indexing does.
  // Then it is indexed, so that lookups in a file of many sections stay
  // hash lookups, while a file asked for a few names is not indexed for
  // them.  Searching and indexing together cost a bounded multiple of the
  // entries indexed.
  constexpr uint64_t SEARCHED_IN_PLACE = 32;
  zaf_strhash *table = &file->section_table;
  if (table->entry_count != 0)
    if (zaf_strhash_entry *entry = zaf_strhash_lookup(table, name, false, false)) return section_of(entry);
  const uint64_t budget = 16 * uint64_t{table->deferred_count} + SEARCHED_IN_PLACE;
  uint64_t scanned = table->deferred_scanned;
  for (zaf_strhash_entry *entry = table->deferred_first; entry; entry = entry->next) {
    // Most names differ in their first two bytes (all but a few begin with
    // a dot): those are told apart without the call.  A second byte is
    // read only after a first that is not the NUL.
    const char *key = entry->key;
    if (key[0] == name[0] && (name[0] == '\0' || key[1] == name[1]) && strcmp(key, name) == 0) {
      table->deferred_scanned = scanned;
      return section_of(entry);
    }
    if (++scanned >= budget && entry->next) {
      zaf_strhash_entry *found = zaf_strhash_lookup(indexed_table(file), name, false, false);
      return found ? section_of(found) : nullptr;
    }
  }
  table->deferred_scanned = scanned;
  return nullptr;
}

zaf_sect *zaf_next_section_named(zaf_file *file, zaf_sect *section) {
  if (zaf_sect *next = next_in_table(section)) return next;
  if (!file) return nullptr;
  for (zaf_file *input = file->link_next; input; input = input->link_next)
    if (zaf_sect *found = zaf_find_section(input, section->name)) return found;
  return nullptr;
}

zaf_sect *zaf_find_linker_section(zaf_file *file, const char *name) {
  for (zaf_sect *section = zaf_find_section(file, name); section; section = next_in_table(section))
    if (section->flags & ZAF_SECT_LINKER_MADE) return section;
  return nullptr;
}

zaf_sect *zaf_find_section_if(zaf_file *file, const char *name, bool (*predicate)(zaf_file *, zaf_sect *, void *),
                              void *data) {
  for (zaf_sect *section = zaf_find_section(file, name); section; section = next_in_table(section))
    if (predicate(file, section, data)) return section;
  return nullptr;
}

zaf_sect *zaf_sections_find(zaf_file *file, bool (*predicate)(zaf_file *, zaf_sect *, void *), void *data) {
  for (zaf_sect *section = file->sections; section; section = section->next)
    if (predicate(file, section, data)) return section;
  return nullptr;
}

void zaf_map_over_sections(zaf_file *file, void (*fn)(zaf_file *, zaf_sect *, void *), void *data) {
  uint32_t visited = 0;
  for (zaf_sect *section = file->sections; section; section = section->next, visited++) fn(file, section, data);
  if (visited != file->section_count) ZAF_INTERNAL_ERROR();
}

// ---- Properties -----------------------------------------------------------------------------------

bool zaf_section_assign_flags(zaf_sect *section, uint32_t flags) {
  section->flags = flags;
  return true;
}

void zaf_section_rename(zaf_sect *section, const char *name) {
  // The static sections are shared by every file and are in no table.
  if (!section->owner) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return;
  }
  section->name = name;
  zaf_hash_rename(indexed_table(section->owner), name, entry_of(section));
}

bool zaf_section_assign_size(zaf_sect *section, uint64_t size) {
  if (!section->owner || section->owner->output_started) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  section->size = size;
  return true;
}

// ---- Contents --------------------------------------------------------------------------------------

bool zaf_section_read_contents(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (!section) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (!buffer) {
    // Only a section mapped in place may be read without a buffer: the
    // format maps its contents into section->contents.
    if (!section->mapped_in_place) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (!file) return false;
    return file->target->read_section_data(file, section, nullptr, offset, count);
  }
  if ((section->flags & ZAF_SECT_ZERO_READ) || !(section->flags & ZAF_SECT_CONTENTS)) {
    memset(buffer, 0, count);
    return true;
  }
  if (!file) return false;

  uint64_t bound = _zaf_section_readable_size(file, section);
  if (offset > bound || bound - offset < count) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (section->flags & ZAF_SECT_MEMORY) {
    if (!section->contents) {
      section->flags &= ~ZAF_SECT_MEMORY;
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return false;
    }
    memmove(buffer, section->contents + offset, count);
    return true;
  }
  return file->target->read_section_data(file, section, buffer, offset, count);
}

bool zaf_section_write_contents(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                                uint64_t count) {
  if (!(section->flags & ZAF_SECT_CONTENTS)) {
    zaf_set_error(ZAF_E_NO_CONTENTS);
    return false;
  }
  if (offset > section->size || section->size - offset < count) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  if (!(file->direction & ZAF_DIRECTION_WRITE)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (section->contents && data != section->contents + offset) memmove(section->contents + offset, data, count);
  if (!file->target->write_section_data(file, section, data, offset, count)) return false;
  file->output_started = 1;
  return true;
}

bool zaf_malloc_and_get_section(zaf_file *file, zaf_sect *section, unsigned char **out) {
  if (section->mapped_in_place) ZAF_INTERNAL_ERROR();
  *out = nullptr;
  // Refuse a section that cannot lie inside the file before anything is
  // allocated for it, whatever its compression.
  if (_zaf_section_size_exceeds_file(file, section)) {
    _zaf_report_error("error: %pB(%pA) is too large (%#lx bytes)", file, section,
                      static_cast<unsigned long>(_zaf_section_readable_size(file, section)));
    return false;
  }
  return zaf_section_full_contents(file, section, out);
}

bool _zaf_section_size_exceeds_file(zaf_file *file, zaf_sect *section) {
  uint64_t size = _zaf_section_readable_size(file, section);
  if (size == 0) return false;
  if ((section->flags & (ZAF_SECT_LINKER_MADE | ZAF_SECT_MEMORY)) || !(section->flags & ZAF_SECT_CONTENTS) ||
      file->target->format_flavour == ZAF_FLAVOUR_MMO || file->target->format_flavour == ZAF_FLAVOUR_TEKHEX)
    return false;
  uint64_t file_size = zaf_io_file_size(file);
  if (file_size == 0) return false;
  if (section->compress_status == 2 || section->compress_status == 3) {
    // Decompression on read: a file this much smaller cannot hold it.
    if (file_size < size / 10) {
      zaf_set_error(ZAF_E_BAD_VALUE);
      return true;
    }
    size = section->compressed_size;
  }
  if (section->file_pos > file_size || file_size - section->file_pos < size) {
    zaf_set_error(ZAF_E_FILE_TRUNCATED);
    return true;
  }
  return false;
}

// ---- Defaults of the non-ELF formats -------------------------------------------------------------

bool _zaf_generic_in_group(zaf_file *, zaf_sect *) { return false; }

const char *_zaf_generic_group_signature(zaf_file *, zaf_sect *) { return nullptr; }

bool _zaf_generic_drop_group(zaf_file *, zaf_sect *) { return true; }

bool _zaf_section_unsupported() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

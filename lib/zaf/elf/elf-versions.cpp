// Symbol versions: the version record converters, reading the version
// definition and need tables (from their sections, or from the dynamic
// segment of a file without section headers), and a symbol's version name.
#include <cstring>

#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/libzaf.h"

// ---- Converters ------------------------------------------------------------------------------

void zaf_elf_verdef_in(const zaf_file *file, const elf_ext_verdef *src, elf_verdef_rec *dst) {
  // The fields are read through the file's own target, so the same code serves each byte order a
  // target reads. Only values stored in the file are set here; the pointers (file, name, aux,
  // next) are left for read_definitions to fill.
  const zaf_target_ops *t = file->target;
  dst->version = t->read_u16(src->version);
  dst->flags = t->read_u16(src->flags);
  dst->index = t->read_u16(src->index);
  dst->aux_count = t->read_u16(src->aux_count);
  dst->hash = t->read_u32(src->hash);
  dst->aux_offset = t->read_u32(src->aux);
  dst->next_offset = t->read_u32(src->next);
}

// The reverse of zaf_elf_verdef_in: the pointers are not written, so the offsets and aux_count
// must already describe the layout being emitted. Note the argument order, value first and
// destination second.
void zaf_elf_verdef_out(const zaf_file *file, const elf_verdef_rec *src, elf_ext_verdef *dst) {
  const zaf_target_ops *t = file->target;
  t->write_16(src->version, dst->version);
  t->write_16(src->flags, dst->flags);
  t->write_16(src->index, dst->index);
  t->write_16(src->aux_count, dst->aux_count);
  t->write_32(src->hash, dst->hash);
  t->write_32(src->aux_offset, dst->aux);
  t->write_32(src->next_offset, dst->next);
}

// Sets the two offsets only; the caller turns name_offset into name and links next.
void zaf_elf_verdaux_in(const zaf_file *file, const elf_ext_verdaux *src, elf_verdaux_rec *dst) {
  dst->name_offset = file->target->read_u32(src->name);
  dst->next_offset = file->target->read_u32(src->next);
}

void zaf_elf_verdaux_out(const zaf_file *file, const elf_verdaux_rec *src, elf_ext_verdaux *dst) {
  file->target->write_32(src->name_offset, dst->name);
  file->target->write_32(src->next_offset, dst->next);
}

// file_offset is a string offset naming the needed file, while aux_offset and next_offset are byte
// distances from the start of this same record.
void zaf_elf_verneed_in(const zaf_file *file, const elf_ext_verneed *src, elf_verneed_rec *dst) {
  const zaf_target_ops *t = file->target;
  dst->version = t->read_u16(src->version);
  dst->aux_count = t->read_u16(src->aux_count);
  dst->file_offset = t->read_u32(src->file);
  dst->aux_offset = t->read_u32(src->aux);
  dst->next_offset = t->read_u32(src->next);
}

void zaf_elf_verneed_out(const zaf_file *file, const elf_verneed_rec *src, elf_ext_verneed *dst) {
  const zaf_target_ops *t = file->target;
  t->write_16(src->version, dst->version);
  t->write_16(src->aux_count, dst->aux_count);
  t->write_32(src->file_offset, dst->file);
  t->write_32(src->aux_offset, dst->aux);
  t->write_32(src->next_offset, dst->next);
}

// other holds the version index that zaf_elf_symbol_version_name compares with a symbol's own
// index.
void zaf_elf_vernaux_in(const zaf_file *file, const elf_ext_vernaux *src, elf_vernaux_rec *dst) {
  const zaf_target_ops *t = file->target;
  dst->hash = t->read_u32(src->hash);
  dst->flags = t->read_u16(src->flags);
  dst->other = t->read_u16(src->other);
  dst->name_offset = t->read_u32(src->name);
  dst->next_offset = t->read_u32(src->next);
}

void zaf_elf_vernaux_out(const zaf_file *file, const elf_vernaux_rec *src, elf_ext_vernaux *dst) {
  const zaf_target_ops *t = file->target;
  t->write_32(src->hash, dst->hash);
  t->write_16(src->flags, dst->flags);
  t->write_16(src->other, dst->other);
  t->write_32(src->name_offset, dst->name);
  t->write_32(src->next_offset, dst->next);
}

void zaf_elf_versym_in(const zaf_file *file, const elf_ext_versym *src, uint16_t *dst) {
  *dst = static_cast<uint16_t>(file->target->read_u16(src->index));
}

// The whole 16-bit word is kept, both the hidden bit 0x8000 and the 15-bit index below it.
void zaf_elf_versym_out(const zaf_file *file, uint16_t src, elf_ext_versym *dst) {
  file->target->write_16(src, dst->index);
}

// ---- Reading the tables ------------------------------------------------------------------------

namespace {

// The bytes of one version table and where its names come from.
struct version_table {
  const unsigned char *bytes = nullptr;
  uint64_t size = 0;
  uint64_t count = 0;       // records the file announces
  // Used only while dynamic is false; table_string picks one string source or the other by that
  // flag.
  uint32_t string_index = 0;  // section mode: the linked string table
  bool dynamic = false;       // names from the dynamic segment's strings
};

// A name of a version table: "" for offset 0; null when it cannot be read.
const char *table_string(zaf_file *file, const version_table &table, uint64_t offset) {
  // Answered before either string source is touched, so a record without a name does not make the
  // table unreadable.
  if (offset == 0) return "";
  if (table.dynamic) {
    const elf_dynamic_segment &segment = zaf_elf_data(file)->dynamic_segment;
    return offset < segment.string_size ? segment.strings + offset : nullptr;
  }
  // The test against UINT32_MAX comes before the cast, so a larger offset gives null instead of
  // being cut down to some other name.
  return offset <= UINT32_MAX ? zaf_elf_string_at(file, table.string_index, static_cast<uint32_t>(offset)) : nullptr;
}

// Whether a record of size bytes lies at offset in the table.
bool record_fits(const version_table &table, uint64_t offset, uint64_t size) {
  // Comparing the offset first keeps the subtraction from wrapping. With size 40, a 16-byte record
  // at 24 fits exactly, while one at 32 leaves only 8 bytes and is refused.
  return offset <= table.size && table.size - offset >= size;
}

// Picks the source of a table: dynamic_bytes when non-null, else the section of header. The
// dynamic form has no record count at hand, so it takes the most that could fit (60 bytes of
// 20-byte records give 3) and relies on the chain to end earlier. An empty section counts as a
// failure.
bool load_table(zaf_file *file, elf_shdr_rec *header, unsigned char *dynamic_bytes, uint64_t dynamic_size,
                uint64_t record_size, version_table *table) {
  if (dynamic_bytes) {
    table->bytes = dynamic_bytes;
    table->size = dynamic_size;
    table->count = dynamic_size / record_size;
    table->dynamic = true;
    return true;
  }
  table->size = header->size;
  table->count = header->info;
  table->string_index = header->link;
  table->bytes = header->size != 0 ? zaf_elf_read_header_contents(file, header) : nullptr;
  return table->bytes != nullptr;
}

// A chain may revisit bytes; the records visited in all are bounded by the
// table's size so that a damaged table cannot make the walk run long.
struct walk_budget {
  uint64_t left;
  // The counter wraps once it has been refused, so a caller must give up at the first false.
  bool take() { return left-- != 0; }
};

// Reads the version needs in two walks: the first checks the chain and counts it, the second fills
// an array of exactly that size. The results reach data only at the end, so a failure part way
// leaves nothing half built there.
bool read_needs(zaf_file *file, elf_file_data *data) {
  version_table table;
  const elf_dynamic_segment &segment = data->dynamic_segment;
  bool dynamic = data->verneed_index == 0;
  // Each need record takes 16 bytes in the file. A section's announced count is checked against
  // its size, so 48 bytes with a count of 4 is refused; a dynamic count was derived from the size
  // and needs no check.
  if (!load_table(file, &data->verneed_header, dynamic ? segment.verneed : nullptr, segment.verneed_size, 16,
                  &table) ||
      (!dynamic && table.size / 16 < table.count))
    return false;
  if (table.count == 0) return true;
  walk_budget budget{table.size + 1};

  // First the number of records the chain really holds.
  uint64_t count = 0;
  // The walk stops at the announced count or at a next_offset of 0, whichever comes first, so a
  // chain may be shorter than announced but may not leave the table.
  for (uint64_t offset = 0; count < table.count;) {
    if (!record_fits(table, offset, 16) || !budget.take()) return false;
    elf_verneed_rec need;
    zaf_elf_verneed_in(file, reinterpret_cast<const elf_ext_verneed *>(table.bytes + offset), &need);
    count++;
    if (need.next_offset == 0) break;
    offset += need.next_offset;
  }
  auto *needs = zaf_pool_new<elf_verneed_rec>(file, count);
  if (!needs) return false;

  uint64_t offset = 0;
  // No bounds check on the need records here: this walk follows the same offsets that the first
  // one accepted.
  for (uint64_t i = 0; i < count; i++) {
    elf_verneed_rec &need = needs[i];
    zaf_elf_verneed_in(file, reinterpret_cast<const elf_ext_verneed *>(table.bytes + offset), &need);
    need.file = file;
    need.file_name = table_string(file, table, need.file_offset);
    if (!need.file_name) return false;

    uint64_t aux_count = 0;
    // Auxiliary records are found relative to their need record, not to the table. They draw on
    // the same budget as the needs, which bounds the total work even when many needs share one aux
    // chain.
    for (uint64_t a = offset + need.aux_offset; aux_count < need.aux_count;) {
      if (!record_fits(table, a, 16) || !budget.take()) return false;
      elf_vernaux_rec aux;
      zaf_elf_vernaux_in(file, reinterpret_cast<const elf_ext_vernaux *>(table.bytes + a), &aux);
      aux_count++;
      if (aux.next_offset == 0) break;
      a += aux.next_offset;
    }
    // The announced count is replaced by the number found: 4 announced with a chain ending after 2
    // becomes 2. Later loops over aux depend on this being the true array length.
    need.aux_count = aux_count;
    need.aux = aux_count ? zaf_pool_new<elf_vernaux_rec>(file, aux_count) : nullptr;
    if (aux_count && !need.aux) return false;
    uint64_t a = offset + need.aux_offset;
    for (uint64_t j = 0; j < aux_count; j++) {
      elf_vernaux_rec &aux = need.aux[j];
      zaf_elf_vernaux_in(file, reinterpret_cast<const elf_ext_vernaux *>(table.bytes + a), &aux);
      aux.name = table_string(file, table, aux.name_offset);
      if (!aux.name) return false;
      // The pointer links neighbours in the array, whatever their order or spacing in the file;
      // next_offset is still needed below to move through the bytes.
      if (j + 1 < aux_count) aux.next = &need.aux[j + 1];
      a += aux.next_offset;
    }
    if (i + 1 < count) need.next = &needs[i + 1];
    offset += need.next_offset;
  }
  data->verneeds = needs;
  data->verneed_count = static_cast<uint32_t>(count);
  return true;
}

// The highest version index that the needs use, or 0 without needs. It looks at data->verneeds, so
// read_needs must have run before.
uint64_t largest_need_index(const elf_file_data *data) {
  uint64_t largest = 0;
  for (uint32_t i = 0; i < data->verneed_count; i++)
    for (uint64_t j = 0; j < data->verneeds[i].aux_count; j++)
      if (data->verneeds[i].aux[j].other > largest) largest = data->verneeds[i].aux[j].other;
  return largest;
}

// Reads the definitions into an array addressed by version index, slot index - 1, instead of in
// file order. Having no definitions at all is a success that leaves data unchanged.
bool read_definitions(zaf_file *file, elf_file_data *data, bool make_default, bool *present) {
  version_table table;
  const elf_dynamic_segment &segment = data->dynamic_segment;
  bool dynamic = data->verdef_index == 0;
  *present = dynamic ? segment.verdef != nullptr : true;
  if (!*present) return true;
  // A definition record takes 20 bytes, so a smaller section cannot hold even one.
  if (!dynamic && data->verdef_header.size < 20) return false;
  if (!load_table(file, &data->verdef_header, dynamic ? segment.verdef : nullptr, segment.verdef_size, 20, &table))
    return false;
  walk_budget budget{table.size + 1};

  // The largest index decides the size of the array.
  uint64_t largest = 0;
  uint64_t count = 0;
  for (uint64_t offset = 0; count < table.count;) {
    if (!record_fits(table, offset, 20) || !budget.take()) return false;
    elf_verdef_rec def;
    zaf_elf_verdef_in(file, reinterpret_cast<const elf_ext_verdef *>(table.bytes + offset), &def);
    // Index 0 has no slot in the array, since index - 1 would fall before its start. The top bit
    // is masked off throughout, so 0x8002 counts as index 2.
    if ((def.index & 0x7fff) == 0) return false;
    if ((def.index & 0x7fff) > largest) largest = def.index & 0x7fff;
    count++;
    if (def.next_offset == 0) break;
    offset += def.next_offset;
  }
  uint64_t size = largest;
  // One slot beyond every index used by definitions and needs is reserved for the default
  // definition. With a largest definition of 3 and a largest need of 5, size is 6 and the default
  // gets index 6.
  if (make_default) {
    uint64_t need = largest_need_index(data);
    size = (largest > need ? largest : need) + 1;
  }
  auto *defs = zaf_pool_new<elf_verdef_rec>(file, size);
  // With no records and no default, size is 0 and a null array is no failure.
  if (size && !defs) return false;

  uint64_t offset = 0;
  // Each definition is built in a local record and copied to its slot once complete, because its
  // place depends on the index just read. The first walk has already checked these offsets and
  // indexes.
  for (uint64_t i = 0; i < count; i++) {
    elf_verdef_rec def{};
    zaf_elf_verdef_in(file, reinterpret_cast<const elf_ext_verdef *>(table.bytes + offset), &def);
    // A non-null file marks the slot as filled; usable_definition tests it to tell real entries
    // from gaps between indexes.
    def.file = file;
    uint64_t aux_count = 0;
    for (uint64_t a = offset + def.aux_offset; aux_count < def.aux_count;) {
      if (!record_fits(table, a, 8) || !budget.take()) return false;
      elf_verdaux_rec aux;
      zaf_elf_verdaux_in(file, reinterpret_cast<const elf_ext_verdaux *>(table.bytes + a), &aux);
      aux_count++;
      if (aux.next_offset == 0) break;
      a += aux.next_offset;
    }
    def.aux_count = aux_count;
    def.aux = aux_count ? zaf_pool_new<elf_verdaux_rec>(file, aux_count) : nullptr;
    if (aux_count && !def.aux) return false;
    uint64_t a = offset + def.aux_offset;
    for (uint64_t j = 0; j < aux_count; j++) {
      elf_verdaux_rec &aux = def.aux[j];
      zaf_elf_verdaux_in(file, reinterpret_cast<const elf_ext_verdaux *>(table.bytes + a), &aux);
      aux.name = table_string(file, table, aux.name_offset);
      if (!aux.name) return false;
      if (j + 1 < aux_count) aux.next = &def.aux[j + 1];
      a += aux.next_offset;
    }
    // The first auxiliary record names the version itself; a definition without one keeps a null
    // name.
    def.name = aux_count ? def.aux[0].name : nullptr;
    // If two definitions carry the same index, the later one in the chain replaces the earlier.
    defs[(def.index & 0x7fff) - 1] = def;
    offset += def.next_offset;
  }
  // Linked only after the slots are filled, since copying a definition overwrites its next
  // pointer. The list runs in index order and includes the unfilled slots.
  for (uint64_t i = 0; i + 1 < size; i++) defs[i].next = &defs[i + 1];
  data->verdefs = defs;
  data->verdef_count = static_cast<uint32_t>(size);
  return true;
}

// Puts a definition named after needed_name in the last slot. When definitions were read,
// read_definitions has already reserved that slot; otherwise a new array is made here.
bool add_default_definition(zaf_file *file, elf_file_data *data) {
  if (!data->needed_name) return false;
  uint64_t size = data->verdef_count;
  if (!data->verdefs) {
    uint64_t need = largest_need_index(data) + 1;
    // At least three slots: with a largest need of 1 the default takes index 3, and with a largest
    // need of 4 it takes index 5, above every needed version.
    size = need > 3 ? need : 3;
    data->verdefs = zaf_pool_new<elf_verdef_rec>(file, size);
    if (!data->verdefs) return false;
    for (uint64_t i = 0; i + 1 < size; i++) data->verdefs[i].next = &data->verdefs[i + 1];
    data->verdef_count = static_cast<uint32_t>(size);
  }
  auto *aux = zaf_pool_new<elf_verdaux_rec>(file, 1);
  if (!aux) return false;
  aux->name = data->needed_name;
  elf_verdef_rec &def = data->verdefs[size - 1];
  def.version = 1;
  def.flags = 1;
  def.aux_count = 1;
  // The index is the slot number plus one, the same rule that read_definitions and
  // usable_definition follow.
  def.index = size;
  def.file = file;
  def.name = data->needed_name;
  def.aux = aux;
  return true;
}

}  // namespace

// Reads both tables, at most once per file, so make_default matters only on the first call. Needs
// come before definitions because the size of the definition array may depend on the need indexes.
bool zaf_elf_read_version_tables(zaf_file *file, bool make_default) {
  elf_file_data *data = zaf_elf_data(file);
  if (data->versions_read) return true;
  // Set before the work starts, so a damaged table is reported once and not read again for each
  // symbol.
  data->versions_read = 1;
  const elf_dynamic_segment &segment = data->dynamic_segment;

  if ((data->verneed_index != 0 || segment.verneed) && !read_needs(file, data)) {
    _zaf_report_error("%pB: .gnu.version_r invalid entry", file);
    zaf_set_error(ZAF_E_BAD_VALUE);
    data->verneeds = nullptr;
    data->verneed_count = 0;
    return false;
  }
  bool present = false;
  if (!read_definitions(file, data, make_default, &present)) {
    _zaf_report_error("%pB: .gnu.version_d invalid entry", file);
    zaf_set_error(ZAF_E_BAD_VALUE);
    // The needs read above are kept, so symbols bound to versions of other files can still be
    // named when the definitions are damaged.
    data->verdefs = nullptr;
    data->verdef_count = 0;
    return false;
  }
  if (make_default) return add_default_definition(file, data);
  return true;
}

// ---- Version names -------------------------------------------------------------------------------

namespace {

// The usable definition of an index, or null: "<corrupt>" is printed for
// an index whose entry no definition filled or whose definition has no aux.
const elf_verdef_rec *usable_definition(const elf_file_data *data, uint64_t index) {
  // Also covers the case of no definitions, where the count is 0 and each index is refused before
  // the array is touched.
  if (index == 0 || index > data->verdef_count) return nullptr;
  const elf_verdef_rec &def = data->verdefs[index - 1];
  return def.file && def.aux_count != 0 && def.name ? &def : nullptr;
}

}  // namespace

// Gives a symbol's version name, "" when there is nothing to show, or null when the file has no
// usable version data. hidden is set on every path: from bit 0x8000 of the version, and to true
// for a name found among the needs.
const char *zaf_elf_symbol_version_name(zaf_file *file, zaf_sym *symbol, bool base_allowed, bool *hidden) {
  elf_file_data *data = zaf_elf_data(file);
  *hidden = false;
  if ((symbol->flags & ZAF_SYM_SYNTHETIC) || !data) return nullptr;
  // The tables are read once: later calls skip straight to the symbol.
  if (!data->versions_read && !zaf_elf_read_version_tables(file, false) && data->verdef_count == 0 &&
      data->verneed_count == 0)
    return nullptr;
  const elf_dynamic_segment &segment = data->dynamic_segment;
  // Version data may come from sections or from the dynamic segment. If the section route offers
  // no version words or no records, the segment must have its own words and at least one table.
  if (data->versym_index == 0 || (data->verdef_count == 0 && data->verneed_count == 0)) {
    if (!segment.versym || (!segment.verdef && !segment.verneed)) return nullptr;
  }
  // The cast to the ELF symbol is valid only because synthetic symbols were turned away above.
  uint16_t version = elf_symbol_of(symbol)->version;
  *hidden = (version & 0x8000) != 0;
  // For example, 0x8003 splits into hidden and index 3.
  uint64_t index = version & 0x7fff;
  if (index == 0) return "";
  if (index == 1 && (data->verdef_count == 0 || (data->verdefs[0].flags & 1)))
    return base_allowed ? "Base" : "";
  // Definitions answer for the indexes up to their count; only higher ones are looked up in the
  // needs. With 2 definitions, index 3 is searched for among the aux records, and an index found
  // nowhere yields the corrupt name.
  if (index > data->verdef_count) {
    for (uint32_t i = 0; i < data->verneed_count; i++) {
      const elf_verneed_rec &need = data->verneeds[i];
      for (uint64_t j = 0; j < need.aux_count; j++) {
        if (need.aux[j].other == index) {
          *hidden = true;
          return need.aux[j].name;
        }
      }
    }
    return zaf_corrupt_name;
  }
  const elf_verdef_rec *def = usable_definition(data, index);
  if (!def) return zaf_corrupt_name;
  // A symbol that bears the name of its own version would print that name twice, so the version is
  // left out unless the caller allows base names.
  if (!base_allowed && symbol->name && strcmp(def->name, symbol->name) == 0) return "";
  return def->name;
}

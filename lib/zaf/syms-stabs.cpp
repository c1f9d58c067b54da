// The stabs line lookup: ".stab" and ".stabstr" (or "$GDB_SYMBOLS$" and
// "$GDB_STRINGS$") read and relocated once, indexed by function and source
// file; each query bisects the index and scans the stabs of one function
// or file, resuming where the previous query stopped when it can.
#include <cstdlib>
#include <cstring>

#include "zaf/libzaf.h"

namespace {

// Answers address-to-line queries from records held in private copies of the two sections. The
// first query allocates this state from the file's pool, parks it in *state and has build_index
// copy, relocate, count, fill and sort. Each query then picks one entry, by cache or bisection,
// and walks the raw records after that entry's stab. Entries hold pointers into both copies, so
// copies and index have to live and go together. Release frees those heap blocks, while this
// struct and the joined path belong to the pool.
struct stab_line_index {
  zaf_sect *stab_section;  // both null when the file has no usable stabs
  zaf_sect *string_section;
  unsigned char *stabs;  // heap copies
  char *strings;
  uint64_t stab_size;
  uint64_t string_size;
  zaf_stab_index_entry *index;  // sorted, then the sentinel
  uint32_t index_count;
  // Where the last query stopped.
  zaf_stab_index_entry *cached_entry;
  // Address of the line record at cached_stab. Only queries at or above it may resume there.
  uint64_t cached_address;
  const unsigned char *cached_stab;
  // The file name in force at cached_stab, kept because a resumed scan does not see the earlier
  // N_SOL records again.
  char *cached_file;
  char *joined;  // the last directory and file joined
};

// One record's fields.
struct stab_rec {
  uint64_t strx;
  uint8_t type;
  uint16_t desc;
  uint64_t value;
};

// Decodes a record as a string offset at byte 0, type at 4, desc at 6 and value at 8; byte 5 is
// not used. The string offset is relative to the current unit's strings, not to the whole table.
stab_rec read_stab(const zaf_file *file, const unsigned char *p) {
  const zaf_target_ops *t = file->target;
  return {t->read_u32(p), p[4], static_cast<uint16_t>(t->read_u16(p + 6)), t->read_u32(p + 8)};
}

// The string at strx of the strings that start at base; null outside the
// table.  The copy ends with a zero byte.
char *string_at(const stab_line_index *index, uint64_t base, uint64_t strx) {
  // Subtracting before comparing keeps base + strx from wrapping. With 100 bytes of strings and
  // base 90, strx 9 gives the last byte and strx 10 gives null.
  if (base >= index->string_size || strx >= index->string_size - base) return nullptr;
  return index->strings + base + strx;
}

// Clearing stab_section is what later makes queries answer "not found". It can run on a half-built
// state, since freeing null does nothing.
void drop_sections(stab_line_index *index) {
  free(index->stabs);
  free(index->strings);
  index->stabs = nullptr;
  index->strings = nullptr;
  index->stab_section = nullptr;
  index->string_section = nullptr;
}

// A section's contents in a new heap block of size bytes.
unsigned char *read_copy(zaf_file *file, zaf_sect *section, uint64_t size) {
  if (size >= SIZE_MAX / 2) return nullptr;
  auto *copy = static_cast<unsigned char *>(zaf_heap_alloc(size ? size : 1));
  if (copy && !zaf_section_read_contents(file, section, copy, 0, size)) {
    free(copy);
    return nullptr;
  }
  return copy;
}

// Accepts only an unshifted, absolute, full 32-bit field, the one kind that relocate_stabs can
// apply with its plain 32-bit read and write.
bool plain_abs32(const zaf_reloc_desc *desc) {
  return desc->value_shift == 0 && desc->field_bytes == 4 && desc->value_bits == 32 && desc->field_shift == 0 &&
         !desc->pc_rel && desc->write_mask == 0xffffffff;
}

// Applies the stab section's relocations to its copy.
bool relocate_stabs(zaf_file *file, stab_line_index *index, zaf_sym **symbols) {
  long bytes = zaf_reloc_storage_bound(file, index->stab_section);
  if (bytes < 0) return false;
  if (bytes == 0) return true;
  auto *relocs = static_cast<zaf_reloc_entry **>(zaf_heap_alloc(static_cast<size_t>(bytes)));
  if (!relocs) return false;
  long count = zaf_read_section_relocs(file, index->stab_section, relocs, symbols);
  // A negative count skips the loop but still reaches the free below.
  bool ok = count >= 0;
  unsigned opb = zaf_addr_unit_octets(file, index->stab_section);
  for (long i = 0; ok && i < count; i++) {
    zaf_reloc_entry *r = relocs[i];
    const zaf_reloc_desc *desc = r->desc;
    // A relocation that writes no bits is skipped before the check below, which would otherwise
    // reject it.
    if (!desc || desc->write_mask == 0) continue;
    zaf_sym *symbol = r->sym_slot ? *r->sym_slot : nullptr;
    uint64_t octets = r->offset * opb;
    // The division detects a wrapped multiplication. The last test leaves room for four bytes and
    // cannot wrap, as stab_size is at least one whole record here.
    if (!plain_abs32(desc) || !symbol || (opb && octets / opb != r->offset) || octets > index->stab_size - 4) {
      _zaf_report_error("unsupported .stab relocation");
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      ok = false;
      break;
    }
    unsigned char *place = index->stabs + octets;
    uint64_t old = file->target->read_u32(place);
    // Addend, symbol value, section address and the bits already in place add up: 4 + 0x20 +
    // 0x1000 + 0 stores 0x1024. The write keeps the low 32 bits.
    uint64_t value = static_cast<uint64_t>(r->addend) + symbol->value +
                     (symbol->section ? symbol->section->vma : 0) + (old & desc->read_mask);
    file->target->write_32(value & 0xffffffff, place);
  }
  free(relocs);
  return ok;
}

// Builds the index on the first query; false when the tables cannot be
// read or relocated or memory runs out.
bool build_index(zaf_file *file, stab_line_index *index, zaf_sym **symbols) {
  zaf_sect *stab = zaf_find_section(file, ".stab");
  zaf_sect *strings = zaf_find_section(file, ".stabstr");
  // The names are replaced as a pair, so stabs of one naming are never matched with strings of the
  // other.
  if (!stab || !strings) {
    stab = zaf_find_section(file, "$GDB_SYMBOLS$");
    strings = zaf_find_section(file, "$GDB_STRINGS$");
  }
  // Having no stabs is not an error: stab_section stays null and queries find nothing.
  if (!stab || !strings) return true;
  if (!(stab->flags & ZAF_SECT_CONTENTS) || !(strings->flags & ZAF_SECT_CONTENTS)) return false;
  // Rounds down to whole records, so 30 bytes of 12-byte records count as 24 and the loops never
  // read a partial one.
  index->stab_size = (stab->raw_size ? stab->raw_size : stab->size) / STAB_SIZE * STAB_SIZE;
  index->string_size = strings->raw_size ? strings->raw_size : strings->size;
  if (index->stab_size == 0 || index->string_size == 0) return false;
  index->stab_section = stab;
  index->string_section = strings;
  index->stabs = read_copy(file, stab, index->stab_size);
  // Strings are read only once the stabs are in, so a null here stands for either failure.
  index->strings = reinterpret_cast<char *>(index->stabs ? read_copy(file, strings, index->string_size) : nullptr);
  if (!index->strings || !relocate_stabs(file, index, symbols)) {
    drop_sections(index);
    return false;
  }
  index->strings[index->string_size - 1] = 0;

  const unsigned char *first = index->stabs, *end = index->stabs + index->stab_size;
  auto next_is_so = [&](const unsigned char *p) { return p + STAB_SIZE < end && p[STAB_SIZE + 4] == N_SO; };

  // Count the entries: each function, and each unit named by N_SO.
  uint64_t count = 0;
  // Set while a unit has had no function yet. Only such a unit gets its own entry: N_SO a.c, a
  // line, N_SO b.c, N_FUN f makes two entries, a.c and f.
  bool pending = false;
  for (const unsigned char *p = first; p < end; p += STAB_SIZE) {
    stab_rec s = read_stab(file, p);
    if (s.type == N_SO) {
      if (pending) count++;
      pending = s.strx != 0;
      // Two N_SO in a row are the directory and file of one unit; stepping over the second avoids
      // counting it as another.
      if (pending && next_is_so(p)) p += STAB_SIZE;
    } else if (s.type == N_FUN && s.strx != 0) {
      count++;
      pending = false;
    }
  }
  if (pending) count++;
  if (count == 0) {
    drop_sections(index);
    return true;
  }

  // The extra slot holds the sentinel. The fill pass must apply the same conditions as the count
  // above, and its checks against count keep it inside this block.
  auto *entries = static_cast<zaf_stab_index_entry *>(zaf_heap_alloc_zeroed((count + 1) * sizeof(zaf_stab_index_entry)));
  if (!entries) {
    drop_sections(index);
    return false;
  }
  uint64_t base = 0, object_size = 0, made = 0;
  char *directory = nullptr, *file_name = nullptr;
  zaf_stab_index_entry so{};
  pending = false;
  auto add = [&](const zaf_stab_index_entry &e) {
    entries[made] = e;
    entries[made].position = static_cast<uint32_t>(made);
    made++;
  };
  // A unit without a function stab after it takes the file in force when
  // it closes, which an included-file stab may have changed.
  auto add_pending = [&] {
    so.directory = directory;
    so.file_name = file_name;
    add(so);
  };
  for (const unsigned char *p = first; p < end && made < count; p += STAB_SIZE) {
    stab_rec s = read_stab(file, p);
    switch (s.type) {
      case N_UNDF:
        // Each N_UNDF gives the size of its own unit's strings, so base moves by the previous
        // size. Headers of 100 and 40 put the units at 0 and 100. A step past the table's end is
        // not taken.
        if (base <= index->string_size && object_size <= index->string_size - base) base += object_size;
        object_size = s.value;
        break;
      case N_SO:
        // The open unit saw no function, so it is recorded before its directory and file are
        // overwritten.
        if (pending) {
          add_pending();
          pending = false;
          if (made == count) break;
        }
        if (s.strx != 0) {
          so = {s.value, p, index->strings + (base < index->string_size ? base : 0), nullptr, nullptr, nullptr, 0};
          char *name = string_at(index, base, s.strx);
          if (next_is_so(p)) {
            p += STAB_SIZE;
            directory = name;
            file_name = string_at(index, base, read_stab(file, p).strx);
          } else {
            directory = nullptr;
            file_name = name;
          }
          pending = true;
        } else {
          directory = nullptr;
          file_name = nullptr;
        }
        break;
      case N_FUN:
        // An N_FUN without a name starts no function, and the count pass ignored it too.
        if (s.strx == 0) break;
        add({s.value, p, index->strings + (base < index->string_size ? base : 0), directory, file_name,
             string_at(index, base, s.strx), 0});
        // The function's entry carries the directory and file, so the unit needs none of its own.
        pending = false;
        break;
      case N_SOL: file_name = string_at(index, base, s.strx); break;
      default: break;
    }
  }
  if (pending && made < count) add_pending();
  qsort(entries, made, sizeof *entries, _zaf_stab_entry_compare);
  // The sentinel's top address and end pointer let the lookup read entry[1] even for the last real
  // entry.
  entries[made] = {~uint64_t{0}, end, nullptr, nullptr, nullptr, nullptr, static_cast<uint32_t>(made)};
  index->index = entries;
  index->index_count = static_cast<uint32_t>(made);
  return true;
}

}  // namespace

// Returns false only for failures; an address without stabs returns true with *found false.
// Unjoined names point into the string copy and last until the index is released.
bool _zaf_stab_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset, bool *found,
                           const char **file_name, const char **function, unsigned *line, void **state) {
  *found = false;
  *file_name = file->path;
  *function = nullptr;
  *line = 0;
  auto *index = static_cast<stab_line_index *>(*state);
  if (!index) {
    index = zaf_pool_new<stab_line_index>(file, 1);
    if (!index) return false;
    *state = index;
    // The state is already stored, so a failed build is reported once and not retried; later
    // queries find stab_section null.
    if (!build_index(file, index, symbols)) return false;
  }

  uint64_t address = section->vma + offset;
  if (!index->stab_section) return true;

  zaf_stab_index_entry *entry;
  const unsigned char *from;
  char *name;
  zaf_stab_index_entry *cached = index->cached_entry;
  // With a cached line at 0x1010 in a function spanning 0x1000 to 0x1080, a query for 0x1020
  // resumes, while 0x1008 has to bisect again.
  if (cached && address >= index->cached_address && address < cached[1].address) {
    entry = cached;
    from = index->cached_stab;
    name = index->cached_file;
  } else {
    // Finds the entry whose address is at or below the query and whose successor's is above. Among
    // equal addresses the last one wins, because the earlier ones span nothing.
    uint32_t lo = 0, hi = index->index_count;
    entry = nullptr;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (address < index->index[mid].address) {
        hi = mid;
      } else if (address < index->index[mid + 1].address) {
        entry = &index->index[mid];
        break;
      } else {
        lo = mid + 1;
      }
    }
    if (!entry) return true;
    from = entry->stab + STAB_SIZE;
    name = entry->file_name;
  }

  // The stabs of the entry run to the next entry's record; when the stabs
  // list that one first, to the end of the section (a new function or unit
  // ends the scan anyway).
  const unsigned char *end = index->stabs + index->stab_size;
  const unsigned char *until = entry[1].stab > entry->stab ? entry[1].stab : end;
  bool line_mark = false, function_mark = false;
  for (const unsigned char *p = from; p < until; p += STAB_SIZE) {
    stab_rec s = read_stab(file, p);
    bool stop = false;
    switch (s.type) {
      case N_SLINE:
      case N_DSLINE:
      case N_BSLINE: {
        // Line values are offsets within a function but absolute in a unit entry: 0x10 in a
        // function at 0x1000 means 0x1010.
        uint64_t at = s.value + (entry->function ? entry->address : 0);
        // The first line past the address ends the scan, leaving the previous line as the answer.
        // With lines at 0x1000 and 0x1010, 0x1008 gets the first.
        if (line_mark && at > address) {
          stop = true;
          break;
        }
        line_mark = true;
        *line = s.desc;
        index->cached_stab = p;
        index->cached_address = at;
        index->cached_file = name;
        index->cached_entry = entry;
        // Reached with a larger address only for the first line seen, which is then accepted as
        // the nearest.
        stop = at > address;
        break;
      }
      case N_FUN:
      case N_SO:
        // One N_FUN or N_SO before any line is let through, since a unit entry's scan starts on
        // the second N_SO of its pair. The next one, or any after a line, belongs to other code.
        if (line_mark || function_mark) {
          stop = true;
          break;
        }
        function_mark = true;
        line_mark = false;
        break;
      case N_SOL:
        // A file change beyond the address is ignored. One that applies also clears the line,
        // which was numbered in the former file.
        if (s.value <= address) {
          name = entry->strings ? string_at(index, static_cast<uint64_t>(entry->strings - index->strings), s.strx)
                                : nullptr;
          *line = 0;
        }
        break;
      default: break;
    }
    if (stop) break;
  }

  *found = true;
  // No separator is inserted, so the directory must end in its own slash: "/src/" and "a.c" give
  // "/src/a.c".
  if (name && name[0] != '/' && entry->directory) {
    size_t dir_length = strlen(entry->directory);
    const char *joined = index->joined;
    // Reuses the last joined path when it matches; otherwise a new pool block is made, leaving
    // paths handed out earlier intact.
    if (!joined || strncmp(joined, entry->directory, dir_length) != 0 || strcmp(joined + dir_length, name) != 0) {
      size_t name_length = strlen(name);
      auto *text = static_cast<char *>(zaf_pool_alloc(file, dir_length + name_length + 1));
      if (!text) return false;
      memcpy(text, entry->directory, dir_length);
      memcpy(text + dir_length, name, name_length + 1);
      index->joined = text;
    }
    *file_name = index->joined;
  } else {
    *file_name = name;
  }
  if (entry->function) {
    char *colon = strchr(entry->function, ':');
    // Cuts the type text off in the heap copy, turning "main:F1" into "main". Later queries find
    // no colon left.
    if (colon) *colon = 0;
    *function = entry->function;
  }
  return true;
}

// Frees the index along with the copies it points into and clears *state, so a repeated call does
// nothing and a later query builds afresh.
void _zaf_stab_release_index(zaf_file *, void **state) {
  auto *index = static_cast<stab_line_index *>(*state);
  if (!index) return;
  free(index->index);
  index->index = nullptr;
  drop_sections(index);
  *state = nullptr;
}

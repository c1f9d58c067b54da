// Sections linked once: COMDAT groups and link-once sections, the kept copy
// that stands for a discarded one, and the comparison of two sections'
// symbols.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zaf/elf/elf-syms.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint64_t SHF_GROUP_FLAG = 0x200;
constexpr char linkonce_prefix[] = ".gnu.linkonce.";

bool is_group(const zaf_sect *section) { return (section->flags & ZAF_SECT_GROUP) != 0; }

// The discarded state has no flag of its own: it is the absolute section set as the output
// section, which discard() does below.
bool is_discarded(const zaf_sect *section) { return section->output_section == &zaf_abs_section; }

bool plugin_claimed(const zaf_sect *section) {
  return section->owner && (section->owner->flags & ZAF_FILE_PLUGIN_OBJECT) != 0;
}

// The first member of a group section, null for an empty group.
zaf_sect *first_member(const zaf_sect *group) { return zaf_elf_section_data(group)->next_in_group; }

// The only member of a group section, null unless it has exactly one.
zaf_sect *single_member(const zaf_sect *group) {
  // Members form a ring through next_in_group, so a lone member points back to itself. The member
  // walks further down stop on the same condition, the return to the first member.
  zaf_sect *first = first_member(group);
  return first && zaf_elf_section_data(first)->next_in_group == first ? first : nullptr;
}

// The already-linked key of a section: a group's signature, else its name
// with a link-once prefix and kind taken off.
const char *duplicate_key(zaf_sect *section) {
  if (is_group(section)) {
    // An empty group, or one whose first member carries no signature, falls through and is keyed
    // by its section name.
    zaf_sect *first = first_member(section);
    if (first && zaf_elf_section_data(first)->group_signature) return zaf_elf_section_data(first)->group_signature;
  }
  const char *name = section->name;
  if (name && elf_name_has_prefix(name, linkonce_prefix)) {
    // For ".gnu.linkonce.t.foo" the search starts at the "t", finds the dot after it and returns
    // "foo". A group with the signature "foo" yields the same key, so groups and link-once
    // sections of one entity meet in one table entry. A name with no dot after the kind is used
    // whole.
    const char *dot = strchr(name + sizeof linkonce_prefix - 1, '.');
    if (dot) return dot + 1;
  }
  return name;
}

// A null kept section leaves any earlier kept_section in place, so the caller can drop a section
// without naming its replacement.
void discard(zaf_sect *section, zaf_sect *kept) {
  section->output_section = &zaf_abs_section;
  if (kept) section->kept_section = kept;
}

// The size a section had before relaxation, when recorded.
uint64_t unrelaxed_size(const zaf_sect *section) { return section->raw_size ? section->raw_size : section->size; }

// Number of symbols in the file's symbol table; 0 when it has none.
uint64_t symbol_count(zaf_file *file) {
  const elf_file_data *data = zaf_elf_data(file);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // A zero symbol size has to be ruled out here because it is the divisor below.
  if (!data->symtab_index || !backend || !backend->class_ops || !backend->class_ops->sym_size) return 0;
  return data->symtab_header.size / backend->class_ops->sym_size;
}

// The symbols of one section as compared: the index entries in a vector.
using section_symbols = std::vector<elf_section_symbol_entry>;

// Both collectors filter through this test, so the cached and the uncached path hand the same
// symbols to the comparison.
bool keep_symbol(const elf_section_symbol_entry &entry, bool ignore_section_symbols) {
  return !(ignore_section_symbols && elf_st_type(entry.info) == STT_SECTION);
}

// The section's symbols through the file's cached index, built on first use.
bool symbols_from_index(zaf_file *file, uint32_t section_index, bool ignore_section_symbols, section_symbols *out) {
  elf_file_data *data = zaf_elf_data(file);
  auto *index = static_cast<elf_section_symbol_header *>(data->sorted_symbol_index);
  if (!index) {
    const uint64_t count = symbol_count(file);
    elf_sym_rec *symbols = zaf_elf_get_elf_syms(file, &data->symtab_header, count, 0, nullptr, nullptr, nullptr);
    if (!symbols) return false;
    index = elf_link_build_section_symbol_index(count, symbols);
    // The index holds copies of the name offset, info and other fields and no pointers into the
    // symbol records, so these can go as soon as it is built.
    free(symbols);
    if (!index) return false;
    // The file's data keeps the index from here on, and lookups for other sections of the same
    // file reuse it instead of reading the symbol table again.
    data->sorted_symbol_index = index;
  }
  // Slot 0 is not a section: its count is the number of section headers that follow. Those are in
  // ascending unsigned order of section index, which the binary search relies on.
  const elf_section_symbol_header *begin = index + 1;
  const elf_section_symbol_header *end = begin + index[0].count;
  const elf_section_symbol_header *found =
      std::lower_bound(begin, end, section_index,
                       [](const elf_section_symbol_header &h, uint32_t wanted) { return h.section_index < wanted; });
  // A section without symbols is a success with nothing added; false is kept for a table that
  // could not be read or indexed.
  if (found == end || found->section_index != section_index) return true;
  for (uint64_t i = 0; i < found->count; i++)
    if (keep_symbol(found->entries[i], ignore_section_symbols)) out->push_back(found->entries[i]);
  return true;
}

// The section's symbols read from the file's whole symbol table.
bool symbols_from_table(zaf_file *file, uint32_t section_index, bool ignore_section_symbols, section_symbols *out) {
  elf_file_data *data = zaf_elf_data(file);
  const uint64_t count = symbol_count(file);
  elf_sym_rec *symbols = zaf_elf_get_elf_syms(file, &data->symtab_header, count, 0, nullptr, nullptr, nullptr);
  if (!symbols) return false;
  for (uint64_t i = 0; i < count; i++) {
    const elf_sym_rec &s = symbols[i];
    if (static_cast<uint32_t>(s.shndx) != section_index) continue;
    const elf_section_symbol_entry entry{s.name, s.info, s.other};
    if (keep_symbol(entry, ignore_section_symbols)) out->push_back(entry);
  }
  free(symbols);
  return true;
}

// The symbols paired with their names and sorted by name; false when a
// name cannot be read.
bool named_in_order(zaf_file *file, const section_symbols &symbols, std::vector<elf_named_symbol> *out) {
  const uint32_t strtab = zaf_elf_data(file)->symtab_header.link;
  out->reserve(symbols.size());
  for (const elf_section_symbol_entry &s : symbols) {
    const char *name = zaf_elf_string_at(file, strtab, s.name);
    if (!name) return false;
    // The pair points into the caller's vector, so that vector must outlive the result and must
    // not grow while it is in use.
    out->push_back({&s, name});
  }
  std::sort(out->begin(), out->end(), [](const elf_named_symbol &a, const elf_named_symbol &b) {
    return elf_link_symbol_name_order(&a, &b) < 0;
  });
  return true;
}

}  // namespace

int elf_link_symbol_name_order(const elf_named_symbol *a, const elf_named_symbol *b) {
  return strcmp(a->name, b->name);
}

// Indexes compare as unsigned, so a negative held index sorts after the ordinary ones, matching
// the unsigned search in symbols_from_index. Within a section the address breaks the tie: both
// records must come from one array, and the symbols then keep their table order.
int elf_link_symbol_index_order(const elf_sym_rec *a, const elf_sym_rec *b) {
  const auto ia = static_cast<uint32_t>(a->shndx);
  const auto ib = static_cast<uint32_t>(b->shndx);
  if (ia != ib) return ia < ib ? -1 : 1;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

// Builds one heap block: a leading header, one header per distinct section, then the entries of
// all sections back to back. For symbols with section indexes 0, 3, 1, 3, 1 the undefined one is
// dropped, leaving four entries and two sections. Slot 0 gets count 2, slot 1 describes section 1
// with entries 0 and 1, and slot 2 describes section 3 with entries 2 and 3. Returns null on
// overflow or failed allocation.
elf_section_symbol_header *elf_link_build_section_symbol_index(uint64_t count, const elf_sym_rec *symbols) {
  std::vector<const elf_sym_rec *> order;
  for (uint64_t i = 0; i < count; i++)
    if (symbols[i].shndx != 0) order.push_back(&symbols[i]);
  std::sort(order.begin(), order.end(),
            [](const elf_sym_rec *a, const elf_sym_rec *b) { return elf_link_symbol_index_order(a, b) < 0; });
  uint64_t distinct = 0;
  for (size_t i = 0; i < order.size(); i++)
    if (i == 0 || order[i]->shndx != order[i - 1]->shndx) distinct++;

  uint64_t headers = 0;
  uint64_t bytes = 0;
  uint64_t entry_bytes = 0;
  // The counts come from the input file's symbol table, so the block size is computed with
  // overflow checks before anything is allocated or written.
  if (__builtin_add_overflow(distinct, 1, &headers) ||
      __builtin_mul_overflow(headers, sizeof(elf_section_symbol_header), &bytes) ||
      __builtin_mul_overflow(order.size(), sizeof(elf_section_symbol_entry), &entry_bytes) ||
      __builtin_add_overflow(bytes, entry_bytes, &bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  auto *index = static_cast<elf_section_symbol_header *>(zaf_heap_alloc(bytes));
  if (!index) return nullptr;
  auto *entries = reinterpret_cast<elf_section_symbol_entry *>(index + headers);
  index[0] = {nullptr, distinct, 0};
  elf_section_symbol_header *current = index;
  for (size_t i = 0; i < order.size(); i++) {
    const elf_sym_rec *s = order[i];
    // Slot 0 has no section of its own, so the first symbol opens a header whatever its index;
    // after that a change of index does.
    if (current == index || static_cast<uint32_t>(s->shndx) != current->section_index) {
      ++current;
      *current = {entries + i, 0, static_cast<uint32_t>(s->shndx)};
    }
    entries[i] = {s->name, s->info, s->other};
    current->count++;
  }
  ZAF_ELFLINK_ASSERT(static_cast<uint64_t>(current - index) == distinct);
  return index;
}

// Two sections match when they have the same ELF type and their symbols agree in name, info and
// other, whatever their order in the tables. Contents, sizes and symbol values are not compared.
// Any read failure counts as no match.
bool zaf_elf_match_section_symbols(zaf_sect *a, zaf_sect *b, zaf_link_params *params) {
  zaf_file *fa = a->owner;
  zaf_file *fb = b->owner;
  if (!elf_link_is_elf_file(fa) || !fa->format_data || !elf_link_is_elf_file(fb) || !fb->format_data) return false;
  const elf_sect_data *da = zaf_elf_section_data(a);
  const elf_sect_data *db = zaf_elf_section_data(b);
  if (!da || !db || da->header.type != db->header.type || !da->elf_index || !db->elf_index) return false;
  if (symbol_count(fa) == 0 || symbol_count(fb) == 0) return false;

  // Section symbols count only between two sections that agree on group membership, and only if
  // the first is a debug section. Otherwise a group member could fail to match its link-once
  // counterpart over a section symbol.
  const bool ignore_section_symbols =
      !(a->flags & ZAF_SECT_DEBUG) || (da->header.flags & SHF_GROUP_FLAG) != (db->header.flags & SHF_GROUP_FLAG);
  section_symbols sa;
  section_symbols sb;
  // Without link parameters, or when memory is to be saved, the table is read anew on each call
  // and no index is left on the file.
  const bool cached = params && !params->reduce_memory;
  auto collect = cached ? symbols_from_index : symbols_from_table;
  if (!collect(fa, da->elf_index, ignore_section_symbols, &sa) ||
      !collect(fb, db->elf_index, ignore_section_symbols, &sb))
    return false;
  // Two sections without symbols offer no evidence of being the same, so they do not match.
  if (sa.empty() || sa.size() != sb.size()) return false;

  std::vector<elf_named_symbol> na;
  std::vector<elf_named_symbol> nb;
  if (!named_in_order(fa, sa, &na) || !named_in_order(fb, sb, &nb)) return false;
  for (size_t i = 0; i < na.size(); i++) {
    if (na[i].symbol->info != nb[i].symbol->info || na[i].symbol->other != nb[i].symbol->other ||
        strcmp(na[i].name, nb[i].name) != 0)
      return false;
  }
  return true;
}

// Returns true when the section is dropped in favour of one seen earlier. The first section under
// a key is recorded and kept, so the result depends on the order of calls.
bool _zaf_elf_drop_duplicate_section(zaf_file *, zaf_sect *section, zaf_link_params *params) {
  if (is_discarded(section) || !(section->flags & ZAF_SECT_LINK_ONCE)) return false;
  // A group's members are decided together with their group section, in the loop that discards
  // them below.
  if (zaf_elf_section_data(section)->group_section) return false;

  zaf_linked_group *entry = zaf_linked_group_find(duplicate_key(section));
  if (!entry) {
    params->callbacks->error_message("%F%P: already_linked_table: %E\n");
    return false;
  }
  const bool group = is_group(section);
  for (zaf_linked_group_member *listed = entry->members; listed; listed = listed->next) {
    zaf_sect *other = listed->section;
    // The key has lost the link-once kind, so full names are compared: ".gnu.linkonce.t.foo" and
    // ".gnu.linkonce.r.foo" share the key "foo" but are not duplicates of each other.
    const bool same_kind = group ? is_group(other) : !is_group(other) && strcmp(section->name, other->name) == 0;
    if (!same_kind && !plugin_claimed(section) && !plugin_claimed(other)) continue;
    if (!_zaf_handle_already_linked(section, listed, params)) return false;
    if (group) {
      zaf_sect *first = first_member(section);
      for (zaf_sect *member = first; member;) {
        // Members are pointed at the kept group section, not at a counterpart member;
        // _zaf_elf_kept_section_for finds the counterpart when it is asked for.
        discard(member, other);
        member = zaf_elf_section_data(member)->next_in_group;
        if (member == first) break;
      }
    }
    return true;
  }

  // No duplicate of the same kind was found. A group with a single member may still repeat a
  // link-once section, and the reverse, which the symbols decide.
  if (group) {
    if (zaf_sect *member = single_member(section)) {
      for (zaf_linked_group_member *listed = entry->members; listed; listed = listed->next) {
        if (is_group(listed->section) || !zaf_elf_match_section_symbols(member, listed->section, params)) continue;
        discard(member, listed->section);
        discard(section, nullptr);
        break;
      }
    }
  } else {
    for (zaf_linked_group_member *listed = entry->members; listed; listed = listed->next) {
      if (!is_group(listed->section)) continue;
      zaf_sect *member = single_member(listed->section);
      if (!member || !zaf_elf_match_section_symbols(section, member, params)) continue;
      discard(section, member);
      break;
    }
    if (section->name && elf_name_has_prefix(section->name, ".gnu.linkonce.r.")) {
      for (zaf_linked_group_member *listed = entry->members; listed; listed = listed->next) {
        zaf_sect *other = listed->section;
        if (is_group(other) || !other->name || !elf_name_has_prefix(other->name, ".gnu.linkonce.t.")) continue;
        // A matching text section listed from another file means this read-only data belongs to a
        // copy of the code that is not the first. If the text came from this same file, the data
        // stays with it.
        if (other->owner != section->owner) discard(section, nullptr);
        break;
      }
    }
  }

  // The section is listed even if a match across kinds has just discarded it, so later sections of
  // its own kind are compared with it too.
  if (!zaf_linked_group_add(entry, section)) params->callbacks->error_message("%F%P: already_linked_table: %E\n");
  return is_discarded(section);
}

// Resolves and caches the replacement of a discarded section. The answer is written back to
// kept_section, so a failed lookup stores null and later calls return at once.
zaf_sect *_zaf_elf_kept_section_for(zaf_sect *discarded, zaf_link_params *params) {
  zaf_sect *kept = discarded->kept_section;
  if (!kept) return nullptr;
  if (is_group(kept)) {
    zaf_sect *first = first_member(kept);
    zaf_sect *match = nullptr;
    for (zaf_sect *member = first; member && !match;) {
      if (zaf_elf_match_section_symbols(discarded, member, params)) match = member;
      member = zaf_elf_section_data(member)->next_in_group;
      if (member == first) break;
    }
    if (!match) {
      discarded->kept_section = nullptr;
      return nullptr;
    }
    kept = match;
  }
  // Sizes from before relaxation are compared, since relaxation may have shrunk one copy and not
  // the other. A section of raw size 64 relaxed to 60 still equals an unrelaxed one of 64.
  if (unrelaxed_size(discarded) != unrelaxed_size(kept)) {
    kept = nullptr;
  } else {
    while (kept->kept_section) kept = kept->kept_section;
  }
  discarded->kept_section = kept;
  return kept;
}

// The symbol table's function at an offset of a section: the last resort
// of the nearest-line lookups.  The answer is the walk of the symbols in
// table order described at walk_symbols; an index per section, built on
// first use, gives the same answer without walking every symbol again.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

constexpr uint64_t no_cut = ~uint64_t{0};

// A symbol that starts a function in its section, as the walk sees it.
struct symfunc_entry {
  uint64_t start;
  uint64_t size;
  // The lowest start above this one among the section's candidates that
  // come after it in table order and before the next candidate of the
  // same start (no_cut for none): the walk shortens a best function that
  // starts here to end there.
  uint64_t cut;
  uint32_t symbol;  // its place in the symbol array
  uint32_t file;    // the place + 1 of the file symbol whose name the walk gives with it; 0 for none
  uint32_t order;   // position among the section's candidates in table order
  bool func;        // ZAF_SYM_FUNC
  bool typed;       // an ELF symbol whose type is not STT_NOTYPE
};

struct symfunc_section {
  zaf_sect *section;
  symfunc_entry *entries;  // table order until sorted, then by start and order
  uint32_t count;
  bool sorted;
};

}  // namespace

// The index of one symbol array: its candidates grouped by section (the
// groups ordered by section pointer), each group sorted on first use.
struct elf_symtab_func_index {
  zaf_sym **symbols;
  symfunc_entry *entries;
  symfunc_section *sections;
  uint32_t section_count;
  bool unusable;  // memory ran short: the walk answers
};

namespace {

// The file symbols seen so far in a walk of the table: the file name that
// comes with a function symbol is the current file symbol's name, unless
// a file symbol followed a non-file symbol and the function is not local.
struct file_symbols {
  const char *current = nullptr;
  size_t current_place = 0;  // in the symbol array
  int seen = 0;  // 0 nothing yet, 1 a non-file symbol, 2 a file symbol after one

  // Takes the next symbol, at place in the array; true for a file symbol.
  bool take(const zaf_sym *sym, size_t place) {
    if (sym->flags & ZAF_SYM_FILE) {
      // A file symbol without a name names no file.
      current = sym->name && *sym->name ? sym->name : nullptr;
      current_place = place;
      if (seen == 1) seen = 2;
      return true;
    }
    if (seen == 0) seen = 1;
    return false;
  }
  bool names_file_for(const zaf_sym *sym) const { return current && (seen != 2 || (sym->flags & ZAF_SYM_LOCAL)); }
  const char *name_for(const zaf_sym *sym) const { return names_file_for(sym) ? current : nullptr; }
};

bool typed_symbol(const zaf_sym *s) {
  return !(s->flags & ZAF_SYM_SYNTHETIC) && elf_st_type(elf_symbol_of(s)->internal.info) != STT_NOTYPE;
}

// The walk: the symbols in table order, keeping the current file symbol.
// For each symbol that starts a function in the section (its size from
// the backend, 0 for none): a start beyond the offset shortens the best
// function to end there when it starts inside it; a start below the best
// is ignored; a start above it replaces it; at the same start, while the
// best covers the offset a candidate that does not is ignored, else a
// function symbol beats one without the flag, then a typed symbol an
// untyped one, then the smaller size wins; when the best does not cover
// the offset the larger size wins.  The cache gets the answer.
void walk_symbols(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                  elf_symtab_func_cache *cache) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  file_symbols files;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *sym = *sp;
    if (files.take(sym, static_cast<size_t>(sp - symbols))) continue;
    uint64_t start = 0;
    uint64_t size = backend->maybe_function_symbol ? backend->maybe_function_symbol(sym, section, &start) : 0;
    if (size == 0) continue;
    bool replace = false;
    if (start > offset) {
      if (cache->function && cache->start < start && start < cache->start + cache->size)
        cache->size = start - cache->start;
      continue;
    }
    if (!cache->function || start > cache->start) {
      replace = true;
    } else if (start == cache->start) {
      bool best_covers = offset < cache->start + cache->size;
      bool covers = offset < start + size;
      if (best_covers) {
        if (covers) {
          bool func = sym->flags & ZAF_SYM_FUNC, best_func = cache->function->flags & ZAF_SYM_FUNC;
          if (func != best_func) replace = func;
          else if (typed_symbol(sym) != typed_symbol(cache->function)) replace = typed_symbol(sym);
          else replace = size < cache->size;
        }
      } else {
        replace = size > cache->size;
      }
    }
    if (!replace) continue;
    cache->function = sym;
    cache->size = size;
    cache->start = start;
    cache->file_name = files.name_for(sym);
  }
}

// ---- Building the index ----------------------------------------------------------------------------

void free_index(elf_symtab_func_index *index) {
  if (!index) return;
  free(index->entries);
  free(index->sections);
  free(index);
}

// Every symbol that starts a function in its own section, with what the
// walk would know of it.  The backend hook answers only for a symbol's own
// section, so a symbol is a candidate of that section alone.
elf_symtab_func_index *build_index(zaf_file *file, zaf_sym **symbols) {
  auto *index = static_cast<elf_symtab_func_index *>(calloc(1, sizeof(elf_symtab_func_index)));
  if (!index) return nullptr;
  index->symbols = symbols;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  size_t total = 0;
  for (zaf_sym **sp = symbols; *sp; sp++) total++;
  // Places are kept in 32 bits, a file symbol's place + 1 too.
  if (total >= UINT32_MAX) {
    index->unusable = true;
    return index;
  }
  index->entries = static_cast<symfunc_entry *>(malloc((total ? total : 1) * sizeof(symfunc_entry)));
  if (!index->entries) {
    index->unusable = true;
    return index;
  }
  size_t count = 0;
  file_symbols files;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *sym = *sp;
    auto place = static_cast<uint32_t>(sp - symbols);
    if (files.take(sym, place)) continue;
    uint64_t start = 0;
    uint64_t size = backend->maybe_function_symbol ? backend->maybe_function_symbol(sym, sym->section, &start) : 0;
    if (size == 0) continue;
    uint32_t file = files.names_file_for(sym) ? static_cast<uint32_t>(files.current_place) + 1 : 0;
    index->entries[count++] = {start, size, no_cut, place, file, 0, (sym->flags & ZAF_SYM_FUNC) != 0,
                               typed_symbol(sym)};
  }
  // Only the candidates are kept.
  if (count < total)
    if (auto *fitted = static_cast<symfunc_entry *>(realloc(index->entries, (count ? count : 1) * sizeof(symfunc_entry))))
      index->entries = fitted;
  // Group by section, keeping table order within each group.
  for (size_t i = 0; i < count; i++) index->entries[i].order = static_cast<uint32_t>(i);
  auto section_of = [symbols](const symfunc_entry &e) { return symbols[e.symbol]->section; };
  std::sort(index->entries, index->entries + count, [section_of](const symfunc_entry &a, const symfunc_entry &b) {
    if (section_of(a) != section_of(b)) return std::less<const zaf_sect *>()(section_of(a), section_of(b));
    return a.order < b.order;
  });
  size_t groups = 0;
  for (size_t i = 0; i < count; i++)
    if (i == 0 || section_of(index->entries[i]) != section_of(index->entries[i - 1])) groups++;
  index->sections = static_cast<symfunc_section *>(calloc(groups ? groups : 1, sizeof(symfunc_section)));
  if (!index->sections) {
    index->unusable = true;
    return index;
  }
  size_t g = 0;
  for (size_t i = 0; i < count;) {
    size_t j = i;
    while (j < count && section_of(index->entries[j]) == section_of(index->entries[i])) {
      index->entries[j].order = static_cast<uint32_t>(j - i);
      j++;
    }
    index->sections[g++] = {section_of(index->entries[i]), index->entries + i, static_cast<uint32_t>(j - i), false};
    i = j;
  }
  index->section_count = static_cast<uint32_t>(groups);
  return index;
}

// Sorts a section's candidates by start, then table order, and gives each
// its cut: the candidates are taken by falling start, and a tree of the
// lowest start by table position holds those above the current start.
bool sort_section(symfunc_section *s) {
  uint32_t n = s->count;
  uint32_t width = 1;
  while (width < n) width *= 2;
  auto *tree = static_cast<uint64_t *>(malloc(2 * size_t{width} * sizeof(uint64_t)));
  if (!tree) return false;
  std::fill(tree, tree + 2 * size_t{width}, no_cut);
  symfunc_entry *e = s->entries;
  std::sort(e, e + n, [](const symfunc_entry &a, const symfunc_entry &b) {
    return a.start != b.start ? a.start < b.start : a.order < b.order;
  });
  // The lowest start at table positions [from, to).
  auto lowest = [&](uint32_t from, uint32_t to) {
    uint64_t best = no_cut;
    for (size_t l = from + size_t{width}, r = to + size_t{width}; l < r; l /= 2, r /= 2) {
      if (l & 1) best = std::min(best, tree[l++]);
      if (r & 1) best = std::min(best, tree[--r]);
    }
    return best;
  };
  for (uint32_t end = n; end > 0;) {
    uint32_t first = end - 1;
    while (first > 0 && e[first - 1].start == e[end - 1].start) first--;
    for (uint32_t i = first; i < end; i++) e[i].cut = lowest(e[i].order + 1, i + 1 < end ? e[i + 1].order : n);
    for (uint32_t i = first; i < end; i++)
      for (size_t at = e[i].order + size_t{width}; at >= 1; at /= 2) tree[at] = std::min(tree[at], e[i].start);
    end = first;
  }
  free(tree);
  s->sorted = true;
  return true;
}

symfunc_section *find_section(elf_symtab_func_index *index, const zaf_sect *section) {
  symfunc_section *end = index->sections + index->section_count;
  symfunc_section *at = std::lower_bound(index->sections, end, section, [](const symfunc_section &s, const zaf_sect *key) {
    return std::less<const zaf_sect *>()(s.section, key);
  });
  return at != end && at->section == section ? at : nullptr;
}

// The walk's answer from the index: only the candidates at the highest
// start not above the offset can be the best, taken in table order; the
// cuts between them shorten the best as the candidates above the offset
// would.  False when the index cannot be made.
bool answer_from_index(elf_symtab_func_index *index, zaf_sect *section, uint64_t offset,
                       elf_symtab_func_cache *cache) {
  symfunc_section *s = find_section(index, section);
  if (!s) return true;
  if (!s->sorted && !sort_section(s)) return false;
  symfunc_entry *e = s->entries;
  uint32_t end = static_cast<uint32_t>(
      std::upper_bound(e, e + s->count, offset, [](uint64_t o, const symfunc_entry &x) { return o < x.start; }) - e);
  if (end == 0) return true;
  uint32_t first = end - 1;
  while (first > 0 && e[first - 1].start == e[end - 1].start) first--;
  for (uint32_t i = first; i < end; i++) {
    const symfunc_entry &c = e[i];
    bool replace = true;
    if (cache->function) {
      bool best_covers = offset < cache->start + cache->size;
      bool covers = offset < c.start + c.size;
      replace = false;
      if (best_covers) {
        if (covers) {
          bool best_func = cache->function->flags & ZAF_SYM_FUNC;
          if (c.func != best_func) replace = c.func;
          else if (c.typed != typed_symbol(cache->function)) replace = c.typed;
          else replace = c.size < cache->size;
        }
      } else {
        replace = c.size > cache->size;
      }
    }
    if (replace) {
      cache->function = index->symbols[c.symbol];
      cache->file_name = c.file ? index->symbols[c.file - 1]->name : nullptr;
      cache->size = c.size;
      cache->start = c.start;
    }
    if (cache->function && c.cut != no_cut && cache->start < c.cut && c.cut < cache->start + cache->size)
      cache->size = c.cut - cache->start;
  }
  return true;
}

}  // namespace

void _zaf_elf_symtab_func_index_free(elf_file_data *data) {
  if (!data || !data->func_cache) return;
  free_index(data->func_cache->index);
  data->func_cache->index = nullptr;
}

zaf_sym *_zaf_elf_symtab_function_at(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                                     const char **file_name, const char **function) {
  if (!symbols || !file->target || file->target->format_flavour != ZAF_FLAVOUR_ELF || !file->format_data) return nullptr;
  elf_file_data *data = zaf_elf_data(file);
  elf_symtab_func_cache *cache = data->func_cache;
  if (!cache) {
    cache = zaf_pool_new<elf_symtab_func_cache>(file, 1);
    if (!cache) return nullptr;
    data->func_cache = cache;
  }
  if (!(cache->section == section && cache->function && cache->start <= offset && offset < cache->start + cache->size)) {
    elf_symtab_func_index *index = cache->index;
    if (index && index->symbols != symbols) {
      free_index(index);
      index = cache->index = nullptr;
    }
    if (!index) index = cache->index = build_index(file, symbols);
    *cache = {section, nullptr, nullptr, 0, 0, index};
    if (!index || index->unusable || !answer_from_index(index, section, offset, cache)) {
      *cache = {section, nullptr, nullptr, 0, 0, index};
      walk_symbols(file, symbols, section, offset, cache);
    }
  }
  if (!cache->function) return nullptr;
  if (file_name) *file_name = cache->file_name;
  if (function) *function = cache->function->name;
  return cache->function;
}

// Functions, variables and their ranges, the address trie, the name
// tables, and the lookups of an address or a symbol.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/hashtab.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-syms.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

int _zaf_dwarf2_lang_demangle_style(uint32_t language) {
  switch (language) {
    case 0x01: case 0x02: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0c: case 0x0f: case 0x12:
    case 0x1d: case 0x2c: case 0x2d: case 0x31: case 0x3e: case 0x3f: case 0x8001: case 0x8004:
    case 0x8006: case 0x8007: case 0x8765:
      return 0;
    case 0x04: case 0x19: case 0x1a: case 0x21: case 0x2a: case 0x2b: case 0x3a: return 0x4000;
    case 0x03: case 0x0d: case 0x2e: case 0x2f: return 0x8000;
    case 0x0b: return 0x4;
    case 0x13: return 0x10000;
    case 0x1c: case 0x9000: return 0x20000;
    default: return 0x100;
  }
}

// ---- The address trie --------------------------------------------------------------------------

dwarf2_trie_node *dwarf2_trie_new_leaf(zaf_file *file, uint32_t capacity) {
  auto *node = zaf_pool_new<dwarf2_trie_node>(file, 1);
  if (!node) return nullptr;
  node->is_leaf = true;
  node->capacity = capacity;
  node->ranges = zaf_pool_new<dwarf2_trie_range>(file, capacity);
  return node->ranges ? node : nullptr;
}

namespace {

uint64_t node_last(uint64_t prefix, unsigned depth) {
  return depth == 0 ? UINT64_MAX : prefix + ((uint64_t{1} << (64 - depth)) - 1);
}

bool range_contains(const dwarf2_range *list, uint64_t address) {
  for (const dwarf2_range *r = list; r; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

}  // namespace

dwarf2_trie_node *_zaf_dwarf2_trie_insert(zaf_file *file, dwarf2_trie_node *node, uint64_t prefix, unsigned depth,
                                          dwarf2_unit_rec *unit, uint64_t low, uint64_t high) {
  if (high <= low) return node;
  uint64_t last = node_last(prefix, depth);
  if (!node->is_leaf) {
    unsigned shift = 64 - depth - 8;
    uint64_t from = low > prefix ? low : prefix;
    uint64_t to = high - 1 < last ? high - 1 : last;
    if (from > to) return node;
    unsigned first = static_cast<unsigned>((from >> shift) & 0xff);
    unsigned final = static_cast<unsigned>((to >> shift) & 0xff);
    for (unsigned i = first; i <= final; i++) {
      dwarf2_trie_node *child = node->children[i];
      if (!child && !(child = dwarf2_trie_new_leaf(file, 16))) return nullptr;
      child = _zaf_dwarf2_trie_insert(file, child, prefix | (uint64_t{i} << shift), depth + 8, unit, low, high);
      if (!child) return nullptr;
      node->children[i] = child;
    }
    return node;
  }
  for (uint32_t i = 0; i < node->count; i++) {
    dwarf2_trie_range &r = node->ranges[i];
    if (r.unit == unit && r.low <= high && low <= r.high) {
      if (low < r.low) r.low = low;
      if (high > r.high) r.high = high;
      return node;
    }
  }
  if (node->count == node->capacity) {
    bool all_cover = true;
    for (uint32_t i = 0; i < node->count && all_cover; i++)
      all_cover = node->ranges[i].low <= prefix && node->ranges[i].high - 1 >= last;
    if (depth >= 64 || all_cover) {
      auto *grown = zaf_pool_new<dwarf2_trie_range>(file, size_t{node->capacity} * 2);
      if (!grown) return nullptr;
      memcpy(grown, node->ranges, node->count * sizeof *grown);
      node->ranges = grown;
      node->capacity *= 2;
    } else {
      auto *interior = zaf_pool_new<dwarf2_trie_node>(file, 1);
      if (!interior) return nullptr;
      interior->children = zaf_pool_new<dwarf2_trie_node *>(file, 256);
      if (!interior->children) return nullptr;
      dwarf2_trie_node *result = interior;
      for (uint32_t i = 0; i < node->count && result; i++)
        result = _zaf_dwarf2_trie_insert(file, result, prefix, depth, node->ranges[i].unit, node->ranges[i].low,
                                         node->ranges[i].high);
      if (!result) return nullptr;
      return _zaf_dwarf2_trie_insert(file, result, prefix, depth, unit, low, high);
    }
  }
  node->ranges[node->count++] = {unit, low, high};
  return node;
}

bool _zaf_dwarf2_unit_add_range(dwarf2_unit_rec *unit, dwarf2_range *list, dwarf2_trie_node **root, uint64_t low,
                                uint64_t high) {
  // A partial unit's code, if it names any, belongs to the units that
  // import it: no range of its own leads a lookup to it.
  if (low == high || unit->partial) return true;
  dwarf2_trie_node *node = _zaf_dwarf2_trie_insert(unit->file, *root, 0, 0, unit, low, high);
  if (!node) return false;
  *root = node;
  if (list->high == 0) {
    list->low = low;
    list->high = high;
    return true;
  }
  for (dwarf2_range *r = list; r; r = r->next) {
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  auto *fresh = zaf_pool_new<dwarf2_range>(unit->file, 1);
  if (!fresh) return false;
  *fresh = {low, high, list->next};
  list->next = fresh;
  return true;
}

bool _zaf_dwarf2_collect_unit_ranges(dwarf2_unit_rec *unit, dwarf2_range *list, dwarf2_trie_node **root,
                                     uint64_t offset) {
  dwarf2_reader_state *state = unit->state;
  dwarf2_file_sections *fs = unit->sections;
  zaf_file *file = fs->file;
  uint64_t base = unit->base_address;
  if (unit->version <= 4) {
    if (!_zaf_dwarf2_load_section(file, &state->names[DWARF2_RANGES], fs->symbols, offset, &fs->ranges,
                                  &fs->ranges_size))
      return false;
    const unsigned char *p = fs->ranges + offset;
    const unsigned char *end = fs->ranges + fs->ranges_size;
    uint64_t largest = unit->addr_size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * unit->addr_size)) - 1;
    while (static_cast<uint64_t>(end - p) >= 2u * unit->addr_size) {
      uint64_t first = read_address(unit, &p, end);
      uint64_t second = read_address(unit, &p, end);
      if (first == 0 && second == 0) return true;
      if (first == largest && second != largest) {
        base = second;
        continue;
      }
      if (!_zaf_dwarf2_unit_add_range(unit, list, root, base + first, base + second)) return false;
    }
    return false;
  }
  if (!_zaf_dwarf2_load_section(file, &state->names[DWARF2_RNGLISTS], fs->symbols, offset, &fs->rnglists,
                                &fs->rnglists_size))
    return false;
  const unsigned char *p = fs->rnglists + offset;
  const unsigned char *end = fs->rnglists + fs->rnglists_size;
  auto address = [&](uint64_t *out) {
    if (static_cast<uint64_t>(end - p) < unit->addr_size) return false;
    *out = read_address(unit, &p, end);
    return true;
  };
  auto indexed = [&](uint64_t *out) {
    if (p >= end) return false;
    *out = _zaf_dwarf2_indexed_address(dwarf2_uleb(file, &p, end), unit);
    return true;
  };
  while (p < end) {
    unsigned code = *p++;
    uint64_t low = 0, high = 0;
    switch (code) {
      case 0: return true;
      case 1:
        if (!indexed(&base)) return false;
        continue;
      case 2:
        if (!indexed(&low) || !indexed(&high)) return false;
        break;
      case 3:
        if (!indexed(&low) || p >= end) return false;
        high = low + dwarf2_uleb(file, &p, end);
        break;
      case 4:
        if (p >= end) return false;
        low = base + dwarf2_uleb(file, &p, end);
        if (p >= end) return false;
        high = base + dwarf2_uleb(file, &p, end);
        break;
      case 5:
        if (!address(&base)) return false;
        continue;
      case 6:
        if (!address(&low) || !address(&high)) return false;
        break;
      case 7:
        if (!address(&low) || p >= end) return false;
        high = low + dwarf2_uleb(file, &p, end);
        break;
      default: return false;
    }
    if (!_zaf_dwarf2_unit_add_range(unit, list, root, low, high)) return false;
  }
  return false;
}

// ---- Scanning a unit's DIEs ------------------------------------------------------------------------

namespace {

bool is_function_tag(uint32_t tag) {
  return tag == dw::TAG_subprogram || tag == dw::TAG_entry_point || tag == dw::TAG_inlined_subroutine;
}
bool is_variable_tag(uint32_t tag) { return tag == dw::TAG_variable || tag == dw::TAG_member; }

bool fail_unit(dwarf2_unit_rec *unit) {
  unit->error = true;
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

// Reads an abbreviation number and finds it; reports an unknown one once.
dwarf2_abbrev *next_abbrev(dwarf2_unit_rec *unit, const unsigned char **p, uint32_t *number) {
  *number = static_cast<uint32_t>(dwarf2_uleb(unit->file, p, unit->end));
  if (*number == 0) return nullptr;
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(unit->abbrevs, *number);
  if (!abbrev) {
    if (*number != unit->state->last_bad_abbrev)
      _zaf_report_error("DWARF error: could not find abbrev number %u", *number);
    unit->state->last_bad_abbrev = *number;
  }
  return abbrev;
}

bool function_ranges(dwarf2_unit_rec *unit, dwarf2_func_rec *func, const dwarf2_attr_value &v) {
  uint64_t offset = v.u;
  if (v.form == dw::FORM_rnglistx && !dwarf2_rnglistx_offset(unit, v.u, &offset)) return false;
  return _zaf_dwarf2_collect_unit_ranges(unit, &func->ranges, &unit->sections->trie_root, offset);
}

bool apply_function(dwarf2_unit_rec *unit, dwarf2_func_rec *func, const dwarf2_abbrev *abbrev, const unsigned char **cursor) {
  const unsigned char *p = *cursor;
  uint64_t low = 0, high = 0;
  bool high_relative = false;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    dwarf2_attr_value v;
    p = dwarf2_read_attribute(&v, &abbrev->attrs[i], unit, p, unit->end);
    if (!p) return false;
    bool string = _zaf_dwarf2_form_is_string(v.form);
    bool integer = _zaf_dwarf2_form_is_integer(v.form);
    switch (v.name) {
      case dw::AT_name:
        if (string && !func->name && v.str) {
          func->name = v.str;
          func->is_linkage = _zaf_dwarf2_lang_demangle_style(unit->language) == 0;
        }
        break;
      case dw::AT_linkage_name:
      case dw::AT_MIPS_linkage_name:
        if (string && v.str) {
          func->name = v.str;
          func->is_linkage = true;
        }
        break;
      case dw::AT_low_pc:
        if (integer) low = v.u;
        break;
      case dw::AT_high_pc:
        if (integer) {
          high = v.u;
          high_relative = v.form != dw::FORM_addr;
        }
        break;
      case dw::AT_abstract_origin:
      case dw::AT_specification:
        if (!_zaf_dwarf2_follow_origin_ref(unit, &v, 0, &func->name, &func->is_linkage, &func->file, &func->line))
          return false;
        break;
      case dw::AT_ranges:
        if ((integer || v.form == dw::FORM_rnglistx) && !function_ranges(unit, func, v)) return false;
        break;
      case dw::AT_decl_file:
      case dw::AT_call_file: {
        if (!integer) break;
        (v.name == dw::AT_decl_file ? func->file : func->caller_file) = dwarf2_line_path(unit->line_table, v.u);
        break;
      }
      case dw::AT_decl_line:
        if (integer) func->line = static_cast<uint32_t>(v.u);
        break;
      case dw::AT_call_line:
        if (integer) func->caller_line = static_cast<uint32_t>(v.u);
        break;
      default: break;
    }
  }
  if (high_relative) high += low;
  if (high != 0 && !_zaf_dwarf2_unit_add_range(unit, &func->ranges, &unit->sections->trie_root, low, high))
    return false;
  *cursor = p;
  return true;
}

bool apply_variable(dwarf2_unit_rec *unit, dwarf2_var_rec *var, const dwarf2_abbrev *abbrev, const unsigned char **cursor) {
  const unsigned char *p = *cursor;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    dwarf2_attr_value v;
    p = dwarf2_read_attribute(&v, &abbrev->attrs[i], unit, p, unit->end);
    if (!p) return false;
    bool integer = _zaf_dwarf2_form_is_integer(v.form);
    switch (v.name) {
      case dw::AT_location:
        switch (v.form) {
          case dw::FORM_block1:
          case dw::FORM_block2:
          case dw::FORM_block4:
          case dw::FORM_block:
          case dw::FORM_exprloc:
            if (v.block.data && v.block.length > 0 && v.block.data[0] == 3) {
              var->on_stack = false;
              unsigned size = unit->addr_size;
              if (v.block.length == 1u + size && (size == 1 || size == 2 || size == 4 || size == 8)) {
                const unsigned char *q = v.block.data + 1;
                var->address = dwarf2_read_fixed(unit->file, &q, v.block.data + v.block.length, size);
              }
            }
            break;
          default: break;
        }
        break;
      case dw::AT_name:
        if (_zaf_dwarf2_form_is_string(v.form)) var->name = v.str;
        break;
      case dw::AT_decl_file:
        if (integer) {
          var->file = dwarf2_line_path(unit->line_table, v.u);
        }
        break;
      case dw::AT_decl_line:
        if (integer) var->line = static_cast<uint32_t>(v.u);
        break;
      case dw::AT_external:
        if (v.u != 0) var->on_stack = false;
        break;
      case dw::AT_specification:
        if (v.u != 0) {
          bool linkage = false;
          if (!_zaf_dwarf2_follow_origin_ref(unit, &v, 0, &var->name, &linkage, &var->file, &var->line))
            _zaf_report_error("DWARF error: could not find variable specification at offset 0x%lx",
                              static_cast<unsigned long>(v.u));
        }
        break;
      default: break;
    }
  }
  *cursor = p;
  return true;
}

// The first pass: every abbreviation number known, every attribute
// readable and every level closed before the unit ends.
bool check_dies(dwarf2_unit_rec *unit) {
  const unsigned char *p = unit->after_die;
  size_t level = 0;
  for (;;) {
    if (p >= unit->end) return false;
    uint32_t number;
    dwarf2_abbrev *abbrev = next_abbrev(unit, &p, &number);
    if (number == 0) {
      if (level == 0) return true;
      level--;
      continue;
    }
    if (!abbrev) return false;
    for (uint32_t i = 0; i < abbrev->attr_count && p; i++) {
      dwarf2_attr_value v;
      p = dwarf2_read_attribute(&v, &abbrev->attrs[i], unit, p, unit->end);
    }
    if (!p) return false;
    if (abbrev->has_children) level++;
  }
}

// A function DIE whose children the second pass is reading.
struct open_function {
  size_t level;  // the level of its children
  const unsigned char *die;
  const dwarf2_abbrev *abbrev;
  dwarf2_func_rec *record;  // null until one is needed
};

// The attributes of the function DIE at die (whose abbreviation number
// *cursor has passed) applied to a fresh record.
bool read_function(dwarf2_unit_rec *unit, const unsigned char *die, const dwarf2_abbrev *abbrev,
                   const unsigned char **cursor, dwarf2_func_rec *func) {
  *func = {};
  func->tag = abbrev->tag;
  func->die_offset = static_cast<uint64_t>(die - unit->start);
  return apply_function(unit, func, abbrev, cursor);
}

dwarf2_func_rec *keep_function(dwarf2_unit_rec *unit, const dwarf2_func_rec &func) {
  auto *kept = zaf_pool_new<dwarf2_func_rec>(unit->file, 1);
  if (!kept) return nullptr;
  *kept = func;
  kept->next = unit->functions;
  unit->functions = kept;
  unit->func_count++;
  return kept;
}

// The record of open function i, made now when it has none: its DIE is
// read again, and when it is an inlined subroutine the function around it
// becomes its caller, made the same way.
dwarf2_func_rec *open_function_record(dwarf2_unit_rec *unit, open_function *open, size_t i) {
  size_t first = i;
  while (!open[first].record && first > 0 && open[first].abbrev->tag == dw::TAG_inlined_subroutine) first--;
  for (size_t k = first; k <= i; k++) {
    if (open[k].record) continue;
    const unsigned char *p = open[k].die;
    (void)dwarf2_uleb(unit->file, &p, unit->end);
    dwarf2_func_rec func;
    if (!read_function(unit, open[k].die, open[k].abbrev, &p, &func)) return nullptr;
    if (func.tag == dw::TAG_inlined_subroutine && k > 0) func.caller = open[k - 1].record;
    if (!(open[k].record = keep_function(unit, func))) return nullptr;
  }
  return open[i].record;
}

// The second pass: the attributes of every function and variable DIE.
// Only what a lookup can reach is kept: a function with a range, the
// functions that hold an inlined one (its chain of callers), and a variable
// at a fixed address with a name and a file; the lists end newest first.
bool build_records(dwarf2_unit_rec *unit) {
  open_function *open = nullptr;
  size_t open_count = 0, open_capacity = 0;
  const unsigned char *p = unit->after_die;
  size_t level = 0;
  bool ok = true;
  while (ok && p < unit->end) {
    const unsigned char *die = p;
    uint32_t number;
    dwarf2_abbrev *abbrev = next_abbrev(unit, &p, &number);
    if (number == 0) {
      if (level == 0) break;
      if (open_count > 0 && open[open_count - 1].level == level) open_count--;
      level--;
      continue;
    }
    if (!abbrev) {
      ok = false;
      break;
    }
    if (is_function_tag(abbrev->tag)) {
      dwarf2_func_rec func;
      dwarf2_func_rec *record = nullptr;
      ok = read_function(unit, die, abbrev, &p, &func);
      if (ok && func.ranges.high != 0) {
        if (func.tag == dw::TAG_inlined_subroutine && open_count > 0)
          ok = (func.caller = open_function_record(unit, open, open_count - 1)) != nullptr;
        ok = ok && (record = keep_function(unit, func)) != nullptr;
      }
      if (ok && abbrev->has_children) {
        if (open_count == open_capacity) {
          size_t grown = open_capacity ? open_capacity * 2 : 32;
          auto *bigger = static_cast<open_function *>(zaf_heap_resize(open, grown * sizeof *open));
          if (!bigger) {
            ok = false;
            break;
          }
          open = bigger;
          open_capacity = grown;
        }
        open[open_count++] = {level + 1, die, abbrev, record};
      }
    } else if (is_variable_tag(abbrev->tag)) {
      dwarf2_var_rec var = {};
      var.tag = abbrev->tag;
      var.on_stack = true;
      var.die_offset = static_cast<uint64_t>(die - unit->start);
      ok = apply_variable(unit, &var, abbrev, &p);
      if (ok && !var.on_stack && var.file && var.name) {
        auto *kept = zaf_pool_new<dwarf2_var_rec>(unit->file, 1);
        ok = kept != nullptr;
        if (ok) {
          *kept = var;
          kept->next = unit->variables;
          unit->variables = kept;
        }
      }
    } else {
      // The first pass decoded these already: step over them silently.
      p = dwarf2_skip_attributes(unit, abbrev, p);
      if (!p) ok = false;
    }
    if (ok && abbrev->has_children) level++;
  }
  free(open);
  return ok;
}

}  // namespace

bool scan_unit_for_symbols(dwarf2_unit_rec *unit) {
  if (unit->error) return false;
  if (unit->scanned) return true;
  if (!dwarf2_decode_lines(unit)) return false;
  if (unit->die_has_children && (!check_dies(unit) || !build_records(unit))) return fail_unit(unit);
  unit->scanned = true;
  return true;
}

// ---- Lookups in one unit -------------------------------------------------------------------------------

namespace {

// One range of a function, while the lookup table is built.
struct func_range {
  dwarf2_func_rec *function;
  uint64_t low;
  uint64_t high;
};

// Whether range a answers before range b where both hold an address: the
// smaller does, and of equal sizes the one of the later DIE.
bool answers_before(const func_range &a, const func_range &b) {
  uint64_t a_size = a.high - a.low, b_size = b.high - b.low;
  if (a_size != b_size) return a_size < b_size;
  return a.function->die_offset > b.function->die_offset;
}

// The lookup table: the addresses cut at every start and end of a range
// into pieces, each with the function that answers throughout it, so that
// a lookup is one bisection however the ranges nest or overlap.  A sweep
// over the cut points keeps the ranges open there in a heap whose top
// answers first; ranges that ended leave it when they reach the top.
bool build_func_table(dwarf2_unit_rec *unit) {
  if (unit->func_table_built) return true;
  size_t count = 0;
  for (dwarf2_func_rec *f = unit->functions; f; f = f->next)
    for (dwarf2_range *r = &f->ranges; r; r = r->next)
      if (r->low < r->high) count++;
  if (count == 0) {
    unit->func_table_built = true;
    return true;
  }
  size_t range_bytes, point_bytes, heap_bytes, table_bytes;
  if (__builtin_mul_overflow(count, sizeof(func_range), &range_bytes) ||
      __builtin_mul_overflow(count, 2 * sizeof(uint64_t), &point_bytes) ||
      __builtin_mul_overflow(count, sizeof(size_t), &heap_bytes) ||
      __builtin_mul_overflow(count, 2 * sizeof(dwarf2_func_table_entry), &table_bytes)) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return false;
  }
  auto *ranges = static_cast<func_range *>(zaf_heap_alloc(range_bytes));
  auto *points = static_cast<uint64_t *>(zaf_heap_alloc(point_bytes));
  auto *heap = static_cast<size_t *>(zaf_heap_alloc(heap_bytes));
  auto *table = static_cast<dwarf2_func_table_entry *>(zaf_heap_alloc(table_bytes));
  if (!ranges || !points || !heap || !table) {
    free(ranges);
    free(points);
    free(heap);
    free(table);
    return false;
  }
  size_t n = 0;
  for (dwarf2_func_rec *f = unit->functions; f; f = f->next)
    for (dwarf2_range *r = &f->ranges; r; r = r->next)
      if (r->low < r->high) {
        ranges[n] = {f, r->low, r->high};
        points[2 * n] = r->low;
        points[2 * n + 1] = r->high;
        n++;
      }
  std::sort(ranges, ranges + count, [](const func_range &a, const func_range &b) { return a.low < b.low; });
  std::sort(points, points + 2 * count);
  size_t point_count = static_cast<size_t>(std::unique(points, points + 2 * count) - points);
  // The heap's front is the range that answers first.
  auto later = [ranges](size_t a, size_t b) { return answers_before(ranges[b], ranges[a]); };
  size_t next = 0, held = 0, pieces = 0;
  bool piece_open = false;
  for (size_t i = 0; i < point_count; i++) {
    uint64_t at = points[i];
    while (next < count && ranges[next].low == at) {
      heap[held++] = next++;
      std::push_heap(heap, heap + held, later);
    }
    while (held > 0 && ranges[heap[0]].high <= at) {
      std::pop_heap(heap, heap + held, later);
      held--;
    }
    dwarf2_func_rec *answer = held > 0 ? ranges[heap[0]].function : nullptr;
    if (piece_open && table[pieces - 1].function != answer) {
      table[pieces - 1].high = at;
      piece_open = false;
    }
    if (!piece_open && answer) {
      table[pieces++] = {answer, at, 0};
      piece_open = true;
    }
  }
  // The last point ends every range, so no piece is left open.
  free(ranges);
  free(points);
  free(heap);
  if (auto *fitted = static_cast<dwarf2_func_table_entry *>(realloc(table, pieces * sizeof *table))) table = fitted;
  unit->func_table = table;
  unit->func_table_size = pieces;
  unit->func_table_built = true;
  return true;
}

dwarf2_func_rec *find_function(dwarf2_unit_rec *unit, uint64_t address) {
  if (!build_func_table(unit)) return nullptr;
  const dwarf2_func_table_entry *table = unit->func_table;
  size_t lo = 0, hi = unit->func_table_size;
  while (lo < hi) {  // the first piece that ends above the address
    size_t mid = lo + (hi - lo) / 2;
    if (table[mid].high <= address) lo = mid + 1;
    else hi = mid;
  }
  return lo < unit->func_table_size && table[lo].low <= address ? table[lo].function : nullptr;
}

}  // namespace

namespace {

bool unit_locate_line(dwarf2_unit_rec *unit, uint64_t address, const char **file_name, dwarf2_func_rec **function,
                      unsigned *line, unsigned *discriminator, bool *line_found) {
  *function = nullptr;
  if (!scan_unit_for_symbols(unit)) return false;
  dwarf2_func_rec *func = find_function(unit, address);
  if (func) {
    *function = func;
    if (func->tag == dw::TAG_inlined_subroutine) unit->state->inline_chain = func;
  }
  bool found = false;
  dwarf2_line_table *table = unit->line_table;
  if (table && table->sequence_count) {
    uint32_t lo = 0, hi = table->sequence_count;
    dwarf2_row_sequence *seq = nullptr;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      dwarf2_row_sequence *s = &table->sequences[mid];
      if (address < s->low) hi = mid;
      else if (address >= s->last()->address) lo = mid + 1;
      else {
        seq = s;
        break;
      }
    }
    if (seq) {
      uint32_t a = 0, b = seq->row_count;
      while (a < b) {  // first row above the address
        uint32_t mid = a + (b - a) / 2;
        if (seq->rows[mid].address <= address) a = mid + 1;
        else b = mid;
      }
      if (a > 0 && a < seq->row_count) {
        const dwarf2_line_row *row = &seq->rows[a - 1];
        if (!row->end_sequence) {
          *file_name = row->file;
          *line = row->line;
          if (discriminator) *discriminator = row->discriminator;
          found = true;
        }
      }
    }
  }
  *line_found = found;
  return found || func;
}

}  // namespace

bool _zaf_dwarf2_unit_locate_line(dwarf2_unit_rec *unit, uint64_t address, const char **file_name,
                                  dwarf2_func_rec **function, unsigned *line, unsigned *discriminator) {
  bool line_found;
  return unit_locate_line(unit, address, file_name, function, line, discriminator, &line_found);
}

bool _zaf_dwarf2_unit_locate_symbol(dwarf2_unit_rec *unit, zaf_sym *symbol, uint64_t address, const char **file_name,
                                    unsigned *line) {
  if (!scan_unit_for_symbols(unit)) return false;
  if (symbol->flags & ZAF_SYM_FUNC) {
    dwarf2_func_rec *best = nullptr;
    uint64_t best_size = 0;
    for (dwarf2_func_rec *f = unit->functions; f; f = f->next) {
      if (!f->file || !f->name || !strstr(symbol->name, f->name)) continue;
      for (dwarf2_range *r = &f->ranges; r; r = r->next) {
        if (!(r->low <= address && address < r->high)) continue;
        if (!best || r->high - r->low < best_size) {
          best = f;
          best_size = r->high - r->low;
        }
      }
    }
    if (!best) return false;
    *file_name = best->file;
    *line = best->line;
    return true;
  }
  for (dwarf2_var_rec *v = unit->variables; v; v = v->next) {
    if (v->address == address && !v->on_stack && v->file && v->name && strstr(symbol->name, v->name)) {
      *file_name = v->file;
      *line = v->line;
      return true;
    }
  }
  return false;
}

// ---- Name tables ----------------------------------------------------------------------------------------

namespace {

struct name_link {
  name_link *next;
  void *record;
};

struct dwarf2_name_entry : zaf_strhash_entry {
  name_link *records;  // newest first
};

bool add_name(zaf_file *file, zaf_strhash *table, const char *name, void *record) {
  auto *entry = static_cast<dwarf2_name_entry *>(zaf_strhash_lookup(table, name, true, false));
  if (!entry) return false;
  auto *link = zaf_pool_new<name_link>(file, 1);
  if (!link) return false;
  *link = {entry->records, record};
  entry->records = link;
  return true;
}

}  // namespace

zaf_strhash_entry *_zaf_dwarf2_name_entry_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key) {
  entry = _zaf_strhash_entry_or_new<dwarf2_name_entry>(entry, table);
  if (!entry) return nullptr;
  entry = zaf_strhash_new_entry(entry, table, key);
  if (entry) static_cast<dwarf2_name_entry *>(entry)->records = nullptr;
  return entry;
}

bool _zaf_dwarf2_index_names(dwarf2_reader_state *state) {
  if (state->name_table_state == 2) {
    ZAF_ASSERT(state->name_table_state != 2);
    return false;
  }
  dwarf2_file_sections *fs = &state->main;
  dwarf2_unit_rec *unit = state->last_indexed ? state->last_indexed->newer : fs->oldest_unit;
  for (; unit; unit = unit->newer) {
    if (unit->names_indexed) {
      ZAF_ASSERT(!unit->names_indexed);
      continue;
    }
    if (!scan_unit_for_symbols(unit)) {
      state->name_table_state = 2;
      return false;
    }
    for (dwarf2_func_rec *f = unit->functions; f; f = f->next)
      if (f->name && !add_name(fs->file, state->function_names, f->name, f)) {
        state->name_table_state = 2;
        return false;
      }
    for (dwarf2_var_rec *v = unit->variables; v; v = v->next)
      if (!v->on_stack && v->file && v->name && !add_name(fs->file, state->variable_names, v->name, v)) {
        state->name_table_state = 2;
        return false;
      }
    unit->names_indexed = true;
  }
  state->last_indexed = fs->units;
  return true;
}

// ---- The symbol table as a last resort --------------------------------------------------------------------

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
    *cache = {section, nullptr, nullptr, 0, 0};
    const elf_backend_ops *backend = zaf_elf_backend(file);
    const char *file_symbol = nullptr;
    int seen = 0;  // 0 nothing yet, 1 a non-file symbol, 2 a file symbol after one
    for (zaf_sym **sp = symbols; *sp; sp++) {
      zaf_sym *sym = *sp;
      if (sym->flags & ZAF_SYM_FILE) {
        // A file symbol without a name names no file.
        file_symbol = sym->name && *sym->name ? sym->name : nullptr;
        if (seen == 1) seen = 2;
        continue;
      }
      if (seen == 0) seen = 1;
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
            auto typed = [](const zaf_sym *s) {
              return !(s->flags & ZAF_SYM_SYNTHETIC) && elf_st_type(elf_symbol_of(s)->internal.info) != STT_NOTYPE;
            };
            if (func != best_func) replace = func;
            else if (typed(sym) != typed(cache->function)) replace = typed(sym);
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
      cache->file_name = file_symbol && (seen != 2 || (sym->flags & ZAF_SYM_LOCAL)) ? file_symbol : nullptr;
    }
  }
  if (!cache->function) return nullptr;
  if (file_name) *file_name = cache->file_name;
  if (function) *function = cache->function->name;
  return cache->function;
}

// ---- The lookups --------------------------------------------------------------------------------------

namespace {

struct lookup_out {
  const char **file_name;
  dwarf2_func_rec *function;
  unsigned *line;
  unsigned *discriminator;
  bool line_found;
};

bool ask_unit(dwarf2_unit_rec *unit, uint64_t address, lookup_out &out) {
  dwarf2_func_rec *func = nullptr;
  bool line_found = false;
  bool found = unit_locate_line(unit, address, out.file_name, &func, out.line, out.discriminator, &line_found);
  if (func) out.function = func;
  out.line_found = line_found;
  return found;
}

// Whether a unit certainly holds nothing at the address.
bool unit_misses(const dwarf2_unit_rec *unit, uint64_t address) {
  return unit->ranges.high != 0 && unit->line_table && !range_contains(&unit->ranges, address);
}

// Asks the units of the trie leaf that holds the address, each once.
bool ask_trie(dwarf2_trie_node *node, uint64_t address, lookup_out &out) {
  unsigned depth = 0;
  while (node && !node->is_leaf) {
    node = node->children[(address >> (56 - depth)) & 0xff];
    depth += 8;
  }
  if (!node) return false;
  for (uint32_t i = 0; i < node->count; i++) node->ranges[i].unit->visited = false;
  for (uint32_t i = 0; i < node->count; i++) {
    dwarf2_trie_range &r = node->ranges[i];
    if (r.unit->visited || !(r.low <= address && address < r.high)) continue;
    r.unit->visited = true;
    if (ask_unit(r.unit, address, out)) return true;
  }
  return false;
}

// A unit without ranges, once asked, is found through the tries from then
// on instead of being asked at every lookup: its functions' ranges entered
// the address trie when it was scanned, and the sequences of its line
// table enter the trie of units without ranges, unless that table is there
// already (units that share a table find the same lines in it).  A unit
// that failed answers nothing.  When memory runs short the unit stays to be
// asked in turn.
void index_unit_without_ranges(dwarf2_file_sections *fs, dwarf2_unit_rec *unit) {
  if (unit->no_ranges_indexed || unit->ranges.high != 0) return;
  if (!unit->error) {
    if (!unit->scanned) return;
    dwarf2_line_table *table = unit->line_table;
    if (table && !table->in_no_ranges_trie) {
      if (!fs->no_ranges_trie && !(fs->no_ranges_trie = dwarf2_trie_new_leaf(fs->file, 16))) return;
      for (uint32_t i = 0; i < table->sequence_count; i++) {
        const dwarf2_row_sequence &s = table->sequences[i];
        dwarf2_trie_node *root =
            _zaf_dwarf2_trie_insert(fs->file, fs->no_ranges_trie, 0, 0, unit, s.low, s.last()->address);
        if (!root) return;
        fs->no_ranges_trie = root;
      }
      table->in_no_ranges_trie = true;
    }
  }
  unit->no_ranges_indexed = true;
}

bool locate_address(dwarf2_reader_state *state, uint64_t address, lookup_out &out) {
  dwarf2_file_sections *fs = &state->main;
  if (ask_trie(fs->trie_root, address, out) || ask_trie(fs->no_ranges_trie, address, out)) return true;
  // Units without ranges not asked yet.
  dwarf2_unit_rec **link = &fs->units_no_ranges;
  while (*link) {
    dwarf2_unit_rec *unit = *link;
    if (unit->ranges.high != 0 || unit->no_ranges_indexed) {
      *link = unit->next_no_ranges;
      continue;
    }
    link = &unit->next_no_ranges;
    bool found = ask_unit(unit, address, out);
    index_unit_without_ranges(fs, unit);
    if (found) return true;
  }
  while (dwarf2_unit_rec *unit = stash_comp_unit(state, fs)) {
    if (unit->error || unit->partial || unit_misses(unit, address)) continue;
    bool found = ask_unit(unit, address, out);
    index_unit_without_ranges(fs, unit);
    if (found) return true;
  }
  return false;
}

// The section that other lists at section's place in file, when it has
// the same name; else null.
zaf_sect *section_at_same_place(const zaf_file *file, const zaf_sect *section, zaf_file *other) {
  const zaf_sect *s = file->sections;
  zaf_sect *t = other->sections;
  for (; s && t && s != section; s = s->next, t = t->next) {}
  return s && t && strcmp(s->name, t->name) == 0 ? t : nullptr;
}

bool locate_symbol(dwarf2_reader_state *state, zaf_sym *symbol, uint64_t address, const char **file_name,
                   unsigned *line) {
  dwarf2_file_sections *fs = &state->main;
  bool func_symbol = symbol->flags & ZAF_SYM_FUNC;
  if (state->name_table_state == 0) {
    if (state->symbol_lookups >= 100) {
      zaf_file *file = fs->file;
      state->function_names = zaf_pool_new<zaf_strhash>(file, 1);
      state->variable_names = zaf_pool_new<zaf_strhash>(file, 1);
      bool ok = state->function_names && state->variable_names;
      if (ok && !zaf_strhash_init(state->function_names, _zaf_dwarf2_name_entry_new, sizeof(dwarf2_name_entry))) {
        state->function_names = nullptr;
        ok = false;
      }
      if (ok && !zaf_strhash_init(state->variable_names, _zaf_dwarf2_name_entry_new, sizeof(dwarf2_name_entry))) {
        state->variable_names = nullptr;
        ok = false;
      }
      state->name_table_state = 1;
      if (!ok || !_zaf_dwarf2_index_names(state)) state->name_table_state = 2;
    } else {
      state->symbol_lookups++;
    }
  }
  if (state->name_table_state == 1) {
    if (_zaf_dwarf2_index_names(state)) {
      zaf_strhash *table = func_symbol ? state->function_names : state->variable_names;
      auto *entry = static_cast<dwarf2_name_entry *>(zaf_strhash_lookup(table, symbol->name, false, false));
      if (entry && func_symbol) {
        dwarf2_func_rec *best = nullptr;
        uint64_t best_size = 0;
        for (name_link *l = entry->records; l; l = l->next) {
          auto *f = static_cast<dwarf2_func_rec *>(l->record);
          for (dwarf2_range *r = &f->ranges; r; r = r->next)
            if (r->low <= address && address < r->high && (!best || r->high - r->low < best_size)) {
              best = f;
              best_size = r->high - r->low;
            }
        }
        if (best) {
          *file_name = best->file;
          *line = best->line;
          return true;
        }
      } else if (entry) {
        for (name_link *l = entry->records; l; l = l->next) {
          auto *v = static_cast<dwarf2_var_rec *>(l->record);
          if (v->address == address) {
            *file_name = v->file;
            *line = v->line;
            return true;
          }
        }
      }
    }
  }
  auto skip = [&](dwarf2_unit_rec *unit) { return func_symbol && (unit->error || unit_misses(unit, address)); };
  for (dwarf2_unit_rec *unit = fs->units; unit; unit = unit->older)
    if (!skip(unit) && _zaf_dwarf2_unit_locate_symbol(unit, symbol, address, file_name, line)) return true;
  while (dwarf2_unit_rec *unit = stash_comp_unit(state, fs))
    if (!skip(unit) && _zaf_dwarf2_unit_locate_symbol(unit, symbol, address, file_name, line)) return true;
  return false;
}

}  // namespace

int _zaf_dwarf2_locate_line_ext(zaf_file *file, const char *alt_path, zaf_sym **symbols, zaf_sym *symbol,
                                zaf_sect *section, uint64_t offset, const char **file_name, const char **function,
                                unsigned *line, unsigned *discriminator, const dwarf2_section_name_pair *names,
                                dwarf2_reader_state **state_ptr) {
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  if (discriminator) *discriminator = 0;
  if (*state_ptr) (*state_ptr)->inline_chain = nullptr;

  bool spread = !(file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC));
  if (!_zaf_dwarf2_load_debug_info(file, nullptr, names, symbols, state_ptr, spread)) return 0;
  dwarf2_reader_state *state = *state_ptr;
  int result = 0;

  if (alt_path && !state->alt.file) {
    zaf_file *alt = zaf_open_input(alt_path, nullptr);
    if (!alt || !zaf_identify_format(alt, ZAF_FORMAT_OBJECT)) {
      if (alt) (void)zaf_close_file(alt);
      zaf_set_error(ZAF_E_WRONG_FORMAT);
      dwarf2_restore_addresses(state);
      return 0;
    }
    if (!dwarf2_init_file_sections(alt, &state->alt)) {
      state->alt.file = alt;  // closed with the state
      dwarf2_restore_addresses(state);
      return 0;
    }
  }

  uint64_t address;
  bool symbol_mode = symbol != nullptr;
  if (symbol_mode) {
    section = symbol->section;
    address = symbol->value;
  } else {
    address = offset;
    if (symbols && section && !(section->flags & ZAF_SECT_CODE)) {
      zaf_sym *global = nullptr, *local = nullptr;
      for (zaf_sym **sp = symbols; *sp; sp++) {
        zaf_sym *s = *sp;
        if (s->owner != file || s->section != section || s->value != offset || (s->flags & ZAF_SYM_SECTION)) continue;
        if (s->flags & ZAF_SYM_GLOBAL) {
          if (!global) global = s;
        } else if (s->flags & ZAF_SYM_LOCAL) {
          local = s;
        }
      }
      zaf_sym *pick = global ? global : local;
      if (pick) {
        symbol = pick;
        symbol_mode = true;
      }
    }
  }
  if (section) address += dwarf2_section_address(section);

  if (!state->main.info_size) {
    dwarf2_restore_addresses(state);
    return 0;
  }
  state->inline_chain = nullptr;

  if (symbol_mode) {
    if (locate_symbol(state, symbol, address, file_name, line)) result = 1;
  } else {
    lookup_out out = {file_name, nullptr, line, discriminator, false};
    bool line_found = locate_address(state, address, out) && out.line_found;
    dwarf2_func_rec *func = out.function;
    if (func && func->is_linkage && func->name) {
      *function = func->name;
      result = line_found ? 1 : 2;
    } else {
      // With the debug information from a separate file, that file's
      // symbols describe the section's copy there.
      zaf_file *sym_file = file;
      zaf_sect *sym_section = section;
      zaf_sym **sym_symbols = symbols;
      if (section && state->main.file != file) {
        if (zaf_sect *copy = section_at_same_place(file, section, state->main.file)) {
          sym_file = state->main.file;
          sym_section = copy;
          sym_symbols = state->main.symbols;
        }
      }
      const char *sym_function = nullptr;
      zaf_sym *sym = section ? _zaf_elf_symtab_function_at(sym_file, sym_symbols, sym_section, offset,
                                                          *file_name ? nullptr : file_name, &sym_function)
                             : nullptr;
      if (sym) *function = sym_function;
      if (func) {
        if (!sym) {
          *function = func->name;
          func->is_linkage = true;
        } else if (zaf_elf_data(sym_file)->func_cache->start + dwarf2_section_address(sym_section) ==
                   func->ranges.low) {
          // The symbol's code start (a Thumb symbol's value has bit 0 set)
          // is the function's first address.
          func->name = sym->name;
          func->is_linkage = true;
          *function = func->name;
        }
      }
      result = line_found ? 1 : (*function ? 2 : 0);
    }
  }
  dwarf2_restore_addresses(state);
  return result;
}

int _zaf_dwarf2_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sym *symbol, zaf_sect *section, uint64_t offset,
                            const char **file_name, const char **function, unsigned *line, unsigned *discriminator,
                            const dwarf2_section_name_pair *names, dwarf2_reader_state **state) {
  return _zaf_dwarf2_locate_line_ext(file, nullptr, symbols, symbol, section, offset, file_name, function, line,
                                     discriminator, names, state);
}

bool _zaf_dwarf2_next_inline_caller(zaf_file *, const char **file_name, const char **function, unsigned *line,
                                    dwarf2_reader_state **state_ptr) {
  dwarf2_reader_state *state = state_ptr ? *state_ptr : nullptr;
  if (!state || !state->inline_chain || !state->inline_chain->caller) return false;
  dwarf2_func_rec *chain = state->inline_chain;
  *file_name = chain->caller_file;
  *function = chain->caller->name;
  *line = chain->caller_line;
  state->inline_chain = chain->caller;
  return true;
}

int64_t _zaf_dwarf2_compute_symbol_bias(zaf_sym **symbols, dwarf2_reader_state **state_ptr) {
  dwarf2_reader_state *state = state_ptr ? *state_ptr : nullptr;
  if (!state || !symbols) return 0;
  open_hashtab *table = open_hashtab_try_new(10, _zaf_dwarf2_bias_name_hash, _zaf_dwarf2_bias_name_eq, nullptr);
  if (!table) return 0;
  for (zaf_sym **sp = symbols; *sp; sp++) {
    zaf_sym *s = *sp;
    if (!(s->flags & ZAF_SYM_FUNC) || !s->section) continue;
    void **slot = open_hashtab_slot(table, s, OPEN_HASHTAB_FIND_OR_ADD);
    if (!slot) break;
    if (!*slot) *slot = s;
  }
  int64_t bias = 0;
  bool done = false;
  for (dwarf2_unit_rec *unit = state->main.units; unit && !done; unit = unit->older) {
    if (!scan_unit_for_symbols(unit)) continue;
    for (dwarf2_func_rec *f = unit->functions; f && !done; f = f->next) {
      if (!f->name || f->ranges.low == 0) continue;
      zaf_sym key{};
      key.name = f->name;
      auto *sym = static_cast<zaf_sym *>(open_hashtab_find(table, &key));
      if (!sym) continue;
      bias = static_cast<int64_t>(f->ranges.low - (sym->value + sym->section->vma));
      done = true;
    }
  }
  open_hashtab_free(table);
  return bias;
}

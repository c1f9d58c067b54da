// Units, abbreviation tables and attribute values of .debug_info, indexed
// strings and addresses, and references between DIEs.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "util/hashtab.h"
#include "util/splay.h"
#include "zaf/dwarf/dwarf2-internal.h"
#include "zaf/dwarf/dwarf2.h"
#include "zaf/elf/elf-records.h"
#include "zaf/libzaf.h"

namespace {

bool is_strx(uint32_t form) {
  return form == dw::FORM_strx || (form >= dw::FORM_strx1 && form <= dw::FORM_strx4);
}
bool is_addrx(uint32_t form) {
  return form == dw::FORM_addrx || (form >= dw::FORM_addrx1 && form <= dw::FORM_addrx4);
}

// The size of a form's values that the form alone gives; -1 for others.
int fixed_form_size(uint32_t form) {
  switch (form) {
    case dw::FORM_flag_present:
    case dw::FORM_implicit_const: return 0;
    case dw::FORM_data1:
    case dw::FORM_flag:
    case dw::FORM_ref1:
    case dw::FORM_strx1:
    case dw::FORM_addrx1: return 1;
    case dw::FORM_data2:
    case dw::FORM_ref2:
    case dw::FORM_strx2:
    case dw::FORM_addrx2: return 2;
    case dw::FORM_strx3:
    case dw::FORM_addrx3: return 3;
    case dw::FORM_data4:
    case dw::FORM_ref4:
    case dw::FORM_strx4:
    case dw::FORM_addrx4: return 4;
    case dw::FORM_data8:
    case dw::FORM_ref8:
    case dw::FORM_ref_sig8: return 8;
    case dw::FORM_data16: return 16;
    default: return -1;
  }
}

// Whether the record of a function uses an attribute of that name.
bool function_uses(uint32_t name) {
  switch (name) {
    case dw::AT_name:
    case dw::AT_linkage_name:
    case dw::AT_MIPS_linkage_name:
    case dw::AT_low_pc:
    case dw::AT_high_pc:
    case dw::AT_abstract_origin:
    case dw::AT_specification:
    case dw::AT_ranges:
    case dw::AT_decl_file:
    case dw::AT_call_file:
    case dw::AT_decl_line:
    case dw::AT_call_line: return true;
    default: return false;
  }
}

// Whether the record of a variable takes anything from an attribute of
// that name.
bool variable_uses(uint32_t name) {
  switch (name) {
    case dw::AT_location:
    case dw::AT_name:
    case dw::AT_decl_file:
    case dw::AT_decl_line:
    case dw::AT_external:
    case dw::AT_specification: return true;
    default: return false;
  }
}

// Extends the run that starts after an attribute to take it in, or starts
// a new one (none when in is false); runs and their bytes stay within 16
// bits (a value is at most 16 bytes).
void extend_run(bool in, int size, uint16_t next_run, uint16_t next_bytes, uint16_t *run, uint16_t *bytes) {
  if (!in || next_run == UINT16_MAX || uint32_t{next_bytes} + static_cast<uint32_t>(size) > UINT16_MAX) {
    *run = in ? 1 : 0;
    *bytes = in ? static_cast<uint16_t>(size) : 0;
    return;
  }
  *run = static_cast<uint16_t>(next_run + 1);
  *bytes = static_cast<uint16_t>(next_bytes + size);
}

void set_fixed_size(dwarf2_abbrev *a) {
  int64_t total = 0;
  bool variable = a->tag == dw::TAG_variable || a->tag == dw::TAG_member;
  a->no_record_values = true;
  for (uint32_t i = 0; i < a->attr_count; i++) {
    uint32_t form = a->attrs[i].form;
    uint32_t name = a->attrs[i].name;
    if (variable ? variable_uses(name) : function_uses(name)) a->no_record_values = false;
    int size = fixed_form_size(form);
    if (total >= 0) total = size < 0 || total + size > INT32_MAX ? -1 : total + size;
    a->has_strx |= is_strx(form);
    a->has_addrx |= is_addrx(form);
    a->has_effect_forms |= form == dw::FORM_indirect || form == dw::FORM_GNU_strp_alt || form == dw::FORM_strp ||
                           form == dw::FORM_line_strp;
  }
  a->fixed_size = static_cast<int32_t>(total);
  for (uint32_t i = a->attr_count; i-- > 0;) {
    dwarf2_abbrev_attr &d = a->attrs[i];
    const dwarf2_abbrev_attr *next = i + 1 < a->attr_count ? &a->attrs[i + 1] : nullptr;
    int size = fixed_form_size(d.form);
    bool sized = size >= 0, plain = sized && !is_strx(d.form) && !is_addrx(d.form);
    d.function_use = function_uses(d.name);
    extend_run(sized, size, next ? next->sized_run : 0, next ? next->sized_run_bytes : 0, &d.sized_run,
               &d.sized_run_bytes);
    extend_run(plain, size, next ? next->plain_run : 0, next ? next->plain_run_bytes : 0, &d.plain_run,
               &d.plain_run_bytes);
    extend_run(plain && !d.function_use, size, next ? next->unused_run : 0, next ? next->unused_run_bytes : 0,
               &d.unused_run, &d.unused_run_bytes);
  }
}

// A heap array of T that grows by doubling; false when memory is short.
template <typename T>
bool grow_for(T **array, size_t *capacity, size_t count) {
  if (count < *capacity) return true;
  size_t room = *capacity ? *capacity * 2 : 16;
  auto *grown = static_cast<T *>(zaf_heap_resize(*array, room * sizeof(T)));
  if (!grown) return false;
  *array = grown;
  *capacity = room;
  return true;
}

uint32_t abbrev_shape_hash(const void *entry) { return static_cast<const dwarf2_abbrev *>(entry)->hash; }

int abbrev_shape_eq(const void *entry, const void *key) {
  const auto *a = static_cast<const dwarf2_abbrev *>(entry);
  const auto *b = static_cast<const dwarf2_abbrev *>(key);
  if (a->hash != b->hash || a->tag != b->tag || a->has_children != b->has_children || a->attr_count != b->attr_count)
    return 0;
  for (uint32_t i = 0; i < a->attr_count; i++) {
    const dwarf2_abbrev_attr &x = a->attrs[i], &y = b->attrs[i];
    if (x.name != y.name || x.form != y.form || x.implicit_const != y.implicit_const) return 0;
  }
  return 1;
}

// The file's record of the abbreviation that key says (its attributes in
// a buffer of the caller's), made in the file's arena when it has none
// yet; null when memory is short.
dwarf2_abbrev *intern_abbrev(dwarf2_file_sections *fs, dwarf2_abbrev *key) {
  uint32_t h = mix_hash_bytes(&key->tag, sizeof key->tag, key->has_children);
  for (uint32_t i = 0; i < key->attr_count; i++) {
    const dwarf2_abbrev_attr &a = key->attrs[i];
    uint64_t words[2] = {uint64_t{a.name} << 32 | a.form, static_cast<uint64_t>(a.implicit_const)};
    h = mix_hash_bytes(words, sizeof words, h);
  }
  key->hash = h;
  if (!fs->abbrev_shapes &&
      !(fs->abbrev_shapes = open_hashtab_try_new(64, abbrev_shape_hash, abbrev_shape_eq, nullptr))) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  if (void *known = open_hashtab_find_hashed(fs->abbrev_shapes, key, h)) return static_cast<dwarf2_abbrev *>(known);
  // A new one: everything it needs is had before it enters the table.
  if (fs->abbrev_list_count == fs->abbrev_list_capacity) {
    // No more of them than bytes of .debug_abbrev: the count stays far
    // below 2^31.
    uint32_t capacity = fs->abbrev_list_capacity ? fs->abbrev_list_capacity * 2 : 64;
    auto *grown = static_cast<dwarf2_abbrev **>(zaf_heap_resize(fs->abbrev_list, capacity * sizeof *fs->abbrev_list));
    if (!grown) return nullptr;
    fs->abbrev_list = grown;
    fs->abbrev_list_capacity = capacity;
  }
  auto *a = zaf_pool_new<dwarf2_abbrev>(fs->file, 1);
  auto *attrs = key->attr_count ? zaf_pool_new<dwarf2_abbrev_attr>(fs->file, key->attr_count) : nullptr;
  void **slot = a && (!key->attr_count || attrs)
                    ? open_hashtab_slot_hashed(fs->abbrev_shapes, key, h, OPEN_HASHTAB_FIND_OR_ADD)
                    : nullptr;
  if (!slot) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  *a = *key;
  a->place = fs->abbrev_list_count;
  fs->abbrev_list[fs->abbrev_list_count++] = a;
  if (key->attr_count) memcpy(attrs, key->attrs, key->attr_count * sizeof *attrs);
  a->attrs = attrs;
  set_fixed_size(a);
  *slot = a;
  return a;
}

// Whether number is among the numbers of a table being read: 1 to dense
// while they came in that order, else in the open-addressed set seen (of
// a power-of-two capacity, 0 for a free slot), which takes it when absent.
// False with *failed set when memory is short.
bool number_seen(uint32_t number, uint32_t *dense, uint32_t **seen, size_t *seen_capacity, size_t *seen_count,
                 const uint32_t *numbers, size_t count, bool *failed) {
  if (*dense == count) {
    if (number == *dense + 1) {
      ++*dense;
      return false;
    }
    if (number <= *dense) return true;
  }
  if (2 * (*seen_count + 1) > *seen_capacity) {
    size_t capacity = *seen_capacity ? *seen_capacity * 2 : 64;
    while (capacity < 2 * (count + 1)) capacity *= 2;
    auto *table = static_cast<uint32_t *>(calloc(capacity, sizeof(uint32_t)));
    if (!table) {
      *failed = true;
      return false;
    }
    free(*seen);
    *seen = table;
    *seen_capacity = capacity;
    *seen_count = 0;
    // Every number so far, the dense ones included.
    for (size_t i = 0; i < count; i++) {
      size_t k = (numbers[i] * 0x9e3779b1u) & (capacity - 1);
      while (table[k]) k = (k + 1) & (capacity - 1);
      table[k] = numbers[i];
      ++*seen_count;
    }
  }
  size_t mask = *seen_capacity - 1;
  size_t k = (number * 0x9e3779b1u) & mask;
  for (; (*seen)[k]; k = (k + 1) & mask)
    if ((*seen)[k] == number) return true;
  (*seen)[k] = number;
  ++*seen_count;
  *dense = UINT32_MAX;  // the set holds them from now on
  return false;
}

// Reads the abbreviation table at offset of .debug_abbrev; null on failure.
dwarf2_abbrev_table *read_abbrevs(dwarf2_reader_state *state, dwarf2_file_sections *fs, uint64_t offset) {
  zaf_file *file = fs->file;
  if (!dwarf2_load_section(fs, &state->names[DWARF2_ABBREV], offset, &fs->abbrev,
                                &fs->abbrev_size))
    return nullptr;
  auto *table = zaf_pool_new<dwarf2_abbrev_table>(file, 1);
  if (!table) return nullptr;
  const unsigned char *start = fs->abbrev + offset;
  const unsigned char *p = start;
  const unsigned char *end = fs->abbrev + fs->abbrev_size;
  // Tables read apart share no bytes, so all of them together span the
  // section at most once; twice leaves room for tables that run on into
  // their neighbour for want of a closing 0.  A table past that overlaps
  // the tables read before it, and units that each start one entry further
  // into one long table would parse the rest of it again and again.  (The
  // last entry of a table may end past the room it was started in.)
  uint64_t limit = 2 * fs->abbrev_size;
  uint64_t room = fs->abbrev_parsed < limit ? limit - fs->abbrev_parsed : 0;
  // The entries as they come (number and record), the attributes of the
  // one being read, and the numbers seen once they are not 1, 2, 3...
  uint32_t *numbers = nullptr;
  dwarf2_abbrev **abbrevs = nullptr;
  size_t count = 0, numbers_capacity = 0, abbrevs_capacity = 0;
  dwarf2_abbrev_attr *attrs = nullptr;
  size_t attrs_capacity = 0;
  uint32_t *seen = nullptr;
  size_t seen_capacity = 0, seen_count = 0;
  uint32_t dense = 0;
  bool ok = true;
  const unsigned char *at = p;  // where the entry being read starts
  uint64_t number = dwarf2_uleb(file, &p, end);
  while (number != 0) {
    auto n = static_cast<uint32_t>(number);
    bool failed = false;
    if (number_seen(n, &dense, &seen, &seen_capacity, &seen_count, numbers, count, &failed)) break;
    if (failed) {
      ok = false;
      break;
    }
    if (static_cast<uint64_t>(at - start) >= room) {
      _zaf_report_error("DWARF error: abbreviation table at offset %lu overlaps the tables read before",
                        static_cast<unsigned long>(offset));
      zaf_set_error(ZAF_E_BAD_VALUE);
      ok = false;
      break;
    }
    dwarf2_abbrev key{};
    key.tag = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
    key.has_children = p < end ? *p++ : 0;
    for (;;) {
      auto name = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
      auto form = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
      int64_t constant = -1;
      if (form == dw::FORM_implicit_const) constant = dwarf2_sleb(file, &p, end);
      if (name == 0) break;
      if (!grow_for(&attrs, &attrs_capacity, key.attr_count)) {
        ok = false;
        break;
      }
      attrs[key.attr_count++] = {name, form, constant, 0, 0, 0, 0, 0, 0, false};
    }
    key.attrs = attrs;
    dwarf2_abbrev *a = ok ? intern_abbrev(fs, &key) : nullptr;
    if (!a || !grow_for(&numbers, &numbers_capacity, count) || !grow_for(&abbrevs, &abbrevs_capacity, count)) {
      ok = false;
      break;
    }
    numbers[count] = n;
    abbrevs[count++] = a;
    at = p;
    if (p >= end) break;
    number = dwarf2_uleb(file, &p, end);
  }
  free(attrs);
  free(seen);
  if (ok && count > 0) {
    // In number order, and the numbers kept only when they are not 1 to count.
    bool in_order = dense == count;
    uint32_t *order = nullptr;
    if (!in_order) {
      order = static_cast<uint32_t *>(zaf_heap_alloc(count * sizeof(uint32_t)));
      ok = order != nullptr;
      if (ok) {
        for (size_t i = 0; i < count; i++) order[i] = static_cast<uint32_t>(i);
        std::sort(order, order + count, [numbers](uint32_t x, uint32_t y) { return numbers[x] < numbers[y]; });
        auto *kept_numbers = zaf_pool_new<uint32_t>(file, count);
        ok = kept_numbers != nullptr;
        if (ok) {
          for (size_t i = 0; i < count; i++) kept_numbers[i] = numbers[order[i]];
          table->numbers = kept_numbers;
        }
      }
    }
    // The places, as narrow as the file's list allows.
    table->wide = fs->abbrev_list_count > uint32_t{UINT16_MAX} + 1;
    void *places = ok ? zaf_pool_alloc(file, count * (table->wide ? sizeof(uint32_t) : sizeof(uint16_t))) : nullptr;
    ok = places != nullptr;
    for (size_t i = 0; ok && i < count; i++) {
      uint32_t place = abbrevs[order ? order[i] : i]->place;
      if (table->wide) static_cast<uint32_t *>(places)[i] = place;
      else static_cast<uint16_t *>(places)[i] = static_cast<uint16_t>(place);
    }
    free(order);
    table->places = places;
    table->list = &fs->abbrev_list;
    table->count = static_cast<uint32_t>(count);
  }
  free(numbers);
  free(abbrevs);
  if (!ok) return nullptr;
  fs->abbrev_parsed += static_cast<uint64_t>(at - start);
  // Its entries are kept apart from the section.
  dwarf2_section_done(fs, fs->abbrev, offset, static_cast<uint64_t>(p - fs->abbrev));
  return table;
}

dwarf2_abbrev_table *cached_abbrevs(dwarf2_reader_state *state, dwarf2_file_sections *fs, uint64_t offset) {
  dwarf2_abbrev_cache_entry key = {offset, nullptr};
  if (auto *found = static_cast<dwarf2_abbrev_cache_entry *>(open_hashtab_find(fs->abbrev_cache, &key)))
    return found->table;
  dwarf2_abbrev_table *table = read_abbrevs(state, fs, offset);
  if (!table) return nullptr;
  auto *entry = static_cast<dwarf2_abbrev_cache_entry *>(zaf_heap_alloc(sizeof(dwarf2_abbrev_cache_entry)));
  void **slot = entry ? open_hashtab_slot(fs->abbrev_cache, &key, OPEN_HASHTAB_FIND_OR_ADD) : nullptr;
  if (!slot) {
    free(entry);
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  *entry = {offset, table};
  *slot = entry;
  return table;
}

void bad_form(uint32_t form) {
  _zaf_report_error("DWARF error: invalid or unhandled FORM value: %#x", form);
  zaf_set_error(ZAF_E_BAD_VALUE);
}

// The value of form at cursor; indexed strings and addresses whose base is
// unknown stay their index when keep_index is set.
const unsigned char *read_form(dwarf2_attr_value *value, uint32_t form, int64_t implicit_const,
                               dwarf2_unit_rec *unit, const unsigned char *p, const unsigned char *end,
                               bool keep_index) {
  zaf_file *file = unit->file;
  dwarf2_reader_state *state = unit->state;
  dwarf2_file_sections *fs = unit->sections;
  // Indirect forms name the real form in the data; follow them in a loop.
  while (form == dw::FORM_indirect) {
    if (p >= end) {
      _zaf_report_error("DWARF error: info pointer extends beyond end of attributes");
      zaf_set_error(ZAF_E_BAD_VALUE);
      return nullptr;
    }
    form = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
    if (form == dw::FORM_implicit_const) implicit_const = dwarf2_sleb(file, &p, end);
  }
  value->form = form;
  value->u = 0;
  value->block = {0, nullptr};
  if (p >= end && form != dw::FORM_flag_present) {
    _zaf_report_error("DWARF error: info pointer extends beyond end of attributes");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  auto fixed = [&](unsigned bytes) { return dwarf2_read_fixed(file, &p, end, bytes); };
  auto block = [&](uint64_t length) {
    if (length > static_cast<uint64_t>(end - p)) {
      value->block = {0, nullptr};
      p = end;
    } else {
      value->block = {length, p};
      p += length;
    }
  };
  switch (form) {
    case dw::FORM_addr: value->u = read_address(unit, &p, end); break;
    case dw::FORM_block2: block(fixed(2)); break;
    case dw::FORM_block4: block(fixed(4)); break;
    case dw::FORM_block:
    case dw::FORM_exprloc: block(dwarf2_uleb(file, &p, end)); break;
    case dw::FORM_block1: block(fixed(1)); break;
    case dw::FORM_data16: block(16); break;
    case dw::FORM_data1:
    case dw::FORM_flag:
    case dw::FORM_ref1: value->u = fixed(1); break;
    case dw::FORM_data2:
    case dw::FORM_ref2: value->u = fixed(2); break;
    case dw::FORM_data4:
    case dw::FORM_ref4: value->u = fixed(4); break;
    case dw::FORM_data8:
    case dw::FORM_ref8:
    case dw::FORM_ref_sig8: value->u = fixed(8); break;
    case dw::FORM_sdata: value->s = dwarf2_sleb(file, &p, end); break;
    case dw::FORM_udata:
    case dw::FORM_ref_udata:
    case dw::FORM_loclistx:
    case dw::FORM_rnglistx: value->u = dwarf2_uleb(file, &p, end); break;
    case dw::FORM_string: {
      const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
      if (!nul) {
        value->str = nullptr;
        p = end;
      } else {
        value->str = *p ? reinterpret_cast<const char *>(p) : nullptr;
        p = static_cast<const unsigned char *>(nul) + 1;
      }
      break;
    }
    case dw::FORM_strp:
    case dw::FORM_line_strp: {
      uint64_t offset = fixed(unit->offset_size);
      bool line = form == dw::FORM_line_strp;
      unsigned char **buffer = line ? &fs->line_str : &fs->str;
      uint64_t *size = line ? &fs->line_str_size : &fs->str_size;
      const dwarf2_section_name_pair *pair = &state->names[line ? DWARF2_LINE_STR : DWARF2_STR];
      if (!dwarf2_load_section(fs, pair, offset, buffer, size)) {
        value->str = nullptr;
        break;
      }
      value->str = dwarf2_string_at(*buffer, *size, offset);
      break;
    }
    case dw::FORM_ref_addr: value->u = fixed(unit->version == 2 ? unit->addr_size : unit->offset_size); break;
    case dw::FORM_sec_offset:
    case dw::FORM_GNU_ref_alt: value->u = fixed(unit->offset_size); break;
    case dw::FORM_flag_present: value->u = 1; break;
    case dw::FORM_implicit_const:
      value->form = dw::FORM_sdata;
      value->s = implicit_const;
      break;
    case dw::FORM_strx:
    case dw::FORM_strx1:
    case dw::FORM_strx2:
    case dw::FORM_strx3:
    case dw::FORM_strx4:
    case dw::FORM_addrx:
    case dw::FORM_addrx1:
    case dw::FORM_addrx2:
    case dw::FORM_addrx3:
    case dw::FORM_addrx4: {
      uint64_t index;
      switch (form) {
        case dw::FORM_strx1:
        case dw::FORM_addrx1: index = fixed(1); break;
        case dw::FORM_strx2:
        case dw::FORM_addrx2: index = fixed(2); break;
        case dw::FORM_strx3:
        case dw::FORM_addrx3: index = _zaf_dwarf2_read_u24(file, &p, end); break;
        case dw::FORM_strx4:
        case dw::FORM_addrx4: index = fixed(4); break;
        default: index = dwarf2_uleb(file, &p, end); break;
      }
      if (is_strx(form)) {
        if (unit->has_str_offsets_base)
          value->str = _zaf_dwarf2_indexed_string(index, unit);
        else if (keep_index)
          value->u = index;
        else
          value->str = nullptr;
      } else {
        value->u = unit->has_addr_base ? _zaf_dwarf2_indexed_address(index, unit) : index;
      }
      break;
    }
    case dw::FORM_GNU_strp_alt: {
      uint64_t offset = fixed(unit->offset_size);
      value->str = nullptr;
      if (dwarf2_open_alternate(state) &&
          _zaf_dwarf2_load_section(state->alt.file, &state->names[DWARF2_STR_ALT], nullptr, offset,
                                   &state->alt.str, &state->alt.str_size))
        value->str = dwarf2_string_at(state->alt.str, state->alt.str_size, offset);
      break;
    }
    default: bad_form(form); return nullptr;
  }
  return p;
}

// What a unit DIE's attribute sets.
struct unit_die_values {
  uint64_t low = 0;
  uint64_t high = 0;
  bool high_relative = false;
  bool ranges_deferred = false;
  uint64_t ranges_index = 0;
};

// Applies one attribute of the unit DIE; false when the unit must fail.
bool apply_unit_attribute(dwarf2_unit_rec *unit, uint32_t tag, const dwarf2_attr_value &v, unit_die_values &d) {
  bool integer = dwarf2_form_is_integer(v.form);
  bool string = dwarf2_form_is_string(v.form);
  switch (v.name) {
    case dw::AT_name:
      if (string) unit->name = v.str;
      break;
    case dw::AT_low_pc:
      if (integer) {
        d.low = v.u;
        if (tag == dw::TAG_compile_unit) unit->base_address = v.u;
      }
      break;
    case dw::AT_high_pc:
      if (integer) {
        d.high = v.u;
        d.high_relative = v.form != dw::FORM_addr;
      }
      break;
    case dw::AT_stmt_list:
      if (integer) {
        unit->has_line_info = true;
        unit->line_offset = v.u;
      }
      break;
    case dw::AT_language:
      if (integer) unit->language = static_cast<uint32_t>(v.u);
      break;
    case dw::AT_comp_dir:
      if (!string) {
        _zaf_report_error("DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
        unit->comp_dir = nullptr;
        break;
      }
      unit->comp_dir = v.str;
      if (v.str) {
        // "host:./dir" names a directory on another host: keep the path.
        const char *colon = strchr(v.str, ':');
        if (colon && colon != v.str && colon[-1] == '.' && colon[1] == '/') unit->comp_dir = colon + 1;
      }
      break;
    case dw::AT_ranges:
      if (v.form == dw::FORM_rnglistx) {
        d.ranges_deferred = true;
        d.ranges_index = v.u;
      } else if (integer) {
        if (!_zaf_dwarf2_collect_unit_ranges(unit, &unit->ranges, &unit->sections->trie_root, v.u)) {
          unit->error = true;
          return false;
        }
      }
      break;
    case dw::AT_str_offsets_base:
      unit->str_offsets_base = v.u;
      unit->has_str_offsets_base = true;
      break;
    case dw::AT_addr_base:
      unit->addr_base = v.u;
      unit->has_addr_base = true;
      break;
    case dw::AT_rnglists_base:
      unit->rnglists_base = v.u;
      unit->has_rnglists_base = true;
      break;
    default: break;
  }
  return true;
}

}  // namespace

namespace {

// The position after a value of form at p (which lies before end), read
// without resolving or reporting anything; null for a form the reader does
// not know.
const unsigned char *skip_value(const dwarf2_unit_rec *unit, uint32_t form, const unsigned char *p,
                                const unsigned char *end) {
  const zaf_file *file = unit->file;
  int fixed = fixed_form_size(form);
  uint64_t size;
  if (fixed >= 0) return static_cast<uint64_t>(fixed) > static_cast<uint64_t>(end - p) ? end : p + fixed;
  if (const unsigned char *next = dwarf2_skip_leb_form(file, form, p, end)) return next;
  switch (form) {
    case dw::FORM_addr: size = unit->addr_size; break;
    case dw::FORM_strp:
    case dw::FORM_line_strp:
    case dw::FORM_sec_offset:
    case dw::FORM_GNU_ref_alt:
    case dw::FORM_GNU_strp_alt: size = unit->offset_size; break;
    case dw::FORM_ref_addr: size = unit->version == 2 ? unit->addr_size : unit->offset_size; break;
    case dw::FORM_block1: size = dwarf2_read_fixed(file, &p, end, 1); break;
    case dw::FORM_block2: size = dwarf2_read_fixed(file, &p, end, 2); break;
    case dw::FORM_block4: size = dwarf2_read_fixed(file, &p, end, 4); break;
    case dw::FORM_string: {
      const void *nul = memchr(p, 0, static_cast<size_t>(end - p));
      size = nul ? static_cast<uint64_t>(static_cast<const unsigned char *>(nul) - p) + 1 : static_cast<uint64_t>(end - p);
      break;
    }
    default: return nullptr;
  }
  return size > static_cast<uint64_t>(end - p) ? end : p + size;
}

// Whether reading a value of form can report anything or load a section:
// strings and addresses reached through sections not loaded yet, or at an
// offset outside their section, and the alternate file's strings.
bool value_has_effects(const dwarf2_unit_rec *unit, uint32_t form, const unsigned char *p, const unsigned char *end) {
  const dwarf2_file_sections *fs = unit->sections;
  switch (form) {
    case dw::FORM_indirect:
    case dw::FORM_GNU_strp_alt: return true;
    case dw::FORM_strx:
    case dw::FORM_strx1:
    case dw::FORM_strx2:
    case dw::FORM_strx3:
    case dw::FORM_strx4: return unit->has_str_offsets_base && (!fs->str || !fs->str_offsets);
    case dw::FORM_addrx:
    case dw::FORM_addrx1:
    case dw::FORM_addrx2:
    case dw::FORM_addrx3:
    case dw::FORM_addrx4: return unit->has_addr_base && !fs->addr;
    case dw::FORM_strp:
    case dw::FORM_line_strp: {
      bool line = form == dw::FORM_line_strp;
      const unsigned char *buffer = line ? fs->line_str : fs->str;
      if (!buffer || static_cast<uint64_t>(end - p) < unit->offset_size) return true;
      const unsigned char *q = p;
      uint64_t offset = dwarf2_read_fixed(unit->file, &q, end, unit->offset_size);
      return offset != 0 && offset >= (line ? fs->line_str_size : fs->str_size);
    }
    default: return false;
  }
}

}  // namespace

// Whether no value of a DIE of abbrev in unit can have effects (see
// value_has_effects), the sections being loaded as they are now.
bool dwarf2_abbrev_quiet(const dwarf2_unit_rec *unit, const dwarf2_abbrev *abbrev) {
  const dwarf2_file_sections *fs = unit->sections;
  return !abbrev->has_effect_forms &&
         (!abbrev->has_strx || !unit->has_str_offsets_base || (fs->str && fs->str_offsets)) &&
         (!abbrev->has_addrx || !unit->has_addr_base || fs->addr);
}

const unsigned char *dwarf2_step_over_value_long(dwarf2_unit_rec *unit, const dwarf2_abbrev_attr *decl,
                                                 const unsigned char *p, bool quiet) {
  const unsigned char *end = unit->end;
  const unsigned char *next =
      p < end && (quiet || !value_has_effects(unit, decl->form, p, end)) ? skip_value(unit, decl->form, p, end) : nullptr;
  if (next) return next;
  dwarf2_attr_value v;
  return dwarf2_read_attribute(&v, decl, unit, p, end);
}

const unsigned char *dwarf2_check_attributes(dwarf2_unit_rec *unit, const dwarf2_abbrev *abbrev,
                                             const unsigned char *p) {
  const unsigned char *end = unit->end;
  // Values of fixed sizes that all start before the end: stepped over whole.
  // Whether no value can have effects: then none is asked.
  bool quiet = dwarf2_abbrev_quiet(unit, abbrev);
  if (quiet && abbrev->fixed_size >= 0 && p < end &&
      static_cast<uint64_t>(abbrev->fixed_size) < static_cast<uint64_t>(end - p))
    return p + abbrev->fixed_size;
  for (uint32_t i = 0; i < abbrev->attr_count && p;) {
    const dwarf2_abbrev_attr &decl = abbrev->attrs[i];
    // A run of values with sizes of their own, all before the end, and
    // none of them an indexed value that could have effects.
    uint32_t run = quiet ? decl.sized_run : decl.plain_run;
    uint32_t bytes = quiet ? decl.sized_run_bytes : decl.plain_run_bytes;
    if (run > 0 && p < end && bytes < static_cast<uint64_t>(end - p)) {
      p += bytes;
      i += run;
      continue;
    }
    p = dwarf2_step_over_value(unit, &decl, p, quiet);
    i++;
  }
  return p;
}

namespace {

dwarf2_abbrev *abbrev_at(const dwarf2_abbrev_table *table, size_t i) {
  uint32_t place = table->wide ? static_cast<const uint32_t *>(table->places)[i]
                               : static_cast<const uint16_t *>(table->places)[i];
  return (*table->list)[place];
}

}  // namespace

dwarf2_abbrev *dwarf2_lookup_abbrev(const dwarf2_abbrev_table *table, uint32_t number) {
  if (!table->numbers) return number - 1 < table->count ? abbrev_at(table, number - 1) : nullptr;
  const uint32_t *found = std::lower_bound(table->numbers, table->numbers + table->count, number);
  return found < table->numbers + table->count && *found == number ? abbrev_at(table, found - table->numbers)
                                                                  : nullptr;
}

const unsigned char *_zaf_dwarf2_read_form_value(dwarf2_attr_value *value, uint32_t form, int64_t implicit_const,
                                                 dwarf2_unit_rec *unit, const unsigned char *cursor,
                                                 const unsigned char *end) {
  return read_form(value, form, implicit_const, unit, cursor, end, false);
}

const unsigned char *dwarf2_read_attribute_long(dwarf2_attr_value *value, const dwarf2_abbrev_attr *decl,
                                                dwarf2_unit_rec *unit, const unsigned char *cursor,
                                                const unsigned char *end) {
  value->name = decl->name;
  return read_form(value, decl->form, decl->implicit_const, unit, cursor, end, false);
}

uint64_t read_address(dwarf2_unit_rec *unit, const unsigned char **cursor, const unsigned char *end) {
  const zaf_file *file = unit->file;
  unsigned size = unit->addr_size;
  if (*cursor >= end || static_cast<size_t>(end - *cursor) < size) {
    *cursor = end > *cursor ? end : *cursor;
    return 0;
  }
  bool sign = file->target->format_flavour == ZAF_FLAVOUR_ELF && _zaf_elf_sign_extend_vma(file);
  const unsigned char *p = *cursor;
  uint64_t value;
  switch (size) {
    case 2: value = sign ? static_cast<uint64_t>(file->target->read_s16(p)) : file->target->read_u16(p); break;
    case 4: value = sign ? static_cast<uint64_t>(file->target->read_s32(p)) : file->target->read_u32(p); break;
    case 8: value = file->target->read_u64(p); break;
    default: ZAF_INTERNAL_ERROR();
  }
  *cursor = p + size;
  return value;
}

bool _zaf_dwarf2_form_is_integer(uint32_t form) { return dwarf2_form_is_integer(form); }

bool _zaf_dwarf2_form_is_string(uint32_t form) { return dwarf2_form_is_string(form); }

const char *_zaf_dwarf2_indexed_string(uint64_t index, dwarf2_unit_rec *unit) {
  dwarf2_reader_state *state = unit->state;
  if (!state) return nullptr;
  dwarf2_file_sections *fs = unit->sections;
  if ((!fs->str || !fs->str_offsets) &&
      (!dwarf2_load_section(fs, &state->names[DWARF2_STR], 0, &fs->str, &fs->str_size) ||
       !dwarf2_load_section(fs, &state->names[DWARF2_STR_OFFSETS], 0, &fs->str_offsets,
                                 &fs->str_offsets_size)))
    return nullptr;
  uint64_t at, last;
  if (!_zaf_mul_ok(index, uint64_t{unit->offset_size}, &at) || !_zaf_add_ok(at, unit->str_offsets_base, &at) ||
      !_zaf_add_ok(at, uint64_t{unit->offset_size}, &last) || last > fs->str_offsets_size)
    return nullptr;
  const unsigned char *p = fs->str_offsets + at;
  uint64_t offset = dwarf2_read_fixed(fs->file, &p, fs->str_offsets + fs->str_offsets_size, unit->offset_size);
  return dwarf2_string_at(fs->str, fs->str_size, offset);
}

uint64_t _zaf_dwarf2_indexed_address(uint64_t index, dwarf2_unit_rec *unit) {
  dwarf2_reader_state *state = unit->state;
  if (!state) return 0;
  dwarf2_file_sections *fs = unit->sections;
  if (!fs->addr &&
      !dwarf2_load_section(fs, &state->names[DWARF2_ADDR], 0, &fs->addr, &fs->addr_size))
    return 0;
  if (unit->addr_size != 4 && unit->addr_size != 8) return 0;
  uint64_t at, last;
  if (!_zaf_mul_ok(index, uint64_t{unit->addr_size}, &at) || !_zaf_add_ok(at, unit->addr_base, &at) ||
      !_zaf_add_ok(at, uint64_t{unit->addr_size}, &last) || last > fs->addr_size)
    return 0;
  const unsigned char *p = fs->addr + at;
  return dwarf2_read_fixed(fs->file, &p, fs->addr + fs->addr_size, unit->addr_size);
}

bool dwarf2_rnglistx_offset(dwarf2_unit_rec *unit, uint64_t index, uint64_t *offset) {
  dwarf2_reader_state *state = unit->state;
  dwarf2_file_sections *fs = unit->sections;
  if (!state || !unit->has_rnglists_base) return false;
  if (!dwarf2_load_section(fs, &state->names[DWARF2_RNGLISTS], 0, &fs->rnglists,
                                &fs->rnglists_size))
    return false;
  uint64_t at, last;
  if (!_zaf_mul_ok(index, uint64_t{unit->offset_size}, &at) || !_zaf_add_ok(at, unit->rnglists_base, &at) ||
      !_zaf_add_ok(at, uint64_t{unit->offset_size}, &last) || last > fs->rnglists_size)
    return false;
  const unsigned char *p = fs->rnglists + at;
  uint64_t entry = dwarf2_read_fixed(fs->file, &p, fs->rnglists + fs->rnglists_size, unit->offset_size);
  return _zaf_add_ok(unit->rnglists_base, entry, offset);
}

// ---- Reading units -------------------------------------------------------------------------------

namespace {

// Once no unit is left to read, no abbreviation table is read again: the
// section's buffer goes.
void end_of_units(dwarf2_file_sections *fs) {
  if (!fs->abbrev) return;
  dwarf2_free_section(fs, fs->abbrev);
  fs->abbrev = nullptr;
  fs->abbrev_size = 0;
}

}  // namespace

dwarf2_unit_rec *stash_comp_unit(dwarf2_reader_state *state, dwarf2_file_sections *fs) {
  zaf_file *file = fs->file;
  const unsigned char *info_end = fs->info + fs->info_size;
  const unsigned char *p = fs->info_cursor;
  if (!p || p >= info_end) return nullptr;
  auto fail = [&]() -> dwarf2_unit_rec * {
    fs->info_cursor = info_end;
    end_of_units(fs);
    return nullptr;
  };
  const unsigned char *start = p;
  uint64_t length = dwarf2_read_fixed(file, &p, info_end, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    length = dwarf2_read_fixed(file, &p, info_end, 8);
    offset_size = 8;
  } else if (length == 0) {
    length = dwarf2_read_fixed(file, &p, info_end, 4);
    offset_size = 8;
  }
  if (length == 0 || length > static_cast<uint64_t>(info_end - p)) return fail();
  const unsigned char *end = p + length;
  auto version = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 2));
  if (version < 2 || version > 5) {
    if (version != 0)
      _zaf_report_error(
          "DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 and 5 information",
          version);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail();
  }
  unsigned addr_size;
  uint64_t abbrev_offset;
  if (version == 5) {
    unsigned unit_type = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
    addr_size = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
    abbrev_offset = dwarf2_read_fixed(file, &p, end, offset_size);
    uint64_t skip = 0;
    if (unit_type == 2 || unit_type == 6) skip = 8 + offset_size;  // type signature and type offset
    else if (unit_type == 4 || unit_type == 5) skip = 8;            // unit id
    p = skip > static_cast<uint64_t>(end - p) ? end : p + skip;
  } else {
    abbrev_offset = dwarf2_read_fixed(file, &p, end, offset_size);
    addr_size = static_cast<unsigned>(dwarf2_read_fixed(file, &p, end, 1));
  }
  if (addr_size > 8) {
    _zaf_report_error("DWARF error: found address size '%u', this reader can not handle sizes greater than '%u'",
                      addr_size, 8u);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail();
  }
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    _zaf_report_error("DWARF error: found address size '%u', this reader can only handle address sizes '2', '4' and '8'",
                      addr_size);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail();
  }
  dwarf2_abbrev_table *abbrevs = cached_abbrevs(state, fs, abbrev_offset);
  if (!abbrevs) return fail();
  auto number = static_cast<uint32_t>(dwarf2_uleb(file, &p, end));
  if (number == 0) return fail();
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(abbrevs, number);
  if (!abbrev) {
    _zaf_report_error("DWARF error: could not find abbrev number %u", number);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return fail();
  }

  auto *unit = zaf_pool_new<dwarf2_unit_rec>(file, 1);
  if (!unit) return fail();
  unit->file = file;
  unit->sections = fs;
  unit->state = state;
  unit->version = version;
  unit->addr_size = static_cast<uint8_t>(addr_size);
  unit->offset_size = static_cast<uint8_t>(offset_size);
  unit->abbrevs = abbrevs;
  unit->die_has_children = abbrev->has_children;
  unit->partial = abbrev->tag == dw::TAG_partial_unit;
  unit->start = start;
  unit->end = end;

  // Indexed strings and addresses met before their base are applied after
  // the last attribute; so is a range list given by index.
  unit_die_values d;
  const unsigned char *attrs = p;
  uint64_t deferred = 0;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    const dwarf2_abbrev_attr &decl = abbrev->attrs[i];
    dwarf2_attr_value v;
    v.name = decl.name;
    uint32_t form = decl.form;
    bool late = i < 64 && ((is_strx(form) && !unit->has_str_offsets_base) || (is_addrx(form) && !unit->has_addr_base));
    p = read_form(&v, form, decl.implicit_const, unit, p, end, late);
    if (!p) {
      unit->error = true;
      p = end;
      break;
    }
    if (late) {
      deferred |= uint64_t{1} << i;
      continue;
    }
    if (!apply_unit_attribute(unit, abbrev->tag, v, d)) return fail();
  }
  const unsigned char *after = p;
  if (deferred) {
    p = attrs;
    for (uint32_t i = 0; i < abbrev->attr_count && i < 64; i++) {
      const dwarf2_abbrev_attr &decl = abbrev->attrs[i];
      dwarf2_attr_value v;
      v.name = decl.name;
      p = read_form(&v, decl.form, decl.implicit_const, unit, p, end, false);
      if (!p) break;
      if (deferred & (uint64_t{1} << i)) (void)apply_unit_attribute(unit, abbrev->tag, v, d);
    }
  }
  if (d.ranges_deferred) {
    uint64_t offset;
    if (!dwarf2_rnglistx_offset(unit, d.ranges_index, &offset) ||
        !_zaf_dwarf2_collect_unit_ranges(unit, &unit->ranges, &fs->trie_root, offset))
      unit->error = true;
  }
  uint64_t high = d.high;
  if (d.high_relative) high += d.low;
  if (high != 0 && !_zaf_dwarf2_unit_add_range(unit, &unit->ranges, &fs->trie_root, d.low, high)) {
    unit->error = true;
    return fail();
  }
  unit->after_die = after;

  if (!fs->unit_map) {
    fs->unit_map = splay_map_new_with_alloc(
        _zaf_dwarf2_order_unit_keys, _zaf_dwarf2_free_unit_key, nullptr,
        [](size_t size, void *) { return malloc(size); }, [](void *ptr, void *) { free(ptr); }, nullptr);
    if (!fs->unit_map) {
      zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
      return fail();
    }
  }
  auto *key = static_cast<dwarf2_unit_key *>(zaf_heap_alloc(sizeof(dwarf2_unit_key)));
  if (!key) return fail();
  key->start = static_cast<uint64_t>(start - fs->info);
  key->end = static_cast<uint64_t>(end - fs->info);
  if (key->start >= key->end || splay_map_find(fs->unit_map, reinterpret_cast<splay_key>(key))) {
    free(key);
    ZAF_INTERNAL_ERROR();
  }
  if (!splay_map_insert(fs->unit_map, reinterpret_cast<splay_key>(key), reinterpret_cast<splay_value>(unit))) {
    free(key);
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return fail();
  }
  unit->older = fs->units;
  if (fs->units) fs->units->newer = unit;
  else fs->oldest_unit = unit;
  fs->units = unit;
  if (unit->ranges.high == 0 && !unit->partial) {
    unit->next_no_ranges = fs->units_no_ranges;
    fs->units_no_ranges = unit;
  }
  fs->info_cursor = end;
  if (end == info_end) end_of_units(fs);
  return unit;
}

dwarf2_unit_rec *dwarf2_unit_containing(dwarf2_reader_state *state, dwarf2_file_sections *fs, const unsigned char *p) {
  if (!fs->info || p < fs->info || p >= fs->info + fs->info_size) return nullptr;
  dwarf2_unit_key key = {static_cast<uint64_t>(p - fs->info), static_cast<uint64_t>(p - fs->info) + 1};
  if (fs->unit_map) {
    splay_node *node = splay_map_find(fs->unit_map, reinterpret_cast<splay_key>(&key));
    if (node) return reinterpret_cast<dwarf2_unit_rec *>(node->value);
  }
  while (fs->info_cursor && fs->info_cursor < fs->info + fs->info_size) {
    dwarf2_unit_rec *unit = stash_comp_unit(state, fs);
    if (!unit) break;
    if (p >= unit->start && p < unit->end) return unit;
  }
  return nullptr;
}

// ---- References between DIEs ------------------------------------------------------------------------

namespace {

// The most DIEs one walk of references enters; deeper walks are taken for
// a loop.
constexpr unsigned kOriginWalkLimit = 100;

// One walk of references from a DIE's attribute.  A DIE the walk has
// finished adds nothing when it is reached again, so it is not read again;
// every DIE entered counts toward the limit, so a walk costs at most that
// many DIEs however the references branch.
// What the walk from a DIE of a unit's own gave, kept while the unit's
// functions are read so that a DIE many functions refer to is read once:
// only a walk that reads one DIE, every value without effects (no report,
// no section to load), is kept.
struct origin_memo {
  const unsigned char *die;
  const char *name;     // the first DW_AT_name string
  const char *linkage;  // the last linkage name
  const char *file;     // the last DW_AT_decl_file's path
  uint32_t file_slot;
  uint32_t line;
  uint32_t generation;  // the table's generation when kept
  bool has_file;
  bool has_line;
};

uint64_t origin_memo_hash(const unsigned char *die) {
  uint64_t h = reinterpret_cast<uintptr_t>(die) * 0x9e3779b97f4a7c15u;
  return h ^ (h >> 32);
}

}  // namespace

// The memos of a unit: open addressing by DIE, the records in place, at
// most half the slots used.  A slot is free unless it was kept in the
// table's current generation: the table is emptied for the next unit by
// moving to the next generation.
struct dwarf2_origin_memos {
  origin_memo *slots;
  size_t capacity;  // a power of two
  size_t count;
  uint32_t generation;  // never 0, which fresh slots carry
};

namespace {

bool memo_used(const dwarf2_origin_memos *memos, const origin_memo &slot) {
  return slot.generation == memos->generation;
}

const origin_memo *find_memo(const dwarf2_origin_memos *memos, const unsigned char *die) {
  if (!memos || !memos->capacity) return nullptr;
  for (size_t i = origin_memo_hash(die) & (memos->capacity - 1);; i = (i + 1) & (memos->capacity - 1)) {
    if (!memo_used(memos, memos->slots[i])) return nullptr;
    if (memos->slots[i].die == die) return &memos->slots[i];
  }
}

// Keeps memo unless its DIE has one already; false when memory is short
// (the memo is then only not kept).
bool keep_memo(dwarf2_unit_rec *unit, const origin_memo &memo) {
  dwarf2_origin_memos *memos = unit->origin_memos;
  if (!memos) {
    // The table the unit before emptied, else a new one.
    memos = unit->sections->spare_memos;
    unit->sections->spare_memos = nullptr;
    if (!memos) {
      memos = static_cast<dwarf2_origin_memos *>(calloc(1, sizeof *memos));
      if (!memos) return false;
      memos->generation = 1;
    }
    unit->origin_memos = memos;
  }
  if (2 * (memos->count + 1) > memos->capacity) {
    size_t capacity = memos->capacity ? 2 * memos->capacity : 64;
    auto *slots = static_cast<origin_memo *>(calloc(capacity, sizeof(origin_memo)));
    if (!slots) return false;
    for (size_t k = 0; k < memos->capacity; k++) {
      if (!memo_used(memos, memos->slots[k])) continue;
      size_t i = origin_memo_hash(memos->slots[k].die) & (capacity - 1);
      while (memo_used(memos, slots[i])) i = (i + 1) & (capacity - 1);
      slots[i] = memos->slots[k];
    }
    free(memos->slots);
    memos->slots = slots;
    memos->capacity = capacity;
  }
  size_t i = origin_memo_hash(memo.die) & (memos->capacity - 1);
  while (memo_used(memos, memos->slots[i]) && memos->slots[i].die != memo.die) i = (i + 1) & (memos->capacity - 1);
  if (!memo_used(memos, memos->slots[i])) {
    memos->slots[i] = memo;
    memos->slots[i].generation = memos->generation;
    memos->count++;
  }
  return true;
}

struct origin_walk {
  dwarf2_unit_rec *from;  // the unit whose DIE the walk started at
  uint32_t *file_slot;    // when not null: the slot of the file in from's line table
  origin_memo *memo;      // when not null: what the first DIE gives, while memo_ok holds
  bool memo_ok;
  unsigned entered;
  unsigned done_count;
  const unsigned char *done[kOriginWalkLimit];
};

bool follow_origin(dwarf2_unit_rec *unit, const dwarf2_attr_value *attr, origin_walk *walk, const char **name,
                   bool *is_linkage, const char **file, uint32_t *line) {
  if (walk->entered >= kOriginWalkLimit) {
    _zaf_report_error("DWARF error: abstract instance recursion detected");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  dwarf2_reader_state *state = unit->state;
  dwarf2_file_sections *fs = unit->sections;
  const unsigned char *p;
  uint64_t offset = attr->u;
  auto invalid = [] {
    _zaf_report_error("DWARF error: invalid abstract instance DIE ref");
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  };
  bool global = false;
  if (attr->form == dw::FORM_ref_addr) {
    if (offset == 0) return true;
    if (offset >= state->main.info_size) return invalid();
    fs = &state->main;
    p = fs->info + offset;
    global = true;
  } else if (attr->form == dw::FORM_GNU_ref_alt) {
    if (!dwarf2_open_alternate(state) ||
        !_zaf_dwarf2_load_section(state->alt.file, &state->names[DWARF2_INFO_ALT], nullptr, offset, &state->alt.info,
                                  &state->alt.info_size)) {
      _zaf_report_error("DWARF error: unable to read alt ref %lu", static_cast<unsigned long>(offset));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
    if (!state->alt.info_cursor) state->alt.info_cursor = state->alt.info;
    fs = &state->alt;
    p = fs->info + offset;
    global = true;
  } else {
    if (offset == 0 || offset >= static_cast<uint64_t>(unit->end - unit->start)) return invalid();
    p = unit->start + offset;
  }
  const unsigned char *die = p;
  for (unsigned i = 0; i < walk->done_count; i++)
    if (walk->done[i] == die) return true;
  origin_memo *memo = walk->entered == 0 && !global ? walk->memo : nullptr;
  if (!memo) walk->memo_ok = false;
  dwarf2_unit_rec *target = unit;
  if (global && (fs != unit->sections || p < unit->start || p >= unit->end)) {
    target = dwarf2_unit_containing(state, fs, p);
    if (!target) {
      _zaf_report_error("DWARF error: unable to locate abstract instance DIE ref %lu", static_cast<unsigned long>(offset));
      zaf_set_error(ZAF_E_BAD_VALUE);
      return false;
    }
  }
  walk->entered++;
  auto finished = [&] {
    walk->done[walk->done_count++] = die;
    return true;
  };
  const unsigned char *end = target->end;
  auto number = static_cast<uint32_t>(dwarf2_uleb(target->file, &p, end));
  if (number == 0) {
    walk->memo_ok = false;
    return finished();
  }
  dwarf2_abbrev *abbrev = dwarf2_lookup_abbrev(target->abbrevs, number);
  if (!abbrev) {
    _zaf_report_error("DWARF error: could not find abbrev number %u", number);
    zaf_set_error(ZAF_E_BAD_VALUE);
    return false;
  }
  // Sections once loaded stay so: no value of a quiet DIE has effects.
  bool quiet = walk->memo_ok && dwarf2_abbrev_quiet(target, abbrev);
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    dwarf2_attr_value v;
    if (walk->memo_ok && (p >= end || (!quiet && value_has_effects(target, abbrev->attrs[i].form, p, end))))
      walk->memo_ok = false;
    p = dwarf2_read_attribute(&v, &abbrev->attrs[i], target, p, end);
    if (!p) {
      walk->memo_ok = false;
      return finished();
    }
    bool string = dwarf2_form_is_string(v.form);
    switch (v.name) {
      case dw::AT_name:
        if (string && v.str && memo && !memo->name) memo->name = v.str;
        if (string && !*name && v.str) {
          *name = v.str;
          // The language is that of the unit whose DIE refers here: the
          // DIE may lie in a partial unit, which names none.
          *is_linkage = _zaf_dwarf2_lang_demangle_style(unit->language) == 0;
        }
        break;
      case dw::AT_linkage_name:
      case dw::AT_MIPS_linkage_name:
        if (string && v.str) {
          if (memo) memo->linkage = v.str;
          *name = v.str;
          *is_linkage = true;
        }
        break;
      case dw::AT_decl_file: {
        if (!dwarf2_decode_lines(target)) return false;
        *file = dwarf2_line_path(target->line_table, v.u);
        uint32_t slot = dwarf2_path_slot(walk->from->line_table, target->line_table, v.u, *file);
        if (walk->file_slot) *walk->file_slot = slot;
        // A number outside the table is reported at every use.
        if (memo && (slot <= 1 || target != walk->from)) walk->memo_ok = false;
        if (memo) {
          memo->file = *file;
          memo->file_slot = slot;
          memo->has_file = true;
        }
        break;
      }
      case dw::AT_decl_line:
        *line = static_cast<uint32_t>(v.u);
        if (memo) {
          memo->line = *line;
          memo->has_line = true;
        }
        break;
      case dw::AT_specification:
        walk->memo_ok = false;
        if (!follow_origin(target, &v, walk, name, is_linkage, file, line)) return false;
        break;
      default: break;
    }
  }
  return finished();
}

}  // namespace

bool _zaf_dwarf2_follow_origin_ref(dwarf2_unit_rec *unit, const dwarf2_attr_value *attr, unsigned depth,
                                   const char **name, bool *is_linkage, const char **file, uint32_t *line,
                                   uint32_t *file_slot) {
  // Each call is a walk of its own: a DIE is reached again by a later walk.
  origin_walk walk;
  walk.from = unit;
  walk.file_slot = file_slot;
  walk.memo = nullptr;
  walk.memo_ok = false;
  walk.entered = depth;
  walk.done_count = 0;
  // The functions of a unit refer again and again to the same few DIEs of
  // their own unit.
  origin_memo memo{};
  bool local = attr->form != dw::FORM_ref_addr && attr->form != dw::FORM_GNU_ref_alt;
  uint64_t offset = attr->u;
  if (file_slot && depth == 0 && local && offset != 0 && offset < static_cast<uint64_t>(unit->end - unit->start)) {
    memo.die = unit->start + offset;
    {
      if (const origin_memo *known = find_memo(unit->origin_memos, memo.die)) {
        if (known->linkage) {
          *name = known->linkage;
          *is_linkage = true;
        } else if (known->name && !*name) {
          *name = known->name;
          *is_linkage = _zaf_dwarf2_lang_demangle_style(unit->language) == 0;
        }
        if (known->has_file) {
          *file = known->file;
          *file_slot = known->file_slot;
        }
        if (known->has_line) *line = known->line;
        return true;
      }
    }
    walk.memo = &memo;
    walk.memo_ok = true;
  }
  bool ok = follow_origin(unit, attr, &walk, name, is_linkage, file, line);
  if (ok && walk.memo_ok) {
    // Kept when memory allows; a walk not kept is only read again.
    (void)keep_memo(unit, memo);
  }
  return ok;
}

void dwarf2_free_origin_memos(dwarf2_unit_rec *unit) {
  dwarf2_origin_memos *memos = unit->origin_memos;
  unit->origin_memos = nullptr;
  if (!memos) return;
  dwarf2_file_sections *fs = unit->sections;
  if (!fs->spare_memos) {
    // Emptied for the next unit: a new generation, or zeroed slots when the
    // generations wrap around.
    if (memos->count && ++memos->generation == 0) {
      memset(memos->slots, 0, memos->capacity * sizeof(origin_memo));
      memos->generation = 1;
    }
    memos->count = 0;
    fs->spare_memos = memos;
    return;
  }
  free(memos->slots);
  free(memos);
}

void dwarf2_free_spare_memos(dwarf2_file_sections *fs) {
  if (fs->spare_memos) free(fs->spare_memos->slots);
  free(fs->spare_memos);
  fs->spare_memos = nullptr;
}

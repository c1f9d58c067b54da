// The DWARF 1 reader: compilation units of ".debug" parsed as far as a
// query needs, each unit's ".line" table and function list built on its
// first use, all kept in a per-file state.
//
// No lookup walks a list.  The rows of a unit, its functions and the units
// are each turned into a cover of the addresses: stretches of addresses,
// each with the entry that answers for it.  A range painted over a cover
// takes its addresses from whatever answered for them before, so painting
// the entries from the one that should lose to the one that should win
// gives the answers of a search in order: the first row whose range holds
// the address, the function met last, the unit parsed last.  A unit's rows
// and functions never change once read, so their covers are frozen into
// sorted arrays searched by halving; the cover of the units grows as
// parsing goes on and stays a splay tree.
#include <cstdlib>
#include <cstring>

#include "util/splay.h"
#include "zaf/libzaf.h"

namespace {

enum : uint16_t {
  TAG_ENTRY_POINT = 0x03,
  TAG_GLOBAL_SUBROUTINE = 0x06,
  TAG_COMPILE_UNIT = 0x11,
  TAG_SUBROUTINE = 0x14,
  TAG_INLINED_SUBROUTINE = 0x1d,
};

enum : uint16_t {
  AT_SIBLING = 0x12,
  AT_NAME = 0x38,
  AT_STMT_LIST = 0x106,
  AT_LOW_PC = 0x111,
  AT_HIGH_PC = 0x121,
};

enum : unsigned {
  FORM_ADDR = 1,
  FORM_REF = 2,
  FORM_BLOCK2 = 3,
  FORM_BLOCK4 = 4,
  FORM_DATA2 = 5,
  FORM_DATA4 = 6,
  FORM_DATA8 = 7,
  FORM_STRING = 8,
};

constexpr uint64_t ROW_BYTES = 10;

static_assert(sizeof(splay_key) >= sizeof(uint64_t), "addresses are the keys of a cover");

struct dwarf1_func_rec {
  const char *name;
};

// One stretch of a frozen cover: from start to the next stretch's start
// (the last one runs on to the end of the addresses), owner answers, or
// nothing when it is 0.
struct dwarf1_cover_stretch {
  uint64_t start;
  uintptr_t owner;
};

struct dwarf1_cover {
  dwarf1_cover_stretch *stretches;  // by start, in the arena
  uint64_t count;
};

struct dwarf1_unit_rec {
  dwarf1_unit_rec *next;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  bool has_stmt_list;
  bool rows_loaded;
  bool functions_built;
  bool functions_failed;  // the walk of its children met a damaged entry
  uint64_t stmt_list_offset;
  bool has_first_child;
  uint64_t first_child;    // offset in .debug
  dwarf1_cover lines;      // owners: a row's line + 1
  dwarf1_cover functions;  // owners: dwarf1_func_rec
};

struct dwarf1_reader_state {
  zaf_file *file;
  zaf_sym **symbols;
  dwarf1_unit_rec *units;  // newest first
  splay_map *unit_cover;   // owners: dwarf1_unit_rec; heap
  bool unit_cover_lost;    // memory ran out while painting a unit on it
  unsigned char *debug;    // heap, one zero byte past the contents
  uint64_t debug_size;
  unsigned char *line;     // heap, loaded on first need
  uint64_t line_size;
  bool line_tried;
  uint64_t parse_position;  // offset in .debug
  uint64_t search_steps;    // stretches and units compared by lookups
};

// One decoded debugging entry.
struct dwarf1_die {
  uint64_t length;
  uint64_t sibling;
  uint64_t low_pc;
  uint64_t high_pc;
  uint64_t stmt_list;
  bool has_stmt_list;
  const char *name;
  uint16_t tag;
};

bool is_function_tag(uint16_t tag) {
  return tag == TAG_ENTRY_POINT || tag == TAG_GLOBAL_SUBROUTINE || tag == TAG_SUBROUTINE ||
         tag == TAG_INLINED_SUBROUTINE;
}

// ---- Covers ---------------------------------------------------------------------------------------------

void *cover_node_alloc(size_t size, void *) { return zaf_heap_alloc(size); }
void cover_node_release(void *node, void *) { free(node); }

// An empty cover in a splay tree: the keys are where stretches start, the
// values their owners.  Null when memory is short.
splay_map *new_cover() {
  return splay_map_new_with_alloc(splay_map_cmp_ptr, nullptr, nullptr, cover_node_alloc, cover_node_release,
                                  nullptr);
}

uintptr_t cover_owner(splay_map *cover, uint64_t address) {
  splay_node *node = splay_map_find(cover, address);
  if (!node) node = splay_map_before(cover, address);
  return node ? node->value : 0;
}

// Makes owner answer for [low, high).  False when memory is short; the
// cover then answers as it did before.
bool paint(splay_map *cover, uint64_t low, uint64_t high, uintptr_t owner) {
  if (low >= high) return true;
  // The stretch the range ends in keeps its owner past the range.
  if (!splay_map_find(cover, high) && !splay_map_insert(cover, high, cover_owner(cover, high))) return false;
  if (!splay_map_insert(cover, low, owner)) return false;
  for (splay_node *node = splay_map_after(cover, low); node && node->key < high; node = splay_map_after(cover, low))
    splay_map_remove(cover, node->key);
  return true;
}

// The walk that freezes a cover: a stretch with the owner of the one kept
// before it is left out.  Without an array it only counts.
struct freeze_walk {
  dwarf1_cover_stretch *out;
  uint64_t count;
  uintptr_t last_owner;  // 0 before the first stretch
};

void keep_stretch(freeze_walk *walk, uint64_t start, uintptr_t owner) {
  if (owner == walk->last_owner) return;
  if (walk->out) walk->out[walk->count] = {start, owner};
  walk->count++;
  walk->last_owner = owner;
}

int freeze_stretch(splay_node *node, void *data) {
  keep_stretch(static_cast<freeze_walk *>(data), node->key, node->value);
  return 0;
}

// The cover as a sorted array in the file's arena.
bool freeze(zaf_file *file, splay_map *cover, dwarf1_cover *frozen) {
  *frozen = {};
  freeze_walk counting = {nullptr, 0, 0};
  (void)splay_map_each(cover, freeze_stretch, &counting);
  if (counting.count == 0) return true;
  auto *stretches = zaf_pool_new<dwarf1_cover_stretch>(file, static_cast<size_t>(counting.count));
  if (!stretches) return false;
  freeze_walk filling = {stretches, 0, 0};
  (void)splay_map_each(cover, freeze_stretch, &filling);
  *frozen = {stretches, filling.count};
  return true;
}

uintptr_t frozen_owner(dwarf1_reader_state *state, const dwarf1_cover &cover, uint64_t address) {
  // The last stretch that starts at or below the address.
  uint64_t low = 0, high = cover.count;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    state->search_steps++;
    if (cover.stretches[middle].start <= address)
      low = middle + 1;
    else
      high = middle;
  }
  return low ? cover.stretches[low - 1].owner : 0;
}

// The relocated contents of a section in a heap copy with one zero byte
// after them; null when the section is missing, empty or unreadable.
unsigned char *load_copy(zaf_file *file, const char *name, zaf_sym **symbols, uint64_t *size) {
  zaf_sect *section = zaf_find_section(file, name);
  if (!section || !(section->flags & ZAF_SECT_CONTENTS)) return nullptr;
  uint64_t bytes = section->raw_size ? section->raw_size : section->size;
  if (bytes == 0 || _zaf_section_size_exceeds_file(file, section) || bytes >= SIZE_MAX / 2) return nullptr;
  uint64_t room = bytes > section->size ? bytes : section->size;
  auto *copy = static_cast<unsigned char *>(zaf_heap_alloc(room + 1));
  if (!copy) return nullptr;
  if (!zaf_section_contents_relocated(file, section, copy, symbols)) {
    free(copy);
    return nullptr;
  }
  copy[bytes] = 0;
  *size = bytes;
  return copy;
}

}  // namespace

bool _zaf_dwarf1_decode_die(zaf_file *file, dwarf1_die *out, const unsigned char *start, const unsigned char *end) {
  *out = {};
  const zaf_target_ops *t = file->target;
  uint64_t left = start < end ? static_cast<uint64_t>(end - start) : 0;
  if (left < 4) return false;
  uint64_t length = t->read_u32(start);
  if (length <= 4 || length > left) return false;
  out->length = length;
  if (length == 5) return true;  // a null entry
  if (length < 6) return false;
  out->tag = static_cast<uint16_t>(t->read_u16(start + 4));

  uint64_t at = 6;
  while (at + 2 <= length) {
    unsigned name = static_cast<unsigned>(t->read_u16(start + at));
    at += 2;
    switch (name & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4:
        if (at + 4 <= length) {
          uint64_t value = t->read_u32(start + at);
          switch (name) {
            case AT_SIBLING: out->sibling = value; break;
            case AT_LOW_PC: out->low_pc = value; break;
            case AT_HIGH_PC: out->high_pc = value; break;
            case AT_STMT_LIST:
              out->stmt_list = value;
              out->has_stmt_list = true;
              break;
            default: break;
          }
        }
        at += 4;
        break;
      case FORM_BLOCK2:
        if (at + 2 > length) return false;
        at += 2 + t->read_u16(start + at);
        if (at > length) return false;
        break;
      case FORM_BLOCK4:
        if (at + 4 > length) return false;
        at += 4 + t->read_u32(start + at);
        if (at > length) return false;
        break;
      case FORM_DATA2: at += 2; break;
      case FORM_DATA8: at += 8; break;
      case FORM_STRING: {
        const char *text = reinterpret_cast<const char *>(start + at);
        if (name == AT_NAME) out->name = text;
        at += strnlen(text, length - at) + 1;
        break;
      }
      default: break;
    }
  }
  return true;
}

namespace {

// The frozen cover of count rows of .line.  Row i answers for [its
// address, row i + 1's address).  Rows in address order cover ranges that
// do not overlap, one after another: the rows are the cover.  Others are
// painted last to first, so that the first row holding an address answers
// for it.
bool cover_rows(dwarf1_reader_state *state, const unsigned char *rows, uint64_t count, uint64_t base,
                dwarf1_cover *frozen) {
  const zaf_target_ops *t = state->file->target;
  auto address_of = [&](uint64_t i) { return base + t->read_u32(rows + i * ROW_BYTES + 6); };
  auto owner_of = [&](uint64_t i) { return static_cast<uintptr_t>(t->read_u32(rows + i * ROW_BYTES)) + 1; };
  bool ascending = true;
  for (uint64_t i = 0; ascending && i + 1 < count; i++) ascending = address_of(i) <= address_of(i + 1);
  if (ascending) {
    freeze_walk walk = {zaf_pool_new<dwarf1_cover_stretch>(state->file, static_cast<size_t>(count)), 0, 0};
    if (!walk.out) return false;
    for (uint64_t i = 0; i + 1 < count; i++)
      if (address_of(i) < address_of(i + 1)) keep_stretch(&walk, address_of(i), owner_of(i));
    keep_stretch(&walk, address_of(count - 1), 0);
    *frozen = {walk.out, walk.count};
    return true;
  }
  splay_map *cover = new_cover();
  if (!cover) return false;
  bool made = true;
  for (uint64_t i = count - 1; made && i-- > 0;) made = paint(cover, address_of(i), address_of(i + 1), owner_of(i));
  made = made && freeze(state->file, cover, frozen);
  splay_map_free(cover);
  return made;
}

// Reads the unit's rows from .line on its first use into the cover of its
// lines.
bool load_rows(dwarf1_reader_state *state, dwarf1_unit_rec *unit) {
  if (unit->rows_loaded) return true;
  if (!state->line_tried) {
    state->line_tried = true;
    state->line = load_copy(state->file, ".line", state->symbols, &state->line_size);
  }
  if (!state->line) return false;
  uint64_t at = unit->stmt_list_offset;
  if (at > state->line_size || state->line_size - at < 8) {
    unit->rows_loaded = true;
    return true;
  }
  const zaf_target_ops *t = state->file->target;
  uint64_t size = t->read_u32(state->line + at);
  uint64_t base = t->read_u32(state->line + at + 4);
  at += 8;
  // The size comes from the file: only the rows that fit are kept.
  uint64_t count = size < 8 ? 0 : (size - 8) / ROW_BYTES;
  uint64_t fit = (state->line_size - at) / ROW_BYTES;
  if (count > fit) count = fit;
  if (count >= 2 && !cover_rows(state, state->line + at, count, base, &unit->lines)) return false;
  unit->rows_loaded = true;
  return true;
}

// Collects the unit's functions on its first use into the cover of its
// functions, each painted over those met before it.
bool build_functions(dwarf1_reader_state *state, dwarf1_unit_rec *unit) {
  if (unit->functions_built || !unit->has_first_child) return true;
  // The walk would meet the same damage again.
  if (unit->functions_failed) return false;
  splay_map *cover = new_cover();
  if (!cover) return false;
  bool made = false;
  uint64_t at = unit->first_child;
  for (;;) {
    dwarf1_die die;
    if (at >= state->debug_size ||
        !_zaf_dwarf1_decode_die(state->file, &die, state->debug + at, state->debug + state->debug_size)) {
      unit->functions_failed = true;
      break;
    }
    if (is_function_tag(die.tag)) {
      auto *func = zaf_pool_new<dwarf1_func_rec>(state->file, 1);
      if (!func) break;
      func->name = die.name;
      if (!paint(cover, die.low_pc, die.high_pc, reinterpret_cast<uintptr_t>(func))) break;
    }
    if (die.sibling == 0) {
      made = freeze(state->file, cover, &unit->functions);
      break;
    }
    // A sibling that does not move forward would walk for ever.
    if (die.sibling <= at) {
      unit->functions_failed = true;
      break;
    }
    at = die.sibling;
  }
  splay_map_free(cover);
  unit->functions_built = made;
  return made;
}

}  // namespace

bool _zaf_dwarf1_unit_locate_line(dwarf1_reader_state *state, dwarf1_unit_rec *unit, uint64_t address,
                                  const char **file_name, const char **function, unsigned *line) {
  if (address < unit->low_pc || address >= unit->high_pc || !unit->has_stmt_list) return false;
  if (!load_rows(state, unit) || !build_functions(state, unit)) return false;
  bool found_line = false;
  if (uintptr_t line_plus_one = frozen_owner(state, unit->lines, address)) {
    *file_name = unit->name;
    *line = static_cast<unsigned>(line_plus_one - 1);
    found_line = true;
  }
  if (auto *func = reinterpret_cast<const dwarf1_func_rec *>(frozen_owner(state, unit->functions, address))) {
    *function = func->name;
    return true;
  }
  return found_line;
}

bool _zaf_dwarf1_locate_line(zaf_file *file, zaf_sym **symbols, zaf_sect *section, uint64_t offset,
                             const char **file_name, const char **function, unsigned *line) {
  *file_name = nullptr;
  *function = nullptr;
  *line = 0;
  void **slot = &zaf_elf_data(file)->dwarf1_state;
  auto *state = static_cast<dwarf1_reader_state *>(*slot);
  if (!state) {
    state = zaf_pool_new<dwarf1_reader_state>(file, 1);
    if (!state) return false;
    *slot = state;
    state->file = file;
    state->symbols = symbols;
    state->debug = load_copy(file, ".debug", symbols, &state->debug_size);
  }
  if (!state->debug || state->unit_cover_lost) return false;
  if (!state->unit_cover && !(state->unit_cover = new_cover())) return false;

  uint64_t address = section->vma + offset;
  state->search_steps++;
  if (auto *unit = reinterpret_cast<dwarf1_unit_rec *>(cover_owner(state->unit_cover, address)))
    return _zaf_dwarf1_unit_locate_line(state, unit, address, file_name, function, line);

  while (state->parse_position < state->debug_size) {
    uint64_t at = state->parse_position;
    dwarf1_die die;
    if (!_zaf_dwarf1_decode_die(file, &die, state->debug + at, state->debug + state->debug_size)) return false;
    // A sibling that does not move forward would parse for ever.
    if (die.sibling != 0 && die.sibling <= at) return false;
    state->parse_position = die.sibling != 0 ? die.sibling : at + die.length;
    if (die.tag != TAG_COMPILE_UNIT) continue;

    auto *unit = zaf_pool_new<dwarf1_unit_rec>(file, 1);
    if (!unit) return false;
    unit->name = die.name;
    unit->low_pc = die.low_pc;
    unit->high_pc = die.high_pc;
    unit->has_stmt_list = die.has_stmt_list;
    unit->stmt_list_offset = die.stmt_list;
    uint64_t child = at + die.length;
    if (die.sibling != 0 && child < state->debug_size && child != die.sibling) {
      unit->has_first_child = true;
      unit->first_child = child;
    }
    unit->next = state->units;
    state->units = unit;
    if (!paint(state->unit_cover, unit->low_pc, unit->high_pc, reinterpret_cast<uintptr_t>(unit))) {
      // A unit missing from the cover would give other answers from now on.
      state->unit_cover_lost = true;
      return false;
    }
    if (unit->low_pc <= address && address < unit->high_pc)
      return _zaf_dwarf1_unit_locate_line(state, unit, address, file_name, function, line);
  }
  return false;
}

void _zaf_dwarf1_release_reader(zaf_file *, void **state_slot) {
  auto *state = static_cast<dwarf1_reader_state *>(*state_slot);
  if (!state) return;
  free(state->debug);
  free(state->line);
  if (state->unit_cover) splay_map_free(state->unit_cover);
  state->debug = nullptr;
  state->line = nullptr;
  state->unit_cover = nullptr;
  *state_slot = nullptr;
}

uint64_t _zaf_dwarf1_search_steps(zaf_file *file) {
  auto *state = static_cast<dwarf1_reader_state *>(zaf_elf_data(file)->dwarf1_state);
  return state ? state->search_steps : 0;
}

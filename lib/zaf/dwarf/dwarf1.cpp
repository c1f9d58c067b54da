// The DWARF 1 reader: compilation units of ".debug" parsed as far as a
// query needs, each unit's ".line" table and function list built on its
// first use, all kept in a per-file state.
#include <cstdlib>
#include <cstring>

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

struct dwarf1_func_rec {
  dwarf1_func_rec *next;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
};

struct dwarf1_line_row {
  uint64_t address;
  uint64_t line;
};

struct dwarf1_unit_rec {
  dwarf1_unit_rec *next;
  const char *name;
  uint64_t low_pc;
  uint64_t high_pc;
  bool has_stmt_list;
  bool rows_loaded;
  bool functions_built;
  uint64_t stmt_list_offset;
  bool has_first_child;
  uint64_t first_child;  // offset in .debug
  uint64_t line_count;
  dwarf1_line_row *rows;
  dwarf1_func_rec *functions;
};

struct dwarf1_reader_state {
  zaf_file *file;
  zaf_sym **symbols;
  dwarf1_unit_rec *units;  // newest first
  unsigned char *debug;    // heap, one zero byte past the contents
  uint64_t debug_size;
  unsigned char *line;     // heap, loaded on first need
  uint64_t line_size;
  bool line_tried;
  uint64_t parse_position;  // offset in .debug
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

// Reads the unit's rows from .line on its first use.
bool load_rows(dwarf1_reader_state *state, dwarf1_unit_rec *unit) {
  if (unit->rows_loaded) return true;
  if (!state->line_tried) {
    state->line_tried = true;
    state->line = load_copy(state->file, ".line", state->symbols, &state->line_size);
  }
  if (!state->line) return false;
  unit->rows_loaded = true;
  uint64_t at = unit->stmt_list_offset;
  if (at > state->line_size || state->line_size - at < 8) return true;
  const zaf_target_ops *t = state->file->target;
  uint64_t size = t->read_u32(state->line + at);
  uint64_t base = t->read_u32(state->line + at + 4);
  at += 8;
  if (size < 8) return true;
  // The size comes from the file: only the rows that fit are kept.
  uint64_t count = (size - 8) / ROW_BYTES;
  uint64_t fit = (state->line_size - at) / ROW_BYTES;
  if (count > fit) count = fit;
  if (count == 0) return true;
  auto *rows = zaf_pool_new<dwarf1_line_row>(state->file, count);
  if (!rows) {
    unit->rows_loaded = false;
    return false;
  }
  for (uint64_t i = 0; i < count; i++, at += ROW_BYTES) {
    rows[i].line = t->read_u32(state->line + at);
    rows[i].address = base + t->read_u32(state->line + at + 6);
  }
  unit->rows = rows;
  unit->line_count = count;
  return true;
}

// Collects the unit's functions on its first use.
bool build_functions(dwarf1_reader_state *state, dwarf1_unit_rec *unit) {
  if (unit->functions_built || !unit->has_first_child) return true;
  dwarf1_func_rec *list = nullptr;
  uint64_t at = unit->first_child;
  for (;;) {
    dwarf1_die die;
    if (at >= state->debug_size ||
        !_zaf_dwarf1_decode_die(state->file, &die, state->debug + at, state->debug + state->debug_size))
      return false;
    if (is_function_tag(die.tag)) {
      auto *func = zaf_pool_new<dwarf1_func_rec>(state->file, 1);
      if (!func) return false;
      *func = {list, die.name, die.low_pc, die.high_pc};
      list = func;
    }
    if (die.sibling == 0) break;
    // A sibling that does not move forward would walk for ever.
    if (die.sibling <= at) return false;
    at = die.sibling;
  }
  unit->functions = list;
  unit->functions_built = true;
  return true;
}

}  // namespace

bool _zaf_dwarf1_unit_locate_line(dwarf1_reader_state *state, dwarf1_unit_rec *unit, uint64_t address,
                                  const char **file_name, const char **function, unsigned *line) {
  if (address < unit->low_pc || address >= unit->high_pc || !unit->has_stmt_list) return false;
  if (!load_rows(state, unit) || !build_functions(state, unit)) return false;
  bool found_line = false;
  for (uint64_t i = 0; i + 1 < unit->line_count; i++) {
    if (unit->rows[i].address <= address && address < unit->rows[i + 1].address) {
      *file_name = unit->name;
      *line = static_cast<unsigned>(unit->rows[i].line);
      found_line = true;
      break;
    }
  }
  for (dwarf1_func_rec *f = unit->functions; f; f = f->next) {
    if (f->low_pc <= address && address < f->high_pc) {
      *function = f->name;
      return true;
    }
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
  if (!state->debug) return false;

  uint64_t address = section->vma + offset;
  for (dwarf1_unit_rec *unit = state->units; unit; unit = unit->next)
    if (unit->low_pc <= address && address < unit->high_pc)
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
  state->debug = nullptr;
  state->line = nullptr;
  *state_slot = nullptr;
}

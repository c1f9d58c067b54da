// The raw binary format: a whole file is one ".data" section at address 0,
// with three symbols that locate it; written, every loaded section lands at
// its load address less the lowest one.  Only a caller that names the
// format gets it: any bytes would match.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "util/charclass.h"
#include "zaf/libzaf.h"
#include "zaf/targets.h"

namespace {

// Presents any byte stream as an object file with one section and symbols computed from its size,
// and writes loaded sections out as a flat image. Recognition creates the section and keeps it in
// format_data, where the symbol reader later finds it. On output, the first non-empty write fixes
// the file position of every section, so load addresses, sizes and flags must be final by then.
// The table at the end connects these functions to the library.
constexpr uint32_t data_section_flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_DATA | ZAF_SECT_CONTENTS;
constexpr long symbol_count = 3;

zaf_cleanup_fn binary_recognise(zaf_file *file) {
  if (file->target_defaulted) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }
  file->symbol_count = symbol_count;

  uint64_t size;
  if (_zaf_is_plain_member(file)) {
    size = file->member_info->parsed_size;
  } else {
    struct stat st;
    if (zaf_io_stat(file, &st) != 0) {
      zaf_set_error(ZAF_E_SYSCALL);
      return nullptr;
    }
    // A negative size from stat counts as empty, since the cast alone would turn it into a huge
    // unsigned length.
    size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
  }
  zaf_sect *section = zaf_new_section_flags(file, ".data", data_section_flags);
  if (!section) return nullptr;
  section->vma = section->lma = 0;
  section->file_pos = 0;
  section->size = size;
  file->format_data = section;
  return _zaf_generic_no_cleanup;
}

bool binary_setup_empty(zaf_file *) { return true; }

bool binary_read_section_data(zaf_file *file, zaf_sect *section, void *buffer, uint64_t offset, uint64_t count) {
  uint64_t position;
  // The seek takes a signed offset, so a sum that overflows or exceeds INT64_MAX is refused before
  // the cast could make it negative.
  if (!_zaf_add_ok(section->file_pos, offset, &position) || position > static_cast<uint64_t>(INT64_MAX)) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0) return false;
  if (count == 0) return true;
  return zaf_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

// One extra slot holds the null that ends the table: four pointers for three symbols.
long binary_symtab_size(zaf_file *) { return (symbol_count + 1) * sizeof(zaf_sym *); }

}  // namespace

// "_binary_<path>_<suffix>" in the file's arena, every byte other than an
// ASCII letter or digit made '_'; "" when memory is short.
const char *binary_symbol_name(zaf_file *file, const char *suffix) {
  const char *path = file->path ? file->path : "";
  // The 10 covers "_binary_" (8), the second underscore and the final NUL. Path "a.b" with suffix
  // "end" needs 3 + 3 + 10 = 16 bytes for "_binary_a_b_end".
  size_t size = strlen(path) + strlen(suffix) + 10;
  auto *name = static_cast<char *>(zaf_pool_alloc(file, size));
  if (!name) return "";
  snprintf(name, size, "_binary_%s_%s", path, suffix);
  // Different paths can give the same name: "a.b" and "a_b" both become "a_b".
  for (char *p = name; *p; p++)
    if (!is_alnum(*p) || static_cast<unsigned char>(*p) >= 0x80) *p = '_';
  return name;
}

namespace {

long binary_read_symbols(zaf_file *file, zaf_sym **symbols) {
  auto *records = zaf_pool_new<zaf_sym>(file, symbol_count);
  if (!records) return -1;
  auto *section = static_cast<zaf_sect *>(file->format_data);
  struct row {
    const char *suffix;
    uint64_t value;
    zaf_sect *section;
  };
  // For a 100-byte file, start is 0 and end is 100, both relative to the section, so they move
  // with it. The size, also 100, is a length and sits in the absolute section so that it doesn't
  // move.
  const row rows[symbol_count] = {
      {"start", 0, section},
      {"end", section ? section->size : 0, section},
      {"size", section ? section->size : 0, &zaf_abs_section},
  };
  for (long i = 0; i < symbol_count; i++) {
    zaf_sym &s = records[i];
    s.owner = file;
    s.name = binary_symbol_name(file, rows[i].suffix);
    s.value = rows[i].value;
    s.flags = ZAF_SYM_GLOBAL;
    s.section = rows[i].section;
    symbols[i] = &s;
  }
  symbols[symbol_count] = nullptr;
  return symbol_count;
}

void binary_symbol_summary(zaf_file *, zaf_sym *symbol, zaf_sym_summary *summary) {
  (void)zaf_symbol_summary(symbol, summary);
}

// Places every section of a new image at its LMA less the lowest LMA of the
// loaded sections with contents, and warns of those that land before the
// start of the file.
void place_sections(zaf_file *file) {
  constexpr uint32_t placed = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS;
  bool found = false;
  uint64_t low = 0;
  for (zaf_sect *s = file->sections; s; s = s->next) {
    // The found flag is needed because 0 is itself a valid lowest address.
    if ((s->flags & (placed | ZAF_SECT_NOLOAD)) == placed && s->size > 0 && (!found || s->lma < low)) {
      low = s->lma;
      found = true;
    }
  }
  for (zaf_sect *s = file->sections; s; s = s->next) {
    // With one octet per address unit, LMAs 0x1000 and 0x1400 give positions 0 and 0x400. A
    // section below the lowest address wraps to a huge unsigned value, which the signed test below
    // detects.
    s->file_pos = (s->lma - low) * zaf_addr_unit_octets(file, s);
    constexpr uint32_t stored = ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS;
    if ((s->flags & (stored | ZAF_SECT_NOLOAD)) == stored && s->size > 0 && static_cast<int64_t>(s->file_pos) < 0)
      _zaf_report_error("warning: writing section `%pA' at huge (ie negative) file offset", s);
  }
}

bool binary_write_section_data(zaf_file *file, zaf_sect *section, const void *data, uint64_t offset,
                               uint64_t count) {
  if (count == 0) return true;
  // Placement runs once, before any bytes go out; a later change of LMA would not move a section.
  if (!file->output_started) {
    place_sections(file);
    file->output_started = 1;
  }
  // Sections that take no part in the image are skipped and still report success.
  if (!(section->flags & (ZAF_SECT_ALLOC | ZAF_SECT_LOAD)) || (section->flags & ZAF_SECT_NOLOAD)) return true;
  return _zaf_generic_write_section_contents(file, section, data, offset, count);
}

}  // namespace

constinit const zaf_target_ops zaf_binary_vec = [] {
  zaf_target_ops v = zaf_make_vector(
      zaf_default_vector_ops, zaf_simple_header("binary", ZAF_FLAVOUR_UNKNOWN, ZAF_FILE_EXECUTABLE, 0x173, 255));
  v.recognise[ZAF_FORMAT_OBJECT] = binary_recognise;
  v.setup_empty[ZAF_FORMAT_OBJECT] = binary_setup_empty;
  v.write_out[ZAF_FORMAT_OBJECT] = _zaf_generic_return_true<bool, zaf_file *>;
  v.read_section_data = binary_read_section_data;
  v.symtab_size = binary_symtab_size;
  v.read_symbols = binary_read_symbols;
  v.symbol_summary = binary_symbol_summary;
  v.set_machine = _zaf_generic_set_arch_mach;
  v.write_section_data = binary_write_section_data;
  return v;
}();

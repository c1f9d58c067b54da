// ELF symbol tables: reading the static and dynamic symbol tables into
// generic symbols, the symbol slots of the ELF format vectors, symbol
// names, local labels, function sizes, the global test and the cache of
// one input's local symbols.
#include "zaf/elf/elf-syms.h"

#include "zaf/elf/elf-dynamic.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Whether bytes bytes at position can lie in the file.  A file of known
// size is checked against it; of one whose size is unknown the last byte
// is read, so that a table the file does not hold is refused before
// anything of its size is allocated.
bool zaf_elf_range_in_file(zaf_file *file, uint64_t position, uint64_t bytes) {
  uint64_t end;
  if (!_zaf_add_ok(position, bytes, &end) || end > static_cast<uint64_t>(INT64_MAX)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  if (bytes == 0) return true;
  uint64_t file_size = zaf_io_file_size(file);
  if (file_size != 0 ? end <= file_size : _zaf_range_readable(file, position, bytes)) return true;
  zaf_set_error(ZAF_E_FILE_TRUNCATED);
  return false;
}

namespace {


// The raw bytes of count records of size bytes each at position, read as
// one temporary block into buffer when given (else mapped or copied to the
// heap); the block to release goes to *base and *length.  Every size is
// checked before anything is read.
bool read_block(zaf_file *file, uint64_t position, uint64_t count, uint64_t size, void **data, void **base,
                size_t *length) {
  uint64_t bytes;
  if (!_zaf_mul_ok(count, size, &bytes)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  if (!zaf_elf_range_in_file(file, position, bytes)) return false;
  if (zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) != 0) return false;
  return _zaf_mmap_read_temporary(data, bytes, base, length, file, false);
}

// The position of record first of a table of records of size bytes.
bool record_position(uint64_t offset, uint64_t first, uint64_t size, uint64_t *position) {
  uint64_t skip;
  if (!_zaf_mul_ok(first, size, &skip) || !_zaf_add_ok(offset, skip, position)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  return true;
}

const elf_class_ops &class_of(const zaf_file *file) { return *zaf_elf_backend(file)->class_ops; }

// Flags of a symbol from its binding and type.
uint32_t symbol_flags(const elf_sym_rec &sym, bool dynamic) {
  uint32_t flags = 0;
  switch (elf_st_bind(sym.info)) {
    case STB_LOCAL: flags |= ZAF_SYM_LOCAL; break;
    case STB_GLOBAL:
      if (sym.shndx != static_cast<int32_t>(SHN_UNDEF) && sym.shndx != ELF_HELD_SHN_COMMON) flags |= ZAF_SYM_GLOBAL;
      break;
    case STB_WEAK: flags |= ZAF_SYM_WEAK; break;
    case STB_GNU_UNIQUE: flags |= ZAF_SYM_UNIQUE; break;
    default: break;
  }
  switch (elf_st_type(sym.info)) {
    case STT_OBJECT: flags |= ZAF_SYM_OBJECT; break;
    case STT_FUNC: flags |= ZAF_SYM_FUNC; break;
    case STT_SECTION: flags |= ZAF_SYM_SECTION | ZAF_SYM_DEBUG | ZAF_SYM_SECTION_USED; break;
    case STT_FILE: flags |= ZAF_SYM_FILE | ZAF_SYM_DEBUG; break;
    case STT_COMMON: flags |= ZAF_SYM_OBJECT | ZAF_SYM_COMMON_KIND; break;
    case STT_TLS: flags |= ZAF_SYM_THREAD_LOCAL; break;
    case STT_RELC: flags |= ZAF_SYM_RELC; break;
    case STT_SRELC: flags |= ZAF_SYM_SRELC; break;
    case STT_GNU_IFUNC: flags |= ZAF_SYM_IFUNC; break;
    default: break;
  }
  if (dynamic) flags |= ZAF_SYM_DYNAMIC;
  return flags;
}

// The "COMMON" section of a file claimed by a plugin, made when missing.
zaf_sect *plugin_common_section(zaf_file *file) {
  static constexpr char name[] = "COMMON";
  if (zaf_sect *section = zaf_find_section(file, name)) return section;
  return zaf_new_section_always_flags(
      file, name, ZAF_SECT_ALLOC | ZAF_SECT_COMMON | ZAF_SECT_EXCLUDE | ZAF_SECT_KEEP);
}

// The section of a symbol; null when a section had to be made and could
// not be.
zaf_sect *symbol_section(zaf_file *file, const elf_sym_rec &sym) {
  if (sym.shndx == static_cast<int32_t>(SHN_UNDEF)) return &zaf_und_section;
  if (sym.shndx == ELF_HELD_SHN_ABS) return &zaf_abs_section;
  if (sym.shndx == ELF_HELD_SHN_COMMON)
    return (file->flags & ZAF_FILE_PLUGIN_OBJECT) ? plugin_common_section(file) : &zaf_com_section;
  // Symbols read through the dynamic segment have no section headers to
  // name: their type chooses the section.
  if (zaf_elf_data(file)->dynamic_segment.symbols) return zaf_elf_dynsym_section(file, &sym);
  // Other reserved indexes are negative and so beyond any section count.
  zaf_sect *section = zaf_elf_section_by_index(file, static_cast<uint32_t>(sym.shndx));
  return section ? section : &zaf_abs_section;
}

}  // namespace

// ---- Raw symbols ----------------------------------------------------------------------------------

namespace {

// The buffer for count records: out, or a new heap block.
elf_sym_rec *result_buffer(elf_sym_rec *out, uint64_t count) {
  if (out) return out;
  uint64_t bytes;
  if (!_zaf_mul_ok(count, uint64_t{sizeof(elf_sym_rec)}, &bytes)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return nullptr;
  }
  return static_cast<elf_sym_rec *>(zaf_heap_alloc(bytes));
}

// Reads and converts count records of the table from first into result
// (external and shndx: buffers for the raw records, or null).  A record
// naming a missing extended-index section is reported when report is set.
bool convert_records(zaf_file *file, const elf_shdr_rec *table, const elf_class_ops &ops, uint64_t count,
                     uint64_t first, elf_sym_rec *result, elf32_ext_sym *external, elf32_ext_shndx *shndx,
                     bool report) {
  uint64_t position;
  if (!record_position(table->offset, first, ops.sym_size, &position)) return false;
  void *raw = external;
  void *raw_base;
  size_t raw_length;
  if (!read_block(file, position, count, ops.sym_size, &raw, &raw_base, &raw_length)) return false;

  const elf_shndx_rec *extension = zaf_elf_find_shndx(file, table);
  void *words = shndx;
  void *words_base = nullptr;
  size_t words_length = 0;
  bool ok = true;
  if (extension && extension->header.size != 0) {
    ok = record_position(extension->header.offset, first, sizeof(elf32_ext_shndx), &position) &&
         read_block(file, position, count, sizeof(elf32_ext_shndx), &words, &words_base, &words_length);
  } else {
    words = nullptr;
  }

  const auto *syms = static_cast<const elf32_ext_sym *>(raw);
  const auto *indexes = static_cast<const elf32_ext_shndx *>(words);
  for (uint64_t i = 0; ok && i < count; i++) {
    if (!ops.symbol_in(file, &syms[i], indexes ? &indexes[i] : nullptr, &result[i])) {
      if (report)
        _zaf_report_error("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", file,
                          static_cast<unsigned long>(first + i));
      zaf_set_error(ZAF_E_BAD_VALUE);
      ok = false;
    }
  }

  _zaf_munmap_temporary(words_base, words_length);
  _zaf_munmap_temporary(raw_base, raw_length);
  return ok;
}

// A link reads the symbol table of each of its inputs many times over
// (intake, the check of the symbols' sections, mapping symbols, stubs, the
// final link, single local symbols): the table of an object that is a
// link's input is converted whole once and kept with the file, and reads
// of it copy from there.  Converting it is silent: when any of it cannot
// be read, nothing is kept, the error state is left as it was, and every
// read goes to the file as before, with its own messages.
const elf_sym_rec *link_symbols(zaf_file *file, elf_file_data *data, const elf_shdr_rec *table,
                                const elf_class_ops &ops) {
  if (data->link_symbols_tried) return data->link_symbols;
  data->link_symbols_tried = true;
  const uint64_t count = table->size / ops.sym_size;
  if (count == 0) return nullptr;
  const zaf_status saved = zaf_last_error();
  elf_sym_rec *symbols = zaf_pool_new<elf_sym_rec>(file, count);
  if (symbols && !convert_records(file, table, ops, count, 0, symbols, nullptr, nullptr, false)) {
    zaf_pool_release(file, symbols);
    symbols = nullptr;
  }
  zaf_set_error(saved);
  data->link_symbols = symbols;
  return symbols;
}

}  // namespace

elf_sym_rec *zaf_elf_get_elf_syms(zaf_file *file, const elf_shdr_rec *table, uint64_t count, uint64_t first,
                                  elf_sym_rec *out, elf32_ext_sym *external, elf32_ext_shndx *shndx) {
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF) ZAF_INTERNAL_ERROR();
  if (count == 0) return out;
  elf_file_data *data = zaf_elf_data(file);

  // Symbols held from the dynamic segment of a file without section headers.
  const elf_dynamic_segment &segment = data->dynamic_segment;
  if (segment.symbols) {
    uint64_t end;
    if (!_zaf_add_ok(first, count, &end) || end != segment.symbol_count) {
      zaf_set_error(ZAF_E_INVALID_OPERATION);
      return nullptr;
    }
    return segment.symbols + first;
  }

  // The symbols asked for must lie in the table.
  const elf_class_ops &ops = class_of(file);
  uint64_t end;
  if (!_zaf_add_ok(first, count, &end) || end > table->size / ops.sym_size) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }

  if (file->linker_input && file->format == ZAF_FORMAT_OBJECT && table == &data->symtab_header && !external &&
      !shndx)
    if (const elf_sym_rec *all = link_symbols(file, data, table, ops)) {
      elf_sym_rec *result = result_buffer(out, count);
      if (result) memcpy(result, all + first, static_cast<size_t>(count) * sizeof(elf_sym_rec));
      return result;
    }

  elf_sym_rec *result = result_buffer(out, count);
  if (!result) return nullptr;
  if (convert_records(file, table, ops, count, first, result, external, shndx, true)) return result;
  if (result != out) free(result);
  return nullptr;
}

// ---- Symbol tables ----------------------------------------------------------------------------------

namespace {

// A string table already read and ending in a NUL, whose strings can be
// taken without asking zaf_elf_string_at again (the contents stay for the
// file's life); empty (size 0) otherwise.
struct loaded_strings {
  const char *text;
  uint64_t size;
};

loaded_strings loaded_string_table(const zaf_file *file, uint32_t index) {
  const elf_shdr_rec *header = zaf_elf_section_header(file, index);
  if (!header || !header->contents || header->size == 0 || header->contents[header->size - 1] != '\0') return {};
  return {reinterpret_cast<const char *>(header->contents), header->size};
}

}  // namespace

long zaf_elf32_read_symbols(zaf_file *file, zaf_sym **symbols, bool dynamic) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_backend_ops *backend = zaf_elf_backend(file);
  const elf_class_ops &ops = class_of(file);
  const elf_shdr_rec *table = dynamic ? &data->dynsym_header : &data->symtab_header;
  const elf_dynamic_segment &segment = data->dynamic_segment;
  if (dynamic && (data->verdef_index != 0 || data->verneed_index != 0 || segment.verdef || segment.verneed) &&
      !zaf_elf_read_version_tables(file, false))
    return -1;
  uint64_t count = dynamic ? segment.symbol_count : table->size / ops.sym_size;
  if (count == 0) count = table->size / ops.sym_size;

  if (count == 0) {
    if (backend->process_symbol_table) (void)backend->process_symbol_table(file, nullptr, 0);
    if (symbols) symbols[0] = nullptr;
    return 0;
  }

  elf_sym_rec *raw = zaf_elf_get_elf_syms(file, table, count, 0, nullptr, nullptr, nullptr);
  if (!raw) return -1;
  bool held = raw == data->dynamic_segment.symbols;

  // Symbol 0 is the null symbol: it is not handed out.
  uint64_t made = count - 1;
  elf_sym_wrap *wraps = nullptr;
  uint64_t bytes;
  if (!_zaf_mul_ok(made, uint64_t{sizeof(elf_sym_wrap)}, &bytes) || bytes > static_cast<uint64_t>(LONG_MAX)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
  } else {
    // Each record is cleared as it is filled below, while its lines are
    // in the cache: clearing the whole block first would cost a second
    // pass over it.
    wraps = static_cast<elf_sym_wrap *>(zaf_pool_alloc(file, static_cast<size_t>(bytes)));
  }

  // Versions: entry i of .gnu.version belongs to symbol i.
  unsigned char *versions = nullptr;
  bool ok = wraps != nullptr;
  if (ok && dynamic && !held && data->versym_index != 0) {
    const elf_shdr_rec &versym = data->versym_header;
    if (versym.size / 2 != count) {
      _zaf_report_error("%pB: version count (%ld) does not match symbol count (%ld)", file,
                        static_cast<long>(versym.size / 2), static_cast<long>(count));
    } else {
      void *base = nullptr;
      size_t length = 0;
      void *block = nullptr;
      ok = read_block(file, versym.offset, count, 2, &block, &base, &length);
      if (ok) {
        versions = static_cast<unsigned char *>(zaf_heap_alloc(count * 2));
        if (versions) memcpy(versions, block, count * 2);
        ok = versions != nullptr;
        _zaf_munmap_temporary(base, length);
      }
    }
  }
  bool executable = file->flags & (ZAF_FILE_EXECUTABLE | ZAF_FILE_DYNAMIC);
  loaded_strings strings = held ? loaded_strings{} : loaded_string_table(file, table->link);
  for (uint64_t i = 0; ok && i < made; i++) {
    const elf_sym_rec &sym = raw[i + 1];
    elf_sym_wrap &wrap = wraps[i];
    wrap = elf_sym_wrap{};
    wrap.owner = file;
    wrap.internal = sym;
    if (held && segment.versym) {
      wrap.version = static_cast<uint16_t>(file->target->read_u16(segment.versym + 2 * (i + 1)));
    } else if (versions) {
      zaf_elf_versym_in(file, reinterpret_cast<const elf_ext_versym *>(versions + 2 * (i + 1)), &wrap.version);
    }

    zaf_sect *section = symbol_section(file, sym);
    if (!section) {
      ok = false;
      break;
    }
    wrap.section = section;
    wrap.value = sym.value;
    if (sym.shndx == ELF_HELD_SHN_COMMON) {
      wrap.value = sym.size;  // a common symbol's value is its size
    } else if (executable) {
      wrap.value -= section->vma;
    }
    wrap.flags = symbol_flags(sym, dynamic);

    if (held) {
      wrap.name = sym.name < segment.string_size ? segment.strings + sym.name : zaf_corrupt_name;
    } else if (sym.name != 0 && sym.name < strings.size) {
      wrap.name = strings.text + sym.name;
    } else {
      wrap.name = zaf_elf_symbol_name(file, table, &sym, nullptr);
      // The first name asked for loads the table.
      if (!strings.text) strings = loaded_string_table(file, table->link);
    }
    if (backend->process_read_symbol) backend->process_read_symbol(file, &wrap);
  }

  if (ok) {
    if (backend->process_symbol_table) (void)backend->process_symbol_table(file, wraps, made);
    if (symbols) {
      for (uint64_t i = 0; i < made; i++) symbols[i] = &wraps[i];
      symbols[made] = nullptr;
    }
  }
  free(versions);
  if (!held) free(raw);
  return ok ? static_cast<long>(made) : -1;
}

namespace {

// Bytes of a pointer array for a table of count symbols: one pointer per
// symbol, symbol 0's slot holding the terminating null.  The table, when
// given, must lie in a file of unknown size.
long pointer_array_bytes(zaf_file *file, uint64_t count, const elf_shdr_rec *table) {
  if (count >= (uint64_t{1} << 60)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return -1;
  }
  uint64_t bytes = (count == 0 ? 1 : count) * sizeof(zaf_sym *);
  if (file->direction != ZAF_DIRECTION_WRITE) {
    uint64_t file_size = zaf_io_file_size(file);
    if (file_size != 0 && file_size < bytes) {
      zaf_set_error(ZAF_E_FILE_TRUNCATED);
      return -1;
    }
    if (file_size == 0 && table && !zaf_elf_range_in_file(file, table->offset, table->size)) return -1;
  }
  return static_cast<long>(bytes);
}

}  // namespace

long zaf_elf_symtab_bytes(zaf_file *file) {
  const elf_shdr_rec &table = zaf_elf_data(file)->symtab_header;
  return pointer_array_bytes(file, table.size / class_of(file).sym_size, &table);
}

long zaf_elf_dynsym_bytes(zaf_file *file) {
  const elf_file_data *data = zaf_elf_data(file);
  if (data->dynsym_index != 0)
    return pointer_array_bytes(file, data->dynsym_header.size / class_of(file).sym_size, &data->dynsym_header);
  if (data->dynamic_segment.symbol_count == 0) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return -1;
  }
  return pointer_array_bytes(file, data->dynamic_segment.symbol_count, nullptr);
}

long zaf_elf_get_symbols(zaf_file *file, zaf_sym **symbols) {
  long count = class_of(file).read_symbols(file, symbols, false);
  if (count >= 0) file->symbol_count = static_cast<uint32_t>(count);
  return count;
}

long zaf_elf_get_dynamic_symbols(zaf_file *file, zaf_sym **symbols) {
  long count = class_of(file).read_symbols(file, symbols, true);
  if (count >= 0) file->dyn_symbol_count = static_cast<uint32_t>(count);
  return count;
}

zaf_sym *zaf_elf_new_symbol(zaf_file *file) {
  elf_sym_wrap *symbol = zaf_pool_new<elf_sym_wrap>(file, 1);
  if (!symbol) return nullptr;
  symbol->owner = file;
  return symbol;
}

void zaf_elf_symbol_summary(zaf_file *, zaf_sym *symbol, zaf_sym_summary *summary) {
  (void)zaf_symbol_summary(symbol, summary);
}

// ---- Names ---------------------------------------------------------------------------------------------

const char *zaf_elf_symbol_name(zaf_file *file, const elf_shdr_rec *table, const elf_sym_rec *symbol,
                                zaf_sect *section) {
  const char *name;
  if (symbol->name != 0) {
    name = zaf_elf_string_at(file, table->link, symbol->name);
  } else {
    // An unnamed section symbol takes its section's name; a section index
    // outside the table names nothing.
    const elf_shdr_rec *named = nullptr;
    if (elf_st_type(symbol->info) == STT_SECTION && symbol->shndx >= 0)
      named = zaf_elf_section_header(file, static_cast<uint32_t>(symbol->shndx));
    if (named && named->name != 0)
      name = zaf_elf_string_at(file, zaf_elf_data(file)->header.shstrndx, named->name);
    else
      name = section ? section->name : "";
  }
  if (!name) return zaf_corrupt_name;
  if (section && name[0] == '\0') return section->name;
  return name;
}

bool zaf_elf_is_local_label(zaf_file *, const char *name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (strncmp(name, "_.L_", 4) == 0) return true;
  if (name[0] != 'L' || !digit(name[1])) return false;
  if (name[2] == '\x01') return true;
  // Digits and the markers 1 and 2, with at least one marker.
  bool marker = false;
  for (const char *p = name + 2; *p; p++) {
    if (*p == '\x01' || *p == '\x02')
      marker = true;
    else if (!digit(*p))
      return false;
  }
  return marker;
}

// ---- Functions and globals --------------------------------------------------------------------------------

bool zaf_elf_is_func_type(unsigned type) { return type == STT_FUNC || type == STT_GNU_IFUNC; }

uint64_t zaf_elf_function_size_at(zaf_sym *symbol, zaf_sect *section, uint64_t *code_offset) {
  if (!elf_sym_may_start_code(symbol, section)) return 0;
  // Synthetic symbols are plain generic symbols without an ELF record.
  if (!(symbol->flags & ZAF_SYM_SYNTHETIC)) {
    const elf_sym_rec &sym = elf_symbol_of(symbol)->internal;
    if (sym.size != 0) {
      *code_offset = symbol->value;
      return sym.size;
    }
    if ((symbol->flags & ZAF_SYM_LOCAL) && elf_st_type(sym.info) == STT_NOTYPE &&
        elf_st_visibility(sym.other) == STV_HIDDEN)
      return 0;
  }
  *code_offset = symbol->value;
  return 1;
}

bool zaf_elf_sym_is_global(zaf_file *file, zaf_sym *symbol) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (backend->is_global_symbol) return backend->is_global_symbol(file, symbol);
  if (symbol->flags & (ZAF_SYM_GLOBAL | ZAF_SYM_WEAK | ZAF_SYM_UNIQUE)) return true;
  if (symbol->section == &zaf_und_section) return true;
  return symbol->section && (symbol->section->flags & ZAF_SECT_COMMON);
}

bool zaf_elf_check_symbol_sections(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  const elf_shdr_rec *table = &data->symtab_header;
  const uint64_t sym_size = zaf_elf_backend(file)->class_ops->sym_size;
  const uint64_t count = data->symtab_index && sym_size ? table->size / sym_size : 0;
  if (count <= 1) return true;
  elf_sym_rec *symbols = zaf_elf_get_elf_syms(file, table, count - 1, 1, nullptr, nullptr, nullptr);
  if (!symbols) return false;
  const elf_backend_ops *backend = zaf_elf_backend(file);
  bool ok = true;
  for (uint64_t n = 0; n + 1 < count; n++) {
    const elf_sym_rec &sym = symbols[n];
    // Writers give every section header a section symbol, those of the
    // symbol and relocation tables too.
    const bool header_symbol = elf_st_type(sym.info) == STT_SECTION && sym.shndx > 0 &&
                               static_cast<uint32_t>(sym.shndx) < data->section_count;
    if (header_symbol || sym.shndx == static_cast<int32_t>(SHN_UNDEF) || sym.shndx == ELF_HELD_SHN_ABS ||
        sym.shndx == ELF_HELD_SHN_COMMON || (backend->is_common_symbol && backend->is_common_symbol(&sym)) ||
        (sym.shndx > 0 && zaf_elf_section_by_index(file, static_cast<uint32_t>(sym.shndx))))
      continue;
    const char *name = zaf_elf_string_at_or_empty(file, table->link, sym.name);
    const uint32_t index = sym.shndx < 0 ? static_cast<uint32_t>(sym.shndx + 0x10000) : static_cast<uint32_t>(sym.shndx);
    _zaf_report_error("%pB: symbol `%s' (number %lu) has section index %#x, which names no section", file,
                      name ? name : "", static_cast<unsigned long>(n + 1), index);
    ok = false;
  }
  free(symbols);
  if (!ok) zaf_set_error(ZAF_E_BAD_VALUE);
  return ok;
}

// ---- The local-symbol cache ----------------------------------------------------------------------------------

const elf_sym_rec *zaf_elf_cached_local_symbol(elf_sym_cache *cache, zaf_file *file, uint64_t index) {
  unsigned slot = index & (ELF_SYM_CACHE_SLOTS - 1);
  if (cache->file == file && cache->indexes[slot] == static_cast<int64_t>(index)) return &cache->symbols[slot];

  // Read into a scratch record so that a failure leaves the cache intact.
  elf_sym_rec symbol;
  elf32_ext_sym external;
  elf32_ext_shndx shndx;
  if (!zaf_elf_get_elf_syms(file, &zaf_elf_data(file)->symtab_header, 1, index, &symbol, &external, &shndx))
    return nullptr;
  if (cache->file != file) {
    cache->file = file;
    for (int64_t &entry : cache->indexes) entry = -1;
  }
  cache->indexes[slot] = static_cast<int64_t>(index);
  cache->symbols[slot] = symbol;
  return &cache->symbols[slot];
}

// ELF symbol tables: the symbol as the library hands it out, reading the
// static and dynamic tables into it, and the symbol questions of the ELF
// format vectors.
#pragma once

#include <cstdint>

#include "zaf/elf/elf-records.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

// An ELF symbol: the generic symbol, the record it was read from and its
// version index (0 when there is none).
struct elf_sym_wrap : zaf_sym {
  elf_sym_rec internal;
  uint16_t version;
};

// The ELF symbol behind a generic one of an ELF file.  Synthetic symbols are
// plain zaf_sym records: never ask them.
[[nodiscard]] inline elf_sym_wrap *elf_symbol_of(zaf_sym *symbol) { return static_cast<elf_sym_wrap *>(symbol); }
[[nodiscard]] inline const elf_sym_wrap *elf_symbol_of(const zaf_sym *symbol) {
  return static_cast<const elf_sym_wrap *>(symbol);
}

// ELF symbol bindings and types (STT_NOTYPE, STT_SECTION and elf_st_type
// are with the ELF records of elf-zaf.h).
inline constexpr uint8_t STB_LOCAL = 0;
inline constexpr uint8_t STB_GLOBAL = 1;
inline constexpr uint8_t STB_WEAK = 2;
inline constexpr uint8_t STB_GNU_UNIQUE = 10;
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_FUNC = 2;
inline constexpr uint8_t STT_FILE = 4;
inline constexpr uint8_t STT_COMMON = 5;
inline constexpr uint8_t STT_TLS = 6;
inline constexpr uint8_t STT_RELC = 8;
inline constexpr uint8_t STT_SRELC = 9;
inline constexpr uint8_t STT_GNU_IFUNC = 10;
inline constexpr uint8_t STV_HIDDEN = 2;

[[nodiscard]] constexpr uint8_t elf_st_bind(uint8_t info) { return info >> 4; }
[[nodiscard]] constexpr uint8_t elf_st_info(uint8_t bind, uint8_t type) {
  return static_cast<uint8_t>((bind << 4) | (type & 0xf));
}
[[nodiscard]] constexpr uint8_t elf_st_visibility(uint8_t other) { return other & 3; }

// A cache of one input's local symbols: slot index & 31.
inline constexpr unsigned ELF_SYM_CACHE_SLOTS = 32;
struct elf_sym_cache {
  zaf_file *file;
  int64_t indexes[ELF_SYM_CACHE_SLOTS];  // -1: empty
  elf_sym_rec symbols[ELF_SYM_CACHE_SLOTS];
};

// count symbols of the table from number first, converted: into out when
// given, else into a heap array for the caller.  external (count records)
// and shndx (count words) are optional buffers for the raw bytes.  Null on
// failure, with the error set.
[[nodiscard]] elf_sym_rec *zaf_elf_get_elf_syms(zaf_file *file, const elf_shdr_rec *table, uint64_t count,
                                                uint64_t first, elf_sym_rec *out, elf32_ext_sym *external,
                                                elf32_ext_shndx *shndx);

// The read_symbols operation of the ELF32 class record: the static or the
// dynamic table as generic symbols (pointers stored in symbols, followed by
// null, when given); the count, or -1.
long zaf_elf32_read_symbols(zaf_file *file, zaf_sym **symbols, bool dynamic);

// The symbol slots of the ELF vectors.
long zaf_elf_symtab_bytes(zaf_file *file);
long zaf_elf_dynsym_bytes(zaf_file *file);
long zaf_elf_get_symbols(zaf_file *file, zaf_sym **symbols);
long zaf_elf_get_dynamic_symbols(zaf_file *file, zaf_sym **symbols);
[[nodiscard]] zaf_sym *zaf_elf_new_symbol(zaf_file *file);
void zaf_elf_symbol_summary(zaf_file *file, zaf_sym *symbol, zaf_sym_summary *summary);
bool zaf_elf_is_local_label(zaf_file *file, const char *name);

// The name of a symbol of that table; "<corrupt>" (zaf_corrupt_name) when
// it cannot be read.
[[nodiscard]] const char *zaf_elf_symbol_name(zaf_file *file, const elf_shdr_rec *table, const elf_sym_rec *symbol,
                                              zaf_sect *section);

// Whether a symbol of section can start a function there: it lies in that
// section and stands for no section, file, object, thread-local data or
// relocation expression.
[[nodiscard]] inline bool elf_sym_may_start_code(const zaf_sym *symbol, const zaf_sect *section) {
  constexpr uint32_t not_code =
      ZAF_SYM_SECTION | ZAF_SYM_FILE | ZAF_SYM_OBJECT | ZAF_SYM_THREAD_LOCAL | ZAF_SYM_RELC | ZAF_SYM_SRELC;
  return !(symbol->flags & not_code) && symbol->section == section;
}

// The generic is_function_type and maybe_function_symbol hooks.
bool zaf_elf_is_func_type(unsigned type);
uint64_t zaf_elf_function_size_at(zaf_sym *symbol, zaf_sect *section, uint64_t *code_offset);

[[nodiscard]] bool zaf_elf_sym_is_global(zaf_file *file, zaf_sym *symbol);

// For a link: every symbol of the file's symbol table that has a section
// index must name a section of the file (or be absolute or common; a
// section symbol may name any header), else it is reported by file and
// name and the answer is false (ZAF_E_BAD_VALUE).  The readers of symbols
// take such a symbol as absolute.
[[nodiscard]] bool zaf_elf_check_symbol_sections(zaf_file *file);

// Local symbol index of the file's symbol table through the cache, or null.
[[nodiscard]] const elf_sym_rec *zaf_elf_cached_local_symbol(elf_sym_cache *cache, zaf_file *file,
                                                             uint64_t index);

// The symbol slots that every ELF vector shares.
constexpr void zaf_elf_set_symbol_slots(zaf_target_ops &v) {
  v.symtab_size = zaf_elf_symtab_bytes;
  v.read_symbols = zaf_elf_get_symbols;
  v.new_symbol = zaf_elf_new_symbol;
  v.symbol_summary = zaf_elf_symbol_summary;
  v.local_label_test = zaf_elf_is_local_label;
  v.dyn_symtab_size = zaf_elf_dynsym_bytes;
  v.read_dyn_symbols = zaf_elf_get_dynamic_symbols;
}

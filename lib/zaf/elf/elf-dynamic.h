// What an ELF file says about dynamic linking: symbol versions, the dynamic
// symbols of a file without section headers (read through its PT_DYNAMIC
// segment), the synthetic PLT symbols, the printed description of a symbol
// and of a file's private data, and the two ELF hash functions.  Also the
// vector slots of core files, which share the ELF vectors' set-up here.
#pragma once

#include <cstdint>
#include <cstdio>

#include "zaf/elf/elf-notes.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/elf/elf-zaf.h"

// Dynamic tags read from a dynamic segment.
inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_NEEDED = 1;
inline constexpr int64_t DT_HASH = 4;
inline constexpr int64_t DT_STRTAB = 5;
inline constexpr int64_t DT_SYMTAB = 6;
inline constexpr int64_t DT_STRSZ = 10;
inline constexpr int64_t DT_SYMENT = 11;
inline constexpr int64_t DT_GNU_HASH = 0x6ffffef5;
inline constexpr int64_t DT_VERSYM = 0x6ffffff0;
inline constexpr int64_t DT_VERDEF = 0x6ffffffc;
inline constexpr int64_t DT_VERNEED = 0x6ffffffe;

// ---- Version records ------------------------------------------------------------------------

struct elf_ext_verdef {
  unsigned char version[2], flags[2], index[2], aux_count[2], hash[4], aux[4], next[4];
};
struct elf_ext_verdaux {
  unsigned char name[4], next[4];
};
struct elf_ext_verneed {
  unsigned char version[2], aux_count[2], file[4], aux[4], next[4];
};
struct elf_ext_vernaux {
  unsigned char hash[4], flags[2], other[2], name[4], next[4];
};
struct elf_ext_versym {
  unsigned char index[2];
};
static_assert(sizeof(elf_ext_verdef) == 20 && sizeof(elf_ext_verdaux) == 8 && sizeof(elf_ext_verneed) == 16 &&
              sizeof(elf_ext_vernaux) == 16 && sizeof(elf_ext_versym) == 2);

struct elf_verdaux_rec {
  uint64_t name_offset;
  uint64_t next_offset;
  const char *name;
  elf_verdaux_rec *next;
};

// A version definition; an entry of the array that no definition fills
// has file null.
struct elf_verdef_rec {
  uint64_t version;
  uint64_t flags;
  uint64_t index;
  uint64_t aux_count;
  uint64_t hash;
  uint64_t aux_offset;
  uint64_t next_offset;
  zaf_file *file;
  const char *name;
  elf_verdef_rec *next;
  elf_verdaux_rec *aux;  // aux_count of them
  uint64_t ref_number;   // set by a link when it first needs this version
};

struct elf_vernaux_rec {
  uint64_t hash;
  uint64_t flags;
  uint64_t other;
  uint64_t name_offset;
  uint64_t next_offset;
  const char *name;
  elf_vernaux_rec *next;
};

struct elf_verneed_rec {
  uint64_t version;
  uint64_t aux_count;
  uint64_t file_offset;
  uint64_t aux_offset;
  uint64_t next_offset;
  zaf_file *file;
  const char *file_name;
  elf_vernaux_rec *aux;  // aux_count of them
  elf_verneed_rec *next;
};

void zaf_elf_verdef_in(const zaf_file *file, const elf_ext_verdef *src, elf_verdef_rec *dst);
void zaf_elf_verdef_out(const zaf_file *file, const elf_verdef_rec *src, elf_ext_verdef *dst);
void zaf_elf_verdaux_in(const zaf_file *file, const elf_ext_verdaux *src, elf_verdaux_rec *dst);
void zaf_elf_verdaux_out(const zaf_file *file, const elf_verdaux_rec *src, elf_ext_verdaux *dst);
void zaf_elf_verneed_in(const zaf_file *file, const elf_ext_verneed *src, elf_verneed_rec *dst);
void zaf_elf_verneed_out(const zaf_file *file, const elf_verneed_rec *src, elf_ext_verneed *dst);
void zaf_elf_vernaux_in(const zaf_file *file, const elf_ext_vernaux *src, elf_vernaux_rec *dst);
void zaf_elf_vernaux_out(const zaf_file *file, const elf_vernaux_rec *src, elf_ext_vernaux *dst);
void zaf_elf_versym_in(const zaf_file *file, const elf_ext_versym *src, uint16_t *dst);
void zaf_elf_versym_out(const zaf_file *file, uint16_t src, elf_ext_versym *dst);

// Reads the version needs and definitions once; with make_default the
// array gets a last, default definition named by the file's needed name.
[[nodiscard]] bool zaf_elf_read_version_tables(zaf_file *file, bool make_default);
// symbol_version_text: "" for none, "Base", a definition's or need's name,
// "<corrupt>"; null when the file has no versions.
const char *zaf_elf_symbol_version_name(zaf_file *file, zaf_sym *symbol, bool base_allowed, bool *hidden);

// describe_symbol: styles 0 (name), 1 ("elf", value, flags), 2 (columns).
void zaf_elf_describe_symbol(zaf_file *file, FILE *stream, zaf_sym *symbol, int style);
// dump_private_info: program headers, dynamic section and versions.
bool zaf_elf_dump_private_info(zaf_file *file, FILE *stream);
// make_synthetic_symbols: "<name>@plt" for each PLT relocation; -1 on
// failure.  The block in *result is the caller's.
long zaf_elf_plt_synthetic_symbols(zaf_file *file, long count, zaf_sym **symbols, long dynamic_count,
                                   zaf_sym **dynamic_symbols, zaf_sym **result);
// The PLT relocation section of that name of an executable or shared
// object with dynamic symbols, read, with .plt and the record count: 1;
// 0 when the file has none to read (or no records), -1 on failure.  The
// section must be REL or RELA and linked to the dynamic symbol table.
[[nodiscard]] int zaf_elf_read_plt_relocs(zaf_file *file, const char *name, long dynamic_count,
                                          zaf_sym **dynamic_symbols, zaf_sect **relocs, zaf_sect **plt,
                                          uint64_t *count);
// "<name>[+0x<addend>]@plt" in .plt at offsets[i] for each of the first
// count records of relocs whose offset is not UINT64_MAX and that name a
// symbol.  Symbols and names are one heap block in *result, the caller's;
// the count made, or -1.
long zaf_elf_make_plt_named_symbols(zaf_sect *plt, const zaf_sect *relocs, uint64_t count, const uint64_t *offsets,
                                    zaf_sym **result);

// The section a dynamic-segment symbol of that type belongs to; null
// outside dynamic-segment mode.
[[nodiscard]] zaf_sect *zaf_elf_dynsym_section(zaf_file *file, const elf_sym_rec *symbol);
// count 32-bit words at the current position, widened, in a heap array.
[[nodiscard]] uint64_t *zaf_elf_read_hash_words(zaf_file *file, uint64_t count, uint64_t file_size);

[[nodiscard]] uint32_t zaf_elf_hash_sysv(const char *name);
[[nodiscard]] uint32_t zaf_elf_hash_gnu(const char *name);

// Undoes the mapping of a section's contents made for the linker.
void _zaf_elf_link_munmap_section_contents(zaf_sect *section);

// The core, version, description and private-data slots of the ELF vectors.
constexpr void zaf_elf_set_core_slots(zaf_target_ops &v) {
  v.core_command = zaf_elf32_core_command_line;
  v.core_signal = zaf_elf32_core_signal;
  v.core_matches_exec = zaf_elf32_core_matches_program;
  v.core_pid = zaf_elf32_core_pid;
  v.describe_symbol = zaf_elf_describe_symbol;
  v.symbol_version_text = zaf_elf_symbol_version_name;
  v.dump_private_info = zaf_elf_dump_private_info;
  v.make_synthetic_symbols = zaf_elf_plt_synthetic_symbols;
}

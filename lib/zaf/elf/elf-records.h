// ELF records in host form, the ELF32 external records, and the converters
// between the two.
//
// Whatever a file's class and byte order, the library holds every ELF
// structure in one host form with all address-sized fields widened to 64
// bits.  The external records are byte arrays of exactly the on-disk size,
// so a converter can never read or write past the record it is given; every
// multi-byte field goes through the header byte-order accessors of the
// file's format vector, so one set of converters serves both byte orders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaf/zaf.h"

// ---- ELF constants used by the records --------------------------------------

inline constexpr unsigned ELF_NIDENT = 16;
inline constexpr uint8_t ELFCLASS32 = 1;
inline constexpr uint8_t EV_CURRENT = 1;

inline constexpr uint32_t SHT_NOBITS = 8;

// Reserved external section indexes.
inline constexpr uint32_t SHN_UNDEF = 0;
inline constexpr uint32_t SHN_LORESERVE = 0xff00;
inline constexpr uint32_t SHN_ABS = 0xfff1;
inline constexpr uint32_t SHN_COMMON = 0xfff2;
inline constexpr uint32_t SHN_XINDEX = 0xffff;
// e_phnum value meaning "the count is in section header 0's sh_info".
inline constexpr uint32_t PN_XNUM = 0xffff;

// A reserved external index (0xff00..0xfffe) is held as that value minus
// 0x10000, so that it cannot collide with an ordinary index.
inline constexpr int32_t elf_held_shndx(uint32_t external) {
  return static_cast<int32_t>(external) - 0x10000;
}
inline constexpr int32_t ELF_HELD_SHN_ABS = elf_held_shndx(SHN_ABS);        // -15
inline constexpr int32_t ELF_HELD_SHN_COMMON = elf_held_shndx(SHN_COMMON);  // -14

// ---- Host records --------------------------------------------------------------

// The file header.
struct elf_hdr_rec {
  unsigned char ident[ELF_NIDENT];
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint64_t version;
  uint64_t flags;
  uint16_t type;
  uint16_t machine;
  uint32_t ehsize;
  uint32_t phentsize;
  uint32_t phnum;
  uint32_t shentsize;
  uint32_t shnum;
  uint32_t shstrndx;
};

// A section header.  The two pointers are the library's own: the section
// made from this header and the contents once read (string tables,
// groups); both are null until set.
struct elf_shdr_rec {
  uint32_t name;  // offset into the section-name table
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
  zaf_sect *section;
  unsigned char *contents;
};

// A program header.
struct elf_phdr_rec {
  uint64_t type;
  uint64_t flags;
  uint64_t offset;
  uint64_t vaddr;
  uint64_t paddr;
  uint64_t filesz;
  uint64_t memsz;
  uint64_t align;
};

// A symbol.  shndx holds ordinary indexes as they are and reserved ones in
// their negative form (elf_held_shndx); an index taken from the extension
// table replaces SHN_XINDEX.
struct elf_sym_rec {
  uint64_t value;
  uint64_t size;
  uint32_t name;  // offset into the linked string table
  uint8_t info;
  uint8_t other;
  uint8_t target_byte;  // for the backend's use; 0 after reading
  int32_t shndx;
};

// A relocation; the addend is 0 for REL records.
struct elf_rel_rec {
  uint64_t offset;
  uint64_t info;
  int64_t addend;
};

// A dynamic entry.
struct elf_dyn_rec {
  int64_t tag;
  uint64_t value;
};

// ---- ELF32 external records ------------------------------------------------------

struct elf32_ext_ehdr {
  unsigned char ident[ELF_NIDENT];
  unsigned char type[2];
  unsigned char machine[2];
  unsigned char version[4];
  unsigned char entry[4];
  unsigned char phoff[4];
  unsigned char shoff[4];
  unsigned char flags[4];
  unsigned char ehsize[2];
  unsigned char phentsize[2];
  unsigned char phnum[2];
  unsigned char shentsize[2];
  unsigned char shnum[2];
  unsigned char shstrndx[2];
};

struct elf32_ext_shdr {
  unsigned char name[4];
  unsigned char type[4];
  unsigned char flags[4];
  unsigned char addr[4];
  unsigned char offset[4];
  unsigned char size[4];
  unsigned char link[4];
  unsigned char info[4];
  unsigned char addralign[4];
  unsigned char entsize[4];
};

struct elf32_ext_phdr {
  unsigned char type[4];
  unsigned char offset[4];
  unsigned char vaddr[4];
  unsigned char paddr[4];
  unsigned char filesz[4];
  unsigned char memsz[4];
  unsigned char flags[4];
  unsigned char align[4];
};

struct elf32_ext_sym {
  unsigned char name[4];
  unsigned char value[4];
  unsigned char size[4];
  unsigned char info[1];
  unsigned char other[1];
  unsigned char shndx[2];
};

// One entry of an SHT_SYMTAB_SHNDX extension table.
struct elf32_ext_shndx {
  unsigned char index[4];
};

struct elf32_ext_rel {
  unsigned char offset[4];
  unsigned char info[4];
};

struct elf32_ext_rela {
  unsigned char offset[4];
  unsigned char info[4];
  unsigned char addend[4];
};

struct elf32_ext_dyn {
  unsigned char tag[4];
  unsigned char value[4];
};

static_assert(sizeof(elf32_ext_ehdr) == 52);
static_assert(sizeof(elf32_ext_shdr) == 40);
static_assert(sizeof(elf32_ext_phdr) == 32);
static_assert(sizeof(elf32_ext_sym) == 16);
static_assert(sizeof(elf32_ext_shndx) == 4);
static_assert(sizeof(elf32_ext_rel) == 8);
static_assert(sizeof(elf32_ext_rela) == 12);
static_assert(sizeof(elf32_ext_dyn) == 8);

// ---- ELF32 converters -------------------------------------------------------------
//
// Address fields (entry, addr, vaddr, paddr, symbol value) are read
// sign-extended when the backend asks for it (_zaf_elf_sign_extend_vma),
// zero-extended otherwise.

void zaf_elf32_ehdr_in(const zaf_file *file, const elf32_ext_ehdr *src, elf_hdr_rec *dst);
// phnum is written as at most PN_XNUM; shnum of 0xff00 or more as 0 and
// shstrndx of 0xff00 or more as SHN_XINDEX (the true values go to section
// header 0).  A file with ZAF_FILE_NO_SECTION_HEADERS gets shoff, shentsize,
// shnum and shstrndx 0.
void zaf_elf32_ehdr_out(const zaf_file *file, const elf_hdr_rec *src, elf32_ext_ehdr *dst);

// Clears the two pointers.  A section with contents that lies (partly)
// beyond the end of a file of known size is kept as read, with one warning
// per file.
void zaf_elf32_shdr_in(zaf_file *file, const elf32_ext_shdr *src, elf_shdr_rec *dst);
void zaf_elf32_shdr_out(const zaf_file *file, const elf_shdr_rec *src, elf32_ext_shdr *dst);

void zaf_elf32_phdr_in(const zaf_file *file, const elf32_ext_phdr *src, elf_phdr_rec *dst);
// paddr is written as 0 when the backend asks for it (_zaf_elf_phdr_paddr_zero).
void zaf_elf32_phdr_out(const zaf_file *file, const elf_phdr_rec *src, elf32_ext_phdr *dst);

// False when the symbol's index is SHN_XINDEX and no extension word is
// given: the caller then treats the symbol table as unusable.
[[nodiscard]] bool zaf_elf32_symbol_in(const zaf_file *file, const elf32_ext_sym *src,
                                       const elf32_ext_shndx *shndx, elf_sym_rec *dst);
// An ordinary index too large for 16 bits is written as SHN_XINDEX with the
// index in *shndx, which must then be given (an internal error otherwise).
// The extension word is left alone for every other symbol.
void zaf_elf32_swap_symbol_out(const zaf_file *file, const elf_sym_rec *src, elf32_ext_sym *dst,
                               elf32_ext_shndx *shndx);

void zaf_elf32_rel_in(const zaf_file *file, const elf32_ext_rel *src, elf_rel_rec *dst);
void zaf_elf32_rela_in(const zaf_file *file, const elf32_ext_rela *src, elf_rel_rec *dst);
void zaf_elf32_rel_out(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rel *dst);
void zaf_elf32_rela_out(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rela *dst);

// The tag is read unsigned.
void zaf_elf32_dyn_in(const zaf_file *file, const elf32_ext_dyn *src, elf_dyn_rec *dst);
void zaf_elf32_dyn_out(const zaf_file *file, const elf_dyn_rec *src, elf32_ext_dyn *dst);

// The ELF32 relocation info word: symbol index above, type in the low byte.
[[nodiscard]] constexpr uint64_t zaf_elf32_reloc_info(uint64_t symbol, uint64_t type) {
  return (symbol << 8) | (type & 0xff);
}
[[nodiscard]] constexpr uint64_t zaf_elf32_reloc_symbol(uint64_t info) { return info >> 8; }

// ---- Writers ---------------------------------------------------------------------------

// Writes count program headers at the file's current position: 0, or -1
// at the first short write.
[[nodiscard]] int zaf_elf32_write_program_headers(zaf_file *file, const elf_phdr_rec *headers,
                                                  uint32_t count);

// Writes the file header at offset 0 and, unless the file has
// ZAF_FILE_NO_SECTION_HEADERS, the header->shnum section headers at
// header->shoff.  Counts too large for the file header are first stored in
// section header 0 (phnum of PN_XNUM or more in its info, shnum of
// SHN_LORESERVE or more in its size, shstrndx of SHN_LORESERVE or more in
// its link) when that header exists.  False on a failed seek, a short
// write or an exhausted arena.
[[nodiscard]] bool _zaf_elf32_write_header_table(zaf_file *file, const elf_hdr_rec *header,
                                                 elf_shdr_rec *const *sections);

// The class record's header writer: the file header and section headers
// kept in the file's ELF data, as _zaf_elf32_write_header_table writes them.
[[nodiscard]] bool zaf_elf32_write_headers(zaf_file *file);

// ---- Backend choices the converters follow -------------------------------------------------

// Whether the file's ELF backend reads addresses sign-extended, and whether
// it writes program headers with a zero physical address.  No ELF32 backend
// of this library does either.
[[nodiscard]] bool _zaf_elf_sign_extend_vma(const zaf_file *file);
[[nodiscard]] bool _zaf_elf_phdr_paddr_zero(const zaf_file *file);

// ---- The per-class record ---------------------------------------------------------------------

// Receives the bytes of a file, one run at a time, for a content checksum.
using elf_checksum_fn = void (*)(const void *data, size_t length, void *argument);

// Sizes and converters of one ELF class.  Code outside the converters
// reaches them only through this record, so a backend may replace any of
// them (the ARM backend replaces the two symbol converters).
struct elf_class_ops {
  uint8_t ehdr_size;
  uint8_t phdr_size;
  uint8_t shdr_size;
  uint8_t rel_size;
  uint8_t rela_size;
  uint8_t sym_size;
  uint8_t dyn_size;
  uint8_t note_size;  // three words and the first name byte
  uint8_t hash_entry_size;
  uint8_t relocs_per_ext_reloc;
  uint8_t arch_bits;
  uint8_t log_file_align;
  uint8_t elf_class;
  uint8_t elf_version;

  int (*write_program_headers)(zaf_file *file, const elf_phdr_rec *headers, uint32_t count);
  bool (*write_headers)(zaf_file *file);
  bool (*checksum_contents)(zaf_file *file, elf_checksum_fn callback, void *argument);
  void (*write_relocs)(zaf_file *file, zaf_sect *section, bool *failed);
  bool (*symbol_in)(const zaf_file *file, const elf32_ext_sym *src, const elf32_ext_shndx *shndx,
                    elf_sym_rec *dst);
  void (*symbol_out)(const zaf_file *file, const elf_sym_rec *src, elf32_ext_sym *dst,
                     elf32_ext_shndx *shndx);
  bool (*read_relocs)(zaf_file *file, zaf_sect *section, zaf_sym **symbols, bool dynamic);
  long (*read_symbols)(zaf_file *file, zaf_sym **symbols, bool dynamic);
  void (*dyn_in)(const zaf_file *file, const elf32_ext_dyn *src, elf_dyn_rec *dst);
  void (*dyn_out)(const zaf_file *file, const elf_dyn_rec *src, elf32_ext_dyn *dst);
  void (*rel_in)(const zaf_file *file, const elf32_ext_rel *src, elf_rel_rec *dst);
  void (*rel_out)(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rel *dst);
  void (*rela_in)(const zaf_file *file, const elf32_ext_rela *src, elf_rel_rec *dst);
  void (*rela_out)(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rela *dst);
};

// Feeds the file to callback as a content checksum sees it: the file header
// with phoff and shoff 0, the program headers, then each section header
// with offset 0 followed by the section's bytes (none for SHT_NOBITS, nor
// for a header with neither contents read nor a section).  Always true.
bool zaf_elf32_checksum_contents(zaf_file *file, elf_checksum_fn callback, void *argument);

// The symbol-table reader of the ELF32 record (elf-syms.cpp).
long zaf_elf32_read_symbols(zaf_file *file, zaf_sym **symbols, bool dynamic);

// The relocation reader and writer of the ELF32 record (elfcode-relocs.cpp).
[[nodiscard]] bool zaf_elf32_read_relocs(zaf_file *file, zaf_sect *section, zaf_sym **symbols, bool dynamic);
void zaf_elf32_write_relocs(zaf_file *file, zaf_sect *section, bool *failed);

// The ELF32 record.
inline constexpr elf_class_ops zaf_elf32_class_ops = {
    .ehdr_size = sizeof(elf32_ext_ehdr),
    .phdr_size = sizeof(elf32_ext_phdr),
    .shdr_size = sizeof(elf32_ext_shdr),
    .rel_size = sizeof(elf32_ext_rel),
    .rela_size = sizeof(elf32_ext_rela),
    .sym_size = sizeof(elf32_ext_sym),
    .dyn_size = sizeof(elf32_ext_dyn),
    .note_size = 13,
    .hash_entry_size = 4,
    .relocs_per_ext_reloc = 1,
    .arch_bits = 32,
    .log_file_align = 2,
    .elf_class = ELFCLASS32,
    .elf_version = EV_CURRENT,
    .write_program_headers = zaf_elf32_write_program_headers,
    .write_headers = zaf_elf32_write_headers,
    .checksum_contents = zaf_elf32_checksum_contents,
    .write_relocs = zaf_elf32_write_relocs,
    .symbol_in = zaf_elf32_symbol_in,
    .symbol_out = zaf_elf32_swap_symbol_out,
    .read_relocs = zaf_elf32_read_relocs,
    .read_symbols = zaf_elf32_read_symbols,
    .dyn_in = zaf_elf32_dyn_in,
    .dyn_out = zaf_elf32_dyn_out,
    .rel_in = zaf_elf32_rel_in,
    .rel_out = zaf_elf32_rel_out,
    .rela_in = zaf_elf32_rela_in,
    .rela_out = zaf_elf32_rela_out,
};

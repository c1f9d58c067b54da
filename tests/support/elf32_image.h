// ELF32 images for tests: a reader of the file header, the section headers
// (with their names) and the program headers of a whole image, and a
// builder that lays out small images section by section.  Both work from
// the ELF32 layout alone and share nothing with the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zt {

struct elf32_section {
  std::string name;
  uint32_t name_offset = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint32_t addr = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint32_t align = 0;
  uint32_t entsize = 0;
};

struct elf32_segment {
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t vaddr = 0;
  uint32_t paddr = 0;
  uint32_t filesz = 0;
  uint32_t memsz = 0;
  uint32_t flags = 0;
  uint32_t align = 0;
};

// The headers of an image.  Counts and the name-table index are the true
// ones (taken from section header 0 when the file header defers to it).
struct elf32_headers {
  bool big = false;
  uint16_t type = 0;
  uint16_t machine = 0;
  uint32_t entry = 0;
  uint32_t phoff = 0;
  uint32_t shoff = 0;
  uint32_t shstrndx = 0;
  std::vector<elf32_section> sections;
  std::vector<elf32_segment> segments;
};

// Reads the headers of an ELF32 image; fields beyond the image read as 0.
elf32_headers read_elf32(const std::string &image);
// The first section of h named name, or null.
const elf32_section *section_named(const elf32_headers &h, const std::string &name);

// One entry of a symbol table.
struct elf32_symbol {
  std::string name;
  uint32_t value = 0;
  uint32_t size = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
};
// The entries after the first of the named symbol table (none when the
// image has no such table); names outside the string table read empty.
std::vector<elf32_symbol> read_elf32_symbols(const std::string &image, const elf32_headers &h,
                                             const std::string &table = ".symtab");

// The rules every well-formed output keeps, checked from the image alone:
// each PT_LOAD has p_offset congruent to p_vaddr modulo p_align and holds
// the file bytes of the sections inside its address range (but for those
// marked SHF_EXCLUDE, which a writer leaves out of every segment), no two file
// ranges (headers, section contents) overlap, every sh_link, sh_info that
// names a section, and name offset is in range, and the symbol table has
// its locals first with sh_info their count + 1.  One line per broken
// rule; empty when the image keeps them all.
std::vector<std::string> check_elf32_layout(const std::string &image);
// The rules of the dynamic sections of a linked image (a copy without some
// of them breaks them): .dynsym with its locals first and
// names in its string table; every dynamic symbol found by a .hash lookup
// and every defined one from the first hashed on by a .gnu.hash lookup
// (Bloom filter, bucket, chain); version definitions and needs chained,
// named and hashed, and every .gnu.version value one of their indexes (or
// 0 or 1); .dynamic ended by DT_NULL, its address and size entries those of
// the sections they name, DT_RELSZ the allocated REL sections (with or
// without the PLT's) and DT_RELCOUNT leading R_ARM_RELATIVE records; and a
// .sframe of version 2 with its FDEs sorted, each function (.sframe's
// address + start) inside code, and a PT_GNU_SFRAME segment over it.
std::vector<std::string> check_elf32_dynamic(const std::string &image);
// The hash functions of .hash and .gnu.hash.
uint32_t elf_sysv_hash(const std::string &name);
uint32_t elf_gnu_hash(const std::string &name);

// 16- and 32-bit fields of an image in its byte order.
void put_u16(std::string &image, size_t offset, uint32_t value, bool big);
void put_u32(std::string &image, size_t offset, uint32_t value, bool big);
uint32_t get_u32(const std::string &image, size_t offset, bool big);

// File-header offsets used by tests that damage images.
inline constexpr size_t ELF32_E_TYPE = 16;
inline constexpr size_t ELF32_E_MACHINE = 18;
inline constexpr size_t ELF32_E_PHOFF = 28;
inline constexpr size_t ELF32_E_SHOFF = 32;
inline constexpr size_t ELF32_E_SHENTSIZE = 46;
inline constexpr size_t ELF32_E_SHNUM = 48;
inline constexpr size_t ELF32_E_SHSTRNDX = 50;

// Lays out an image: the file header, the program headers, the contents of
// each section in order (aligned), a ".shstrtab" added as the last section,
// then the section headers.  Counts of 0xff00 or more go to section header
// 0 as the extended numbering prescribes.
class elf32_builder {
 public:
  explicit elf32_builder(bool big = false, uint16_t type = 1, uint16_t machine = 40);

  // Adds a section and returns its index.  An SHT_NOBITS section takes its
  // size from size_override (or the data's length) and stores nothing; a
  // section with a size_override other than 0 gets that size in its header.
  uint32_t add(const std::string &name, uint32_t type, uint32_t flags = 0, const std::string &data = "",
               uint32_t link = 0, uint32_t info = 0, uint32_t align = 1, uint32_t entsize = 0, uint32_t addr = 0,
               uint32_t size_override = 0);
  // Adds a program header; when offset_of_section is given the segment's
  // offset is that section's file offset.
  void add_segment(const elf32_segment &segment, int offset_of_section = -1);
  void set_entry(uint32_t entry) { entry_ = entry; }
  // Leaves out the section-name table and every section name.
  void without_name_table() { names_ = false; }

  // The image; then the headers as laid out (with the name table).
  std::string build();
  const std::vector<elf32_section> &built() const { return built_; }

  std::string u32(uint32_t value) const;
  std::string u16(uint32_t value) const;

 private:
  bool big_;
  uint16_t type_;
  uint16_t machine_;
  uint32_t entry_ = 0;
  bool names_ = true;
  std::vector<elf32_section> sections_;
  std::vector<std::string> data_;
  std::vector<elf32_section> built_;
  std::vector<std::pair<elf32_segment, int>> segments_;
};

}  // namespace zt

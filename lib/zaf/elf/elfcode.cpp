// ELF32 record conversion: the file header, section and program headers,
// symbols, relocations and dynamic entries between their external and host
// forms, and the writers of the file header, the section-header table and
// the program-header table.
#include <cstdio>
#include <cstring>

#include "zaf/elf/elf-records.h"
#include "zaf/libzaf.h"

namespace {

// External fields through the file's header byte order.  The array
// references carry the field widths, so nothing outside a field is touched.
uint64_t get16(const zaf_file *file, const unsigned char (&field)[2]) {
  return file->target->hdr_read_u16(field);
}
uint64_t get32(const zaf_file *file, const unsigned char (&field)[4]) {
  return file->target->hdr_read_u32(field);
}
int64_t get32_signed(const zaf_file *file, const unsigned char (&field)[4]) {
  return file->target->hdr_read_s32(field);
}
// An address, widened as the backend wants.
uint64_t get_address(const zaf_file *file, const unsigned char (&field)[4]) {
  if (_zaf_elf_sign_extend_vma(file)) return static_cast<uint64_t>(get32_signed(file, field));
  return get32(file, field);
}

void put16(const zaf_file *file, uint64_t value, unsigned char (&field)[2]) {
  file->target->hdr_write_16(value, field);
}
void put32(const zaf_file *file, uint64_t value, unsigned char (&field)[4]) {
  file->target->hdr_write_32(value, field);
}

// The first count bytes of data written at the file's position.
bool write_all(zaf_file *file, const void *data, uint64_t count) {
  return zaf_io_write(data, count, file) == static_cast<int64_t>(count);
}

bool seek_to(zaf_file *file, uint64_t position) {
  if (position > static_cast<uint64_t>(INT64_MAX)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  return zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) == 0;
}

}  // namespace

bool _zaf_elf_sign_extend_vma(const zaf_file *) { return false; }
bool _zaf_elf_phdr_paddr_zero(const zaf_file *) { return false; }

// ---- File header ------------------------------------------------------------------------

void zaf_elf32_ehdr_in(const zaf_file *file, const elf32_ext_ehdr *src, elf_hdr_rec *dst) {
  memcpy(dst->ident, src->ident, sizeof dst->ident);
  dst->type = static_cast<uint16_t>(get16(file, src->type));
  dst->machine = static_cast<uint16_t>(get16(file, src->machine));
  dst->version = get32(file, src->version);
  dst->entry = get_address(file, src->entry);
  dst->phoff = get32(file, src->phoff);
  dst->shoff = get32(file, src->shoff);
  dst->flags = get32(file, src->flags);
  dst->ehsize = static_cast<uint32_t>(get16(file, src->ehsize));
  dst->phentsize = static_cast<uint32_t>(get16(file, src->phentsize));
  dst->phnum = static_cast<uint32_t>(get16(file, src->phnum));
  dst->shentsize = static_cast<uint32_t>(get16(file, src->shentsize));
  dst->shnum = static_cast<uint32_t>(get16(file, src->shnum));
  dst->shstrndx = static_cast<uint32_t>(get16(file, src->shstrndx));
}

void zaf_elf32_ehdr_out(const zaf_file *file, const elf_hdr_rec *src, elf32_ext_ehdr *dst) {
  memcpy(dst->ident, src->ident, sizeof dst->ident);
  put16(file, src->type, dst->type);
  put16(file, src->machine, dst->machine);
  put32(file, src->version, dst->version);
  put32(file, src->entry, dst->entry);
  put32(file, src->phoff, dst->phoff);
  put32(file, src->flags, dst->flags);
  put16(file, src->ehsize, dst->ehsize);
  put16(file, src->phentsize, dst->phentsize);
  put16(file, src->phnum < PN_XNUM ? src->phnum : PN_XNUM, dst->phnum);

  if (file->flags & ZAF_FILE_NO_SECTION_HEADERS) {
    put32(file, 0, dst->shoff);
    put16(file, 0, dst->shentsize);
    put16(file, 0, dst->shnum);
    put16(file, 0, dst->shstrndx);
    return;
  }
  put32(file, src->shoff, dst->shoff);
  put16(file, src->shentsize, dst->shentsize);
  put16(file, src->shnum < SHN_LORESERVE ? src->shnum : 0, dst->shnum);
  put16(file, src->shstrndx < SHN_LORESERVE ? src->shstrndx : SHN_XINDEX, dst->shstrndx);
}

// ---- Section headers ------------------------------------------------------------------------

void zaf_elf32_shdr_in(zaf_file *file, const elf32_ext_shdr *src, elf_shdr_rec *dst) {
  dst->name = static_cast<uint32_t>(get32(file, src->name));
  dst->type = static_cast<uint32_t>(get32(file, src->type));
  dst->flags = get32(file, src->flags);
  dst->addr = get_address(file, src->addr);
  dst->offset = get32(file, src->offset);
  dst->size = get32(file, src->size);
  dst->link = static_cast<uint32_t>(get32(file, src->link));
  dst->info = static_cast<uint32_t>(get32(file, src->info));
  dst->addralign = get32(file, src->addralign);
  dst->entsize = get32(file, src->entsize);
  dst->section = nullptr;
  dst->contents = nullptr;

  if (dst->type == SHT_NOBITS || file->damage_warned) return;
  uint64_t file_size = zaf_io_file_size(file);
  if (file_size == 0) return;  // unknown
  // Offset and size are 32-bit values held in 64 bits: the end cannot wrap.
  uint64_t end = dst->offset + dst->size;
  if (dst->offset > file_size || end > file_size) {
    file->damage_warned = 1;
    _zaf_report_error("warning: %pB has a section extending past end of file", file);
  }
}

void zaf_elf32_shdr_out(const zaf_file *file, const elf_shdr_rec *src, elf32_ext_shdr *dst) {
  put32(file, src->name, dst->name);
  put32(file, src->type, dst->type);
  put32(file, src->flags, dst->flags);
  put32(file, src->addr, dst->addr);
  put32(file, src->offset, dst->offset);
  put32(file, src->size, dst->size);
  put32(file, src->link, dst->link);
  put32(file, src->info, dst->info);
  put32(file, src->addralign, dst->addralign);
  put32(file, src->entsize, dst->entsize);
}

// ---- Program headers ------------------------------------------------------------------------

void zaf_elf32_phdr_in(const zaf_file *file, const elf32_ext_phdr *src, elf_phdr_rec *dst) {
  dst->type = get32(file, src->type);
  dst->flags = get32(file, src->flags);
  dst->offset = get32(file, src->offset);
  dst->vaddr = get_address(file, src->vaddr);
  dst->paddr = get_address(file, src->paddr);
  dst->filesz = get32(file, src->filesz);
  dst->memsz = get32(file, src->memsz);
  dst->align = get32(file, src->align);
}

void zaf_elf32_phdr_out(const zaf_file *file, const elf_phdr_rec *src, elf32_ext_phdr *dst) {
  put32(file, src->type, dst->type);
  put32(file, src->offset, dst->offset);
  put32(file, src->vaddr, dst->vaddr);
  put32(file, _zaf_elf_phdr_paddr_zero(file) ? 0 : src->paddr, dst->paddr);
  put32(file, src->filesz, dst->filesz);
  put32(file, src->memsz, dst->memsz);
  put32(file, src->flags, dst->flags);
  put32(file, src->align, dst->align);
}

// ---- Symbols -------------------------------------------------------------------------------

bool zaf_elf32_symbol_in(const zaf_file *file, const elf32_ext_sym *src, const elf32_ext_shndx *shndx,
                         elf_sym_rec *dst) {
  dst->name = static_cast<uint32_t>(get32(file, src->name));
  dst->value = get_address(file, src->value);
  dst->size = get32(file, src->size);
  dst->info = src->info[0];
  dst->other = src->other[0];
  dst->target_byte = 0;

  auto index = static_cast<uint32_t>(get16(file, src->shndx));
  if (index == SHN_XINDEX) {
    if (!shndx) return false;
    dst->shndx = static_cast<int32_t>(get32(file, shndx->index));
  } else if (index >= SHN_LORESERVE) {
    dst->shndx = elf_held_shndx(index);
  } else {
    dst->shndx = static_cast<int32_t>(index);
  }
  return true;
}

void zaf_elf32_swap_symbol_out(const zaf_file *file, const elf_sym_rec *src, elf32_ext_sym *dst,
                               elf32_ext_shndx *shndx) {
  put32(file, src->name, dst->name);
  put32(file, src->value, dst->value);
  put32(file, src->size, dst->size);
  dst->info[0] = src->info;
  dst->other[0] = src->other;

  // Held reserved indexes lie at 0xffffff00 and above, outside this range.
  auto index = static_cast<uint32_t>(src->shndx);
  if (index >= SHN_LORESERVE && index <= 0xfffffeffu) {
    if (!shndx) ZAF_INTERNAL_ERROR();
    put32(file, index, shndx->index);
    put16(file, SHN_XINDEX, dst->shndx);
  } else {
    put16(file, index & 0xffff, dst->shndx);
  }
}

// ---- Relocations and dynamic entries -----------------------------------------------------------

void zaf_elf32_rel_in(const zaf_file *file, const elf32_ext_rel *src, elf_rel_rec *dst) {
  dst->offset = get32(file, src->offset);
  dst->info = get32(file, src->info);
  dst->addend = 0;
}

void zaf_elf32_rela_in(const zaf_file *file, const elf32_ext_rela *src, elf_rel_rec *dst) {
  dst->offset = get32(file, src->offset);
  dst->info = get32(file, src->info);
  dst->addend = get32_signed(file, src->addend);
}

void zaf_elf32_rel_out(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rel *dst) {
  put32(file, src->offset, dst->offset);
  put32(file, src->info, dst->info);
}

void zaf_elf32_rela_out(const zaf_file *file, const elf_rel_rec *src, elf32_ext_rela *dst) {
  put32(file, src->offset, dst->offset);
  put32(file, src->info, dst->info);
  put32(file, static_cast<uint64_t>(src->addend), dst->addend);
}

void zaf_elf32_dyn_in(const zaf_file *file, const elf32_ext_dyn *src, elf_dyn_rec *dst) {
  dst->tag = static_cast<int64_t>(get32(file, src->tag));
  dst->value = get32(file, src->value);
}

void zaf_elf32_dyn_out(const zaf_file *file, const elf_dyn_rec *src, elf32_ext_dyn *dst) {
  put32(file, static_cast<uint64_t>(src->tag), dst->tag);
  put32(file, src->value, dst->value);
}

// ---- Writers -----------------------------------------------------------------------------------

int zaf_elf32_write_program_headers(zaf_file *file, const elf_phdr_rec *headers, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    elf32_ext_phdr external{};
    zaf_elf32_phdr_out(file, &headers[i], &external);
    if (!write_all(file, &external, sizeof external)) return -1;
  }
  return 0;
}

bool _zaf_elf32_write_header_table(zaf_file *file, const elf_hdr_rec *header, elf_shdr_rec *const *sections) {
  elf32_ext_ehdr external{};
  zaf_elf32_ehdr_out(file, header, &external);
  if (!seek_to(file, 0) || !write_all(file, &external, sizeof external)) return false;

  if (file->flags & ZAF_FILE_NO_SECTION_HEADERS) return true;

  // Counts that do not fit the file header live in section header 0; a
  // table without sections has no header 0 to hold them.
  uint32_t count = header->shnum;
  if (count != 0 && sections[0]) {
    elf_shdr_rec *first = sections[0];
    if (header->phnum >= PN_XNUM) first->info = header->phnum;
    if (header->shnum >= SHN_LORESERVE) first->size = header->shnum;
    if (header->shstrndx >= SHN_LORESERVE) first->link = header->shstrndx;
  }

  auto *table = zaf_pool_new<elf32_ext_shdr>(file, count);
  if (!table) return false;
  for (uint32_t i = 0; i < count; i++) zaf_elf32_shdr_out(file, sections[i], &table[i]);
  if (!seek_to(file, header->shoff)) return false;
  return write_all(file, table, uint64_t{count} * sizeof *table);
}

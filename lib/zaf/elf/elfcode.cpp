// ELF32 record conversion: the file header, section and program headers,
// symbols, relocations and dynamic entries between their external and host
// forms, the writers of the file header, the section-header table and the
// program-header table, and the walk that feeds a file to a content
// checksum; recognition of ELF32 objects, and ELF32 images read from a
// target's memory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>
#include <vector>

#include "zaf/elf/elf-records.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/format-quick.h"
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

// Header fields through fixed loads of one byte order.
template <bool Big>
struct fixed_loads {
  bool sign_extend;
  uint64_t u16(const unsigned char (&field)[2]) const { return zaf_bytes::load<16, Big, false>(field); }
  uint64_t u32(const unsigned char (&field)[4]) const { return zaf_bytes::load<32, Big, false>(field); }
  uint64_t address(const unsigned char (&field)[4]) const {
    return sign_extend ? static_cast<uint64_t>(zaf_bytes::load<32, Big, true>(field)) : u32(field);
  }
};

// Header fields through the vector's accessors.
struct vector_loads {
  const zaf_file *file;
  uint64_t u16(const unsigned char (&field)[2]) const { return get16(file, field); }
  uint64_t u32(const unsigned char (&field)[4]) const { return get32(file, field); }
  uint64_t address(const unsigned char (&field)[4]) const { return get_address(file, field); }
};

// Calls step with the header-field loads that serve the file: fixed loads
// of a byte order when the vector's header accessors are the standard ones
// of that order, else the accessors themselves.  The step is thus made
// once for each kind of loads, with the loads inline.
template <typename Step>
auto with_header_loads(const zaf_file *file, Step step) {
  const zaf_target_ops *t = file->target;
  auto standard = [t](const zaf_byte_order_set &set) {
    return t->hdr_read_u16 == set.read_u16 && t->hdr_read_u32 == set.read_u32 && t->hdr_read_s32 == set.read_s32;
  };
  if (standard(zaf_little_endian_set)) return step(fixed_loads<false>{_zaf_elf_sign_extend_vma(file)});
  if (standard(zaf_big_endian_set)) return step(fixed_loads<true>{_zaf_elf_sign_extend_vma(file)});
  return step(vector_loads{file});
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

bool _zaf_elf_sign_extend_vma(const zaf_file *file) {
  const elf_backend_ops *backend = file->target ? zaf_elf_backend(file) : nullptr;
  return backend && (backend->flags & ELF_BACKEND_SIGN_EXTEND_VMA);
}
bool _zaf_elf_phdr_paddr_zero(const zaf_file *file) {
  const elf_backend_ops *backend = file->target ? zaf_elf_backend(file) : nullptr;
  return backend && (backend->flags & ELF_BACKEND_PHDR_PADDR_ZERO);
}

// ---- File header ------------------------------------------------------------------------

void zaf_elf32_ehdr_in(const zaf_file *file, const elf32_ext_ehdr *src, elf_hdr_rec *dst) {
  memcpy(dst->ident, src->ident, sizeof dst->ident);
  with_header_loads(file, [src, dst](const auto &in) {
    dst->type = static_cast<uint16_t>(in.u16(src->type));
    dst->machine = static_cast<uint16_t>(in.u16(src->machine));
    dst->version = in.u32(src->version);
    dst->entry = in.address(src->entry);
    dst->phoff = in.u32(src->phoff);
    dst->shoff = in.u32(src->shoff);
    dst->flags = in.u32(src->flags);
    dst->ehsize = static_cast<uint32_t>(in.u16(src->ehsize));
    dst->phentsize = static_cast<uint32_t>(in.u16(src->phentsize));
    dst->phnum = static_cast<uint32_t>(in.u16(src->phnum));
    dst->shentsize = static_cast<uint32_t>(in.u16(src->shentsize));
    dst->shnum = static_cast<uint32_t>(in.u16(src->shnum));
    dst->shstrndx = static_cast<uint32_t>(in.u16(src->shstrndx));
  });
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

namespace {

// The fields of one header through the given loads.
template <typename Loads>
void shdr_fields(const elf32_ext_shdr *src, elf_shdr_rec *dst, const Loads &in) {
  dst->name = static_cast<uint32_t>(in.u32(src->name));
  dst->type = static_cast<uint32_t>(in.u32(src->type));
  dst->flags = in.u32(src->flags);
  dst->addr = in.address(src->addr);
  dst->offset = in.u32(src->offset);
  dst->size = in.u32(src->size);
  dst->link = static_cast<uint32_t>(in.u32(src->link));
  dst->info = static_cast<uint32_t>(in.u32(src->info));
  dst->addralign = in.u32(src->addralign);
  dst->entsize = in.u32(src->entsize);
  dst->section = nullptr;
  dst->contents = nullptr;
}

// Whether a header's bytes are to be checked against the file's size.
bool shdr_to_check(const zaf_file *file, const elf_shdr_rec *header) {
  return header->type != SHT_NOBITS && !file->damage_warned;
}

// Warns, once a file, of a section whose bytes reach past the end of a
// file of file_size bytes (0: unknown).
void check_shdr_extent(zaf_file *file, const elf_shdr_rec *header, uint64_t file_size) {
  if (file_size == 0) return;
  // Offset and size are 32-bit values held in 64 bits: the end cannot wrap.
  uint64_t end = header->offset + header->size;
  if (header->offset > file_size || end > file_size) {
    file->damage_warned = 1;
    _zaf_report_error("warning: %pB has a section extending past end of file", file);
  }
}

}  // namespace

void zaf_elf32_shdr_in(zaf_file *file, const elf32_ext_shdr *src, elf_shdr_rec *dst) {
  with_header_loads(file, [src, dst](const auto &in) { shdr_fields(src, dst, in); });
  if (shdr_to_check(file, dst)) check_shdr_extent(file, dst, zaf_io_file_size(file));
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

bool zaf_elf32_write_headers(zaf_file *file) {
  elf_file_data *data = zaf_elf_data(file);
  return _zaf_elf32_write_header_table(file, &data->header, data->section_headers);
}

// ---- Content checksum ------------------------------------------------------------------------------

namespace {

// Passes a section's bytes after its header, when it has any to pass: the
// contents read with its header, else those its section holds, else what
// is read from the file (which is released again).  A buffer held by the
// section has the section's size, which bounds what is passed.
void checksum_section_contents(zaf_file *file, const elf_shdr_rec *header, elf_checksum_fn callback,
                               void *argument) {
  if (header->contents) {
    callback(header->contents, header->size, argument);
    return;
  }
  zaf_sect *section = header->section;
  if (!section) return;
  uint64_t length = header->size < section->size ? header->size : section->size;
  if (section->contents) {
    callback(section->contents, length, argument);
    return;
  }
  section->flags &= ~ZAF_SECT_MEMORY;
  unsigned char *contents;
  if (!zaf_elf_map_contents(file, section, &contents) || !contents) return;
  callback(contents, length, argument);
  _zaf_elf_munmap_section_contents(section, contents);
}

}  // namespace

bool zaf_elf32_checksum_contents(zaf_file *file, elf_checksum_fn callback, void *argument) {
  const elf_file_data *data = zaf_elf_data(file);

  // Positions in the file are not part of what is summed.
  elf_hdr_rec header = data->header;
  header.phoff = 0;
  header.shoff = 0;
  elf32_ext_ehdr ehdr{};
  zaf_elf32_ehdr_out(file, &header, &ehdr);
  callback(&ehdr, sizeof ehdr, argument);

  if (data->program_headers) {
    for (uint32_t i = 0; i < data->header.phnum; i++) {
      elf32_ext_phdr phdr{};
      zaf_elf32_phdr_out(file, &data->program_headers[i], &phdr);
      callback(&phdr, sizeof phdr, argument);
    }
  }

  if (data->section_headers) {
    for (uint32_t i = 0; i < data->section_count; i++) {
      const elf_shdr_rec *h = data->section_headers[i];
      elf_shdr_rec placed = *h;
      placed.offset = 0;
      elf32_ext_shdr shdr{};
      zaf_elf32_shdr_out(file, &placed, &shdr);
      callback(&shdr, sizeof shdr, argument);
      if (h->type != SHT_NOBITS) checksum_section_contents(file, h, callback, argument);
    }
  }
  return true;
}

// ---- Recognition ---------------------------------------------------------------------------------

namespace {

// The largest section count whose table offsets fit in 31 bits.
constexpr uint64_t MAX_SECTION_COUNT = 53687091;
// The largest program-header count taken from a file whose size is unknown.
constexpr uint64_t MAX_UNCHECKED_PHNUM = 0x3ffffff;

// Machines whose section links may hold the reserved values 0xff00 and 0xff01.
bool links_may_be_reserved(uint32_t machine) {
  switch (machine) {
    case 2:
    case 3:
    case 6:
    case 11:
    case 18:
    case 43:
    case 62: return true;
    default: return false;
  }
}

// The magic, the 32-bit class, the current version and the vector's byte order.
bool ident_matches(const zaf_file *file, const unsigned char *ident) {
  if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F') return false;
  if (ident[EI_CLASS] != ELFCLASS32 || ident[EI_VERSION] != EV_CURRENT) return false;
  if (ident[EI_DATA] == ELFDATA2LSB) return file->target->header_byte_order == ZAF_ORDER_LITTLE;
  if (ident[EI_DATA] == ELFDATA2MSB) return file->target->header_byte_order == ZAF_ORDER_BIG;
  return false;
}

zaf_cleanup_fn reject() {
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return nullptr;
}

bool read_exact(zaf_file *file, void *buffer, uint64_t count) {
  return zaf_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

enum class step { ok, reject, fail };

// A table of at most this many headers, counted by the file header, is
// read whole in one piece onto the stack.
constexpr uint32_t SMALL_SECTION_TABLE = 64;
using small_section_table = elf32_ext_shdr[SMALL_SECTION_TABLE];

// Header 0's numbering fields as the header record keeps them.
void take_header_zero_fields(elf_hdr_rec &h, const elf_shdr_rec &first) {
  if (h.shstrndx == SHN_XINDEX) h.shstrndx = first.link;
  if (h.phnum == PN_XNUM && first.info != 0) h.phnum = first.info;
}

// Section header 0 and what the extended numbering keeps in it, then a
// check that the whole table lies in the file.  A small table counted by
// the file header is read whole into small: *rest then points at headers
// 1 onwards there, and no further read is needed.  When that read comes up
// short the steps below run as for any table, so a damaged table fails in
// the same way with the same status.
step read_section_header_zero(zaf_file *file, elf_hdr_rec &h, elf_shdr_rec *first, uint32_t *count,
                              small_section_table &small, const elf32_ext_shdr **rest) {
  elf32_ext_shdr external;
  *rest = nullptr;
  if (!seek_to(file, h.shoff)) return step::fail;
  if (h.shnum > 1 && h.shnum <= SMALL_SECTION_TABLE) {
    zaf_status status = zaf_last_error();
    if (read_exact(file, small, uint64_t{h.shnum} * sizeof external)) {
      zaf_elf32_shdr_in(file, &small[0], first);
      take_header_zero_fields(h, *first);
      *count = h.shnum;
      *rest = &small[1];
      return step::ok;
    }
    zaf_set_error(status);
    if (!seek_to(file, h.shoff)) return step::fail;
  }
  if (!read_exact(file, &external, sizeof external)) return step::fail;
  zaf_elf32_shdr_in(file, &external, first);
  uint64_t n = h.shnum;
  if (n == 0) {
    n = first->size;
    if (n == 0 || n > 0xffffff00u) return step::reject;
  }
  take_header_zero_fields(h, *first);
  if (n > 1) {
    uint64_t last;
    if (n > MAX_SECTION_COUNT || !_zaf_mul_ok(n - 1, uint64_t{sizeof external}, &last) ||
        !_zaf_add_ok(last, h.shoff, &last))
      return step::reject;
    // Reading the last header proves the table lies in the file before
    // anything is allocated for it.
    if (!seek_to(file, last) || !read_exact(file, &external, sizeof external) ||
        !seek_to(file, h.shoff + sizeof external))
      return step::fail;
  }
  *count = static_cast<uint32_t>(n);
  return step::ok;
}

// Headers 1 to count-1: from rest when they were read with header 0, else
// read as one block after it.
step read_section_headers(zaf_file *file, elf_file_data *data, const elf_shdr_rec &first, uint32_t count,
                          const elf32_ext_shdr *rest) {
  const elf_backend_ops *backend = zaf_elf_backend(file);
  // One block holds the records, the pointers to them and a loading flag
  // each.  Every record is written whole before it is reached through
  // pointers (header 0 copied, the others converted), so only the pointers
  // and flags are cleared.
  static_assert(std::is_trivially_copyable_v<elf_shdr_rec>);
  static_assert(sizeof(elf_shdr_rec) % alignof(elf_shdr_rec *) == 0);
  constexpr size_t per_header = sizeof(elf_shdr_rec) + sizeof(elf_shdr_rec *) + sizeof(uint8_t);
  size_t record_bytes = size_t{count} * sizeof(elf_shdr_rec);
  size_t cleared_bytes = size_t{count} * (sizeof(elf_shdr_rec *) + sizeof(uint8_t));
  auto *block = static_cast<unsigned char *>(_zaf_pool_alloc_inline(file, size_t{count} * per_header));
  if (!block) return step::fail;
  memset(block + record_bytes, 0, cleared_bytes);
  auto *records = reinterpret_cast<elf_shdr_rec *>(block);
  auto *pointers = reinterpret_cast<elf_shdr_rec **>(block + record_bytes);
  auto *loading = reinterpret_cast<uint8_t *>(pointers + count);
  data->section_headers = pointers;
  data->being_loaded = loading;
  data->section_count = count;
  records[0] = first;
  pointers[0] = &records[0];
  if (count == 1) return step::ok;

  void *base = nullptr;
  size_t length = 0;
  const elf32_ext_shdr *table = rest;
  if (!table) {
    uint64_t bytes = uint64_t{count - 1} * sizeof(elf32_ext_shdr);
    table = static_cast<const elf32_ext_shdr *>(_zaf_read_or_map_range(file, bytes, &base, &length));
    if (!table) return step::fail;
  }
  const uint32_t machine = backend->elf_machine;
  const uint64_t page = backend->min_page_size;
  // Every header is converted (and its extent checked) before the file is
  // refused for the first header whose link or info is out of range; the
  // headers before that one are checked for paging.
  bool refused = false;
  uint32_t types = 0;
  with_header_loads(file, [&](const auto &in) {
    // The file's size, asked for once, when the first header needs it.
    uint64_t file_size = 0;
    bool size_asked = false;
    for (uint32_t i = 1; i < count; i++) {
      elf_shdr_rec &h = records[i];
      shdr_fields(&table[i - 1], &h, in);
      pointers[i] = &h;
      if (h.type < 32) types |= uint32_t{1} << h.type;
      if (shdr_to_check(file, &h)) {
        if (!size_asked) {
          file_size = zaf_io_file_size(file);
          size_asked = true;
        }
        check_shdr_extent(file, &h, file_size);
      }
      if (refused) continue;
      if ((h.link >= count && !(links_may_be_reserved(machine) && (h.link == 0xff00 || h.link == 0xff01))) ||
          (h.info >= count && ((h.flags & SHF_INFO_LINK) || h.type == SHT_REL || h.type == SHT_RELA))) {
        refused = true;
        continue;
      }
      // A loaded section whose file offset and address disagree modulo the
      // page size cannot be paged in.
      if (h.addr != 0 && (h.flags & SHF_ALLOC) && h.type != SHT_NOBITS && page != 0) {
        auto difference = static_cast<int64_t>(h.offset) - static_cast<int64_t>(h.addr);
        if (difference % static_cast<int64_t>(page) != 0) file->flags &= ~ZAF_FILE_PAGED;
      }
    }
  });
  if (base) _zaf_munmap_temporary(base, length);
  data->header_types = types;
  data->header_types_read = 1;
  return refused ? step::reject : step::ok;
}

// The program headers; *truncated when a segment's bytes may lie beyond the
// end of the file.
step read_program_headers(zaf_file *file, elf_file_data *data, uint64_t file_size, bool *truncated) {
  elf_hdr_rec &h = data->header;
  *truncated = false;
  if (h.phnum == 0) return step::ok;
  uint64_t bytes = uint64_t{h.phnum} * sizeof(elf32_ext_phdr);
  if (file_size != 0 && file_size < bytes) return step::reject;
  if (file_size == 0) {
    // Nothing bounds the count: cap it, and read the last header before
    // anything is allocated for the table.
    uint64_t last;
    elf32_ext_phdr external;
    if (h.phnum > MAX_UNCHECKED_PHNUM) return step::reject;
    if (!_zaf_add_ok(h.phoff, bytes - sizeof external, &last)) return step::reject;
    if (!seek_to(file, last) || !read_exact(file, &external, sizeof external)) return step::fail;
  }
  auto *headers = zaf_pool_new<elf_phdr_rec>(file, h.phnum);
  if (!headers) return step::fail;
  if (!seek_to(file, h.phoff)) return step::fail;
  for (uint32_t i = 0; i < h.phnum; i++) {
    elf32_ext_phdr external;
    if (!read_exact(file, &external, sizeof external)) return step::fail;
    elf_phdr_rec &p = headers[i];
    zaf_elf32_phdr_in(file, &external, &p);
    if (p.align & (p.align - 1)) {
      p.align &= ~(p.align - 1);
      if (!file->damage_warned) {
        file->damage_warned = 1;
        _zaf_report_error("warning: %pB has a program header with invalid alignment", file);
      }
    }
    // Offsets and sizes are 32-bit values held in 64 bits: the end cannot wrap.
    if (p.filesz != 0 && (file_size == 0 || p.offset + p.filesz > file_size)) *truncated = true;
  }
  data->program_headers = headers;
  return step::ok;
}

zaf_cleanup_fn finish(step s) { return s == step::reject ? reject() : nullptr; }

}  // namespace

bool zaf_elf32_object_prefix_refused(zaf_file *file, const unsigned char *prefix, uint64_t *position) {
  static_assert(sizeof(elf32_ext_ehdr) <= zaf_detect_prefix_size);
  if (ident_matches(file, prefix)) return false;
  reject();
  *position = sizeof(elf32_ext_ehdr);
  return true;
}

zaf_cleanup_fn zaf_elf32_recognize_object(zaf_file *file) {
  elf32_ext_ehdr external;
  if (!read_exact(file, &external, sizeof external)) return zaf_last_error() == ZAF_E_SYSCALL ? nullptr : reject();
  if (!ident_matches(file, external.ident)) return reject();

  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (!file->target->setup_empty[ZAF_FORMAT_OBJECT](file)) return nullptr;
  elf_file_data *data = zaf_elf_data(file);
  elf_hdr_rec &h = data->header;
  zaf_elf32_ehdr_in(file, &external, &h);

  const elf_class_ops *ops = backend->class_ops;
  if (h.type == ET_CORE) return reject();
  if (h.shoff < ops->ehdr_size && (h.type == ET_REL || h.shnum != 0)) return reject();
  if (h.shoff >= ops->ehdr_size && h.shentsize != ops->shdr_size && h.shnum != 0) return reject();
  if (ops->arch_bits != 32) return reject();
  if (backend->elf_machine != 0 && h.machine != backend->elf_machine &&
      (backend->alt_machine_1 == 0 || h.machine != backend->alt_machine_1) &&
      (backend->alt_machine_2 == 0 || h.machine != backend->alt_machine_2))
    return reject();

  if (h.type == ET_EXEC) file->flags |= ZAF_FILE_EXECUTABLE;
  if (h.type == ET_DYN) file->flags |= ZAF_FILE_DYNAMIC;
  if (h.phnum != 0) file->flags |= ZAF_FILE_PAGED;

  if (!_zaf_generic_set_arch_mach(file, static_cast<zaf_arch>(backend->arch_id), 0)) {
    if (backend->elf_machine != 0) return nullptr;
  } else if (backend->elf_machine != 0 && backend->elf_osabi != 0 && h.ident[EI_OSABI] != backend->elf_osabi) {
    return reject();
  }

  uint32_t count = 0;
  elf_shdr_rec first{};
  small_section_table small;
  const elf32_ext_shdr *rest = nullptr;
  if (h.shoff >= ops->ehdr_size) {
    step s = read_section_header_zero(file, h, &first, &count, small, &rest);
    if (s != step::ok) return finish(s);
  }
  h.shnum = count;
  if (count == 0 && h.shstrndx != 0) return reject();
  if (count != 0) {
    step s = read_section_headers(file, data, first, count, rest);
    if (s != step::ok) return finish(s);
    if (h.shstrndx >= count || data->section_headers[h.shstrndx]->type != SHT_STRTAB) {
      h.shstrndx = 0;
      if (!file->damage_warned) {
        file->damage_warned = 1;
        _zaf_report_error("warning: %pB has a corrupt string table index", file);
      }
    }
  }

  uint64_t file_size = zaf_io_file_size(file);
  bool truncated;
  step s = read_program_headers(file, data, file_size, &truncated);
  if (s != step::ok) return finish(s);

  if (h.shoff == 0 && h.shstrndx == 0 && h.phnum != 0 && !truncated) {
    for (uint32_t i = 0; i < h.phnum; i++) {
      const elf_phdr_rec &p = data->program_headers[i];
      if (p.type != PT_DYNAMIC) continue;
      if (p.filesz != 0 &&
          !zaf_elf_read_dynamic_segment(file, &p, data->program_headers, h.phnum, file_size))
        return nullptr;
      break;
    }
  }

  if (h.shstrndx != 0 && h.shoff >= ops->ehdr_size) {
    if (!_zaf_elf_load_section_headers(file)) return nullptr;
    if (!zaf_elf_read_section_groups(file)) return reject();
  }

  if (backend->object_recognized && !backend->object_recognized(file)) return reject();
  file->start_address = h.entry;

  // Relocations of a debugging section are debugging information too.
  for (zaf_sect *section = file->sections; section; section = section->next) {
    const elf_shdr_rec &sh = zaf_elf_section_data(section)->header;
    if ((sh.type != SHT_REL && sh.type != SHT_RELA) || sh.info == 0) continue;
    zaf_sect *target = zaf_elf_section_by_index(file, sh.info);
    if (target && (target->flags & ZAF_SECT_DEBUG)) section->flags |= ZAF_SECT_DEBUG;
  }
  return _zaf_generic_no_cleanup;
}

// ---- Images in target memory ----------------------------------------------------------------------

namespace {

bool read_target(elf_target_read_fn read, uint64_t address, void *buffer, uint64_t length) {
  if (length == 0) return true;
  int error = read(address, static_cast<unsigned char *>(buffer), length);
  if (error == 0) return true;
  errno = error;
  zaf_set_error(ZAF_E_SYSCALL);
  return false;
}

// value rounded down to a multiple of step (a step of 0 leaves it).
uint64_t round_down(uint64_t value, uint64_t step) { return step ? value - value % step : value; }

}  // namespace

zaf_file *zaf_elf32_image_from_memory(zaf_file *templ, uint64_t header_address, uint64_t size_hint,
                                      uint64_t *load_base, elf_target_read_fn read) {
  unsigned unit = zaf_arch_mach_octets(zaf_file_arch(templ), zaf_file_mach(templ));
  if (unit == 0) unit = 1;
  elf32_ext_ehdr external;
  if (!read_target(read, header_address, &external, sizeof external)) return nullptr;
  if (!ident_matches(templ, external.ident)) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }
  elf_hdr_rec h;
  zaf_elf32_ehdr_in(templ, &external, &h);
  if (h.phentsize != sizeof(elf32_ext_phdr) || h.phnum == 0) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }

  // phnum is at most 0xffff here: the table is small.
  std::vector<elf32_ext_phdr> raw(h.phnum);
  if (!read_target(read, header_address + h.phoff, raw.data(), raw.size() * sizeof raw[0])) return nullptr;
  std::vector<elf_phdr_rec> phdrs(h.phnum);
  for (uint32_t i = 0; i < h.phnum; i++) zaf_elf32_phdr_in(templ, &raw[i], &phdrs[i]);

  uint64_t contents_size = 0;
  uint32_t last = 0;
  int64_t header_segment = -1;
  uint64_t base = header_address;
  for (uint32_t i = 0; i < h.phnum; i++) {
    const elf_phdr_rec &p = phdrs[i];
    if (p.type != PT_LOAD) continue;
    if (p.offset + p.filesz > contents_size) {
      contents_size = p.offset + p.filesz;
      last = i;
    }
    if (header_segment < 0) {
      uint64_t step = p.align > 1 ? p.align * unit : 0;
      if (round_down(p.offset, step) == 0) {
        header_segment = i;
        base = header_address - round_down(p.vaddr, step) / unit;
      }
    }
  }
  if (contents_size == 0) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return nullptr;
  }

  // The section headers, when the memory image also holds them.
  uint64_t table_end = h.shoff && h.shnum && h.shentsize ? h.shoff + uint64_t{h.shnum} * h.shentsize : 0;
  const elf_phdr_rec &final = phdrs[last];
  if (final.filesz == final.memsz && table_end > contents_size) {
    uint64_t page = zaf_elf_backend(templ)->min_page_size;
    if (size_hint >= table_end) {
      contents_size = size_hint;
    } else if (page > 1 && contents_size < table_end) {
      uint64_t rounded;
      if (_zaf_add_ok(contents_size, page - 1, &rounded) && round_down(rounded, page) >= table_end)
        contents_size = table_end;
    }
  }

  uint64_t allocation;
  if (!_zaf_add_ok(contents_size, ZAF_MEMORY_BUFFER_ROUND - 1, &allocation) || allocation > SIZE_MAX) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  allocation &= ~(ZAF_MEMORY_BUFFER_ROUND - 1);
  auto *contents = static_cast<unsigned char *>(calloc(1, allocation));
  if (!contents) {
    zaf_set_error(ZAF_E_MEMORY_EXHAUSTED);
    return nullptr;
  }
  for (uint32_t i = 0; i < h.phnum; i++) {
    const elf_phdr_rec &p = phdrs[i];
    if (p.type != PT_LOAD) continue;
    uint64_t start = static_cast<int64_t>(i) == header_segment ? 0 : p.offset;
    uint64_t address = static_cast<int64_t>(i) == header_segment ? base + (p.vaddr - p.offset) / unit
                                                                    : base + p.vaddr / unit;
    uint64_t end = i == last ? contents_size : p.offset + p.filesz;
    if (end > start && !read_target(read, address, contents + start, end - start)) {
      free(contents);
      return nullptr;
    }
  }

  if (contents_size < table_end) {
    put32(templ, 0, external.shoff);
    put16(templ, 0, external.shnum);
    put16(templ, 0, external.shstrndx);
  }
  memcpy(contents, &external, sizeof external);

  zaf_file *file = _zaf_file_create();
  auto *buffer = static_cast<zaf_memory_buffer *>(zaf_heap_alloc(sizeof(zaf_memory_buffer)));
  if (!file || !buffer || !zaf_assign_file_name(file, "<in-memory>")) {
    free(contents);
    free(buffer);
    if (file) _zaf_file_free(file);
    return nullptr;
  }
  *buffer = {contents_size, contents};
  file->target = templ->target;
  file->io = &_zaf_memory_io;
  file->stream = buffer;
  file->direction = ZAF_DIRECTION_READ;
  file->flags |= ZAF_FILE_IN_MEMORY;
  file->mtime = static_cast<int64_t>(time(nullptr));
  file->mtime_set = 1;
  if (load_base) *load_base = base;
  return file;
}

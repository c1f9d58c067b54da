// Program headers as read: segments into sections, the program headers
// handed to callers, addresses into file offsets and segment type names.
#include "zaf/elf/elf-phdrs.h"

#include <charconv>
#include <cstring>

#include "zaf/elf/elf-notes.h"
#include "zaf/libzaf.h"

namespace {

// The smallest n with 2^n >= value.
uint32_t power_at_least(uint64_t value) {
  uint32_t n = 0;
  while (n < 63 && (uint64_t{1} << n) < value) n++;
  return n;
}

const char *segment_prefix(uint64_t type) {
  switch (type) {
    case PT_NULL: return "null";
    case PT_LOAD: return "load";
    case PT_DYNAMIC: return "dynamic";
    case PT_INTERP: return "interp";
    case PT_NOTE: return "note";
    case PT_SHLIB: return "shlib";
    case PT_PHDR: return "phdr";
    case PT_GNU_EH_FRAME: return "eh_frame_hdr";
    case PT_GNU_STACK: return "stack";
    case PT_GNU_RELRO: return "relro";
    case PT_GNU_SFRAME: return "sframe";
    default: return nullptr;
  }
}

// Appends text to name at *length; false when it would leave no room for
// the terminating NUL.
bool append_text(char (&name)[64], size_t *length, const char *text) {
  size_t n = strlen(text);
  if (n >= sizeof name - *length) return false;
  memcpy(name + *length, text, n);
  *length += n;
  return true;
}

// The section name prefix, index (as a signed decimal) and suffix.  Made by
// hand rather than by snprintf: a core file can have tens of thousands of
// segments.
zaf_sect *new_named_section(zaf_file *file, const char *prefix, uint32_t index, const char *suffix) {
  char name[64];
  size_t length = 0;
  char digits[12];  // a signed 32-bit number and its NUL
  *std::to_chars(digits, digits + sizeof digits - 1, static_cast<int32_t>(index)).ptr = '\0';
  if (!append_text(name, &length, prefix) || !append_text(name, &length, digits) ||
      !append_text(name, &length, suffix)) {
    zaf_set_error(ZAF_E_BAD_VALUE);
    return nullptr;
  }
  char *copy = _zaf_pool_copy(file, name, length);
  return copy ? zaf_new_section(file, copy) : nullptr;
}

// Many PT_NOTE headers over the same bytes would have their notes read
// (and their pseudo-sections made) again and again: while a core file is
// recognised its notes are read for at most as many bytes as it holds.
thread_local uint64_t note_budget = UINT64_MAX;

bool note_budget_allows(uint64_t size) {
  if (size > note_budget) return false;
  note_budget -= size;
  return true;
}

}  // namespace

void zaf_elf_reset_note_budget(uint64_t bytes) { note_budget = bytes; }

bool zaf_elf_make_segment_section(zaf_file *file, elf_phdr_rec *header, uint32_t index, const char *prefix) {
  const elf_phdr_rec &p = *header;
  if (p.memsz == 0 && p.filesz == 0) return true;
  unsigned unit = zaf_arch_mach_octets(zaf_file_arch(file), zaf_file_mach(file));
  if (unit == 0) unit = 1;
  bool split = p.filesz != 0 && p.filesz < p.memsz;

  uint32_t flags = 0;
  if (p.type == PT_LOAD) flags |= ZAF_SECT_ALLOC;
  if (p.type == PT_LOAD && (p.flags & PF_X)) flags |= ZAF_SECT_CODE;
  if (!(p.flags & PF_W)) flags |= ZAF_SECT_READONLY;

  if (p.filesz != 0) {
    zaf_sect *section = new_named_section(file, prefix, index, split ? "a" : "");
    if (!section) return false;
    section->vma = p.vaddr / unit;
    section->lma = p.paddr / unit;
    section->size = p.filesz;
    section->file_pos = p.offset;
    section->align_power = power_at_least(p.align);
    uint32_t file_flags = flags | ZAF_SECT_CONTENTS;
    if (p.type == PT_LOAD) file_flags |= ZAF_SECT_LOAD;
    section->flags = file_flags;
  }
  if (p.memsz > p.filesz) {
    zaf_sect *section = new_named_section(file, prefix, index, p.filesz != 0 ? "b" : "");
    if (!section) return false;
    uint64_t address = p.vaddr + p.filesz;
    section->vma = address / unit;
    section->lma = (p.paddr + p.filesz) / unit;
    section->size = p.memsz - p.filesz;
    section->file_pos = p.offset + p.filesz;
    uint64_t align = p.align;
    uint64_t low_bit = address & (~address + 1);
    if (address != 0 && low_bit < align) align = low_bit;
    section->align_power = power_at_least(align);
    section->flags = flags;
  }
  return true;
}

bool zaf_elf_section_from_phdr(zaf_file *file, elf_phdr_rec *header, uint32_t index) {
  const char *prefix = segment_prefix(header->type);
  bool made;
  if (prefix) {
    made = zaf_elf_make_segment_section(file, header, index, prefix);
  } else {
    const elf_backend_ops *backend = zaf_elf_backend(file);
    made = backend->section_from_phdr ? backend->section_from_phdr(file, header, index, "proc")
                                      : zaf_elf_make_segment_section(file, header, index, "proc");
  }
  if (!made) return false;
  if (header->type == PT_LOAD && file->format == ZAF_FORMAT_CORE && !file->build_id &&
      file->target->format_flavour == ZAF_FLAVOUR_ELF) {
    const elf_backend_ops *backend = zaf_elf_backend(file);
    if (backend->core_find_build_id) (void)backend->core_find_build_id(file, header->offset);
  }
  if (header->type != PT_NOTE) return true;
  if (file->format == ZAF_FORMAT_CORE && !note_budget_allows(header->filesz)) {
    zaf_set_error(ZAF_E_FILE_TOO_BIG);
    return false;
  }
  return zaf_elf_read_notes_at(file, header->offset, header->filesz, header->align);
}

long zaf_elf_phdrs_size(zaf_file *file) {
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF || !file->format_data) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return -1;
  }
  const elf_file_data *data = zaf_elf_data(file);
  return data->program_headers ? static_cast<long>(data->header.phnum * sizeof(elf_phdr_rec)) : 0;
}

int zaf_elf_get_phdrs(zaf_file *file, void *buffer) {
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF || !file->format_data) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return -1;
  }
  const elf_file_data *data = zaf_elf_data(file);
  if (!data->program_headers) return 0;
  uint32_t count = data->header.phnum;
  if (count != 0) memcpy(buffer, data->program_headers, count * sizeof(elf_phdr_rec));
  return static_cast<int>(count);
}

int64_t zaf_elf_vma_to_file_offset(const elf_phdr_rec *headers, uint64_t count, uint64_t address, uint64_t size,
                                   uint64_t *room) {
  for (uint64_t i = 0; i < count; i++) {
    const elf_phdr_rec &p = headers[i];
    if (p.type != PT_LOAD) continue;
    uint64_t end;
    if (address < (p.vaddr & (~p.align + 1))) continue;
    if (!_zaf_add_ok(address, size, &end) || p.vaddr + p.filesz < end) continue;
    // A segment that would place the bytes before the start of the file
    // cannot hold them.
    if (address < p.vaddr && p.vaddr - address > p.offset) continue;
    if (room) *room = p.vaddr + p.filesz - address;
    return static_cast<int64_t>(address + p.offset - p.vaddr);
  }
  if (room) *room = 0;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return -1;
}

const char *zaf_elf_segment_type_name(uint64_t type) {
  switch (type) {
    case PT_NULL: return "NULL";
    case PT_LOAD: return "LOAD";
    case PT_DYNAMIC: return "DYNAMIC";
    case PT_INTERP: return "INTERP";
    case PT_NOTE: return "NOTE";
    case PT_SHLIB: return "SHLIB";
    case PT_PHDR: return "PHDR";
    case PT_TLS: return "TLS";
    case PT_GNU_EH_FRAME: return "EH_FRAME";
    case PT_GNU_STACK: return "STACK";
    case PT_GNU_RELRO: return "RELRO";
    case PT_GNU_SFRAME: return "SFRAME";
    default: return nullptr;
  }
}

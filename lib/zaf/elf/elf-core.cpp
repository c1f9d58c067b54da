// ELF32 core files: recognition (program headers into sections, notes into
// the core record and pseudo-sections), the core queries of the ELF
// vectors and the build-id scan of an executable image inside a core file.
#include <cstdio>
#include <cstring>

#include "zaf/elf/elf-notes.h"
#include "zaf/elf/elf-phdrs.h"
#include "zaf/libzaf.h"

namespace {

// Sets the error and returns null, so a recogniser can turn a file down in one return statement.
zaf_cleanup_fn wrong_format() {
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  return nullptr;
}

// A short read fails just like an error return. Callers that must tell the two apart look at
// zaf_last_error().
bool read_exact(zaf_file *file, void *buffer, uint64_t count) {
  return zaf_io_read(buffer, count, file) == static_cast<int64_t>(count);
}

// Positions above INT64_MAX are refused first, because the cast would turn them into negative
// offsets.
bool seek_to(zaf_file *file, uint64_t position) {
  return position <= static_cast<uint64_t>(INT64_MAX) && zaf_io_seek(file, static_cast<int64_t>(position), SEEK_SET) == 0;
}

// Loads that all lead to images with long header tables would have the
// build-id scans read the same headers again and again: while a core file
// is recognised they read at most as many headers as it can hold.
thread_local uint64_t scan_budget = UINT64_MAX;

// Both the class and the byte order must match: a big-endian file is turned down by a
// little-endian target, which leaves it to a target of the other order.
bool elf32_ident(const zaf_file *file, const unsigned char *ident) {
  if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F' || ident[EI_CLASS] != ELFCLASS32)
    return false;
  zaf_byte_order order = file->target->header_byte_order;
  return (ident[EI_DATA] == ELFDATA2LSB && order == ZAF_ORDER_LITTLE) ||
         (ident[EI_DATA] == ELFDATA2MSB && order == ZAF_ORDER_BIG);
}

// A backend with elf_machine 0 takes any machine and skips the OSABI check as well. An alternative
// machine of 0 means there is none, so it must not match a header whose machine is 0.
bool machine_accepted(const elf_backend_ops *backend, const elf_hdr_rec &h) {
  if (backend->elf_machine == 0) return true;
  bool match = h.machine == backend->elf_machine || (backend->alt_machine_1 != 0 && h.machine == backend->alt_machine_1) ||
               (backend->alt_machine_2 != 0 && h.machine == backend->alt_machine_2);
  if (!match) return false;
  return backend->elf_osabi == 0 || h.ident[EI_OSABI] == backend->elf_osabi;
}

}  // namespace

zaf_cleanup_fn zaf_elf32_recognize_core(zaf_file *file) {
  elf32_ext_ehdr external;
  // A system error is kept for the caller; a file too short for an ELF header is merely of the
  // wrong format.
  if (!read_exact(file, &external, sizeof external))
    return zaf_last_error() == ZAF_E_SYSCALL ? nullptr : wrong_format();
  if (!elf32_ident(file, external.ident)) return wrong_format();
  if (!file->target->setup_empty[ZAF_FORMAT_CORE](file)) return nullptr;
  elf_file_data *data = zaf_elf_data(file);
  elf_hdr_rec &h = data->header;
  zaf_elf32_ehdr_in(file, &external, &h);

  const elf_backend_ops *backend = zaf_elf_backend(file);
  if (!machine_accepted(backend, h)) return wrong_format();
  if (h.phoff == 0 || h.type != ET_CORE || h.phentsize != sizeof(elf32_ext_phdr)) return wrong_format();

  // With PN_XNUM the 16-bit field is too small for the count, and the real one is in the info
  // field of section header 0. A zero there leaves phnum as it was.
  if (h.shoff != 0 && h.phnum == PN_XNUM) {
    if (h.shoff < sizeof(elf32_ext_ehdr)) return wrong_format();
    elf32_ext_shdr first;
    if (!seek_to(file, h.shoff) || !read_exact(file, &first, sizeof first)) return nullptr;
    elf_shdr_rec header;
    zaf_elf32_shdr_in(file, &first, &header);
    if (header.info != 0) h.phnum = header.info;
  }

  uint64_t count = h.phnum;
  // Reading the last header first makes a huge count in a short file fail before the array is
  // allocated. With phoff 52 and 3 headers of 32 bytes, the probe is at 52 + 2 * 32 = 116.
  if (count >= 2) {
    uint64_t last;
    if (count > 0x3ffffff || !_zaf_add_ok(h.phoff, (count - 1) * sizeof(elf32_ext_phdr), &last))
      return wrong_format();
    elf32_ext_phdr probe;
    if (!seek_to(file, last) || !read_exact(file, &probe, sizeof probe)) return nullptr;
  }
  if (!seek_to(file, h.phoff)) return wrong_format();
  if (count != 0) {
    auto *headers = zaf_pool_new<elf_phdr_rec>(file, count);
    if (!headers) return nullptr;
    for (uint64_t i = 0; i < count; i++) {
      elf32_ext_phdr raw;
      if (!read_exact(file, &raw, sizeof raw)) return nullptr;
      zaf_elf32_phdr_in(file, &raw, &headers[i]);
    }
    // Stored only once every header has been read, so the table is never visible half filled.
    data->program_headers = headers;
  }

  uint64_t file_size = zaf_io_file_size(file);
  zaf_elf_reset_note_budget(file_size != 0 ? file_size : uint64_t{1} << 30);
  // A file of 3200 bytes gives 3200 / 32 + 64 = 164 headers. A size of 0 is taken as unknown and
  // gets a fixed budget. Both budgets must be set before the sections are made below, since notes
  // are read from there.
  scan_budget = file_size != 0 ? file_size / sizeof(elf32_ext_phdr) + 64 : uint64_t{1} << 20;

  if (!_zaf_generic_set_arch_mach(file, static_cast<zaf_arch>(backend->arch_id), 0) && backend->elf_machine != 0)
    return nullptr;
  if (backend->object_recognized && !backend->object_recognized(file)) return wrong_format();

  for (uint64_t i = 0; i < count; i++)
    if (!zaf_elf_section_from_phdr(file, &data->program_headers[i], static_cast<uint32_t>(i))) return nullptr;

  if (file_size != 0) {
    for (uint64_t i = 0; i < count; i++) {
      const elf_phdr_rec &p = data->program_headers[i];
      if (p.filesz == 0) continue;
      // Written as a subtraction so that offset + filesz cannot wrap. A truncated core is still
      // accepted: the first bad segment gives one warning and ends the loop.
      if (p.offset >= file_size || p.filesz > file_size - p.offset) {
        _zaf_report_error("warning: %pB has a segment extending past end of file", file);
        file->damage_warned = 1;
        break;
      }
    }
  }
  file->start_address = h.entry;
  return _zaf_generic_no_cleanup;
}

// ---- Queries ---------------------------------------------------------------------------------------

namespace {

// Null when the file has no ELF data or no core record; the queries below then answer null or 0.
const elf_core_info *core_info(const zaf_file *file) {
  const elf_file_data *data = zaf_elf_data(file);
  return data ? data->core : nullptr;
}

}  // namespace

const char *zaf_elf32_core_command_line(zaf_file *file) {
  const elf_core_info *core = core_info(file);
  return core ? core->command : nullptr;
}

int zaf_elf32_core_signal(zaf_file *file) {
  const elf_core_info *core = core_info(file);
  return core ? core->signal : 0;
}

int zaf_elf32_core_pid(zaf_file *file) {
  const elf_core_info *core = core_info(file);
  return core ? core->pid : 0;
}

bool zaf_elf32_core_matches_program(zaf_file *core, zaf_file *exec) {
  if (core->target != exec->target) {
    zaf_set_error(ZAF_E_SYSCALL);
    return false;
  }
  // Equal build ids settle the match. Missing or different ones do not rule it out: the program
  // name decides, and a core without a name matches.
  const zaf_build_id *a = core->build_id;
  const zaf_build_id *b = exec->build_id;
  if (a && b && a->size == b->size && memcmp(a->data, b->data, a->size) == 0) return true;
  const elf_core_info *info = core_info(core);
  if (!info || !info->program) return true;
  const char *path = exec->path ? exec->path : "";
  const char *slash = strrchr(path, '/');
  // Only the last path component counts, so "/usr/bin/ls" matches a core whose program is "ls".
  return strcmp(slash ? slash + 1 : path, info->program) == 0;
}

bool zaf_elf32_core_scan_build_id(zaf_file *file, uint64_t image_pos) {
  elf32_ext_ehdr external;
  if (!seek_to(file, image_pos) || !read_exact(file, &external, sizeof external)) {
    if (zaf_last_error() != ZAF_E_SYSCALL) zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  if (!elf32_ident(file, external.ident) || external.ident[EI_VERSION] != EV_CURRENT) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  elf_hdr_rec h;
  zaf_elf32_ehdr_in(file, &external, &h);
  if (h.phentsize != sizeof(elf32_ext_phdr) || h.phnum == 0) return false;
  uint64_t position;
  // Offsets in the embedded headers are relative to the image: for an image at 0x1000 with phoff
  // 52 the table starts at 0x1034.
  if (!_zaf_add_ok(image_pos, h.phoff, &position)) return false;
  for (uint32_t i = 0; i < h.phnum; i++, position += sizeof(elf32_ext_phdr)) {
    if (scan_budget == 0) return false;
    scan_budget--;
    elf32_ext_phdr raw;
    // Each header needs its own seek, because reading notes moves the file position.
    if (!seek_to(file, position) || !read_exact(file, &raw, sizeof raw)) return false;
    elf_phdr_rec p;
    zaf_elf32_phdr_in(file, &raw, &p);
    if (p.type != PT_NOTE || p.filesz == 0) continue;
    uint64_t notes;
    // The result is ignored on purpose: a bad note segment does not stop the scan, and success
    // shows in file->build_id.
    if (_zaf_add_ok(image_pos, p.offset, &notes)) (void)zaf_elf_read_notes_at(file, notes, p.filesz, p.align);
    if (file->build_id) return true;
  }
  return false;
}

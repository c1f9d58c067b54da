// Arbitrary bytes that detect as an ELF object copied, as a copying tool
// would, into a new file of the same vector held in an anonymous memory
// file: every section (but one that the last input byte may name for
// removal, with its groups fixed up) is made in the output with its private
// data, the symbols are installed with theirs, the segment layout copied,
// the contents written, then the header data copied and the output closed.
// Messages are formatted and dropped.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// An output's file is as large as its sections say: inputs claiming more
// file bytes than a few megabytes are left alone (the output is read back).
bool small_enough(const zaf_file *in) {
  uint64_t file_bytes = 0;
  for (const zaf_sect *s = in->sections; s; s = s->next)
    if (s->flags & ZAF_SECT_CONTENTS) file_bytes += s->size;
  return file_bytes <= (uint64_t{4} << 20);
}

// kept receives the installed symbols, which must outlive the output.
bool copy(zaf_file *in, zaf_file *out, uint8_t remove_index, std::vector<zaf_sym *> &kept) {
  out->flags = (out->flags & ~out->target->valid_object_flags) | (in->flags & out->target->valid_object_flags);
  out->flags &= ~ZAF_FILE_RELOCS;
  out->start_address = in->start_address;
  if (!out->target->set_machine(out, zaf_file_arch(in), zaf_file_mach(in))) return false;
  uint32_t n = 0;
  for (zaf_sect *s = in->sections; s; s = s->next, n++)
    if (n == remove_index) {
      s->output_section = &zaf_abs_section;
      (void)zaf_elf_fixup_groups(in, &zaf_abs_section);
    }
  for (zaf_sect *s = in->sections; s; s = s->next) {
    if (s->output_section == &zaf_abs_section) continue;
    zaf_sect *o = zaf_new_section_always_flags(out, s->name, s->flags & ~ZAF_SECT_RELOC);
    if (!o || !zaf_section_assign_size(o, s->size)) return false;
    o->vma = s->vma;
    o->lma = s->lma;
    o->align_power = s->align_power;
    o->entry_size = s->entry_size;
    s->output_section = o;
    s->output_offset = 0;
    if (!in->target->copy_section_private(in, s, out, o)) return false;
  }
  long bytes = in->target->symtab_size(in);
  std::vector<zaf_sym *> symbols;
  if (bytes > 0) {
    symbols.resize(static_cast<size_t>(bytes) / sizeof(zaf_sym *) + 1);
    long count = in->target->read_symbols(in, symbols.data());
    symbols.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  for (zaf_sym *s : symbols) {
    if (s->section && s->section->output_section == &zaf_abs_section && s->section != &zaf_abs_section) continue;
    if (!in->target->copy_symbol_private(in, s, out, s)) return false;
    kept.push_back(s);
  }
  if (!zaf_install_symbols(out, kept.data(), static_cast<uint32_t>(kept.size()))) return false;
  if (!in->target->copy_header_private(in, out)) return false;
  for (zaf_sect *s = in->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_CONTENTS) || s->size == 0 || s->output_section == &zaf_abs_section ||
        (s->flags & ZAF_SECT_GROUP))
      continue;
    unsigned char *contents = nullptr;
    if (!zaf_malloc_and_get_section(in, s, &contents)) continue;
    bool ok = zaf_section_write_contents(out, s->output_section, contents, 0, s->size);
    free(contents);
    if (!ok) return false;
  }
  // Header links are matched against the output's section headers, which
  // exist once the first contents write has laid the output out.
  return in->target->copy_file_private(in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size > 1 << 20) return 0;

  fuzz::input in = {data, size};
  zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, true);
  if (!file) abort();
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT) && file->target->format_flavour == ZAF_FLAVOUR_ELF &&
      small_enough(file)) {
    int fd = memfd_create("copy", 0);
    if (fd < 0) abort();
    // Opened as an output: what is written can be read back (the ARM
    // architecture note is refreshed that way).
    zaf_file *out = zaf_fdopenw("copy.o", file->target->target_name, fd);
    std::vector<zaf_sym *> kept;
    if (out && zaf_declare_format(out, ZAF_FORMAT_OBJECT) && copy(file, out, size ? data[size - 1] : 0xff, kept))
      (void)zaf_close_file(out);
    else if (out)
      (void)zaf_close_without_write(out);
    else
      close(fd);
  }
  (void)zaf_close_without_write(file);
  return 0;
}

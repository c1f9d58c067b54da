// Arbitrary bytes opened as an object and, when they are one of an ELF
// vector, written again as a relocatable object in memory, of the same
// machine and in either byte order: the input's sections (names, flags,
// sizes, addresses, alignments and whatever contents can be read), its
// symbols and its relocations go through the layout and the writer; the
// written file is then recognised and its sections read back.  Messages
// are formatted and dropped.

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/elf/elf-zaf.h"
#include "zaf/libzaf.h"

namespace {

// Sections, symbols and relocations of in, written as out.  An output's
// file is as large as its sections say: inputs claiming more file bytes
// than a few megabytes are left alone.
void write_copy(zaf_file *in, zaf_file *out) {
  uint64_t file_bytes = 0;
  for (zaf_sect *s = in->sections; s; s = s->next)
    if (!(s->flags & ZAF_SECT_ALLOC) || (s->flags & (ZAF_SECT_CONTENTS | ZAF_SECT_LOAD))) file_bytes += s->size;
  if (file_bytes > (uint64_t{4} << 20)) return;
  for (zaf_sect *s = in->sections; s; s = s->next) {
    zaf_sect *n = zaf_new_section_always_flags(out, s->name, s->flags & ~ZAF_SECT_RELOC);
    if (!n || !zaf_section_assign_size(n, s->size)) return;
    n->vma = n->lma = s->vma;
    n->align_power = s->align_power;
    s->output_section = n;
    s->output_offset = 0;
  }
  std::vector<zaf_sym *> symbols;
  long bytes = in->target->symtab_size(in);
  if (bytes > 0) {
    symbols.resize(static_cast<size_t>(bytes) / sizeof(zaf_sym *) + 1);
    long count = in->target->read_symbols(in, symbols.data());
    symbols.resize(count > 0 ? static_cast<size_t>(count) : 0);
  }
  for (zaf_sym *s : symbols)
    if (s->flags & ZAF_SYM_SECTION) s->flags |= ZAF_SYM_SECTION_USED;
  std::vector<zaf_sym *> kept(symbols);
  if (!zaf_install_symbols(out, kept.data(), static_cast<uint32_t>(kept.size()))) return;
  std::vector<std::vector<zaf_reloc_entry *>> relocs;
  for (zaf_sect *s = in->sections; s; s = s->next) {
    long room = in->target->reloc_array_size(in, s);
    if (room <= 0 || symbols.empty()) continue;
    relocs.emplace_back(static_cast<size_t>(room) / sizeof(zaf_reloc_entry *) + 1);
    long count = in->target->read_relocs(in, s, relocs.back().data(), symbols.data());
    if (count <= 0) continue;
    s->output_section->flags |= ZAF_SECT_RELOC;
    s->output_section->use_rela = s->use_rela;
    out->target->set_section_relocs(out, s->output_section, relocs.back().data(), static_cast<unsigned>(count));
  }
  for (zaf_sect *s = in->sections; s; s = s->next) {
    if (!(s->flags & ZAF_SECT_CONTENTS) || s->size == 0 || s->size > (uint64_t{4} << 20)) continue;
    unsigned char *contents = nullptr;
    if (zaf_malloc_and_get_section(in, s, &contents))
      (void)zaf_section_write_contents(out, s->output_section, contents, 0, s->size);
    free(contents);
  }
  if (!zaf_make_readable(out)) return;
  for (zaf_sect *s = out->sections; s; s = s->next) {
    if (s->size > (uint64_t{4} << 20)) continue;
    unsigned char *contents = nullptr;
    if (zaf_malloc_and_get_section(out, s, &contents)) free(contents);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();

  fuzz::input in = {data, size};
  zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, true);
  if (!file) abort();
  if (zaf_identify_format(file, ZAF_FORMAT_OBJECT) && file->target->format_flavour == ZAF_FLAVOUR_ELF) {
    zaf_file *out = zaf_create("out.o", file);
    // Inputs of odd size are written in the other byte order.
    const zaf_target_ops *other = file->target->other_byte_order;
    bool made = out && (!(size & 1) || !other || zaf_find_target(other->target_name, out)) &&
                zaf_make_writable(out) && zaf_declare_format(out, ZAF_FORMAT_OBJECT) &&
                out->target->set_machine(out, zaf_file_arch(file), zaf_file_mach(file));
    if (made) write_copy(file, out);
    if (out) (void)zaf_close_without_write(out);
  }
  (void)zaf_close_without_write(file);
  return 0;
}

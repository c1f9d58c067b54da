// Reads the relocations of every section of an arbitrary ELF object as a
// link does, and walks them with a relocation cookie.  Byte 0: bit 0 keep
// what is read, bit 1 a bad symbol table, bit 2 a cache limit of 0 (else
// none), bit 3 sections with an odd index discarded, bit 4 every other
// section's kept copy set, bit 5 caller buffers.  The rest is the file.
// Globals get link-table entries defined in the file's sections (every
// third undefined, every fifth in a section of another file).
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "callback_file.h"
#include "quiet_messages.h"
#include "zaf/elf/link/elflink.h"

namespace {

void ignore_message(const char *, ...) {}

const zaf_link_callbacks callbacks = [] {
  zaf_link_callbacks c{};
  c.error_message = ignore_message;
  c.info_message = ignore_message;
  c.map_message = ignore_message;
  return c;
}();

bool started = [] {
  fuzz::start_quietly();
  zaf_set_program_name("fuzz_elf_relocs");
  return true;
}();

struct file_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || !started) return 0;
  const uint8_t how = data[0];
  fuzz::input in = {data + 1, size - 1};
  std::unique_ptr<zaf_file, file_closer> file(fuzz::open_input_file("input", nullptr, &in, true));
  if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return 0;
  if (file->target->format_flavour != ZAF_FLAVOUR_ELF) return 0;
  zaf_sect other{};  // a section of another file
  std::vector<zaf_sect *> sections;
  for (zaf_sect *s = file->sections; s; s = s->next) sections.push_back(s);
  for (size_t i = 0; i < sections.size(); i++) {
    if ((how & 8) && (i & 1)) sections[i]->output_section = &zaf_abs_section;
    if ((how & 16) && (i & 1) == 0) sections[i]->kept_section = sections[i];
  }

  elf_file_data *elf = zaf_elf_data(file.get());
  elf->bad_symtab = how & 2;
  const elf_class_ops *ops = zaf_elf_backend(file.get())->class_ops;
  const uint64_t symbols =
      ops->sym_size && elf->symtab_header.size <= size ? elf->symtab_header.size / ops->sym_size : 0;
  const uint64_t first = elf->bad_symtab ? 0 : std::min<uint64_t>(elf->symtab_header.info, symbols);
  std::vector<elf_link_sym> entries(symbols - first);
  std::vector<elf_link_sym *> slots(symbols - first);
  for (size_t i = 0; i < entries.size(); i++) {
    elf_link_kind(&entries[i]) = i % 3 == 2 ? ZAF_LINK_ENTRY_UNDEFINED : ZAF_LINK_ENTRY_DEFINED;
    entries[i].u.def.section = i % 5 == 4 || sections.empty() ? &other : sections[i % sections.size()];
    slots[i] = &entries[i];
  }
  elf->symbol_hashes = slots.empty() ? nullptr : slots.data();

  zaf_link_params params{};
  params.callbacks = &callbacks;
  params.keep_memory = 1;
  params.cache_limit = (how & 4) ? 0 : -1;
  params.first_input = file.get();
  file->link_next = nullptr;
  const bool keep = how & 1;

  for (zaf_sect *s : sections) {
    if (how & 32) {
      // Caller buffers: the section's count of records, and raw room.
      std::vector<elf_rel_rec> internal(s->reloc_count <= size ? s->reloc_count * ops->relocs_per_ext_reloc : 0);
      const elf_sect_data *sd = zaf_elf_section_data(s);
      uint64_t raw = 0;
      for (const elf_shdr_rec *h : {sd->rel_header.hdr, sd->rela_header.hdr})
        if (h && h->size > raw) raw = h->size;
      std::vector<unsigned char> external(raw <= size ? raw : 0);
      if (s->reloc_count <= size && raw <= size)
        (void)zaf_elf_link_read_section_relocs(file.get(), s, external.empty() ? nullptr : external.data(),
                                               internal.data(), false);
    }
    elf_reloc_cookie cookie{};
    if (!elf_reloc_cookie_init(&cookie, &params, s, keep)) continue;
    for (const elf_rel_rec *r = cookie.begin; r && r < cookie.end; r++) {
      (void)elf_reloc_symbol_deleted(r->offset, &cookie);
      (void)elf_reloc_symbol_deleted(r->offset + 1, &cookie);
      const uint64_t index = r->info >> cookie.sym_shift;
      (void)elf_reloc_symbol_discarded_section(&cookie, index, (how & 8) != 0);
    }
    elf_reloc_cookie_release(&cookie, s);
  }
  elf->symbol_hashes = nullptr;
  return 0;
}

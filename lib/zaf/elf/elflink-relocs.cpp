// Relocations in ELF links: reading them (with symbol-index checks and a
// per-section cache), the relocation cookie, the link's memory accounting,
// appending input relocations to the output, the read-only dynamic
// relocation check and the per-section dynamic relocation sections.
#include <cstring>

#include "zaf/elf/elflink.h"
#include "zaf/libzaf.h"

namespace {

// Answers the relocation services of an ELF link without reading or writing a relocation.
// Operations that report success go through one helper, which sets ZAF_E_INVALID_OPERATION and
// returns false, so a caller sees a failure with its reason. Lookups return null and the yes/no
// queries a fixed answer, both without touching the error, and the release and append calls leave
// their arguments alone.
bool refuse() {
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

}  // namespace

bool zaf_elf_link_keep_memory(zaf_link_params *) { return false; }

elf_rel_rec *zaf_elf_link_read_relocs(zaf_file *, zaf_link_params *, zaf_sect *, void *, elf_rel_rec *, bool) {
  // The helper's false cannot stand for a pointer, so it is dropped: the call is made for the
  // error it sets, and null reports the failure.
  refuse();
  return nullptr;
}

elf_rel_rec *zaf_elf_link_read_section_relocs(zaf_file *file, zaf_sect *section, void *external,
                                              elf_rel_rec *internal, bool keep) {
  // Passes null link parameters, so the reader must not rely on having any.
  return zaf_elf_link_read_relocs(file, nullptr, section, external, internal, keep);
}

bool elf_link_read_reloc_header(zaf_file *, zaf_sect *, elf_shdr_rec *, void **, uint64_t *, elf_rel_rec *) {
  return refuse();
}

bool elf_reloc_cookie_init_file(elf_reloc_cookie *, zaf_link_params *, zaf_file *, bool) { return refuse(); }
bool elf_reloc_cookie_init_section(elf_reloc_cookie *, zaf_link_params *, zaf_file *, zaf_sect *, bool) {
  return refuse();
}
bool elf_reloc_cookie_init(elf_reloc_cookie *, zaf_link_params *, zaf_sect *, bool) { return refuse(); }
void elf_reloc_cookie_release(elf_reloc_cookie *, zaf_sect *) {}

bool elf_reloc_symbol_deleted(uint64_t, void *) { return false; }
zaf_sect *elf_reloc_symbol_discarded_section(elf_reloc_cookie *, uint64_t, bool) { return nullptr; }

bool _zaf_elf_append_output_relocs(zaf_file *, zaf_sect *, elf_shdr_rec *, elf_rel_rec *, elf_link_sym **) {
  return refuse();
}

bool elf_link_check_readonly_dynrelocs(zaf_link_sym *, void *) { return true; }

// Null comes back with the error unchanged, so a caller must not take a reason from the last error
// set.
const char *zaf_elf_dyn_reloc_section_name(zaf_file *, const char *, bool) { return nullptr; }
zaf_sect *zaf_elf_find_dyn_reloc_section(zaf_file *, zaf_sect *, bool) { return nullptr; }
zaf_sect *zaf_elf_make_dyn_reloc_section(zaf_sect *, zaf_file *, uint32_t, zaf_file *, bool) { return nullptr; }

void zaf_elf_append_rela(zaf_file *, zaf_sect *, const elf_rel_rec *) {}
void zaf_elf_append_rel(zaf_file *, zaf_sect *, const elf_rel_rec *) {}

uint32_t _zaf_elf_got_entry_bytes(zaf_file *) { return 0; }

// The generic ELF32 formats "elf32-little" and "elf32-big": any machine,
// with the generic backend table.  A processor's own vectors rank before
// them in format detection.
#include "zaf/elf/elf32-target.h"

namespace {

constinit const elf_backend_ops generic_backend = zaf_elf32_backend_defaults;

}  // namespace

constinit const zaf_target_ops zaf_elf32_little_vec =
    zaf_elf32_vector("elf32-little", ZAF_ORDER_LITTLE, 2, &zaf_elf32_big_vec, &generic_backend);
constinit const zaf_target_ops zaf_elf32_big_vec =
    zaf_elf32_vector("elf32-big", ZAF_ORDER_BIG, 2, &zaf_elf32_little_vec, &generic_backend);

// ---- Linking generic ELF inputs -------------------------------------------------------

void zaf_elf_generic_reloc_check(zaf_file *, zaf_sect *, void *) {}

bool zaf_elf_generic_add_symbols(zaf_file *file, zaf_link_params *params) {
  return _zaf_generic_link_add_syms(file, params);
}

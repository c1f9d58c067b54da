// The generic ELF32 formats "elf32-little" and "elf32-big": any machine,
// with the generic backend table.  A processor's own vectors rank before
// them in format detection.
#include "zaf/elf/elf32-target.h"
#include "zaf/elf/link/elflink.h"

namespace {

constinit const elf_backend_ops generic_backend = zaf_elf32_backend_defaults;

constexpr zaf_target_ops generic_vector(const char *name, zaf_byte_order order, const zaf_target_ops *other) {
  zaf_target_ops v = zaf_elf32_vector(name, order, 2, other, &generic_backend);
  v.add_link_symbols = zaf_elf_generic_add_symbols;
  return v;
}

}  // namespace

constinit const zaf_target_ops zaf_elf32_little_vec =
    generic_vector("elf32-little", ZAF_ORDER_LITTLE, &zaf_elf32_big_vec);
constinit const zaf_target_ops zaf_elf32_big_vec = generic_vector("elf32-big", ZAF_ORDER_BIG, &zaf_elf32_little_vec);

// ---- Linking generic ELF inputs -------------------------------------------------------

void zaf_elf_generic_reloc_check(zaf_file *file, zaf_sect *section, void *failed) {
  if (!(section->flags & ZAF_SECT_RELOC)) return;
  // A generic vector knows no relocation of any machine: it cannot link them.
  _zaf_report_error("%pB: relocations in generic ELF (EM: %d)", file,
                    static_cast<int>(zaf_elf_data(file)->header.machine));
  zaf_set_error(ZAF_E_WRONG_FORMAT);
  *static_cast<bool *>(failed) = true;
}

bool zaf_elf_generic_add_symbols(zaf_file *file, zaf_link_params *params) {
  bool failed = false;
  zaf_map_over_sections(file, zaf_elf_generic_reloc_check, &failed);
  if (failed) return false;
  return elf_link_add_object_symbols(file, params);
}

// Writing the link table's entries to the output of a final link.
#include "zaf/elf/elflink.h"

bool elf_link_output_extsym(zaf_link_sym *entry, void *data) {
  (void)entry;
  auto *walk = static_cast<elf_outext_walk *>(data);
  (void)walk;
  return true;
}

// ELF object attributes.  Attribute sections are not interpreted yet: every
// file reads as one without attributes.
#include "zaf/elf/elf-zaf.h"

void _zaf_elf_parse_attributes(zaf_file *, zaf_sect *) {}

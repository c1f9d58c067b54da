// ELF notes.  No note is interpreted yet: every note section reads as one
// that holds nothing of interest.
#include "zaf/elf/elf-zaf.h"

bool zaf_elf_parse_notes(zaf_file *, const unsigned char *, uint64_t, uint64_t, uint64_t) { return true; }

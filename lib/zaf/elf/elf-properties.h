// Program properties: the typed values of ".note.gnu.property" notes, read
// into a sorted per-file list, merged over the inputs of a link into one
// output note, and re-encoded for an output of the other ELF class.
#pragma once

#include <cstdint>

#include "zaf/elf/elf-zaf.h"

// One property of a file's list (in the file's arena), sorted by type.
struct elf_property_node {
  elf_property_node *next;
  uint32_t pr_type;
  uint32_t pr_datasz;
  uint64_t value;
  uint32_t kind;  // ELF_PROPERTY_*
};
static_assert(sizeof(elf_property_node) == 32);

// elf_property_node.kind
enum : uint32_t {
  ELF_PROPERTY_UNSET = 0,
  ELF_PROPERTY_REMOVE = 3,
  ELF_PROPERTY_NUMBER = 4,
};

// Property types.
inline constexpr uint32_t GNU_PROPERTY_STACK_SIZE = 1;
inline constexpr uint32_t GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2;
inline constexpr uint32_t GNU_PROPERTY_MEMORY_SEAL = 3;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_LO = 0xb0000000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_AND_HI = 0xb0007fff;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_LO = 0xb0008000;
inline constexpr uint32_t GNU_PROPERTY_UINT32_OR_HI = 0xb000ffff;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED = GNU_PROPERTY_UINT32_OR_LO;
inline constexpr uint32_t GNU_PROPERTY_1_NEEDED_INDIRECT_EXTERN_ACCESS = 1;
inline constexpr uint32_t GNU_PROPERTY_LOPROC = 0xc0000000;
inline constexpr uint32_t GNU_PROPERTY_HIPROC = 0xdfffffff;
inline constexpr uint32_t NT_GNU_PROPERTY_TYPE_0 = 5;

// elf_file_data.link_flags set while properties are read.
enum : uint8_t {
  ELF_LINK_NO_COPY_ON_PROTECTED = 0x1,
  ELF_LINK_INDIRECT_EXTERN_ACCESS = 0x2,
};

// The node of a type in the file's list, inserted zeroed when missing; its
// data size is raised to size.
elf_property_node *_zaf_elf_get_property(zaf_file *file, uint32_t type, uint32_t size);
// Merges one property of other into first's a (either may be null); true
// when a changed, or, with a missing, when b is to be added.
bool elf_merge_gnu_properties(zaf_link_params *params, zaf_file *first, zaf_file *other, elf_property_node *a,
                              elf_property_node *b);
// Writes the note of a list into buffer (size bytes) with the alignment.
void elf_write_gnu_properties(zaf_link_params *params, zaf_file *file, unsigned char *buffer,
                              elf_property_node *list, uint64_t size, uint32_t alignment);
// Merges the properties of every input of a link into one note; the input
// that holds it, or null.
zaf_file *zaf_elf_link_prepare_properties(zaf_link_params *params);
// Bytes of the input's property note in the output's class, and that note
// written into *buffer (replaced by a larger heap block when needed).
uint64_t zaf_elf_convert_property_note_size(zaf_file *input, zaf_file *output);
bool zaf_elf_convert_property_note(zaf_file *input, zaf_sect *input_section, zaf_file *output,
                                   unsigned char **buffer, uint64_t *size);

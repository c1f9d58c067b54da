// Program headers as read: the sections a core file's segments become, the
// program headers handed to callers, addresses turned into file offsets and
// the names of segment types.
#pragma once

#include <cstdint>

#include "zaf/elf/elf-zaf.h"

inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_SHLIB = 5;
inline constexpr uint32_t PT_PHDR = 6;
inline constexpr uint32_t PT_GNU_EH_FRAME = 0x6474e550;
inline constexpr uint32_t PT_GNU_STACK = 0x6474e551;
inline constexpr uint32_t PT_GNU_RELRO = 0x6474e552;
inline constexpr uint32_t PT_GNU_PROPERTY = 0x6474e553;
inline constexpr uint32_t PT_GNU_SFRAME = 0x6474e554;
inline constexpr uint32_t PF_X = 1;
inline constexpr uint32_t PF_W = 2;
inline constexpr uint32_t PF_R = 4;

// The section(s) of one program header (the index numbers their names);
// a PT_NOTE segment's notes are parsed too.
[[nodiscard]] bool zaf_elf_section_from_phdr(zaf_file *file, elf_phdr_rec *header, uint32_t index);
// Bounds the note bytes that the sections of a core file's PT_NOTE headers
// may read from now on; set as the recognition of a core file
// starts.
void zaf_elf_reset_note_budget(uint64_t bytes);
// The default section_from_phdr hook: "<prefix><index>", or the file part
// "<prefix><index>a" and the memory-only rest "<prefix><index>b".
[[nodiscard]] bool zaf_elf_make_segment_section(zaf_file *file, elf_phdr_rec *header, uint32_t index,
                                                const char *prefix);

// Bytes of the file's program headers as held (count × sizeof(elf_phdr_rec))
// and a copy of them (the count); ZAF_E_WRONG_FORMAT and -1 for a file that
// is not ELF.
[[nodiscard]] long zaf_elf_phdrs_size(zaf_file *file);
int zaf_elf_get_phdrs(zaf_file *file, void *buffer);

// The file offset of size bytes at address, through the first PT_LOAD that
// holds them; the bytes left in that segment from address go to *room.
// ZAF_E_INVALID_OPERATION, *room 0 and -1 when none does.
[[nodiscard]] int64_t zaf_elf_vma_to_file_offset(const elf_phdr_rec *headers, uint64_t count, uint64_t address,
                                                 uint64_t size, uint64_t *room);

// "LOAD", "NOTE" and so on; null for a type without a name.
[[nodiscard]] const char *zaf_elf_segment_type_name(uint64_t type);

// Stabs sections in links: one merged .stabstr for the output, string
// indexes rewritten into it, one header entry, repeated header-file blocks
// replaced by N_EXCL references, the stabs of discarded functions and
// variables removed, and offsets into .stab mapped through the removals.
#pragma once

#include <cstdint>

#include "zaf/zaf.h"

// The stabs state of one link; zeroed before the first input.
struct zaf_stab_info {
  zaf_strtab *strings;  // the merged string table; null until the first input
  zaf_strhash includes;  // header-file blocks met so far -> zaf_stab_include
  zaf_sect *stabstr;    // the output .stabstr, linker-made
};

// A header-file block met in the link.  Its key is the header file's name
// and the block's contents (the strings of its own level, type-reference
// file numbers left out), so that one lookup finds a block of that name
// with the same contents: "<name length>:<name><contents>".
struct zaf_stab_include : zaf_strhash_entry {
  bool seen;  // a block with this key was met before
};

// A rewrite of one entry's type and value (N_BINCL or N_EXCL).
struct zaf_stab_excl {
  zaf_stab_excl *next;
  uint64_t offset;
  int64_t value;
  uint32_t type;
};

inline constexpr uint64_t ZAF_STAB_REMOVED = UINT64_MAX;

// Per input .stab section, in its file's memory.
struct zaf_stab_sect_info {
  zaf_stab_excl *excls;
  uint64_t *cumulative_skips;  // per entry: bytes removed before it; null when none was
  uint64_t count;              // entries of the raw section
  uint64_t *string_indexes;    // per entry: index in the merged table, or ZAF_STAB_REMOVED
};

[[nodiscard]] bool _zaf_stabs_merge_into_link(zaf_file *file, zaf_stab_info *info, zaf_sect *stab,
                                              zaf_sect *stabstr, void **section_info, uint64_t *string_offset);
[[nodiscard]] bool _zaf_stabs_drop_removed_functions(zaf_file *file, zaf_sect *stab, void *section_info,
                                                     bool (*deleted)(uint64_t offset, void *cookie),
                                                     void *cookie);
[[nodiscard]] bool _zaf_stabs_write_section(zaf_file *output, zaf_stab_info *info, zaf_sect *stab,
                                            void **section_info, unsigned char *contents);
[[nodiscard]] bool _zaf_stabs_write_strings(zaf_file *output, zaf_stab_info *info);
// The offset in the output of an offset into a .stab section; -1 for a
// removed entry.
[[nodiscard]] uint64_t _zaf_stabs_map_offset(zaf_sect *stab, void *section_info, uint64_t offset);
zaf_strhash_entry *_zaf_stab_include_new(zaf_strhash_entry *entry, zaf_strhash *table, const char *key);

// Merging of SEC_MERGE-style sections in links: the input sections of equal
// properties that go to one output section form a chain whose entries
// (constants, or strings of fixed-size characters) are pooled, duplicates
// dropped and string tails folded into longer strings; the chain is written
// once, as the contents of its first section, and offsets into any of its
// sections are mapped to that section.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zaf/zaf.h"

struct zaf_merge_entry;
struct zaf_merge_table;
struct zaf_merge_sect_info;

// A chain of sections merged together (in the file's memory).  The caller
// keeps the head of the list of chains.
struct zaf_merge_chain {
  zaf_merge_chain *next;
  zaf_merge_sect_info *first;
  zaf_merge_sect_info *last;
  zaf_merge_table *table;
  bool access_beyond_end;  // a lookup went past the end of one of its sections
};

// Registers a mergeable section with the chain of its kind (made when there
// is none); *record_slot gets its record, or null when the section is left
// alone.  False when memory is short.
[[nodiscard]] bool _zaf_add_merge_section(zaf_file *file, zaf_merge_chain **chains, zaf_sect *section,
                                          void **record_slot);
// Merges every chain.  A section that leaves merging has its record slot
// cleared and is passed to remove_hook when given.
[[nodiscard]] bool _zaf_merge_registered_sections(zaf_file *file, zaf_link_params *params, zaf_merge_chain **chains,
                                                  void (*remove_hook)(zaf_file *file, zaf_sect *section));
// Whether a lookup into a section of the chains went past its end (and was
// reported): the link that made them has failed.
bool _zaf_merge_access_failed(const zaf_merge_chain *chains);
// Writes a chain's merged contents for its first section; true and idle for
// the other sections of a chain.
[[nodiscard]] bool _zaf_write_merged_section(zaf_file *output, zaf_sect *section, void *record);
// Maps an offset into a merged section to the offset of its entry in the
// chain's first section, which *section becomes.
[[nodiscard]] uint64_t _zaf_merged_offset_lookup(zaf_file *output, zaf_sect **section, void *record,
                                                 uint64_t offset);
void _zaf_merge_info_release(zaf_merge_chain *chains);

// Tests replace the hash of an entry's bytes (null: the library's own).
using zaf_merge_hash_fn = uint32_t (*)(const void *bytes, size_t length);
void _zaf_merge_set_hash(zaf_merge_hash_fn hash);

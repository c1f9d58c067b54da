// A link backend for tests: the plain ARM vectors and backend table with
// the ELF link table, the ELF final link (after the segment map of a
// loadable output) unless generic_writer is set (then the generic writer),
// generic link hooks, dynamic sections made of the
// generic GOT, PLT and copy sections, sized with an empty PLT and the
// standard dynamic tags, and a relocate_section that applies R_ARM_ABS32,
// R_ARM_REL32, R_ARM_PREL31, R_ARM_CALL and R_ARM_JUMP24 (it makes no
// dynamic relocation).  Inputs and outputs are opened as
// the ARM vectors and then switched over with use_test_backend.  A second
// pair names machine 0xa77 and takes ARM (40) as its alternate machine.
#pragma once

#include "zaf/libzaf.h"

namespace test_backend {

extern const zaf_target_ops little_vec;
extern const zaf_target_ops big_vec;
extern const zaf_target_ops alt_little_vec;
extern const zaf_target_ops alt_big_vec;

inline constexpr uint32_t alt_machine = 0xa77;
// What the test hooks of compact exception-frame tables answer.
inline constexpr uint8_t compact_eh_encoding_byte = 0x5c;
inline constexpr uint32_t cant_unwind_word = 0x15c0ffee;

// R_ARM_RELATIVE records that the dynamic sizing puts in .rel.dyn (made
// when asked) and .rel.plt, and words for .relr.dyn (made when the link
// packs relative relocations), filled when the relative relocations are
// finished: an even address, then odd bitmaps.  All 0 (none) unless a test
// sets them before a link.
struct relative_records {
  uint32_t rel_dyn = 0;
  uint32_t rel_plt = 0;
  uint32_t relr_words = 0;
};
extern relative_records relative_request;

// Whether link_output runs the generic writer instead of the ELF final link.
extern bool generic_writer;

// Moves an ARM file (an output, an object or an archive) of the plain
// vectors to the test vector of its byte order, or of the alternate pair
// when alternate.  True when the file was moved; other files stay.
bool use_test_backend(zaf_file *file, bool alternate = false);

}  // namespace test_backend

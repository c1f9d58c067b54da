// A link backend for tests: the plain ARM vectors and backend table with
// the ELF link table, generic link hooks, and dynamic sections made of the
// generic GOT, PLT and copy sections, sized with an empty PLT and the
// standard dynamic tags.  Inputs and outputs are opened as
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

// Moves an ARM file (an output, an object or an archive) of the plain
// vectors to the test vector of its byte order, or of the alternate pair
// when alternate.  True when the file was moved; other files stay.
bool use_test_backend(zaf_file *file, bool alternate = false);

}  // namespace test_backend

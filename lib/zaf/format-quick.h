// The checks detection makes on a file's first bytes before it runs a
// vector's recogniser: each tells, for one recogniser, whether it would
// refuse the file from those bytes alone.
#pragma once

#include "zaf/libzaf.h"

// How many of a file's first bytes detection reads for these checks.
inline constexpr size_t zaf_detect_prefix_size = 64;

// A check: true after doing what the recogniser's refusal does (the error,
// the bits it clears, for the vector in file->target), with the position
// the recogniser would leave the file at; false, changing nothing, when
// only the recogniser itself can tell.  prefix holds the first
// zaf_detect_prefix_size bytes.
using zaf_prefix_refusal_fn = bool (*)(zaf_file *file, const unsigned char *prefix, uint64_t *position);

// The checks of _zaf_archive_recognise and zaf_elf32_recognize_object.
bool _zaf_archive_prefix_refused(zaf_file *file, const unsigned char *prefix, uint64_t *position);
bool zaf_elf32_object_prefix_refused(zaf_file *file, const unsigned char *prefix, uint64_t *position);

// Whether detection passes over the vectors whose recognisers refuse the
// file from its first bytes (true) or runs every one; tests compare both.
extern bool _zaf_detect_quick_refusals;

// While a detection of file runs, what reading its archive symbol map gave
// each vector is kept, so that the others need not read it again (see
// _zaf_archive_read_symbol_map).  begin returns what end puts back: the
// keeping of an enclosing detection.
struct zaf_archive_memo_scope {
  const zaf_file *file;  // the file under detection
  void *kept;            // what was kept for it, made on first use
};
zaf_archive_memo_scope _zaf_archive_memo_begin(const zaf_file *file);
void _zaf_archive_memo_end(zaf_archive_memo_scope previous);

// Bounded LEB128 reads over arbitrary bytes: every number of the input is
// read in turn, signed or unsigned by the first byte, and the cursor must
// stay inside the input and agree with the count of the unbounded form.
#include <cstdint>
#include <cstdlib>

#include "zaf/zaf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool is_signed = data[0] & 1;
  const unsigned char *cursor = data + 1;
  const unsigned char *end = data + size;
  while (cursor < end) {
    const unsigned char *start = cursor;
    uint64_t value = zaf_read_leb128_bounded(nullptr, &cursor, is_signed, end);
    if (cursor <= start || cursor > end) abort();
    unsigned count;
    uint64_t again = is_signed ? static_cast<uint64_t>(zaf_read_sleb128(start, end, &count))
                               : zaf_read_uleb128(start, end, &count);
    if (again != value || start + count != cursor) abort();
  }
  return 0;
}

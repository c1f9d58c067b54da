// The strings scanner on arbitrary bytes.  The first two bytes choose the
// settings (encoding or UTF-8 mode, minimum length, whitespace, name and
// offset prefixes, separator, read size); the rest is scanned three times:
// from memory in one piece, split between bytes in memory and a stream read
// in small blocks, and read in small pieces from memory; and once more with
// the scalar byte classifier in place of the host's.  All must print the
// same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/strings/strings-tool.h"

namespace {

enum class source { memory, stream, pieces };

bool read_piece(void *context, uint64_t offset, unsigned char *buffer, size_t n) {
  memcpy(buffer, static_cast<const uint8_t *>(context) + offset, n);
  return true;
}

// Scans and returns what was printed (heap text of `size` bytes).
char *scan(const uint8_t *data, size_t size, size_t split, source how, size_t *out_size) {
  char *text = nullptr;
  FILE *out = open_memstream(&text, out_size);
  if (!out) abort();
  if (how == source::memory) {
    strings_scan_and_print("in", nullptr, 0, size, data, out);
  } else if (how == source::pieces) {
    if (!strings_scan_pieces("in", 0, size, read_piece, const_cast<uint8_t *>(data), out)) abort();
  } else {
    // fmemopen has no descriptor, so the scanner reads it through stdio.
    static const uint8_t empty[1] = {0};
    size_t rest = size - split;
    FILE *in = fmemopen(const_cast<uint8_t *>(rest ? data + split : empty), rest ? rest : 1, "r");
    if (!in) abort();
    if (!rest) fgetc(in);
    strings_scan_and_print("in", in, 0, split, split ? data : nullptr, out);
    fclose(in);
  }
  fclose(out);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint8_t a = data[0], b = data[1];
  data += 2;
  size -= 2;

  strings_settings s;
  s.unicode_mode = static_cast<strings_unicode_mode>(a % 6);
  s.encoding = "sSblBL"[(a / 6) % 6];
  if (s.unicode_mode != STRINGS_UNICODE_DEFAULT) s.encoding = 'S';
  s.char_size = strchr("bl", s.encoding) ? 2 : strchr("BL", s.encoding) ? 4 : 1;
  s.include_all_whitespace = a & 0x80;
  s.min_length = 1 + (b & 7);
  s.print_file_name = b & 8;
  s.print_offset = b & 0x30;
  s.offset_radix = (b & 0x30) == 0x10 ? 8 : (b & 0x30) == 0x20 ? 10 : 16;
  s.output_separator = b & 0x40 ? "" : nullptr;
  strings_opts = s;
  strings_read_size = 1 + (b >> 7) * 2 + size % 5;

  size_t whole_size = 0, split_size = 0, pieces_size = 0;
  char *whole = scan(data, size, 0, source::memory, &whole_size);
  char *split = scan(data, size, size / 3, source::stream, &split_size);
  char *pieces = scan(data, size, 0, source::pieces, &pieces_size);
  if (whole_size != split_size || memcmp(whole, split, whole_size) != 0) abort();
  if (whole_size != pieces_size || memcmp(whole, pieces, whole_size) != 0) abort();
  // The scalar classifier prints the same as the host's.
  size_t scalar_size = 0;
  strings_classifier_in_use = &strings_scalar_classifier;
  char *scalar = scan(data, size, size / 3, source::stream, &scalar_size);
  strings_classifier_in_use = nullptr;
  if (whole_size != scalar_size || memcmp(whole, scalar, whole_size) != 0) abort();
  free(scalar);
  free(whole);
  free(split);
  free(pieces);
  return 0;
}

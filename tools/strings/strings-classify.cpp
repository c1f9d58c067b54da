// Classifying the bytes of a block against a set of byte values, one bit per
// byte, for the scanner of strings.  The scalar classifier is the reference;
// on x86-64 hosts whose processor has AVX2 a classifier that looks at 32
// bytes at a time is chosen when the program first asks.  Both give the same
// bits for every set and every input.
#include <cstring>

#include "tools/strings/strings-tool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define STRINGS_HAVE_AVX2 1
#endif

namespace {

void classify_scalar(const strings_byte_set &set, const unsigned char *bytes, size_t n, uint64_t *bits) {
  size_t whole = n / 64;
  for (size_t w = 0; w < whole; w++) {
    const unsigned char *p = bytes + 64 * w;
    uint64_t word = 0;
    for (unsigned k = 0; k < 64; k++) word |= static_cast<uint64_t>(set.accept[p[k]]) << k;
    bits[w] = word;
  }
  size_t rest = n % 64;
  if (rest) {
    const unsigned char *p = bytes + 64 * whole;
    uint64_t word = 0;
    for (unsigned k = 0; k < rest; k++) word |= static_cast<uint64_t>(set.accept[p[k]]) << k;
    bits[whole] = word;
  }
}

#ifdef STRINGS_HAVE_AVX2

// Bit (high & 7) of the entry for the low four bits, taken from the table
// of the byte's half (high 0-7 or 8-15), tells whether a byte is in the set.
__attribute__((target("avx2"))) inline uint32_t classify_32(const __m256i low_table, const __m256i high_table,
                                                            const __m256i bit_table, const unsigned char *p) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  __m256i low = _mm256_and_si256(v, nibble);
  __m256i high = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
  // The byte's own top bit picks the table of its half.
  __m256i row = _mm256_blendv_epi8(_mm256_shuffle_epi8(low_table, low), _mm256_shuffle_epi8(high_table, low), v);
  __m256i bit = _mm256_shuffle_epi8(bit_table, high);
  __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(row, bit), bit);
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

__attribute__((target("avx2"))) void classify_avx2(const strings_byte_set &set, const unsigned char *bytes, size_t n,
                                                   uint64_t *bits) {
  const __m256i low_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(set.low_half)));
  const __m256i high_table =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(set.high_half)));
  const __m256i bit_table = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8,
                                             16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  size_t whole = n / 64;
  for (size_t w = 0; w < whole; w++) {
    const unsigned char *p = bytes + 64 * w;
    uint64_t lo = classify_32(low_table, high_table, bit_table, p);
    uint64_t hi = classify_32(low_table, high_table, bit_table, p + 32);
    bits[w] = lo | hi << 32;
  }
  size_t rest = n % 64;
  if (rest) {
    // The last bytes go through a copy so that no load passes the end.
    alignas(32) unsigned char tail[64] = {};
    memcpy(tail, bytes + 64 * whole, rest);
    uint64_t lo = classify_32(low_table, high_table, bit_table, tail);
    uint64_t hi = classify_32(low_table, high_table, bit_table, tail + 32);
    bits[whole] = (lo | hi << 32) & ((uint64_t{1} << rest) - 1);
  }
}

const strings_classifier avx2_classifier = {"avx2", classify_avx2};

#endif

// The fastest classifier of this host, once it has been asked for.
const strings_classifier *best_classifier() {
#ifdef STRINGS_HAVE_AVX2
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return &avx2_classifier;
#endif
  return &strings_scalar_classifier;
}

}  // namespace

const strings_classifier strings_scalar_classifier = {"scalar", classify_scalar};

const strings_classifier *strings_classifier_in_use = nullptr;

const strings_classifier *strings_host_classifier() {
  static const strings_classifier *const best = best_classifier();
  return best;
}

void strings_byte_set_init(strings_byte_set *set, const bool accept[256]) {
  memset(set, 0, sizeof *set);
  for (unsigned c = 0; c < 256; c++) {
    if (!accept[c]) continue;
    set->accept[c] = true;
    uint8_t bit = static_cast<uint8_t>(1u << ((c >> 4) & 7));
    if (c < 128)
      set->low_half[c & 15] |= bit;
    else
      set->high_half[c & 15] |= bit;
  }
}

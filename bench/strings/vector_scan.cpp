// The floor of a vectorised strings scanner: read large blocks, classify 32
// bytes at a time (tab or 32-126) into a bit mask, find the runs from the
// masks' bits and write every run of 4 or more such bytes followed by a
// newline, exactly as bench_strings_minimal_scan prints them.  The classifier
// uses AVX2 when the processor has it and a portable loop otherwise, chosen
// at run time (the one used is named on standard error with -v).
//
// usage: bench_strings_vector_scan [-v] FILE   (output on standard output)
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

uint32_t classify_portable(const unsigned char *p) {
  uint32_t m = 0;
  for (unsigned k = 0; k < 32; k++) {
    unsigned char c = p[k];
    m |= static_cast<uint32_t>(c == '\t' || (c >= 32 && c <= 126)) << k;
  }
  return m;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) uint32_t classify_avx2(const unsigned char *p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
  // 32-126 as signed bytes: greater than 31 and less than 127.
  __m256i printable =
      _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8(31)), _mm256_cmpgt_epi8(_mm256_set1_epi8(127), v));
  __m256i tab = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t'));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(printable, tab)));
}
#endif

uint32_t (*classify)(const unsigned char *) = classify_portable;

std::string carry;  // the bytes of a run that began in an earlier block
bool in_run = false;

void emit(const unsigned char *p, size_t n) {
  if (!carry.empty()) {
    carry.append(reinterpret_cast<const char *>(p), n);
    if (carry.size() >= 4) {
      fwrite(carry.data(), 1, carry.size(), stdout);
      putchar('\n');
    }
    carry.clear();
  } else if (n >= 4) {
    fwrite(p, 1, n, stdout);
    putchar('\n');
  }
}

void scan_block(const unsigned char *block, size_t n) {
  size_t start = 0;  // of the current run within the block
  for (size_t pos = 0; pos < n; pos += 32) {
    size_t valid = n - pos < 32 ? n - pos : 32;
    uint32_t m;
    if (valid == 32) {
      m = classify(block + pos);
    } else {
      unsigned char tail[32] = {};
      memcpy(tail, block + pos, valid);
      m = classify_portable(tail);
    }
    size_t k = 0;
    while (k < valid) {
      uint32_t x = in_run ? ~m >> k : m >> k;
      if (x == 0) break;
      k += static_cast<size_t>(__builtin_ctz(x));
      if (k >= valid) break;
      if (!in_run) {
        in_run = true;
        start = pos + k;
      } else {
        emit(block + start, pos + k - start);
        in_run = false;
      }
      k++;
    }
  }
  if (in_run) carry.append(reinterpret_cast<const char *>(block + start), n - start);
}

}  // namespace

int main(int argc, char **argv) {
  bool verbose = argc == 3 && strcmp(argv[1], "-v") == 0;
  if (argc != 2 && !verbose) {
    fprintf(stderr, "usage: %s [-v] FILE\n", argv[0]);
    return 2;
  }
  const char *path = argv[argc - 1];
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) classify = classify_avx2;
#endif
  if (verbose) fprintf(stderr, "classifier: %s\n", classify == classify_portable ? "portable" : "avx2");
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    perror(path);
    return 1;
  }
  static unsigned char block[128 * 1024];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0) {
      perror(path);
      return 1;
    }
    if (got == 0) break;
    scan_block(block, static_cast<size_t>(got));
  }
  if (in_run && carry.size() >= 4) {
    fwrite(carry.data(), 1, carry.size(), stdout);
    putchar('\n');
  }
  close(fd);
  return 0;
}

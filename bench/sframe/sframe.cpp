// SFrame figures: encoding and writing an image of FDES functions with 8
// FREs each, beside a floor that appends the same FREs one by one to a
// growing array, writes them out field by field and sorts the 20-byte FDE
// records; decoding that image; and 1,000,000 address lookups in images of
// 1,000 to FDES functions, to show how a lookup grows with the FDE count.
// Prints the best of RUNS (default 5) runs of encoding and of the floor,
// each in a process of its own, and the best of five of the others.
//
// usage: bench_sframe_sframe [FDES] [RUNS]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "zaf/elf/sframe.h"

namespace {

constexpr uint32_t fres_per_fde = 8;
constexpr uint32_t func_size = 0x100;

uint64_t next_random(uint64_t &state) {
  state ^= state << 13, state ^= state >> 7, state ^= state << 17;
  return state;
}

// Function starts 0x100 apart, in a shuffled order.
std::vector<int32_t> shuffled_starts(uint32_t fdes) {
  std::vector<int32_t> starts(fdes);
  for (uint32_t i = 0; i < fdes; ++i) starts[i] = static_cast<int32_t>(i * func_size);
  uint64_t state = 88172645463325252u;
  for (uint32_t i = fdes; i > 1; --i) std::swap(starts[i - 1], starts[next_random(state) % i]);
  return starts;
}

sframe_fre fre_number(uint32_t j) {
  sframe_fre fre = {};
  fre.fre_start_addr = j * (func_size / fres_per_fde);
  fre.fre_info = sframe_fre_info(SFRAME_BASE_REG_SP, 2, SFRAME_FRE_OFFSET_1B);
  fre.fre_offsets[0] = static_cast<unsigned char>(8 + j);
  fre.fre_offsets[1] = static_cast<unsigned char>(-4);
  return fre;
}

// Encodes and writes the image, handing it to use before the encoder goes.
void encode(const std::vector<int32_t> &starts, const std::function<void(const char *, size_t)> &use) {
  int error = 0;
  sframe_encoder *enc = sframe_encoder_new(SFRAME_VERSION_2, 0, 3, 0, 0, &error);
  const unsigned char info = sframe_fde_create_func_info(sframe_fre_type_for_size(func_size), SFRAME_FDE_TYPE_PCINC);
  for (int32_t start : starts) {
    if (sframe_encoder_add_fde(enc, start, func_size, info, fres_per_fde) != 0) abort();
    const uint32_t index = sframe_encoder_fde_count(enc) - 1;
    for (uint32_t j = 0; j < fres_per_fde; ++j) {
      const sframe_fre fre = fre_number(j);
      if (sframe_encoder_add_fre(enc, index, &fre) != 0) abort();
    }
  }
  size_t size = 0;
  const char *data = sframe_encoder_write_sframe(enc, &size, &error);
  if (!data) abort();
  use(data, size);
  sframe_encoder_release(&enc);
}

std::string encoded(const std::vector<int32_t> &starts) {
  std::string image;
  encode(starts, [&](const char *data, size_t size) { image.assign(data, size); });
  return image;
}

// A growing array of plain records: realloc to twice the room when full.
template <typename T>
struct growing_array {
  T *items = nullptr;
  size_t count = 0, room = 0;
  growing_array() = default;
  growing_array(const growing_array &) = delete;
  ~growing_array() { free(items); }
  void append(const T &item) {
    if (count == room) {
      room = room ? 2 * room : 64;
      items = static_cast<T *>(realloc(items, room * sizeof(T)));
      if (!items) abort();
    }
    items[count++] = item;
  }
};

// The floor: the same FREs appended one by one to a growing array, written
// out field by field after the FDE records, which are sorted.
std::string floor_encode(const std::vector<int32_t> &starts) {
  growing_array<sframe_fde> fdes;
  growing_array<sframe_fre> fres;
  uint32_t fre_bytes = 0;
  for (int32_t start : starts) {
    fdes.append({start, func_size, fre_bytes, fres_per_fde, 0, 0, 0});
    for (uint32_t j = 0; j < fres_per_fde; ++j) {
      fres.append(fre_number(j));
      fre_bytes += 2 + 1 + 2;  // 2-byte starts for functions of 0x100 bytes
    }
  }
  std::string image(sizeof(sframe_header) + fdes.count * sizeof(sframe_fde) + fre_bytes, '\0');
  char *out = image.data() + sizeof(sframe_header) + fdes.count * sizeof(sframe_fde);
  for (size_t i = 0; i < fres.count; ++i) {
    const sframe_fre &fre = fres.items[i];
    const auto start = static_cast<uint16_t>(fre.fre_start_addr);
    memcpy(out, &start, 2);
    out += 2;
    *out++ = static_cast<char>(fre.fre_info);
    memcpy(out, fre.fre_offsets, 2);
    out += 2;
  }
  std::sort(fdes.items, fdes.items + fdes.count, [](const sframe_fde &a, const sframe_fde &b) {
    return a.sfde_func_start_address < b.sfde_func_start_address;
  });
  memcpy(image.data() + sizeof(sframe_header), fdes.items, fdes.count * sizeof(sframe_fde));
  return image;
}

double seconds(const std::function<void()> &run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The best of runs runs, timed in a child process of its own, so that the
// state the other measurements leave in the allocator does not weigh on it
// (on a virtual machine fresh pages cost more than the work around them).
double best_in_child(int runs, const std::function<void()> &run) {
  int fds[2];
  if (pipe(fds) != 0) abort();
  const pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds(run));
    if (write(fds[1], &best, sizeof best) != sizeof best) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double best = 0;
  if (read(fds[0], &best, sizeof best) != sizeof best) abort();
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) abort();
  return best;
}

double best_of_five(const std::function<void()> &run) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) best = std::min(best, seconds(run));
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t fdes = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 0)) : 100000;
  const uint32_t lookups = 1000000;
  const int runs = argc > 2 ? atoi(argv[2]) : 5;
  const std::vector<int32_t> starts = shuffled_starts(fdes);

  const std::string image = encoded(starts);
  if (floor_encode(starts).size() != image.size()) abort();
  const double encode_time = best_in_child(runs, [&] { encode(starts, [](const char *, size_t) {}); });
  const double floor_time = best_in_child(runs, [&] { (void)floor_encode(starts).size(); });
  printf("%u FDEs x %u FREs, image of %zu bytes\n", fdes, fres_per_fde, image.size());
  printf("encode and write   %8.2f ms\n", encode_time * 1e3);
  printf("floor              %8.2f ms   ratio %.2f\n", floor_time * 1e3, encode_time / floor_time);

  sframe_decoder *d = nullptr;
  const double decode_time = best_of_five([&] {
    sframe_decoder_release(&d);
    int error = 0;
    d = sframe_decode(image.data(), image.size(), &error);
    if (!d) abort();
  });
  printf("decode             %8.2f ms\n", decode_time * 1e3);
  sframe_decoder_release(&d);

  printf("%u lookups:\n", lookups);
  for (uint32_t n = 1000; n <= fdes; n *= 10) {
    const std::string sized = encoded(shuffled_starts(n));
    int error = 0;
    sframe_decoder *dn = sframe_decode(sized.data(), sized.size(), &error);
    if (!dn) abort();
    std::vector<int32_t> addrs(lookups);
    uint64_t state = 2463534242u;
    for (int32_t &a : addrs) a = static_cast<int32_t>(next_random(state) % (uint64_t{n} * func_size));
    uint64_t found = 0;
    const double t = best_of_five([&] {
      found = 0;
      for (int32_t a : addrs) {
        sframe_fre fre;
        found += sframe_decoder_find_fre(dn, a, &fre) == 0;
      }
    });
    if (found != lookups) abort();
    printf("  %7u FDEs      %8.2f ms   %6.1f ns a lookup   %5.1f ns per halving\n", n, t * 1e3, t * 1e9 / lookups,
           t * 1e9 / lookups / std::log2(n));
    sframe_decoder_release(&dn);
  }
  return 0;
}

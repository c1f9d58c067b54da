// Times the string-table builder on 1,000,000 distinct symbol names beside
// a floor: the same names sorted by their reversed text with std::sort and
// concatenated.  Prints the best of five runs of each and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaf/elf/elf-zaf.h"
#include "zaf/zaf.h"

namespace {

// Names shaped like those of a large ARM executable: mangled and plain
// names, veneers and local labels, many sharing their tails.
std::vector<std::string> make_names(size_t count) {
  static const char *const prefixes[] = {"_ZN3zaf", "_ZNK7derived", "__arm_", "sym_", "$a.", ".L", "_ZN4core"};
  static const char *const suffixes[] = {"", "Ev", "_veneer", "EPKcm", "_init", "C2Ev", "D0Ev"};
  std::vector<std::string> names;
  names.reserve(count);
  // A fixed seed makes each run produce the same names. It must not be zero, because the shifts
  // and xors below would then yield zero forever.
  uint64_t state = 88172645463325252u;
  for (size_t i = 0; i < count; i++) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    std::string name = prefixes[state % 7];
    // The index keeps the names distinct: no prefix ends in a digit, so the digits just before
    // "name" are exactly i, whatever the random parts are.
    name += std::to_string(i);
    name += "name";
    name += std::to_string(state % 1000);
    name += suffixes[(state >> 20) % 7];
    names.push_back(std::move(name));
  }
  return names;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Compares from the last byte backwards, so names with a common tail sort next to each other. When
// one name is the tail of the other the shorter comes first: "Ev" before "C2Ev". The casts keep
// the order the same whether char is signed or not.
bool reversed_less(const std::string *a, const std::string *b) {
  auto ia = a->rbegin(), ib = b->rbegin();
  for (; ia != a->rend() && ib != b->rend(); ++ia, ++ib)
    if (*ia != *ib) return static_cast<unsigned char>(*ia) < static_cast<unsigned char>(*ib);
  return a->size() < b->size();
}

}  // namespace

int main(int argc, char **argv) {
  size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000000;
  if (!zaf_initialize()) return 1;
  std::vector<std::string> names = make_names(count);

  double best_pool = 1e9, best_floor = 1e9;
  uint64_t pool_size = 0, floor_size = 0;
  for (int run = 0; run < 5; run++) {
    // The timed span covers creating the pool, the adds and the finish; reading the size and
    // freeing the pool fall outside it.
    auto start = std::chrono::steady_clock::now();
    elf_strpool *pool = zaf_elf_strpool_new();
    if (!pool) return 1;
    for (const std::string &name : names)
      if (zaf_elf_strpool_add(pool, name.c_str(), false) == static_cast<uint64_t>(-1)) return 1;
    zaf_elf_strpool_finish(pool);
    best_pool = std::min(best_pool, seconds_since(start));
    pool_size = zaf_elf_strpool_size(pool);
    zaf_elf_strpool_free(pool);

    // Building the pointer list counts towards the floor, but destroying the list and table does
    // not, as both live until the end of the loop body.
    start = std::chrono::steady_clock::now();
    std::vector<const std::string *> order;
    order.reserve(names.size());
    for (const std::string &name : names) order.push_back(&name);
    std::sort(order.begin(), order.end(), reversed_less);
    std::string table(1, '\0');
    // The extra byte copies each name's terminating NUL. Tails are not shared: "Ev" and "C2Ev"
    // take 3 + 5 bytes after the leading NUL.
    for (const std::string *name : order) table.append(name->c_str(), name->size() + 1);
    best_floor = std::min(best_floor, seconds_since(start));
    floor_size = table.size();
  }
  printf("names %zu\n", count);
  printf("strpool add+finish %.3f s (table %llu bytes)\n", best_pool, static_cast<unsigned long long>(pool_size));
  printf("floor sort+concat  %.3f s (table %llu bytes)\n", best_floor, static_cast<unsigned long long>(floor_size));
  // Divides the two minima, which may come from different runs.
  printf("ratio %.2f (goal: at most 2)\n", best_pool / best_floor);
  return 0;
}

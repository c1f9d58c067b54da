// Sizing the dynamic symbols of a link: COUNT dynamic symbols (one in
// sixteen versioned, name@@V1) of a shared-library link through the test
// link backend, numbered and given .dynsym, .hash, .gnu.hash,
// .gnu.version and a finished .dynstr by zaf_elf_size_dynsym_hash_dynstr,
// beside a floor that hashes the names both ways, counts them into buckets
// and sorts them by reversed text.  Prints the best of ten runs of each in
// milliseconds and their ratio, then the time of the optimising bucket
// search.  The string-table builder's finish, which the sizing calls, is
// also timed alone.
//
// usage: bench_dynsym_sizing [COUNT]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/test_objects.h"
#include "zaf/elf/elf-dynamic.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

using bench_objects::new_object;

constexpr int RUNS = 10;

std::vector<std::string> make_names(uint64_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  char text[40];
  for (uint64_t i = 0; i < count; i++) {
    snprintf(text, sizeof text, i % 16 == 0 ? "fn_%06llu@@V1" : "sym_%06llu", static_cast<unsigned long long>(i));
    names.emplace_back(text);
  }
  return names;
}

// A checksum of what the sizing made: the sections' contents, .dynstr's
// size and every name's dynamic index and string offset, to compare builds.
uint64_t sized_checksum(elf_link_symtab *table, const std::vector<std::string> &names) {
  uint64_t sum = 0xcbf29ce484222325ull;
  auto mix = [&sum](uint64_t value) {
    for (int i = 0; i < 8; i++) sum = (sum ^ ((value >> (8 * i)) & 0xff)) * 0x100000001b3ull;
  };
  for (const char *name : {".dynsym", ".hash", ".gnu.hash", ".gnu.version"}) {
    const zaf_sect *section = zaf_find_section(table->dynobj, name);
    if (!section || !section->contents) continue;
    for (uint64_t i = 0; i < section->size; i++) mix(section->contents[i]);
  }
  mix(zaf_elf_strpool_size(table->dynstr));
  for (const std::string &name : names) {
    auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name.c_str(), false, false, false));
    if (!entry) continue;
    mix(static_cast<uint64_t>(entry->dyn_index));
    mix(entry->dynstr_index);
  }
  return sum;
}

uint64_t first_checksum = 0;

// One link made ready for sizing; the time of the sizing alone.
double library_once(const std::string &dir, const std::vector<std::string> &names, bool optimise) {
  zaf_file *out = new_object(dir + "/out.so");
  zaf_file *in = new_object(dir + "/in.o");
  zaf_link_params params{};
  params.output = out;
  params.output_kind = ZAF_LINK_SHARED;
  params.first_input = in;
  params.emit_sysv_hash = 1;
  params.emit_gnu_hash = 1;
  params.optimize_hash = optimise;
  params.symtab = out->target->new_link_table(out);
  auto *table = static_cast<elf_link_symtab *>(params.symtab);
  zaf_sect *text = zaf_new_section_flags(in, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  if (!table || !text || !zaf_elf_link_create_dynamic_sections(in, &params)) exit(1);
  text->output_section = zaf_new_section_flags(out, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  for (const std::string &name : names) {
    auto *entry = static_cast<elf_link_sym *>(zaf_link_sym_find(table, name.c_str(), true, true, false));
    static_cast<zaf_link_sym *>(entry)->type = ZAF_LINK_ENTRY_DEFINED;
    entry->u.def.section = text;
    entry->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    if (!zaf_elf_link_make_sym_dynamic(&params, entry)) exit(1);
  }
  auto t0 = std::chrono::steady_clock::now();
  const bool ok = zaf_elf_size_dynsym_hash_dynstr(out, &params);
  auto t1 = std::chrono::steady_clock::now();
  if (!ok) {
    fprintf(stderr, "sizing failed\n");
    exit(1);
  }
  if (!first_checksum && !optimise) first_checksum = sized_checksum(table, names);
  table->free_fn(out);
  (void)zaf_close_without_write(out);
  (void)zaf_close_without_write(in);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The string-table builder's finish alone, on the same names.
double finish_once(const std::vector<std::string> &bare) {
  elf_strpool *pool = zaf_elf_strpool_new();
  if (!pool) exit(1);
  for (const std::string &name : bare)
    if (zaf_elf_strpool_add(pool, name.c_str(), true) == static_cast<uint64_t>(-1)) exit(1);
  auto t0 = std::chrono::steady_clock::now();
  zaf_elf_strpool_finish(pool);
  auto t1 = std::chrono::steady_clock::now();
  zaf_elf_strpool_free(pool);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

bool reversed_less(const std::string *a, const std::string *b) {
  auto pa = a->rbegin(), pb = b->rbegin();
  for (; pa != a->rend() && pb != b->rend(); ++pa, ++pb)
    if (*pa != *pb) return static_cast<unsigned char>(*pa) < static_cast<unsigned char>(*pb);
  return a->size() < b->size();
}

// The floor: both hashes of every bare name, bucket counts of each, and
// the names sorted by reversed text.  Returns a checksum.
uint64_t floor_once(const std::vector<std::string> &bare, uint64_t buckets) {
  std::vector<uint32_t> sysv(buckets), gnu(buckets);
  std::vector<const std::string *> order;
  order.reserve(bare.size());
  for (const std::string &name : bare) {
    sysv[zaf_elf_hash_sysv(name.c_str()) % buckets]++;
    gnu[zaf_elf_hash_gnu(name.c_str()) % buckets]++;
    order.push_back(&name);
  }
  std::sort(order.begin(), order.end(), reversed_less);
  return sysv[0] + gnu[0] + order.front()->size();
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
  (void)zaf_initialize();
  const char *tmp = getenv("TMPDIR");
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/dynsym-sizing.XXXXXX";
  const char *dir = mkdtemp(dir_template.data());
  if (!dir) return 1;
  const std::vector<std::string> names = make_names(count);
  std::vector<std::string> bare;
  for (const std::string &name : names) bare.push_back(name.substr(0, name.find('@')));
  const uint64_t buckets = count >= 32771 ? 32771 : 17;

  double library = 1e30, floor = 1e30, finish = 1e30;
  uint64_t sum = 0;
  for (int run = 0; run < RUNS; run++) {
    library = std::min(library, library_once(dir, names, false));
    auto t0 = std::chrono::steady_clock::now();
    sum += floor_once(bare, buckets);
    auto t1 = std::chrono::steady_clock::now();
    floor = std::min(floor, std::chrono::duration<double, std::milli>(t1 - t0).count());
    finish = std::min(finish, finish_once(bare));
  }
  double optimised = 1e30;
  for (int run = 0; run < 3; run++) optimised = std::min(optimised, library_once(dir, names, true));
  printf("dynamic symbols: %llu\n", static_cast<unsigned long long>(count));
  printf("floor (hash both ways, bucket counts, reversed-text sort): %.1f ms\n", floor);
  printf("zaf_elf_size_dynsym_hash_dynstr: %.1f ms (%.2f x floor)\n", library, library / floor);
  printf("  of which .dynstr's finish (the string-table builder alone): %.1f ms\n", finish);
  printf("with the optimising bucket search: %.1f ms\n", optimised);
  printf("checksum of the sized contents, indexes and offsets: %016llx\n",
         static_cast<unsigned long long>(first_checksum));
  unlink((std::string(dir) + "/out.so").c_str());
  unlink((std::string(dir) + "/in.o").c_str());
  rmdir(dir);
  return sum == 0 ? 1 : 0;
}

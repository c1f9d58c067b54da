// Figures for the generic link table: 1,000,000 global names entered as
// references, then as definitions, through _zaf_generic_link_add_one_symbol,
// beside a floor that inserts and finds the same names in a plain hash
// table of its own; and, given an archive (see run), the members pulled in
// one per pass by the archive walk.
//   bench_link_link [ARCHIVE FIRST-NAME]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zaf/libzaf.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor: chained buckets of name pointers, hashed as the library does.
struct floor_table {
  struct node {
    node *next;
    const char *key;
    uint64_t hash;
    // Written by the caller through the pointer find returns; find itself only sets it to 0 on a
    // new node.
    int state;
  };
  std::vector<node *> buckets;
  // Sized once to n and never grown, so node pointers stay valid and no insert allocates; at most
  // n distinct names may be created.
  std::vector<node> pool;
  size_t used = 0;
  // 1 << 21 is 2,097,152 buckets, a power of two as the mask in find requires; a million names
  // fill it to about 0.48 per bucket.
  explicit floor_table(size_t n) : buckets(1u << 21), pool(n) {}
  node *find(const char *key, bool create) {
    const uint64_t hash = zaf_strhash_hash(key);
    node **slot = &buckets[hash & (buckets.size() - 1)];
    // Comparing the full hashes first keeps strcmp for likely matches, since names that merely
    // share a bucket usually differ in the higher bits.
    for (node *n = *slot; n; n = n->next)
      if (n->hash == hash && strcmp(n->key, key) == 0) return n;
    if (!create) return nullptr;
    // A new node goes to the head of its chain, with the former head as its next.
    node *n = &pool[used++];
    *n = {*slot, key, hash, 0};
    *slot = n;
    return n;
  }
};

bool take_member(zaf_link_params *, zaf_file *, const char *, zaf_file **) { return true; }

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  const int count = 1000000;
  std::vector<std::string> names(count);
  // Built before the clock starts, so neither timing includes formatting the strings.
  for (int i = 0; i < count; i++) names[i] = "global_symbol_" + std::to_string(i);

  // The inner block puts both building and destroying the floor table inside the measured time.
  auto start = std::chrono::steady_clock::now();
  {
    floor_table table(count);
    for (int i = 0; i < count; i++) table.find(names[i].c_str(), true)->state = 1;
    // Every name was inserted by the loop before, so find cannot return null here even with create
    // false.
    for (int i = 0; i < count; i++) table.find(names[i].c_str(), false)->state = 3;
  }
  const double floor_time = seconds_since(start);

  // A writable array, because mkstemp replaces the X's in place; the resulting name is used again
  // for the output and for unlink.
  char path[] = "/tmp/bench_link_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  zaf_file *output = zaf_fdopenw(path, "elf32-littlearm", fd);
  if (!output || !zaf_declare_format(output, ZAF_FORMAT_OBJECT)) return 1;
  zaf_sect *text = zaf_new_section_flags(output, ".text", ZAF_SECT_ALLOC | ZAF_SECT_CODE);
  zaf_link_callbacks callbacks{};
  callbacks.add_archive_member = take_member;
  zaf_link_params params{};
  params.output = output;
  params.callbacks = &callbacks;
  start = std::chrono::steady_clock::now();
  params.symtab = output->target->new_link_table(output);
  for (int i = 0; i < count; i++) {
    zaf_link_sym *entry = nullptr;
    if (!_zaf_generic_link_add_one_symbol(&params, output, names[i].c_str(), 0, &zaf_und_section, 0, nullptr, false,
                                          false, &entry))
      return 1;
  }
  // The same names again, now in .text with value i, so each call meets the entry its reference
  // left.
  for (int i = 0; i < count; i++) {
    zaf_link_sym *entry = nullptr;
    if (!_zaf_generic_link_add_one_symbol(&params, output, names[i].c_str(), ZAF_SYM_GLOBAL, text, i, nullptr,
                                          false, false, &entry))
      return 1;
  }
  const double table_time = seconds_since(start);
  printf("1,000,000 globals referenced then defined: link table %.3f s, floor %.3f s, ratio %.2f\n", table_time,
         floor_time, table_time / floor_time);
  _zaf_link_symtab_free(output);

  if (argc == 3) {
    zaf_file *archive = zaf_open_input(argv[1], nullptr);
    if (!archive || !zaf_identify_format(archive, ZAF_FORMAT_ARCHIVE)) return 1;
    params.symtab = output->target->new_link_table(output);
    // One undefined name seeds the fresh table, giving the archive walk a first symbol to look
    // for.
    zaf_link_sym *entry = nullptr;
    if (!_zaf_generic_link_add_one_symbol(&params, output, argv[2], 0, &zaf_und_section, 0, nullptr, true, false,
                                          &entry))
      return 1;
    start = std::chrono::steady_clock::now();
    if (!archive->target->add_link_symbols(archive, &params)) return 1;
    const double walk_time = seconds_since(start);
    // Counts defined entries, which equals the members pulled in only when each member defines
    // exactly one global.
    uint32_t defined = 0;
    zaf_link_symtab_walk(
        params.symtab,
        [](zaf_link_sym *e, void *d) {
          if (e->type == ZAF_LINK_ENTRY_DEFINED) ++*static_cast<uint32_t *>(d);
          return true;
        },
        &defined);
    printf("archive walk: %u members pulled in, %.3f s\n", defined, walk_time);
    (void)zaf_close_without_write(archive);
  }
  (void)zaf_close_without_write(output);
  unlink(path);
  return 0;
}

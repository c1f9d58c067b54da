// Collecting unused sections: one input of COUNT code sections, each
// defining a global and calling two others chosen at random (a fixed
// seed), ten of them roots; the collection marks what the roots reach and
// excludes the rest.  Prints, for COUNT / 4, COUNT / 2 and COUNT, the best
// of five runs in milliseconds, the sections kept and the time per section
// in nanoseconds; first with callees anywhere ("random"), then with
// callees among the next 16 sections ("near", the same work with few
// cache misses).
//
// usage: bench_gc_collect [COUNT]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/gc/gc_bench.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/libzaf.h"

namespace {

using gc_bench::new_object;
using gc_bench::since;

constexpr int RUNS = 5;
constexpr int CALLS = 2;  // relocations per section
constexpr int ROOTS = 10;

// The names, calls and roots of one random graph of count sections.
struct graph {
  std::vector<std::string> sections, symbols;
  std::vector<elf_rel_rec> relocs;  // CALLS per section, in section order
  std::vector<uint64_t> roots;
};

graph make_graph(uint64_t count, bool near) {
  graph g;
  std::mt19937_64 random(count);
  for (uint64_t i = 0; i < count; i++) {
    g.sections.push_back(".text.f" + std::to_string(i));
    g.symbols.push_back("f" + std::to_string(i));
    for (int c = 0; c < CALLS; c++) {
      const uint64_t callee = near ? (i + 1 + random() % 16) % count : random() % count;
      // Symbol index: the null local is 0, global i is i + 1.
      g.relocs.push_back(elf_rel_rec{uint64_t(c) * 4, ((callee + 1) << 8) | 28, 0});
    }
  }
  for (int r = 0; r < ROOTS && uint64_t(r) < count; r++) g.roots.push_back(random() % count);
  return g;
}

// One collection over a fresh link; the time of the collection alone.
double run_once(const std::string &dir, graph &g, int serial, uint64_t &kept) {
  const uint64_t count = g.sections.size();
  zaf_file *out = new_object(dir + "/out" + std::to_string(serial));
  zaf_file *in = new_object(dir + "/in" + std::to_string(serial));
  zaf_link_params params{};
  params.output = out;
  params.output_kind = ZAF_LINK_FIXED_EXECUTABLE;
  params.first_input = in;
  params.gc_sections = 1;
  params.symtab = _zaf_elf_link_symtab_new(out);
  if (!params.symtab) exit(1);
  std::vector<zaf_sect *> sections(count);
  std::vector<elf_link_sym *> globals(count);
  for (uint64_t i = 0; i < count; i++) {
    zaf_sect *s = zaf_new_section_flags(in, g.sections[i].c_str(),
                                        ZAF_SECT_ALLOC | ZAF_SECT_CODE | ZAF_SECT_CONTENTS | ZAF_SECT_RELOC);
    if (!s) exit(1);
    s->size = CALLS * 4;
    s->reloc_count = CALLS;
    zaf_elf_section_data(s)->link_relocs = &g.relocs[i * CALLS];
    sections[i] = s;
    auto *e = static_cast<elf_link_sym *>(zaf_link_sym_find(params.symtab, g.symbols[i].c_str(), true, true, false));
    if (!e) exit(1);
    elf_link_kind(e) = ZAF_LINK_ENTRY_DEFINED;
    e->u.def.section = s;
    e->u.def.value = 0;
    e->elf_flags[0] |= ELF_LINK_DEF_REGULAR;
    globals[i] = e;
  }
  for (uint64_t r : g.roots) sections[r]->flags |= ZAF_SECT_KEEP;
  std::vector<elf_sym_rec> locals{elf_sym_rec{}};
  elf_file_data *data = zaf_elf_data(in);
  data->symtab_header.info = 1;
  data->symtab_header.size = (count + 1) * 16;
  data->symtab_header.contents = reinterpret_cast<unsigned char *>(locals.data());
  data->symbol_hashes = globals.data();

  const auto start = std::chrono::steady_clock::now();
  if (!out->target->collect_garbage(out, &params)) {
    fprintf(stderr, "the collection failed\n");
    exit(1);
  }
  const double ms = since(start);
  kept = 0;
  for (zaf_sect *s : sections) kept += !(s->flags & ZAF_SECT_EXCLUDE);

  data->symtab_header.contents = nullptr;
  data->symbol_hashes = nullptr;
  for (zaf_sect *s : sections) zaf_elf_section_data(s)->link_relocs = nullptr;
  params.symtab->free_fn(out);
  (void)zaf_close_without_write(out);
  (void)zaf_close_without_write(in);
  return ms;
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  const uint64_t count = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
  char dir[] = "/tmp/gc-collect-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  printf("%8s %10s %10s %10s %14s\n", "callees", "sections", "collect ms", "kept", "ns per section");
  int serial = 0;
  for (const bool near : {false, true})
  for (const uint64_t n : {count / 4, count / 2, count}) {
    if (n == 0) continue;
    graph g = make_graph(n, near);
    double best = 1e300;
    uint64_t kept = 0;
    for (int r = 0; r < RUNS; r++) {
      const double ms = run_once(dir, g, serial++, kept);
      if (ms < best) best = ms;
    }
    printf("%8s %10llu %10.2f %10llu %14.1f\n", near ? "near" : "random", static_cast<unsigned long long>(n), best,
           static_cast<unsigned long long>(kept), best * 1e6 / static_cast<double>(n));
  }
  for (int i = 0; i < serial; i++) {
    unlink((std::string(dir) + "/out" + std::to_string(i)).c_str());
    unlink((std::string(dir) + "/in" + std::to_string(i)).c_str());
  }
  rmdir(dir);
  return 0;
}

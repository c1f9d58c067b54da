// Times the DWARF reader on one executable: the first answer after opening
// (at the first address and, freshly opened again, at the last one), then
// every address of the list, and the peak memory beside the size of the
// debug sections.
//
// usage: bench_dwarf_lookup FILE ADDRESSES

#include <sys/resource.h>

#include <time.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zaf/dwarf/dwarf2.h"
#include "zaf/libzaf.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The symbols array is allocated by open_file and freed by close_file; the text section belongs to
// the file and goes with it.
struct opened {
  zaf_file *file = nullptr;
  zaf_sym **symbols = nullptr;
  zaf_sect *text = nullptr;
};

opened open_file(const char *path) {
  opened o;
  o.file = zaf_open_input(path, nullptr);
  if (!o.file || !zaf_identify_format(o.file, ZAF_FORMAT_OBJECT)) {
    fprintf(stderr, "%s: cannot open as an object\n", path);
    exit(1);
  }
  // With no symbols reported, room for one pointer is still allocated, because the next step may
  // store a null in the first slot.
  long bytes = o.file->target->symtab_size(o.file);
  o.symbols = static_cast<zaf_sym **>(malloc(bytes > 0 ? static_cast<size_t>(bytes) : sizeof(zaf_sym *)));
  // A failed read is not fatal: the table becomes an empty, null-terminated one and the lookups
  // run without symbols.
  if (o.file->target->read_symbols(o.file, o.symbols) < 0) o.symbols[0] = nullptr;
  o.text = zaf_find_section(o.file, ".text");
  return o;
}

// The DWARF reader hangs off the file's ELF data, so it is released while the file is still open.
void close_file(opened &o) {
  _zaf_dwarf2_release_reader(o.file, &zaf_elf_data(o.file)->dwarf2_state);
  free(o.symbols);
  (void)zaf_close_file(o.file);
}

// Passes the address as an offset into .text: with .text at 0x1000, address 0x1040 is looked up as
// 0x40. The same reader state then goes to the inline-caller walk, which continues from the place
// just located. The walk adds to *callers and never resets it.
int lookup(opened &o, uint64_t address, unsigned *callers) {
  const char *file, *function;
  unsigned line, discriminator;
  dwarf2_reader_state **state = &zaf_elf_data(o.file)->dwarf2_state;
  int result = _zaf_dwarf2_locate_line_ext(o.file, nullptr, o.symbols, nullptr, o.text, address - o.text->vma, &file,
                                           &function, &line, &discriminator, dwarf2_debug_section_names, state);
  while (_zaf_dwarf2_next_inline_caller(o.file, &file, &function, &line, state)) ++*callers;
  return result;
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Processor time of the process, which a busy machine disturbs less.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FILE ADDRESSES\n", argv[0]);
    return 2;
  }
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  std::vector<uint64_t> addresses;
  if (FILE *f = fopen(argv[2], "r")) {
    char text[64];
    while (fgets(text, sizeof text, f)) addresses.push_back(strtoull(text, nullptr, 16));
    fclose(f);
  }
  // A list that could not be opened also ends here, since it leaves the vector empty. The code
  // below relies on at least one address for front(), back() and the averages.
  if (addresses.empty()) {
    fprintf(stderr, "%s: no addresses\n", argv[2]);
    return 1;
  }

  unsigned callers = 0;
  uint64_t debug_bytes = 0;
  for (uint64_t probe : {addresses.front(), addresses.back()}) {
    // The clock starts before open_file, so this answer includes recognising the file and reading
    // its symbols.
    auto start = clock_type::now();
    double cpu = cpu_seconds();
    opened o = open_file(argv[1]);
    int result = lookup(o, probe, &callers);
    double first = seconds_since(start);
    cpu = cpu_seconds() - cpu;
    printf("first answer at %#" PRIx64 " after opening: %.3f s (processor %.3f s; result %d)\n", probe, first, cpu,
           result);
    if (!debug_bytes)
      for (zaf_sect *s = o.file->sections; s; s = s->next)
        if (strncmp(s->name, ".debug_", 7) == 0) debug_bytes += s->size;
    close_file(o);
  }

  // This file stays open for both passes. One lookup is made and timed apart first, so that the
  // reader's initial work stays out of the averages; unlike the probes above, that time leaves out
  // the opening.
  opened o = open_file(argv[1]);
  auto start = clock_type::now();
  (void)lookup(o, addresses.front(), &callers);
  double first = seconds_since(start);
  size_t answered = 0;
  start = clock_type::now();
  double cpu = cpu_seconds();
  for (uint64_t a : addresses) answered += lookup(o, a, &callers) != 0;
  double all = seconds_since(start);
  cpu = cpu_seconds() - cpu;
  start = clock_type::now();
  // The same addresses again on the same reader state, so the difference from the first pass shows
  // what the reader kept. The caller count covers every lookup so far: for 1000 addresses, 2
  // probes, 1 first answer and 2000 in the passes.
  for (uint64_t a : addresses) (void)lookup(o, a, &callers);
  double again = seconds_since(start);
  printf("first pass over %zu addresses (after a first answer in %.3f s): %.3f s, %.2f us per address "
         "(processor %.2f us), %zu answered\n",
         addresses.size(), first, all, all * 1e6 / static_cast<double>(addresses.size()),
         cpu * 1e6 / static_cast<double>(addresses.size()), answered);
  printf("second pass: %.3f s, %.2f us per address; %u inlined callers walked\n", again,
         again * 1e6 / static_cast<double>(addresses.size()), callers);
  close_file(o);

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in units of 1024 bytes, while the MB printed are decimal: 50000
  // becomes 51.2 MB. The peak is that of the whole process, earlier openings included.
  double peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
  printf("peak resident set %.1f MB; debug sections %.1f MB; ratio %.2f\n", peak / 1e6,
         static_cast<double>(debug_bytes) / 1e6, peak / static_cast<double>(debug_bytes));
  return 0;
}

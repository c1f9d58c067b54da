// Figures for ELF symbol intake: the globals of objects and the versioned
// symbols of shared libraries entered into the ARM link table, one table
// per input, for inputs of several sizes (see elf-intake-run, which makes
// them; with --plain, objects only).
//   bench_link_elf_intake [--plain] OBJECT-OR-LIBRARY...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "zaf/libzaf.h"

namespace {

struct closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};

bool take_member(zaf_link_params *, zaf_file *, const char *, zaf_file **) { return true; }

void show_message(const char *format, ...) { fprintf(stderr, "message: %s", format); }

// Adds one input to a fresh table; the seconds it took, or -1.
double intake(const char *path, uint64_t *entries) {
  zaf_file *input = zaf_open_input(path, nullptr);
  if (!input || !zaf_identify_format(input, ZAF_FORMAT_OBJECT)) return -1;
  zaf_file *output = zaf_open_output("/dev/null", "elf32-littlearm");
  if (!output || !zaf_declare_format(output, ZAF_FORMAT_OBJECT)) return -1;
  static zaf_link_callbacks callbacks{};
  callbacks.add_archive_member = take_member;
  callbacks.error_message = show_message;
  callbacks.info_message = callbacks.error_message;
  zaf_link_params params{};
  params.output = output;
  params.callbacks = &callbacks;
  params.first_input = input;
  input->linker_input = 1;
  params.symtab = output->target->new_link_table(output);
  if (!params.symtab) return -1;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = input->target->add_link_symbols(input, &params);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *entries = params.symtab->entry_count;
  (void)zaf_close_without_write(output);
  (void)zaf_close_without_write(input);
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER) return 1;
  // --plain (objects only) is the input list's business.
  const int first = argc > 1 && strcmp(argv[1], "--plain") == 0 ? 2 : 1;
  printf("%-40s %10s %10s %10s\n", "input", "entries", "ms", "ns/entry");
  for (int i = first; i < argc; i++) {
    // The best of five runs.
    double best = -1;
    uint64_t entries = 0;
    for (int round = 0; round < 5; round++) {
      const double seconds = intake(argv[i], &entries);
      if (seconds < 0) {
        fprintf(stderr, "%s: intake failed: %s\n", argv[i], zaf_status_text(zaf_last_error()));
        return 1;
      }
      if (best < 0 || seconds < best) best = seconds;
    }
    const char *name = strrchr(argv[i], '/');
    printf("%-40s %10llu %10.1f %10.1f\n", name ? name + 1 : argv[i], static_cast<unsigned long long>(entries),
           best * 1e3, entries ? best * 1e9 / static_cast<double>(entries) : 0.0);
  }
  return 0;
}

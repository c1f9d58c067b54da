// Figures for the exception-index tables of an ARM link: the given objects
// linked into a static executable through the test driver's link steps
// with the ARM vectors (BLX for interworking calls; with --be8 a
// big-endian output with BE8 code), timing apart the coverage of the
// code sections (zaf_elf32_arm_complete_exidx_coverage, once the sections
// are laid out) and the rewrite of every input table into the output
// (elf32_arm_write_exidx_section, run once more over the written output
// with the tables' unrelocated contents, read beforehand: the output is
// only a scratch file).  Best of three links.  See
// exidx-link-run, which makes 20,000 C++ functions with unwind tables.
//   bench_link_exidx [--be8] OUTPUT OBJECT...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link_objects.h"
#include "support/arm_exidx_steps.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"

namespace {

using clock_type = std::chrono::steady_clock;
double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

bool be8 = false;
double coverage_seconds = 0;

bool timed_coverage(zaf_file *output, zaf_link_params *params, const std::vector<zaf_sect *> &laid) {
  const auto start = clock_type::now();
  const bool ok = arm_exidx::complete_coverage(output, params, laid);
  coverage_seconds = seconds_since(start);
  return ok;
}

struct figures {
  double link = 0, coverage = 0, rewrite = 0;
  uint64_t entries_in = 0, entries_out = 0, tables = 0;
};

// Writes every input table of the link again; the seconds that took.
double rewrite_tables(zaf_file *out, zaf_link_params *params, const std::vector<zaf_file *> &inputs,
                      figures *f) {
  struct table {
    zaf_sect *section;
    unsigned char *contents;
  };
  std::vector<table> tables;
  for (zaf_file *file : inputs)
    for (zaf_sect *s = file->sections; s; s = s->next) {
      if (zaf_elf_section_data(s)->header.type != SHT_ARM_EXIDX || !s->output_section) continue;
      unsigned char *contents = nullptr;
      if (!zaf_malloc_and_get_section(file, s, &contents)) return -1;
      tables.push_back({s, contents});
      f->entries_in += (s->raw_size ? s->raw_size : s->size) / 8;
      f->entries_out += s->size / 8;
    }
  f->tables = tables.size();
  bool ok = true;
  const auto start = clock_type::now();
  for (const table &t : tables) ok = elf32_arm_write_exidx_section(out, params, t.section, t.contents) && ok;
  const double seconds = seconds_since(start);
  for (const table &t : tables) free(t.contents);
  return ok ? seconds : -1;
}

bool link_once(const char *out_path, int count, char **paths, figures *f) {
  const auto start = clock_type::now();
  link_objects inputs;
  if (!inputs.open(count, paths)) return false;
  zaf_file *out = zaf_open_output(out_path, be8 ? "elf32-bigarm" : "elf32-littlearm");
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return false;
  link_steps::settings how;
  how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
    elf32_arm_link_options options{};
    options.target2_type = "rel";
    options.use_blx = 1;
    options.byteswap_code = be8 ? 1 : 0;
    zaf_elf32_arm_apply_link_options(output, params, &options);
    zaf_elf32_arm_set_be8_swap(params, be8 ? 1 : 0);
  };
  how.set_options = [](zaf_link_params *params) { params->no_segment_permission_checks = 1; };
  arm_exidx::use(how);
  how.edit_after_layout = timed_coverage;
  how.merge_private = true;
  link_steps::session session;
  bool ok = link_steps::link(out, inputs.files, how, session);
  double rewrite = ok ? rewrite_tables(out, &session.params, inputs.files, f) : -1;
  ok = close_linked_output(out, ok && rewrite >= 0, session);
  if (!ok) return false;
  inputs.owned.clear();
  f->link = seconds_since(start) - rewrite;
  f->coverage = coverage_seconds;
  f->rewrite = rewrite;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  be8 = argc > 1 && strcmp(argv[1], "--be8") == 0;
  if (be8) argc--, argv++;
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER || argc < 3) return 1;
  figures best;
  for (int round = 0; round < 3; round++) {
    figures f;
    if (!link_once(argv[1], argc - 2, argv + 2, &f)) {
      fprintf(stderr, "link failed\n");
      return 1;
    }
    if (round == 0 || f.link < best.link) best.link = f.link;
    if (round == 0 || f.coverage < best.coverage) best.coverage = f.coverage;
    if (round == 0 || f.rewrite < best.rewrite) best.rewrite = f.rewrite;
    best.entries_in = f.entries_in, best.entries_out = f.entries_out, best.tables = f.tables;
  }
  const double entries = static_cast<double>(best.entries_in ? best.entries_in : 1);
  printf("%-3s %6llu tables %8llu entries in %8llu out  coverage %7.2f ms %6.1f ns/entry  rewrite %7.2f ms "
         "%6.1f ns/entry  link %8.1f ms\n",
         be8 ? "BE8" : "LE", static_cast<unsigned long long>(best.tables),
         static_cast<unsigned long long>(best.entries_in), static_cast<unsigned long long>(best.entries_out),
         best.coverage * 1e3, best.coverage * 1e9 / entries, best.rewrite * 1e3, best.rewrite * 1e9 / entries,
         best.link * 1e3);
  return 0;
}

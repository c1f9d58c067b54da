// Figures for the long-branch stubs of an ARM link: the given objects
// linked into a static executable through the test driver's link steps
// with the ARM vectors and the stub steps, the output sections named
// ".text.gNN" (NN from 00 to GROUPS - 1) placed STEP bytes apart so that
// calls between distant ones need stubs; the stub layout's passes and its
// time per pass and per relocation, and the stub filling's time.  See
// stub-link-run, which makes 5,000 Thumb functions calling one another
// and runs this with 1, 2, 4 and 8 calls per function.
//   bench_link_stubs OUTPUT GROUPS STEP OBJECT...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/arm_stub_steps.h"
#include "link_objects.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"

namespace {

using clock_type = std::chrono::steady_clock;
double layout_seconds = 0, fill_seconds = 0;

bool timed_layout(zaf_file *output, zaf_link_params *params) {
  const auto start = clock_type::now();
  const bool ok = arm_stub_steps::add_stubs(output, params);
  layout_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return ok;
}

bool timed_fill(zaf_link_params *params) {
  const auto start = clock_type::now();
  const bool ok = arm_stub_steps::fill_stubs(params);
  fill_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return ok;
}

// One link; the seconds it took, or -1, with the relocation count.
double link_once(const char *out_path, unsigned groups, uint64_t step, int count, char **paths, uint64_t *relocs) {
  const auto start = clock_type::now();
  link_objects inputs;
  if (!inputs.open(count, paths)) return -1;
  zaf_file *out = zaf_open_output(out_path, "elf32-littlearm");
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return -1;
  link_steps::settings how;
  how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
    elf32_arm_link_options options{};
    options.target2_type = "rel";
    zaf_elf32_arm_apply_link_options(output, params, &options);
  };
  how.set_options = [](zaf_link_params *params) { params->no_segment_permission_checks = 1; };
  for (unsigned g = 0; g < groups; g++) {
    char name[32];
    snprintf(name, sizeof name, ".text.g%02u", g);
    how.section_starts.emplace_back(name, 0x10000 + g * step);
  }
  link_steps::session session;
  arm_stub_steps::use(how, session);
  how.add_sections = timed_layout;
  how.fill_sections = timed_fill;
  bool ok = link_steps::link(out, inputs.files, how, session);
  *relocs = 0;
  for (zaf_file *file : inputs.files)
    for (zaf_sect *s = file->sections; s; s = s->next) *relocs += s->reloc_count;
  ok = close_linked_output(out, ok, session);
  arm_stub_steps::finish();
  inputs.owned.clear();
  const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER || argc < 5) return 1;
  const unsigned groups = static_cast<unsigned>(strtoul(argv[2], nullptr, 0));
  const uint64_t step = strtoull(argv[3], nullptr, 0);
  double best = -1, best_layout = 0, best_fill = 0;
  uint64_t relocs = 0;
  for (int round = 0; round < 3; round++) {
    const double seconds = link_once(argv[1], groups, step, argc - 4, argv + 4, &relocs);
    if (seconds < 0) {
      fprintf(stderr, "link failed\n");
      return 1;
    }
    if (best < 0 || layout_seconds < best_layout) best_layout = layout_seconds, best_fill = fill_seconds;
    if (best < 0 || seconds < best) best = seconds;
  }
  const unsigned passes = arm_stub_steps::current.passes;
  printf("%10llu relocations %3u passes  layout %8.1f ms  %7.2f ms/pass %6.1f ns/relocation/pass  "
         "fill %6.1f ms  link %8.1f ms\n",
         static_cast<unsigned long long>(relocs), passes, best_layout * 1e3, best_layout * 1e3 / passes,
         relocs ? best_layout * 1e9 / passes / static_cast<double>(relocs) : 0.0, best_fill * 1e3, best * 1e3);
  return 0;
}

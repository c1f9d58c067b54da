// Figures for whole ELF links: the given objects linked into a static ARM
// executable through the test driver's link steps, the output written and
// closed; the time per relocation and per global symbol.  The inputs and
// the output keep the ARM vectors with the ARM final link (see
// final-link-run, which makes the objects and runs this with 100, 300 and
// 1,000 of them); with --arm calls between ARM and Thumb code become BLX
// and every function is covered by the exception-index tables (see
// arm-link-run).
//   bench_link_final_link [--arm] OUTPUT OBJECT...
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/arm_exidx_steps.h"
#include "link_objects.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"

namespace {

// One link; the seconds it took, or -1, with the relocation and symbol counts.
double link_once(bool arm, const char *out_path, int count, char **paths, uint64_t *relocs, uint64_t *symbols) {
  const auto start = std::chrono::steady_clock::now();
  link_objects inputs;
  if (!inputs.open(count, paths)) return -1;
  zaf_file *out = zaf_open_output(out_path, "elf32-littlearm");
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return -1;
  link_steps::settings how;
  if (arm) {
    how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
      elf32_arm_link_options options{};
      options.target2_type = "rel";
      options.use_blx = 1;  // interworking calls as BLX (no stubs)
      zaf_elf32_arm_apply_link_options(output, params, &options);
    };
    arm_exidx::use(how);
  }
  // The last object of a partial ring calls functions of the next, which is
  // left out: those references count as 0.
  // The layout puts code and data in one segment: no report of that.
  how.set_options = [](zaf_link_params *params) {
    params->unresolved_in_objects = 1;
    params->no_segment_permission_checks = 1;
  };
  link_steps::session session;
  bool ok = link_steps::link(out, inputs.files, how, session);
  *relocs = 0;
  for (zaf_file *file : inputs.files)
    for (zaf_sect *s = file->sections; s; s = s->next) *relocs += s->reloc_count;
  *symbols = session.params.symtab ? session.params.symtab->entry_count : 0;
  ok = close_linked_output(out, ok, session);
  inputs.owned.clear();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok ? seconds : -1;
}

}  // namespace

int main(int argc, char **argv) {
  const bool arm = argc > 1 && strcmp(argv[1], "--arm") == 0;
  if (arm) argc--, argv++;
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER || argc < 3) return 1;
  double best = -1;
  uint64_t relocs = 0, symbols = 0;
  for (int round = 0; round < 3; round++) {
    const double seconds = link_once(arm, argv[1], argc - 2, argv + 2, &relocs, &symbols);
    if (seconds < 0) {
      fprintf(stderr, "link failed\n");
      return 1;
    }
    if (best < 0 || seconds < best) best = seconds;
  }
  printf("%8d objects %10llu relocations %10llu symbols %10.1f ms %8.1f ns/relocation %8.1f ns/symbol\n", argc - 2,
         static_cast<unsigned long long>(relocs), static_cast<unsigned long long>(symbols), best * 1e3,
         relocs ? best * 1e9 / static_cast<double>(relocs) : 0.0,
         symbols ? best * 1e9 / static_cast<double>(symbols) : 0.0);
  return 0;
}

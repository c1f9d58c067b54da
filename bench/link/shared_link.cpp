// Figures for dynamic ARM links: position-independent objects linked into
// a shared library with the ARM vectors themselves (their GOT, PLT and
// dynamic relocations), through the test driver's link steps, the output
// written and closed; the time per relocation and per global symbol (see
// shared-link-run, which makes objects whose every call goes through the
// PLT and runs this over 2,000 to 20,000 functions).
//   bench_link_shared_link OUTPUT OBJECT...
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/targets.h"

namespace {

struct input_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};

struct figures {
  double seconds = -1;
  uint64_t relocs = 0;
  uint64_t symbols = 0;
};

// Exported functions go out as they are: interworking calls use BLX.
void arm_table_options(zaf_file *output, zaf_link_params *params) {
  elf32_arm_link_options options{};
  options.use_blx = 1;
  options.target2_type = "rel";
  zaf_elf32_arm_apply_link_options(output, params, &options);
}

figures shared_link(const char *out_path, const std::vector<const char *> &paths) {
  figures f;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<zaf_file, input_closer>> opened;
  std::vector<zaf_file *> files;
  for (const char *path : paths) {
    zaf_file *file = zaf_open_input(path, nullptr);
    if (!file || !zaf_identify_format(file, ZAF_FORMAT_OBJECT)) return f;
    opened.emplace_back(file);
    files.push_back(file);
  }
  zaf_file *out = zaf_open_output(out_path, zaf_elf32_littlearm_vec.target_name);
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return f;
  link_steps::settings how;
  how.output_kind = ZAF_LINK_SHARED;
  how.set_table_options = arm_table_options;
  how.set_options = [](zaf_link_params *params) {
    params->emit_sysv_hash = params->emit_gnu_hash = 1;
    params->no_segment_permission_checks = 1;  // one segment of everything, as placed
  };
  link_steps::session session;
  bool ok = link_steps::link(out, files, how, session);
  for (zaf_file *file : files)
    for (zaf_sect *s = file->sections; s; s = s->next) f.relocs += s->reloc_count;
  f.symbols = session.params.symtab ? session.params.symtab->entry_count : 0;
  if (ok && zaf_close_file(out)) {
    opened.clear();
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return f;
  }
  for (const std::string &m : session.messages) fprintf(stderr, "%s\n", m.c_str());
  (void)zaf_close_without_write(out);
  return f;
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER || argc < 3) return 1;
  const std::vector<const char *> paths(argv + 2, argv + argc);
  figures best;
  for (int round = 0; round < 3; round++) {
    const figures f = shared_link(argv[1], paths);
    if (f.seconds < 0) {
      fprintf(stderr, "link failed\n");
      return 1;
    }
    if (best.seconds < 0 || f.seconds < best.seconds) best = f;
  }
  printf("%8zu objects %10llu relocations %10llu symbols %10.1f ms %8.1f ns/relocation %8.1f ns/symbol\n",
         paths.size(), static_cast<unsigned long long>(best.relocs), static_cast<unsigned long long>(best.symbols),
         best.seconds * 1e3, best.relocs ? best.seconds * 1e9 / static_cast<double>(best.relocs) : 0.0,
         best.symbols ? best.seconds * 1e9 / static_cast<double>(best.symbols) : 0.0);
  return 0;
}

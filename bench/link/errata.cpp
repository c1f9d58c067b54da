// Figures for the VFP11 and STM32L4XX scans of an ARM link: the given
// objects linked into a static executable (in the first object's byte
// order) through the test driver's link steps with the ARM vectors and one workaround on (vector VFP11 mode, or
// STM32L4XX for loads of more than eight words), the mapping-symbol maps
// and the scan timed apart; and a floor that reads the same code of every
// executable section, words (ARM) or halfwords (Thumb) in the input's byte
// order, and tests each against the scan's instruction patterns.  See
// errata-run, which makes 2.5, 5 and 10 MB of ARM and of Thumb code.
//   bench_link_errata vfp11|stm32 OUTPUT OBJECT...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/arm_glue_steps.h"
#include "link_objects.h"
#include "support/link_steps.h"
#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/elf/elf-zaf.h"

namespace {

using clock_type = std::chrono::steady_clock;
bool vfp11 = true;
bool big_endian = false;
double map_seconds = 0, scan_seconds = 0;
uint64_t code_bytes = 0;

double since(clock_type::time_point start) { return std::chrono::duration<double>(clock_type::now() - start).count(); }

bool timed_scan(zaf_file *, zaf_link_params *params) {
  auto start = clock_type::now();
  for (zaf_file *input = params->first_input; input; input = input->link_next) zaf_elf32_arm_build_mapping_maps(input);
  map_seconds = since(start);
  start = clock_type::now();
  bool ok = true;
  for (zaf_file *input = params->first_input; input; input = input->link_next)
    ok = ok && (vfp11 ? zaf_elf32_arm_vfp11_erratum_scan(input, params)
                      : zaf_elf32_arm_stm32l4xx_hazard_scan(input, params));
  scan_seconds = since(start);
  for (zaf_file *input = params->first_input; input; input = input->link_next)
    zaf_elf32_arm_release_mapping_maps(input);
  return ok;
}

// One link; the seconds it took, or -1.
double link_once(const char *out_path, int count, char **paths) {
  const auto start = clock_type::now();
  link_objects inputs;
  if (!inputs.open(count, paths)) return -1;
  // The output in the first input's byte order.
  big_endian = inputs.files[0]->target->data_byte_order != ZAF_ORDER_LITTLE;
  zaf_file *out = zaf_open_output(out_path, big_endian ? "elf32-bigarm" : "elf32-littlearm");
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) return -1;
  link_steps::settings how;
  how.set_table_options = [](zaf_file *output, zaf_link_params *params) {
    elf32_arm_link_options options{};
    options.target2_type = "rel";
    options.vfp11_fix = vfp11 ? 3 : 0;
    options.stm32l4xx_fix = vfp11 ? 0 : 1;
    zaf_elf32_arm_apply_link_options(output, params, &options);
    arm_glue::prepare(params);
  };
  how.merge_private = true;
  how.add_sections = timed_scan;
  link_steps::session session;
  bool ok = link_steps::link(out, inputs.files, how, session);
  ok = close_linked_output(out, ok, session);
  inputs.owned.clear();
  return ok ? since(start) : -1;
}

// The floor: every executable section's contents read, and each word or
// halfword tested against the scan's patterns; the matches.
[[gnu::noinline]] double floor_once(int count, char **paths, uint64_t *matches) {
  *matches = 0;
  code_bytes = 0;
  const auto start = clock_type::now();
  for (int i = 0; i < count; i++) {
    std::unique_ptr<zaf_file, closer> file(zaf_open_input(paths[i], nullptr));
    if (!file || !zaf_identify_format(file.get(), ZAF_FORMAT_OBJECT)) return -1;
    const zaf_target_ops *t = file->target;
    for (zaf_sect *section = file->sections; section; section = section->next) {
      if (!(zaf_elf_section_data(section)->header.flags & 4) || section->size == 0) continue;
      unsigned char *contents = nullptr;
      if (!zaf_malloc_and_get_section(file.get(), section, &contents) || !contents) return -1;
      const uint64_t size = section->size;
      code_bytes += size;
      if (vfp11) {
        for (uint64_t at = 0; at + 4 <= size; at += 4) {
          const uint32_t w = static_cast<uint32_t>(t->read_u32(contents + at));
          *matches += (w & 0x0f000e10) == 0x0e000a00 || (w & 0x0fe00ed0) == 0x0c400a10 ||
                      (w & 0x0e100e00) == 0x0c100a00 || (w & 0x0f100e10) == 0x0e000a10;
        }
      } else {
        for (uint64_t at = 0; at + 2 <= size;) {
          const uint32_t hw = static_cast<uint32_t>(t->read_u16(contents + at));
          if ((hw & 0xe000) == 0xe000 && (hw & 0x1800) != 0 && at + 4 <= size) {
            const uint32_t insn = hw << 16 | static_cast<uint32_t>(t->read_u16(contents + at + 2));
            *matches += (insn & 0xffd02000) == 0xe8900000 || (insn & 0xffd02000) == 0xe9100000 ||
                        (insn & 0xfe100e00) == 0xec100a00;
            at += 4;
          } else {
            *matches += (hw & 0xff00) == 0xbf00 && (hw & 0xf) != 0;
            at += 2;
          }
        }
      }
      free(contents);
    }
  }
  return since(start);
}

}  // namespace

int main(int argc, char **argv) {
  if (zaf_initialize() != ZAF_INTERFACE_NUMBER || argc < 4) return 1;
  vfp11 = strcmp(argv[1], "vfp11") == 0;
  double best_map = -1, best_scan = -1, best_floor = -1, best_link = -1;
  uint64_t matches = 0;
  for (int round = 0; round < 3; round++) {
    const double seconds = link_once(argv[2], argc - 3, argv + 3);
    const double floor = floor_once(argc - 3, argv + 3, &matches);
    if (seconds < 0 || floor < 0) {
      fprintf(stderr, "link failed\n");
      return 1;
    }
    if (best_scan < 0 || scan_seconds < best_scan) best_scan = scan_seconds, best_map = map_seconds;
    if (best_floor < 0 || floor < best_floor) best_floor = floor;
    if (best_link < 0 || seconds < best_link) best_link = seconds;
  }
  const std::string label = std::string(vfp11 ? "ARM" : "Thumb") + (big_endian ? " BE" : "");
  printf("%-8s %6.2f MB  maps %7.2f ms  scan %8.2f ms (%6.1f MB/s)  floor %8.2f ms  scan/floor %5.2f  "
         "link %8.1f ms  (%llu pattern matches)\n",
         label.c_str(), static_cast<double>(code_bytes) / 1e6, best_map * 1e3, best_scan * 1e3,
         static_cast<double>(code_bytes) / 1e6 / best_scan, best_floor * 1e3, best_scan / best_floor,
         best_link * 1e3, static_cast<unsigned long long>(matches));
  return 0;
}

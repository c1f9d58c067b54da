// One ARM relocation at a time: elf32_arm_final_link_relocate beside the
// generic step over as many R_ARM_ABS32 records.
//
//   bench_relocs_arm_relocate [RECORDS]
//
// RECORDS (default 1,000,000) REL R_ARM_ABS32 records, one per word of a
// section, are applied by the ARM routine through an ARM link table, then
// by _zaf_relocate_field_in_section with the same values.  Prints the best
// of seven runs of each in milliseconds and nanoseconds per record.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zaf/arm/link/elf32-arm-link.h"
#include "zaf/arm/elf32-arm.h"
#include "zaf/libzaf.h"
#include "zaf/link/reloc.h"

namespace {

constexpr int runs = 7;

template <typename F>
double best_ms(F &&f) {
  // Starts above any real time, so the first run always replaces it.
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    const auto start = std::chrono::steady_clock::now();
    // One call does the whole batch of records, which keeps the two clock readings out of the cost
    // per record.
    f();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  // Base 0 also accepts hexadecimal, such as 0x1000 for 4096 records.
  const uint64_t records = argc > 1 ? strtoull(argv[1], nullptr, 0) : 1000000;
  (void)zaf_initialize();
  // Must be a writable array, as mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/arm-relocate-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string out_path = std::string(dir) + "/out.o", in_path = std::string(dir) + "/in.o";
  zaf_file *out = zaf_open_mode(out_path.c_str(), "elf32-littlearm", "w", -1);
  zaf_file *in = zaf_open_mode(in_path.c_str(), "elf32-littlearm", "w", -1);
  if (!out || !in || !zaf_declare_format(out, ZAF_FORMAT_OBJECT) || !zaf_declare_format(in, ZAF_FORMAT_OBJECT))
    return 1;
  zaf_link_params params{};
  params.output = out;
  params.symtab = out->target->new_link_table(out);
  // The table comes from the target's own hook; this confirms that it is an ARM one before the ARM
  // routine relies on it.
  if (!elf32_arm_link_table(&params)) return 1;
  zaf_sect *out_text = zaf_new_section_flags(out, ".data", ZAF_SECT_ALLOC);
  zaf_sect *text = zaf_new_section_flags(in, ".data", ZAF_SECT_ALLOC | ZAF_SECT_CONTENTS);
  out_text->vma = 0x8000;
  text->output_section = out_text;
  // Size, buffer and offsets all use four bytes a record, so the last record patches exactly the
  // last word.
  text->size = records * 4;
  std::vector<unsigned char> contents(records * 4);
  std::vector<elf_rel_rec> relocs(records);
  // The info word holds the symbol index above the low type byte: 1 << 8 | 2 is symbol 1 with type
  // 2, the type whose descriptor is fetched below.
  for (uint64_t i = 0; i < records; i++) relocs[i] = {i * 4, 1u << 8 | 2u, 0};
  const zaf_reloc_desc *desc = elf32_arm_reloc_desc(2);

  // Shared by both measurements and summed over all their runs; a single failure marks the ratio
  // line and makes the exit status 1.
  uint64_t failures = 0;
  // The contents are not cleared between runs, so each run patches the words the previous one
  // left. Only the time and the status count, not the resulting bytes.
  const double arm = best_ms([&] {
    for (uint64_t i = 0; i < records; i++) {
      // Both outputs are reset for each record, and that small cost is part of the ARM figure.
      bool unresolved = false;
      const char *message = nullptr;
      if (elf32_arm_final_link_relocate(desc, in, out, text, contents.data(), &relocs[i], 0x9000 + i, &params, text,
                                        "s", 0, ARM_BRANCH_ARM, nullptr, &unresolved, &message) != ZAF_RELOC_ST_OK)
        failures++;
    }
  });
  // Uses the same descriptor, buffer, offsets and values as above, so the difference lies in the
  // routines.
  const double generic = best_ms([&] {
    for (uint64_t i = 0; i < records; i++)
      if (_zaf_relocate_field_in_section(desc, in, text, contents.data(), relocs[i].offset, 0x9000 + i, 0) !=
          ZAF_RELOC_ST_OK)
        failures++;
  });
  printf("records %llu\n", static_cast<unsigned long long>(records));
  // Milliseconds times 1e6 are nanoseconds: 5 ms over 1,000,000 records is 5 ns each.
  printf("elf32_arm_final_link_relocate  %8.2f ms  %6.2f ns/record\n", arm, arm * 1e6 / records);
  printf("generic step                   %8.2f ms  %6.2f ns/record\n", generic, generic * 1e6 / records);
  printf("ratio %.2f%s\n", arm / generic, failures ? "  (failures!)" : "");
  (void)zaf_close_without_write(in);
  (void)zaf_close_without_write(out);
  // The files have to go first, since rmdir removes only an empty directory.
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  rmdir(dir);
  return failures ? 1 : 0;
}

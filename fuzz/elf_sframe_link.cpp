// Parses arbitrary `.sframe` bytes as input sections of a link, with
// relocations laid on a template, marks FDEs of deleted code, merges them
// into the link's encoder and writes the merged image.  Byte 0: bit 0
// big-endian, bits 1-2 the output kind, bit 3 FDEs of deleted code, bit 4
// a linker-made section without relocations, bit 5 the bytes merged twice
// (two input sections).  Byte 1: bits 0-1 relocations fewer (0), as many
// (1) or more (2, 3) than the FDEs the header counts; bit 2 the last
// relocation moved to the offset that bits 3-7 count back from the end.
// The rest is the section.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "zaf/elf/link/elflink.h"
#include "zaf/elf/sframe.h"

namespace {

struct sframe_setup {
  zaf_file *outputs[2] = {};
  std::string input_path;
};

sframe_setup *start() {
  static sframe_setup s;
  static bool ready = false;
  if (ready) return &s;
  fuzz::link_fixture *fixture = fuzz::start_link_fixture("fuzz_elf_sframe_link", "fuzz_elf_sframe_link");
  const char *targets[2] = {"elf32-littlearm", "elf32-bigarm"};
  for (int i = 0; i < 2; i++) {
    s.outputs[i] = fuzz::open_scratch_object(fixture->output_path + (i ? "b" : "l"), targets[i]);
    zaf_sect *out = zaf_new_section_flags(s.outputs[i], ".sframe", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
    if (!out) __builtin_trap();
  }
  s.input_path = fixture->output_path + "i";
  ready = true;
  return &s;
}

uint64_t deleted_seed;
bool deleted_code(uint64_t offset, void *) { return ((offset * 2654435761u + deleted_seed) >> 5) & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  sframe_setup *s = start();
  const uint8_t flags = data[0];
  const uint8_t extra = data[1];
  // The section's bytes in a block of their own size, so that a read past
  // them is caught.
  const size_t length = size - 2;
  std::vector<unsigned char> bytes(data + 2, data + size);
  const bool big = flags & 1;
  zaf_file *output = s->outputs[big];
  zaf_sect *out = zaf_find_section(output, ".sframe");
  const int copies = (flags & 0x20) ? 2 : 1;
  // The space a layout gives the inputs: a merged image larger than it is
  // refused.
  out->size = (copies - 1) * 0x40 + length;
  // The chain holds this run's inputs only: the last run's went with their
  // file.
  out->link_orders = out->last_link_order = nullptr;
  zaf_link_params params{};
  params.output = output;
  params.output_kind = (flags >> 1) & 3;
  params.symtab = _zaf_elf_link_symtab_new(output);
  if (!params.symtab) __builtin_trap();

  fuzz::link_file_ptr input(fuzz::open_scratch_object(s->input_path, big ? "elf32-bigarm" : "elf32-littlearm"));
  const uint32_t section_flags = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY |
                                 ((flags & 0x10) ? ZAF_SECT_LINKER_MADE : 0);
  std::vector<zaf_sect *> sections;
  for (int c = 0; c < copies; c++) {
    zaf_sect *section = zaf_new_section_always_flags(input.get(), ".sframe", section_flags);
    if (!section) __builtin_trap();
    section->contents = bytes.data();
    section->size = length;
    section->output_section = out;
    section->output_offset = c * 0x40;
    zaf_elf_chain_input(out, section);
    sections.push_back(section);
  }

  // The template: one relocation on each FDE's start address, as many FDEs
  // as the header counts (bounded by the bytes), fewer or more as byte 1
  // says, the last one perhaps moved.
  std::vector<elf_rel_rec> relocs;
  const zaf_target_ops *v = output->target;
  if (!(flags & 0x10) && length >= 28) {
    const uint64_t header = 28 + uint64_t{bytes[7]};
    const uint64_t fdes = std::min<uint64_t>(v->read_u32(bytes.data() + 8), length / 20 + 1);
    uint64_t count = fdes;
    if ((extra & 3) == 0 && count) count--;
    count += (extra & 3) >= 2 ? (extra & 3) - 1 : 0;
    for (uint64_t i = 0; i < count; i++) relocs.push_back(elf_rel_rec{header + 20 * i, (1u << 8) | 3, 0});
    if ((extra & 4) && !relocs.empty()) relocs.back().offset = length - (extra >> 3);
  }
  std::vector<elf_sym_rec> locals = {elf_sym_rec{}, elf_sym_rec{0, 0, 0, 3, 0, 0, 0}};
  elf_reloc_cookie cookie{};
  cookie.file = input.get();
  cookie.local_syms = locals.data();
  cookie.local_count = locals.size();
  cookie.first_global = locals.size();
  cookie.sym_shift = 8;
  deleted_seed = extra;
  for (zaf_sect *section : sections) {
    cookie.begin = cookie.current = relocs.empty() ? nullptr : relocs.data();
    cookie.end = cookie.begin ? cookie.begin + relocs.size() : nullptr;
    section->reloc_count = static_cast<uint32_t>(relocs.size());
    if (!zaf_elf_sframe_parse(input.get(), &params, section, &cookie)) continue;
    if (flags & 8) (void)zaf_elf_sframe_discard(section, deleted_code, &cookie);
  }
  (void)zaf_elf_sframe_set_output(output, &params);
  for (zaf_sect *section : sections) {
    std::vector<unsigned char> contents(bytes);
    (void)zaf_elf_sframe_merge(input.get(), &params, section, length ? contents.data() : nullptr);
  }
  (void)zaf_elf_sframe_inputs_present(&params);
  (void)zaf_elf_sframe_write(output, &params);

  for (zaf_sect *section : sections) {
    section->contents = nullptr;
    section->flags &= ~ZAF_SECT_MEMORY;
  }
  static_cast<zaf_link_symtab *>(params.symtab)->free_fn(output);
  return 0;
}

// Parses arbitrary `.eh_frame` bytes as an input section of a link, with
// relocations laid on a template, trims it (dropping some FDEs as deleted
// code), maps its offsets and writes it.  Byte 0: bit 0 big-endian, bits
// 1-2 the output kind, bit 3 FDEs of deleted code, bit 4 a header
// requested; byte 1: extra relocations on the words whose index modulo 8 is
// a set bit.  The rest is the section.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link_fixture.h"
#include "zaf/elf/link/elf-eh-frame.h"

namespace {

struct eh_setup {
  zaf_file *outputs[2] = {};
  std::string input_path;
};

eh_setup *start() {
  static eh_setup s;
  static bool ready = false;
  if (ready) return &s;
  fuzz::link_fixture *fixture = fuzz::start_link_fixture("fuzz_eh_frame", "fuzz_eh_frame");
  const char *targets[2] = {"elf32-littlearm", "elf32-bigarm"};
  for (int i = 0; i < 2; i++) {
    s.outputs[i] = fuzz::open_scratch_object(fixture->output_path + (i ? "b" : "l"), targets[i]);
    zaf_sect *eh = zaf_new_section_flags(s.outputs[i], ".eh_frame", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS);
    if (!eh) __builtin_trap();
    eh->size = 1u << 20;  // room for any edited input at offset 0
  }
  s.input_path = fixture->output_path + "i";
  ready = true;
  return &s;
}

uint64_t deleted_seed;
bool deleted_code(uint64_t offset, void *) { return ((offset * 2654435761u + deleted_seed) >> 7) & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  eh_setup *s = start();
  const uint8_t flags = data[0];
  const uint8_t extra = data[1];
  std::vector<unsigned char> bytes(data + 2, data + size);
  const bool big = flags & 1;
  zaf_file *output = s->outputs[big];
  zaf_link_params params{};
  params.output = output;
  params.output_kind = (flags >> 1) & 3;
  params.eh_frame_hdr_kind = (flags >> 4) & 1;
  params.symtab = _zaf_elf_link_symtab_new(output);
  if (!params.symtab) __builtin_trap();
  zaf_sect *eh_out = output->sections;

  fuzz::link_file_ptr input(fuzz::open_scratch_object(s->input_path, big ? "elf32-bigarm" : "elf32-littlearm"));
  zaf_sect *section = zaf_new_section_flags(
      input.get(), ".eh_frame", ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_CONTENTS | ZAF_SECT_MEMORY);
  if (!section) __builtin_trap();
  section->contents = bytes.data();
  section->size = bytes.size();
  section->output_section = eh_out;

  // The template: a relocation on the word after each record's identifier,
  // and on the words byte 1 picks.
  std::vector<elf_rel_rec> relocs;
  const zaf_target_ops *v = output->target;
  std::vector<bool> initial_location(bytes.size() / 4 + 1);
  for (uint64_t r = 0; r + 8 <= bytes.size();) {
    const uint64_t length = v->read_u32(bytes.data() + r);
    if (length == 0 || length == 0xffffffff) break;
    if (v->read_u32(bytes.data() + r + 4) != 0 && (r + 8) % 4 == 0) initial_location[(r + 8) / 4] = true;
    r += 4 + length;
  }
  for (uint64_t at = 0; at + 4 <= bytes.size(); at += 4)
    if (initial_location[at / 4] || ((extra >> ((at / 4) % 8)) & 1)) relocs.push_back(elf_rel_rec{at, (1u << 8) | 3, 0});
  section->reloc_count = static_cast<uint32_t>(relocs.size());
  std::vector<elf_sym_rec> locals = {elf_sym_rec{}, elf_sym_rec{0, 0, 0, 3, 0, 0, 0}};
  elf_reloc_cookie cookie{};
  cookie.file = input.get();
  cookie.begin = cookie.current = relocs.empty() ? nullptr : relocs.data();
  cookie.end = cookie.begin ? cookie.begin + relocs.size() : nullptr;
  cookie.local_syms = locals.data();
  cookie.local_count = locals.size();
  cookie.first_global = locals.size();
  cookie.sym_shift = 8;

  _zaf_elf_eh_frame_scan_section(input.get(), &params, section, &cookie);
  deleted_seed = extra;
  if (flags & 8) {
    cookie.current = cookie.begin;
    (void)_zaf_elf_eh_frame_trim_section(input.get(), &params, section, deleted_code, &cookie);
  } else {
    cookie.current = cookie.begin;
    (void)_zaf_elf_eh_frame_trim_section(input.get(), &params, section, [](uint64_t, void *) { return false; },
                                         &cookie);
  }
  const uint64_t raw = section->raw_size ? section->raw_size : section->size;
  for (uint64_t at = 0; at <= raw + 4; at++) {
    (void)_zaf_elf_eh_frame_map_offset(output, &params, section, at);
    (void)eh_frame_offset_delta(section, at);
  }
  // The written section: in a buffer as large as either size.
  std::vector<unsigned char> contents(bytes);
  contents.resize(std::max<uint64_t>(section->size, bytes.size()) + 16);
  (void)_zaf_elf_eh_frame_emit_section(output, &params, section, contents.data());

  zaf_elf_data(input.get())->symtab_header.contents = nullptr;
  section->contents = nullptr;
  section->flags &= ~ZAF_SECT_MEMORY;
  static_cast<zaf_link_symtab *>(params.symtab)->free_fn(output);
  return 0;
}

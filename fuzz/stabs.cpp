// Stabs sections in links over arbitrary .stab/.stabstr pairs: each input's
// pair is merged into the link, the stabs of "deleted" places dropped, the
// sections and the merged strings written into a laid-out ARM output, and
// offsets mapped; a mapped offset lies inside the edited section.
//
// Input: a byte whose bits pick deleted value fields (an entry i is deleted
// when bit i % 8 is set), then for one or two inputs: .stab length (2
// bytes, little-endian), .stab bytes, .stabstr length (2 bytes), .stabstr
// bytes (fewer at the end of the input).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "callback_file.h"
#include "quiet_messages.h"
#include "tests/support/elf32_image.cpp"  // the ELF32 image builder of the tests
#include "zaf/libzaf.h"
#include "zaf/link/stabs.h"

namespace {

constexpr uint32_t DEBUG = ZAF_SECT_DEBUG | ZAF_SECT_CONTENTS;

std::string take(const uint8_t *data, size_t size, size_t &at) {
  if (at + 2 > size) {
    at = size;
    return {};
  }
  size_t length = std::min<size_t>(data[at] | size_t{data[at + 1]} << 8, size - at - 2);
  at += 2;
  std::string out(reinterpret_cast<const char *>(data + at), length);
  at += length;
  return out;
}

bool deleted(uint64_t offset, void *cookie) {
  uint8_t mask = *static_cast<const uint8_t *>(cookie);
  return (mask >> (offset / 12 % 8)) & 1;
}

struct link_input {
  std::string image;
  fuzz::input in;
  zaf_file *file;
  zaf_sect *stab;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size == 0) return 0;
  uint8_t mask = data[0];
  size_t at = 1;
  std::vector<link_input> inputs;
  inputs.reserve(2);
  for (int i = 0; i < 2 && at < size; i++) {
    std::string stab = take(data, size, at);
    std::string strings = take(data, size, at);
    zt::elf32_builder b;
    b.add(".stab", 1, 0, stab);
    b.add(".stabstr", 3, 0, strings);
    inputs.push_back({b.build(), {}, nullptr, nullptr});
  }
  int fd = memfd_create("stabs", 0);
  if (fd < 0) abort();
  zaf_file *out = zaf_fdopenw("out.o", "elf32-littlearm", fd);
  if (!out || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) abort();
  zaf_sect *out_stab = zaf_new_section_flags(out, ".stab", DEBUG);
  zaf_sect *out_strings = zaf_new_section_flags(out, ".stabstr", DEBUG);
  if (!out_stab || !out_strings) abort();

  zaf_stab_info info{};
  bool ok = true;
  for (link_input &l : inputs) {
    l.in = {reinterpret_cast<const uint8_t *>(l.image.data()), l.image.size()};
    l.file = fuzz::open_input_file("fuzz.o", nullptr, &l.in, true);
    if (!l.file) abort();
    if (!zaf_identify_format(l.file, ZAF_FORMAT_OBJECT)) continue;
    l.stab = zaf_find_section(l.file, ".stab");
    zaf_sect *strings = zaf_find_section(l.file, ".stabstr");
    if (!l.stab || !strings) continue;
    l.stab->output_section = out_stab;
    strings->output_section = out_strings;
    uint64_t running = 0;
    if (ok) ok = _zaf_stabs_merge_into_link(l.file, &info, l.stab, strings, &zaf_elf_section_data(l.stab)->kind_data,
                                            &running);
    l.stab->info_kind = 1;
  }
  if (ok) {
    uint64_t total = 0;
    for (link_input &l : inputs) {
      if (!l.stab) continue;
      void *record = zaf_elf_section_data(l.stab)->kind_data;
      (void)_zaf_stabs_drop_removed_functions(l.file, l.stab, record, deleted, &mask);
      l.stab->output_offset = total;
      total += l.stab->size;
      uint64_t raw = l.stab->raw_size ? l.stab->raw_size : l.stab->size;
      for (uint64_t offset = 0; offset < raw; offset += 4) {
        uint64_t mapped = _zaf_stabs_map_offset(l.stab, record, offset);
        if (mapped != UINT64_MAX && mapped >= l.stab->size) abort();
      }
    }
    if (!zaf_section_assign_size(out_stab, total)) abort();
    if (info.stabstr) {
      info.stabstr->output_section = out_strings;
      if (!zaf_section_assign_size(out_strings, info.stabstr->size)) abort();
    }
    if (_zaf_elf_lay_out_file(out, nullptr)) {
      for (link_input &l : inputs) {
        if (!l.stab || l.stab->size == 0) continue;
        unsigned char *contents = nullptr;
        if (!zaf_section_full_contents(l.file, l.stab, &contents)) continue;
        (void)_zaf_stabs_write_section(out, &info, l.stab, &zaf_elf_section_data(l.stab)->kind_data, contents);
        free(contents);
      }
      (void)_zaf_stabs_write_strings(out, &info);
    }
  }
  if (info.strings) zaf_strtab_free(info.strings);
  zaf_strhash_free(&info.includes);
  (void)zaf_close_without_write(out);
  for (link_input &l : inputs)
    if (l.file) (void)zaf_close_without_write(l.file);
  return 0;
}

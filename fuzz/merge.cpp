// Section merging of arbitrary contents: mergeable sections cut from the
// input are registered, merged, written into a laid-out ARM output, and
// every input offset is looked up; the bytes written at the mapped place
// must be those of the entry the offset lies in.
//
// Input: a shape byte (bits 0-1 entry size 1, 2 or 4 (3 counts as 1), bit
// 2 strings, bits 3-4 alignment power, bits 5-6 section count - 1, bit 7
// the last section in an output section of its own), then per section a
// length byte and that many bytes (fewer at the end of the input).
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
#include "zaf/link/merge.h"

namespace {

constexpr uint32_t SHF_ALLOC_ = 0x2, SHF_MERGE_ = 0x10, SHF_STRINGS_ = 0x20;
constexpr uint32_t RODATA = ZAF_SECT_ALLOC | ZAF_SECT_LOAD | ZAF_SECT_READONLY | ZAF_SECT_DATA | ZAF_SECT_CONTENTS;

struct shape {
  uint32_t entry_size;
  bool strings;
  uint32_t align;
  size_t count;
  bool apart;
};

// Where the entry holding offset ends, cutting data as the merger does
// (data is followed by a zeroed entry).
size_t entry_end(const std::string &data, size_t offset, const shape &s) {
  size_t at = 0;
  for (;;) {
    size_t end = at + s.entry_size;
    if (s.strings) {
      for (;; at += s.entry_size) {
        bool zero = true;
        for (uint32_t i = 0; i < s.entry_size; i++) zero = zero && data[at + i] == 0;
        if (zero) break;
      }
      end = at + s.entry_size;
    }
    if (offset < end) return end;
    at = end;
  }
}

std::string read_back(zaf_file *out, const zaf_sect *section) {
  std::string bytes(section->size, '\0');
  if (zaf_io_seek(out, static_cast<int64_t>(section->file_pos), SEEK_SET) != 0 ||
      zaf_io_read(bytes.data(), bytes.size(), out) != static_cast<int64_t>(bytes.size()))
    abort();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::start_quietly();
  if (size == 0) return 0;
  static const uint32_t sizes[] = {1, 2, 4, 1};
  shape s = {sizes[data[0] & 3], (data[0] & 4) != 0, 1u << ((data[0] >> 3) & 3),
             size_t{1} + ((data[0] >> 5) & 3), (data[0] & 0x80) != 0};
  std::vector<std::string> contents;
  size_t at = 1;
  for (size_t i = 0; i < s.count && at < size; i++) {
    size_t length = std::min<size_t>(data[at], size - at - 1);
    at++;
    contents.emplace_back(reinterpret_cast<const char *>(data + at), length);
    at += length;
  }
  zt::elf32_builder b;
  for (size_t i = 0; i < contents.size(); i++)
    b.add(".m" + std::to_string(i), 1, SHF_ALLOC_ | SHF_MERGE_ | (s.strings ? SHF_STRINGS_ : 0), contents[i], 0, 0,
          s.align, s.entry_size);
  std::string image = b.build();
  fuzz::input in = {reinterpret_cast<const uint8_t *>(image.data()), image.size()};
  zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, true);
  if (!file) abort();
  int fd = memfd_create("merge", 0);
  if (fd < 0) abort();
  zaf_file *out = zaf_fdopenw("out.o", "elf32-littlearm", fd);
  if (!out) abort();
  if (!zaf_identify_format(file, ZAF_FORMAT_OBJECT) || !zaf_declare_format(out, ZAF_FORMAT_OBJECT)) abort();

  zaf_sect *outputs[2] = {zaf_new_section_flags(out, ".rodata", RODATA), zaf_new_section_flags(out, ".rodata2", RODATA)};
  if (!outputs[0] || !outputs[1]) abort();
  std::vector<zaf_sect *> sections;
  zaf_merge_chain *chains = nullptr;
  for (size_t i = 0; i < contents.size(); i++) {
    zaf_sect *section = zaf_find_section(file, (".m" + std::to_string(i)).c_str());
    if (!section) abort();
    section->output_section = outputs[s.apart && i + 1 == contents.size() ? 1 : 0];
    void **slot = &zaf_elf_section_data(section)->kind_data;
    if (!_zaf_add_merge_section(out, &chains, section, slot)) abort();
    if (*slot) section->info_kind = 2;
    sections.push_back(section);
  }
  if (!_zaf_merge_registered_sections(out, nullptr, &chains, nullptr)) abort();

  // The first merged section of each output section is placed at 0.
  zaf_sect *firsts[2] = {nullptr, nullptr};
  for (zaf_sect *section : sections) {
    void *record = zaf_elf_section_data(section)->kind_data;
    if (!record) continue;
    zaf_sect *first = section;
    (void)_zaf_merged_offset_lookup(out, &first, record, 0);
    int o = section->output_section == outputs[1];
    if (!firsts[o]) {
      firsts[o] = first;
      if (!zaf_section_assign_size(outputs[o], first->size)) abort();
    }
  }
  if (_zaf_elf_lay_out_file(out, nullptr)) {
    std::string written[2];
    for (int o = 0; o < 2; o++) {
      if (!firsts[o]) continue;
      if (!_zaf_write_merged_section(out, firsts[o], zaf_elf_section_data(firsts[o])->kind_data)) abort();
      written[o] = read_back(out, outputs[o]);
    }
    for (size_t i = 0; i < sections.size(); i++) {
      zaf_sect *section = sections[i];
      void *record = zaf_elf_section_data(section)->kind_data;
      if (!record) continue;
      int o = section->output_section == outputs[1];
      std::string padded = contents[i] + std::string(s.entry_size, '\0');
      for (size_t offset = 0; offset <= section->raw_size + 1; offset++) {
        zaf_sect *to = section;
        uint64_t mapped = _zaf_merged_offset_lookup(out, &to, record, offset);
        if (offset >= section->raw_size) continue;
        if (to != firsts[o]) abort();
        size_t end = entry_end(padded, offset, s);
        if (mapped + (end - offset) > written[o].size() ||
            written[o].compare(mapped, end - offset, padded, offset, end - offset) != 0)
          abort();
      }
    }
  }
  _zaf_merge_info_release(chains);
  (void)zaf_close_without_write(out);
  (void)zaf_close_without_write(file);
  return 0;
}

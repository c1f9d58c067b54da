// Arbitrary bytes as the contents of the debugging sections of a small
// in-memory ARM ELF file: a section with an ELF compression header, a
// ".zdebug_" section and a ".debug_str" section, and the ".gnu_debuglink",
// ".gnu_debugaltlink" and build-id note records.  The file is opened once
// with decompression (names restored or not, by the first byte) and once
// asking for compression (zlib or zstd, ELF header or not); every section
// is read whole, and the three debug-file names are read and put through
// the candidate search with a check that accepts nothing.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "callback_file.h"
#include "zaf/libzaf.h"

namespace {

void quiet_message(const char *, va_list) {}
void quiet_assertion(const char *, ...) {}

void put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}
void put16(std::string &s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}

struct section_spec {
  const char *name;
  uint32_t type;
  uint32_t flags;
};

constexpr uint32_t SHT_PROGBITS_ = 1, SHT_STRTAB_ = 3, SHT_NOTE_ = 7, SHF_COMPRESSED_ = 0x800;

constexpr section_spec specs[] = {
    {".debug_info", SHT_PROGBITS_, SHF_COMPRESSED_},
    {".zdebug_line", SHT_PROGBITS_, 0},
    {".debug_str", SHT_PROGBITS_, 0},
    {".gnu_debuglink", SHT_PROGBITS_, 0},
    {".gnu_debugaltlink", SHT_PROGBITS_, 0},
    {".note.gnu.build-id", SHT_NOTE_, 0},
};

// A little-endian ARM relocatable file whose sections all hold bytes.
std::string build_image(const std::string &bytes) {
  std::string names(1, '\0');
  std::vector<uint32_t> name_offsets;
  for (const section_spec &s : specs) {
    name_offsets.push_back(static_cast<uint32_t>(names.size()));
    names += s.name;
    names += '\0';
  }
  uint32_t shstrtab_name = static_cast<uint32_t>(names.size());
  names += ".shstrtab";
  names += '\0';

  std::string image(52, '\0');
  std::vector<uint32_t> offsets;
  for (size_t i = 0; i < std::size(specs); i++) {
    while (image.size() % 4) image += '\0';
    offsets.push_back(static_cast<uint32_t>(image.size()));
    image += bytes;
  }
  uint32_t names_offset = static_cast<uint32_t>(image.size());
  image += names;
  while (image.size() % 4) image += '\0';
  uint32_t shoff = static_cast<uint32_t>(image.size());
  uint32_t count = static_cast<uint32_t>(std::size(specs)) + 2;
  image.append(40 * count, '\0');
  for (size_t i = 0; i < std::size(specs); i++) {
    size_t h = shoff + 40 * (i + 1);
    put32(image, h, name_offsets[i]);
    put32(image, h + 4, specs[i].type);
    put32(image, h + 8, specs[i].flags);
    put32(image, h + 16, offsets[i]);
    put32(image, h + 20, static_cast<uint32_t>(bytes.size()));
    put32(image, h + 32, specs[i].type == SHT_NOTE_ ? 4 : 1);
  }
  size_t h = shoff + 40 * (count - 1);
  put32(image, h, shstrtab_name);
  put32(image, h + 4, SHT_STRTAB_);
  put32(image, h + 16, names_offset);
  put32(image, h + 20, static_cast<uint32_t>(names.size()));
  put32(image, h + 32, 1);

  memcpy(image.data(), "\x7f" "ELF\x01\x01\x01", 7);
  put16(image, 16, 1);   // ET_REL
  put16(image, 18, 40);  // EM_ARM
  put32(image, 20, 1);
  put32(image, 32, shoff);
  put32(image, 36, 0x05000000);
  put16(image, 40, 52);
  put16(image, 46, 40);
  put16(image, 48, count);
  put16(image, 50, count - 1);
  return image;
}

bool refuse(const char *, void *) { return false; }

void read_all(zaf_file *file) {
  for (zaf_sect *section = file->sections; section; section = section->next) {
    (void)zaf_section_is_compressed(file, section);
    unsigned char *contents = nullptr;
    if ((section->flags & ZAF_SECT_CONTENTS) && zaf_malloc_and_get_section(file, section, &contents)) free(contents);
  }
  uint32_t crc;
  free(zaf_get_debuglink_info(file, &crc));
  size_t length;
  unsigned char *id = nullptr;
  free(zaf_get_altlink_info(file, &length, &id));
  free(id);
  const zaf_build_id *build_id = nullptr;
  free(zaf_build_id_debug_path(file, &build_id));
  free(zaf_search_debug_file(file, "/d", true, _zaf_get_altlink_name, refuse, nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    (void)zaf_initialize();
    zaf_set_error_handler(quiet_message);
    zaf_set_assert_handler(quiet_assertion);
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;

  uint8_t mode = data[0];
  std::string image = build_image(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
  fuzz::input in = {reinterpret_cast<const uint8_t *>(image.data()), image.size()};
  static constexpr uint32_t compress_flags[] = {ZAF_FILE_COMPRESS, ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS,
                                                ZAF_FILE_COMPRESS | ZAF_FILE_GABI_COMPRESS | ZAF_FILE_ZSTD};
  for (uint32_t flags : {uint32_t{ZAF_FILE_DECOMPRESS}, compress_flags[(mode >> 1) % 3]}) {
    zaf_file *file = fuzz::open_input_file("fuzz.o", nullptr, &in, true);
    if (!file) abort();
    file->flags |= flags;
    file->restore_zdebug_names = mode & 1;
    if (zaf_identify_format(file, ZAF_FORMAT_OBJECT)) read_all(file);
    (void)zaf_close_without_write(file);
  }
  return 0;
}

// Set-up shared by the link fuzz targets: the fixed object the fuzz bytes
// are linked beside, and a temporary output path removed at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "callback_file.h"
#include "quiet_messages.h"

namespace fuzz {

struct link_fixture {
  std::string fixed_bytes;  // tests/fixtures/out/link-fuzz-fixed.o
  std::string output_path;
};

// The bytes of tests/fixtures/out/name, found through the source tree the
// build was configured from (not through this header's own path, which
// builds may shorten); traps when it cannot be read.
inline std::string read_fixture(const char *name) {
  std::string path = std::string(ZAF_FIXTURE_DIR "/out/") + name;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) __builtin_trap();
  std::string bytes;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
  fclose(f);
  return bytes;
}

// Starts the library quietly as program, reads the fixed object and makes
// the output path (prefix_XXXXXX under $TMPDIR or /tmp); traps on failure.
inline link_fixture *start_link_fixture(const char *program, const char *prefix) {
  static link_fixture fixture;
  start_quietly();
  zaf_set_program_name(program);
  fixture.fixed_bytes = read_fixture("link-fuzz-fixed.o");
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "_XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd < 0) __builtin_trap();
  close(fd);
  fixture.output_path = templ;
  atexit([] { unlink(fixture.output_path.c_str()); });
  return &fixture;
}

// A new object of target at path, made for writing, its name unlinked at
// once; traps on failure.
inline zaf_file *open_scratch_object(const std::string &path, const char *target) {
  zaf_file *file = zaf_open_mode(path.c_str(), target, "w", -1);
  if (!file || !zaf_declare_format(file, ZAF_FORMAT_OBJECT)) __builtin_trap();
  unlink(path.c_str());
  return file;
}

struct file_closer {
  void operator()(zaf_file *file) const { (void)zaf_close_without_write(file); }
};
using link_file_ptr = std::unique_ptr<zaf_file, file_closer>;

// The fixed object (identified as an object) and the fuzz bytes opened as
// files over their bytes, which the pair keeps for the files' lifetime.
struct link_inputs {
  input fixed_in{};
  input in{};
  link_file_ptr fixed;
  link_file_ptr bytes;
  // False when either cannot be opened or the fixed object is not one.
  bool open(const link_fixture *fixture, const uint8_t *data, size_t size) {
    fixed_in = {reinterpret_cast<const uint8_t *>(fixture->fixed_bytes.data()), fixture->fixed_bytes.size()};
    in = {data, size};
    fixed.reset(open_input_file("link-fuzz-fixed.o", nullptr, &fixed_in, true));
    bytes.reset(open_input_file("input", nullptr, &in, true));
    return fixed && bytes && zaf_identify_format(fixed.get(), ZAF_FORMAT_OBJECT);
  }
  // Whether the fuzz bytes are an ARM ELF object.
  bool bytes_are_arm_object() const {
    zaf_file *file = bytes.get();
    return zaf_identify_format(file, ZAF_FORMAT_OBJECT) && file->target->format_flavour == ZAF_FLAVOUR_ELF &&
           file->arch && file->arch->arch == ZAF_ARCH_ARM;
  }
};

}  // namespace fuzz

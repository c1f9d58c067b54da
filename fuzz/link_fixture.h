// Set-up shared by the link fuzz targets: the fixed object the fuzz bytes
// are linked beside, and a temporary output path removed at exit.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "quiet_messages.h"

namespace fuzz {

struct link_fixture {
  std::string fixed_bytes;  // tests/fixtures/out/link-fuzz-fixed.o
  std::string output_path;
};

// Starts the library quietly as program, reads the fixed object and makes
// the output path (prefix_XXXXXX under $TMPDIR or /tmp); traps on failure.
inline link_fixture *start_link_fixture(const char *program, const char *prefix) {
  static link_fixture fixture;
  start_quietly();
  zaf_set_program_name(program);
  std::string here = __FILE__;
  std::string path = here.substr(0, here.rfind('/')) + "/../tests/fixtures/out/link-fuzz-fixed.o";
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) __builtin_trap();
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) fixture.fixed_bytes.append(buffer, n);
  fclose(f);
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

}  // namespace fuzz

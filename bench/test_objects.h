// New ARM objects, for the benchmark programs that build their link inputs
// in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zaf/libzaf.h"

namespace bench_objects {

// A new, empty ARM object at path; exits when it cannot.
inline zaf_file *new_object(const std::string &path) {
  zaf_file *file = zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1);
  if (!file || !zaf_declare_format(file, ZAF_FORMAT_OBJECT)) {
    fprintf(stderr, "%s: cannot make\n", path.c_str());
    exit(1);
  }
  return file;
}

}  // namespace bench_objects

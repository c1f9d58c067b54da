// What the programs of bench/gc share: objects of the test link backend
// (which can collect and edit frames) and a stopwatch.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/test_backend.h"
#include "zaf/libzaf.h"

namespace gc_bench {

// A new, empty object of the test backend at path; exits when it cannot.
inline zaf_file *new_object(const std::string &path) {
  zaf_file *file = zaf_open_mode(path.c_str(), "elf32-littlearm", "w", -1);
  if (!file || !zaf_declare_format(file, ZAF_FORMAT_OBJECT)) {
    fprintf(stderr, "%s: cannot make\n", path.c_str());
    exit(1);
  }
  test_backend::use_test_backend(file);
  return file;
}

// Milliseconds since start.
inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace gc_bench

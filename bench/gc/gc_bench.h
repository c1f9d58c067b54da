// What the programs of bench/gc share: ARM objects (whose vectors collect
// and edit frames) and a stopwatch.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/test_objects.h"
#include "zaf/libzaf.h"

namespace gc_bench {

using bench_objects::new_object;

// Milliseconds since start.
inline double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace gc_bench

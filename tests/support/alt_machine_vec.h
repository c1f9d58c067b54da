// No ARM vector takes another machine for ARM: a copy of the little-endian
// ARM vector whose backend names machine 0xa77 and takes ARM (40) as its
// alternate machine, for links that must accept an alternate machine.
// Header-only.
#pragma once

#include <cstdint>

#include "zaf/arm/elf32-arm.h"
#include "zaf/targets.h"

namespace alt_machine {

inline constexpr uint32_t machine = 0xa77;

inline const elf_backend_ops backend = [] {
  elf_backend_ops b = elf32_arm_backend;
  b.elf_machine = machine;
  b.alt_machine_1 = 40;
  return b;
}();

inline const zaf_target_ops vec = [] {
  zaf_target_ops v = zaf_elf32_littlearm_vec;
  v.format_private = &backend;
  return v;
}();

}  // namespace alt_machine

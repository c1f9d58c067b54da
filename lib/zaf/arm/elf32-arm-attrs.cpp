// The processor-attribute hooks of the ARM backend tables: the value kind
// of a tag, the order in which tags are written, and unknown tags.
#include "zaf/arm/elf32-arm.h"

int elf32_arm_attr_value_kind(uint32_t tag) {
  constexpr uint32_t TAG_COMPATIBILITY = 32;
  constexpr uint32_t TAG_NODEFAULTS = 64;
  if (tag == TAG_COMPATIBILITY) return OBJ_ATTR_INT | OBJ_ATTR_STRING;
  if (tag == TAG_NODEFAULTS) return OBJ_ATTR_INT | OBJ_ATTR_ALWAYS_WRITTEN;
  if (tag == 4 || tag == 5 || (tag >= 33 && (tag & 1))) return OBJ_ATTR_STRING;
  return OBJ_ATTR_INT;
}

uint32_t elf32_arm_attr_visit_order(uint32_t position) {
  // Tag_conformance first, then Tag_nodefaults, then the others in order.
  if (position == 2) return 67;
  if (position == 3) return 64;
  if (position >= 4 && position <= 65) return position - 2;
  if (position == 66 || position == 67) return position - 1;
  return position;
}

bool elf32_arm_unknown_attr_report(zaf_file *file, uint32_t tag) {
  // Tags with bit 6 set may be ignored safely.
  if (tag & 0x40) {
    _zaf_report_error("warning: %pB: unknown EABI object attribute %d", file, static_cast<int>(tag));
    return true;
  }
  _zaf_report_error("%pB: unknown mandatory EABI object attribute %d", file, static_cast<int>(tag));
  zaf_set_error(ZAF_E_BAD_VALUE);
  return false;
}

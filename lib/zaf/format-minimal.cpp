// Format declaration without format detection: enough for outputs to be
// made and in-memory outputs to be turned into inputs before detection
// exists.  Both definitions are weak, so the real ones replace them as soon
// as they are linked; this whole file can then be deleted.
#include "zaf/libzaf.h"

__attribute__((weak)) bool zaf_declare_format(zaf_file *file, zaf_format_kind kind) {
  if ((file->direction & ZAF_DIRECTION_READ) || file->format > ZAF_FORMAT_CORE) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (file->format != ZAF_FORMAT_UNKNOWN) return file->format == kind;
  file->format = kind;
  if (!file->target->setup_empty[kind](file)) {
    file->format = ZAF_FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

// Only a file whose format is already known is answered.
__attribute__((weak)) bool zaf_identify_format(zaf_file *file, zaf_format_kind kind) {
  if (!(file->direction & ZAF_DIRECTION_READ) || file->format > ZAF_FORMAT_CORE) {
    zaf_set_error(ZAF_E_INVALID_OPERATION);
    return false;
  }
  if (file->format != ZAF_FORMAT_UNKNOWN) return file->format == kind;
  zaf_set_error(ZAF_E_FORMAT_UNKNOWN);
  return false;
}

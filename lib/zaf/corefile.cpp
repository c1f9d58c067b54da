// Core-file queries: the program, signal and process id recorded in a core
// file, and whether a core file belongs to an executable.
#include "util/util.h"
#include "zaf/libzaf.h"

namespace {

bool is_core(const zaf_file *file) {
  if (file->format == ZAF_FORMAT_CORE) return true;
  zaf_set_error(ZAF_E_INVALID_OPERATION);
  return false;
}

}  // namespace

const char *zaf_core_command(zaf_file *file) {
  return is_core(file) ? file->target->core_command(file) : nullptr;
}

int zaf_core_signal(zaf_file *file) { return is_core(file) ? file->target->core_signal(file) : 0; }

int zaf_core_pid(zaf_file *file) { return is_core(file) ? file->target->core_pid(file) : 0; }

bool zaf_core_matches_exec(zaf_file *core, zaf_file *exec) {
  if (core->format != ZAF_FORMAT_CORE || exec->format != ZAF_FORMAT_OBJECT) {
    zaf_set_error(ZAF_E_WRONG_FORMAT);
    return false;
  }
  return core->target->core_matches_exec(core, exec);
}

bool _zaf_generic_core_matches_exec(zaf_file *core, zaf_file *exec) {
  if (!core || !exec) return true;
  if (!is_core(core)) return true;
  const char *command = core->target->core_command(core);
  if (!command || !exec->path) return true;
  return path_compare(path_last_component(command), path_last_component(exec->path)) == 0;
}

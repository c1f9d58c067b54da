// The supported-targets line.  The format-vector list is not in the library
// yet, so the names are a fixed copy of the target list, in its order.
#include "tools/common/toolcom.h"

namespace {
constexpr const char *target_names[] = {
    "elf32-littlearm", "elf32-littlearm-fdpic", "elf32-bigarm", "elf32-bigarm-fdpic",
    "elf32-little",    "elf32-big",             "srec",         "symbolsrec",
    "verilog",         "tekhex",                "binary",       "ihex",
    "plugin",
};
}  // namespace

void tool_print_targets(const char *program, FILE *stream) {
  if (program)
    fprintf(stream, "%s: supported targets:", program);
  else
    fprintf(stream, "Supported targets:");
  for (const char *name : target_names) fprintf(stream, " %s", name);
  fputc('\n', stream);
}

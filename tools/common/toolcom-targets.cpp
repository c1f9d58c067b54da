// The supported-targets line of the usage texts.
#include <cstdlib>

#include "tools/common/toolcom.h"
#include "zaf/zaf.h"

void tool_print_targets(const char *program, FILE *stream) {
  if (program)
    fprintf(stream, "%s: supported targets:", program);
  else
    fprintf(stream, "Supported targets:");
  const char **names = zaf_list_target_names();
  for (const char **name = names; name && *name; name++) fprintf(stream, " %s", *name);
  fputc('\n', stream);
  free(names);
}

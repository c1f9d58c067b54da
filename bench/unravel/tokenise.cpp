// Reference pass for the unravel filter benchmark: the same tokeniser and
// the same flushing as unravel's standard-input filter, with every token
// written back unchanged instead of demangled.
#include <cstdio>

#include "tools/unravel/unravel-core.h"

namespace {
char token[unravel_token_max + 1];
}

int main() {
  unravel_filter_stream(stdin, stdout, token, [](const char *text) { fputs(text, stdout); },
                        [] { return fflush(stdout) == 0; });
  return 0;
}

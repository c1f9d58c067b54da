// The standard-input filter of unravel stops reading at the first flush of
// its output that fails, since every line is flushed as it goes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/unravel/unravel-core.h"

namespace {

char token[unravel_token_max + 1];

struct filtered {
  std::string out;
  long read;  // bytes of input taken
  int flushes;
};

filtered filter(std::string input, bool flush_ok) {
  FILE *in = fmemopen(input.data(), input.size(), "r");
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  filtered f{"", 0, 0};
  unravel_filter_stream(in, out, token, [&](const char *t) { fprintf(out, "<%s>", t); },
                        [&] {
                          f.flushes++;
                          return flush_ok;
                        });
  f.read = ftell(in);
  fclose(in);
  fclose(out);
  f.out.assign(text, length);
  free(text);
  return f;
}

TEST(UnravelFilter, StopsReadingAtTheFirstFailedFlush) {
  const std::string input = "call f\nat 0x10\nend";
  filtered ok = filter(input, true);
  EXPECT_EQ(ok.out, "<call> <f>\n<at> <0x10>\n<end>");
  EXPECT_EQ(ok.read, static_cast<long>(input.size()));
  EXPECT_EQ(ok.flushes, 3);

  filtered failed = filter(input, false);
  EXPECT_EQ(failed.out, "<call> <f>\n");
  EXPECT_EQ(failed.read, 7);
  EXPECT_EQ(failed.flushes, 1);
}

}  // namespace

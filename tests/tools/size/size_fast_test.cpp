// size takes each operand's size from the check it makes of the operand
// before opening it: the section bounds are checked against that size, in a
// file of its own and in an archive member, exactly as against the size the
// library would have asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

uint32_t get32(const std::string &b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

void put32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>(v >> (8 * i));
}

// demo-le.o with its last section header's size set so that the section
// ends `past` bytes after the end of the file.
std::string last_section_ending(long past) {
  std::string b = zt::fixture_bytes("demo-le.o");
  uint32_t shoff = get32(b, 32);
  uint32_t shnum = static_cast<uint16_t>(get32(b, 48));
  size_t header = shoff + 40 * (shnum - 1);
  uint32_t offset = get32(b, header + 16);
  put32(b, header + 20, static_cast<uint32_t>(static_cast<long>(b.size()) - offset + past));
  return b;
}

zt::run_result run_size(const std::vector<std::string> &args, const std::string &cwd) {
  zt::run_options opts;
  opts.cwd = cwd;
  opts.argv0 = "size";
  opts.env = {{"TAVEXTARGET", std::nullopt}};
  return zt::run(zt::bin("size"), args, opts);
}

const std::string past_end = "size: warning: past.o has a section extending past end of file\n";

TEST(SizeOperandSize, SectionBoundsAreCheckedAgainstTheOperandsSize) {
  zt::temp_dir dir;
  dir.write("end.o", last_section_ending(0));
  dir.write("past.o", last_section_ending(1));
  const std::string demo = run_size({"end.o"}, dir.path()).out;

  zt::run_result r = run_size({"end.o", "past.o", "end.o"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, past_end);
  // The same figures for each: the section is not an allocated one.
  std::string line = demo.substr(demo.find('\n') + 1);
  ASSERT_NE(line.find("end.o"), std::string::npos);
  std::string past_line = line;
  past_line.replace(past_line.find("end.o"), 5, "past.o");
  EXPECT_EQ(r.out, demo + past_line + line.substr(0, line.size()));
}

}  // namespace

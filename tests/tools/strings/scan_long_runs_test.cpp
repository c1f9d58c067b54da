// The default scan passes over runs too short to print without walking
// them: against a plain list of the maximal runs, every run of the minimum
// length or more is printed and no shorter one, for minimum lengths below,
// at and across the 64-bit words of the byte classes, with runs cut by the
// edges of the 64 KiB slices and of the reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "tools/strings/strings-tool.h"

namespace {

bool printable(unsigned char c) { return c == '\t' || (c >= 32 && c <= 126); }

// Each maximal run of printable bytes of min_length or more, on a line.
std::string expected_runs(const std::string &in, size_t min_length) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t j = i;
    while (j < in.size() && printable(static_cast<unsigned char>(in[j]))) j++;
    if (j - i >= min_length) out += in.substr(i, j - i) + "\n";
    i = j + 1;
  }
  return out;
}

std::string scan_file(const std::string &in) {
  FILE *stream = tmpfile();
  FILE *out = tmpfile();
  fwrite(in.data(), 1, in.size(), stream);
  rewind(stream);
  EXPECT_EQ(strings_scan_and_print("f", stream, 0, 0, nullptr, out), 0);
  fclose(stream);
  std::string text;
  rewind(out);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  fclose(out);
  return text;
}

// Runs of lengths spread from 1 to a few hundred bytes, mostly short as in
// a binary, some far longer, parted by one or more unprintable bytes.
std::string binary_like(std::mt19937 &rng, size_t size) {
  std::string in;
  while (in.size() < size) {
    size_t length = rng() % 8 == 0 ? rng() % 300 : rng() % 6;
    if (rng() % 200 == 0) length = 70000;
    for (size_t k = 0; k < length; k++) in += static_cast<char>(32 + rng() % 95);
    for (size_t k = 1 + rng() % 3; k > 0; k--) in += "\0\x01\x7f\x80\xff\n"[rng() % 6];
  }
  in.resize(size);
  return in;
}

TEST(StringsLongRuns, OnlyRunsOfTheMinimumLengthArePrinted) {
  std::mt19937 rng(51);
  const std::string in = binary_like(rng, 300000);
  for (const strings_classifier *classifier : {&strings_scalar_classifier, strings_host_classifier()}) {
    strings_classifier_in_use = classifier;
    for (uint32_t min_length : {1u, 2u, 3u, 4u, 5u, 8u, 63u, 64u, 65u, 100u, 128u, 129u, 250u, 70000u}) {
      strings_settings s;
      s.min_length = min_length;
      strings_opts = s;
      const std::string expected = expected_runs(in, min_length);
      for (size_t read_size : {size_t{1000}, size_t{65536}, size_t{128 * 1024}}) {
        strings_read_size = read_size;
        ASSERT_EQ(scan_file(in), expected) << classifier->name << " -n " << min_length << " read " << read_size;
      }
    }
  }
  strings_classifier_in_use = nullptr;
  strings_read_size = 128 * 1024;
}

}  // namespace

// The block scanner against a byte-at-a-time model of the scan: the same
// strings, offsets and separators for any input, in every encoding and
// UTF-8 mode, whatever the read size and however the input is split
// between bytes in memory and a stream, or read in pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/strings/strings-tool.h"

namespace {

// ---- The model: one character at a time -----------------------------------

struct model {
  const strings_settings &s;
  const std::string &in;
  const char *name;
  std::string out;
  size_t pos = 0;
  uint64_t address = 0;
  // Bytes to be read again after a rejected multi-byte character.
  std::string pending;
  uint64_t stream_reads = 0;  // bytes taken from the input, not from `pending`

  bool acceptable(long c) const {
    if (c < 0 || c > 255) return false;
    if (c == 9 || (c >= 32 && c <= 126)) return true;
    if (s.unicode_mode == STRINGS_UNICODE_DEFAULT && s.encoding == 'S' && c >= 128) return true;
    return s.include_all_whitespace && c >= 10 && c <= 13;
  }

  int next_byte() {
    if (!pending.empty()) {
      int b = static_cast<unsigned char>(pending.front());
      pending.erase(0, 1);
      return b;
    }
    if (pos >= in.size()) return -1;
    stream_reads++;
    return static_cast<unsigned char>(in[pos++]);
  }

  void prefix(uint64_t at) {
    char buf[64];
    if (s.print_file_name) out += std::string(name) + ": ";
    if (s.print_offset) {
      const char *f = s.offset_radix == 8 ? "%7lo " : s.offset_radix == 10 ? "%7ld " : "%7lx ";
      snprintf(buf, sizeof buf, f, static_cast<long>(at));
      out += buf;
    }
  }
  void separator() { out += s.output_separator ? s.output_separator : "\n"; }

  // Character value, or -1 at the end of input.
  long next_char() {
    long v = 0;
    for (unsigned k = 0; k < s.char_size; k++) {
      int b = next_byte();
      if (b < 0) return -1;
      address++;
      v = v * 256 + b;
    }
    if (s.encoding == 'l') v = (v >> 8 & 0xff) | (v & 0xff) << 8;
    if (s.encoding == 'L')
      v = (v >> 24 & 0xff) | (v >> 8 & 0xff00) | (v & 0xff00) << 8 | (v & 0xff) << 24;
    return v;
  }
  // Makes the scan resume one byte after the rejected character's first.
  void push_back_tail(long v) {
    unsigned n = s.char_size - 1;
    if (n == 0) return;
    address -= n;
    std::string tail;
    switch (s.encoding) {
      case 'b': tail = {char(v)}; break;
      case 'l': tail = {char(v >> 8)}; break;
      case 'B': tail = {char(v >> 16), char(v >> 8), char(v)}; break;
      case 'L': tail = {char(v >> 8), char(v >> 16), char(v >> 24)}; break;
    }
    pending = tail + pending;
  }

  void scan_default() {
    for (;;) {
      uint64_t start = address;
      std::string run;
      long c;
      for (;;) {
        c = next_char();
        if (c < 0) return;
        if (!acceptable(c)) {
          push_back_tail(c);
          break;
        }
        run += char(c);
        if (run.size() == s.min_length) break;
      }
      if (run.size() < s.min_length) continue;
      prefix(start);
      out += run;
      for (;;) {
        c = next_char();
        if (c < 0) break;
        if (!acceptable(c)) {
          push_back_tail(c);
          break;
        }
        out += char(c);
      }
      separator();
      if (c < 0) return;
    }
  }

  // ---- UTF-8 modes ----

  static size_t lead_length(int c) { return (c & 0x30) == 0x30 ? 4 : (c & 0x30) == 0x20 ? 3 : 2; }

  void show(const std::string &seq) {
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(seq[i])); };
    unsigned cp = seq.size() == 2   ? (b(0) & 0x1f) << 6 | (b(1) & 0x3f)
                  : seq.size() == 3 ? (b(0) & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f)
                                    : (b(0) & 0x07) << 18 | (b(1) & 0x3f) << 12 |
                                          (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
    char buf[32];
    if (seq.size() == 4)
      snprintf(buf, sizeof buf, "\\u%02x%02x%02x", cp >> 16 & 0xff, cp >> 8 & 0xff, cp & 0xff);
    else
      snprintf(buf, sizeof buf, "\\u%02x%02x", cp >> 8 & 0xff, cp & 0xff);
    switch (s.unicode_mode) {
      case STRINGS_UNICODE_LOCALE: out += seq; break;
      case STRINGS_UNICODE_ESCAPE:
      case STRINGS_UNICODE_HIGHLIGHT: out += buf; break;  // not a terminal
      case STRINGS_UNICODE_HEX:
        out += "<0x";
        for (size_t i = 0; i < seq.size(); i++) {
          snprintf(buf, sizeof buf, "%02x", b(i));
          out += buf;
        }
        out += ">";
        break;
      default: break;
    }
  }

  enum class seq_result { complete, broken, end };
  // After a lead byte: reads its followers.  A broken or (in mode invalid)
  // complete sequence puts its followers back, the earliest first.
  seq_result read_sequence(int lead, std::string &seq) {
    seq = std::string(1, char(lead));
    size_t len = lead_length(lead);
    while (seq.size() < len) {
      int b = next_byte();
      if (b < 0) return seq_result::end;
      seq += char(b);
      if ((b & 0xc0) != 0x80) {
        pending = seq.substr(1) + pending;
        return seq_result::broken;
      }
    }
    if (s.unicode_mode == STRINGS_UNICODE_INVALID) {
      pending = seq.substr(1) + pending;
      return seq_result::broken;
    }
    return seq_result::complete;
  }

  // Offsets as rounds count them: a round starts at the address after the
  // previous round's input bytes; the first byte of a run is at the round's
  // start plus the input bytes read this round, minus one.
  void scan_utf8() {
    uint64_t round_start = 0;
    for (;;) {
      uint64_t reads_before = stream_reads;
      std::string run;
      size_t chars = 0;
      uint64_t start = 0;
      while (chars < s.min_length) {
        int c = next_byte();
        if (c < 0) return;
        uint64_t here = round_start + (stream_reads - reads_before) - 1;
        if (acceptable(c)) {
          if (chars++ == 0) start = here;
          run += char(c);
          continue;
        }
        std::string seq;
        seq_result r = c >= 0xc0 ? read_sequence(c, seq) : seq_result::broken;
        if (r == seq_result::end) return;
        if (r == seq_result::broken) {
          run.clear();
          chars = 0;
          continue;
        }
        if (chars++ == 0) start = here;
        run += seq;
      }
      prefix(start);
      for (size_t i = 0; i < run.size();) {
        int c = static_cast<unsigned char>(run[i]);
        if (c < 0x80) {
          out += run[i++];
        } else {
          show(run.substr(i, lead_length(c)));
          i += lead_length(c);
        }
      }
      for (;;) {
        int c = next_byte();
        if (c < 0) {
          separator();
          return;
        }
        if (acceptable(c)) {
          out += char(c);
          continue;
        }
        std::string seq;
        seq_result r = c >= 0xc0 ? read_sequence(c, seq) : seq_result::broken;
        if (r == seq_result::end) {
          separator();
          return;
        }
        if (r == seq_result::broken) break;
        show(seq);
      }
      separator();
      round_start += stream_reads - reads_before;
    }
  }
};

std::string model_scan(const strings_settings &s, const std::string &in, const char *name) {
  model m{s, in, name, {}, 0, 0, {}, 0};
  if (s.unicode_mode == STRINGS_UNICODE_DEFAULT)
    m.scan_default();
  else
    m.scan_utf8();
  return m.out;
}

// ---- Inputs ----------------------------------------------------------------

// Random bytes with the pieces that matter: printable runs, NULs between
// ASCII letters (16- and 32-bit text), UTF-8 sequences whole and broken,
// whitespace, high bytes and 0xff runs.
std::string random_input(std::mt19937 &rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string in;
  size_t target = pick(4) == 0 ? pick(20) : pick(3000);
  while (in.size() < target) {
    switch (pick(9)) {
      case 0:
        for (unsigned n = pick(12); n; n--) in += char(32 + pick(95));
        break;
      case 1: {
        unsigned zeros = pick(4);
        for (unsigned n = pick(8); n; n--) {
          if (pick(2)) in.append(zeros, '\0');
          in += char('A' + pick(26));
          if (!pick(2)) in.append(zeros, '\0');
        }
        break;
      }
      case 2: in += "\xc3\xa9"; break;
      case 3: in += "\xe2\x82\xac"; break;
      case 4: in += "\xf0\x9f\x98\x80"; break;
      case 5: in += "\t\n\v\f\r "[pick(6)]; break;
      case 6: in += char(pick(256)); break;
      case 7: in.append(pick(5), '\xff'); break;
      case 8: in += std::string("\xc3\xe2\x82\xf0\x9f\x98\x80\xbf\x7f\0", 10).substr(pick(10), 1 + pick(3)); break;
    }
  }
  return in;
}

strings_settings random_settings(std::mt19937 &rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  strings_settings s;
  s.min_length = 1 + pick(7);
  s.unicode_mode = pick(2) ? STRINGS_UNICODE_DEFAULT : static_cast<strings_unicode_mode>(1 + pick(5));
  s.encoding = "sSblBL"[pick(6)];
  if (s.unicode_mode != STRINGS_UNICODE_DEFAULT) s.encoding = 'S';
  s.char_size = s.encoding == 'b' || s.encoding == 'l' ? 2 : s.encoding == 'B' || s.encoding == 'L' ? 4 : 1;
  s.include_all_whitespace = pick(2);
  s.print_file_name = pick(3) == 0;
  if (pick(2)) {
    s.print_offset = true;
    s.offset_radix = (const int[]){8, 10, 16}[pick(3)];
  }
  s.output_separator = (const char *const[]){nullptr, nullptr, "", ",", "<>\n"}[pick(5)];
  return s;
}

std::string read_all(FILE *f) {
  std::string text;
  rewind(f);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

enum class source { file, memory_stream, pending_only, pending_then_file, pieces };

// The pieces of an input in memory; reads from `fail_at` on fail.
struct held_input {
  const std::string &bytes;
  uint64_t fail_at = UINT64_MAX;
};
bool read_held(void *context, uint64_t offset, unsigned char *buffer, size_t n) {
  auto *in = static_cast<held_input *>(context);
  EXPECT_LE(offset + n, in->bytes.size());
  if (offset + n > in->fail_at) return false;
  memcpy(buffer, in->bytes.data() + offset, n);
  return true;
}

// Runs the scanner on `in` through the given kind of source.
std::string scan(const std::string &in, source how, size_t split) {
  FILE *out = tmpfile();
  FILE *stream = nullptr;
  const auto *bytes = reinterpret_cast<const unsigned char *>(in.data());
  size_t pending = 0;
  switch (how) {
    case source::file:
      stream = tmpfile();
      fwrite(in.data(), 1, in.size(), stream);
      rewind(stream);
      break;
    case source::memory_stream:
      // No descriptor: read through stdio.  fmemopen wants a size above 0.
      stream = fmemopen(const_cast<char *>(in.data()), in.size() ? in.size() : 1, "r");
      if (in.empty()) fgetc(stream);
      break;
    case source::pending_only:
      pending = in.size();
      break;
    case source::pending_then_file:
      pending = split < in.size() ? split : in.size();
      stream = tmpfile();
      fwrite(in.data() + pending, 1, in.size() - pending, stream);
      rewind(stream);
      break;
    case source::pieces: {
      held_input held{in};
      EXPECT_TRUE(strings_scan_pieces("f", 0, in.size(), read_held, &held, out));
      std::string text = read_all(out);
      fclose(out);
      return text;
    }
  }
  EXPECT_EQ(strings_scan_and_print("f", stream, 0, pending, pending ? bytes : nullptr, out), 0);
  if (stream) fclose(stream);
  std::string text = read_all(out);
  fclose(out);
  return text;
}

std::string describe(const strings_settings &s, size_t read_size, int how) {
  char buf[160];
  snprintf(buf, sizeof buf, "enc=%c U=%d n=%u w=%d f=%d radix=%d sep=%s read=%zu source=%d",
           s.encoding, s.unicode_mode, s.min_length, s.include_all_whitespace, s.print_file_name,
           s.print_offset ? s.offset_radix : 0, s.output_separator ? s.output_separator : "(nl)",
           read_size, how);
  return buf;
}

// The classifiers the scanner can use on this host: the scalar one and the
// host's own (the same one on a host without a faster one).
std::vector<const strings_classifier *> classifiers() {
  std::vector<const strings_classifier *> all{&strings_scalar_classifier};
  if (strings_host_classifier() != &strings_scalar_classifier) all.push_back(strings_host_classifier());
  return all;
}

TEST(StringsBlockScan, MatchesByteAtATimeModel) {
  const size_t read_sizes[] = {1, 2, 3, 4, 5, 7, 64, 4096, 128 * 1024};
  for (const strings_classifier *classifier : classifiers()) {
    strings_classifier_in_use = classifier;
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 1500; trial++) {
      strings_settings s = random_settings(rng);
      std::string in = random_input(rng);
      strings_opts = s;
      std::string expected = model_scan(s, in, "f");
      strings_read_size = read_sizes[rng() % std::size(read_sizes)];
      int how = static_cast<int>(rng() % 5);
      std::string got = scan(in, static_cast<source>(how), rng() % (in.size() + 1));
      ASSERT_EQ(got, expected) << describe(s, strings_read_size, how) << " trial " << trial << " "
                               << classifier->name;
    }
  }
  strings_classifier_in_use = nullptr;
  strings_read_size = 128 * 1024;
}

// Every classifier marks exactly the bytes of the set, at any start and
// length, and leaves the bits past the end of the last word clear.
TEST(StringsBlockScan, ClassifiersMatchTheTable) {
  std::mt19937 rng(7);
  unsigned char bytes[400];
  for (unsigned char &b : bytes) b = static_cast<unsigned char>(rng());
  for (unsigned k = 0; k < 256; k++) bytes[k + 100] = static_cast<unsigned char>(k);
  bool sets[4][256] = {};
  for (int c = 0; c < 256; c++) {
    sets[0][c] = c == '\t' || (c >= 32 && c <= 126);                 // the default
    sets[1][c] = sets[0][c] || (c >= 9 && c <= 13);                   // -w
    sets[2][c] = sets[0][c] || c >= 128;                               // -e S
    sets[3][c] = (c * 37 + 11) % 5 < 2;                                // any other set
  }
  for (const strings_classifier *classifier : classifiers()) {
    for (const bool *accept : sets) {
      strings_byte_set set;
      strings_byte_set_init(&set, accept);
      for (size_t start = 0; start < 70; start++) {
        for (size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 200, 330}) {
          uint64_t bits[8];
          memset(bits, 0xa5, sizeof bits);
          classifier->classify(set, bytes + start, n, bits);
          for (size_t k = 0; k < (n + 63) / 64 * 64; k++) {
            bool want = k < n && accept[bytes[start + k]];
            ASSERT_EQ((bits[k / 64] >> (k % 64)) & 1, want ? 1u : 0u)
                << classifier->name << " start " << start << " n " << n << " byte " << k;
          }
        }
      }
    }
  }
}

// Runs of every length around the minimum and the 32- and 64-byte edges,
// at every alignment, the last one reaching the end of the input: each
// classifier prints what the model prints, whatever the read size.
TEST(StringsBlockScan, RunsAroundBlockEdges) {
  std::mt19937 rng(32);
  for (uint32_t min_length : {1u, 4u, 31u, 32u, 33u, 64u}) {
    std::string in;
    const size_t m = min_length;
    for (size_t length : {m - 1, m, m + 1, size_t{31}, size_t{32}, size_t{33}, size_t{63}, size_t{64},
                          size_t{65}, size_t{129}}) {
      for (size_t align = 0; align < 64; align += 3) {
        while (in.size() % 64 != align) in += "\0\x7f\x80\xff\n"[rng() % 5];
        for (size_t k = 0; k < length; k++) in += char(32 + rng() % 95);
        in += '\0';
      }
    }
    in += std::string(min_length + 40, 'z');
    for (bool wide_set : {false, true}) {
      strings_settings s;
      s.min_length = min_length;
      s.encoding = wide_set ? 'S' : 's';
      s.print_offset = true;
      s.offset_radix = 16;
      strings_opts = s;
      std::string expected = model_scan(s, in, "f");
      for (const strings_classifier *classifier : classifiers()) {
        strings_classifier_in_use = classifier;
        for (size_t read_size : {size_t{32}, size_t{64}, size_t{100}, size_t{128 * 1024}}) {
          strings_read_size = read_size;
          for (source how : {source::file, source::pending_only, source::pieces})
            ASSERT_EQ(scan(in, how, 0), expected) << describe(s, read_size, static_cast<int>(how)) << " "
                                                  << classifier->name;
        }
      }
    }
  }
  strings_classifier_in_use = nullptr;
  strings_read_size = 128 * 1024;
}

// A run longer than any block and longer than the output buffer comes out
// whole, and a run still too short when a block ends is kept across it.
TEST(StringsBlockScan, RunsAcrossManyBlocks) {
  strings_settings s;
  s.print_offset = true;
  s.offset_radix = 16;
  std::string in = std::string(3, '\0') + std::string(300000, 'a') + '\0' + "bcd";
  strings_opts = s;
  strings_read_size = 4096;
  EXPECT_EQ(scan(in, source::file, 0), "      3 " + std::string(300000, 'a') + "\n");
  EXPECT_EQ(scan(in, source::pending_only, 0), "      3 " + std::string(300000, 'a') + "\n");
  s.min_length = 200000;
  strings_opts = s;
  EXPECT_EQ(scan(in, source::file, 0), "      3 " + std::string(300000, 'a') + "\n");
  s.min_length = 300001;
  strings_opts = s;
  EXPECT_EQ(scan(in, source::file, 0), "");
  strings_read_size = 128 * 1024;
}

// A piece that cannot be read ends the scan with false; the strings of the
// pieces before it are out, and a run cut short by the failure ends there.
TEST(StringsBlockScan, AFailedPieceEndsTheScan) {
  strings_settings s;
  strings_opts = s;
  strings_read_size = 8;
  const char text[] = "first\0second-and-more\0third";
  std::string in(text, sizeof text - 1);
  held_input held{in, 16};
  FILE *out = tmpfile();
  EXPECT_FALSE(strings_scan_pieces("f", 0, in.size(), read_held, &held, out));
  EXPECT_EQ(read_all(out), "first\nsecond-and\n");
  fclose(out);
  strings_read_size = 128 * 1024;
}

TEST(StringsBlockScan, Utf8Length) {
  const auto *u = reinterpret_cast<const unsigned char *>("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "a");
  EXPECT_EQ(strings_utf8_length(u, 2), 2u);
  EXPECT_EQ(strings_utf8_length(u, 1), 0u);  // cut short
  EXPECT_EQ(strings_utf8_length(u + 2, 3), 3u);
  EXPECT_EQ(strings_utf8_length(u + 5, 4), 4u);
  EXPECT_EQ(strings_utf8_length(u + 5, 3), 0u);
  EXPECT_EQ(strings_utf8_length(u + 1, 3), 0u);  // a continuation byte is no lead
  EXPECT_EQ(strings_utf8_length(u + 8, 2), 0u);
  EXPECT_EQ(strings_utf8_length(reinterpret_cast<const unsigned char *>("\xc3" "a"), 2), 0u);
}

}  // namespace

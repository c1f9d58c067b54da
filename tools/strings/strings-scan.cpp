// The scanner of strings: finds the runs of acceptable characters in a byte
// stream or in bytes held in memory, in every encoding and UTF-8 display
// mode, and prints them with their optional file name, offset and separator.
//
// Input is read in large blocks and each block is handed to a small state
// machine that knows where the current run began and whether its first
// min_length characters have been printed.  A character or UTF-8 sequence
// that straddles two blocks stays unconsumed (at most three bytes) and is
// moved in front of the next block.  The characters of a run that is still
// shorter than min_length when a block ends are kept in the run buffer.
//
// What is printed is exactly what reading and writing one byte at a time
// would print: a rejected 16- or 32-bit character makes the scan resume one
// byte after its first byte, and a broken UTF-8 sequence resumes one byte
// after its lead byte.
#include "tools/strings/strings-tool.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/util.h"

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define STRINGS_STDIO_EXT 1
#endif

size_t strings_read_size = 128 * 1024;

namespace {

constexpr size_t block_max = 128 * 1024;
// The longest unfinished character left over from a block: three bytes of a
// 32-bit character or of a 4-byte UTF-8 sequence.
constexpr size_t carry_max = 3;
unsigned char block_buffer[carry_max + block_max];
// The one-byte encodings are classified in slices of this many bytes, one
// bit per byte.
constexpr size_t slice_max = 64 * 1024;
uint64_t slice_bits[slice_max / 64];
// Bit k when bytes k to k + min_length - 1 of the slice are all acceptable:
// where runs long enough to print begin, found without walking the short
// ones.
uint64_t long_bits[slice_max / 64];

// bits[k] &= bits[k + step] for every bit of the first `words` words, bits
// past them being clear.
void and_shifted(uint64_t *bits, size_t words, size_t step) {
  size_t skip = step / 64;
  unsigned shift = static_cast<unsigned>(step % 64);
  for (size_t w = 0; w < words; w++) {
    uint64_t low = w + skip < words ? bits[w + skip] : 0;
    uint64_t high = w + skip + 1 < words ? bits[w + skip + 1] : 0;
    bits[w] &= shift ? (low >> shift | high << (64 - shift)) : low;
  }
}

// ---- Output ------------------------------------------------------------

// Hands bytes to a stdio stream so that its buffer is left exactly as one
// putc per byte would leave it: a full buffer is written out only when the
// next byte arrives, and a line-buffered stream is written out after each
// newline.  Diagnostics that do not flush standard output then interleave
// with it as they would with byte-at-a-time output.
void put_through_stdio(FILE *out, const unsigned char *p, size_t n) {
#ifdef STRINGS_STDIO_EXT
  while (n) {
    size_t size = __fbufsize(out);
    if (size == 0) {
      // No buffer yet: the first byte sets it up.
      fputc(*p++, out);
      n--;
      continue;
    }
    if (size == 1) {
      // Unbuffered: every byte goes out at once whichever way it is written.
      fwrite(p, 1, n, out);
      return;
    }
    size_t pending = __fpending(out);
    if (pending >= size) {
      fflush(out);
      pending = __fpending(out);
      if (pending >= size) {
        // A stream whose buffer does not drain (an in-memory one).
        fwrite(p, 1, n, out);
        return;
      }
    }
    size_t k = n < size - pending ? n : size - pending;
    if (__flbf(out)) {
      if (const void *nl = memchr(p, '\n', k))
        k = static_cast<size_t>(static_cast<const unsigned char *>(nl) - p) + 1;
    }
    fwrite(p, 1, k, out);
    p += k;
    n -= k;
  }
#else
  fwrite(p, 1, n, out);
#endif
}

// Output is gathered here and handed to stdio in large pieces.
class output_stage {
 public:
  explicit output_stage(FILE *out) : out_(out) {}
  output_stage(const output_stage &) = delete;
  output_stage &operator=(const output_stage &) = delete;

  void put(const void *p, size_t n) {
    if (n > sizeof buf_ - used_) {
      flush();
      if (n >= sizeof buf_) {
        put_through_stdio(out_, static_cast<const unsigned char *>(p), n);
        return;
      }
    }
    memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void put_byte(unsigned char c) {
    if (used_ == sizeof buf_) flush();
    buf_[used_++] = c;
  }
  // Passes everything gathered on to the stdio stream (without fflush).
  void flush() {
    if (used_) put_through_stdio(out_, buf_, used_);
    used_ = 0;
  }

 private:
  FILE *out_;
  size_t used_ = 0;
  unsigned char buf_[64 * 1024];
};

// Whether standard output is a terminal, asked once.
bool stdout_is_terminal() {
  static int answer = -1;
  if (answer < 0) answer = isatty(1) ? 1 : 0;
  return answer == 1;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Length of a UTF-8 sequence from its lead byte (192 or more): 2 when bit
// 0x20 is clear, 3 when 0x20 is set and 0x10 clear, 4 when both are set.
constexpr size_t utf8_lead_length(unsigned char lead) {
  return (lead & 0x30) == 0x30 ? 4 : (lead & 0x30) == 0x20 ? 3 : 2;
}

// Writes "%7lo ", "%7ld " or "%7lx " of the offset (at least seven digits
// wide, right-aligned, one space after).
void strings_print_offset(output_stage &o, uint64_t offset, int radix) {
  char text[32];
  char *end = text + sizeof text;
  char *p = end;
  *--p = ' ';
  bool negative = false;
  uint64_t v = offset;
  if (radix == 10 && static_cast<int64_t>(offset) < 0) {
    negative = true;
    v = 0 - offset;
  }
  do {
    *--p = hex_digits[v % static_cast<unsigned>(radix)];
    v /= static_cast<unsigned>(radix);
  } while (v);
  if (negative) *--p = '-';
  while (end - p < 8) *--p = ' ';
  o.put(p, static_cast<size_t>(end - p));
}

void put_hex_byte(output_stage &o, unsigned v) {
  o.put_byte(static_cast<unsigned char>(hex_digits[(v >> 4) & 0xf]));
  o.put_byte(static_cast<unsigned char>(hex_digits[v & 0xf]));
}

// Prints one complete multi-byte UTF-8 sequence in the display mode and
// returns its length.
size_t strings_show_utf8(output_stage &o, const unsigned char *s, strings_unicode_mode mode) {
  size_t len = utf8_lead_length(s[0]);
  switch (mode) {
    case STRINGS_UNICODE_LOCALE:
      o.put(s, len);
      break;
    case STRINGS_UNICODE_ESCAPE:
    case STRINGS_UNICODE_HIGHLIGHT: {
      bool colour = mode == STRINGS_UNICODE_HIGHLIGHT && stdout_is_terminal();
      if (colour) o.put("\033[31;47m", 8);
      uint32_t cp;
      if (len == 2)
        cp = (s[0] & 0x1fu) << 6 | (s[1] & 0x3fu);
      else if (len == 3)
        cp = (s[0] & 0x0fu) << 12 | (s[1] & 0x3fu) << 6 | (s[2] & 0x3fu);
      else
        cp = (s[0] & 0x07u) << 18 | (s[1] & 0x3fu) << 12 | (s[2] & 0x3fu) << 6 | (s[3] & 0x3fu);
      o.put("\\u", 2);
      if (len == 4) put_hex_byte(o, cp >> 16);
      put_hex_byte(o, cp >> 8);
      put_hex_byte(o, cp);
      if (colour) o.put("\033[0m", 4);
      break;
    }
    case STRINGS_UNICODE_HEX:
      o.put("<0x", 3);
      for (size_t i = 0; i < len; i++) put_hex_byte(o, s[i]);
      o.put_byte('>');
      break;
    default:
      o.flush();
      fputs("ICE: unexpected unicode display type\n", stderr);
      break;
  }
  return len;
}

// Characters that may appear in a string, for one-byte values.
std::array<bool, 256> acceptable_table(const strings_settings &s) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    bool ok = c == '\t' || (c >= 32 && c <= 126);
    if (s.encoding == 'S' && s.unicode_mode == STRINGS_UNICODE_DEFAULT && c >= 128) ok = true;
    if (s.include_all_whitespace && ((c >= 9 && c <= 13) || c == 32)) ok = true;
    t[c] = ok;
  }
  return t;
}

// ---- The scan state machine -------------------------------------------

// Result of looking at one position in UTF-8 modes when the bytes after a
// lead byte are not all there yet.
constexpr size_t need_more = SIZE_MAX;

class scanner {
 public:
  scanner(const strings_settings &s, const char *name, output_stage &o, uint64_t start,
          unsigned char *run)
      : s_(s),
        o_(o),
        accept_(acceptable_table(s)),
        name_(name),
        name_len_(name ? strlen(name) : 0),
        separator_(s.output_separator ? s.output_separator : "\n"),
        separator_len_(strlen(separator_)),
        min_(s.min_length),
        base_(start),
        run_(run) {
    strings_byte_set_init(&set_, accept_.data());
    classifier_ = strings_classifier_in_use ? strings_classifier_in_use : strings_host_classifier();
  }

  // Scans `len` bytes whose first is at the current address.  Returns how
  // many were consumed; the rest (fewer than four bytes, only when `eof` is
  // false) begin an unfinished character and must be offered again in front
  // of the next bytes.
  size_t feed(const unsigned char *d, size_t len, bool eof) {
    size_t used;
    if (s_.unicode_mode != STRINGS_UNICODE_DEFAULT) {
      used = feed_utf8(d, len, eof);
    } else {
      switch (s_.encoding) {
        case 'b': used = feed_wide<2, true>(d, len); break;
        case 'l': used = feed_wide<2, false>(d, len); break;
        case 'B': used = feed_wide<4, true>(d, len); break;
        case 'L': used = feed_wide<4, false>(d, len); break;
        default: used = feed_bytes(d, len); break;
      }
    }
    base_ += used;
    return used;
  }

  // End of input: a run being printed gets its separator; a shorter one is
  // dropped.
  void finish() {
    if (printing_) end_run();
  }

 private:
  void begin_print() {
    if (s_.print_file_name) {
      o_.put(name_, name_len_);
      o_.put(": ", 2);
    }
    if (s_.print_offset) strings_print_offset(o_, run_start_, s_.offset_radix);
    printing_ = true;
  }
  void end_run() {
    o_.put(separator_, separator_len_);
    printing_ = false;
  }
  // Prints the acceptable bytes from d[i] on; returns where they stop.
  size_t print_acceptable(const unsigned char *d, size_t i, size_t len) {
    size_t j = i;
    while (j < len && accept_[d[j]]) j++;
    o_.put(d + i, j - i);
    return j;
  }

  // One byte per character ('s', 'S').  The bytes are classified a slice
  // at a time into a bit set, and runs are found from its bits.  The part
  // of a run that lies in the current block is printed straight from it;
  // only a run still too short at the end of a block is copied to the run
  // buffer.
  size_t feed_bytes(const unsigned char *d, size_t len) {
    size_t done = 0;
    while (done < len) {
      size_t n = len - done < slice_max ? len - done : slice_max;
      classifier_->classify(set_, d + done, n, slice_bits);
      long_known_ = false;
      feed_slice(d + done, n, base_ + done);
      done += n;
    }
    return len;
  }

  // The first position from i on (below len) whose byte is acceptable
  // (want true) or not (want false); len when there is none.
  template <bool Want>
  static size_t next_with(size_t i, size_t len) {
    if (i >= len) return len;
    size_t w = i / 64;
    uint64_t word = Want ? slice_bits[w] : ~slice_bits[w];
    word &= ~uint64_t{0} << (i % 64);
    size_t words = (len + 63) / 64;
    while (!word) {
      if (++w == words) return len;
      word = Want ? slice_bits[w] : ~slice_bits[w];
    }
    size_t at = w * 64 + static_cast<size_t>(__builtin_ctzll(word));
    return at < len ? at : len;
  }

  // Fills long_bits for the slice of len bytes.
  void mark_long_starts(size_t len) {
    size_t words = (len + 63) / 64;
    memcpy(long_bits, slice_bits, words * sizeof *long_bits);
    // Each bit tells that `have` bytes from it on are acceptable.
    for (size_t have = 1; have < min_;) {
      size_t step = have < min_ - have ? have : min_ - have;
      and_shifted(long_bits, words, step);
      have += step;
    }
    long_known_ = true;
  }

  // Where, from i on, the next run begins that matters when no run is under
  // way: one of min_length or more acceptable bytes, or the run that reaches
  // the slice's end.  len when there is neither.  Shorter runs between are
  // passed over without a look at each.
  size_t next_run_that_counts(size_t i, size_t len) {
    if (i >= len) return len;
    if (!long_known_) mark_long_starts(len);
    size_t words = (len + 63) / 64;
    size_t w = i / 64;
    uint64_t word = long_bits[w] & ~uint64_t{0} << (i % 64);
    while (!word && ++w < words) word = long_bits[w];
    // A bit whose byte follows an acceptable one at or after i would have
    // that byte's bit set too: the first bit is where a run begins.
    if (word) return w * 64 + static_cast<size_t>(__builtin_ctzll(word));
    // The run that reaches the end, if the last byte is acceptable: it
    // begins after the last byte that is not.
    size_t last = len - 1;
    if (!(slice_bits[last / 64] >> (last % 64) & 1)) return len;
    w = last / 64;
    word = ~slice_bits[w] & (last % 64 == 63 ? ~uint64_t{0} : (uint64_t{1} << (last % 64 + 1)) - 1);
    while (!word && w > 0) word = ~slice_bits[--w];
    size_t start = word ? w * 64 + 64 - static_cast<size_t>(__builtin_clzll(word)) : 0;
    return start > i ? start : i;
  }

  // Scans len classified bytes at d, the first at address base.
  void feed_slice(const unsigned char *d, size_t len, uint64_t base) {
    size_t i = 0;
    while (i < len) {
      if (!printing_ && chars_ == 0) {
        i = next_run_that_counts(i, len);
        if (i == len) return;
        run_start_ = base + i;
      }
      size_t j = next_with<false>(i, len);  // where the acceptable bytes stop
      if (!printing_) {
        size_t need = min_ - chars_;
        if (j - i < need) {
          if (j == len) {
            memcpy(run_ + run_len_, d + i, j - i);
            run_len_ += j - i;
            chars_ += j - i;
            return;
          }
          run_len_ = chars_ = 0;
          i = j + 1;
          continue;
        }
        begin_print();
        o_.put(run_, run_len_);
        run_len_ = chars_ = 0;
      }
      o_.put(d + i, j - i);
      if (j == len) return;
      end_run();
      i = j + 1;
    }
  }

  // Two or four bytes per character.  A character is acceptable when all
  // its bytes but the low one are 0 and the low one is acceptable; its low
  // byte is what is printed.  A rejected character makes the scan resume one
  // byte after its first byte.
  template <size_t Size, bool Big>
  size_t feed_wide(const unsigned char *d, size_t len) {
    constexpr size_t low = Big ? Size - 1 : 0;
    size_t i = 0;
    while (len - i >= Size) {
      const unsigned char *c = d + i;
      bool ok = accept_[c[low]];
      for (size_t k = 0; k < Size; k++)
        if (k != low && c[k]) ok = false;
      if (printing_) {
        if (ok) {
          o_.put_byte(c[low]);
          i += Size;
        } else {
          end_run();
          i++;
        }
        continue;
      }
      if (!ok) {
        chars_ = 0;
        i++;
        continue;
      }
      if (chars_ == 0) run_start_ = base_ + i;
      run_[chars_++] = c[low];
      i += Size;
      if (chars_ == min_) {
        begin_print();
        o_.put(run_, chars_);
        chars_ = 0;
      }
    }
    return i;
  }

  // Length of the string character at d[i] in the UTF-8 modes: 1 for an
  // acceptable byte, the sequence length for a complete multi-byte sequence
  // (not in mode invalid), 0 for anything that ends a string, need_more
  // when the block ends inside a sequence that is fine so far.
  size_t utf8_unit(const unsigned char *d, size_t i, size_t len, bool eof) const {
    unsigned char c = d[i];
    if (accept_[c]) return 1;
    if (c < 0xc0 || s_.unicode_mode == STRINGS_UNICODE_INVALID) return 0;
    size_t n = strings_utf8_length(d + i, len - i);
    if (n || eof) return n;
    if (len - i >= utf8_lead_length(c)) return 0;
    for (size_t k = i + 1; k < len; k++)
      if ((d[k] & 0xc0) != 0x80) return 0;
    return need_more;
  }

  // Prints the buffered start of a run in a UTF-8 mode.
  void show_run(const unsigned char *p, size_t n) {
    size_t k = 0;
    while (k < n) {
      size_t j = k;
      while (j < n && p[j] < 0x80) j++;
      o_.put(p + k, j - k);
      k = j;
      if (k < n) k += strings_show_utf8(o_, p + k, s_.unicode_mode);
    }
  }

  // UTF-8 display modes (one byte per character, sequences count as one
  // character).  The run buffer holds the raw bytes of the run's first
  // characters until min_length of them are found.
  size_t feed_utf8(const unsigned char *d, size_t len, bool eof) {
    size_t i = 0;
    while (i < len) {
      if (printing_) {
        i = print_acceptable(d, i, len);
        if (i == len) break;
        size_t u = utf8_unit(d, i, len, eof);
        if (u == need_more) break;
        if (u) {
          strings_show_utf8(o_, d + i, s_.unicode_mode);
          i += u;
        } else {
          end_run();
          i++;
        }
        continue;
      }
      size_t u = utf8_unit(d, i, len, eof);
      if (u == need_more) break;
      if (u == 0) {
        run_len_ = chars_ = 0;
        i++;
        continue;
      }
      if (chars_ == 0) run_start_ = base_ + i;
      memcpy(run_ + run_len_, d + i, u);
      run_len_ += u;
      chars_++;
      i += u;
      if (chars_ == min_) {
        begin_print();
        show_run(run_, run_len_);
        run_len_ = chars_ = 0;
      }
    }
    return i;
  }

  const strings_settings &s_;
  output_stage &o_;
  const std::array<bool, 256> accept_;
  strings_byte_set set_;
  const strings_classifier *classifier_;
  bool long_known_ = false;  // long_bits holds the current slice's
  const char *name_;
  size_t name_len_;
  const char *separator_;
  size_t separator_len_;
  size_t min_;
  uint64_t base_;         // address of the next byte to be fed
  bool printing_ = false;  // the run's first min_length characters are out
  uint64_t run_start_ = 0;
  size_t chars_ = 0;      // characters of the run being collected
  unsigned char *run_;    // its bytes that came from earlier blocks
  size_t run_len_ = 0;
};

// Reads what is available, up to n bytes.  Returns the count (0 at end of
// input) or -1 with errno set.  A stream with a descriptor is read through
// the descriptor, so that bytes arriving on a pipe or terminal are scanned
// as they come.
ssize_t read_some(FILE *stream, unsigned char *buf, size_t n) {
  int fd = fileno(stream);
  if (fd >= 0) {
    for (;;) {
      ssize_t r = read(fd, buf, n);
      if (r >= 0 || errno != EINTR) return r;
    }
  }
  size_t r = fread(buf, 1, n, stream);
  if (r == 0 && ferror(stream)) return -1;
  return static_cast<ssize_t>(r);
}

}  // namespace

size_t strings_utf8_length(const unsigned char *bytes, size_t remaining) {
  if (remaining == 0 || bytes[0] < 0xc0) return 0;
  size_t len = utf8_lead_length(bytes[0]);
  if (remaining < len) return 0;
  for (size_t k = 1; k < len; k++)
    if ((bytes[k] & 0xc0) != 0x80) return 0;
  return len;
}

namespace {

// Where the bytes after the pending ones come from: read(context, buffer,
// n) gives up to n of them, 0 at the end, or -1 after a failure that
// leaves its code in *error.
struct byte_source {
  ssize_t (*read)(void *context, unsigned char *buffer, size_t n, int *error);
  void *context;
};

ssize_t read_stream(void *context, unsigned char *buffer, size_t n, int *error) {
  ssize_t got = read_some(static_cast<FILE *>(context), buffer, n);
  if (got < 0) *error = errno ? errno : EIO;
  return got;
}

// The scan of the pending bytes and then of the source (none: the pending
// bytes are all).  Returns 0, or the code of a failed read.
int scan_input(const char *name, uint64_t start, size_t pending_count, const unsigned char *pending,
               const byte_source *source, FILE *out, const char *ice_text) {
  const strings_settings &s = strings_opts;
  bool utf8 = s.unicode_mode != STRINGS_UNICODE_DEFAULT;
  if (utf8 && (!name || s.encoding != 'S' || s.char_size != 1)) {
    fputs(ice_text, stderr);
    return 0;
  }
  if (!pending) pending_count = 0;

  // The run buffer: min_length characters of one byte, or of up to four
  // bytes in the UTF-8 modes, and one byte more.
  size_t run_size;
  if (__builtin_mul_overflow(static_cast<size_t>(s.min_length), utf8 ? 4 : 1, &run_size) ||
      __builtin_add_overflow(run_size, 1, &run_size))
    die_out_of_memory(SIZE_MAX);
  auto *run = static_cast<unsigned char *>(alloc_or_die(run_size));

  output_stage o(out);
  scanner sc(s, name, o, start, run);
  int error = 0;
  if (!source) {
    sc.feed(pending, pending_count, true);
  } else {
    size_t read_size = strings_read_size;
    if (read_size == 0 || read_size > block_max) read_size = block_max;
    size_t carry = 0;
    if (pending_count) {
      size_t used = sc.feed(pending, pending_count, false);
      carry = pending_count - used;
      memcpy(block_buffer, pending + used, carry);
    }
    for (;;) {
      // Everything found so far goes to stdio before a read that may wait.
      o.flush();
      ssize_t got = source->read(source->context, block_buffer + carry, read_size, &error);
      if (got <= 0) {
        sc.feed(block_buffer, carry, true);
        break;
      }
      size_t have = carry + static_cast<size_t>(got);
      size_t used = sc.feed(block_buffer, have, false);
      carry = have - used;
      memmove(block_buffer, block_buffer + used, carry);
    }
  }
  sc.finish();
  o.flush();
  free(run);
  return error;
}

// The pieces of strings_scan_pieces handed out as a source.
struct piece_reader {
  strings_piece_fn read;
  void *context;
  uint64_t offset;
  uint64_t left;
};

ssize_t read_piece(void *context, unsigned char *buffer, size_t n, int *error) {
  auto *pieces = static_cast<piece_reader *>(context);
  if (pieces->left < n) n = static_cast<size_t>(pieces->left);
  if (n == 0) return 0;
  if (!pieces->read(pieces->context, pieces->offset, buffer, n)) {
    *error = EIO;
    return -1;
  }
  pieces->offset += n;
  pieces->left -= n;
  return static_cast<ssize_t>(n);
}

}  // namespace

int strings_scan_and_print(const char *name, FILE *stream, uint64_t start, size_t pending_count,
                           const unsigned char *pending, FILE *out) {
  if (!stream)
    return scan_input(name, start, pending_count, pending, nullptr, out,
                      "ICE: bad arguments to print_unicode_buffer\n");
  byte_source source = {read_stream, stream};
  return scan_input(name, start, pending_count, pending, &source, out,
                    "ICE: bad arguments to print_unicode_stream\n");
}

bool strings_scan_pieces(const char *name, uint64_t start, uint64_t count, strings_piece_fn read, void *context,
                         FILE *out) {
  piece_reader pieces = {read, context, 0, count};
  byte_source source = {read_piece, &pieces};
  return scan_input(name, start, 0, nullptr, &source, out, "ICE: bad arguments to print_unicode_buffer\n") == 0;
}

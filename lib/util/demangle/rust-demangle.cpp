// Rust demangler: legacy symbols ("_ZN" ... "17h<hash>E") and v0 symbols
// ("_R" followed by an upper-case letter), with Punycode identifiers.
//
// One pass reads and prints at once; output goes to a callback and is
// produced only while neither the error flag nor the printing-suppressed
// flag is set.  Nesting, output size and total work are bounded, and a back
// reference is read with the symbol cut off at the reference, so that it can
// only reach text that ends before it.
#include "util/charclass.h"
#include "util/demangle/demangle.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Default nesting bound; DEMANGLE_NO_DEPTH_LIMIT swaps in the larger bound below instead of
// removing the check.
constexpr int RUST_DEPTH_LIMIT = 1024;
// Kept even when the caller lifts the nesting limit, so that deep input
// cannot exhaust the stack.
constexpr int RUST_STACK_DEPTH_LIMIT = 4096;
// Bytes one symbol may print, 1048576 in all. Back references can repeat earlier text many times
// over, so a short symbol could otherwise expand enormously.
constexpr size_t RUST_OUTPUT_LIMIT = size_t{1} << 20;
// Units of work one symbol may cost, 16777216 in all. rust_nest charges one per level entered and
// the Punycode decoder charges for the slots it shifts, so work that prints nothing is bounded
// too.
constexpr uint64_t RUST_WORK_LIMIT = uint64_t{1} << 24;

// The cursor and limits shared by the whole pass. `next` stays at or below `symbol_length`, which
// lets the readers subtract the two without wrapping; keep that true when moving either.
struct dm_rust_state {
  const char *symbol;  // first character after "_ZN" or "_R"
  // Not constant: the legacy decoder cuts it at the closing 'E', and following a back reference
  // shortens it for a while.
  size_t symbol_length;
  void *callback_data;
  demangle_sink callback;
  size_t next;
  // Sticky: once set it is not cleared. Printing then stops and the loops that test it end, so
  // callers need not check after each step.
  int errored;
  // A counter, not a flag, because suppressed paths can contain further suppressed paths. Raise
  // and lower it in pairs.
  int skipping_printing;
  int verbose;
  int version;  // -1 legacy, 0 v0
  int depth;
  int depth_limit;
  // How many lifetimes the enclosing "for<...>" binders have introduced at this point. The
  // function and dyn types save it on entry and put it back on exit.
  uint64_t bound_lifetime_depth;
  size_t printed;  // bytes handed to the callback
  uint64_t work;
};

// Sink data for rust_collect. After an allocation failure `buffer` is null and `error` is 1, and
// later pieces are dropped.
struct dm_rust_output {
  char *buffer;
  size_t length;
  size_t capacity;
  int error;
};

// Both views point into the mangled text and own nothing, so they are valid just as long as the
// caller's string.
struct rust_ident {
  std::string_view ascii;
  std::string_view punycode;  // empty unless Punycode-encoded
  bool empty() const { return ascii.empty() && punycode.empty(); }
};

// Indexed by tag letter minus 'a', so 'h' (index 7) is "u8". A null entry marks a letter that
// names no basic type.
constexpr const char *rust_basic_types[26] = {
    "i8",   "bool", "char", "f64",  "str",  "f32",   nullptr, "u8",    "isize",
    "usize", nullptr, "i32", "u32", "i128", "u128", "_",     nullptr, nullptr,
    "i16",  "u16",  "()",   "...",  nullptr, "i64",  "u64",   "!",
};

const char *rust_basic_type(char c) { return is_lower(c) ? rust_basic_types[c - 'a'] : nullptr; }

void rust_error(dm_rust_state *st) { st->errored = 1; }

// The test is written as a subtraction so that a huge `units` cannot wrap the sum; `work` does not
// pass the limit, so the subtraction cannot wrap either.
void rust_charge(dm_rust_state *st, uint64_t units) {
  if (units > RUST_WORK_LIMIT - st->work)
    rust_error(st);
  else
    st->work += units;
}

// Gives NUL at the end of the (possibly shortened) symbol. That matches no tag, so rust_eat simply
// fails there without a bounds test of its own.
char rust_peek(const dm_rust_state *st) {
  return st->next < st->symbol_length ? st->symbol[st->next] : '\0';
}

bool rust_eat(dm_rust_state *st, char c) {
  if (rust_peek(st) != c) return false;
  st->next++;
  return true;
}

// Unlike rust_peek, running off the end is an error here: use it where the grammar requires
// another character.
char rust_next(dm_rust_state *st) {
  if (st->next >= st->symbol_length) {
    rust_error(st);
    return '\0';
  }
  return st->symbol[st->next++];
}

// All output passes through here. Text is dropped silently after an error or while printing is
// suppressed, and suppressed text does not count towards the output limit. Reaching the limit
// exactly is allowed; one byte more is an error, and the piece that would cross it is not sent in
// part.
void rust_print(dm_rust_state *st, std::string_view text) {
  if (st->errored || st->skipping_printing || text.empty()) return;
  if (text.size() > RUST_OUTPUT_LIMIT - st->printed) {
    rust_error(st);
    return;
  }
  st->printed += text.size();
  st->callback(text.data(), text.size(), st->callback_data);
}

[[gnu::noinline]] void rust_print_char(dm_rust_state *st, char c) { rust_print(st, std::string_view(&c, 1)); }

[[gnu::noinline]] void rust_print_uint(dm_rust_state *st, uint64_t value, bool hex) {
  // The longest result is the 20 decimal digits of a 64-bit value, so 24 bytes hold it with its
  // NUL.
  char text[24];
  snprintf(text, sizeof text, hex ? "%" PRIx64 : "%" PRIu64, value);
  rust_print(st, text);
}

// Raises the nesting depth; past the limit (or the work bound), an error
// and false.  Every true is matched by rust_unnest.
bool rust_nest(dm_rust_state *st) {
  if (st->errored) return false;
  if (st->depth >= st->depth_limit) {
    rust_error(st);
    return false;
  }
  // The charge comes before the depth is raised, so a failed call leaves `depth` alone and the
  // caller must return without calling rust_unnest.
  rust_charge(st, 1);
  if (st->errored) return false;
  st->depth++;
  return true;
}

void rust_unnest(dm_rust_state *st) { st->depth--; }

// ---- Numbers ----------------------------------------------------------------

int rust_base62_digit(char c) {
  if (is_digit(c)) return c - '0';
  if (is_lower(c)) return c - 'a' + 10;
  if (is_upper(c)) return c - 'A' + 36;
  return -1;
}

// '_' alone is 0; otherwise base-62 digits up to '_', plus one.
uint64_t rust_integer_62(dm_rust_state *st) {
  // Worked values: "_" is 0, "0_" is 1, "a_" is 11, "Z_" is 62 and "10_" is 63 (1 * 62 + 0, plus
  // one).
  if (rust_eat(st, '_')) return 0;
  uint64_t x = 0;
  while (!rust_eat(st, '_')) {
    int d = rust_base62_digit(rust_next(st));
    // The error test catches a symbol that ends before '_'. A negative digit must be rejected
    // before it is cast in the overflow test, so the order of these conditions matters.
    if (st->errored || d < 0 || x > (UINT64_MAX - static_cast<uint64_t>(d)) / 62) {
      rust_error(st);
      return 0;
    }
    x = x * 62 + static_cast<uint64_t>(d);
  }
  // The largest value has no room for the final plus one.
  if (x == UINT64_MAX) {
    rust_error(st);
    return 0;
  }
  return x + 1;
}

// An optional number behind `tag`, shifted up by one so that absence stays distinct: no tag gives
// 0, "s_" gives 1 and "s0_" gives 2. An error also gives 0, so callers tell the two apart by
// `errored`.
uint64_t rust_opt_integer_62(dm_rust_state *st, char tag) {
  if (!rust_eat(st, tag)) return 0;
  uint64_t x = rust_integer_62(st);
  if (x == UINT64_MAX) {
    rust_error(st);
    return 0;
  }
  return st->errored ? 0 : x + 1;
}

// Hex digits up to '_'; the count is returned beside the (low 64 bits of
// the) value.
uint64_t rust_hex_nibbles(dm_rust_state *st, size_t *count) {
  uint64_t x = 0;
  *count = 0;
  while (!rust_eat(st, '_')) {
    char c = rust_next(st);
    if (st->errored || !(is_digit(c) || (c >= 'a' && c <= 'f'))) {
      rust_error(st);
      return 0;
    }
    // Past 16 digits the high ones are shifted out. Callers use the count to notice that the value
    // is no longer complete.
    x = (x << 4) | static_cast<uint64_t>(hex_value(c));
    ++*count;
  }
  return x;
}

size_t rust_decimal(dm_rust_state *st) {
  char c = rust_peek(st);
  if (!is_digit(c)) {
    rust_error(st);
    return 0;
  }
  st->next++;
  // A leading zero is a complete number: in "05" this returns 0 and leaves the cursor on the '5'.
  if (c == '0') return 0;
  size_t x = static_cast<size_t>(c - '0');
  while (is_digit(c = rust_peek(st))) {
    size_t d = static_cast<size_t>(c - '0');
    if (x > (SIZE_MAX - d) / 10) {
      rust_error(st);
      return 0;
    }
    x = x * 10 + d;
    st->next++;
  }
  return x;
}

// Reads a length-prefixed name and moves past it. A v0 name may start with 'u' for Punycode and
// may have one '_' between length and text, which is needed when the text itself begins with a
// digit or '_'. Legacy names have neither.
rust_ident rust_identifier(dm_rust_state *st) {
  bool is_punycode = st->version == 0 && rust_eat(st, 'u');
  size_t len = rust_decimal(st);
  if (st->errored) return {};
  if (st->version == 0) rust_eat(st, '_');
  // Compared with what remains instead of adding to `next`, which could overflow for a huge
  // length. Inside a back reference the remainder ends at the reference.
  if (len > st->symbol_length - st->next) {
    rust_error(st);
    return {};
  }
  std::string_view text(st->symbol + st->next, len);
  st->next += len;
  if (!is_punycode) return {text, {}};
  // The last '_' divides the plain characters from the encoded ones, since the plain part may
  // contain '_' itself: "a_b_xyz" gives "a_b" and "xyz". Without any '_' the whole text is
  // encoded.
  size_t cut = text.rfind('_');
  rust_ident id;
  if (cut == std::string_view::npos) {
    id.punycode = text;
  } else {
    id.ascii = text.substr(0, cut);
    id.punycode = text.substr(cut + 1);
  }
  // A name marked 'u' must have an encoded part, so text ending in '_' is rejected.
  if (id.punycode.empty()) rust_error(st);
  return id;
}

// ---- Identifiers ------------------------------------------------------------

void rust_print_legacy_ident(dm_rust_state *st, std::string_view s) {
  static constexpr struct {
    std::string_view code;
    char c;
  } escapes[] = {{"$C$", ','},  {"$SP$", '@'}, {"$BP$", '*'}, {"$RF$", '&'},
                 {"$LT$", '<'}, {"$GT$", '>'}, {"$LP$", '('}, {"$RP$", ')'}};
  // The '_' in front of a leading escape is not part of the name: "_$LT$impl$GT$" prints "<impl>".
  if (s.size() >= 2 && s[0] == '_' && s[1] == '$') s.remove_prefix(1);
  while (!s.empty() && !st->errored) {
    if (s[0] == '.') {
      // Two dots stand for a path separator, so "a..b" prints "a::b", while a single dot is
      // printed as it is.
      bool two = s.size() >= 2 && s[1] == '.';
      rust_print(st, two ? "::" : ".");
      s.remove_prefix(two ? 2 : 1);
      continue;
    }
    if (s[0] != '$') {
      // The first character is neither '$' nor '.', so the run has at least one character and the
      // loop advances.
      size_t run = s.find_first_of("$.");
      if (run == std::string_view::npos) run = s.size();
      rust_print(st, s.substr(0, run));
      s.remove_prefix(run);
      continue;
    }
    size_t used = 0;
    char c = 0;
    for (const auto &e : escapes) {
      if (s.substr(0, e.code.size()) == e.code) {
        used = e.code.size();
        c = e.c;
        break;
      }
    }
    auto lower_hex = [](char h) { return is_digit(h) || (h >= 'a' && h <= 'f'); };
    // A character given by two lower-case hex digits: "$u7e$" is 7 * 16 + 14 = 126, '~'. The size
    // test guards the fixed indexes.
    if (!used && s.size() >= 5 && s[1] == 'u' && lower_hex(s[2]) && lower_hex(s[3]) &&
        s[4] == '$') {
      int value = hex_value(s[2]) * 16 + hex_value(s[3]);
      // Control characters below 32 and values above 127 are not decoded; the text then falls
      // through to the verbatim case.
      if (value >= 32 && value <= 127) {
        used = 5;
        c = static_cast<char>(value);
      }
    }
    if (!used) {
      // Not an escape we know: the rest goes out as it is.
      rust_print(st, s);
      return;
    }
    rust_print_char(st, c);
    s.remove_prefix(used);
  }
}

// Recomputes the bias that sets the digit thresholds for the next number. For example delta 10000
// with 4 points, not the first: 5000 + 1250 = 6250, one division by 35 gives 178 with k = 36, and
// the result is 36 + 6408 / 216 = 65.
uint32_t rust_punycode_adapt(uint32_t delta, uint64_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += static_cast<uint32_t>(delta / points);
  uint32_t k = 0;
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  return k + (36 * delta) / (delta + 38);
}

// Decodes RFC 3492 text (with '_' as the delimiter already split off) and
// prints it as UTF-8.  The decoded text is an array of 4-byte slots, each
// one code point in UTF-8 with zero bytes in front of shorter encodings.
void rust_print_punycode(dm_rust_state *st, const rust_ident &id) {
  using slot = unsigned char[4];
  size_t capacity = 4;
  slot *out = static_cast<slot *>(malloc(capacity * sizeof(slot)));
  if (!out) {
    rust_error(st);
    return;
  }
  size_t count = 0;
  // Puts one code point at index `at`, shifting the later slots up. Fixed-size slots make the
  // index a code point position, not a byte position. On false the array is still owned by the
  // enclosing function, which frees it on its common exit.
  auto insert = [&](size_t at, uint32_t cp) -> bool {
    if (count == capacity) {
      if (capacity >= (size_t{1} << 62) / 2 || capacity > SIZE_MAX / 2 / sizeof(slot))
        return false;
      slot *grown = static_cast<slot *>(realloc(out, 2 * capacity * sizeof(slot)));
      if (!grown) return false;
      out = grown;
      capacity *= 2;
    }
    // The charge equals the slots moved plus the new one, because inserting near the front again
    // and again costs quadratic time that the output limit would not notice.
    rust_charge(st, count - at + 1);
    if (st->errored) return false;
    memmove(out + at + 1, out + at, (count - at) * sizeof(slot));
    unsigned char *s = out[at];
    if (cp < 0x80) {
      s[0] = s[1] = s[2] = 0;
      s[3] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
      s[0] = s[1] = 0;
      s[2] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      s[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s[0] = 0;
      s[1] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      s[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      s[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    } else {
      s[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      s[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      s[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      s[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    }
    count++;
    return true;
  };

  bool ok = true;
  // The plain characters come first, in order; the encoded ones are then inserted among them.
  for (char c : id.ascii)
    if (!(ok = insert(count, static_cast<unsigned char>(c)))) break;

  uint32_t n = 128, i = 0, bias = 72;
  size_t pos = 0;
  std::string_view in = id.punycode;
  // Each round reads one variable-length number and inserts one code point. With no plain part,
  // "tda" has digits 19, 3 and 0: i = 19 + 3 * 35 = 124, one possible position, so n = 128 + 124 =
  // 252 (U+00FC) at index 0.
  while (ok && pos < in.size()) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = 36;; k += 36) {
      if (pos >= in.size()) {
        ok = false;
        break;
      }
      char c = in[pos++];
      uint32_t digit;
      if (c >= 'a' && c <= 'z')
        digit = static_cast<uint32_t>(c - 'a');
      else if (is_digit(c))
        digit = static_cast<uint32_t>(c - '0' + 26);
      else {
        ok = false;
        break;
      }
      // Checks the next step before doing it, as `i + digit * w` must fit 32 bits.
      if (digit > (UINT32_MAX - i) / w) {
        ok = false;
        break;
      }
      i += digit * w;
      // The threshold is clamped to 1..26. Testing `k <= bias` first keeps the unsigned `k - bias`
      // from wrapping, and the upper clamp keeps `36 - t` at 10 or more for the division below.
      uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
      // A digit below its threshold is the last of the number.
      if (digit < t) break;
      if (w > UINT32_MAX / (36 - t)) {
        ok = false;
        break;
      }
      w *= 36 - t;
    }
    if (!ok) break;
    uint64_t points = static_cast<uint64_t>(count) + 1;
    // `old_i` is 0 just in the first round, since the index is stepped past the inserted point at
    // the end of each round.
    bias = rust_punycode_adapt(i - old_i, points, old_i == 0);
    if (i / points > UINT32_MAX - n) {
      ok = false;
      break;
    }
    // The number packs two things: the quotient by the number of possible positions raises the
    // code point, and the remainder is the position, which therefore lies in 0..count.
    n += static_cast<uint32_t>(i / points);
    i = static_cast<uint32_t>(i % points);
    // Surrogates and values past the Unicode range have no UTF-8 form.
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) {
      ok = false;
      break;
    }
    ok = insert(i, n);
    i++;
  }

  if (ok) {
    // Squeeze out the padding in place and print the UTF-8 text.
    unsigned char *bytes = out[0];
    size_t len = 0;
    // The write index cannot overtake the read index, so one buffer suffices. Dropping zero bytes
    // loses no text: v0 symbols hold just letters, digits and '_', and decoded points start at
    // 128.
    for (size_t j = 0; j < count * sizeof(slot); j++)
      if (bytes[j]) bytes[len++] = bytes[j];
    rust_print(st, std::string_view(reinterpret_cast<char *>(bytes), len));
  } else {
    rust_error(st);
  }
  free(out);
}

void rust_print_ident(dm_rust_state *st, const rust_ident &id) {
  // Returning early also spares suppressed names the cost of Punycode decoding, so a malformed
  // encoding there goes unnoticed.
  if (st->errored || st->skipping_printing) return;
  if (st->version == -1)
    rust_print_legacy_ident(st, id.ascii);
  else if (id.punycode.empty())
    rust_print(st, id.ascii);
  else
    rust_print_punycode(st, id);
}

// ---- v0 grammar -------------------------------------------------------------
//
// The recursive functions keep their frames small (locals whose address is
// taken live in helpers that are not inlined) so that the nesting bound keeps
// the stack small as well.

void rust_print_path(dm_rust_state *st, bool in_value);
void rust_print_type(dm_rust_state *st);
void rust_print_const(dm_rust_state *st);

// Follows the back reference whose 'B' has just been read: `print` reads the
// target with the symbol cut off at the 'B', so that only text ending before
// the reference can be reached.  Not followed while printing is suppressed.
template <typename F>
[[gnu::noinline]] void rust_follow_backref(dm_rust_state *st, F print) {
  // Position of the 'B' itself. Offsets in the symbol count from the character after "_R", the
  // same origin as `next`.
  size_t at = st->next - 1;
  uint64_t target = rust_integer_62(st);
  // The number has been consumed by now, so the cursor is right even when the target is not
  // visited.
  if (st->errored || st->skipping_printing) return;
  // The target must lie strictly before the 'B'. As the cut-off shrinks with each nested
  // reference, a chain of references cannot loop.
  if (target >= at) {
    rust_error(st);
    return;
  }
  size_t saved_next = st->next, saved_length = st->symbol_length;
  st->next = static_cast<size_t>(target);
  st->symbol_length = at;
  print();
  st->next = saved_next;
  st->symbol_length = saved_length;
}

// `index` counts outwards from the innermost bound lifetime, which is 1; 0 is the erased lifetime
// '_. Names follow binding order from the outside: with two bound, index 2 prints 'a and index 1
// prints 'b. From the 27th on the form is '_26.
[[gnu::noinline]] void rust_print_lifetime(dm_rust_state *st, uint64_t index) {
  if (index > st->bound_lifetime_depth) {
    rust_error(st);
    return;
  }
  rust_print_char(st, '\'');
  if (index == 0) {
    rust_print_char(st, '_');
    return;
  }
  uint64_t depth = st->bound_lifetime_depth - index;
  if (depth < 26) {
    rust_print_char(st, static_cast<char>('a' + depth));
  } else {
    rust_print_char(st, '_');
    rust_print_uint(st, depth, false);
  }
}

// An optional binder, holding one lifetime more than its number says: "G_" prints "for<'a> " at
// the outermost level. It leaves `bound_lifetime_depth` raised for what follows, so the caller
// must save and restore it.
[[gnu::noinline]] void rust_print_binder(dm_rust_state *st) {
  if (!rust_eat(st, 'G')) return;
  uint64_t n = rust_integer_62(st);
  if (st->errored) return;
  // Each bound lifetime is used at least once in what follows.
  if (n >= st->symbol_length - st->next) {
    rust_error(st);
    return;
  }
  rust_print(st, "for<");
  for (uint64_t i = 0; i <= n && !st->errored; i++) {
    if (i) rust_print(st, ", ");
    st->bound_lifetime_depth++;
    // The lifetime just added is the innermost, hence index 1.
    rust_print_lifetime(st, 1);
  }
  rust_print(st, "> ");
}

void rust_print_generic_arg(dm_rust_state *st) {
  if (rust_eat(st, 'L'))
    rust_print_lifetime(st, rust_integer_62(st));
  else if (rust_eat(st, 'K'))
    rust_print_const(st);
  else
    rust_print_type(st);
}

// Generic arguments up to 'E', separated by ", " (the '<' is already out).
void rust_print_generic_args(dm_rust_state *st) {
  for (size_t i = 0; !st->errored && !rust_eat(st, 'E'); i++) {
    if (i) rust_print(st, ", ");
    rust_print_generic_arg(st);
  }
}

[[gnu::noinline]] void rust_print_crate_root(dm_rust_state *st) {
  // Read even when it is not shown, because it stands between the tag and the name.
  uint64_t dis = rust_opt_integer_62(st, 's');
  rust_ident name = rust_identifier(st);
  rust_print_ident(st, name);
  if (st->verbose) {
    rust_print_char(st, '[');
    rust_print_uint(st, dis, true);
    rust_print_char(st, ']');
  }
}

// The disambiguator and name after the inner path of an 'N' path.
[[gnu::noinline]] void rust_print_nested_name(dm_rust_state *st, char ns) {
  uint64_t dis = rust_opt_integer_62(st, 's');
  rust_ident name = rust_identifier(st);
  // Upper-case namespaces are compiler-made items, shown in braces with their number: 'C' with no
  // name and "s_" gives "::{closure#1}". Lower-case ones print the bare name and drop the number.
  if (is_upper(ns)) {
    rust_print(st, "::{");
    if (ns == 'C')
      rust_print(st, "closure");
    else if (ns == 'S')
      rust_print(st, "shim");
    else
      rust_print_char(st, ns);
    if (!name.empty()) {
      rust_print_char(st, ':');
      rust_print_ident(st, name);
    }
    rust_print_char(st, '#');
    rust_print_uint(st, dis, false);
    rust_print_char(st, '}');
  } else if (!name.empty()) {
    rust_print(st, "::");
    rust_print_ident(st, name);
  }
}

// `in_value` says whether the path stands in expression position, where generic arguments need
// "::<" instead of "<". It is passed on to inner paths of the same kind but is false for traits
// and types.
void rust_print_path(dm_rust_state *st, bool in_value) {
  if (!rust_nest(st)) return;
  char tag = rust_next(st);
  switch (tag) {
    case 'C':
      rust_print_crate_root(st);
      break;
    case 'N': {
      char ns = rust_next(st);
      if (!is_alpha(ns)) {
        rust_error(st);
        break;
      }
      rust_print_path(st, in_value);
      rust_print_nested_name(st, ns);
      break;
    }
    case 'M':
    case 'X':
      rust_opt_integer_62(st, 's');
      // The path where the impl block lives has to be parsed to get past it, but the self type
      // (and the trait, for 'X') is what gets printed.
      st->skipping_printing++;
      rust_print_path(st, false);
      st->skipping_printing--;
      rust_print_char(st, '<');
      rust_print_type(st);
      if (tag == 'X') {
        rust_print(st, " as ");
        rust_print_path(st, false);
      }
      rust_print_char(st, '>');
      break;
    case 'Y':
      rust_print_char(st, '<');
      rust_print_type(st);
      rust_print(st, " as ");
      rust_print_path(st, false);
      rust_print_char(st, '>');
      break;
    case 'I':
      rust_print_path(st, in_value);
      if (in_value) rust_print(st, "::");
      rust_print_char(st, '<');
      rust_print_generic_args(st);
      rust_print_char(st, '>');
      break;
    case 'B':
      rust_follow_backref(st, [st, in_value] { rust_print_path(st, in_value); });
      break;
    default:
      rust_error(st);
      break;
  }
  // The cases above leave by `break`, not `return`, so that the depth taken on entry is given back
  // here on errors too.
  rust_unnest(st);
}

// A path of a dyn trait: its generic arguments, when it has any, stay open
// for the associated-type bindings.  Returns whether a '<' is open.
bool rust_print_path_open_generics(dm_rust_state *st) {
  if (!rust_nest(st)) return false;
  bool open = false;
  if (rust_eat(st, 'B')) {
    rust_follow_backref(st, [st, &open] { open = rust_print_path_open_generics(st); });
  } else if (rust_eat(st, 'I')) {
    rust_print_path(st, false);
    rust_print_char(st, '<');
    rust_print_generic_args(st);
    open = true;
  } else {
    rust_print_path(st, false);
  }
  rust_unnest(st);
  return open;
}

[[gnu::noinline]] void rust_print_binding_name(dm_rust_state *st) {
  rust_ident name = rust_identifier(st);
  rust_print_ident(st, name);
}

// Bindings join an open argument list or start one: a trait printed as "T<u8" goes on with ", N =
// ", one printed as "T" with "<N = ". The closing '>' is written once, after the last binding.
void rust_print_dyn_trait(dm_rust_state *st) {
  bool open = rust_print_path_open_generics(st);
  while (!st->errored && rust_eat(st, 'p')) {
    rust_print(st, open ? ", " : "<");
    open = true;
    rust_print_binding_name(st);
    rust_print(st, " = ");
    rust_print_type(st);
  }
  if (open) rust_print_char(st, '>');
}

// An ABI name: "C", or an identifier printed with '-' for '_'.
[[gnu::noinline]] void rust_print_abi(dm_rust_state *st) {
  if (rust_eat(st, 'C')) {
    rust_print_char(st, 'C');
    return;
  }
  rust_ident abi = rust_identifier(st);
  if (!abi.punycode.empty()) rust_error(st);
  std::string_view s = abi.ascii;
  while (!s.empty() && !st->errored) {
    size_t run = s.find('_');
    // Without a further '_' the run is npos and substr yields the whole rest, so it must be
    // printed before the loop is left: "C_unwind" becomes "C-unwind".
    rust_print(st, s.substr(0, run));
    if (run == std::string_view::npos) break;
    rust_print_char(st, '-');
    s.remove_prefix(run + 1);
  }
}

[[gnu::noinline]] void rust_print_fn_type(dm_rust_state *st) {
  uint64_t saved_depth = st->bound_lifetime_depth;
  rust_print_binder(st);
  if (rust_eat(st, 'U')) rust_print(st, "unsafe ");
  if (rust_eat(st, 'K')) {
    rust_print(st, "extern \"");
    rust_print_abi(st);
    rust_print(st, "\" ");
  }
  rust_print(st, "fn(");
  for (size_t i = 0; !st->errored && !rust_eat(st, 'E'); i++) {
    if (i) rust_print(st, ", ");
    rust_print_type(st);
  }
  rust_print_char(st, ')');
  // 'u' is the tag of the unit type, so a function returning () is shown without an arrow.
  if (!rust_eat(st, 'u')) {
    rust_print(st, " -> ");
    rust_print_type(st);
  }
  st->bound_lifetime_depth = saved_depth;
}

[[gnu::noinline]] void rust_print_dyn_type(dm_rust_state *st) {
  uint64_t saved_depth = st->bound_lifetime_depth;
  rust_print(st, "dyn ");
  rust_print_binder(st);
  for (size_t i = 0; !st->errored && !rust_eat(st, 'E'); i++) {
    if (i) rust_print(st, " + ");
    rust_print_dyn_trait(st);
  }
  // The lifetime bound is mandatory in the mangling even when erased; number 0 is read but not
  // shown.
  if (!rust_eat(st, 'L')) {
    rust_error(st);
  } else {
    uint64_t lifetime = rust_integer_62(st);
    if (lifetime) {
      rust_print(st, " + ");
      rust_print_lifetime(st, lifetime);
    }
  }
  st->bound_lifetime_depth = saved_depth;
}

void rust_print_type(dm_rust_state *st) {
  if (st->errored) return;
  char tag = rust_next(st);
  if (st->errored) return;
  // Basic types return before rust_nest, so these leaves cost neither depth nor work.
  if (const char *basic = rust_basic_type(tag)) {
    rust_print(st, basic);
    return;
  }
  if (is_lower(tag)) {
    // Gives the tag back, since rust_print_path reads it itself. No path starts with a lower-case
    // letter, so this ends in an error there.
    st->next--;
    rust_print_path(st, false);
    return;
  }
  if (!rust_nest(st)) return;
  switch (tag) {
    case 'R':
    case 'Q':
      rust_print_char(st, '&');
      if (rust_eat(st, 'L')) {
        uint64_t lifetime = rust_integer_62(st);
        if (lifetime) {
          rust_print_lifetime(st, lifetime);
          rust_print_char(st, ' ');
        }
      }
      if (tag == 'Q') rust_print(st, "mut ");
      rust_print_type(st);
      break;
    case 'P':
      rust_print(st, "*const ");
      rust_print_type(st);
      break;
    case 'O':
      rust_print(st, "*mut ");
      rust_print_type(st);
      break;
    case 'A':
      rust_print_char(st, '[');
      rust_print_type(st);
      rust_print(st, "; ");
      rust_print_const(st);
      rust_print_char(st, ']');
      break;
    case 'S':
      rust_print_char(st, '[');
      rust_print_type(st);
      rust_print_char(st, ']');
      break;
    case 'T': {
      rust_print_char(st, '(');
      size_t i = 0;
      for (; !st->errored && !rust_eat(st, 'E'); i++) {
        if (i) rust_print(st, ", ");
        rust_print_type(st);
      }
      // A one-element tuple needs the trailing comma, as in "(u8,)", to differ from a
      // parenthesised type.
      if (i == 1) rust_print_char(st, ',');
      rust_print_char(st, ')');
      break;
    }
    case 'F':
      rust_print_fn_type(st);
      break;
    case 'D':
      rust_print_dyn_type(st);
      break;
    case 'B':
      rust_follow_backref(st, [st] { rust_print_type(st); });
      break;
    default:
      // The remaining upper-case tags can begin a named type; the path reader takes the tag again
      // and rejects those it does not know.
      st->next--;
      rust_print_path(st, false);
      break;
  }
  rust_unnest(st);
}

// Hex digits of an integer constant: more than 16 as written after "0x",
// otherwise in decimal.
[[gnu::noinline]] void rust_print_const_uint(dm_rust_state *st) {
  size_t start = st->next, count;
  uint64_t value = rust_hex_nibbles(st, &count);
  if (st->errored) return;
  if (count == 0) {
    rust_error(st);
  } else if (count > 16) {
    rust_print(st, "0x");
    rust_print(st, std::string_view(st->symbol + start, count));
  } else {
    rust_print_uint(st, value, false);
  }
}

[[gnu::noinline]] void rust_print_const_bool(dm_rust_state *st) {
  size_t count;
  uint64_t value = rust_hex_nibbles(st, &count);
  // A failed read leaves the error flag set, so the value 0 it returns cannot be printed as
  // "false".
  if (count != 1 || value > 1)
    rust_error(st);
  else
    rust_print(st, value ? "true" : "false");
}

[[gnu::noinline]] void rust_print_const_char(dm_rust_state *st) {
  size_t count;
  uint64_t value = rust_hex_nibbles(st, &count);
  if (st->errored) return;
  if (count == 0 || count > 8) {
    rust_error(st);
    return;
  }
  rust_print_char(st, '\'');
  if (value == '\t') {
    rust_print(st, "\\t");
  } else if (value == '\r') {
    rust_print(st, "\\r");
  } else if (value == '\n') {
    rust_print(st, "\\n");
  } else if (value >= 33 && value <= 125) {
    rust_print_char(st, static_cast<char>(value));
  } else {
    rust_print(st, "\\u{");
    rust_print_uint(st, value, true);
    rust_print_char(st, '}');
  }
  rust_print_char(st, '\'');
}

void rust_print_const(dm_rust_state *st) {
  if (!rust_nest(st)) return;
  char type = rust_eat(st, 'B') ? 'B' : rust_next(st);
  switch (type) {
    case 'B':
      rust_follow_backref(st, [st] { rust_print_const(st); });
      break;
    case 'p':
      rust_print_char(st, '_');
      break;
    case 'h': case 't': case 'm': case 'y': case 'o': case 'j':
      rust_print_const_uint(st);
      break;
    case 'a': case 's': case 'l': case 'x': case 'n': case 'i':
      // A leading 'n' is the minus sign and cannot be mistaken for a hex digit. The type tag 'n'
      // was consumed before, so "nna_" is an i128 printed as -10.
      if (rust_eat(st, 'n')) rust_print_char(st, '-');
      rust_print_const_uint(st);
      break;
    case 'b':
      rust_print_const_bool(st);
      break;
    case 'c':
      rust_print_const_char(st);
      break;
    default:
      rust_error(st);
      break;
  }
  // Verbose output names the type after a value.
  if (st->verbose && !st->errored && type != 'B' && type != 'p') {
    rust_print(st, ": ");
    rust_print(st, rust_basic_type(type));
  }
  rust_unnest(st);
}

// ---- Entry ------------------------------------------------------------------

bool rust_legacy_char(char c) {
  return is_alnum(c) || c == '_' || c == '$' || c == '.' || c == ':' || c == '@';
}
bool rust_v0_char(char c) { return is_alnum(c) || c == '_'; }

// Checks everything before printing: the first pass over the names finds the hash and validates
// it, the second prints. "3foo17h0123456789abcdefE" gives "foo", or "foo::h0123456789abcdef" when
// verbose.
int rust_decode_legacy(dm_rust_state *st) {
  std::string_view sym(st->symbol, st->symbol_length);
  for (char c : sym)
    if (!rust_legacy_char(c)) return 0;
  // The closing 'E' ends the text or is followed by a '.' suffix.
  size_t e = sym.size();
  // Searched from the back because names may contain 'E' and '.' too; the last 'E' in a closing
  // position wins, and the suffix behind it is dropped.
  for (size_t i = sym.size(); i-- > 0;) {
    if (sym[i] == 'E' && (i + 1 == sym.size() || sym[i + 1] == '.')) {
      e = i;
      break;
    }
  }
  // "17h" and 16 digits take 19 characters before the 'E', so e must be at least 20 to leave room
  // for a name in front. This also keeps `e - 19` from wrapping.
  if (e == sym.size() || e < 20 || sym.substr(e - 19, 3) != "17h") return 0;
  st->symbol_length = e;

  size_t hash_start = 0;
  rust_ident last;
  while (!st->errored && st->next < e) {
    hash_start = st->next;
    last = rust_identifier(st);
    if (st->errored || last.empty()) return 0;
  }
  if (last.ascii.size() != 17 || last.ascii[0] != 'h') return 0;
  unsigned seen = 0;
  for (char c : last.ascii.substr(1)) {
    if (!(is_digit(c) || (c >= 'a' && c <= 'f'))) return 0;
    seen |= 1u << hex_value(c);
  }
  // One bit per distinct digit. Fewer than five different digits in sixteen is taken as not being
  // a hash, which turns away C++ names that merely look alike.
  if (__builtin_popcount(seen) <= 4) return 0;

  size_t stop = st->verbose ? e : hash_start;
  st->next = 0;
  for (size_t i = 0; !st->errored && st->next < stop; i++) {
    if (i) rust_print(st, "::");
    rust_print_ident(st, rust_identifier(st));
  }
  return !st->errored;
}

int rust_decode_v0(dm_rust_state *st) {
  rust_print_path(st, true);
  // The second path is parsed just to confirm that it is well formed. Success requires the cursor
  // to stop exactly at the end, so trailing text makes the symbol invalid.
  if (!st->errored && st->next != st->symbol_length) {
    // What is left names the instantiating crate.
    st->skipping_printing++;
    rust_print_path(st, false);
    st->skipping_printing--;
  }
  return !st->errored && st->next == st->symbol_length;
}

void rust_collect(const char *text, size_t length, void *data) {
  auto *out = static_cast<dm_rust_output *>(data);
  if (out->error) return;
  if (out->capacity - out->length < length) {
    size_t capacity = out->capacity ? out->capacity : 4;
    while (capacity - out->length < length) {
      // Zero marks a size that cannot be doubled any more and takes the same path as a failed
      // realloc.
      if (capacity > SIZE_MAX / 2) {
        capacity = 0;
        break;
      }
      capacity *= 2;
    }
    char *grown = capacity ? static_cast<char *>(realloc(out->buffer, capacity)) : nullptr;
    if (!grown) {
      // realloc leaves the old block alive on failure, so it is freed here; the text collected so
      // far is given up as a whole.
      free(out->buffer);
      *out = {nullptr, 0, 0, 1};
      return;
    }
    out->buffer = grown;
    out->capacity = capacity;
  }
  if (length) memcpy(out->buffer + out->length, text, length);
  out->length += length;
}

}  // namespace

// Returns 1 on success and 0 otherwise. v0 text is sent while it is being parsed, so the sink may
// have received pieces before a 0; callers must discard them.
int dm_rust_decode_to_sink(const char *mangled, int options, demangle_sink sink, void *data) {
  if (!mangled || mangled[0] != '_') return 0;
  dm_rust_state st{};
  // The characters are tested left to right, so a string that ends early stops the test before
  // anything past its NUL is read.
  if (mangled[1] == 'R' && is_upper(mangled[2])) {
    st.version = 0;
    st.symbol = mangled + 2;
    // A v0 symbol ends at its first '.' (a compiler suffix may follow).
    size_t n = 0;
    while (st.symbol[n] && st.symbol[n] != '.') {
      if (!rust_v0_char(st.symbol[n])) return 0;
      n++;
    }
    st.symbol_length = n;
  } else if (strncmp(mangled, "_ZN", 3) == 0 && mangled[3]) {
    st.version = -1;
    st.symbol = mangled + 3;
    st.symbol_length = strlen(st.symbol);
  } else {
    return 0;
  }
  st.callback = sink;
  st.callback_data = data;
  st.verbose = (options & DEMANGLE_VERBOSE) != 0;
  // Lifting the limit raises the bound from 1024 to 4096 levels; the output and work limits stay
  // the same.
  st.depth_limit =
      (options & DEMANGLE_NO_DEPTH_LIMIT) ? RUST_STACK_DEPTH_LIMIT : RUST_DEPTH_LIMIT;
  return st.version == -1 ? rust_decode_legacy(&st) : rust_decode_v0(&st);
}

char *dm_rust_decode(const char *mangled, int options) {
  dm_rust_output out{};
  if (!dm_rust_decode_to_sink(mangled, options, rust_collect, &out)) {
    // The parse may fail after some text was collected, so the partial buffer is released here.
    free(out.buffer);
    return nullptr;
  }
  rust_collect("", 1, &out);
  // A failed allocation does not make the decoder itself fail, hence the separate test; the buffer
  // was already freed in that case. Otherwise ownership passes to the caller.
  return out.error ? nullptr : out.buffer;
}

/*
 * Checks fnmatch, where 0 means a match and 1 means none, in three ways. A table fixes the result
 * for chosen patterns and flags. A small recursive matcher, the class reference, states the same
 * rules plainly and is compared with the library on short random input, where its backtracking
 * stays cheap. Last, long patterns full of stars check that the library's matcher copes with sizes
 * at which such a recursion would fail.
 */
#include "util/fnmatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

namespace {

constexpr int P = FNM_PATHNAME, E = FNM_NOESCAPE, D = FNM_PERIOD, L = FNM_LEADING_DIR,
              C = FNM_CASEFOLD;

struct fn_case {
  const char *pattern;
  const char *string;
  int flags;
  int want;
};

constexpr fn_case cases[] = {
    // Plain matching, '?', '*'.
    {"", "", 0, 0},
    {"", "a", 0, 1},
    {"a", "", 0, 1},
    {"abc", "abc", 0, 0},
    {"abc", "abd", 0, 1},
    {"a?c", "abc", 0, 0},
    {"?", "", 0, 1},
    {"*", "", 0, 0},
    {"*c", "abc", 0, 0},
    {"*b", "abc", 0, 1},
    {"a*b*c", "axxbyyc", 0, 0},
    {"a*b*c", "axxbyy", 0, 1},
    {"arm*-*-dragonfly*", "arm-gnueabi-dragonfly6.5", 0, 0},
    {"a**b", "ab", 0, 0},
    {"*??", "ab", 0, 0},
    {"*??", "a", 0, 1},
    {"*?", "", 0, 1},
    {"*x", "", 0, 1},
    {"*a*b", "aXbYb", 0, 0},
    {"*ab", "aab", 0, 0},
    // Escapes.
    {"\\*", "*", 0, 0},
    {"\\*", "a", 0, 1},
    {"*\\.c", "x.c", 0, 0},
    {"*\\.c", "xyc", 0, 1},
    {"\\*", "\\abc", E, 0},
    {"\\*", "*", E, 1},
    {"a\\", "a\\", 0, 1},  // a trailing escape has nothing to make literal
    {"a\\", "a\\", E, 0},
    // Bracket expressions.
    {"[abc]", "b", 0, 0},
    {"[abc]", "d", 0, 1},
    {"[a-c]", "b", 0, 0},
    {"[c-a]", "b", 0, 1},
    {"[!a-c]x", "dx", 0, 0},
    {"[!a-c]x", "bx", 0, 1},
    {"[^a]", "b", 0, 0},
    {"[]a]", "]", 0, 0},
    {"[!]a]", "]", 0, 1},
    {"[!]a]", "b", 0, 0},
    {"[a-]", "-", 0, 0},
    {"[\\]]", "]", 0, 0},
    {"[\\]]", "\\]", E, 0},
    {"[a-\\z]", "m", 0, 0},
    {"[ab", "a", 0, 1},
    {"[", "[", 0, 1},
    {"[]", "]", 0, 1},
    {"[a]", "", 0, 1},
    {"*[b]", "aab", 0, 0},
    {"[\x80-\xff]", "\xe9", 0, 0},
    // Pathname: '/' only by '/', but a '*' search runs past it.
    {"?x", "/x", P, 1},
    {"?x", "/x", 0, 0},
    {"a?b", "a/b", P, 1},
    {"a/b", "a/b", P, 0},
    {"a[/]b", "a/b", P, 1},
    {"a[/]b", "a/b", 0, 0},
    {"a[!x]b", "a/b", P, 1},
    {"a[.-0]b", "a/b", P, 1},
    {"*.c", "dir/x.c", P, 0},
    {"*", "a/b", P, 0},
    {"a/*", "a/b/c", P, 0},
    {"**", "/", P, 1},
    {"**", "/", 0, 0},
    {"*?", "/", P, 1},
    {"x*?", "x/a", P, 1},
    // Period.
    {".*", ".profile", D, 0},
    {"*", ".profile", D, 1},
    {"*", ".profile", 0, 0},
    {"?profile", ".profile", D, 1},
    {"[.]profile", ".profile", D, 1},
    {"a/*", "a/.b", P | D, 1},
    {"a/?b", "a/.b", P | D, 1},
    {"a/.*", "a/.b", P | D, 0},
    {"a/*", "a/.b", D, 0},
    {"x*.b", "x.b", D, 0},
    {"*/*", "a/.b", P | D, 0},  // the period rule ends at the first '*'
    // Leading directory.
    {"lib", "lib/x.o", L, 0},
    {"lib", "lib/x.o", 0, 1},
    {"lib", "libx", L, 1},
    {"lib", "lib", L, 0},
    {"lib/", "lib/x", L, 1},
    {"l?b", "lib//x", L | P, 0},
    {"*x", "ax/b", L, 0},
    // Case folding, ASCII only.
    {"A*", "abc", C, 0},
    {"A*", "abc", 0, 1},
    {"abc", "ABC", C, 0},
    {"*C", "xbc", C, 0},
    {"[A-C]", "b", C, 0},
    {"[a-c]", "B", C, 0},
    {"\xc4", "\xe4", C, 1},
};

TEST(Fnmatch, Table) {
  for (const fn_case &c : cases)
    EXPECT_EQ(fnmatch(c.pattern, c.string, c.flags), c.want)
        << "pattern '" << c.pattern << "' string '" << c.string << "' flags " << c.flags;
}

// The matching rules written as the plain recursion: at a '*' group, the
// rest of the pattern is tried at every later position.
class reference {
 public:
  // The start of the string is kept because the period rule must know whether a '.' is the first
  // character.
  reference(const char *string, int flags) : start_(string), flags_(flags) {}
  int match(const char *p, const char *n) const { return match(p, n, flags_); }

 private:
  const char *start_;
  int flags_;

  static int fold(int flags, int c) {
    // Masking turns a negative char into 0 to 255, so '\xe9' compares as 233 whether char is
    // signed or not. Only 'A' to 'Z' are folded, by adding 32.
    c &= 0xff;
    return (flags & C) && c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  bool leading(int flags, const char *n) const {
    // The test for the start comes before n[-1], so nothing in front of the string is read.
    return (flags & D) && *n == '.' && (n == start_ || ((flags & P) && n[-1] == '/'));
  }

  // The expression after '[' as a list of ranges; false when it has no ']'.
  static bool parse_bracket(const char *&p, int flags, bool &negate, std::string &ranges) {
    // The caller's pointer is advanced past the closing ']'. Each item is stored as two
    // characters, low and high, so "a-cx]" gives "acxx".
    negate = *p == '!' || *p == '^';
    if (negate) p++;
    auto item = [&](int &c) {
      if (*p == '\\' && !(flags & E)) p++;
      if (*p == 0) return false;
      c = static_cast<unsigned char>(*p++);
      return true;
    };
    for (bool first = true;; first = false) {
      // A ']' in first place, also after '!' or '^', is an ordinary member, so "[]a]" matches "]"
      // and "[]" has no end.
      if (*p == ']' && !first) {
        p++;
        return true;
      }
      int lo, hi;
      if (!item(lo)) return false;
      hi = lo;
      // A '-' right before ']' is no range: "a-]" gives "aa--", and '-' matches itself. The comma
      // expression steps over the '-' before reading the upper end, which may itself be escaped.
      if (*p == '-' && p[1] != ']' && p[1] != 0 && !(p++, item(hi))) return false;
      ranges += static_cast<char>(lo);
      ranges += static_cast<char>(hi);
    }
  }

  int match(const char *p, const char *n, int flags) const {
    for (int c; (c = static_cast<unsigned char>(*p++)) != 0; n++) {
      switch (c) {
        case '?':
          if (!*n || ((flags & P) && *n == '/') || leading(flags, n)) return 1;
          break;
        case '[': {
          bool negate;
          std::string ranges;
          // An unclosed bracket fails the match outright; the '[' is not taken literally.
          if (!*n || leading(flags, n) || !parse_bracket(p, flags, negate, ranges)) return 1;
          if ((flags & P) && *n == '/') return 1;
          bool in = false;
          for (size_t i = 0; i < ranges.size(); i += 2)
            in |= fold(flags, ranges[i]) <= fold(flags, *n) &&
                  fold(flags, *n) <= fold(flags, ranges[i + 1]);
          if (in == negate) return 1;
          break;
        }
        case '*':
          if (leading(flags, n)) return 1;
          // Further stars and '?' directly after the first star are read as one group. Each '?'
          // uses up one character, and under P a '/' at the current position fails the group, so
          // "**" does not match "/" although a lone "*" does.
          for (c = *p++; c == '?' || c == '*'; c = *p++) {
            if ((flags & P) && *n == '/') return 1;
            if (c == '?' && !*n++) return 1;
          }
          if (!c) return 0;
          for (--p; *n; n++)
            if (match(p, n, flags & ~D) == 0) return 0;
          return 1;
        case '\\':
          // An escape makes the next character literal, and one at the end of the pattern fails.
          // Under E the backslash itself is compared.
          if (!(flags & E) && (c = static_cast<unsigned char>(*p++)) == 0) return 1;
          [[fallthrough]];
        default:
          // At the end of the string *n is 0 and c is not, so the mismatch returns here before n
          // can move past the terminator.
          if (fold(flags, *n) != fold(flags, c)) return 1;
      }
    }
    // With L the string may go on after the match if a '/' comes next: "lib" matches "lib/x.o",
    // but "lib/" leaves "x" and fails.
    return *n == 0 || ((flags & L) && *n == '/') ? 0 : 1;
  }
};

// Exactly sized heap copy, so that a read past the terminator is caught.
std::unique_ptr<char[]> exact_copy(const std::string &s) {
  auto copy = std::make_unique<char[]>(s.size() + 1);
  memcpy(copy.get(), s.c_str(), s.size() + 1);
  return copy;
}

TEST(Fnmatch, AgreesWithPlainRecursionOnRandomInput) {
  // The fixed seed makes a failing pair come up again on the next run.
  std::mt19937 rng(105);
  // Special characters outnumber letters here, so that short patterns often contain brackets,
  // escapes and star groups. The capitals in both alphabets give case folding something to do.
  const std::string pattern_chars = "ab./*?[]!^-\\A";
  const std::string string_chars = "ab./-]\\B";
  auto random_text = [&](const std::string &alphabet, int max_len) {
    std::string s(rng() % (max_len + 1), ' ');
    for (char &ch : s) ch = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 200000; i++) {
    std::string pattern = random_text(pattern_chars, 8), string = random_text(string_chars, 8);
    int flags = static_cast<int>(rng() % 32);
    auto p = exact_copy(pattern), s = exact_copy(string);
    // The reference gets the same pointer as start and as position; its period rule compares the
    // two addresses, so a separate copy would break it.
    ASSERT_EQ(fnmatch(p.get(), s.get(), flags), reference(s.get(), flags).match(p.get(), s.get()))
        << "pattern '" << pattern << "' string '" << string << "' flags " << flags;
  }
}

TEST(Fnmatch, ManyStarsNeitherRecurseDeeplyNorBacktrackWithoutEnd) {
  std::string deep, string(400000, 'a');
  for (int i = 0; i < 200000; i++) deep += "*a";
  // The string has no 'b', so the match must fail after 200,000 stars; one stack frame for each
  // star could exhaust the stack.
  EXPECT_EQ(fnmatch((deep + "b").c_str(), string.c_str(), 0), 1);
  EXPECT_EQ(fnmatch(deep.c_str(), string.c_str(), P | D | C), 0);

  std::string wide;
  // Thirty stars over 200 equal letters can be placed in an astronomical number of ways, and the
  // missing 'b' would make plain backtracking try them all.
  for (int i = 0; i < 30; i++) wide += "*a";
  EXPECT_EQ(fnmatch((wide + "*b").c_str(), std::string(200, 'a').c_str(), 0), 1);
}

}  // namespace

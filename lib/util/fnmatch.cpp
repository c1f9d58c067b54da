// Shell wildcard matching, exported in place of the C library's.
//
// The matcher walks pattern and string together.  A '*' group (the '*' and
// the '?' and '*' characters right after it) is checked where it stands;
// then the rest of the pattern is tried at each later string position that
// can start it.  Only the latest '*' is remembered: once the rest of the
// pattern has reached another '*', any match through a later position of
// the earlier '*' would reach the later '*' at a later position too, and
// every position tried from there would already have been tried.  So a
// mismatch only ever returns to the latest '*', which keeps the work
// bounded by the product of the two lengths and the stack depth constant.
// After the first '*' the period rule no longer applies.
#include "util/fnmatch.h"

#include "util/charclass.h"

namespace {

using uchar = unsigned char;

struct match_state {
  const uchar *start;  // first byte of the string
  int flags;

  int fold(int c) const { return (flags & FNM_CASEFOLD) ? to_lower(c) : c; }

  // A '.' at the start of the string, or of a component under the pathname
  // flag, that the period flag reserves for a literal '.'.
  bool leading_period(const uchar *n) const {
    return (flags & FNM_PERIOD) && *n == '.' &&
           (n == start || ((flags & FNM_PATHNAME) && n[-1] == '/'));
  }

  bool escapes() const { return !(flags & FNM_NOESCAPE); }

  // One item character of a bracket expression at p (after any escape);
  // false at the end of the pattern.
  bool bracket_char(const uchar *&p, int &c) const {
    c = *p;
    if (c == '\\' && escapes()) c = *++p;
    if (c == 0) return false;
    p++;
    return true;
  }

  // p points just past the '['.  True when the string character c is in
  // the expression; p is then left past the closing ']'.  An expression
  // without its ']' matches nothing.
  bool bracket(const uchar *&p, int c) const {
    if ((flags & FNM_PATHNAME) && c == '/') return false;
    bool negate = *p == '!' || *p == '^';
    if (negate) p++;
    const int fc = fold(c);
    bool found = false;
    for (bool first = true;; first = false) {
      if (*p == ']' && !first) {
        p++;
        return found != negate;
      }
      int lo, hi;
      if (!bracket_char(p, lo)) return false;
      hi = lo;
      if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
        p++;
        if (!bracket_char(p, hi)) return false;
      }
      if (fold(lo) <= fc && fc <= fold(hi)) found = true;
    }
  }

  // Matches one pattern element other than '*' and the end at p against
  // the string character at n; advances both on success.
  bool one(const uchar *&p, const uchar *&n) const {
    int c = *p++;
    switch (c) {
      case '?':
        if (*n == 0 || ((flags & FNM_PATHNAME) && *n == '/') || leading_period(n)) return false;
        break;
      case '[':
        if (*n == 0 || leading_period(n) || !bracket(p, *n)) return false;
        break;
      case '\\':
        if (escapes()) {
          c = *p;
          if (c == 0) return false;
          p++;
        }
        [[fallthrough]];
      default:
        if (fold(*n) != fold(c)) return false;
        break;
    }
    n++;
    return true;
  }

  // Whether the pattern at p can start matching at the string character c:
  // a bracket expression may start anywhere, anything else only at its own
  // character.
  bool can_start(const uchar *p, int c) const {
    int first = *p;
    if (first == '[') return true;
    if (first == '\\' && escapes()) first = p[1];
    return fold(first) == fold(c);
  }
};

}  // namespace

extern "C" int fnmatch(const char *pattern, const char *string, int flags) noexcept {
  const uchar *p = reinterpret_cast<const uchar *>(pattern);
  const uchar *n = reinterpret_cast<const uchar *>(string);
  match_state m{n, flags};
  const uchar *star_p = nullptr;  // pattern after the latest '*' group
  const uchar *star_n = nullptr;  // next string position to try it at

  for (;;) {
    bool ok;
    if (*p == 0) {
      if (*n == 0 || ((m.flags & FNM_LEADING_DIR) && *n == '/')) return 0;
      ok = false;
    } else if (*p == '*') {
      ok = !m.leading_period(n);
      int c = '*';
      while (ok && (c = *++p) != 0 && (c == '?' || c == '*')) {
        if (((m.flags & FNM_PATHNAME) && *n == '/') || (c == '?' && *n == 0)) ok = false;
        else if (c == '?') n++;
      }
      if (ok) {
        if (c == 0) return 0;
        m.flags &= ~FNM_PERIOD;
        star_p = p;
        star_n = n;
      }
    } else {
      if (m.one(p, n)) continue;
      ok = false;
    }

    if (!ok && !star_p) return 1;
    // Try the rest of the pattern after the latest '*' at the next
    // position that can start it.
    while (*star_n != 0 && !m.can_start(star_p, *star_n)) star_n++;
    if (*star_n == 0) return 1;
    p = star_p;
    n = star_n++;
  }
}

// Character classes of the utility library: fixed ASCII tables that do not
// depend on the locale.  Whitespace is 9 to 13 and 32, printable is 32 to
// 126; bytes from 128 up are in no class.
#pragma once

#include <array>
#include <cstdint>

namespace charclass {

// Builds two 256-entry tables at compile time, one of class bits and one of hex digit values, and
// wraps them in small query functions. A byte may belong to several classes at once, so each class
// is one bit and a query masks the table entry with it.
enum : uint8_t {
  SPACE = 1 << 0,
  PRINT = 1 << 1,
  DIGIT = 1 << 2,
  LOWER = 1 << 3,
  UPPER = 1 << 4,
  XDIGIT = 1 << 5,
};

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    uint8_t bits = 0;
    if ((c >= 9 && c <= 13) || c == 32) bits |= SPACE;
    if (c >= 32 && c <= 126) bits |= PRINT;
    // Bits add up over the tests: '7' ends with PRINT, DIGIT and XDIGIT, 2 + 4 + 32 = 38.
    if (c >= '0' && c <= '9') bits |= DIGIT | XDIGIT;
    if (c >= 'a' && c <= 'z') bits |= LOWER;
    if (c >= 'A' && c <= 'Z') bits |= UPPER;
    if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= XDIGIT;
    t[c] = bits;
  }
  return t;
}

inline constexpr std::array<uint8_t, 256> table = make_table();

constexpr std::array<uint8_t, 256> make_hex_values() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    if (c >= '0' && c <= '9') t[c] = static_cast<uint8_t>(c - '0');
    else if (c >= 'a' && c <= 'f') t[c] = static_cast<uint8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') t[c] = static_cast<uint8_t>(c - 'A' + 10);
    else t[c] = 99;
  }
  return t;
}

// '0'-'9', 'a'-'f', 'A'-'F' map to 0-15, every other byte to 99.
inline constexpr std::array<uint8_t, 256> hex_values = make_hex_values();

}  // namespace charclass

// The mask with 0xff lets a plain char that is negative index the table: -1 reads entry 255.
constexpr bool is_space(int c) { return charclass::table[c & 0xff] & charclass::SPACE; }
constexpr bool is_print(int c) { return charclass::table[c & 0xff] & charclass::PRINT; }
constexpr bool is_digit(int c) { return charclass::table[c & 0xff] & charclass::DIGIT; }
constexpr bool is_lower(int c) { return charclass::table[c & 0xff] & charclass::LOWER; }
constexpr bool is_upper(int c) { return charclass::table[c & 0xff] & charclass::UPPER; }
constexpr bool is_alpha(int c) { return is_lower(c) || is_upper(c); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_xdigit(int c) { return charclass::table[c & 0xff] & charclass::XDIGIT; }
// A byte that is not a capital comes back as 0 to 255, so char -23 returns 233.
constexpr int to_lower(int c) { return is_upper(c) ? c - 'A' + 'a' : (c & 0xff); }
constexpr int to_upper(int c) { return is_lower(c) ? c - 'a' + 'A' : (c & 0xff); }
// Callers must test for 99, or call is_xdigit first, before using the result as a digit.
constexpr int hex_value(int c) { return charclass::hex_values[c & 0xff]; }

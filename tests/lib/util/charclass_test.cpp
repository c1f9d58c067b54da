/*
 * Checks the character tests and conversions against fixed ASCII ranges, with bytes from 128 up in
 * none of the tested classes.
 */
#include "util/charclass.h"

#include <gtest/gtest.h>

TEST(CharClass, FixedAsciiClasses) {
  for (int c = 0; c < 256; c++) {
    EXPECT_EQ(is_space(c), (c >= 9 && c <= 13) || c == 32) << c;
    EXPECT_EQ(is_print(c), c >= 32 && c <= 126) << c;
    if (c >= 128) {
      EXPECT_FALSE(is_alnum(c) || is_xdigit(c) || is_space(c) || is_print(c)) << c;
      EXPECT_EQ(to_lower(c), c);
    }
  }
  EXPECT_EQ(to_lower('Q'), 'q');
  EXPECT_EQ(to_upper('q'), 'Q');
}

TEST(CharClass, HexValues) {
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  // 99 marks a character that is no hex digit; real digits give 0 to 15.
  EXPECT_EQ(hex_value('g'), 99);
  EXPECT_EQ(hex_value(0xff), 99);
}

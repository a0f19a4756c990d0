/*
 * Compares formatted times with their exact text and checks that the length stays fixed, even for
 * fields out of range.
 */
#include "diag/timestamp.h"

#include <gtest/gtest.h>

#include <string>

namespace zedvarn {
namespace {

TEST(FormatTimestamp, FixedEnglishFormWithZeroPaddedDay) {
  struct Case {
    LocalTime time;
    const char* text;
  };
  // In the last case weekday 9 becomes 6, month 13 becomes 11 and hour -1 becomes 0, while minute
  // 61 is kept.
  const Case cases[] = {
      {{1996, 5, 2, 0, 9, 5, 7}, "Sun Jun 02 09:05:07 1996"},
      {{2026, 11, 5, 6, 23, 59, 59}, "Sat Dec 05 23:59:59 2026"},
      {{2001, 0, 31, 3, 0, 0, 0}, "Wed Jan 31 00:00:00 2001"},
      {{12345, 13, 200, 9, -1, 61, 99}, "Sat Dec 99 00:61:99 9999"},
  };
  for (const Case& c : cases) {
    char text[kTimestampLength + 1];
    formatTimestamp(c.time, text);
    EXPECT_EQ(std::string(text), c.text);
    EXPECT_EQ(std::string(text).size(), kTimestampLength);
  }
}

}  // namespace
}  // namespace zedvarn

/*
 * Runs parseContentLength over a table of texts and checks whether each is accepted and, if so,
 * its length.
 */
#include "cgi/content_length.h"

#include <gtest/gtest.h>

namespace zedvarn {
namespace {

TEST(ParseContentLength, Table) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t length;
  };
  // Digits saturate at 4294967295 before a minus negates modulo 2 to the power 32, so
  // "-4294967296" gives 0 - 4294967295 = 1.
  const Case cases[] = {
      {"", true, 0},
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"12", true, 12},
      {" 12", true, 12},
      {"\t\n\v\f\r 12", true, 12},
      {"+12", true, 12},
      {"-1", true, 4294967295u},
      {"4294967295", true, 4294967295u},
      {"99999999999", true, 4294967295u},
      {"-4294967296", true, 1},
      {"12abc", false, 0},
      {"12 ", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"\a12", false, 0},  // bell is no white space here
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // No row expects 777, so an accepted text that left the output unset would fail.
    std::uint32_t length = 777;
    EXPECT_EQ(parseContentLength(c.text, &length), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(length, c.length) << c.text;
    }
  }
}

}  // namespace
}  // namespace zedvarn

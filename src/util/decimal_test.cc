/*
 * Runs a table of texts through parseDecimal32, checking for each both the returned flag and what
 * the output variable holds afterwards.
 */
#include "util/decimal.h"

#include <gtest/gtest.h>

namespace zedvarn {
namespace {

TEST(ParseDecimal32, SaturatesThenNegatesModulo32Bits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"+12", true, 12},
      {"007", true, 7},
      {"4294967295", true, 4294967295u},
      {"4294967296", true, 4294967295u},
      {"99999999999999999999999", true, 4294967295u},
      {"-1", true, 4294967295u},
      {"-4294967295", true, 1},
      {"-4294967296", true, 1},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"12a", false, 0},
      {"1 ", false, 0},
      {" 1", false, 0},
  };
  for (const Case& c : cases) {
    // A start value that no row expects, so a rejected text that still wrote to the output would
    // show. The value column of rejected rows is not compared.
    std::uint32_t value = 12345;
    EXPECT_EQ(parseDecimal32(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << c.text;
  }
}

}  // namespace
}  // namespace zedvarn

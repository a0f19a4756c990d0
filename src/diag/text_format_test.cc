#include "diag/text_format.h"

#include <gtest/gtest.h>

namespace zedvarn {
namespace {

std::string formatted(const char* format, ...) {
  std::string out = "prefix:";
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(&out, format, arguments);
  va_end(arguments);
  return out;
}

TEST(AppendFormatted, ArgumentsAreNotInterpreted) {
  EXPECT_EQ(formatted("path '%s'", "%s%n%d 100%"), "prefix:path '%s%n%d 100%'");
  EXPECT_EQ(formatted("%hu %d %ld %lu", 40000u, -3, -4L, 4294967295UL),
            "prefix:40000 -3 -4 4294967295");
}

TEST(AppendFormatted, LongResultsAreWhole) {
  std::string big(100000, 'q');
  EXPECT_EQ(formatted("<%s>", big.c_str()), "prefix:<" + big + ">");
}

TEST(AppendHtmlEscaped, EscapesTheFourMarkupCharacters) {
  std::string out;
  appendHtmlEscaped(&out, "a&b<c>d\"e'f&amp;");
  EXPECT_EQ(out, "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  out.clear();
  appendHtmlEscaped(&out, std::string_view("x\0y", 3));
  EXPECT_EQ(out, std::string("x\0y", 3));
}

}  // namespace
}  // namespace zedvarn

#include "diag/text_format.h"

#include <gtest/gtest.h>

#include <string>

namespace zedvarn {
namespace {

void toString(void* context, const char* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
}

std::string formatted(Escaping escaping, const char* format, ...) {
  std::string result;
  TextOutput out = makeTextOutput(toString, &result, escaping);
  textRaw(&out, "prefix:");
  va_list arguments;
  va_start(arguments, format);
  textFormatted(&out, format, arguments);
  va_end(arguments);
  textFlush(&out);
  return result;
}

std::string escaped(Escaping escaping, TextView text) {
  std::string result;
  TextOutput out = makeTextOutput(toString, &result, escaping);
  textEscaped(&out, text);
  textFlush(&out);
  return result;
}

TEST(TextFormatted, ArgumentsAreNotInterpreted) {
  EXPECT_EQ(formatted(Escaping::kNone, "path '%s'", "%s%n%d 100%"),
            "prefix:path '%s%n%d 100%'");
  EXPECT_EQ(formatted(Escaping::kNone, "%hu %d %ld %lu 100%%", 40000u, -3, -4L,
                      4294967295UL),
            "prefix:40000 -3 -4 4294967295 100%");
}

TEST(TextFormatted, LongResultsAreWholeAcrossFlushes) {
  std::string big(100000, 'q');
  EXPECT_EQ(formatted(Escaping::kNone, "<%s>", big.c_str()),
            "prefix:<" + big + ">");
}

TEST(TextFormatted, OnlyArgumentsAreEscaped) {
  EXPECT_EQ(formatted(Escaping::kHtml, "<b>'%s'</b>", "<x>&"),
            "prefix:<b>'&lt;x&gt;&amp;'</b>");
}

TEST(TextEscaped, HtmlEscapesTheFourMarkupCharacters) {
  EXPECT_EQ(escaped(Escaping::kHtml, "a&b<c>d\"e'f&amp;"),
            "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  EXPECT_EQ(escaped(Escaping::kHtml, TextView("x\0y", 3)),
            std::string("x\0y", 3));
}

TEST(TextEscaped, ControlBytesAsHexEscapes) {
  EXPECT_EQ(escaped(Escaping::kControl,
                    TextView("a\nb\rc\x1b[1m\x01\x7f\x80\xff\0z", 15)),
            "a\\x0ab\\x0dc\\x1b[1m\\x01\\x7f\x80\xff\\x00z");
  EXPECT_EQ(escaped(Escaping::kNone, "a\nb"), "a\nb");
}

}  // namespace
}  // namespace zedvarn

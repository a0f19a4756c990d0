/*
 * Exercises the formatter through three helpers, each of which builds an output over a string
 * sink, writes, flushes and returns the bytes collected. Without the final flush, short results
 * would still be in the buffer. The tests cover both sources of arguments, the escaping modes, a
 * result larger than the buffer and a failing sink.
 */
#include "diag/text_format.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

// The fixed prefix shows that formatting appends to what the output already holds.
std::string formatted(Escaping escaping, const char* format, ...) {
  testing::StringSink result;
  TextOutput out = makeTextOutput(result.sink(), escaping);
  textRaw(&out, "prefix:");
  va_list arguments;
  va_start(arguments, format);
  textFormatted(&out, format, arguments);
  va_end(arguments);
  textFlush(&out);
  return result.bytes;
}

std::string formattedValues(const char* format,
                            std::initializer_list<MessageValue> values) {
  testing::StringSink result;
  TextOutput out = makeTextOutput(result.sink(), Escaping::kControl);
  textFormattedValues(&out, format, values.begin(), values.size());
  textFlush(&out);
  return result.bytes;
}

std::string escaped(Escaping escaping, TextView text) {
  testing::StringSink result;
  TextOutput out = makeTextOutput(result.sink(), escaping);
  textEscaped(&out, text);
  textFlush(&out);
  return result.bytes;
}

TEST(TextFormatted, ArgumentsAreNotInterpreted) {
  // The percent signs inside the argument must come out untouched and consume no further
  // arguments.
  EXPECT_EQ(formatted(Escaping::kNone, "path '%s'", "%s%n%d 100%"),
            "prefix:path '%s%n%d 100%'");
  EXPECT_EQ(formatted(Escaping::kNone, "%hu %d %ld %lu 100%%", 40000u, -3, -4L,
                      4294967295UL),
            "prefix:40000 -3 -4 4294967295 100%");
}

// Values read as a va_list reads its arguments: the full unsigned 32-bit
// range for %lu even where long is 32 bits, 16 bits for %hu, and "(null)"
// or 0 for placeholders beyond the values.
TEST(TextFormattedValues, ConvertLikeTheArgumentsTheyStandFor) {
  EXPECT_EQ(
      formattedValues("%hu %d %ld %lu 100%%", {40000u, -3, -4L, 4294967295UL}),
      "40000 -3 -4 4294967295 100%");
  // %hu keeps the low 16 bits, so 65543 is written as 7.
  EXPECT_EQ(formattedValues("'%s' %hu", {"a\nb", 65536 + 7}), "'a\\x0ab' 7");
  EXPECT_EQ(formattedValues("%s %d %s", {"x"}), "x 0 (null)");
}

TEST(TextOutput, KeepsTheFirstFailedWrite) {
  testing::StringSink failing;
  failing.failWith = 32;
  TextOutput out = makeTextOutput(failing.sink(), Escaping::kNone);
  // Three bytes fit in the buffer, so the sink is not called and its error cannot show before the
  // flush.
  textRaw(&out, "abc");
  EXPECT_EQ(out.error, 0) << "nothing written yet";
  textFlush(&out);
  EXPECT_EQ(out.error, 32);
}

TEST(TextFormatted, LongResultsAreWholeAcrossFlushes) {
  // The result has 100009 bytes, which is twelve full buffers of 8192 and a last piece of 1705.
  std::string big(100000, 'q');
  EXPECT_EQ(formatted(Escaping::kNone, "<%s>", big.c_str()),
            "prefix:<" + big + ">");
}

TEST(TextFormatted, OnlyArgumentsAreEscaped) {
  EXPECT_EQ(formatted(Escaping::kHtml, "<b>'%s'</b>", "<x>&"),
            "prefix:<b>'&lt;x&gt;&amp;'</b>");
}

TEST(TextEscaped, HtmlEscapesTheFourMarkupCharacters) {
  // An ampersand that already begins a reference is escaped again, and the apostrophe is left
  // alone.
  EXPECT_EQ(escaped(Escaping::kHtml, "a&b<c>d\"e'f&amp;"),
            "a&amp;b&lt;c&gt;d&quot;e'f&amp;amp;");
  // The explicit length carries the text past its zero byte, which HTML escaping copies unchanged.
  EXPECT_EQ(escaped(Escaping::kHtml, TextView("x\0y", 3)),
            std::string("x\0y", 3));
}

TEST(TextEscaped, ControlBytesAsHexEscapes) {
  // Bytes 0x80 and 0xff pass as they are, while the zero byte becomes \x00.
  EXPECT_EQ(escaped(Escaping::kControl,
                    TextView("a\nb\rc\x1b[1m\x01\x7f\x80\xff\0z", 15)),
            "a\\x0ab\\x0dc\\x1b[1m\\x01\\x7f\x80\xff\\x00z");
  EXPECT_EQ(escaped(Escaping::kNone, "a\nb"), "a\nb");
}

}  // namespace
}  // namespace zedvarn

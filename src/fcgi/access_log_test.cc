/*
 * Checks formatAccessLine against whole expected lines, in both formats, from records that differ
 * only in method and path. No log is opened, so AccessLog::write is not exercised.
 */
#include "fcgi/access_log.h"

#include <gtest/gtest.h>

#include <string>

namespace zedvarn::fcgi {
namespace {

// The time is noon UTC plus 123 milliseconds, and 1500 microseconds must print with trailing
// zeros.
AccessRecord record(TextView method, TextView path) {
  return {1766318400123, "4f2a-9c", method, path, 404, 1234, 1500};
}

TEST(FormatAccessLine, TextAndJsonOfTheSameFields) {
  EXPECT_EQ(formatAccessLine(record("GET", "/app?x=1"), AccessLogFormat::kText),
            "2025-12-21T12:00:00.123Z 4f2a-9c \"GET /app?x=1\" 404 1234 "
            "0.001500\n");
  EXPECT_EQ(formatAccessLine(record("GET", "/app?x=1"), AccessLogFormat::kJson),
            "{\"time\":\"2025-12-21T12:00:00.123Z\",\"id\":\"4f2a-9c\","
            "\"method\":\"GET\",\"path\":\"/app?x=1\",\"status\":404,"
            "\"bytes\":1234,\"duration\":0.001500}\n");
}

// A path with a line feed, a quote and a terminal's escape cannot forge a
// line or a field.
TEST(FormatAccessLine, OutsideTextIsEscaped) {
  // The length is given explicitly: 25 bytes, with each escape sequence in the literal counting as
  // one.
  TextView path("/a\n2025 fake \"GET /\x1b[2J\\\xff", 25);
  EXPECT_EQ(formatAccessLine(record("G\tET", path), AccessLogFormat::kText),
            "2025-12-21T12:00:00.123Z 4f2a-9c \"G\\x09ET /a\\x0a2025 fake "
            "\\x22GET /\\x1b[2J\\x5c\xff\" 404 1234 0.001500\n");
  EXPECT_EQ(formatAccessLine(record("GET", path), AccessLogFormat::kJson),
            "{\"time\":\"2025-12-21T12:00:00.123Z\",\"id\":\"4f2a-9c\","
            "\"method\":\"GET\",\"path\":\"/a\\u000a2025 fake \\\"GET "
            "/\\u001b[2J\\\\\\u00ff\",\"status\":404,\"bytes\":1234,"
            "\"duration\":0.001500}\n");
}

}  // namespace
}  // namespace zedvarn::fcgi

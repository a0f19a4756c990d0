/*
 * Checks the exact text of error and warning lines by writing them into a string sink and
 * comparing every byte, final line feed included.
 */
#include "diag/report.h"

#include <gtest/gtest.h>

#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

TEST(WriteErrorLine, NamesTheProgramTheCodeAndTheMessage) {
  struct Case {
    RequestOutcome outcome;
    const char* line;
  };
  // Cases with fewer than three values leave the rest empty. In the last one the line feed becomes
  // the four characters \x0a, so the report stays on one line.
  const Case cases[] = {
      {errorOutcome(kErrorConnecting, "host%s", 40000u, 111),
       "gw: error 4: Unable to connect to host 'host%s' at port 40000, "
       "errno 111.\n"},
      {errorOutcome(kErrorShortBody, 4UL, 10UL),
       "gw: error 18: Request body ended after 4 of 10 bytes.\n"},
      {errorOutcome(kErrorNoLink, "/a\nforged: error 1"),
       "gw: error 8: No link found for path info '/a\\x0aforged: error 1'.\n"},
  };
  for (const Case& c : cases) {
    testing::StringSink errors;
    writeErrorLine(errors.sink(), "gw", c.outcome);
    EXPECT_EQ(errors.bytes, c.line);
  }
}

TEST(WriteWarningLine, WritesOneLineEach) {
  testing::StringSink errors;
  // The program name is escaped too, but a backslash is no control byte and passes unchanged. The
  // second call leaves its second value at the default.
  writeWarningLine(errors.sink(), "C:\\gw.exe", kWarningInvalidValue, "yes",
                   "terseErrors");
  writeWarningLine(errors.sink(), "C:\\gw.exe",
                   kWarningProtocolWithoutTransaction, 2L);
  EXPECT_EQ(errors.bytes,
            "C:\\gw.exe: warning 2: Invalid data 'yes' for keyword "
            "'terseErrors' in configuration file.\n"
            "C:\\gw.exe: warning 7: Invalid protocol 2' requested.\n");
}

}  // namespace
}  // namespace zedvarn

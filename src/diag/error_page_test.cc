/*
 * Builds whole error pages in memory and compares their text. The fixture supplies a program name
 * and environment full of HTML characters, and buildErrorPage runs writeErrorPage into a string,
 * so escaping shows up in the result. The tests cover the terse page in full, the detailed page up
 * to the working directory, and the status line of each error number.
 */
#include "diag/error_page.h"

#include <gtest/gtest.h>

#include <string>

#include "cgi/environment.h"
#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

// One value needs escaping, one is empty and one has its name in lower case. GATEWAY_INTERFACE is
// left out so that the page must show "?" for it.
const TextView kEntries[] = {"SERVER_SOFTWARE=web/1 <b>",
                             "SERVER_NAME=", "script_name=/s&t"};

class ErrorPage : public ::testing::Test {
 protected:
  std::string buildErrorPage(const RequestOutcome& outcome) {
    testing::StringSink page;
    TextOutput out = makeTextOutput(page.sink(), Escaping::kHtml);
    writeErrorPage(&out, outcome, details);
    // The bytes are read only after the flush, so text still held by `out` is not missed.
    textFlush(&out);
    return page.bytes;
  }

  // The 3 is the number of entries in kEntries and must change with it. Tests may alter `details`
  // before building a page.
  ErrorPageDetails details{"/cgi/<zv>&\"", false, {kEntries, 3}};
};

TEST_F(ErrorPage, TerseShowsOnlyProgramAndCode) {
  details.terse = true;
  EXPECT_EQ(buildErrorPage(errorOutcome(kErrorNoLink, "<x>")),
            "Status: 500 Error\n"
            "Content-type: text/html\n"
            "\n"
            "<html>\n"
            "<head>\n"
            "<title>Gantrel Error</title>\n"
            "</head>\n"
            "<body>\n"
            "<h1>Gantrel Error</h1>\n"
            "\n"
            "<p>Error processing a Gantrel transaction.\n"
            "<p>\n"
            "<b>&lt;zv&gt;&amp;&quot;: error 8</b>\n"
            "</body>\n"
            "</html>\n");
}

TEST_F(ErrorPage, DetailBlockEscapesEveryOutsideText) {
  std::string page = buildErrorPage(errorOutcome(kErrorNoLink, "<x>"));
  const char* expectedMiddle =
      "<b>/cgi/&lt;zv&gt;&amp;&quot;: error 8</b>\n"
      "<b><pre>\n"
      "No link found for path info '&lt;x&gt;'.\n"
      "</pre></b>\n"
      "<p>\n"
      "<br>Gantrel version: 1.0\n"
      "<br>compiled on: " __DATE__ " " __TIME__
      "\n"
      "<br>server software: web/1 &lt;b&gt;\n"
      "<br>server name:  \n"
      "<br>gateway interface: ?\n"
      "<br>script name: /s&amp;t\n"
      "<br>current directory: ";
  std::size_t start = page.find("<b>/cgi/");
  ASSERT_NE(start, std::string::npos);
  // The build stamp is that of this test's compilation, which may differ
  // from the library's by seconds: compare it by shape.
  std::string middle = page.substr(start, std::string(expectedMiddle).size());
  // 13 is the length of "compiled on: ", so `stamp` is where the date begins.
  std::size_t stamp = middle.find("compiled on: ") + 13;
  std::string expected = expectedMiddle;
  // The stamp has a fixed width of 20: 11 for the date, a space and 8 for the time. Copying it
  // from the page leaves the rest of the comparison exact.
  expected.replace(stamp, 20, middle.substr(stamp, 20));
  EXPECT_EQ(middle, expected);
  EXPECT_NE(page.find("\n\n</body>\n</html>\n"), std::string::npos);
  // "</html>\n" is 8 characters long, so nothing may follow it.
  EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);
}

TEST_F(ErrorPage, OnlyConnectFailureAndBusyAreUnavailable) {
  for (long code = 1; code <= kLastErrorCode; ++code) {
    std::string page = buildErrorPage(errorOutcome(code, "m", 1, 2));
    // Everything before the first newline is the status line, which must therefore open the page.
    EXPECT_EQ(page.substr(0, page.find('\n')),
              code == kErrorConnecting || code == kErrorBusy
                  ? "Status: 503 Unavailable"
                  : "Status: 500 Error")
        << code;
  }
}

}  // namespace
}  // namespace zedvarn

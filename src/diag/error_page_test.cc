#include "diag/error_page.h"

#include <gtest/gtest.h>

#include <string>

#include "cgi/environment.h"
#include "diag/report.h"
#include "diag/settings.h"

namespace zedvarn {
namespace {

void toString(void* context, const char* bytes, std::size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
}

std::string pageWithArguments(long code, const char* format, ...) {
  std::string page;
  TextOutput out = makeTextOutput(toString, &page, Escaping::kHtml);
  va_list arguments;
  va_start(arguments, format);
  writeErrorPage(&out, code, format, arguments);
  va_end(arguments);
  textFlush(&out);
  return page;
}

std::string buildErrorPage(long code, const char* message) {
  return pageWithArguments(code, "%s", message);
}

class ErrorPage : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    programName = "/cgi/<zv>&\"";
    processEnvironment = {
        {"SERVER_SOFTWARE=web/1 <b>", "SERVER_NAME=", "script_name=/s&t"}};
  }
  void TearDown() override {
    resetSettings();
    processEnvironment = {};
  }
};

TEST_F(ErrorPage, TerseShowsOnlyProgramAndCode) {
  settings.terseErrors = 1;
  EXPECT_EQ(buildErrorPage(8, "No link found for path info '<x>'."),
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
  std::string page = buildErrorPage(8, "No link found for path info '<x>'.");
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
  std::size_t stamp = middle.find("compiled on: ") + 13;
  std::string expected = expectedMiddle;
  expected.replace(stamp, 20, middle.substr(stamp, 20));
  EXPECT_EQ(middle, expected);
  EXPECT_NE(page.find("\n\n</body>\n</html>\n"), std::string::npos);
  EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);
}

TEST_F(ErrorPage, OnlyConnectFailureIsUnavailable) {
  for (long code = 1; code <= 18; ++code) {
    std::string page = buildErrorPage(code, "m");
    EXPECT_EQ(page.substr(0, page.find('\n')),
              code == 4 ? "Status: 503 Unavailable" : "Status: 500 Error")
        << code;
  }
}

}  // namespace
}  // namespace zedvarn

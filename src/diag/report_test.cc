#include "diag/report.h"

#include <gtest/gtest.h>

#include "cgi/environment.h"
#include "diag/settings.h"
#include "platform/testing/trapped_exit.h"

namespace zedvarn {
namespace {

TEST(ReportError, WritesLineAndPageThenEndsWithStatus1) {
  resetSettings();
  settings.terseErrors = 1;
  programName = "gw";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  int status = -1;
  try {
    reportError(4, "host%s", 40000u, 111);
  } catch (const testing::ProcessEnded& ended) {
    status = ended.status;
  }
  std::string output = ::testing::internal::GetCapturedStdout();
  std::string error = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(error,
            "gw: error 4: Unable to connect to host 'host%s' at port 40000, "
            "errno 111.\n");
  EXPECT_EQ(output.substr(0, 24), "Status: 503 Unavailable\n");
  EXPECT_NE(output.find("<b>gw: error 4</b>\n</body>\n"), std::string::npos);
  resetSettings();
}

TEST(ReportError, NewBodyErrorNamesBothCounts) {
  programName = "gw";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(reportError(18, 4UL, 10UL), testing::ProcessEnded);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "gw: error 18: Request body ended after 4 of 10 bytes.\n");
}

TEST(ReportWarning, WritesOneLineAndReturns) {
  programName = "C:\\gw.exe";
  ::testing::internal::CaptureStderr();
  reportWarning(2, "yes", "terseErrors");
  reportWarning(7, 2L);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "C:\\gw.exe: warning 2: Invalid data 'yes' for keyword "
            "'terseErrors' in configuration file.\n"
            "C:\\gw.exe: warning 7: Invalid protocol 2' requested.\n");
}

}  // namespace
}  // namespace zedvarn

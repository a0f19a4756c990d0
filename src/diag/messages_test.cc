#include "diag/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zedvarn {
namespace {

std::string readme() {
  std::ifstream file(ZEDVARN_SOURCE_DIR "/README.md", std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The README's tables are what users and their scripts read: each row must
// give the number and the message exactly as the program writes them.
TEST(MessageTables, ReadmeRowsEqualTheCode) {
  std::string text = readme();
  ASSERT_FALSE(text.empty());
  for (long code = 1; code <= kLastErrorCode; ++code) {
    std::string row =
        "\n| " + std::to_string(code) + " | " + errorMessageFormat(code) + " |";
    EXPECT_NE(text.find(row), std::string::npos) << "error row" << row;
  }
  for (long code = 1; code <= kLastWarningCode; ++code) {
    std::string row = "\n| " + std::to_string(code) + " | " +
                      warningMessageFormat(code) + " |";
    EXPECT_NE(text.find(row), std::string::npos) << "warning row" << row;
  }
}

TEST(ErrorRow, OnlyAFailedConnectIsUnavailable) {
  for (long code = 1; code <= kLastErrorCode; ++code) {
    const ErrorRow& row = errorRow(code);
    if (code == kErrorConnecting) {
      EXPECT_EQ(row.status, 503);
      EXPECT_STREQ(row.reason, "Unavailable");
    } else {
      EXPECT_EQ(row.status, 500) << code;
      EXPECT_STREQ(row.reason, "Error") << code;
    }
    EXPECT_STRNE(row.format, "") << code;
  }
  EXPECT_STREQ(errorMessageFormat(0), "");
  EXPECT_STREQ(errorMessageFormat(kLastErrorCode + 1), "");
  EXPECT_STREQ(warningMessageFormat(kLastWarningCode + 1), "");
}

}  // namespace
}  // namespace zedvarn

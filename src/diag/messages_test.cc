#include "diag/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zedvarn {
namespace {

std::string sourceFile(const char* name) {
  std::ifstream file(std::string(ZEDVARN_SOURCE_DIR "/") + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The guide that lists every error and warning.
std::string errorsGuide() { return sourceFile("docs/errors.md"); }

// The text of a manual page's section, from its .SH line to the next one.
std::string manualSection(const char* page, const char* section) {
  std::string text = sourceFile(page);
  std::size_t start = text.find(std::string("\n.SH ") + section + "\n");
  if (start == std::string::npos) {
    return "";
  }
  std::size_t end = text.find("\n.SH ", start + 1);
  return text.substr(start, end == std::string::npos ? end : end - start + 1);
}

// How many list entries of the section are numbers: ".TP" then ".B N".
int numberedEntries(const std::string& section) {
  int count = 0;
  for (std::size_t at = section.find("\n.TP\n.B "); at != std::string::npos;
       at = section.find("\n.TP\n.B ", at + 1)) {
    char first = section[at + 8];
    count += first >= '0' && first <= '9' ? 1 : 0;
  }
  return count;
}

// The errors guide's tables are what users and their scripts read: each row
// must give the number and the message exactly as the program writes them.
TEST(MessageTables, GuideRowsEqualTheCode) {
  std::string text = errorsGuide();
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

// The manual pages list each error and warning as a tagged paragraph, the
// number as the tag and the message, as the program writes it, as the
// paragraph's first line; no other numbers.
TEST(MessageTables, ManualEntriesEqualTheCode) {
  std::string errors = manualSection("man/zedvarn.8", "DIAGNOSTICS");
  ASSERT_FALSE(errors.empty());
  for (long code = 1; code <= kLastErrorCode; ++code) {
    std::string entry = "\n.TP\n.B " + std::to_string(code) + "\n" +
                        errorMessageFormat(code) + "\n";
    EXPECT_NE(errors.find(entry), std::string::npos) << "error" << entry;
  }
  EXPECT_EQ(numberedEntries(errors), kLastErrorCode);

  std::string warnings = manualSection("man/zedvarn.cnf.5", "DIAGNOSTICS");
  ASSERT_FALSE(warnings.empty());
  for (long code = 1; code <= kLastWarningCode; ++code) {
    std::string entry = "\n.TP\n.B " + std::to_string(code) + "\n" +
                        warningMessageFormat(code) + "\n";
    EXPECT_NE(warnings.find(entry), std::string::npos) << "warning" << entry;
  }
  EXPECT_EQ(numberedEntries(warnings), kLastWarningCode);
}

// A server that cannot be reached, and a responder too busy to try: the
// two conditions a retry may mend.
TEST(ErrorRow, OnlyAFailedConnectAndABusyResponderAreUnavailable) {
  for (long code = 1; code <= kLastErrorCode; ++code) {
    const ErrorRow& row = errorRow(code);
    if (code == kErrorConnecting || code == kErrorBusy) {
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

/*
 * Checks the duration parser and the option lookup against fixed cases, then holds the option
 * table equal to the places that repeat it: the defaults in LinkOptions, the configuration guide
 * and the manual page. The two document tests build the exact text expected for each row and
 * search for it, and also count the entries, so an option the code lacks fails too. Both read
 * files below ZEDVARN_SOURCE_DIR and need the source tree when they run. A changed name or help
 * line must be changed in both documents as well.
 */
#include "config/link_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zedvarn {
namespace {

TEST(ParseSeconds, DecimalSecondsToMilliseconds) {
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t milliseconds;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"2", true, 2000},
      {"0.25", true, 250},
      {".5", true, 500},
      {"10.", true, 10000},
      {"007", true, 7000},
      {"0.0001", true, 1},
      {"1.0009", true, 1001},
      {"0.000", true, 0},
      {"2000000", true, 2000000000u},
      {"2000000.001", false, 0},
      {"2000001", false, 0},
      {"99999999999999", false, 0},
      {"", false, 0},
      {".", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1e3", false, 0},
      {"1.2.3", false, 0},
      {"5s", false, 0},
      {" 5", false, 0},
  };
  for (const Case& c : cases) {
    // No valid case yields this value, so the second expectation shows that a refused text left
    // the output alone.
    std::uint32_t value = 12345;
    EXPECT_EQ(parseSeconds(c.text, &value), c.valid) << c.text;
    EXPECT_EQ(value, c.valid ? c.milliseconds : 12345u) << c.text;
  }
}

TEST(LinkOptionRows, DefaultsAreThoseOfTheRecord) {
  const LinkOptions record;
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    const LinkOptionRow& row = kLinkOptionRows[i];
    // `field` is a pointer to member, so this reads whichever field the row names from a record
    // holding only its initialisers.
    EXPECT_EQ(record.*row.field, row.defaultValue) << row.name;
    EXPECT_NE(std::string(row.help), "") << row.name;
  }
}

TEST(FindLinkOption, NamesIgnoreAsciiCase) {
  ASSERT_NE(findLinkOption("IOTIMEOUT"), nullptr);
  EXPECT_EQ(findLinkOption("ioTimeout")->field, &LinkOptions::ioTimeoutMs);
  EXPECT_EQ(findLinkOption("connecttimeout")->field,
            &LinkOptions::connectTimeoutMs);
  EXPECT_EQ(findLinkOption("timeout"), nullptr);
  EXPECT_EQ(findLinkOption(""), nullptr);
}

// The configuration guide's option reference is the table users read: one
// row per option, with its name and its help line exactly as the code has
// them.
TEST(LinkOptionRows, GuideReferenceEqualsTheTable) {
  std::ifstream file(ZEDVARN_SOURCE_DIR "/docs/configuration.md",
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string guide = text.str();
  // A file that can't be opened leaves the text empty; stopping here avoids reporting each row as
  // absent.
  ASSERT_FALSE(guide.empty());
  std::size_t rows = 0;
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    // With position 0, rfind can match only at the start of the line.
    if (line.rfind("| `", 0) == 0 &&
        line.find("=`*seconds* | ") != std::string::npos) {
      ++rows;
    }
  }
  EXPECT_EQ(rows, kLinkOptionCount) << "an option row for each option";
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    const LinkOptionRow& row = kLinkOptionRows[i];
    // The expected line writes the value as *seconds*, so an option with another parser would need
    // a different line here and in the count above.
    ASSERT_EQ(row.parse, parseSeconds) << row.name;
    // The newlines at both ends force a match of the whole line.
    std::string line =
        std::string("\n| `") + row.name + "=`*seconds* | " + row.help + " |\n";
    EXPECT_NE(guide.find(line), std::string::npos) << line;
  }
}

// zedvarn.cnf(5) lists every option of the table, in its order, each as a
// tagged paragraph whose first line is the table's help; no other option.
TEST(LinkOptionRows, ManualListsEachOption) {
  std::ifstream file(ZEDVARN_SOURCE_DIR "/man/zedvarn.cnf.5", std::ios::binary);
  std::stringstream read;
  read << file.rdbuf();
  std::string text = read.str();
  std::size_t start = text.find("\n.SS Link options\n");
  ASSERT_NE(start, std::string::npos);
  // The search starts one past `start` so as not to find this section's own heading. When no
  // heading follows, the length becomes huge and substr takes the rest of the text.
  std::string section =
      text.substr(start, text.find("\n.S", start + 1) - start);
  std::size_t previous = 0;
  for (std::size_t i = 0; i < kLinkOptionCount; ++i) {
    std::string entry = std::string("\n.TP\n.BI ") + kLinkOptionRows[i].name +
                        "= seconds\n" + kLinkOptionRows[i].help + "\n";
    std::size_t at = section.find(entry);
    EXPECT_NE(at, std::string::npos) << entry;
    EXPECT_GE(at, previous) << "out of order: " << entry;
    // A missing entry keeps the previous position, so it fails once and does not upset the order
    // check of those after it.
    previous = at == std::string::npos ? previous : at;
  }
  std::size_t entries = 0;
  for (std::size_t at = section.find("\n.TP\n.BI "); at != std::string::npos;
       at = section.find("\n.TP\n.BI ", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, kLinkOptionCount);
}

}  // namespace
}  // namespace zedvarn

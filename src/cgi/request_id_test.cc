/*
 * Tests the character and length rule on a table of strings, then the environment lookup with one
 * accepted value, one refused value and no variables.
 */
#include "cgi/request_id.h"

#include <gtest/gtest.h>

#include <string>

namespace zedvarn {
namespace {

TEST(IsRequestId, OnlyShortIdsOfSafeCharacters) {
  // The 64 and 65 byte rows sit on either side of the length limit.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"4f2a-9C_01.x", true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'z'), false},
      {"two words", false},
      {"line\nbreak", false},
      {"quote\"", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isRequestId(TextView(c.id.data(), c.id.size())), c.valid) << c.id;
  }
}

TEST(GivenRequestId, TheHeadersWhenValid) {
  const TextView valid[] = {"HTTP_X_REQUEST_ID=abc-1"};
  const TextView invalid[] = {"HTTP_X_REQUEST_ID=abc 1"};
  EXPECT_STREQ(givenRequestId({valid, 1}), "abc-1");
  EXPECT_EQ(givenRequestId({invalid, 1}), nullptr);
  // A missing variable gives the same null as a refused one.
  EXPECT_EQ(givenRequestId({nullptr, 0}), nullptr);
}

}  // namespace
}  // namespace zedvarn

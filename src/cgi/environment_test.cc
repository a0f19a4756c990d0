/*
 * Checks on small hand-made environments which entries a list keeps, in what order, and which
 * value a name lookup picks.
 */
#include "cgi/environment.h"

#include <gtest/gtest.h>

namespace zedvarn {
namespace {

TEST(MakeEnvironmentList, KeepsOrderAndDropsEqualsEntries) {
  char a[] = "B=2", b[] = "=C:=C:\\dir", c[] = "A=1", d[] = "", e[] = "NOEQ";
  char* environment[] = {a, b, c, d, e, nullptr};
  EnvironmentList list = makeEnvironmentList(environment);
  ASSERT_EQ(list.count, 4u);
  EXPECT_TRUE(list.entries[0] == "B=2");
  EXPECT_TRUE(list.entries[1] == "A=1");
  EXPECT_TRUE(list.entries[2] == "");
  EXPECT_TRUE(list.entries[3] == "NOEQ");
  EXPECT_EQ(makeEnvironmentList(nullptr).count, 0u);
}

TEST(LookupEnvironment, FirstMatchIgnoringAsciiCase) {
  const TextView entries[] = {"path_info=/first", "PATH_INFO=/second",
                              "EMPTY=", "CONTENT_LENGTH", "X=a=b"};
  EnvironmentList list{entries, 5};
  // The first two entries both match; the earlier wins, though the later has the exact letter
  // case.
  EXPECT_STREQ(lookupEnvironment(list, "PATH_INFO"), "/first");
  EXPECT_STREQ(lookupEnvironment(list, "Empty"), "");
  // Null means not found, unlike the empty value of "EMPTY=" above.
  EXPECT_EQ(lookupEnvironment(list, "CONTENT_LENGTH"), nullptr);
  EXPECT_STREQ(lookupEnvironment(list, "X"), "a=b");
  // PATH only begins an entry's name; the whole name must match.
  EXPECT_EQ(lookupEnvironment(list, "PATH"), nullptr);
}

}  // namespace
}  // namespace zedvarn

#include "cgi/environment.h"

#include <gtest/gtest.h>

namespace zedvarn {
namespace {

TEST(MakeEnvironmentList, KeepsOrderAndDropsEqualsEntries) {
  char a[] = "B=2", b[] = "=C:=C:\\dir", c[] = "A=1", d[] = "", e[] = "NOEQ";
  char* environment[] = {a, b, c, d, e, nullptr};
  EnvironmentList list = makeEnvironmentList(environment);
  ASSERT_EQ(list.entries.size(), 4u);
  EXPECT_EQ(list.entries[0], "B=2");
  EXPECT_EQ(list.entries[1], "A=1");
  EXPECT_EQ(list.entries[2], "");
  EXPECT_EQ(list.entries[3], "NOEQ");
  EXPECT_TRUE(makeEnvironmentList(nullptr).entries.empty());
}

TEST(LookupEnvironment, FirstMatchIgnoringAsciiCase) {
  EnvironmentList list{{"path_info=/first", "PATH_INFO=/second",
                        "EMPTY=", "CONTENT_LENGTH", "X=a=b"}};
  EXPECT_EQ(lookupEnvironment(list, "PATH_INFO"), "/first");
  EXPECT_EQ(lookupEnvironment(list, "Empty"), "");
  EXPECT_EQ(lookupEnvironment(list, "CONTENT_LENGTH"), std::nullopt);
  EXPECT_EQ(lookupEnvironment(list, "X"), "a=b");
  EXPECT_EQ(lookupEnvironment(list, "PATH"), std::nullopt);
}

}  // namespace
}  // namespace zedvarn

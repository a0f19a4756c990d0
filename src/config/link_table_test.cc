/*
 * Checks lookup, failover order and ownership of texts in the routing table through its public
 * functions. The tables are built by tableOf, which gives the nth path port n, so a port tells
 * which record was chosen even when several share a path. The failover cases start with findLink
 * and follow findNextLink until it returns null, collecting the ports on the way.
 */
#include "config/link_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zedvarn {
namespace {

LinkTable* tableOf(const std::vector<const char*>& paths) {
  LinkTable* table = newLinkTable();
  // Starts at 1 because `found` uses 0 to report that no record matched.
  std::uint16_t port = 1;
  for (const char* path : paths) {
    addLink(table, path, kProtocolTcp, "host", port++);
  }
  return table;
}

// The port of the found record tells which one it is; 0 for none.
int found(const LinkTable* table, const char* pathInfo) {
  const Link* link = findLink(table, pathInfo);
  return link == nullptr ? 0 : link->port;
}

TEST(FindLink, Routing) {
  struct Case {
    std::vector<const char*> paths;
    const char* pathInfo;
    int port;
  };
  // '[' and '{' differ by the same bit as an upper-case and a lower-case letter, so that case
  // catches folding that flips the bit without checking for a letter. The case "/app/x" shows that
  // a path is compared whole, not as a prefix.
  const std::vector<Case> cases = {
      {{"/app"}, "/App", 1},
      {{"/app"}, "/app/x", 0},
      {{"/app"}, "/ap", 0},
      {{"/app", "*"}, "", 2},
      {{"/a", "*"}, "*", 2},
      {{"*", "/a"}, "/a", 2},
      {{"*", "/a"}, "/b", 1},
      {{"/a", "/a"}, "/a", 1},
      {{"/A", "/a"}, "/a", 1},
      {{"/\xc4", "*"}, "/\xe4", 2},  // only ASCII letters are folded
      {{"/[", "*"}, "/{", 2},
      {{}, "/a", 0},
      {{}, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(tableOf(c.paths), c.pathInfo), c.port) << c.pathInfo;
  }
}

// The ports of the links a request tries in turn when failover is on.
std::vector<int> failoverOrder(const LinkTable* table, const char* pathInfo) {
  std::vector<int> ports;
  for (const Link* link = findLink(table, pathInfo); link != nullptr;
       link = findNextLink(link)) {
    ports.push_back(link->port);
  }
  return ports;
}

TEST(FindNextLink, SamePathInFileOrder) {
  // The ports run from 1 to 7. "/a" takes 1, 4 and 7 because "/A" counts as equal; "/c" matches no
  // path and takes the default routes 2 and 5.
  LinkTable* table = tableOf({"/a", "*", "/B", "/A", "*", "/b", "/a"});
  EXPECT_EQ(failoverOrder(table, "/a"), (std::vector<int>{1, 4, 7}));
  EXPECT_EQ(failoverOrder(table, "/b"), (std::vector<int>{3, 6}));
  EXPECT_EQ(failoverOrder(table, "/c"), (std::vector<int>{2, 5}));
  EXPECT_EQ(failoverOrder(tableOf({"/a"}), "/a"), (std::vector<int>{1}));
}

TEST(AddLink, KeepsFileOrderAndOwnCopies) {
  LinkTable* table = newLinkTable();
  EXPECT_EQ(table->first, nullptr);
  EXPECT_EQ(table->last, nullptr);
  std::string path = "/one";
  std::string host = "h1";
  addLink(table, path.c_str(), kProtocolTcp, host.c_str(), 65535);
  // Reusing the same strings would alter the first record if the table had kept their pointers
  // instead of copying.
  path = "/two";
  host = "h2";
  addLink(table, path.c_str(), kProtocolTcp, host.c_str(), 2);
  path = "changed";
  host = "changed";
  ASSERT_NE(table->first, nullptr);
  EXPECT_STREQ(table->first->path, "/one");
  EXPECT_STREQ(table->first->host, "h1");
  EXPECT_EQ(table->first->port, 65535);
  EXPECT_EQ(table->first->protocol, kProtocolTcp);
  EXPECT_EQ(table->first->next, table->last);
  EXPECT_STREQ(table->last->path, "/two");
  EXPECT_EQ(table->last->next, nullptr);
}

}  // namespace
}  // namespace zedvarn

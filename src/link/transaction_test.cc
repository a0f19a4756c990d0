/*
 * Runs whole link transactions against a scripted network and checks the connects made, the bytes
 * sent, the relayed output and the reported error. Transaction covers a single link without
 * failover, while Failover builds a table of links and lets the first matching one hand over to
 * others of the same path. Both go through transactLink, which turns a failed outcome into an
 * error line and a page so that tests can compare text. The scripted network is shared state:
 * SetUp resets it, and tests with several runs reset it again between them.
 */
#include "link/transaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "diag/error_page.h"
#include "diag/report.h"
#include "platform/testing/scripted_net.h"
#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

using testing::ScriptedHost;
using testing::ScriptedReceive;

// A one-entry environment.
const TextView kEntries[] = {"A=b"};
// One entry plus the content key gives a key count of 2 in the streams sent with it.
const EnvironmentList kEnvironment{kEntries, 1};

// Whether a failure's page leaves out its details.
bool terseErrors = false;

// What one transaction left behind, with a failure reported as the CGI
// program reports it: its line, and its page after what was relayed.
struct Outcome {
  int status;  // -1 when the transaction succeeded, else 1
  std::string output;
  std::string error;
};

// Runs one transaction and renders its failure before returning, because the texts of a failed
// outcome point into the local session. The strings in the result are copies and outlive it.
Outcome transactLink(const Link& link, bool failover,
                     const EnvironmentList& environment,
                     const std::string& body = "") {
  testing::StringSink output;
  testing::StringSink errors;
  LinkSession session;
  session.environment = environment;
  session.content = reinterpret_cast<const unsigned char*>(body.data());
  session.contentLength = static_cast<std::uint32_t>(body.size());
  session.output = output.sink();
  RequestOutcome ended = runTransaction(&session, link, failover);
  Outcome outcome{-1, {}, {}};
  if (ended.failed()) {
    outcome.status = 1;
    writeErrorLine(errors.sink(), "zv", ended);
    // The page goes to the same sink as the relayed response, so its bytes land after whatever had
    // arrived before the failure.
    TextOutput page = makeTextOutput(output.sink(), Escaping::kHtml);
    writeErrorPage(&page, ended, {"zv", terseErrors, environment});
    // Must come before the output is copied below, so that text still held by the page's writer is
    // included.
    textFlush(&page);
  }
  outcome.output = output.bytes;
  outcome.error = errors.bytes;
  return outcome;
}

// Wraps a host in a tcp link on port 9000 with default options and no failover. The path is a
// local array because the link takes a pointer to writable text; it is needed only until
// transactLink returns.
Outcome transact(const char* host, const EnvironmentList& environment,
                 const std::string& body = "") {
  char path[] = "/route";
  Link link{path, kProtocolTcp, const_cast<char*>(host),
            9000, nullptr,      LinkOptions{},
            0};
  return transactLink(link, false, environment, body);
}

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    terseErrors = false;
    testing::resetScriptedNet();
    ScriptedHost host;
    host.names = {{"app", 0x0100007F}, {"scripted-host", 0x0200007F}};
    testing::scriptHost(host);
  }
};

TEST_F(Transaction, SendsTheStreamThenRelaysUntilClosed) {
  testing::scriptReceives(
      {{"Status: 200 OK\r\n\r\n", 0}, {std::string(70000, 'r'), 0}});
  Outcome outcome = transact("app", kEnvironment, "body");
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "Status: 200 OK\r\n\r\n" + std::string(70000, 'r'));
  ASSERT_EQ(testing::connectCalls().size(), 1u);
  EXPECT_EQ(testing::connectCalls()[0].address, 0x0100007Fu);
  EXPECT_EQ(testing::connectCalls()[0].port, 9000);
  std::string sent = testing::allSentBytes();
  // Four groups of four bytes: the cookie, version 1, version 0 and the key count 2. The explicit
  // length is needed because of the zero bytes.
  EXPECT_EQ(sent.substr(0, 16),
            std::string("\x09\x23\x19\x63\0\0\0\1\0\0\0\0\0\0\0\2", 16));
  // The stream ends with the length of the body, 4, and the body itself.
  EXPECT_EQ(sent.substr(sent.size() - 8), std::string("\0\0\0\4body", 8));
  EXPECT_EQ(testing::openSockets(), 0) << "the socket is closed";
}

TEST_F(Transaction, LocalHostByName) {
  transact("-", {});
  ASSERT_EQ(testing::connectCalls().size(), 1u);
  // The address of "scripted-host" shows that "-" was replaced by the local name and then resolved
  // like any other host.
  EXPECT_EQ(testing::connectCalls()[0].address, 0x0200007Fu);
}

// Each case fails one step later than the one before: the local name, the lookup, the socket, the
// connect. The output must start with the status line of the page, as nothing was relayed ahead of
// it.
TEST_F(Transaction, FailuresBeforeTheStreamSendNothing) {
  struct Case {
    const char* name;
    const char* host;
    ScriptedHost script;
    std::string error;
    const char* statusLine;
  };
  ScriptedHost noName;
  noName.hasLocalName = false;
  ScriptedHost noSocket;
  // The name resolves, so the socket is the first step that can fail; the refused case below needs
  // the same to get as far as connecting.
  noSocket.names = {{"app", 1}};
  noSocket.socketError = 24;
  ScriptedHost refused;
  refused.names = {{"app", 1}};
  refused.connectError = 111;
  const Case cases[] = {
      {"no local name", "-", noName,
       "zv: error 13: Unable to determine local host name.\n",
       "Status: 500 Error\n"},
      {"no address", "nowhere", ScriptedHost{},
       "zv: error 6: Error resolving host name 'nowhere'.\n",
       "Status: 500 Error\n"},
      {"no socket", "app", noSocket,
       "zv: error 5: Error creating socket, errno 24.\n",
       "Status: 500 Error\n"},
      {"refused", "app", refused,
       "zv: error 4: Unable to connect to host 'app' at port 9000, errno "
       "111.\n",
       "Status: 503 Unavailable\n"},
  };
  for (const Case& c : cases) {
    testing::resetScriptedNet();
    // Replaces the host that SetUp scripted, so "app" resolves only in the cases that list it.
    testing::scriptHost(c.script);
    Outcome outcome = transact(c.host, kEnvironment);
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.output.substr(0, std::string(c.statusLine).size()),
              c.statusLine)
        << c.name;
    EXPECT_TRUE(testing::sendCalls().empty()) << c.name;
  }
}

// The response breaks off after its first chunk. What was relayed cannot be taken back, so the
// page with its own status line follows directly behind "part".
TEST_F(Transaction, FailedReceiveAppendsThePageToWhatWasRelayed) {
  terseErrors = true;
  testing::scriptReceives({{"Status: 200 OK\n\npart", 0}, {"", 104}});
  Outcome outcome = transact("app", {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error,
            "zv: error 11: Error receivng data on socket: 7, errno 104.\n");
  // 20 relayed bytes and the 18 of the status line make 38.
  EXPECT_EQ(outcome.output.substr(0, 38),
            "Status: 200 OK\n\npartStatus: 500 Error\n");
  // With terse errors the page's body ends right after the error number, without the message text.
  EXPECT_NE(outcome.output.find("<b>zv: error 11</b>\n</body>\n</html>\n"),
            std::string::npos);
}

// The connects made, as "host-order address:port" for IPv4, "[v6]:port"
// and "unix:path", each with "/timeout" when it had one.
std::string connectsMade() {
  std::ostringstream made;
  for (const testing::ConnectCall& call : testing::connectCalls()) {
    // True once something has been written, so a space goes between connects but not before the
    // first.
    if (made.tellp() > 0) {
      made << ' ';
    }
    switch (call.family) {
      case AddressFamily::kIpv4: {
        unsigned char bytes[4];
        // Copying the bytes as they lie in memory prints a network-order address correctly on any
        // machine.
        std::memcpy(bytes, &call.address, 4);
        made << int{bytes[0]} << '.' << int{bytes[1]} << '.' << int{bytes[2]}
             << '.' << int{bytes[3]} << ':' << call.port;
        break;
      }
      case AddressFamily::kIpv6:
        made << "[v6]:" << call.port;
        break;
      case AddressFamily::kLocal:
        made << "unix:" << call.path;
        break;
    }
    // A time-out of 0 stands for none and is left out of the text.
    if (call.timeoutMs != 0) {
      made << '/' << call.timeoutMs;
    }
  }
  return made.str();
}

// 127.0.0.n in network byte order, as it lies in memory.
std::uint32_t loopback(unsigned char last) {
  unsigned char bytes[4] = {127, 0, 0, last};
  std::uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

// Routes with failover: "two" has two addresses, "nowhere" none. The link
// for /other lies between the /route links and is never theirs to try.
class Failover : public Transaction {
 protected:
  // The base SetUp runs first, for its reset of the network. The order in which links are added
  // matters: it is the order in which failover tries them.
  void SetUp() override {
    Transaction::SetUp();
    table = newLinkTable();
    LinkOptions slow;
    // Only the link on port 9003 has a connect time-out, so "/250" in the result marks that link.
    slow.connectTimeoutMs = 250;
    addLink(table, "/route", kProtocolTcp, "two", 9000);
    addLink(table, "/other", kProtocolTcp, "one", 9001);
    addLink(table, "/ROUTE", kProtocolTcp, "nowhere", 9002);
    addLink(table, "/route", kProtocolTcp, "one", 9003, slow);
    addLink(table, "*", kProtocolUnix, "/run/app.sock", 0);
    addLink(table, "/x", kProtocolTcp, "one", 9004);
    addLink(table, "*", kProtocolTcp, "[::1]", 9005);
  }

  // Each answer serves one connect, in order: 0 accepts and anything else is the error code.
  // Listing "two" twice gives that host its two addresses, tried in the listed order.
  void scriptConnects(std::vector<int> answers) {
    ScriptedHost host;
    host.names = {
        {"two", loopback(2)}, {"two", loopback(3)}, {"one", loopback(1)}};
    host.connects = std::move(answers);
    testing::scriptHost(host);
  }

  void TearDown() override { deleteLinkTable(table); }

  LinkTable* table = nullptr;
};

// Compares the full list of connects, so a link that is skipped, repeated or tried out of turn
// shows up, as well as a wrong final error.
TEST_F(Failover, TriesEachAddressThenEachLinkOfThePath) {
  struct Case {
    const char* name;
    const char* pathInfo;
    bool failover;
    std::vector<int> connects;
    std::string made;
    std::string error;  // "" when the request went through
  };
  // In the second case both addresses of "two" are refused, "/ROUTE" counts as the same path but
  // has no address, and port 9003 accepts. The link for "/other" on port 9001 is passed over.
  // "/none" matches no named route and so starts at the first "*" link.
  const Case cases[] = {
      {"first address refused, second taken",
       "/route",
       true,
       {111, 0},
       "127.0.0.2:9000 127.0.0.3:9000",
       ""},
      {"both addresses refused, the unresolvable link skipped",
       "/route",
       true,
       {111, 111, 0},
       "127.0.0.2:9000 127.0.0.3:9000 127.0.0.1:9003/250",
       ""},
      {"all fail: the last failure is reported",
       "/route",
       true,
       {111, 111, 110},
       "127.0.0.2:9000 127.0.0.3:9000 127.0.0.1:9003/250",
       "zv: error 4: Unable to connect to host 'one' at port 9003, errno "
       "110.\n"},
      {"without failover only the first address",
       "/route",
       false,
       {111, 0},
       "127.0.0.2:9000",
       "zv: error 4: Unable to connect to host 'two' at port 9000, errno "
       "111.\n"},
      {"default routes: the unix one, then the IPv6 one",
       "/none",
       true,
       {2, 0},
       "unix:/run/app.sock [v6]:9005",
       ""},
      {"default routes all failing",
       "/none",
       true,
       {2, 111},
       "unix:/run/app.sock [v6]:9005",
       "zv: error 4: Unable to connect to host '[::1]' at port 9005, errno "
       "111.\n"},
      {"a unix route alone: the path where the host stands, port 0",
       "/none",
       false,
       {13},
       "unix:/run/app.sock",
       "zv: error 4: Unable to connect to host '/run/app.sock' at port 0, "
       "errno 13.\n"},
  };
  for (const Case& c : cases) {
    testing::resetScriptedNet();
    // The reset has dropped the previous case's script and its recorded connects, so each case
    // starts its answers from the first one.
    scriptConnects(c.connects);
    Outcome outcome =
        transactLink(*findLink(table, c.pathInfo), c.failover, kEnvironment);
    EXPECT_EQ(connectsMade(), c.made) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.status, c.error.empty() ? -1 : 1) << c.name;
    // Holds after failures too: the sockets of refused attempts must be closed as well as the one
    // that connected.
    EXPECT_EQ(testing::openSockets(), 0) << c.name << ": every socket closed";
    if (c.error.empty()) {
      // The cookie at the front shows that the stream was sent from its start to the server that
      // accepted.
      EXPECT_EQ(testing::allSentBytes().substr(0, 4), "\x09\x23\x19\x63")
          << c.name;
    } else {
      // Every failing case here ends with error 4, so the page carries status 503 and no byte of
      // the request has left.
      EXPECT_TRUE(testing::sendCalls().empty()) << c.name;
      EXPECT_EQ(outcome.output.substr(0, 24), "Status: 503 Unavailable\n")
          << c.name;
    }
  }
}

// All three reachable addresses refuse, and then the added link has no address. The last failure
// is the one reported, so error 6 replaces the earlier error 4.
TEST_F(Failover, LastLinkUnresolvableIsError6) {
  addLink(table, "/route", kProtocolTcp, "nowhere", 9010);
  scriptConnects({111, 111, 111});
  Outcome outcome = transactLink(*findLink(table, "/route"), true, {});
  EXPECT_EQ(outcome.error,
            "zv: error 6: Error resolving host name 'nowhere'.\n");
}

TEST_F(Failover, NoSocketOrNoLocalNameEndsAtOnce) {
  ScriptedHost noSocket;
  noSocket.socketError = 24;
  // Only "two" resolves, which is enough to reach the creation of the socket.
  noSocket.names = {{"two", loopback(2)}};
  testing::scriptHost(noSocket);
  Outcome outcome = transactLink(*findLink(table, "/route"), true, {});
  // Error 5 is final even with failover on. Had the later links been tried, "nowhere" and "one"
  // would have failed to resolve and the last error would differ.
  EXPECT_EQ(outcome.error, "zv: error 5: Error creating socket, errno 24.\n");
  EXPECT_TRUE(testing::connectCalls().empty());

  testing::resetScriptedNet();
  ScriptedHost noName;
  noName.hasLocalName = false;
  testing::scriptHost(noName);
  LinkTable* local = newLinkTable();
  addLink(local, "*", kProtocolTcp, "-", 1);
  // This host has no address in the script, so going on to it would end in error 6; error 13 shows
  // that the first link ended the attempt.
  addLink(local, "*", kProtocolTcp, "one", 2);
  outcome = transactLink(*local->first, true, {});
  EXPECT_EQ(outcome.error,
            "zv: error 13: Unable to determine local host name.\n");
  EXPECT_TRUE(testing::connectCalls().empty());
}

// The first link is refused and the second accepts, so the socket must get 2500, the second link's
// limit, and not the 1500 of the link the transaction was started with.
TEST_F(Failover, TheConnectedLinksIoTimeoutIsSet) {
  LinkTable* timed = newLinkTable();
  LinkOptions first;
  first.ioTimeoutMs = 1500;
  LinkOptions second;
  second.connectTimeoutMs = 100;
  second.ioTimeoutMs = 2500;
  addLink(timed, "*", kProtocolTcp, "one", 1, first);
  addLink(timed, "*", kProtocolTcp, "one", 2, second);
  scriptConnects({111, 0});
  transactLink(*timed->first, true, {});
  EXPECT_EQ(connectsMade(), "127.0.0.1:1 127.0.0.1:2/100");
  EXPECT_EQ(testing::ioTimeoutSet(), 2500u);

  testing::resetScriptedNet();
  scriptConnects({0});
  // The first "/route" link accepts at once and has default options, so no limit reaches the
  // socket.
  transactLink(*findLink(table, "/route"), true, {});
  EXPECT_EQ(testing::ioTimeoutSet(), 0u) << "no limit: none is set";
}

// The connect succeeds and the first send fails. Other addresses and links remain, yet the list of
// connects holds just one, because a server may already have received part of the request.
TEST_F(Failover, NothingIsTriedAgainOnceTheStreamHasStarted) {
  scriptConnects({0});
  testing::scriptSends({{-1, 110}});
  Outcome outcome = transactLink(*findLink(table, "/route"), true, {});
  EXPECT_EQ(outcome.error,
            "zv: error 10: Error sending data on socket: 7, errno 110.\n");
  EXPECT_EQ(connectsMade(), "127.0.0.2:9000");
}

// A time-out while waiting is reported like any other failed receive, differing only in its code,
// 110. The bytes relayed before it stay in front of the page.
TEST_F(Transaction, TimedOutReceiveIsError11WithItsCode) {
  testing::scriptReceives({{"Status: 200 OK\n\nhalf", 0}, {"", 110}});
  Outcome outcome = transact("app", {});
  EXPECT_EQ(outcome.error,
            "zv: error 11: Error receivng data on socket: 7, errno 110.\n");
  EXPECT_EQ(outcome.output.substr(0, 38),
            "Status: 200 OK\n\nhalfStatus: 500 Error\n");
}

}  // namespace
}  // namespace zedvarn

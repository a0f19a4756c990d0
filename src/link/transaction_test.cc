#include "link/transaction.h"

#include <gtest/gtest.h>

#include <string>

#include "diag/report.h"
#include "diag/settings.h"
#include "link/send_buffer.h"
#include "platform/testing/scripted_net.h"
#include "platform/testing/trapped_exit.h"

namespace zedvarn {
namespace {

using testing::ScriptedHost;
using testing::ScriptedReceive;

// What one transaction left behind.
struct Outcome {
  int status;  // -1 when the transaction returned
  std::string output;
  std::string error;
};

Outcome transact(const char* host, const EnvironmentList& environment,
                 const std::string& body = "") {
  char path[] = "/route";
  Link link{path, kProtocolTcp, const_cast<char*>(host),
            9000, nullptr,      LinkOptions{},
            0};
  Outcome outcome{-1, {}, {}};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    runTransaction(environment,
                      reinterpret_cast<const unsigned char*>(body.data()),
                      static_cast<std::uint32_t>(body.size()), link, false);
  } catch (const testing::ProcessEnded& ended) {
    outcome.status = ended.status;
  }
  outcome.output = ::testing::internal::GetCapturedStdout();
  outcome.error = ::testing::internal::GetCapturedStderr();
  return outcome;
}

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSettings();
    resetSendBuffer();
    testing::resetScriptedNet();
    programName = "zv";
    ScriptedHost host;
    host.names = {{"app", 0x0100007F}, {"scripted-host", 0x0200007F}};
    testing::scriptHost(host);
  }
};

TEST_F(Transaction, SendsTheStreamThenRelaysUntilClosed) {
  testing::scriptReceives(
      {{"Status: 200 OK\r\n\r\n", 0}, {std::string(70000, 'r'), 0}});
  Outcome outcome = transact("app", {{"A=b"}}, "body");
  EXPECT_EQ(outcome.status, -1);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.output, "Status: 200 OK\r\n\r\n" + std::string(70000, 'r'));
  ASSERT_EQ(testing::connectCalls().size(), 1u);
  EXPECT_EQ(testing::connectCalls()[0].address, 0x0100007Fu);
  EXPECT_EQ(testing::connectCalls()[0].port, 9000);
  std::string sent = testing::allSentBytes();
  EXPECT_EQ(sent.substr(0, 16),
            std::string("\x09\x23\x19\x63\0\0\0\1\0\0\0\0\0\0\0\2", 16));
  EXPECT_EQ(sent.substr(sent.size() - 8), std::string("\0\0\0\4body", 8));
  EXPECT_EQ(testing::openSockets(), 0) << "the socket is closed";
}

TEST_F(Transaction, LocalHostByName) {
  transact("-", {});
  ASSERT_EQ(testing::connectCalls().size(), 1u);
  EXPECT_EQ(testing::connectCalls()[0].address, 0x0200007Fu);
}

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
    testing::scriptHost(c.script);
    Outcome outcome = transact(c.host, {{"A=b"}});
    EXPECT_EQ(outcome.status, 1) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
    EXPECT_EQ(outcome.output.substr(0, std::string(c.statusLine).size()),
              c.statusLine)
        << c.name;
    EXPECT_TRUE(testing::sendCalls().empty()) << c.name;
  }
}

TEST_F(Transaction, FailedReceiveAppendsThePageToWhatWasRelayed) {
  settings.terseErrors = 1;
  testing::scriptReceives({{"Status: 200 OK\n\npart", 0}, {"", 104}});
  Outcome outcome = transact("app", {});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.error,
            "zv: error 11: Error receivng data on socket: 7, errno 104.\n");
  EXPECT_EQ(outcome.output.substr(0, 38),
            "Status: 200 OK\n\npartStatus: 500 Error\n");
  EXPECT_NE(outcome.output.find("<b>zv: error 11</b>\n</body>\n</html>\n"),
            std::string::npos);
}

}  // namespace
}  // namespace zedvarn

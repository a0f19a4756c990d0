#include "link/send_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/report.h"
#include "platform/testing/scripted_net.h"
#include "platform/testing/trapped_exit.h"

namespace zedvarn {
namespace {

using testing::kTakeAll;
using testing::sendCalls;

std::string bytes(std::size_t count, char seed) {
  std::string text(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    text[i] = static_cast<char>(seed + i * 7);
  }
  return text;
}

std::vector<std::size_t> offered() {
  std::vector<std::size_t> sizes;
  for (const testing::SendCall& call : sendCalls()) {
    sizes.push_back(call.offered);
  }
  return sizes;
}

class SendBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetSendBuffer();
    testing::resetScriptedNet();
  }
};

constexpr SocketHandle kSocket = 7;

TEST_F(SendBufferTest, FullBufferSendsBeforeTheWriteThatDoesNotFit) {
  std::string first = bytes(kSendBufferSize - 1, 'a');
  bufferWrite(kSocket, first.data(), first.size());
  EXPECT_TRUE(sendCalls().empty());
  bufferWrite(kSocket, "xy", 2);
  EXPECT_EQ(offered(), std::vector<std::size_t>{kSendBufferSize - 1});
  EXPECT_EQ(sendBuffer.fill, 2u);
  bufferSendAll(kSocket);
  EXPECT_EQ(testing::allSentBytes(), first + "xy");
}

TEST_F(SendBufferTest, ExactlyFullIsNotSent) {
  std::string all = bytes(kSendBufferSize, 'b');
  bufferWrite(kSocket, all.data(), all.size());
  EXPECT_TRUE(sendCalls().empty());
  EXPECT_EQ(sendBuffer.fill, kSendBufferSize);
}

TEST_F(SendBufferTest, HugeWriteGoesInPiecesBehindWhatWaits) {
  std::string waiting = bytes(10, 'c');
  std::string huge = bytes(2 * kSendBufferSize + 5, 'd');
  bufferWrite(kSocket, waiting.data(), waiting.size());
  bufferWrite(kSocket, huge.data(), huge.size());
  EXPECT_EQ(offered(),
            (std::vector<std::size_t>{10, kSendBufferSize, kSendBufferSize}));
  EXPECT_EQ(sendBuffer.fill, 5u);
  bufferSendAll(kSocket);
  EXPECT_EQ(testing::allSentBytes(), waiting + huge);
}

TEST_F(SendBufferTest, PartialSendKeepsTheRestInFront) {
  testing::scriptSends({{100, 0}});
  std::string first = bytes(kSendBufferSize - 1, 'e');
  bufferWrite(kSocket, first.data(), first.size());
  bufferWrite(kSocket, "xy", 2);
  // The 2 bytes fit behind what the partial send left, without a second send.
  EXPECT_EQ(offered(), std::vector<std::size_t>{kSendBufferSize - 1});
  EXPECT_EQ(sendBuffer.fill, kSendBufferSize - 1 - 100 + 2);
  testing::scriptSends({{1000, 0}, {kTakeAll, 0}});
  bufferSendAll(kSocket);
  EXPECT_EQ(offered(), (std::vector<std::size_t>{
                           kSendBufferSize - 1, kSendBufferSize - 1 - 100 + 2,
                           kSendBufferSize - 1 - 1100 + 2}));
  EXPECT_EQ(testing::allSentBytes(), first + "xy");
}

TEST_F(SendBufferTest, PartialSendsOfAHugeWriteFinishEachPiece) {
  testing::scriptSends({{100, 0}, {kTakeAll, 0}, {kTakeAll, 0}});
  std::string huge = bytes(2 * kSendBufferSize + 7, 'f');
  bufferWrite(kSocket, huge.data(), huge.size());
  EXPECT_EQ(offered(),
            (std::vector<std::size_t>{kSendBufferSize, kSendBufferSize - 100,
                                      kSendBufferSize}));
  EXPECT_EQ(sendBuffer.fill, 7u);
  bufferSendAll(kSocket);
  EXPECT_EQ(testing::allSentBytes(), huge);
}

TEST_F(SendBufferTest, WritingNothingChangesNothing) {
  bufferWrite(kSocket, "", 0);
  EXPECT_EQ(sendBuffer.fill, 0u);
  bufferWrite(kSocket, "abc", 3);
  bufferWrite(kSocket, nullptr, 0);
  EXPECT_EQ(sendBuffer.fill, 3u);
  EXPECT_TRUE(sendCalls().empty());
}

TEST_F(SendBufferTest, SendFailuresAreFatal) {
  struct Case {
    testing::ScriptedSend send;
    std::string line;
  };
  const Case cases[] = {
      {{-1, 104},
       "zv: error 10: Error sending data on socket: 7, errno 104.\n"},
      {{0, 0}, "zv: error 15: Server prematurely closed socket 7.\n"},
  };
  programName = "zv";
  for (const Case& c : cases) {
    resetSendBuffer();
    testing::resetScriptedNet();
    testing::scriptSends({c.send});
    bufferWrite(kSocket, "abc", 3);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(bufferFlush(kSocket), testing::ProcessEnded);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

}  // namespace
}  // namespace zedvarn

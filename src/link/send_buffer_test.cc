/*
 * Checks when the send buffer sends, how much it offers each time and what stays waiting. Each
 * test scripts how many bytes the socket takes, writes through the fixture's buffer, and compares
 * the offered sizes, `fill` and finally the joined bytes. The script and the record of sends are
 * shared state outside the fixture, so they are reset before each test.
 */
#include "link/send_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/report.h"
#include "platform/testing/scripted_net.h"
#include "util/testing/string_streams.h"

namespace zedvarn {
namespace {

using testing::kTakeAll;
using testing::sendCalls;

// The steps of 7 wrap around and repeat only after 256 bytes. As 30000 is no multiple of 256,
// pieces that change places alter the text.
std::string bytes(std::size_t count, char seed) {
  std::string text(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    text[i] = static_cast<char>(seed + i * 7);
  }
  return text;
}

// The sizes offered, not those taken: a partial send appears here with its full offer.
std::vector<std::size_t> offered() {
  std::vector<std::size_t> sizes;
  for (const testing::SendCall& call : sendCalls()) {
    sizes.push_back(call.offered);
  }
  return sizes;
}

constexpr SocketHandle kSocket = 7;

class SendBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetScriptedNet(); }

  // Writes and sends that the scripted socket lets through.
  void write(const void* bytes, std::size_t count) {
    EXPECT_FALSE(bufferWrite(&sendBuffer, kSocket, bytes, count).failed());
  }
  void sendAll() { EXPECT_FALSE(bufferSendAll(&sendBuffer, kSocket).failed()); }

  SendBuffer sendBuffer;
};

// 29999 bytes wait and 2 more would make 30001, one over the limit, so the waiting bytes go first
// and only "xy" remains.
TEST_F(SendBufferTest, FullBufferSendsBeforeTheWriteThatDoesNotFit) {
  std::string first = bytes(kSendBufferSize - 1, 'a');
  write(first.data(), first.size());
  EXPECT_TRUE(sendCalls().empty());
  write("xy", 2);
  EXPECT_EQ(offered(), std::vector<std::size_t>{kSendBufferSize - 1});
  EXPECT_EQ(sendBuffer.fill, 2u);
  sendAll();
  EXPECT_EQ(testing::allSentBytes(), first + "xy");
}

// The limit itself still fits: 0 + 30000 is not greater than 30000, so the bytes wait.
TEST_F(SendBufferTest, ExactlyFullIsNotSent) {
  std::string all = bytes(kSendBufferSize, 'b');
  write(all.data(), all.size());
  EXPECT_TRUE(sendCalls().empty());
  EXPECT_EQ(sendBuffer.fill, kSendBufferSize);
}

// The 10 waiting bytes must leave first to keep the order. Then 60005 bytes go as two pieces of
// 30000, and the last 5 wait.
TEST_F(SendBufferTest, HugeWriteGoesInPiecesBehindWhatWaits) {
  std::string waiting = bytes(10, 'c');
  std::string huge = bytes(2 * kSendBufferSize + 5, 'd');
  write(waiting.data(), waiting.size());
  write(huge.data(), huge.size());
  EXPECT_EQ(offered(),
            (std::vector<std::size_t>{10, kSendBufferSize, kSendBufferSize}));
  EXPECT_EQ(sendBuffer.fill, 5u);
  sendAll();
  EXPECT_EQ(testing::allSentBytes(), waiting + huge);
}

TEST_F(SendBufferTest, PartialSendKeepsTheRestInFront) {
  // The first number is how many bytes the socket takes, the second the error code.
  testing::scriptSends({{100, 0}});
  std::string first = bytes(kSendBufferSize - 1, 'e');
  write(first.data(), first.size());
  write("xy", 2);
  // The 2 bytes fit behind what the partial send left, without a second send.
  EXPECT_EQ(offered(), std::vector<std::size_t>{kSendBufferSize - 1});
  // 29999 - 100 leaves 29899, and the 2 new bytes make 29901.
  EXPECT_EQ(sendBuffer.fill, kSendBufferSize - 1 - 100 + 2);
  testing::scriptSends({{1000, 0}, {kTakeAll, 0}});
  sendAll();
  // The second send offers 29901 and 1000 are taken, so the third offers 28901.
  EXPECT_EQ(offered(), (std::vector<std::size_t>{
                           kSendBufferSize - 1, kSendBufferSize - 1 - 100 + 2,
                           kSendBufferSize - 1 - 1100 + 2}));
  EXPECT_EQ(testing::allSentBytes(), first + "xy");
}

TEST_F(SendBufferTest, PartialSendsOfAHugeWriteFinishEachPiece) {
  testing::scriptSends({{100, 0}, {kTakeAll, 0}, {kTakeAll, 0}});
  std::string huge = bytes(2 * kSendBufferSize + 7, 'f');
  write(huge.data(), huge.size());
  // After 100 bytes are taken, the rest of the first piece, 29900, is offered alone; it is not
  // topped up from the second piece.
  EXPECT_EQ(offered(),
            (std::vector<std::size_t>{kSendBufferSize, kSendBufferSize - 100,
                                      kSendBufferSize}));
  EXPECT_EQ(sendBuffer.fill, 7u);
  sendAll();
  EXPECT_EQ(testing::allSentBytes(), huge);
}

TEST_F(SendBufferTest, WritingNothingChangesNothing) {
  write("", 0);
  EXPECT_EQ(sendBuffer.fill, 0u);
  write("abc", 3);
  // A null pointer is allowed with a count of 0, as the copy is then skipped.
  write(nullptr, 0);
  EXPECT_EQ(sendBuffer.fill, 3u);
  EXPECT_TRUE(sendCalls().empty());
}

TEST_F(SendBufferTest, SendFailuresAreErrors) {
  struct Case {
    testing::ScriptedSend send;
    std::string line;
  };
  const Case cases[] = {
      {{-1, 104},
       "zv: error 10: Error sending data on socket: 7, errno 104.\n"},
      {{0, 0}, "zv: error 15: Server prematurely closed socket 7.\n"},
  };
  for (const Case& c : cases) {
    // The failed flush of the previous case left its 3 bytes waiting; without this the next case
    // would end with 6.
    sendBuffer.fill = 0;
    testing::resetScriptedNet();
    testing::scriptSends({c.send});
    // Only fills the buffer, so the scripted failure is met by the flush below.
    write("abc", 3);
    RequestOutcome outcome = bufferFlush(&sendBuffer, kSocket);
    testing::StringSink errors;
    writeErrorLine(errors.sink(), "zv", outcome);
    EXPECT_EQ(errors.bytes, c.line);
    EXPECT_EQ(sendBuffer.fill, 3u) << "nothing waiting is lost";
  }
}

}  // namespace
}  // namespace zedvarn

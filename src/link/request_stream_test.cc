/*
 * Checks the exact bytes of the request stream by building the expected stream by hand and
 * comparing it with what a scripted socket received. streamOf runs the writer and then empties the
 * send buffer, so a comparison covers the whole stream, however it was cut into sends. The
 * expected side is put together from kHeader, a key count and one record per key, in that order.
 */
#include "link/request_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "link/send_buffer.h"
#include "platform/testing/scripted_net.h"

namespace zedvarn {
namespace {

// Does not call encodeUint32, so a wrong byte order there cannot cancel out in a comparison.
std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string record(const std::string& name, const std::string& value) {
  return be32(static_cast<std::uint32_t>(name.size())) + name +
         be32(static_cast<std::uint32_t>(value.size())) + value;
}

// The reset drops the bytes of an earlier call, which matters to a test that calls this twice.
// Without bufferSendAll a short stream would still sit in the buffer and nothing would have been
// sent.
std::string streamOf(const EnvironmentList& environment,
                     const std::string& body, TextView addedEntry = {}) {
  SendBuffer buffer;
  testing::resetScriptedNet();
  EXPECT_FALSE(
      writeRequestStream(&buffer, 7, environment, addedEntry,
                         reinterpret_cast<const unsigned char*>(body.data()),
                         static_cast<std::uint32_t>(body.size()), Trace{})
          .failed());
  EXPECT_FALSE(bufferSendAll(&buffer, 7).failed());
  return testing::allSentBytes();
}

// Stops before the key count, which differs from test to test.
const std::string kHeader =
    std::string("\x09\x23\x19\x63", 4) + be32(1) + be32(0);

TEST(EncodeUint32, MostSignificantByteFirst) {
  unsigned char out[4];
  encodeUint32(0x01020304u, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\x01\x02\x03\x04");
  encodeUint32(0xFFFFFFFEu, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\xff\xff\xff\xfe");
}

TEST(WriteRequestStream, EntriesBecomeKeyRecordsInOrder) {
  // The explicit length keeps the zero byte and what follows it; a plain literal would end after
  // "a".
  std::string body("a\0\r\n\x1a", 5);
  const TextView entries[] = {
      "PATH_INFO=/x", "A=b=c", "ABC", "", "EMPTY=", "XGANTREL_CONTENT_DATA=v"};
  EnvironmentList environment{entries, 6};
  // Five of the six entries are not empty, and the content key makes the count 6. An entry that
  // bears the content key's name is sent as an ordinary record and does not replace the body.
  EXPECT_EQ(streamOf(environment, body),
            kHeader + be32(6) + record("PATH_INFO", "/x") + record("A", "b=c") +
                record("ABC", "") + record("EMPTY", "") +
                record("XGANTREL_CONTENT_DATA", "v") +
                record("XGANTREL_CONTENT_DATA", body));
}

// The added entry is one more record, counted, after the environment's and
// before the content key.
TEST(WriteRequestStream, AddedEntryFollowsTheEnvironment) {
  const TextView entries[] = {"PATH_INFO=/x", "CONTENT_TYPE=text/plain"};
  EnvironmentList environment{entries, 2};
  EXPECT_EQ(streamOf(environment, "body", "CONTENT_LENGTH=4"),
            kHeader + be32(4) + record("PATH_INFO", "/x") +
                record("CONTENT_TYPE", "text/plain") +
                record("CONTENT_LENGTH", "4") +
                record("XGANTREL_CONTENT_DATA", "body"));
  // An empty body still gets its content record, so the count is 1 for the added entry plus 1.
  EXPECT_EQ(streamOf({}, "", "CONTENT_LENGTH=0"),
            kHeader + be32(2) + record("CONTENT_LENGTH", "0") +
                record("XGANTREL_CONTENT_DATA", ""));
}

TEST(WriteRequestStream, EmptyEnvironmentAndBody) {
  EXPECT_EQ(streamOf({}, ""),
            kHeader + be32(1) + be32(21) + "XGANTREL_CONTENT_DATA" + be32(0));
}

TEST(WriteRequestStream, LargeValuesAndBodyArriveWhole) {
  std::string value(70000, 'v');
  std::string body(100001, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The pattern repeats every 251 bytes, which does not divide the buffer size of 30000, so a
    // lost, repeated or swapped piece would show.
    body[i] = static_cast<char>(i % 251);
  }
  std::string entry = "BIG=" + value;
  // The view points into `entry`, which therefore has to live until the stream is written.
  const TextView entries[] = {TextView(entry.data(), entry.size())};
  EnvironmentList environment{entries, 1};
  EXPECT_EQ(streamOf(environment, body),
            kHeader + be32(2) + record("BIG", value) +
                record("XGANTREL_CONTENT_DATA", body));
}

}  // namespace
}  // namespace zedvarn

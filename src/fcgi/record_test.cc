/*
 * Pins the record layout to literal bytes, then checks that the reader and the encoders undo each
 * other. The fixed cases cover headers, begin, end and unknown-type records, input cut short and a
 * wrong version. The last test writes random records into one stream and shows it to readRecord in
 * growing pieces, moving on by each record's size, as a reader of a connection would.
 */
#include "fcgi/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zedvarn::fcgi {
namespace {

// Joins the three parts without setting the lengths in `header`; the caller has to make them match
// `content` and `padding`.
std::string encoded(const RecordHeader& header, const std::string& content,
                    const std::string& padding) {
  unsigned char bytes[kHeaderSize];
  encodeHeader(header, bytes);
  return std::string(reinterpret_cast<char*>(bytes), kHeaderSize) + content +
         padding;
}

// Only a view: the string has to outlive the pointer and stay unchanged while it is used.
const unsigned char* bytesOf(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(RecordHeader, MostSignificantByteFirst) {
  RecordHeader header;
  header.type = kStdout;
  // The two bytes of each 16-bit field differ, so writing them in the wrong order would show.
  // 0xfffe also has its top bit set, which would reveal a sign extended by mistake.
  header.requestId = 0x0102;
  header.contentLength = 0xfffe;
  header.paddingLength = 7;
  unsigned char out[kHeaderSize];
  encodeHeader(header, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kHeaderSize),
            std::string("\x01\x06\x01\x02\xff\xfe\x07\x00", 8));
  RecordHeader back = decodeHeader(out);
  EXPECT_EQ(back.type, kStdout);
  EXPECT_EQ(back.requestId, 0x0102);
  EXPECT_EQ(back.contentLength, 0xfffe);
  EXPECT_EQ(back.paddingLength, 7);
}

TEST(ReadRecord, WholeRecordsOnlyAndNothingBeyondThem) {
  RecordHeader header;
  header.type = kParams;
  header.requestId = 1;
  header.contentLength = 3;
  header.paddingLength = 5;
  std::string record = encoded(header, "abc", "PPPPP");
  std::string two = record + record;
  // The record is 8 + 3 + 5 = 16 bytes. From 11 on the content is complete, yet the reader must
  // still ask for more until the padding is there. The bytes behind the cut really exist in `two`,
  // so only `count` can tell it to stop.
  for (std::size_t cut = 0; cut < record.size(); ++cut) {
    Record read;
    EXPECT_EQ(readRecord(bytesOf(two), cut, &read), ReadStatus::kNeedMore)
        << cut;
  }
  Record read;
  ASSERT_EQ(readRecord(bytesOf(two), two.size(), &read), ReadStatus::kRecord);
  // A second record follows directly, and the size must cover the first one alone.
  EXPECT_EQ(read.size, record.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.content), 3), "abc");

  std::string other = record;
  other[0] = 2;
  EXPECT_EQ(readRecord(bytesOf(other), other.size(), &read),
            ReadStatus::kBadVersion);
  // Only the header is passed although it announces 8 more bytes, so this would be kNeedMore if
  // the length were checked before the version.
  EXPECT_EQ(readRecord(bytesOf(other), kHeaderSize, &read),
            ReadStatus::kBadVersion)
      << "known from the header alone";
}

TEST(BeginRequest, RoleAndKeepConnection) {
  unsigned char body[kBeginRequestSize];
  encodeBeginRequest({kAuthorizer, true}, body);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body), 8),
            std::string("\x00\x02\x01\x00\x00\x00\x00\x00", 8));
  BeginRequest begin;
  ASSERT_TRUE(decodeBeginRequest(body, sizeof body, &begin));
  EXPECT_EQ(begin.role, kAuthorizer);
  EXPECT_TRUE(begin.keepConnection);
  body[2] = 0xfe;  // other flag bits mean nothing here
  ASSERT_TRUE(decodeBeginRequest(body, sizeof body, &begin));
  EXPECT_FALSE(begin.keepConnection);
  // Both calls pass the same 8-byte array. A size of 9 reads nothing past its end, because the
  // decoder compares the size before it touches the content.
  EXPECT_FALSE(decodeBeginRequest(body, 7, &begin));
  EXPECT_FALSE(decodeBeginRequest(body, 9, &begin));
}

TEST(EndRequest, StatusAndProtocolStatus) {
  unsigned char out[kEndRequestRecordSize];
  // The request id and the status have distinct bytes, so each can be found in the expected
  // record: the id at offset 2, the content length of 8 at offset 4, the status from offset 8.
  encodeEndRequest(0x0304, 0x01020304u, kUnknownRole, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out),
            std::string("\x01\x03\x03\x04\x00\x08\x00\x00"
                        "\x01\x02\x03\x04\x03\x00\x00\x00",
                        16));
  // The buffer is used again, since both kinds of record take 16 bytes. The leftovers of the first
  // one also show whether the encoder clears its reserved bytes.
  encodeUnknownType(0x42, out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), kUnknownTypeRecordSize),
            std::string("\x01\x0b\x00\x00\x00\x08\x00\x00"
                        "\x42\x00\x00\x00\x00\x00\x00\x00",
                        16));
}

// Any records, written one after another, read back as they were, however
// the bytes are cut into the pieces a reader is given.
TEST(ReadRecord, AnyRecordsSurviveEncodeThenRead) {
  // A fixed seed repeats the same sequence in each run, so a failing round can be reproduced.
  std::mt19937 random(20261221);
  for (int round = 0; round < 300; ++round) {
    struct Written {
      RecordHeader header;
      std::string content;
    };
    std::vector<Written> written;
    std::string stream;
    int count = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      Written one;
      one.header.type = static_cast<unsigned char>(random() % 256);
      one.header.requestId = static_cast<std::uint16_t>(random());
      // One record in four may have up to 65535 bytes of content, the most its 16-bit length can
      // tell; the others stay below 40, so that several can fit in one piece.
      std::size_t length = random() % 4 == 0 ? random() % 65536 : random() % 40;
      one.header.contentLength = static_cast<std::uint16_t>(length);
      one.header.paddingLength = static_cast<unsigned char>(random() % 256);
      one.content.resize(length);
      for (char& byte : one.content) {
        byte = static_cast<char>(random());
      }
      stream += encoded(one.header, one.content,
                        std::string(one.header.paddingLength, '\xee'));
      written.push_back(one);
    }
    // The reader sees the stream grow in random pieces.
    std::size_t available = 0;
    // `at` is where the next record starts and `available` how much of the stream has arrived. A
    // record is returned only if it lies within the arrived bytes, so `at` never passes
    // `available` and the subtraction below cannot wrap.
    std::size_t at = 0;
    std::size_t next = 0;
    while (next < written.size()) {
      Record read;
      ReadStatus status =
          readRecord(bytesOf(stream) + at, available - at, &read);
      if (status == ReadStatus::kNeedMore) {
        // With the whole stream visible, asking for more would be an error and would loop for
        // ever. Otherwise each step adds at least one byte, and the minimum keeps it within the
        // stream.
        ASSERT_LT(available, stream.size());
        available = std::min(stream.size(), available + 1 + random() % 70000);
        continue;
      }
      ASSERT_EQ(status, ReadStatus::kRecord);
      const Written& expected = written[next++];
      EXPECT_EQ(read.header.type, expected.header.type);
      EXPECT_EQ(read.header.requestId, expected.header.requestId);
      EXPECT_EQ(read.header.paddingLength, expected.header.paddingLength);
      ASSERT_EQ(read.header.contentLength, expected.content.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.content),
                            expected.content.size()),
                expected.content);
      at += read.size;
    }
    // The sizes, padding included, must add up to exactly the bytes written.
    EXPECT_EQ(at, stream.size());
  }
}

}  // namespace
}  // namespace zedvarn::fcgi

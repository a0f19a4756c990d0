/*
 * Checks the name-value encoder and reader against literal bytes and against each other. Expected
 * layouts are written out by hand for the short cases, while longer input is built with pairOf and
 * taken apart again with read, so both directions have to agree. The cases sit where the format
 * changes or ends: the step from one-byte to four-byte lengths, input cut at each byte, and
 * lengths at or past the limit. A last test strings random pairs together and walks through them
 * by the consumed count.
 */
#include "fcgi/name_value.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zedvarn::fcgi {
namespace {

// The encoder writes into memory the caller provides, so the string is sized first; the check then
// ties the returned size to the one announced.
std::string pairOf(const std::string& name, const std::string& value) {
  std::string out(nameValuePairSize(name.size(), value.size()), '\0');
  std::size_t size =
      encodeNameValuePair(name.data(), name.size(), value.data(), value.size(),
                          reinterpret_cast<unsigned char*>(out.data()));
  EXPECT_EQ(size, out.size());
  return out;
}

// Copies the views into strings before returning, so a caller may pass a temporary for `bytes`.
// With a status other than kPair, `name` and `value` keep what they held.
PairStatus read(const std::string& bytes, std::size_t maxPair,
                std::string* name, std::string* value, std::size_t* consumed) {
  NameValuePair pair;
  PairStatus status =
      readNameValuePair(reinterpret_cast<const unsigned char*>(bytes.data()),
                        bytes.size(), maxPair, &pair, consumed);
  if (status == PairStatus::kPair) {
    name->assign(reinterpret_cast<const char*>(pair.name), pair.nameLength);
    value->assign(reinterpret_cast<const char*>(pair.value), pair.valueLength);
  }
  return status;
}

TEST(NameValuePair, LengthsOfOneAndOfFourBytes) {
  // The literal is split after \x02 because the A that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_EQ(pairOf("A", "bc"), std::string("\x01\x02"
                                           "Abc",
                                           5));
  // 127 is the longest length that fits one byte and 128 the shortest that needs four, so the
  // prefix is 1 + 4 = 5 bytes: 7f, then 80 00 00 80.
  std::string name(127, 'n');
  std::string value(128, 'v');
  std::string bytes = pairOf(name, value);
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x7f\x80\x00\x00\x80", 5));
  std::string gotName, gotValue;
  std::size_t consumed = 0;
  ASSERT_EQ(read(bytes, 1 << 20, &gotName, &gotValue, &consumed),
            PairStatus::kPair);
  EXPECT_EQ(gotName, name);
  EXPECT_EQ(gotValue, value);
  EXPECT_EQ(consumed, bytes.size());
}

TEST(NameValuePair, TruncatedPairsWaitForMore) {
  // The prefix takes 1 + 4 bytes and the content 4 + 300, so the cuts run from 0 to 308 and
  // include empty input and a value length broken off midway.
  std::string bytes = pairOf("NAME", std::string(300, 'v'));
  std::string name, value;
  std::size_t consumed = 0;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    EXPECT_EQ(read(bytes.substr(0, cut), 1 << 20, &name, &value, &consumed),
              PairStatus::kNeedMore)
        << cut;
  }
}

// The lengths are checked before what they announce has to be there: the
// pair of a name and a value of 2^30 - 1 bytes each, in 8 bytes, is too
// large at once, and no sum of lengths overflows.
TEST(NameValuePair, OversizedLengthsAreRefusedAtOnce) {
  // The third row ends before any value length, so the name's 1048577, one above 2^20, has to be
  // enough for a refusal. In the fourth the sum is also 1048577, though each length alone fits.
  const struct {
    std::string bytes;
    std::size_t maxPair;
  } cases[] = {
      {std::string("\xbf\xff\xff\xff\xbf\xff\xff\xff", 8), 1 << 20},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), kMaxPairLength},
      {std::string("\x80\x10\x00\x01", 4), 1 << 20},      // name alone too long
      {std::string("\x05\x80\x0f\xff\xfc", 5), 1 << 20},  // 5 + 1048572
  };
  for (const auto& c : cases) {
    std::string name, value;
    std::size_t consumed = 0;
    EXPECT_EQ(read(c.bytes, c.maxPair, &name, &value, &consumed),
              PairStatus::kTooLarge);
  }
  // The limit is inclusive and leaves out the length bytes: 2 + 2 fits in 4 but not in 3.
  std::string limit = pairOf("ab", "cd");
  std::string name, value;
  std::size_t consumed = 0;
  EXPECT_EQ(read(limit, 4, &name, &value, &consumed), PairStatus::kPair);
  EXPECT_EQ(read(limit, 3, &name, &value, &consumed), PairStatus::kTooLarge);
}

TEST(NameValuePair, AnyPairsSurviveEncodeThenRead) {
  std::mt19937 random(1221);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string stream;
    int count = static_cast<int>(random() % 10);
    for (int i = 0; i < count; ++i) {
      // Mixes empty and tiny strings, lengths from 126 to 129 around the change of form, and long
      // ones. Two of at most 69999 bytes stay below the 2^20 limit used for reading.
      auto length = [&] {
        switch (random() % 4) {
          case 0:
            return static_cast<std::size_t>(random() % 3);
          case 1:
            return static_cast<std::size_t>(126 + random() % 4);
          case 2:
            return static_cast<std::size_t>(random() % 70000);
          default:
            return static_cast<std::size_t>(random() % 100);
        }
      };
      std::string name(length(), '\0');
      std::string value(length(), '\0');
      for (char& byte : name) byte = static_cast<char>(random());
      for (char& byte : value) byte = static_cast<char>(random());
      stream += pairOf(name, value);
      pairs.emplace_back(name, value);
    }
    std::size_t at = 0;
    for (const auto& [name, value] : pairs) {
      std::string gotName, gotValue;
      std::size_t consumed = 0;
      // The reader is given all that remains, so `consumed` must stop at the end of the first pair
      // for the next round to start in the right place.
      ASSERT_EQ(
          read(stream.substr(at), 1 << 20, &gotName, &gotValue, &consumed),
          PairStatus::kPair);
      EXPECT_EQ(gotName, name);
      EXPECT_EQ(gotValue, value);
      at += consumed;
    }
    EXPECT_EQ(at, stream.size());
  }
}

}  // namespace
}  // namespace zedvarn::fcgi

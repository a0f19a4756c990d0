// Fuzzes the FastCGI record and name-value readers: any bytes, given to
// the readers in pieces of the sizes the input's first byte chooses, must
// come out as the records (with every pair of the FCGI_PARAMS ones) that a
// second reader written here from the record layout finds, and must stop
// where it stops: a partial record, a record of another version, or a pair
// over the limit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fcgi/name_value.h"
#include "fcgi/record.h"

namespace {

// Small enough for the input to reach it.
constexpr std::size_t kPairLimit = 300;

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "fastcgi_record_fuzzer: %s\n", what.c_str());
  std::abort();
}

// One record as either reader saw it. Both readers fill the same type, so the entry point can
// compare them field by field.
struct Found {
  int type;
  int requestId;
  int padding;
  std::string content;
  // For FCGI_PARAMS (type 4): the pairs, then how their reading ended
  // ("end", "more" or "large").
  std::vector<std::pair<std::string, std::string>> pairs;
  // Stays empty for records of other types.
  std::string pairsEnd;
};

// The reference: reads the layout byte by byte.
std::string referencePairs(std::string_view content, Found* found) {
  std::size_t at = 0;
  // Reads one length and moves at past it: one byte below 128, otherwise four bytes with the top
  // bit as a mark. Returns false, with at unmoved, when the bytes run out.
  auto length = [&](std::size_t* value) {
    if (at >= content.size()) return false;
    unsigned char first = static_cast<unsigned char>(content[at]);
    if (first < 128) {
      *value = first;
      at += 1;
      return true;
    }
    if (content.size() - at < 4) return false;
    *value = 0;
    // The most significant byte comes first, and the mark is taken off afterwards: 0x80 0x00 0x01
    // 0x2c gives 0x8000012c, less 0x80000000 is 300.
    for (int i = 0; i < 4; ++i) {
      *value = *value * 256 + static_cast<unsigned char>(content[at + i]);
    }
    *value -= std::size_t{0x80} << 24;
    at += 4;
    return true;
  };
  while (at < content.size()) {
    std::size_t nameLength = 0;
    std::size_t valueLength = 0;
    if (!length(&nameLength)) return "more";
    // Tested before the second length is read, so a name over the limit counts as "large" even if
    // the content ends right after its length.
    if (nameLength > kPairLimit) return "large";
    if (!length(&valueLength)) return "more";
    // Both limits come before the test for missing bytes, so an oversized pair is "large" even
    // when its bytes are not all there. A pair of exactly 300 bytes is allowed.
    if (nameLength + valueLength > kPairLimit) return "large";
    if (content.size() - at < nameLength + valueLength) return "more";
    found->pairs.emplace_back(std::string(content.substr(at, nameLength)),
                              std::string(content.substr(at + nameLength,
                                                         valueLength)));
    at += nameLength + valueLength;
  }
  return "end";
}

std::vector<Found> reference(std::string_view bytes, std::string* end) {
  std::vector<Found> records;
  std::size_t at = 0;
  for (;;) {
    // at never passes the end, so the subtraction cannot wrap. A tail shorter than 8 bytes gives
    // "more" whatever its version byte says.
    if (bytes.size() - at < 8) {
      *end = "more";
      return records;
    }
    auto byte = [&](std::size_t i) {
      return static_cast<unsigned char>(bytes[at + i]);
    };
    if (byte(0) != 1) {
      *end = "version";
      return records;
    }
    // High byte first: 0x01 0x02 gives 258.
    std::size_t length = byte(4) * 256u + byte(5);
    std::size_t padding = byte(6);
    // The padding has to be there as well before the record counts as complete.
    if (bytes.size() - at < 8 + length + padding) {
      *end = "more";
      return records;
    }
    Found found{byte(1), byte(2) * 256 + byte(3), static_cast<int>(padding),
                std::string(bytes.substr(at + 8, length)), {}, {}};
    if (found.type == 4) {
      found.pairsEnd = referencePairs(found.content, &found);
    }
    records.push_back(found);
    at += 8 + length + padding;
  }
}

// The code under test, fed piece by piece as a connection would be.
std::vector<Found> underTest(std::string_view bytes, std::size_t piece,
                             std::string* end) {
  using namespace zedvarn::fcgi;
  std::vector<Found> records;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // How many bytes the reader may see so far. Starting at 0 means that it is first asked with no
  // input and has to want more.
  std::size_t available = 0;
  std::size_t at = 0;
  for (;;) {
    Record record;
    ReadStatus status = readRecord(data + at, available - at, &record);
    if (status == ReadStatus::kBadVersion) {
      *end = "version";
      return records;
    }
    if (status == ReadStatus::kNeedMore) {
      if (available == bytes.size()) {
        *end = "more";
        return records;
      }
      // piece is at least 1, so each round makes progress, and the cap makes the test above come
      // true in the end.
      available = std::min(bytes.size(), available + piece);
      continue;
    }
    if (record.size > kMaxRecordSize || record.content != data + at + 8) {
      fault("a record's size or content lies outside it");
    }
    Found found{record.header.type, record.header.requestId,
                record.header.paddingLength,
                std::string(reinterpret_cast<const char*>(record.content),
                            record.header.contentLength),
                {},
                {}};
    if (found.type == kParams) {
      std::size_t used = 0;
      found.pairsEnd = "end";
      // Empty content skips the loop and leaves "end" with no pairs, as in referencePairs.
      while (used < found.content.size()) {
        NameValuePair pair;
        std::size_t consumed = 0;
        PairStatus pairStatus = readNameValuePair(
            record.content + used, found.content.size() - used, kPairLimit,
            &pair, &consumed);
        // Pairs read before the stop are kept and compared too.
        if (pairStatus != PairStatus::kPair) {
          found.pairsEnd =
              pairStatus == PairStatus::kNeedMore ? "more" : "large";
          break;
        }
        // A size of 0 would repeat this loop forever, and one past the end would make the unsigned
        // subtraction above wrap.
        if (consumed == 0 || consumed > found.content.size() - used) {
          fault("a pair's size lies outside the content");
        }
        found.pairs.emplace_back(
            std::string(reinterpret_cast<const char*>(pair.name),
                        pair.nameLength),
            std::string(reinterpret_cast<const char*>(pair.value),
                        pair.valueLength));
        used += consumed;
      }
    }
    records.push_back(found);
    at += record.size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // The first byte chooses the piece size, so there has to be one.
  if (size == 0) {
    return 0;
  }
  // From 1 byte at a time for a first byte of 0, through 75 for 2, to 9436 for 255.
  std::size_t piece = 1 + data[0] * 37u;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string expectedEnd;
  std::string gotEnd;
  std::vector<Found> expected = reference(bytes, &expectedEnd);
  std::vector<Found> got = underTest(bytes, piece, &gotEnd);
  // Equal counts are needed before one index can serve both vectors.
  if (got.size() != expected.size()) {
    fault(std::to_string(got.size()) + " records, expected " +
          std::to_string(expected.size()));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Found& a = got[i];
    const Found& b = expected[i];
    if (a.type != b.type || a.requestId != b.requestId ||
        a.padding != b.padding || a.content != b.content ||
        a.pairs != b.pairs || a.pairsEnd != b.pairsEnd) {
      fault("record " + std::to_string(i) + " differs (type " +
            std::to_string(a.type) + "/" + std::to_string(b.type) +
            ", pairs " + a.pairsEnd + "/" + b.pairsEnd + ")");
    }
  }
  // Equal records are not enough: both readers must also have stopped for the same reason.
  if (gotEnd != expectedEnd) {
    fault("ended with " + gotEnd + ", expected " + expectedEnd);
  }
  return 0;
}

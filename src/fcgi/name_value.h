// FastCGI name-value pairs, the content of FCGI_PARAMS and of the
// FCGI_GET_VALUES records: a name length, a value length, the name, the
// value. A length below 128 is one byte; a longer one is four bytes, most
// significant first, with the top bit of the first set, so at most
// 2^31 - 1. Pure, like the record reader: nothing here allocates.

#ifndef ZEDVARN_FCGI_NAME_VALUE_H_
#define ZEDVARN_FCGI_NAME_VALUE_H_

#include <cstddef>
#include <cstdint>

namespace zedvarn::fcgi {

inline constexpr std::size_t kMaxPairLength = 0x7fffffff;

// Views into the bytes the pair was read from.
struct NameValuePair {
  const unsigned char* name = nullptr;
  std::size_t nameLength = 0;
  const unsigned char* value = nullptr;
  std::size_t valueLength = 0;
};

enum class PairStatus {
  kPair,      // `*pair` is the first pair, `*consumed` bytes long
  kNeedMore,  // the bytes end inside the first pair
  kTooLarge,  // the first pair's name and value together exceed the limit
};

// Reads the pair at the front of `count` bytes. The lengths are checked
// against `maxPair` (for the name and the value together) as soon as they
// are read, before the bytes they announce have to be there.
PairStatus readNameValuePair(const unsigned char* bytes, std::size_t count,
                             std::size_t maxPair, NameValuePair* pair,
                             std::size_t* consumed);

// The encoded size of a pair, and the pair into `out`, which holds that
// many bytes; returns the size. Each length is at most kMaxPairLength.
std::size_t nameValuePairSize(std::size_t nameLength, std::size_t valueLength);
std::size_t encodeNameValuePair(const void* name, std::size_t nameLength,
                                const void* value, std::size_t valueLength,
                                unsigned char* out);

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_NAME_VALUE_H_

// Reading and writing name-value pairs.

#include "fcgi/name_value.h"

#include <cstring>

namespace zedvarn::fcgi {
namespace {

// One length at `*at`; false when the bytes end inside it.
bool readLength(const unsigned char* bytes, std::size_t count, std::size_t* at,
                std::size_t* length) {
  if (*at >= count) {
    return false;
  }
  // The top bit of the first byte tells the form: clear, the byte is the length itself, 0 to 127;
  // set, the length is the other 31 bits of four bytes, highest first. 80 00 01 2c (hex) is 300.
  unsigned char first = bytes[*at];
  if ((first & 0x80) == 0) {
    *length = first;
    *at += 1;
    return true;
  }
  // `*at` stays where it was when the four bytes are not all there.
  if (count - *at < 4) {
    return false;
  }
  const unsigned char* four = bytes + *at;
  *length = (std::size_t{first & 0x7fu} << 24) | (std::size_t{four[1]} << 16) |
            (std::size_t{four[2]} << 8) | four[3];
  *at += 4;
  return true;
}

// Must choose as writeLength() does, or nameValuePairSize() would not match what is written.
std::size_t lengthSize(std::size_t length) { return length < 128 ? 1 : 4; }

unsigned char* writeLength(std::size_t length, unsigned char* out) {
  if (length < 128) {
    *out = static_cast<unsigned char>(length);
    return out + 1;
  }
  // Holds lengths below 2^31 only, as the top bit marks the form.
  out[0] = static_cast<unsigned char>(0x80 | (length >> 24));
  out[1] = static_cast<unsigned char>(length >> 16);
  out[2] = static_cast<unsigned char>(length >> 8);
  out[3] = static_cast<unsigned char>(length);
  return out + 4;
}

}  // namespace

// Unless it returns kPair, `*pair` and `*consumed` are untouched, so the caller can try again from
// the same start with more bytes.
PairStatus readNameValuePair(const unsigned char* bytes, std::size_t count,
                             std::size_t maxPair, NameValuePair* pair,
                             std::size_t* consumed) {
  std::size_t at = 0;
  std::size_t nameLength = 0;
  std::size_t valueLength = 0;
  if (!readLength(bytes, count, &at, &nameLength)) {
    return PairStatus::kNeedMore;
  }
  // Refuses too long a name at once, before the value's length has come.
  if (nameLength > maxPair) {
    return PairStatus::kTooLarge;
  }
  if (!readLength(bytes, count, &at, &valueLength)) {
    return PairStatus::kNeedMore;
  }
  // Each length is below 2^31, so their sum cannot overflow.
  if (nameLength + valueLength > maxPair) {
    return PairStatus::kTooLarge;
  }
  if (count - at < nameLength + valueLength) {
    return PairStatus::kNeedMore;
  }
  // The pair points into `bytes` and copies nothing, so it is good only as long as that buffer is
  // unchanged.
  pair->name = bytes + at;
  pair->nameLength = nameLength;
  pair->value = bytes + at + nameLength;
  pair->valueLength = valueLength;
  *consumed = at + nameLength + valueLength;
  return PairStatus::kPair;
}

// The room `out` needs in encodeNameValuePair(). Lengths 3 and 200 take 1 + 4 + 203 = 208 bytes.
std::size_t nameValuePairSize(std::size_t nameLength, std::size_t valueLength) {
  return lengthSize(nameLength) + lengthSize(valueLength) + nameLength +
         valueLength;
}

std::size_t encodeNameValuePair(const void* name, std::size_t nameLength,
                                const void* value, std::size_t valueLength,
                                unsigned char* out) {
  unsigned char* at = writeLength(nameLength, out);
  at = writeLength(valueLength, at);
  // memcpy must not be given a null pointer even for 0 bytes, so an empty name or value may come
  // as null.
  if (nameLength > 0) {
    std::memcpy(at, name, nameLength);
  }
  at += nameLength;
  if (valueLength > 0) {
    std::memcpy(at, value, valueLength);
  }
  at += valueLength;
  return static_cast<std::size_t>(at - out);
}

}  // namespace zedvarn::fcgi

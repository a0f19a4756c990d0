// Byte streams over strings, for tests: a sink that collects what is
// written, and a source that gives out a fixed text in pieces.

#ifndef ZEDVARN_UTIL_TESTING_STRING_STREAMS_H_
#define ZEDVARN_UTIL_TESTING_STRING_STREAMS_H_

#include <cstddef>
#include <cstring>
#include <string>

#include "util/byte_stream.h"

namespace zedvarn::testing {

// Collects every byte written; a write fails with `failWith` once it is
// set to an error code.
struct StringSink {
  std::string bytes;
  int failWith = 0;

  ByteSink sink() { return ByteSink{write, this}; }

  static int write(void* context, const void* data, std::size_t count) {
    StringSink* self = static_cast<StringSink*>(context);
    if (self->failWith != 0) {
      return self->failWith;
    }
    self->bytes.append(static_cast<const char*>(data), count);
    return 0;
  }
};

// Gives out `bytes` in reads of at most `piece` bytes, then the end of the
// input; `read` counts how many were taken.
struct StringSource {
  std::string bytes;
  std::size_t piece = 4096;
  std::size_t taken = 0;

  ByteSource source() { return ByteSource{read, this}; }

  static long read(void* context, void* buffer, std::size_t size) {
    StringSource* self = static_cast<StringSource*>(context);
    std::size_t left = self->bytes.size() - self->taken;
    std::size_t count = left < size ? left : size;
    if (count > self->piece) {
      count = self->piece;
    }
    std::memcpy(buffer, self->bytes.data() + self->taken, count);
    self->taken += count;
    return static_cast<long>(count);
  }
};

}  // namespace zedvarn::testing

#endif  // ZEDVARN_UTIL_TESTING_STRING_STREAMS_H_

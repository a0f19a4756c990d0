// Where bytes come from and where they go, as a caller provides them: a
// function and the caller's context. The core reads a request's body and
// writes its answer, its error lines and its trace through these, never
// through a stream of the process, so that its caller decides where each
// goes.

#ifndef ZEDVARN_UTIL_BYTE_STREAM_H_
#define ZEDVARN_UTIL_BYTE_STREAM_H_

#include <stddef.h>

namespace zedvarn {

struct ByteSource {
  // Reads up to `size` bytes into `buffer`; returns how many, 0 at the end
  // of the input and -1 when the read fails.
  long (*read)(void* context, void* buffer, size_t size);
  void* context;
};

struct ByteSink {
  // Writes all `count` bytes, going on after short writes; returns 0, or
  // the system's error code of the write that failed.
  int (*write)(void* context, const void* bytes, size_t count);
  void* context;
};

inline long readFrom(const ByteSource& source, void* buffer, size_t size) {
  return source.read(source.context, buffer, size);
}

inline int writeTo(const ByteSink& sink, const void* bytes, size_t count) {
  return sink.write(sink.context, bytes, count);
}

}  // namespace zedvarn

#endif  // ZEDVARN_UTIL_BYTE_STREAM_H_

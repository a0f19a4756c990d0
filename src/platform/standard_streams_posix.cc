// Standard streams as raw descriptors 0, 1 and 2.

#include <errno.h>
#include <unistd.h>

#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

void writeAll(int descriptor, const void* bytes, size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = write(descriptor, next, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    next += written;
    count -= static_cast<size_t>(written);
  }
}

}  // namespace

void writeOutput(const void* bytes, size_t count) {
  writeAll(STDOUT_FILENO, bytes, count);
}

void writeError(const void* bytes, size_t count) {
  writeAll(STDERR_FILENO, bytes, count);
}

long readInput(void* buffer, size_t size) {
  for (;;) {
    ssize_t received = read(STDIN_FILENO, buffer, size);
    if (received >= 0) {
      return static_cast<long>(received);
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

}  // namespace zedvarn

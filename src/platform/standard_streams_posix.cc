// Standard streams as raw descriptors 0, 1 and 2. A parent may hand them
// over in non-blocking mode (the flag belongs to the open file description,
// which the program shares with it); a read or write that would block then
// waits until the descriptor is ready, as a blocking one would, and the
// flags are left as the parent set them.

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Waits until `descriptor` is ready for `events`, or has failed or hung up,
// whichever the next read or write will then tell.
void waitUntilReady(int descriptor, short events) {
  pollfd ready{descriptor, events, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

int writeAll(int descriptor, const void* bytes, size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t written = write(descriptor, next, count);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (wouldBlock(errno)) {
        waitUntilReady(descriptor, POLLOUT);
        continue;
      }
      return errno;
    }
    next += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

int writeOutput(const void* bytes, size_t count) {
  return writeAll(STDOUT_FILENO, bytes, count);
}

int writeError(const void* bytes, size_t count) {
  return writeAll(STDERR_FILENO, bytes, count);
}

long readInput(void* buffer, size_t size) {
  for (;;) {
    ssize_t received = read(STDIN_FILENO, buffer, size);
    if (received >= 0) {
      return static_cast<long>(received);
    }
    if (wouldBlock(errno)) {
      waitUntilReady(STDIN_FILENO, POLLIN);
      continue;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

}  // namespace zedvarn

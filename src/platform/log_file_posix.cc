// Log files over O_APPEND descriptors.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log_file.h"

namespace zedvarn {

int openLogFile(const char* path, int* error) {
  *error = 0;
  if (strcmp(path, "-") == 0) {
    return STDERR_FILENO;
  }
  int descriptor;
  do {
    descriptor =
        open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    *error = errno;
  }
  return descriptor;
}

int reopenLogFile(int descriptor, const char* path) {
  int error = 0;
  int fresh = openLogFile(path, &error);
  if (fresh < 0 || fresh == descriptor) {
    return error;
  }
  int placed;
  do {
    placed = dup3(fresh, descriptor, O_CLOEXEC);
  } while (placed < 0 && errno == EINTR);
  error = placed < 0 ? errno : 0;
  close(fresh);
  return error;
}

bool logIsStream(int descriptor) {
  struct stat status;
  return fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode);
}

int appendLine(int descriptor, const void* bytes, size_t count, bool stream) {
  // A file takes the line at once; a pipe or a socket only while its
  // reader keeps up, and a line that waited for one that stopped would
  // hold its request's thread, and the connection with it, for good.
  if (stream) {
    pollfd ready = {descriptor, POLLOUT, 0};
    int polled;
    do {
      polled = poll(&ready, 1, 0);
    } while (polled < 0 && errno == EINTR);
    if (polled == 0) {
      return EAGAIN;
    }
  }
  ssize_t written;
  do {
    written = write(descriptor, bytes, count);
  } while (written < 0 && errno == EINTR);
  if (written < 0) {
    return errno;
  }
  return static_cast<size_t>(written) == count ? 0 : EIO;
}

}  // namespace zedvarn

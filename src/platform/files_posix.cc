// Whole-file reading and appending over POSIX descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace zedvarn {

bool readWholeFile(const char* path, std::string* contents) {
  int descriptor;
  do {
    descriptor = open(path, O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return false;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
    close(descriptor);
    return false;
  }
  contents->clear();
  std::size_t chunk = S_ISREG(status.st_mode) && status.st_size > 0
                          ? static_cast<std::size_t>(status.st_size) + 1
                          : 4096;
  for (;;) {
    std::size_t used = contents->size();
    contents->resize(used + chunk);
    ssize_t received = read(descriptor, contents->data() + used, chunk);
    if (received < 0 && errno == EINTR) {
      contents->resize(used);
      continue;
    }
    if (received <= 0) {
      contents->resize(used);
      break;
    }
    contents->resize(used + static_cast<std::size_t>(received));
    // A regular file reads short only at its end: no read is needed to
    // find it.
    if (S_ISREG(status.st_mode) && static_cast<std::size_t>(received) < chunk) {
      break;
    }
    chunk = 65536;
  }
  close(descriptor);
  return true;
}

bool appendToFile(const char* path, const void* bytes, std::size_t count) {
  // Never waits: a FIFO without a reader fails to open at once (ENXIO), one
  // whose reader does not keep up fails the write (EAGAIN), and a file at
  // the process's size limit fails it too (EFBIG, SIGXFSZ being ignored).
  int descriptor;
  do {
    descriptor = open(path,
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK |
                          O_NOCTTY,
                      0666);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return false;
  }
  // O_APPEND makes the seek to the end and the write one step, so lines of
  // processes appending at the same time never overlap.
  ssize_t written;
  do {
    written = write(descriptor, bytes, count);
  } while (written < 0 && errno == EINTR);
  bool complete = written == static_cast<ssize_t>(count);
  return close(descriptor) == 0 && complete;
}

}  // namespace zedvarn

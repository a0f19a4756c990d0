// Whole-file reading and appending over POSIX descriptors.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace zedvarn {

bool readWholeFile(const char* path, FileContents* contents) {
  // Opened without waiting: a FIFO would otherwise hold the open until
  // something opened it for writing, for ever if nothing does. Once open
  // it reads what a writer sends up to its close, and as empty when there
  // is no writer.
  int descriptor;
  do {
    descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return false;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
      fcntl(descriptor, F_SETFL, 0) != 0) {
    close(descriptor);
    return false;
  }
  // A regular file fits at once, with one byte to spare that shows the end.
  size_t capacity = S_ISREG(status.st_mode) && status.st_size > 0
                        ? static_cast<size_t>(status.st_size) + 1
                        : 4096;
  char* data = new char[capacity];
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      char* larger = new char[2 * capacity];
      memcpy(larger, data, used);
      delete[] data;
      data = larger;
      capacity *= 2;
    }
    ssize_t received = read(descriptor, data + used, capacity - used);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      break;
    }
    used += static_cast<size_t>(received);
    // A regular file reads short only at its end: no read is needed to
    // find it.
    if (S_ISREG(status.st_mode) && used < capacity) {
      break;
    }
  }
  close(descriptor);
  *contents = {data, used};
  return true;
}

bool appendToFile(const char* path, const void* bytes, size_t count) {
  // Never waits: a FIFO without a reader fails to open at once (ENXIO), one
  // whose reader does not keep up fails the write (EAGAIN), and a file at
  // the process's size limit fails it too (EFBIG, SIGXFSZ being ignored).
  int descriptor;
  do {
    descriptor = open(
        path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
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

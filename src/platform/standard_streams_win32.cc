// Standard streams as the C runtime's descriptors 0, 1 and 2. Descriptors 0
// and 1 are in binary mode once prepareProcess has run; 2 stays in text mode,
// where _write turns each line feed into CR LF.

#include <errno.h>
#include <io.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

// The runtime's calls take unsigned int counts; larger requests go in pieces.
unsigned int clampCount(size_t count) {
  return count > static_cast<size_t>(INT_MAX)
             ? static_cast<unsigned int>(INT_MAX)
             : static_cast<unsigned int>(count);
}

// In text mode _write counts the caller's bytes, not the added carriage
// returns, so the count it returns always says how far to go on. A failure
// is the system's error code, which the runtime keeps in _doserrno (232,
// ERROR_NO_DATA, for a pipe whose reader has gone); a write that takes
// nothing and sets none is a failure all the same.
int writeAll(int descriptor, const void* bytes, size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    errno = 0;
    _doserrno = 0;
    int written = _write(descriptor, next, clampCount(count));
    if (written <= 0) {
      if (_doserrno != 0) {
        return static_cast<int>(_doserrno);
      }
      return errno != 0 ? errno : EIO;
    }
    next += written;
    count -= static_cast<size_t>(written);
  }
  return 0;
}

}  // namespace

int writeOutput(const void* bytes, size_t count) {
  return writeAll(1, bytes, count);
}

int writeError(const void* bytes, size_t count) {
  return writeAll(2, bytes, count);
}

// The runtime's reads are never interrupted; the end of a pipe reads as 0.
long readInput(void* buffer, size_t size) {
  int received = _read(0, buffer, clampCount(size));
  return received < 0 ? -1 : static_cast<long>(received);
}

}  // namespace zedvarn

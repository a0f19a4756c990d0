// Raw access to standard input, output and error.

#ifndef ZEDVARN_PLATFORM_STANDARD_STREAMS_H_
#define ZEDVARN_PLATFORM_STANDARD_STREAMS_H_

#include <stddef.h>

namespace zedvarn {

// Writes all `count` bytes to standard output at once, unbuffered, going on
// after short and interrupted writes. Returns 0, or the system's error code
// of the write that failed.
int writeOutput(const void* bytes, size_t count);

// The same for standard error, which stays in the platform's text mode: a
// line feed becomes the platform's line end.
int writeError(const void* bytes, size_t count);

// Reads up to `size` bytes of standard input; returns the count, 0 at the end
// of the input and -1 when the read fails. Interrupted reads are retried.
long readInput(void* buffer, size_t size);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_STANDARD_STREAMS_H_

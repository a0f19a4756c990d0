// A log file that a long-lived server keeps open and appends whole lines
// to, from any thread or process (POSIX only).

#ifndef ZEDVARN_PLATFORM_LOG_FILE_H_
#define ZEDVARN_PLATFORM_LOG_FILE_H_

#include <stddef.h>

namespace zedvarn {

// The file at `path`, opened for appending and made when missing (mode
// 0640); "-" is standard error. -1 with the error code in `*error`.
int openLogFile(const char* path, int* error);

// Opens `path` again in place of `descriptor`, which keeps its number: a
// log renamed away (rotated) starts anew; 0 or the error code, with the
// old file kept. Standard error ("-") stays as it is.
int reopenLogFile(int descriptor, const char* path);

// Whether `descriptor` is a pipe, a socket or a device rather than a file:
// its reader may stop reading (standard error, say). Asked once, at open.
bool logIsStream(int descriptor);

// Appends `count` bytes in one write, so that lines of several writers
// never mix; 0 or the error code. To a `stream` (logIsStream) it never
// waits for a reader that has stopped reading: the line is not written
// and the code is EAGAIN.
int appendLine(int descriptor, const void* bytes, size_t count, bool stream);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_LOG_FILE_H_

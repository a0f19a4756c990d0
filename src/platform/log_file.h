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

// Appends `count` bytes in one write, so that lines of several writers
// never mix; 0 or the error code. Never waits for a pipe or socket whose
// reader has stopped reading (standard error, say): the line is not
// written and the code is EAGAIN.
int appendLine(int descriptor, const void* bytes, size_t count);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_LOG_FILE_H_

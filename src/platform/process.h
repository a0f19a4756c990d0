// The process itself: what it needs before the first byte is written, and
// its end.

#ifndef ZEDVARN_PLATFORM_PROCESS_H_
#define ZEDVARN_PLATFORM_PROCESS_H_

namespace zedvarn {

// Puts standard input and output into binary mode where the platform has a
// text mode, and makes writes to a reader that has gone away fail with an
// error instead of ending the process.
void prepareProcess();

// This process's id.
long processId();

// Ends the process with `status`. Nothing is buffered by this program, so
// nothing is left to flush.
[[noreturn]] void endProcess(int status);

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_PROCESS_H_

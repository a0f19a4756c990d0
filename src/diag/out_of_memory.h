// What a program does when memory runs out: operator new reports error 1
// where the allocation fails and ends the process, so no caller checks for
// null and nothing throws.

#ifndef ZEDVARN_DIAG_OUT_OF_MEMORY_H_
#define ZEDVARN_DIAG_OUT_OF_MEMORY_H_

namespace zedvarn {

// Reports error 1 for whatever the program is doing, taking no heap memory,
// and ends the process; `context` is the program's.
using OutOfMemoryHandler = void (*)(void* context);

// Set by a program's entry before it allocates anything; process-wide. The
// CGI program's handler reports error 1 for its one request; a long-lived
// server's ends the worker, which its supervisor replaces. Until one is
// set, and after a null one, "zedvarn: error 1: Out of memory." goes to
// standard error and the process ends with status 1.
void setOutOfMemoryHandler(OutOfMemoryHandler handler, void* context);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_OUT_OF_MEMORY_H_

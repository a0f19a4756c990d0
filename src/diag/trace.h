// The debug trace: time-stamped lines in "zedvarn.dbg" while debug is on.

#ifndef ZEDVARN_DIAG_TRACE_H_
#define ZEDVARN_DIAG_TRACE_H_

namespace zedvarn {

inline constexpr char kTraceFileName[] = "zedvarn.dbg";

// Appends one time-stamped line to "zedvarn.dbg" when debug is on; does
// nothing at all when it is off. Failures are ignored.
void traceMessage(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_TRACE_H_

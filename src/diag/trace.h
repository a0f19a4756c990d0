// The debug trace: time-stamped lines about each step of a request, in
// "zedvarn.dbg" while debug is on, or wherever the request's caller sends
// them.

#ifndef ZEDVARN_DIAG_TRACE_H_
#define ZEDVARN_DIAG_TRACE_H_

#include "util/byte_stream.h"

namespace zedvarn {

inline constexpr char kTraceFileName[] = "zedvarn.dbg";

// Where one request's trace lines go; a trace without a sink is off. Each
// line reaches the sink in one write.
struct Trace {
  ByteSink sink = {nullptr, nullptr};
  // When not null, each line's message begins with it and ": ", so that
  // the lines of requests traced at the same time can be told apart.
  const char* prefix = nullptr;

  bool on() const { return sink.write != nullptr; }
};

// The CGI program's trace: each line appended to "zedvarn.dbg" in the
// working directory, with one open-append-close per line, so that every
// line reaches the file at once and runs tracing at the same time never
// mix. Failures are ignored.
Trace traceFile();

// Writes one time-stamped line to the trace; does nothing at all when it is
// off.
void traceMessage(const Trace& trace, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_TRACE_H_

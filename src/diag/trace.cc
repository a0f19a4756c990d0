// The debug trace's lines, and the trace file.

#include "diag/trace.h"

#include <stdarg.h>

#include "diag/text_format.h"
#include "diag/timestamp.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace zedvarn {
namespace {

// A line longer than the output's buffer would go out in several appends,
// which another run's line could come between; the buffer is sized for the
// longest (see TextOutput).
int toTraceFile(void*, const void* bytes, size_t count) {
  appendToFile(kTraceFileName, bytes, count);
  return 0;
}

}  // namespace

Trace traceFile() { return Trace{ByteSink{toTraceFile, nullptr}, nullptr}; }

void traceMessage(const Trace& trace, const char* format, ...) {
  if (!trace.on()) {
    return;
  }
  // Outside text (host names, socket paths) has its control bytes escaped,
  // as on standard error.
  TextOutput line = makeTextOutput(trace.sink, Escaping::kControl);
  char stamp[kTimestampLength + 1];
  formatTimestamp(currentLocalTime(), stamp);
  textRaw(&line, TextView(stamp, kTimestampLength));
  textRaw(&line, ": ");
  if (trace.prefix != nullptr) {
    textEscaped(&line, trace.prefix);
    textRaw(&line, ": ");
  }
  va_list arguments;
  va_start(arguments, format);
  textFormatted(&line, format, arguments);
  va_end(arguments);
  textRaw(&line, "\n");
  textFlush(&line);
}

}  // namespace zedvarn

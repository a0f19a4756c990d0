// The debug trace: one open-append-close per line, so that every line
// reaches the file at once and runs tracing at the same time never mix.

#include "diag/trace.h"

#include <cstdarg>

#include "diag/settings.h"
#include "diag/text_format.h"
#include "diag/timestamp.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace zedvarn {
namespace {

// A line longer than the output's buffer would go out in several appends,
// which another run's line could come between; the texts a trace line holds
// (a host of at most one configuration line, a host name) stay well inside.
void toTraceFile(void*, const char* bytes, std::size_t count) {
  appendToFile(kTraceFileName, bytes, count);
}

}  // namespace

void traceMessage(const char* format, ...) {
  if (settings.debugEnabled == 0) {
    return;
  }
  // Outside text (host names, socket paths) has its control bytes escaped,
  // as on standard error.
  TextOutput line = makeTextOutput(toTraceFile, nullptr, Escaping::kControl);
  char stamp[kTimestampLength + 1];
  formatTimestamp(currentLocalTime(), stamp);
  textRaw(&line, std::string_view(stamp, kTimestampLength));
  textRaw(&line, ": ");
  va_list arguments;
  va_start(arguments, format);
  textFormatted(&line, format, arguments);
  va_end(arguments);
  textRaw(&line, "\n");
  textFlush(&line);
}

}  // namespace zedvarn

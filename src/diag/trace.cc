// The debug trace: one open-append-close per line, so that every line
// reaches the file at once and runs tracing at the same time never mix.

#include <cstdarg>
#include <string>

#include "config/settings.h"
#include "diag/diagnostics.h"
#include "diag/text_format.h"
#include "diag/timestamp.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace zedvarn {

void traceMessage(const char* format, ...) {
  if (settings.debugEnabled == 0) {
    return;
  }
  std::string line = formatTimestamp(currentLocalTime());
  line.append(": ");
  va_list arguments;
  va_start(arguments, format);
  appendFormatted(&line, format, arguments);
  va_end(arguments);
  line.push_back('\n');
  appendToFile("zedvarn.dbg", line.data(), line.size());
}

}  // namespace zedvarn

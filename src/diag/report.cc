// The error and warning lines. Both are written through a fixed buffer and
// take no heap memory, so that running out of it is reported like any other
// error.

#include "diag/report.h"

#include <stdio.h>

namespace zedvarn {
namespace {

// Writes "<programName>: <kind> <code>: <message>" as one line to `sink`.
// Outside text in it has its control bytes escaped, so that no text of a
// request can begin a forged line of its own in the web server's log or send
// escape sequences to an administrator's terminal.
void writeMessageLine(ByteSink sink, const char* programName, const char* kind,
                      long code, const char* format, const MessageValue* values,
                      size_t count) {
  TextOutput line = makeTextOutput(sink, Escaping::kControl);
  textEscaped(&line, programName);
  char prefix[48];
  snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  textRaw(&line, prefix);
  textFormattedValues(&line, format, values, count);
  textRaw(&line, "\n");
  textFlush(&line);
}

}  // namespace

void writeErrorLine(ByteSink errors, const char* programName,
                    const RequestOutcome& outcome) {
  writeMessageLine(errors, programName, "error", outcome.code,
                   errorMessageFormat(outcome.code), outcome.values,
                   kMaxMessageValues);
}

void writeWarningLine(ByteSink errors, const char* programName, long code,
                      MessageValue first, MessageValue second) {
  const MessageValue values[] = {first, second};
  writeMessageLine(errors, programName, "warning", code,
                   warningMessageFormat(code), values, 2);
}

}  // namespace zedvarn

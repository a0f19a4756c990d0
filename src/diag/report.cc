// The fatal-error and warning operations. Both write through fixed buffers
// and take no heap memory, so that running out of it is reported like any
// other error.

#include "diag/report.h"

#include <stdarg.h>
#include <stdio.h>

#include "diag/error_page.h"
#include "diag/text_format.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace zedvarn {

const char* programName = "";

namespace {

void toStandardError(void*, const char* bytes, size_t count) {
  writeError(bytes, count);
}

void toStandardOutput(void*, const char* bytes, size_t count) {
  writeOutput(bytes, count);
}

// Writes "<programName>: <kind> <code>: <message>" as one line to standard
// error.
void writeMessageLine(const char* kind, long code, const char* format,
                      va_list arguments) {
  TextOutput line = makeTextOutput(toStandardError, nullptr, Escaping::kNone);
  textEscaped(&line, programName);
  char prefix[48];
  snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  textRaw(&line, prefix);
  textFormatted(&line, format, arguments);
  textRaw(&line, "\n");
  textFlush(&line);
}

}  // namespace

void reportError(long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  va_list again;
  va_copy(again, arguments);
  writeMessageLine("error", code, errorMessageFormat(code), arguments);
  TextOutput page = makeTextOutput(toStandardOutput, nullptr, Escaping::kHtml);
  writeErrorPage(&page, code, errorMessageFormat(code), again);
  textFlush(&page);
  va_end(again);
  va_end(arguments);
  stopSocketLayer();
  endProcess(1);
}

void reportWarning(long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  writeMessageLine("warning", code, warningMessageFormat(code), arguments);
  va_end(arguments);
}

}  // namespace zedvarn

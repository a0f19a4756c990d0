// The fatal-error and warning operations. Both write through fixed buffers
// and take no heap memory, so that running out of it is reported like any
// other error.

#include "diag/report.h"

#include <cstdarg>
#include <cstdio>

#include "diag/error_page.h"
#include "diag/text_format.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace zedvarn {

const char* programName = "";

namespace {

void toStandardError(void*, const char* bytes, std::size_t count) {
  writeError(bytes, count);
}

void toStandardOutput(void*, const char* bytes, std::size_t count) {
  writeOutput(bytes, count);
}

// Writes "<programName>: <kind> <code>: <message>" as one line to `line`.
void writeMessageLine(TextOutput* line, const char* kind, long code,
                      const char* format, va_list arguments) {
  textEscaped(line, programName);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  textRaw(line, prefix);
  textFormatted(line, format, arguments);
  textRaw(line, "\n");
}

// The same line on standard error.
void writeMessageLine(const char* kind, long code, const char* format,
                      va_list arguments) {
  TextOutput line = makeTextOutput(toStandardError, nullptr, Escaping::kNone);
  writeMessageLine(&line, kind, code, format, arguments);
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

void writeErrorLine(TextOutput* out, long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  writeMessageLine(out, "error", code, errorMessageFormat(code), arguments);
  va_end(arguments);
}

void writeWarningLine(TextOutput* out, long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  writeMessageLine(out, "warning", code, warningMessageFormat(code), arguments);
  va_end(arguments);
}

}  // namespace zedvarn

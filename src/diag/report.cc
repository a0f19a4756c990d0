// The fatal-error and warning operations. Both write through fixed buffers
// and take no heap memory, so that running out of it is reported like any
// other error.

#include "diag/report.h"

#include <cstdarg>
#include <cstdio>

#include "cgi/request_body.h"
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

// Writes "<programName>: <kind> <code>: <message>" as one line to `write`.
// Outside text in it has its control bytes escaped, so that no text of a
// request can begin a forged line of its own in the web server's log or send
// escape sequences to an administrator's terminal.
void writeMessageLine(LineSink write, void* context, const char* kind,
                      long code, const char* format, va_list arguments) {
  TextOutput line = makeTextOutput(write, context, Escaping::kControl);
  textEscaped(&line, programName);
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  textRaw(&line, prefix);
  textFormatted(&line, format, arguments);
  textRaw(&line, "\n");
  textFlush(&line);
}

void writeMessageLine(const char* kind, long code, const char* format,
                      va_list arguments) {
  writeMessageLine(toStandardError, nullptr, kind, code, format, arguments);
}

}  // namespace

void reportError(long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  va_list again;
  va_copy(again, arguments);
  writeMessageLine("error", code, errorMessageFormat(code), arguments);
  // The web server may still be writing the body into standard input; it
  // reads the page only once it has written it all.
  drainUnreadBody();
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

void writeErrorLine(LineSink write, void* context, long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  writeMessageLine(write, context, "error", code, errorMessageFormat(code),
                   arguments);
  va_end(arguments);
}

void writeWarningLine(LineSink write, void* context, long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  writeMessageLine(write, context, "warning", code, warningMessageFormat(code),
                   arguments);
  va_end(arguments);
}

}  // namespace zedvarn

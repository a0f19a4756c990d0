// The fatal-error and warning operations.

#include <cstdarg>
#include <cstdio>
#include <string>

#include "diag/diagnostics.h"
#include "diag/error_page.h"
#include "diag/messages.h"
#include "diag/text_format.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/standard_streams.h"

namespace zedvarn {

const char* programName = "";

namespace {

// Writes "<programName>: <kind> <code>: <message>" as one line to standard
// error and returns the message.
std::string writeMessageLine(const char* kind, long code, const char* format,
                             va_list arguments) {
  std::string message;
  appendFormatted(&message, format, arguments);
  std::string line = programName;
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  writeError(line.data(), line.size());
  return message;
}

}  // namespace

void reportError(long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  std::string message =
      writeMessageLine("error", code, errorMessageFormat(code), arguments);
  va_end(arguments);
  std::string page = buildErrorPage(code, message);
  writeOutput(page.data(), page.size());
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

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

// "<programName>: <kind> <code>: " then the message, as one line.
std::string messageLine(const char* kind, long code,
                        const std::string& message) {
  std::string line = programName;
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, ": %s %ld: ", kind, code);
  line.append(prefix);
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace

void reportError(long code, ...) {
  std::string message;
  va_list arguments;
  va_start(arguments, code);
  appendFormatted(&message, errorMessageFormat(code), arguments);
  va_end(arguments);

  std::string line = messageLine("error", code, message);
  writeError(line.data(), line.size());
  std::string page = buildErrorPage(code, message);
  writeOutput(page.data(), page.size());
  stopSocketLayer();
  endProcess(1);
}

void reportWarning(long code, ...) {
  std::string message;
  va_list arguments;
  va_start(arguments, code);
  appendFormatted(&message, warningMessageFormat(code), arguments);
  va_end(arguments);

  std::string line = messageLine("warning", code, message);
  writeError(line.data(), line.size());
}

}  // namespace zedvarn

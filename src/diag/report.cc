// The fatal-error and warning operations.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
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

// Writes `text` to standard output HTML-escaped, without taking memory.
void writeEscapedOutput(const char* text) {
  const char* plain = text;
  for (const char* next = text; *next != '\0'; ++next) {
    if (const char* reference = htmlCharacterReference(*next)) {
      writeOutput(plain, static_cast<std::size_t>(next - plain));
      writeOutput(reference, std::strlen(reference));
      plain = next + 1;
    }
  }
  writeOutput(plain, std::strlen(plain));
}

// When memory has run out even for the report: the line, cut to a fixed
// buffer if need be, and the page without its detail block.
void writeReportWithoutMemory(long code, bool lineWritten, va_list arguments) {
  if (!lineWritten) {
    static char line[4096];
    int prefix =
        std::snprintf(line, sizeof line, "%s: error %ld: ", programName, code);
    std::size_t used = prefix > 0 ? static_cast<std::size_t>(prefix) : 0;
    if (used < sizeof line - 1) {
      std::vsnprintf(line + used, sizeof line - 1 - used,
                     errorMessageFormat(code), arguments);
    }
    std::size_t length = std::strlen(line);
    line[length] = '\n';
    writeError(line, length + 1);
  }
  const char* status = errorPageStatusLine(code);
  writeOutput(status, std::strlen(status));
  writeOutput(kErrorPageHead, std::strlen(kErrorPageHead));
  writeEscapedOutput(programName);
  char tail[64];
  int length = std::snprintf(tail, sizeof tail,
                             ": error %ld</b>\n</body>\n</html>\n", code);
  writeOutput(tail, static_cast<std::size_t>(length));
}

}  // namespace

void reportError(long code, ...) {
  va_list arguments;
  va_start(arguments, code);
  va_list spare;
  va_copy(spare, arguments);
  bool lineWritten = false;
  try {
    std::string message =
        writeMessageLine("error", code, errorMessageFormat(code), arguments);
    lineWritten = true;
    std::string page = buildErrorPage(code, message);
    writeOutput(page.data(), page.size());
  } catch (const std::bad_alloc&) {
    writeReportWithoutMemory(code, lineWritten, spare);
  }
  va_end(spare);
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

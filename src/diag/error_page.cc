// Building the error page. Every text that comes from outside (program name,
// message, server variables, directory) is HTML-escaped on the page.

#include "diag/error_page.h"

#include <stdio.h>

#include "diag/messages.h"
#include "platform/directory.h"

namespace zedvarn {
namespace {

// A directory is shown whole or not at all: at most 259 characters.
constexpr size_t kDirectoryLimit = 260;

// Begins with the last header line and the blank line that ends the headers, so the status line
// must be written before it. It ends inside an open <b>, which the error number's text closes.
constexpr char kErrorPageHead[] =
    "Content-type: text/html\n"
    "\n"
    "<html>\n"
    "<head>\n"
    "<title>Gantrel Error</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Gantrel Error</h1>\n"
    "\n"
    "<p>Error processing a Gantrel transaction.\n"
    "<p>\n"
    "<b>";

// An unset variable shows as "?", while one set to nothing shows as empty. Only the value is
// escaped; `label` and `lineEnd` are written raw because they carry markup, so they must be fixed
// texts.
void writeVariableLine(TextOutput* out, const EnvironmentList& environment,
                       const char* label, TextView name, const char* lineEnd) {
  textRaw(out, label);
  const char* value = lookupEnvironment(environment, name);
  textEscaped(out, value != nullptr ? value : "?");
  textRaw(out, lineEnd);
}

}  // namespace

void writeErrorPage(TextOutput* out, const RequestOutcome& outcome,
                    const ErrorPageDetails& details) {
  long code = outcome.code;
  char directory[1024] = "";
  // A failure leaves the directory blank instead of stopping the page, which is itself the answer
  // to an error.
  if (!currentDirectory(directory, kDirectoryLimit)) {
    directory[0] = '\0';
  }

  // A number outside the table still gets a row, with status 500 and an empty message, so the
  // lines below need no check.
  const ErrorRow& row = errorRow(code);
  char line[64];
  // The longest status line in the table, "Status: 503 Unavailable" with its newline, takes 24
  // characters and fits the buffer.
  snprintf(line, sizeof line, "Status: %d %s\n", row.status, row.reason);
  textRaw(out, line);
  textRaw(out, kErrorPageHead);
  // Terse pages keep where the program is installed to themselves.
  textEscaped(out, details.terse ? fileNameOf(details.programName)
                                 : details.programName);
  snprintf(line, sizeof line, ": error %ld</b>\n", code);
  textRaw(out, line);

  // The message is held back as well as the server details, since its values can quote the request
  // or the configuration. The closing tags below serve both forms.
  if (!details.terse) {
    textRaw(out, "<b><pre>\n");
    textFormattedValues(out, row.format, outcome.values, kMaxMessageValues);
    textRaw(out,
            "\n"
            "</pre></b>\n"
            "<p>\n"
            "<br>Gantrel version: 1.0\n"
            "<br>compiled on: " __DATE__ " " __TIME__ "\n");
    writeVariableLine(out, details.environment,
                      "<br>server software: ", "SERVER_SOFTWARE", "\n");
    writeVariableLine(out, details.environment,
                      "<br>server name: ", "SERVER_NAME", " \n");
    writeVariableLine(out, details.environment,
                      "<br>gateway interface: ", "GATEWAY_INTERFACE", "\n");
    writeVariableLine(out, details.environment,
                      "<br>script name: ", "SCRIPT_NAME", "\n");
    textRaw(out, "<br>current directory: ");
    textEscaped(out, directory);
    textRaw(out, "\n\n");
  }
  textRaw(out,
          "</body>\n"
          "</html>\n");
}

}  // namespace zedvarn

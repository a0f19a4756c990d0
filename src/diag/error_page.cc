// Building the error page. Every text that comes from outside (program name,
// message, server variables, directory) is HTML-escaped on the page.

#include "diag/error_page.h"

#include <cstdio>

#include "config/settings.h"
#include "diag/diagnostics.h"
#include "diag/text_format.h"
#include "driver/environment.h"
#include "platform/directory.h"

namespace zedvarn {
namespace {

// A directory is shown whole or not at all: at most 259 characters.
constexpr std::size_t kDirectoryLimit = 260;

void appendVariableLine(std::string* page, const char* label,
                        std::string_view name, const char* lineEnd) {
  page->append(label);
  std::optional<std::string_view> value =
      lookupEnvironment(processEnvironment, name);
  appendHtmlEscaped(page, value ? *value : "?");
  page->append(lineEnd);
}

}  // namespace

const char kErrorPageHead[] =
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

const char* errorPageStatusLine(long code) {
  return code == 4 ? "Status: 503 Unavailable\n" : "Status: 500 Error\n";
}

std::string buildErrorPage(long code, std::string_view message) {
  char directory[1024] = "";
  if (!currentDirectory(directory, kDirectoryLimit)) {
    directory[0] = '\0';
  }

  std::string page;
  page.reserve(1024 + message.size());
  page.append(errorPageStatusLine(code));
  page.append(kErrorPageHead);
  appendHtmlEscaped(&page, programName);
  char codeText[32];
  std::snprintf(codeText, sizeof codeText, ": error %ld</b>\n", code);
  page.append(codeText);

  if (settings.terseErrors == 0) {
    page.append("<b><pre>\n");
    appendHtmlEscaped(&page, message);
    page.append(
        "\n"
        "</pre></b>\n"
        "<p>\n"
        "<br>Gantrel version: 1.0\n"
        "<br>compiled on: " __DATE__ " " __TIME__ "\n");
    appendVariableLine(&page, "<br>server software: ", "SERVER_SOFTWARE", "\n");
    appendVariableLine(&page, "<br>server name: ", "SERVER_NAME", " \n");
    appendVariableLine(&page, "<br>gateway interface: ", "GATEWAY_INTERFACE",
                       "\n");
    appendVariableLine(&page, "<br>script name: ", "SCRIPT_NAME", "\n");
    page.append("<br>current directory: ");
    appendHtmlEscaped(&page, directory);
    page.append("\n\n");
  }
  page.append(
      "</body>\n"
      "</html>\n");
  return page;
}

}  // namespace zedvarn

// The CGI error response that answers the web server after a fatal error.

#ifndef ZEDVARN_DIAG_ERROR_PAGE_H_
#define ZEDVARN_DIAG_ERROR_PAGE_H_

#include <string>
#include <string_view>

namespace zedvarn {

// The page's status line for error `code`: 503 for a failed connect (error
// 4), 500 for every other error.
const char* errorPageStatusLine(long code);

// The fixed lines between the status line and the program name of the bold
// line, which ends the head.
extern const char kErrorPageHead[];

// The whole page for error `code` with its formatted `message`, every line
// ending in a single LF. Reads programName, settings.terseErrors, the
// process environment and the working directory as they are now.
std::string buildErrorPage(long code, std::string_view message);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_ERROR_PAGE_H_

// The CGI error response that answers the web server after a fatal error.

#ifndef ZEDVARN_DIAG_ERROR_PAGE_H_
#define ZEDVARN_DIAG_ERROR_PAGE_H_

#include "cgi/environment.h"
#include "diag/outcome.h"
#include "diag/text_format.h"

namespace zedvarn {

// What the page tells besides the error.
struct ErrorPageDetails {
  const char* programName;  // argument zero of the program
  bool terse;               // only the program's file name and the code
  // The request's environment, for the server variables the page shows.
  EnvironmentList environment;
};

// Writes the whole page for a failed `outcome`, every line ending in a
// single LF. `out` must escape HTML. Reads the working directory as it is
// now.
void writeErrorPage(TextOutput* out, const RequestOutcome& outcome,
                    const ErrorPageDetails& details);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_ERROR_PAGE_H_

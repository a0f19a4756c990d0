// The CGI error response that answers the web server after a fatal error.

#ifndef ZEDVARN_DIAG_ERROR_PAGE_H_
#define ZEDVARN_DIAG_ERROR_PAGE_H_

#include <stdarg.h>

#include "diag/text_format.h"

namespace zedvarn {

// Writes the whole page for error `code`, its message made from `format` and
// `arguments`, every line ending in a single LF. `out` must escape HTML.
// Reads programName, settings.terseErrors, the process environment and the
// working directory as they are now.
void writeErrorPage(TextOutput* out, long code, const char* format,
                    va_list arguments);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_ERROR_PAGE_H_

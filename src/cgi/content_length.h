// Reading the CGI variable CONTENT_LENGTH.

#ifndef ZEDVARN_CGI_CONTENT_LENGTH_H_
#define ZEDVARN_CGI_CONTENT_LENGTH_H_

#include <stdint.h>

#include "util/text_view.h"

namespace zedvarn {

// The empty text is 0. Otherwise leading space, tab, LF, VT, FF and CR are
// skipped, and the rest must be a signed decimal number read into 32 bits
// (see parseDecimal32). Returns false for any other text.
bool parseContentLength(TextView text, uint32_t* length);

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_CONTENT_LENGTH_H_

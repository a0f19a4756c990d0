// Formatting helpers shared by the error lines, the error page and the trace.

#ifndef ZEDVARN_DIAG_TEXT_FORMAT_H_
#define ZEDVARN_DIAG_TEXT_FORMAT_H_

#include <cstdarg>
#include <string>
#include <string_view>

namespace zedvarn {

// Appends `format` filled in from `arguments`, in the printf style, whatever
// its length. Only the format is interpreted: a percent sign in an argument
// is copied like any other byte.
void appendFormatted(std::string* out, const char* format, va_list arguments);

// The HTML character reference for &, <, > and "; null for any other byte.
const char* htmlCharacterReference(char byte);

// Appends `text` with each &, <, > and " written as its HTML character
// reference.
void appendHtmlEscaped(std::string* out, std::string_view text);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_TEXT_FORMAT_H_

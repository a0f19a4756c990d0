// Numbered errors and warnings: one line on standard error each, and for an
// error the CGI error page and the end of the process.

#ifndef ZEDVARN_DIAG_REPORT_H_
#define ZEDVARN_DIAG_REPORT_H_

#include <cstddef>

#include "diag/messages.h"

namespace zedvarn {

// Argument zero of the command line, set by runRequest first thing; it
// begins every error and warning line.
extern const char* programName;

// Writes "<programName>: error <code>: <message>" to standard error and the
// CGI error page to standard output, shuts the socket layer down and ends the
// process with status 1. `code` is an ErrorCode; the arguments must match the
// placeholders of its message: %s a C string, %d an int, %ld a long, %hu an
// unsigned 16-bit value, %lu an unsigned long. Needs no memory of the heap,
// so it also reports that memory has run out.
[[noreturn]] void reportError(long code, ...);

// Writes "<programName>: warning <code>: <message>" to standard error and
// returns. `code` is a WarningCode.
void reportWarning(long code, ...);

// Where writeErrorLine and writeWarningLine hand their bytes, with the
// caller's `context`; a line may come in several pieces.
using LineSink = void (*)(void* context, const char* bytes, std::size_t count);

// The lines of reportError and reportWarning, byte for byte and line feed
// included, handed to `write` instead of standard error; for the checker,
// which shows the gateway's lines among its own. The same arguments as there.
void writeErrorLine(LineSink write, void* context, long code, ...);
void writeWarningLine(LineSink write, void* context, long code, ...);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_REPORT_H_

// Numbered errors and warnings, and the debug trace.

#ifndef ZEDVARN_DIAG_DIAGNOSTICS_H_
#define ZEDVARN_DIAG_DIAGNOSTICS_H_

namespace zedvarn {

// Argument zero of the command line, set by runRequest first thing; it
// begins every error and warning line.
extern const char* programName;

// Writes "<programName>: error <code>: <message>" to standard error and the
// CGI error page to standard output, shuts the socket layer down and ends the
// process with status 1. The arguments must match the placeholders of the
// error's message: %s a C string, %d an int, %ld a long, %hu an unsigned
// 16-bit value, %lu an unsigned long.
[[noreturn]] void reportError(long code, ...);

// Writes "<programName>: warning <code>: <message>" to standard error and
// returns.
void reportWarning(long code, ...);

// Appends one time-stamped line to "zedvarn.dbg" when debug is on; does
// nothing at all when it is off. Failures are ignored.
void traceMessage(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_DIAGNOSTICS_H_

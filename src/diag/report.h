// Numbered errors and warnings as the lines that report them:
// "<program>: error <code>: <message>" and "<program>: warning <code>:
// <message>", one line each.

#ifndef ZEDVARN_DIAG_REPORT_H_
#define ZEDVARN_DIAG_REPORT_H_

#include "diag/outcome.h"
#include "diag/text_format.h"
#include "util/byte_stream.h"

namespace zedvarn {

// The error line of a failed `outcome`, line feed included, to `errors`.
// `programName` is argument zero of the program that ran the request.
// Takes no heap memory, so that it also reports that memory has run out.
void writeErrorLine(ByteSink errors, const char* programName,
                    const RequestOutcome& outcome);

// The line of warning `code` (a WarningCode), with the values of its
// placeholders, to `errors`.
void writeWarningLine(ByteSink errors, const char* programName, long code,
                      MessageValue first = MessageValue(),
                      MessageValue second = MessageValue());

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_REPORT_H_

// The numbered message tables. Their numbers are printed with every message,
// so they are an external interface: numbers are never reused or moved, and
// the tables of docs/errors.md and the manual pages are kept equal to these
// by tests.

#ifndef ZEDVARN_DIAG_MESSAGES_H_
#define ZEDVARN_DIAG_MESSAGES_H_

namespace zedvarn {

// The errors, with their numbers. Reserved numbers are raised by no path.
enum ErrorCode : long {
  kErrorOutOfMemory = 1,
  kErrorConfigurationUnreadable = 2,
  kErrorReadingConfiguration = 3,  // reserved
  kErrorConnecting = 4,
  kErrorCreatingSocket = 5,
  kErrorResolvingHost = 6,
  kErrorEntryWithoutEquals = 7,  // reserved
  kErrorNoLink = 8,
  kErrorPathInfoUnset = 9,  // reserved
  kErrorSending = 10,
  kErrorReceiving = 11,
  kErrorBadContentLength = 12,
  kErrorLocalHostName = 13,
  kErrorBinaryOutput = 14,  // reserved
  kErrorServerClosed = 15,
  kErrorSocketLayerStart = 16,
  kErrorSocketLayerVersion = 17,
  kErrorShortBody = 18,
  kErrorWritingOutput = 19,
  kErrorBusy = 20,  // zedvarn-fcgi beyond --max-in-flight
  kErrorReadingBody = 21,
};
inline constexpr long kLastErrorCode = kErrorReadingBody;

enum WarningCode : long {
  kWarningInvalidKeyword = 1,
  kWarningInvalidValue = 2,
  kWarningNotEnoughParameters = 3,
  kWarningNoParameters = 4,
  kWarningInvalidProtocol = 5,
  kWarningBadPort = 6,
  kWarningProtocolWithoutTransaction = 7,
  kWarningInvalidOption = 8,
  kWarningInvalidOptionValue = 9,
};
inline constexpr long kLastWarningCode = kWarningInvalidOptionValue;

// One row of the error table: what the page's status line says, and the
// message's format.
struct ErrorRow {
  int status;          // HTTP status of the error page
  const char* reason;  // its reason phrase
  const char* format;
};

// The row of error `code`, 1 to kLastErrorCode; a row with status 500 and an
// empty format for any other number.
const ErrorRow& errorRow(long code);

// The format of error `code`; "" for a number outside the table.
const char* errorMessageFormat(long code);

// The format of warning `code`, 1 to kLastWarningCode; "" for any other.
const char* warningMessageFormat(long code);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_MESSAGES_H_

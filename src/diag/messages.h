// The numbered message tables. Their numbers are printed with every message,
// so they are an external interface: numbers are never reused or moved.

#ifndef ZEDVARN_DIAG_MESSAGES_H_
#define ZEDVARN_DIAG_MESSAGES_H_

namespace zedvarn {

inline constexpr long kLastErrorCode = 18;
inline constexpr long kLastWarningCode = 7;

// The format of error `code`, 1 to kLastErrorCode; "" for any other number.
const char* errorMessageFormat(long code);

// The format of warning `code`, 1 to kLastWarningCode; "" for any other.
const char* warningMessageFormat(long code);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_MESSAGES_H_

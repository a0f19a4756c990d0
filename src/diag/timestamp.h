// The 24-character timestamp that begins every trace line.

#ifndef ZEDVARN_DIAG_TIMESTAMP_H_
#define ZEDVARN_DIAG_TIMESTAMP_H_

#include <stddef.h>

#include "platform/clock.h"

namespace zedvarn {

inline constexpr size_t kTimestampLength = 24;

// "Sun Jun 02 09:05:07 1996": English names whatever the locale, the day
// with a leading zero, written NUL-terminated into `text`, which holds
// kTimestampLength + 1 bytes. Out-of-range fields are clamped, so the result
// always has exactly kTimestampLength characters.
void formatTimestamp(const LocalTime& time, char* text);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_TIMESTAMP_H_

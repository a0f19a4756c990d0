// Reading of signed decimal numbers into 32 bits, the same on every
// platform whatever the width of long.

#ifndef ZEDVARN_UTIL_DECIMAL_H_
#define ZEDVARN_UTIL_DECIMAL_H_

#include <stdint.h>

#include "util/text_view.h"

namespace zedvarn {

// Reads `text` as an optional "+" or "-" followed by one or more decimal
// digits and nothing else. The digits are read as an unsigned 32-bit number,
// a value too large becoming 4294967295; a minus sign then negates it modulo
// 2 to the power 32. Returns false, leaving `value` alone, for any other text.
bool parseDecimal32(TextView text, uint32_t* value);

}  // namespace zedvarn

#endif  // ZEDVARN_UTIL_DECIMAL_H_

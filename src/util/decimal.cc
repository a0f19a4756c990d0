// Saturating decimal reading.

#include "util/decimal.h"

namespace zedvarn {

bool parseDecimal32(TextView text, uint32_t* value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text = text.substr(1);
  }
  if (text.empty()) {
    return false;
  }
  uint64_t number = 0;
  for (char digit : text) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    number = number * 10 + static_cast<uint64_t>(digit - '0');
    // Clamping at every digit keeps the product far below the 64-bit limit, while the loop goes on
    // to reject a later non-digit.
    if (number > 0xFFFFFFFFu) {
      number = 0xFFFFFFFFu + uint64_t{1};  // stays above the limit
    }
  }
  // For "-4294967296" the result is 4294967295, and 0 minus that wraps to 1.
  uint32_t result =
      number > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(number);
  *value = negative ? 0u - result : result;
  return true;
}

}  // namespace zedvarn

// The fuzzers' own reading of a signed decimal into 32 bits, written apart
// from the gateway's: an optional sign and one or more digits, saturating at
// 4294967295, a minus then negating modulo 2 to the power 32.

#ifndef ZEDVARN_FUZZ_REFERENCE_DECIMAL_H_
#define ZEDVARN_FUZZ_REFERENCE_DECIMAL_H_

#include <cstdint>
#include <string_view>

namespace zedvarn::fuzz {

inline bool referenceDecimal32(std::string_view text, std::uint32_t* result) {
  std::size_t i = 0;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    minus = text[i] == '-';
    ++i;
  }
  if (i == text.size()) {
    return false;
  }
  std::uint32_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    std::uint32_t digit = static_cast<std::uint32_t>(text[i] - '0');
    if (saturated || value > (UINT32_MAX - digit) / 10) {
      saturated = true;
      value = UINT32_MAX;
    } else {
      value = value * 10 + digit;
    }
  }
  *result = minus ? static_cast<std::uint32_t>(0) - value : value;
  return true;
}

}  // namespace zedvarn::fuzz

#endif  // ZEDVARN_FUZZ_REFERENCE_DECIMAL_H_

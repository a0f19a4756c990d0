// Comparison of texts that ignores the case of the ASCII letters only.

#ifndef ZEDVARN_UTIL_ASCII_H_
#define ZEDVARN_UTIL_ASCII_H_

#include "util/text_view.h"

namespace zedvarn {

// A to Z become a to z; every other byte stays as it is.
inline unsigned char foldAsciiCase(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32)
                                    : byte;
}

// A to Z and a to z are folded; every other byte must match exactly, and the
// lengths must be equal.
bool equalsIgnoringAsciiCase(TextView left, TextView right);

}  // namespace zedvarn

#endif  // ZEDVARN_UTIL_ASCII_H_

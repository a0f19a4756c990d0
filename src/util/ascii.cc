// ASCII-only case folding.

#include "util/ascii.h"

namespace zedvarn {
namespace {

unsigned char foldAscii(unsigned char byte) {
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + 32)
                                    : byte;
}

}  // namespace

bool equalsIgnoringAsciiCase(TextView left, TextView right) {
  if (left.size() != right.size()) {
    return false;
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (foldAscii(static_cast<unsigned char>(left[i])) !=
        foldAscii(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace zedvarn

// ASCII-only case folding.

#include "util/ascii.h"

namespace zedvarn {

bool equalsIgnoringAsciiCase(TextView left, TextView right) {
  // Folding turns one byte into one byte, so texts of different sizes cannot match and one index
  // serves both.
  if (left.size() != right.size()) {
    return false;
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (foldAsciiCase(static_cast<unsigned char>(left[i])) !=
        foldAsciiCase(static_cast<unsigned char>(right[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace zedvarn

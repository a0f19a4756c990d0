// CONTENT_LENGTH as a 32-bit count.

#include "cgi/content_length.h"

#include "util/decimal.h"

namespace zedvarn {

bool parseContentLength(std::string_view text, std::uint32_t* length) {
  if (text.empty()) {
    *length = 0;
    return true;
  }
  std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  if (start == std::string_view::npos) {
    return false;
  }
  return parseDecimal32(text.substr(start), length);
}

}  // namespace zedvarn

// CONTENT_LENGTH as a 32-bit count.

#include "cgi/content_length.h"

#include "util/decimal.h"

namespace zedvarn {
namespace {

bool isLeadingSpace(char byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' ||
         byte == '\f' || byte == '\r';
}

}  // namespace

bool parseContentLength(TextView text, uint32_t* length) {
  if (text.empty()) {
    *length = 0;
    return true;
  }
  size_t start = 0;
  while (start < text.size() && isLeadingSpace(text[start])) {
    ++start;
  }
  // Blanks alone fail, though the empty text above counts as 0.
  if (start == text.size()) {
    return false;
  }
  // Only leading space is gone here: "12 " still carries its trailing blank and fails, while " -1"
  // goes on as "-1".
  return parseDecimal32(text.substr(start), length);
}

}  // namespace zedvarn

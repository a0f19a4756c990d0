// Bytes made readable for the targets' failure messages.

#ifndef ZEDVARN_FUZZ_ESCAPED_TEXT_H_
#define ZEDVARN_FUZZ_ESCAPED_TEXT_H_

#include <cstdio>
#include <string>
#include <string_view>

namespace zedvarn::fuzz {

// Printable ASCII as it is, every other byte and the backslash as \xNN.
inline std::string escapedText(std::string_view text) {
  std::string out;
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    }
  }
  return out;
}

}  // namespace zedvarn::fuzz

#endif  // ZEDVARN_FUZZ_ESCAPED_TEXT_H_

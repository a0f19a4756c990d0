// printf-style formatting into a growing text, and HTML escaping.

#include "diag/text_format.h"

#include <cstdio>

namespace zedvarn {

void appendFormatted(std::string* out, const char* format, va_list arguments) {
  char small[512];
  va_list copy;
  va_copy(copy, arguments);
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) {
    return;
  }
  if (static_cast<std::size_t>(length) < sizeof small) {
    out->append(small, static_cast<std::size_t>(length));
    return;
  }
  std::size_t start = out->size();
  out->resize(start + static_cast<std::size_t>(length) + 1);
  std::vsnprintf(out->data() + start, static_cast<std::size_t>(length) + 1,
                 format, arguments);
  out->resize(start + static_cast<std::size_t>(length));
}

const char* htmlCharacterReference(char byte) {
  switch (byte) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    default:
      return nullptr;
  }
}

void appendHtmlEscaped(std::string* out, std::string_view text) {
  std::size_t plainStart = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (const char* reference = htmlCharacterReference(text[i])) {
      out->append(text.substr(plainStart, i - plainStart));
      out->append(reference);
      plainStart = i + 1;
    }
  }
  out->append(text.substr(plainStart));
}

}  // namespace zedvarn

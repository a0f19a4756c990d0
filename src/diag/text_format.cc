// Formatting through a fixed buffer, with HTML or control-byte escaping.

#include "diag/text_format.h"

#include <stdio.h>
#include <string.h>

namespace zedvarn {
namespace {

void put(TextOutput* out, const char* bytes, size_t count) {
  while (count > 0) {
    if (out->fill == sizeof out->data) {
      textFlush(out);
    }
    size_t room = sizeof out->data - out->fill;
    size_t piece = count < room ? count : room;
    memcpy(out->data + out->fill, bytes, piece);
    out->fill += piece;
    bytes += piece;
    count -= piece;
  }
}

bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

TextOutput makeTextOutput(void (*write)(void*, const char*, size_t),
                          void* context, Escaping escaping) {
  TextOutput out;
  out.write = write;
  out.context = context;
  out.escaping = escaping;
  out.fill = 0;
  return out;
}

void textRaw(TextOutput* out, TextView text) {
  put(out, text.data(), text.size());
}

void textEscaped(TextOutput* out, TextView text) {
  if (out->escaping == Escaping::kNone) {
    put(out, text.data(), text.size());
    return;
  }
  size_t plainStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char replacement[8];
    const char* reference = nullptr;
    if (out->escaping == Escaping::kHtml) {
      reference = htmlCharacterReference(text[i]);
    } else if (isControlByte(static_cast<unsigned char>(text[i]))) {
      static constexpr char kHexDigits[] = "0123456789abcdef";
      unsigned char byte = static_cast<unsigned char>(text[i]);
      replacement[0] = '\\';
      replacement[1] = 'x';
      replacement[2] = kHexDigits[byte >> 4];
      replacement[3] = kHexDigits[byte & 0xF];
      replacement[4] = '\0';
      reference = replacement;
    }
    if (reference != nullptr) {
      put(out, text.data() + plainStart, i - plainStart);
      put(out, reference, strlen(reference));
      plainStart = i + 1;
    }
  }
  put(out, text.data() + plainStart, text.size() - plainStart);
}

void textFormatted(TextOutput* out, const char* format, va_list arguments) {
  va_list next;
  va_copy(next, arguments);
  const char* plain = format;
  const char* at = format;
  while (*at != '\0') {
    if (*at != '%') {
      ++at;
      continue;
    }
    put(out, plain, static_cast<size_t>(at - plain));
    char number[32];
    int length = -1;
    if (at[1] == 's') {
      const char* text = va_arg(next, const char*);
      textEscaped(out, text != nullptr ? text : "(null)");
      at += 2;
    } else if (at[1] == 'd') {
      length = snprintf(number, sizeof number, "%d", va_arg(next, int));
      at += 2;
    } else if (at[1] == 'l' && at[2] == 'd') {
      length = snprintf(number, sizeof number, "%ld", va_arg(next, long));
      at += 3;
    } else if (at[1] == 'l' && at[2] == 'u') {
      length =
          snprintf(number, sizeof number, "%lu", va_arg(next, unsigned long));
      at += 3;
    } else if (at[1] == 'h' && at[2] == 'u') {
      // A 16-bit argument arrives promoted to int.
      length = snprintf(number, sizeof number, "%hu",
                        static_cast<unsigned short>(va_arg(next, int)));
      at += 3;
    } else if (at[1] == '%') {
      put(out, "%", 1);
      at += 2;
    } else {
      // Not a conversion of the tables: written as it stands.
      put(out, at, 1);
      ++at;
    }
    if (length > 0) {
      put(out, number, static_cast<size_t>(length));
    }
    plain = at;
  }
  put(out, plain, static_cast<size_t>(at - plain));
  va_end(next);
}

void textFlush(TextOutput* out) {
  if (out->fill > 0) {
    out->write(out->context, out->data, out->fill);
    out->fill = 0;
  }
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

}  // namespace zedvarn

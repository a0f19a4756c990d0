// Formatting through a fixed buffer, with HTML or control-byte escaping.

#include "diag/text_format.h"

#include <stdio.h>
#include <string.h>

namespace zedvarn {
namespace {

// Copies bytes into the buffer in pieces, flushing only when another byte has to go into a full
// one. With an empty buffer, 10000 bytes go in as 8192, then a flush, then 1808 that stay until
// the next flush. The loop ends even if the sink fails, because textFlush empties the buffer
// either way.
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

// Bytes from 0x80 up are not control bytes, so UTF-8 text passes unchanged.
bool isControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

}  // namespace

// The data array is left unset; only its first `fill` bytes have meaning.
TextOutput makeTextOutput(ByteSink sink, Escaping escaping) {
  TextOutput out;
  out.sink = sink;
  out.escaping = escaping;
  out.error = 0;
  out.fill = 0;
  return out;
}

void textRaw(TextOutput* out, TextView text) {
  put(out, text.data(), text.size());
}

// Copies runs of unchanged bytes whole and puts a replacement between them. As HTML, "a<b" goes
// out as "a", "&lt;" and "b". The input is scanned once and replacements are never scanned again.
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
      // The unsigned type keeps both table indexes within 0 to 15 where char is signed. Byte 0x1B
      // gives indexes 1 and 11, hence \x1b.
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
      // The next run starts after the replaced byte, which must not be written itself.
      plainStart = i + 1;
    }
  }
  put(out, text.data() + plainStart, text.size() - plainStart);
}

namespace {

// The arguments of a format as they come from a va_list.
class VaListArguments {
 public:
  // Works on a copy, so the caller's list still belongs to the caller, who must end it. Each
  // accessor consumes one argument, so the calls must follow the placeholders' order and types.
  explicit VaListArguments(va_list arguments) { va_copy(list_, arguments); }
  ~VaListArguments() { va_end(list_); }
  VaListArguments(const VaListArguments&) = delete;
  VaListArguments& operator=(const VaListArguments&) = delete;

  const char* text() { return va_arg(list_, const char*); }
  int integer() { return va_arg(list_, int); }
  long longInteger() { return va_arg(list_, long); }
  unsigned long unsignedLong() { return va_arg(list_, unsigned long); }
  // A 16-bit argument arrives promoted to int.
  unsigned short unsignedShort() {
    return static_cast<unsigned short>(va_arg(list_, int));
  }

 private:
  va_list list_;
};

// The arguments of a format as values, in order.
class ValueArguments {
 public:
  // Keeps only the pointer; the array must outlive this object.
  ValueArguments(const MessageValue* values, size_t count)
      : values_(values), count_(count) {}

  const char* text() { return next().text; }
  int integer() { return static_cast<int>(next().number); }
  long longInteger() { return next().number; }
  // Converting back restores a count stored as a negative long: with a 32-bit long, 4294967295 is
  // held as -1 and read as 4294967295.
  unsigned long unsignedLong() {
    return static_cast<unsigned long>(next().number);
  }
  unsigned short unsignedShort() {
    return static_cast<unsigned short>(next().number);
  }

 private:
  // Once the values are used up, every further call yields an empty one: null text and number 0.
  MessageValue next() {
    return used_ < count_ ? values_[used_++] : MessageValue();
  }

  const MessageValue* values_;
  size_t count_;
  size_t used_ = 0;
};

// Walks the format once, with `plain` marking the start of fixed text not yet written. Each
// placeholder first writes that text, then takes one argument from `next`. Either argument class
// fits, as both offer the same accessors.
template <typename Arguments>
void formatWith(TextOutput* out, const char* format, Arguments& next) {
  const char* plain = format;
  const char* at = format;
  while (*at != '\0') {
    if (*at != '%') {
      ++at;
      continue;
    }
    put(out, plain, static_cast<size_t>(at - plain));
    char number[32];
    // Stays negative unless a numeric branch sets it, so the shared write below is skipped for
    // texts and percent signs.
    int length = -1;
    // Looking ahead stays inside the string: at[2] is read only after at[1] matched a letter. A
    // percent sign at the very end reaches the last branch and is written as it is.
    if (at[1] == 's') {
      const char* text = next.text();
      textEscaped(out, text != nullptr ? text : "(null)");
      at += 2;
    } else if (at[1] == 'd') {
      length = snprintf(number, sizeof number, "%d", next.integer());
      at += 2;
    } else if (at[1] == 'l' && at[2] == 'd') {
      length = snprintf(number, sizeof number, "%ld", next.longInteger());
      at += 3;
    } else if (at[1] == 'l' && at[2] == 'u') {
      length = snprintf(number, sizeof number, "%lu", next.unsignedLong());
      at += 3;
    } else if (at[1] == 'h' && at[2] == 'u') {
      length = snprintf(number, sizeof number, "%hu", next.unsignedShort());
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
  // Writes the fixed text after the last placeholder, or the whole format if it has none.
  put(out, plain, static_cast<size_t>(at - plain));
}

}  // namespace

void textFormatted(TextOutput* out, const char* format, va_list arguments) {
  VaListArguments next(arguments);
  formatWith(out, format, next);
}

void textFormattedValues(TextOutput* out, const char* format,
                         const MessageValue* values, size_t count) {
  ValueArguments next(values, count);
  formatWith(out, format, next);
}

// An empty buffer causes no write. After a failure later flushes still call the sink, but only the
// first error is kept, and the failed bytes are dropped.
void textFlush(TextOutput* out) {
  if (out->fill > 0) {
    int error = writeTo(out->sink, out->data, out->fill);
    if (out->error == 0) {
      out->error = error;
    }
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

// Formatted, escaped text written through a fixed buffer, shared by the error
// lines, the error page and the trace. Nothing here takes heap memory, so a
// report can be written after memory has run out.

#ifndef ZEDVARN_DIAG_TEXT_FORMAT_H_
#define ZEDVARN_DIAG_TEXT_FORMAT_H_

#include <stdarg.h>
#include <stddef.h>

#include "util/byte_stream.h"
#include "util/text_view.h"

namespace zedvarn {

// How outside text is written.
enum class Escaping {
  kNone,
  kHtml,     // &, <, > and " as HTML character references
  kControl,  // bytes below 0x20 and 0x7F as \x and two lower-case hex digits
};

// Collects bytes and hands them on to `sink` when full and at textFlush.
// `escaping` applies to textEscaped and to the arguments of textFormatted;
// fixed text goes out as it is. The buffer holds the longest trace line
// whole (a host of a whole configuration line, each byte escaped as four,
// after a request id), so that each trace line is one write.
struct TextOutput {
  ByteSink sink;
  Escaping escaping;
  int error;  // 0, or the error code of the first write that failed
  size_t fill;
  char data[8192];
};

// An empty output over `sink`.
TextOutput makeTextOutput(ByteSink sink, Escaping escaping);

// One value for a placeholder of a message: a text for %s, a number for
// the others. A text must stay in place while the value is used.
struct MessageValue {
  constexpr MessageValue() : text(nullptr), number(0) {}
  constexpr MessageValue(const char* value) : text(value), number(0) {}
  constexpr MessageValue(int value) : text(nullptr), number(value) {}
  constexpr MessageValue(long value) : text(nullptr), number(value) {}
  constexpr MessageValue(unsigned value) : text(nullptr), number(value) {}
  // A count beyond LONG_MAX comes back whole: %lu reads the same bits.
  constexpr MessageValue(unsigned long value)
      : text(nullptr), number(static_cast<long>(value)) {}

  const char* text;
  long number;
};

// Fixed text, never escaped.
void textRaw(TextOutput* out, TextView text);

// Outside text, escaped as the output says.
void textEscaped(TextOutput* out, TextView text);

// `format` filled in from `arguments`: the format's own text is written as it
// is, each argument escaped. Understands %s, %d, %ld, %hu, %lu and %%, the
// conversions of the message tables; a percent sign in an argument is
// copied like any other byte.
void textFormatted(TextOutput* out, const char* format, va_list arguments);

// The same with the arguments as `count` values, in order; a placeholder
// beyond them is written as "(null)" or 0.
void textFormattedValues(TextOutput* out, const char* format,
                         const MessageValue* values, size_t count);

// Hands on what is collected.
void textFlush(TextOutput* out);

// The HTML character reference for &, <, > and "; null for any other byte.
const char* htmlCharacterReference(char byte);

}  // namespace zedvarn

#endif  // ZEDVARN_DIAG_TEXT_FORMAT_H_

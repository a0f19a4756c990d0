// Writing access log lines.

#include "fcgi/access_log.h"

#include <cstdio>
#include <ctime>

#include "platform/log_file.h"
#include "platform/server_socket.h"

namespace zedvarn::fcgi {
namespace {

// Indexed by the high and then the low four bits of a byte, so an escaped byte takes exactly two
// lower-case digits: 0x0a gives "0" and "a".
constexpr char kHexDigits[] = "0123456789abcdef";

// Text as the gateway's lines show it: control bytes, and here also the
// quote and the backslash that delimit a field, as \xHH.
void appendText(std::string* out, TextView text) {
  for (char character : text) {
    // Where char is signed, a byte such as 0xff would be negative: it would pass the test for
    // control bytes and index before the digits. Bytes above 0x7f go out unchanged here.
    unsigned char byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f || byte == '"' || byte == '\\') {
      *out += "\\x";
      *out += kHexDigits[byte >> 4];
      *out += kHexDigits[byte & 0xf];
    } else {
      *out += character;
    }
  }
}

// A JSON string's content: control bytes, the quote and the backslash
// escaped, and bytes above 0x7f as the characters of the same number, so
// that every line is valid JSON whatever the request held.
void appendJsonText(std::string* out, TextView text) {
  for (char character : text) {
    unsigned char byte = static_cast<unsigned char>(character);
    if (byte == '"' || byte == '\\') {
      *out += '\\';
      *out += character;
    } else if (byte < 0x20 || byte >= 0x7f) {
      *out += "\\u00";
      *out += kHexDigits[byte >> 4];
      *out += kHexDigits[byte & 0xf];
    } else {
      *out += character;
    }
  }
}

std::string isoTime(std::int64_t unixMilliseconds) {
  // 1766318400123 splits into 1766318400 seconds for the calendar and a remainder of 123 for the
  // fraction.
  std::time_t seconds = static_cast<std::time_t>(unixMilliseconds / 1000);
  std::tm utc{};
  // The result goes into the caller's own storage, so threads that log at the same time share no
  // buffer.
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec,
                static_cast<int>(unixMilliseconds % 1000));
  return text;
}

std::string seconds(std::int64_t microseconds) {
  char text[32];
  // Six decimals keep single microseconds: 1500 becomes "0.001500".
  std::snprintf(text, sizeof text, "%.6f", microseconds / 1e6);
  return text;
}

}  // namespace

std::string formatAccessLine(const AccessRecord& record,
                             AccessLogFormat format) {
  std::string line;
  // Only a first guess at the size; escapes can make the path longer, and the string then grows.
  line.reserve(128 + record.path.size());
  if (format == AccessLogFormat::kText) {
    line += isoTime(record.unixMilliseconds);
    line += ' ';
    appendText(&line, record.id);
    line += " \"";
    appendText(&line, record.method);
    line += ' ';
    appendText(&line, record.path);
    line += "\" ";
    line += std::to_string(record.status);
    line += ' ';
    line += std::to_string(record.bytes);
    line += ' ';
    line += seconds(record.durationMicroseconds);
  } else {
    line += "{\"time\":\"" + isoTime(record.unixMilliseconds) + "\",\"id\":\"";
    appendJsonText(&line, record.id);
    line += "\",\"method\":\"";
    appendJsonText(&line, record.method);
    line += "\",\"path\":\"";
    appendJsonText(&line, record.path);
    line += "\",\"status\":" + std::to_string(record.status) +
            ",\"bytes\":" + std::to_string(record.bytes) +
            ",\"duration\":" + seconds(record.durationMicroseconds) + "}";
  }
  // Added after the fields were escaped, so this is the one raw line feed in the line.
  line += '\n';
  return line;
}

void AccessLog::write(const AccessRecord& record) const {
  // A negative descriptor means no log, tested before the line is built.
  if (descriptor < 0) {
    return;
  }
  std::string line = formatAccessLine(record, format);
  int error = appendLine(descriptor, line.data(), line.size(), stream);
  if (error == 0) {
    // Success arms the complaint again. Relaxed order is enough because the flag guards no other
    // data.
    failing.store(false, std::memory_order_relaxed);
    return;
  }
  // The exchange returns the earlier value, so of several threads that fail together just one
  // complains. The flag is set even without a descriptor for complaints.
  if (!failing.exchange(true) && complaints >= 0) {
    std::string said = complaint + systemErrorText(error) + "\n";
    appendLine(complaints, said.data(), said.size(), complaintsStream);
  }
}

}  // namespace zedvarn::fcgi

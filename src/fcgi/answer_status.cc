// Reading a CGI head for its status.

#include "fcgi/answer_status.h"

#include "util/ascii.h"
#include "util/text_view.h"

namespace zedvarn::fcgi {
namespace {

bool startsWithField(TextView line, TextView name) {
  // Strictly longer, so a bare "Location:" with nothing after it does not count as a field.
  return line.size() > name.size() &&
         equalsIgnoringAsciiCase(line.substr(0, name.size()), name);
}

}  // namespace

void AnswerStatus::see(const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  // All progress is in members, so a line may be split anywhere between calls.
  for (std::size_t i = 0; i < count && !headDone_ && seen_ < kLookAt; ++i) {
    ++seen_;
    char byte = next[i];
    if (byte == '\n') {
      endLine();
    } else if (lineLength_ < kLineLimit) {
      // Bytes past the limit are dropped, yet the line still ends at its line feed, so a long
      // header does not hide the next one.
      line_[lineLength_++] = byte;
    }
  }
}

void AnswerStatus::endLine() {
  TextView line(line_, lineLength_);
  if (!line.empty() && line[line.size() - 1] == '\r') {
    line = line.substr(0, line.size() - 1);
  }
  // The view keeps its own length, so the buffer can be marked empty while the line is still read.
  lineLength_ = 0;
  if (line.empty()) {
    headDone_ = true;
    return;
  }
  if (startsWithField(line, "Location:")) {
    location_ = true;
  } else if (status_ == 0 && startsWithField(line, "Status:")) {
    TextView value = line.substr(7);
    std::size_t at = 0;
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) {
      ++at;
    }
    int code = 0;
    std::size_t digits = 0;
    while (at < value.size() && digits < 3 && value[at] >= '0' &&
           value[at] <= '9') {
      code = code * 10 + (value[at] - '0');
      ++at;
      ++digits;
    }
    // "404 Not Found" gives 4, 40, 404; "abc", "42" and "099" are refused.
    if (digits == 3 && code >= 100) {
      status_ = code;
    }
  }
}

int AnswerStatus::code() const {
  if (seen_ == 0) {
    return 0;
  }
  if (status_ != 0) {
    return status_;
  }
  return location_ ? 302 : 200;
}

}  // namespace zedvarn::fcgi

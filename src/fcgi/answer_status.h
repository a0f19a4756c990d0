// The HTTP status of a CGI answer, read from its head as it streams by:
// the Status header's code; else 302 for an answer with a Location header
// (a redirection); else 200.

#ifndef ZEDVARN_FCGI_ANSWER_STATUS_H_
#define ZEDVARN_FCGI_ANSWER_STATUS_H_

#include <cstddef>

namespace zedvarn::fcgi {

class AnswerStatus {
 public:
  // Looks at the next bytes of the answer; only the head's first 8 KiB
  // are read, the rest is passed over at no cost.
  void see(const void* bytes, std::size_t count);

  // 0 while no byte has been seen, else the status as far as the head
  // tells it.
  int code() const;

 private:
  static constexpr std::size_t kLookAt = 8192;
  static constexpr std::size_t kLineLimit = 128;

  void endLine();

  std::size_t seen_ = 0;
  bool headDone_ = false;
  bool location_ = false;
  int status_ = 0;
  char line_[kLineLimit];
  std::size_t lineLength_ = 0;
};

}  // namespace zedvarn::fcgi

#endif  // ZEDVARN_FCGI_ANSWER_STATUS_H_

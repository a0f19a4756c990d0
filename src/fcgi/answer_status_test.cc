/*
 * Feeds whole CGI answers to AnswerStatus in pieces of different sizes and expects the same code
 * each time, since a line's state must survive from one call to the next.
 */
#include "fcgi/answer_status.h"

#include <gtest/gtest.h>

#include <string>

namespace zedvarn::fcgi {
namespace {

TEST(AnswerStatus, FromTheHeadWhateverItsPieces) {
  const struct {
    std::string answer;
    int code;
  } cases[] = {
      {"", 0},
      {"Content-type: text/plain\n\nok", 200},
      {"Status: 404 Not Found\r\nContent-type: text/plain\r\n\r\nno", 404},
      {"status:503\n\n", 503},
      {"Location: http://x/\n\n", 302},
      {"Location: /y\nStatus: 301 Moved\n\n", 301},
      {"Content-type: text/plain\n\nStatus: 500 in the body\n", 200},
      {"Status: abc\n\n", 200},
      {"X-Long: " + std::string(500, 'v') + "\nStatus: 418 Teapot\n\n", 418},
  };
  for (const auto& c : cases) {
    // One byte at a time parts even a carriage return from its line feed. For the empty answer the
    // last size is 0, but the inner loop then never runs, and the code stays 0.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, c.answer.size()}) {
      AnswerStatus status;
      for (std::size_t at = 0; at < c.answer.size(); at += piece) {
        std::string part = c.answer.substr(at, piece);
        status.see(part.data(), part.size());
      }
      EXPECT_EQ(status.code(), c.code) << c.answer.substr(0, 40) << piece;
    }
  }
}

}  // namespace
}  // namespace zedvarn::fcgi

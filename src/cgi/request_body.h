// The request body as the request's input holds it: read whole, as
// CONTENT_LENGTH announces it, before anything is sent; or, when the
// request ends before that, read and dropped, because a web server writes
// the whole body before it reads the answer, and an error page written
// before that would be lost.

#ifndef ZEDVARN_CGI_REQUEST_BODY_H_
#define ZEDVARN_CGI_REQUEST_BODY_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "util/byte_stream.h"

namespace zedvarn {

class RequestBody {
 public:
  enum class Status {
    kRead,       // length() bytes at data()
    kBadLength,  // CONTENT_LENGTH is no number: lengthText() is its text
    kNoMemory,   // no room for length() bytes
    kShort,      // the input ended after received() of length() bytes
  };

  RequestBody() = default;
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Reads the length that CONTENT_LENGTH gives (unset and empty are 0),
  // then that many bytes of `input`, never more, into a block of one byte
  // more, which stays zero. For a length of 0 the input is not touched.
  // Called once.
  Status read(const EnvironmentList& environment, ByteSource input);

  // When read has not taken the input: reads and drops the bytes that
  // CONTENT_LENGTH announces, stopping at that length, at the end of the
  // input or at a failed read, never beyond. Does nothing once read has
  // taken the input, or when CONTENT_LENGTH is unset, empty or no number.
  // Takes no heap memory. Called once, after read or instead of it.
  void drain(const EnvironmentList& environment, ByteSource input);

  // Valid after read gave kRead; null when the length is 0.
  const unsigned char* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t received() const { return received_; }
  const char* lengthText() const { return lengthText_; }

 private:
  // CONTENT_LENGTH, read once: kUnread until then.
  enum class Announced { kUnread, kLength, kInvalid };
  void readAnnouncedLength(const EnvironmentList& environment);

  Announced announced_ = Announced::kUnread;
  const char* lengthText_ = nullptr;  // CONTENT_LENGTH's text, null if unset
  uint32_t length_ = 0;
  uint32_t received_ = 0;
  bool inputTaken_ = false;
  unsigned char* data_ = nullptr;  // length_ + 1 bytes, from allocateZeroed
};

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_REQUEST_BODY_H_

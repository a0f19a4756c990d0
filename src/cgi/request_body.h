// The request body as the request's input holds it: read whole before
// anything is sent, as CONTENT_LENGTH announces it or, for a body the web
// server streams without announcing it (Transfer-Encoding), to the end of
// the input; or, when the request ends before that, read and dropped,
// because a web server writes the whole body before it reads the answer,
// and an error page written before that would be lost.

#ifndef ZEDVARN_CGI_REQUEST_BODY_H_
#define ZEDVARN_CGI_REQUEST_BODY_H_

#include <stdint.h>

#include "cgi/environment.h"
#include "util/byte_stream.h"
#include "util/text_view.h"

namespace zedvarn {

class RequestBody {
 public:
  enum class Status {
    kRead,       // length() bytes at data()
    kBadLength,  // CONTENT_LENGTH is no number: lengthText() is its text
    kNoMemory,   // no room for length() bytes, or for a streamed body
    kShort,      // the input ended after received() of length() bytes
    kFailed,     // a read of a streamed body failed after received() bytes
  };

  RequestBody() = default;
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Reads the length that CONTENT_LENGTH gives (empty is 0), then that many
  // bytes of `input`, never more, into a block of one byte more, which
  // stays zero; for a length of 0 the input is not touched. When
  // CONTENT_LENGTH is unset and HTTP_TRANSFER_ENCODING is set (to any
  // value), the web server streams a body of unknown length: the input is
  // read to its end as the body, which may be as long as an announced one,
  // at most 4294967294 bytes; a longer one, or one that does not fit in
  // memory, is kNoMemory, and a read that fails on the way is kFailed, not
  // an end. Without either variable the body is empty. Called once.
  Status read(const EnvironmentList& environment, ByteSource input);

  // When read has not taken the whole input: reads and drops the rest of
  // the body, up to the length CONTENT_LENGTH announces or, for a streamed
  // body, to the end of the input, stopping at a failed read, never beyond.
  // Does nothing when read reached the body's end, or when CONTENT_LENGTH
  // is unset (without HTTP_TRANSFER_ENCODING), empty or no number. Takes no
  // heap memory. Called once, after read or instead of it.
  void drain(const EnvironmentList& environment, ByteSource input);

  // Valid after read gave kRead; null when the length is 0.
  const unsigned char* data() const { return data_; }
  uint32_t length() const { return length_; }
  uint32_t received() const { return received_; }
  const char* lengthText() const { return lengthText_; }

  // After read gave kRead for a streamed body: "CONTENT_LENGTH=" and its
  // length in decimal, the variable the request stream adds after the
  // forwarded ones, so that the application server sees an ordinary
  // request. Empty for every other body. Valid as long as the body.
  TextView addedLengthEntry() const {
    return TextView(addedLengthEntry_, addedLengthEntrySize_);
  }

 private:
  // How the body's end is known, found once: kUnread until then.
  enum class Announced { kUnread, kLength, kInvalid, kToEnd };
  void readAnnouncedLength(const EnvironmentList& environment);
  Status readAnnounced(ByteSource input);
  Status readToEnd(ByteSource input);

  Announced announced_ = Announced::kUnread;
  const char* lengthText_ = nullptr;  // CONTENT_LENGTH's text, null if unset
  uint32_t length_ = 0;
  uint32_t received_ = 0;
  bool inputEnded_ = false;        // read reached the body's end or the input's
  unsigned char* data_ = nullptr;  // capacity_ bytes, from allocateZeroed
  size_t capacity_ = 0;            // at least length_ + 1 once data_ is set
  char addedLengthEntry_[sizeof "CONTENT_LENGTH=4294967295"] = "";
  size_t addedLengthEntrySize_ = 0;
};

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_REQUEST_BODY_H_

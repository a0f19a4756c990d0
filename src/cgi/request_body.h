// The request body as standard input holds it: whether the run has begun to
// read it, and the drain that takes it when a run ends before that.

#ifndef ZEDVARN_CGI_REQUEST_BODY_H_
#define ZEDVARN_CGI_REQUEST_BODY_H_

namespace zedvarn {

// Called by the driver just before it reads the body itself.
void markRequestBodyTaken();

// When the body is still unread: reads and drops the bytes that
// CONTENT_LENGTH announces, stopping at that length, at the end of the
// input or at a failed read, never beyond. Does nothing when the body was
// taken or CONTENT_LENGTH is unset, empty or invalid. A web server writes
// the whole body before it reads the answer; an error page written before
// that would be lost. Takes no heap memory.
void drainUnreadBody();

// Back to "unread", for tests.
void resetRequestBody();

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_REQUEST_BODY_H_

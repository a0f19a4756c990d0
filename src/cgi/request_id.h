// The request id that a web server passes in X-Request-ID, which tells one
// request's lines from another's in every log along the chain.

#ifndef ZEDVARN_CGI_REQUEST_ID_H_
#define ZEDVARN_CGI_REQUEST_ID_H_

#include "cgi/environment.h"
#include "util/text_view.h"

namespace zedvarn {

inline constexpr size_t kMaxRequestIdLength = 64;

// Whether `id` is one to take over: 1 to 64 of the characters A-Z, a-z,
// 0-9, ".", "_" and "-", which no log line can be forged with.
bool isRequestId(TextView id);

// HTTP_X_REQUEST_ID when it is a request id to take over; null otherwise.
const char* givenRequestId(const EnvironmentList& environment);

}  // namespace zedvarn

#endif  // ZEDVARN_CGI_REQUEST_ID_H_

// Checking the web server's request id.

#include "cgi/request_id.h"

namespace zedvarn {

bool isRequestId(TextView id) {
  if (id.empty() || id.size() > kMaxRequestIdLength) {
    return false;
  }
  for (char byte : id) {
    // Spelled-out ranges keep the test independent of the locale, and bytes from 0x80 up fail
    // whether char is signed or not.
    bool allowed = (byte >= 'A' && byte <= 'Z') ||
                   (byte >= 'a' && byte <= 'z') ||
                   (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                   byte == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

const char* givenRequestId(const EnvironmentList& environment) {
  const char* id = lookupEnvironment(environment, "HTTP_X_REQUEST_ID");
  // The null test comes first, so that a missing variable never becomes a TextView.
  return id != nullptr && isRequestId(id) ? id : nullptr;
}

}  // namespace zedvarn

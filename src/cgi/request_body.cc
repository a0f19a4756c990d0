// Draining the request body after an early error.

#include "cgi/request_body.h"

#include <stdint.h>

#include "cgi/content_length.h"
#include "cgi/environment.h"
#include "platform/standard_streams.h"

namespace zedvarn {
namespace {

bool bodyTaken = false;

}  // namespace

void markRequestBodyTaken() { bodyTaken = true; }

void resetRequestBody() { bodyTaken = false; }

void drainUnreadBody() {
  if (bodyTaken) {
    return;
  }
  bodyTaken = true;
  const char* text = lookupEnvironment(processEnvironment, "CONTENT_LENGTH");
  uint32_t length = 0;
  if (text == nullptr || !parseContentLength(text, &length)) {
    return;
  }
  static unsigned char dropped[16384];
  uint32_t left = length;
  while (left > 0) {
    size_t want = left < sizeof dropped ? left : sizeof dropped;
    long count = readInput(dropped, want);
    if (count <= 0) {
      return;
    }
    left -= static_cast<uint32_t>(count);
  }
}

}  // namespace zedvarn

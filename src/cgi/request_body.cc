// Draining the request body after an early error.

#include "cgi/request_body.h"

#include <cstdint>
#include <optional>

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
  std::optional<std::string_view> text =
      lookupEnvironment(processEnvironment, "CONTENT_LENGTH");
  std::uint32_t length = 0;
  if (!text || !parseContentLength(*text, &length)) {
    return;
  }
  static unsigned char dropped[16384];
  std::uint32_t left = length;
  while (left > 0) {
    std::size_t want = left < sizeof dropped ? left : sizeof dropped;
    long count = readInput(dropped, want);
    if (count <= 0) {
      return;
    }
    left -= static_cast<std::uint32_t>(count);
  }
}

}  // namespace zedvarn

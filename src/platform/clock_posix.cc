// Local time from the C library's time zone rules.

#include <time.h>

#include "platform/clock.h"

namespace zedvarn {

LocalTime currentLocalTime() {
  time_t now = time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
    return {1970, 0, 1, 4, 0, 0, 0};
  }
  return {local.tm_year + 1900, local.tm_mon, local.tm_mday, local.tm_wday,
          local.tm_hour,        local.tm_min, local.tm_sec};
}

}  // namespace zedvarn

// Local time from the system clock and the machine's time zone setting.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/clock.h"

namespace zedvarn {

// GetLocalTime cannot fail, so the start of 1970 is never needed here.
LocalTime currentLocalTime() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return {now.wYear, now.wMonth - 1, now.wDay,   now.wDayOfWeek,
          now.wHour, now.wMinute,    now.wSecond};
}

}  // namespace zedvarn

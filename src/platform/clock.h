// The local date and time.

#ifndef ZEDVARN_PLATFORM_CLOCK_H_
#define ZEDVARN_PLATFORM_CLOCK_H_

namespace zedvarn {

struct LocalTime {
  int year;     // e.g. 1996
  int month;    // 0 = January
  int day;      // 1 to 31
  int weekday;  // 0 = Sunday
  int hour;     // 0 to 23
  int minute;
  int second;
};

// The current local time. When the clock cannot be read or converted the
// result is the start of 1970.
LocalTime currentLocalTime();

}  // namespace zedvarn

#endif  // ZEDVARN_PLATFORM_CLOCK_H_

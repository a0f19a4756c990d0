// Rendering local time as the trace's timestamp.

#include "diag/timestamp.h"

#include <algorithm>
#include <cstdio>

namespace zedvarn {

void formatTimestamp(const LocalTime& time, char* text) {
  static constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int weekday = std::clamp(time.weekday, 0, 6);
  int month = std::clamp(time.month, 0, 11);
  std::snprintf(text, kTimestampLength + 1,
                "%.3s %.3s %02d %02d:%02d:%02d %04d", kWeekdays + 3 * weekday,
                kMonths + 3 * month, std::clamp(time.day, 0, 99),
                std::clamp(time.hour, 0, 99), std::clamp(time.minute, 0, 99),
                std::clamp(time.second, 0, 99), std::clamp(time.year, 0, 9999));
}

}  // namespace zedvarn

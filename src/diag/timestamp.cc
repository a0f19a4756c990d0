// Rendering local time as the trace's timestamp.

#include "diag/timestamp.h"

#include <stdio.h>

namespace zedvarn {
namespace {

int clampTo(int value, int lowest, int highest) {
  return value < lowest ? lowest : value > highest ? highest : value;
}

}  // namespace

void formatTimestamp(const LocalTime& time, char* text) {
  // Names are three letters each, so an index times three finds one: month 5 starts at offset 15,
  // "Jun". Clamping keeps the offset inside the table.
  static constexpr char kWeekdays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int weekday = clampTo(time.weekday, 0, 6);
  int month = clampTo(time.month, 0, 11);
  // The limits keep every number within its width; a day of 100 would take three digits and
  // lengthen the text.
  snprintf(text, kTimestampLength + 1, "%.3s %.3s %02d %02d:%02d:%02d %04d",
           kWeekdays + 3 * weekday, kMonths + 3 * month,
           clampTo(time.day, 0, 99), clampTo(time.hour, 0, 99),
           clampTo(time.minute, 0, 99), clampTo(time.second, 0, 99),
           clampTo(time.year, 0, 9999));
}

}  // namespace zedvarn

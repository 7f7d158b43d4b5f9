// DATE, the platform's date type, and the calendar: days since 1899-12-30, the fraction the
// time of day (for days before the epoch the time still counts forward from midnight: -1.25 is
// 1899-12-29 06:00). Calendar fields, the platform's short text form, and ISO text.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace com {

// The platform's DATE range: 0100-01-01 to 9999-12-31 23:59:59.
bool InDateRange(double date);

// A DATE from calendar fields, and back; seconds resolution. Months outside 1..12 and days or
// times past their ends carry over, as the platform does. SplitDate rounds to the nearest
// second and throws E_INVALIDARG for a DATE outside the range.
DATE MakeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime SplitDate(DATE date);

// Formats a DATE as the platform's short form in the US locale: "12/22/2026",
// "12/22/2026 1:05:03 PM", or "1:05:03 PM" when the date part is 1899-12-30.
std::u16string FormatDate(DATE date);
// Date text as the platform reads it in the US locale: "M/D/YYYY", "M/D/YY", "YYYY-MM-DD", a
// time "H:MM[:SS] [AM|PM]", or a date and a time. False when it is none of them.
bool ParseDateText(std::u16string_view text, DATE& out);

// "YYYY-MM-DD HH:MM:SS" (`separator` between date and time, ' ' or 'T'), the time rounded to
// the nearest second as SplitDate rounds it.
std::string IsoDateText(DATE date, char separator = ' ');

}  // namespace com

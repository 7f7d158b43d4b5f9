// The calendar of DATE on std::chrono's proleptic Gregorian calendar; the platform's short text
// form and its reader; ISO text.
#include "platform/com/calendar.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "platform/com/ascii.h"
#include "platform/com/bstr.h"
#include "platform/com/error.h"
#include "platform/com/number_text.h"

namespace com {
namespace {

namespace chrono = std::chrono;

constexpr LONGLONG kSecondsPerDay = 86400;
// Day 0 of DATE, 1899-12-30, counted from std::chrono's epoch, 1970-01-01.
constexpr LONGLONG kEpochOffsetDays = 25569;
static_assert(chrono::sys_days{chrono::year{1899} / 12 / 30}.time_since_epoch().count() ==
              -kEpochOffsetDays);
// The platform's DATE range: 0100-01-01 to 9999-12-31 23:59:59.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.99999999;

// The blanks around date text.
constexpr std::u16string_view kBlanks = u" \t";

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t';
}

DATE DateFromParts(LONGLONG days, LONGLONG seconds_of_day) {
  const double fraction = static_cast<double>(seconds_of_day) / kSecondsPerDay;
  const double whole = static_cast<double>(days);
  return days < 0 ? whole - fraction : whole + fraction;
}

int DaysInMonth(int year, int month) {
  return static_cast<int>(static_cast<unsigned>(
      (chrono::year{year} / chrono::month{static_cast<unsigned>(month)} / chrono::last).day()));
}

// A small cursor over date text.
struct DateScanner {
  std::u16string_view s;
  std::size_t pos = 0;

  void SkipBlanks() {
    while (pos < s.size() && IsBlank(s[pos])) ++pos;
  }
  bool AtEnd() const { return pos == s.size(); }
  bool Accept(char16_t c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  // Up to `max_digits` digits; false when there is none.
  bool Digits(int& value, int max_digits, int* count = nullptr) {
    int n = 0;
    value = 0;
    while (pos < s.size() && IsAsciiDigit(s[pos]) && n < max_digits) {
      value = value * 10 + (s[pos++] - u'0');
      ++n;
    }
    if (count) *count = n;
    return n > 0;
  }
};

// "M/D/YYYY", "M/D/YY" or "YYYY-MM-DD"; two-digit years below 30 are 20xx, as the platform
// reads them. Three digits are the year itself, as the dates of years 100 to 999 are written.
bool ScanCalendarDate(DateScanner& sc, int& y, int& m, int& d) {
  const std::size_t start = sc.pos;
  int first = 0, first_digits = 0;
  if (!sc.Digits(first, 4, &first_digits)) return false;
  if (first_digits == 4 && sc.Accept(u'-')) {
    y = first;
    if (sc.Digits(m, 2) && sc.Accept(u'-') && sc.Digits(d, 2)) return true;
  } else if (first_digits <= 2 && sc.Accept(u'/')) {
    m = first;
    int year_digits = 0;
    if (sc.Digits(d, 2) && sc.Accept(u'/') && sc.Digits(y, 4, &year_digits)) {
      if (year_digits == 2) y += y < 30 ? 2000 : 1900;
      if (year_digits >= 2) return true;
    }
  }
  sc.pos = start;
  return false;
}

// "H:MM", "H:MM:SS", optionally followed by "AM" or "PM".
bool ScanTime(DateScanner& sc, int& h, int& mi, int& s) {
  s = 0;
  if (!sc.Digits(h, 2) || !sc.Accept(u':') || !sc.Digits(mi, 2)) return false;
  if (sc.Accept(u':') && !sc.Digits(s, 2)) return false;
  sc.SkipBlanks();
  if (sc.pos + 2 <= sc.s.size() && AsciiLower(sc.s[sc.pos + 1]) == u'm') {
    const char16_t half = AsciiLower(sc.s[sc.pos]);
    if (half == u'a' || half == u'p') {
      if (h < 1 || h > 12) return false;
      h = h % 12 + (half == u'p' ? 12 : 0);
      sc.pos += 2;
    }
  }
  return h < 24 && mi < 60 && s < 60;
}

}  // namespace

bool InDateRange(double d) {
  return d >= kMinDate && d <= kMaxDate;
}

DATE MakeDate(int year, int month, int day, int hour, int minute, int second) {
  // Months outside 1..12 and days or times past their ends carry over, as the platform does.
  LONGLONG y = year, m = month - 1;
  y += m >= 0 ? m / 12 : -((11 - m) / 12);
  m = ((m % 12) + 12) % 12 + 1;
  LONGLONG seconds = LONGLONG{hour} * 3600 + LONGLONG{minute} * 60 + second;
  const chrono::sys_days first{chrono::year{static_cast<int>(y)} /
                               chrono::month{static_cast<unsigned>(m)} / 1};
  LONGLONG days = first.time_since_epoch().count() + (day - 1) + kEpochOffsetDays;
  days +=
      seconds >= 0 ? seconds / kSecondsPerDay : -((kSecondsPerDay - 1 - seconds) / kSecondsPerDay);
  seconds = ((seconds % kSecondsPerDay) + kSecondsPerDay) % kSecondsPerDay;
  return DateFromParts(days, seconds);
}

CivilTime SplitDate(DATE date) {
  if (!InDateRange(date)) {
    Throw(E_INVALIDARG, u"date out of range: " + FormatSignificant(date, 15));
  }
  const double whole = std::trunc(date);
  LONGLONG days = static_cast<LONGLONG>(whole);
  LONGLONG seconds = std::llround(std::fabs(date - whole) * kSecondsPerDay);
  if (seconds >= kSecondsPerDay) {  // rounded up to the next midnight
    seconds -= kSecondsPerDay;
    // The time counts forward from midnight whatever the sign, so the calendar day moves on.
    ++days;
  }
  const chrono::year_month_day ymd{
      chrono::sys_days{chrono::days{static_cast<int>(days - kEpochOffsetDays)}}};
  CivilTime t{};
  t.year = static_cast<int>(ymd.year());
  t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  t.hour = static_cast<int>(seconds / 3600);
  t.minute = static_cast<int>(seconds / 60 % 60);
  t.second = static_cast<int>(seconds % 60);
  return t;
}

std::u16string FormatDate(DATE date) {
  const CivilTime t = SplitDate(date);
  std::string text;
  const bool has_date = !(t.year == 1899 && t.month == 12 && t.day == 30);
  const bool has_time = t.hour != 0 || t.minute != 0 || t.second != 0;
  if (has_date) {
    text = std::to_string(t.month) + "/" + std::to_string(t.day) + "/" + std::to_string(t.year);
  }
  if (has_time || !has_date) {
    std::array<char, 32> buf{};
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    std::snprintf(buf.data(), buf.size(), "%d:%02d:%02d %s", hour12, t.minute, t.second,
                  t.hour < 12 ? "AM" : "PM");
    if (has_date) text += " ";
    text += buf.data();
  }
  return Widen(text);
}

bool ParseDateText(std::u16string_view text, DATE& out) {
  DateScanner sc{Trim(text, kBlanks)};
  int y = 1899, m = 12, d = 30, h = 0, mi = 0, s = 0;
  const bool has_date = ScanCalendarDate(sc, y, m, d);
  if (has_date) {
    if (m < 1 || m > 12 || d < 1 || y < 100 || d > DaysInMonth(y, m)) return false;
    sc.SkipBlanks();
    if (sc.AtEnd()) {
      out = MakeDate(y, m, d);
      return true;
    }
    sc.Accept(u'T');
  }
  if (!ScanTime(sc, h, mi, s) || !sc.AtEnd()) return false;
  out = MakeDate(y, m, d, h, mi, s);
  return true;
}

std::string IsoDateText(DATE date, char separator) {
  const CivilTime t = SplitDate(date);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", t.year, t.month, t.day,
                separator, t.hour, t.minute, t.second);
  return text;
}

}  // namespace com

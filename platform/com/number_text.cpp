// Numbers and currency amounts in text, and rounding halves to even.
#include "platform/com/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/com/ascii.h"
#include "platform/com/bstr.h"

namespace com {
namespace {

// The blanks around numeric text.
constexpr std::u16string_view kBlanks = u" \t";

// One currency unit is 1/10,000, so dividing a scaled amount by this gives its whole part and the
// remainder gives the four decimal places.
constexpr LONGLONG kCurrencyScale = 10000;

}  // namespace

std::u16string FormatSignificant(double value, int digits) {
  if (value == 0) return u"0";  // also -0
  std::array<char, 64> buf{};
  // The general format picks fixed or exponent form by magnitude and drops trailing zeros,
  // independent of the locale. Only its lower-case exponent letter then needs changing.
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::general, digits);
  std::string text = ec == std::errc{} ? std::string(buf.data(), end) : std::string("0");
  for (char& c : text) {
    if (c == 'e') c = 'E';
  }
  return Widen(text);
}

std::string CurrencyText(LONGLONG scaled, int min_places) {
  const bool negative = scaled < 0;
  // The magnitude as unsigned, so the most negative amount does not overflow.
  const ULONGLONG magnitude =
      negative ? ULONGLONG{0} - static_cast<ULONGLONG>(scaled) : static_cast<ULONGLONG>(scaled);
  // The sign is written separately because a whole part of 0 cannot carry it: -5000 gives "-0.5".
  std::string text = negative ? "-" : "";
  text += std::to_string(magnitude / kCurrencyScale);
  // Adding the scale before dropping the first character keeps the leading zeros of the fraction:
  // a remainder of 1 becomes "10001", then "0001".
  std::string digits = std::to_string(magnitude % kCurrencyScale + kCurrencyScale).substr(1);
  while (digits.size() > static_cast<std::size_t>(std::max(min_places, 0)) && digits.back() == '0')
    digits.pop_back();
  if (!digits.empty()) text += "." + digits;
  return text;
}

std::optional<double> ParseNumber(std::u16string_view text) {
  const std::u16string_view s = Trim(text, kBlanks);
  std::string ascii;  // the number in the form from_chars reads: no '+', no blanks
  std::size_t i = 0;
  bool negative = false;
  // A plus sign is consumed but not copied, because from_chars rejects it.
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  if (negative) ascii.push_back('-');
  // Where the first significant digit sits, to tell overflow from underflow below.
  int integer_digits = 0, leading_fraction_zeros = 0, digits = 0;
  bool seen_significant = false;
  // Leading zeros count as digits but not towards integer_digits, so "007" has one integer digit.
  for (; i < s.size() && IsAsciiDigit(s[i]); ++i, ++digits) {
    ascii.push_back(static_cast<char>(s[i]));
    if (s[i] != u'0') seen_significant = true;
    if (seen_significant) ++integer_digits;
  }
  if (i < s.size() && s[i] == u'.') {
    ascii.push_back('.');
    for (++i; i < s.size() && IsAsciiDigit(s[i]); ++i, ++digits) {
      ascii.push_back(static_cast<char>(s[i]));
      if (s[i] != u'0') seen_significant = true;
      if (!seen_significant) ++leading_fraction_zeros;
    }
  }
  // At least one digit is required on either side of the point: "5." and ".5" pass, while ".", "-"
  // and blank text do not.
  if (digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) exponent_negative = s[i++] == u'-';
    if (exponent_negative) ascii.push_back('-');
    if (i == s.size() || !IsAsciiDigit(s[i])) return std::nullopt;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
      ascii.push_back(static_cast<char>(s[i]));
      // The running exponent stops growing once it reaches 100000, so a long digit string cannot
      // overflow it. The text for from_chars still gets the full exponent.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - u'0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  // A zero mantissa is settled here, whatever its exponent, and keeps its sign.
  if (!seen_significant) return negative ? -0.0 : 0.0;
  double value = 0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // from_chars reports overflow and underflow with the same code and leaves value untouched. The
  // decimal position of the first significant digit tells them apart: "1e400" gives 400 and
  // becomes infinity, "0.001e-400" gives -403 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    const long long magnitude =
        (integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1)) + exponent;
    const double limit = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -limit : limit;
  }
  if (ec != std::errc{} || end != ascii.data() + ascii.size()) return std::nullopt;
  return value;
}

// Fifteen digits hide binary noise: 0.1 + 0.2 is written as "0.3".
std::u16string FormatNumber(double value) {
  return FormatSignificant(value, 15);
}

// Collects the decimal digits and their exponent, scales them by four places in integer arithmetic
// and rounds what is left over. The output argument is written only when the result is kOk.
CurrencyParse ParseCurrency(std::u16string_view text, LONGLONG& scaled) {
  const std::u16string_view s = Trim(text, kBlanks);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  // The value is significant * 10^exponent; `significant` holds its digits without leading
  // zeros.
  std::string significant;
  long long exponent = 0;
  int digits = 0;
  for (; i < s.size() && IsAsciiDigit(s[i]); ++i, ++digits)
    if (!significant.empty() || s[i] != u'0') significant.push_back(static_cast<char>(s[i]));
  if (i < s.size() && s[i] == u'.') {
    // Each fraction digit lowers the exponent, even a leading zero that is not stored: "0.05"
    // becomes significant "5" with exponent -2.
    for (++i; i < s.size() && IsAsciiDigit(s[i]); ++i, ++digits, --exponent)
      if (!significant.empty() || s[i] != u'0') significant.push_back(static_cast<char>(s[i]));
  }
  if (digits == 0) return CurrencyParse::kNotANumber;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) exponent_negative = s[i++] == u'-';
    if (i == s.size() || !IsAsciiDigit(s[i])) return CurrencyParse::kNotANumber;
    long long written = 0;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i)
      if (written < 100000) written = written * 10 + (s[i] - u'0');
    exponent += exponent_negative ? -written : written;
  }
  if (i != s.size()) return CurrencyParse::kNotANumber;
  if (significant.empty()) {
    scaled = 0;
    return CurrencyParse::kOk;
  }
  // How many of the digits stand before the point of whole currency units (1/10,000).
  const long long whole = static_cast<long long>(significant.size()) + exponent + 4;
  // 2^63 has 19 digits: 20 or more are beyond every amount.
  if (whole > 19) return CurrencyParse::kOverflow;
  constexpr ULONGLONG kLimit = ULONGLONG{1} << 63;
  ULONGLONG units = 0;
  // Positions past the stored digits count as zeros: "12.5" has digits "125" and whole = 3 - 1 + 4
  // = 6, giving 125000. At most 19 digits are read, so the unsigned total cannot wrap.
  for (long long k = 0; k < whole; ++k) {
    const std::size_t at = static_cast<std::size_t>(k);
    units =
        units * 10 + (at < significant.size() ? static_cast<ULONGLONG>(significant[at] - '0') : 0);
  }
  // The digits beyond: the first decides, the rest only break a tie.
  const std::size_t first = static_cast<std::size_t>(std::max(whole, 0LL));
  // A negative whole means the amount is below a tenth of a unit, so it rounds to zero. At exactly
  // 0 the first digit is the tenths: "0.00005" is a tie and stays at 0, while "0.00015" goes from
  // 1 to 2.
  if (whole >= 0 && first < significant.size()) {
    const int dropped = significant[first] - '0';
    const bool rest = significant.find_first_not_of('0', first + 1) != std::string::npos;
    if (dropped > 5 || (dropped == 5 && (rest || units % 2 != 0))) ++units;
  }
  // Checked after rounding, which may itself carry the amount up to the limit. A magnitude of
  // exactly 2^63 fits only as a negative amount.
  if (units > kLimit || (units == kLimit && !negative)) return CurrencyParse::kOverflow;
  // Negating while still unsigned lets 2^63 become the lowest LONGLONG without signed overflow.
  scaled = negative ? static_cast<LONGLONG>(ULONGLONG{0} - units) : static_cast<LONGLONG>(units);
  return CurrencyParse::kOk;
}

std::optional<LONGLONG> RoundHalfEven(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double floor = std::floor(x);
  // 2^63 is exact as a double; anything at or beyond it does not fit.
  if (!(floor >= -9223372036854775808.0 && floor < 9223372036854775808.0)) return std::nullopt;
  LONGLONG r = static_cast<LONGLONG>(floor);
  const double above = x - floor;  // exact
  // The remainder of a negative odd number is -1, so oddness is tested against 0 rather than 1.
  if (above > 0.5 || (above == 0.5 && r % 2 != 0)) {
    if (r == std::numeric_limits<LONGLONG>::max()) return std::nullopt;
    ++r;
  }
  return r;
}

}  // namespace com

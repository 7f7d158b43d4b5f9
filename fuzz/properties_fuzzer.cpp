// The properties-string reader on any text. Besides never faulting, the reader must agree with
// itself: the scanning steps only ever consume from the front, the first entry's key finds the
// first entry's value, and a user identifier that reads is the rounded number of its text.
#include <cmath>

#include "fuzz/fuzz_input.h"
#include "parvolin/frame/MData.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"

namespace {

using fuzz::Printable;
using fuzz::Require;

bool IsSuffix(std::u16string_view whole, std::u16string_view part) {
  return part.empty() ||
         (part.size() <= whole.size() && part.data() + part.size() == whole.data() + whole.size());
}
bool IsInside(std::u16string_view whole, std::u16string_view part) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void CheckTakeToken(std::u16string_view text, std::u16string_view delimiter) {
  std::u16string_view rest = text;
  std::u16string_view piece = MData::TakeToken(rest, delimiter);
  Require(IsInside(text, piece) && IsSuffix(text, rest), "TakeToken gave text outside its input",
          Printable(text));
  Require(piece.data() == text.data() || piece.empty(), "TakeToken's piece is not the front");
  // Whatever is not returned or kept is the delimiter itself.
  std::size_t dropped = text.size() - piece.size() - rest.size();
  Require(dropped == 0 || dropped == delimiter.size(), "TakeToken dropped more than its delimiter",
          Printable(text));
  if (dropped == 0) Require(rest.empty(), "TakeToken kept a rest without finding the delimiter");
}

// The whole string scanned entry by entry: every step shrinks the rest until it is empty.
void CheckScan(std::u16string_view text) {
  std::u16string_view rest = text;
  for (;;) {
    std::u16string_view before = rest;
    std::u16string_view key = MData::TakeKey(rest);
    std::u16string_view value = MData::TakeValue(rest);
    // TakeValue trims the rest itself, so the rest may also lose blanks at its end.
    Require(IsInside(text, key) && IsInside(text, value) && IsInside(before, rest),
            "a scanning step gave text outside its input", Printable(text));
    if (rest.empty()) break;
    Require(rest.size() < before.size(), "a scanning step consumed nothing", Printable(text));
  }
}

// The key of the first entry finds the value of the first entry.
void CheckFirstEntryWins(std::u16string_view text) {
  std::u16string_view rest = text;
  std::u16string_view key = MData::TakeKey(rest);
  std::u16string_view value = MData::TakeValue(rest);
  if (key.empty()) return;
  Require(MData::GetProperty(text, key) == value, "GetProperty missed the first entry",
          Printable(text));
}

// Halves to even, as the platform rounds.
double RoundHalfEven(double d) {
  return d - std::floor(d) == 0.5 ? 2 * std::round(d / 2) : std::round(d);
}

void CheckUserId(std::u16string_view text) {
  std::u16string raw = MData::GetProperty(text, u"UserID");
  std::optional<double> number = com::ParseNumber(raw);
  try {
    LONG id = MData::GetUserID(text);
    Require(number.has_value(), "GetUserID read a number that ParseNumber refuses", Printable(raw));
    Require(RoundHalfEven(*number) == id, "GetUserID rounded wrongly", Printable(raw));
  } catch (const com::ComError& e) {
    Require(e.hr() == CTL_E_TYPEMISMATCH || e.hr() == CTL_E_OVERFLOW,
            "GetUserID failed with an unexpected error", Printable(raw));
    if (e.hr() == CTL_E_OVERFLOW)
      Require(number &&
                  (RoundHalfEven(*number) < -2147483648.0 || RoundHalfEven(*number) > 2147483647.0),
              "GetUserID reported overflow for a number in range", Printable(raw));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string text = fuzz::LenientUtf16({reinterpret_cast<const char*>(data), size});
  std::u16string_view view = text;
  const std::u16string_view delimiters[] = {u"=", u";", u"}", view.substr(0, 2)};
  for (std::u16string_view delimiter : delimiters) CheckTakeToken(view, delimiter);
  CheckScan(view);
  CheckFirstEntryWins(view);
  CheckUserId(view);
  (void)MData::GetConnectString(view);
  return 0;
}

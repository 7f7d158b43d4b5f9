// Numbers and currency amounts as the platform reads and writes them in text, and the one
// rounding of halves to the even neighbour that every conversion to a whole number uses.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

namespace com {

// Parses numeric text as the platform does: blanks around it, a sign, digits with one decimal
// point, an optional exponent; the whole text must be consumed. nullopt when not a number.
std::optional<double> ParseNumber(std::u16string_view text);
// Formats a double as the platform does (up to 15 significant digits, "1E+20" above 1e15).
std::u16string FormatNumber(double value);
// `value` with up to `digits` significant digits, as printf's %G writes it ("2.5", "1E+20",
// "1.5E-07"); FormatNumber is this with 15, a float's text this with 7.
std::u16string FormatSignificant(double value, int digits);

// A currency amount (units of 1/10,000) as exact decimal text, the fraction's trailing zeros
// dropped down to `min_places` (0 to 4): "-12.5", "3", "0.0001"; with 4, "-12.5000".
std::string CurrencyText(LONGLONG scaled, int min_places = 0);

// What reading text as a currency amount gave.
enum class CurrencyParse { kOk, kNotANumber, kOverflow };
// Numeric text (ParseNumber's forms, the exponent included) as currency units, exactly: the
// decimal digits themselves are scaled, never a binary double, and what lies beyond four
// places rounds half to even. kOverflow beyond CY's range.
CurrencyParse ParseCurrency(std::u16string_view text, LONGLONG& scaled);

// `x` rounded to a whole number, an exact half to the even neighbour, whatever the thread's
// rounding mode; nullopt when it is not finite or does not fit 64 bits.
std::optional<LONGLONG> RoundHalfEven(double x);

}  // namespace com

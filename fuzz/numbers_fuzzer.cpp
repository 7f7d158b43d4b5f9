// Text to number (and back) on any text: the parser, the coercions from a BSTR, and the
// component language's ToLong and ToText. Every coercion must succeed with the requested type
// or fail with one of its three errors leaving the target untouched; text that parses as a
// number must coerce to that very double; and the text of a converted value must read back.
//
// The first input bytes also serve as a raw double, currency, date and DECIMAL, so that the
// conversion of values from anywhere (a database column, say) runs on every bit pattern.
#include <cmath>

#include "fuzz/fuzz_input.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"

namespace {

using com::Variant;
using fuzz::Printable;
using fuzz::Require;

constexpr VARTYPE kTargets[] = {VT_I2, VT_I4,   VT_I8,   VT_UI1,     VT_R4,  VT_R8,
                                VT_CY, VT_DATE, VT_BOOL, VT_DECIMAL, VT_BSTR};

constexpr double kFirstDate = -657434.0, kLastDate = 2958465.99999999;  // 0100-01-01, 9999-12-31

// A date beyond the calendar has no text: the platform refuses it as an invalid argument.
bool IsDateWithoutText(const VARIANT& v) {
  return v.vt == VT_DATE && !(v.date >= kFirstDate && v.date <= kLastDate);
}

// Fifteen significant digits round the largest doubles and floats up past their type's limit,
// so their text overflows when read back, as on the platform.
bool RoundsPastTheLimit(const VARIANT& v) {
  if (v.vt == VT_R4) return std::fabs(static_cast<double>(v.fltVal)) > 3.40282346638528e38;
  return v.vt == VT_R8 && std::fabs(v.dblVal) > 1.79769313486231e308;
}

bool IsNaN(const VARIANT& v) {
  return (v.vt == VT_R8 || v.vt == VT_DATE) && std::isnan(v.dblVal);
}

bool IsCoercionFailure(HRESULT hr, const VARIANT& src) {
  return hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW ||
         (hr == E_INVALIDARG && IsDateWithoutText(src));
}

// Coerces `src` into every target.
void CheckCoercions(const VARIANT& src, const std::string& source) {
  for (VARTYPE vt : kTargets) {
    const std::string what =
        source + " (vt " + std::to_string(src.vt) + ") to vt " + std::to_string(vt);
    Variant out;
    HRESULT hr = VariantChangeType(out.put(), &src, 0, vt);
    if (SUCCEEDED(hr)) {
      Require(hr == S_OK && out.Type() == vt, "a coercion succeeded with another type", what);
      // A value of the wanted type is copied as it is, even a date beyond the calendar; and a
      // NaN (only ever from raw bits, never from text) has no number text to read back.
      if (vt == src.vt || IsNaN(src)) continue;
      // The text of any number, date or boolean made here must read back as that type.
      Variant text;
      Require(VariantChangeType(text.put(), &out.Raw(), 0, VT_BSTR) == S_OK,
              "a converted value has no text", what);
      Variant back;
      HRESULT again = VariantChangeType(back.put(), &text.Raw(), 0, vt);
      Require(again == S_OK || (again == DISP_E_OVERFLOW && RoundsPastTheLimit(out.Raw())),
              "the text of a converted value does not read back",
              what + " -> " + Printable(com::View(text.Raw().bstrVal)));
    } else {
      Require(IsCoercionFailure(hr, src), "a coercion failed with an unexpected code", what);
      Require(out.IsEmpty(), "a failed coercion changed its target", what);
    }
  }
}

void CheckLanguageConversions(const VARIANT& v, const std::string& what) {
  try {
    (void)com::ToLong(v);
  } catch (const com::ComError& e) {
    Require(e.hr() == CTL_E_TYPEMISMATCH || e.hr() == CTL_E_OVERFLOW ||
                e.hr() == CTL_E_INVALIDUSEOFNULL,
            "ToLong failed with an unexpected error", what);
  }
  try {
    (void)com::ToText(v);
  } catch (const com::ComError& e) {
    Require(e.hr() == CTL_E_INVALIDUSEOFNULL || e.hr() == CTL_E_TYPEMISMATCH ||
                (e.hr() == E_INVALIDARG && IsDateWithoutText(v)),
            "ToText failed with an unexpected error", what);
  }
}

void CheckText(std::u16string_view text) {
  const std::string what = "text '" + Printable(text) + "'";
  Variant src(text);
  std::optional<double> parsed = com::ParseNumber(text);
  Variant real;
  HRESULT hr = VariantChangeType(real.put(), &src.Raw(), 0, VT_R8);
  if (parsed && !std::isinf(*parsed)) {
    Require(hr == S_OK && real.Raw().dblVal == *parsed,
            "numeric text did not coerce to its own value", what);
  }
  CheckCoercions(src.Raw(), what);
  CheckLanguageConversions(src.Raw(), what);
}

void CheckRawValues(fuzz::Reader& in) {
  const auto bits = in.Raw<std::uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  const std::string what = "bits " + std::to_string(bits);
  Variant date = Variant::Date(d);
  Variant real(d);
  Variant money = Variant::Currency(static_cast<LONGLONG>(bits));
  // A DECIMAL overlays the whole VARIANT after its type word: scale, sign and 96 bits.
  Variant decimal;
  std::uint8_t bytes[14];
  for (std::uint8_t& b : bytes) b = in.Byte();
  std::memcpy(reinterpret_cast<std::uint8_t*>(&decimal.Raw()) + sizeof(VARTYPE), bytes,
              sizeof bytes);
  decimal.Raw().vt = VT_DECIMAL;
  for (const Variant* v : {&date, &real, &money, &decimal}) {
    CheckCoercions(v->Raw(), what);
    CheckLanguageConversions(v->Raw(), what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckText(fuzz::LenientUtf16({reinterpret_cast<const char*>(data), size}));
  fuzz::Reader in(data, size);
  CheckRawValues(in);
  return 0;
}

// The platform's coercions (VariantChangeType) and the component language's conversion and
// comparison rules built on them: the coercion core. The calendar and date text are in
// calendar.cpp, numbers and currency in text in number_text.cpp.
//
// Every coercion runs in three steps, written once:
//   1. Resolve: follow BYREF and replace an object by its default value (DISPID_VALUE), giving
//      a plain value.
//   2. Read: classify the plain value as nothing, a number, a date, a text, a boolean, an
//      object or an error code.
//   3. Write: build the requested type from that into a scratch VARIANT.
// The target is only replaced once the scratch value is complete, so a failure leaves it as
// it was and the target may be the source.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "platform/com/automation.h"
#include "platform/com/dispatch.h"
#include "platform/com/error.h"
#include "platform/com/variant.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Step 1: resolving BYREF and default values.

// A default value that is itself an object is asked for its own default value in turn, up to
// this depth, so that objects handing out each other cannot recurse forever.
constexpr int kMaxDefaultValueDepth = 4;

// What the default-value call failed with: the callee's code and texts where it reported an
// exception, so the language rules can pass the callee's own error on.
struct CallFailure {
  HRESULT hr = S_OK;
  std::u16string description;
  std::u16string source;
};

// Asks `object` for its default value. On failure `failure` holds what the callee said.
HRESULT FetchDefaultValue(IDispatch* object, com::Variant& value, CallFailure& failure) {
  DISPPARAMS no_args{nullptr, nullptr, 0, 0};
  EXCEPINFO excep{};
  HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                              &no_args, value.put(), &excep, nullptr);
  if (hr == DISP_E_EXCEPTION) {
    com::CalleeException raised = com::TakeExcepInfo(excep);
    failure = {raised.code, std::move(raised.description), std::move(raised.source)};
  } else if (FAILED(hr)) {
    failure.hr = hr;
  }
  return hr;
}

// A plain (not BYREF, not a default-valued object) view of a value, with the storage that
// keeps it alive when it had to be copied or fetched.
struct Resolved {
  com::Variant storage;
  const VARIANT* plain = nullptr;
  // Set when the value was a null object reference, which has no value at all.
  bool null_object = false;
  CallFailure failure;
};

bool HasNoDefaultValue(HRESULT hr) {
  return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_UNKNOWNNAME || hr == DISP_E_BADPARAMCOUNT;
}

bool WantsObject(VARTYPE vt) {
  return vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

// Resolves `src` for a coercion to `target`: BYREF is followed; an object is replaced by its
// default value unless an object is wanted or VARIANT_NOVALUEPROP forbids it.
HRESULT Resolve(const VARIANT& src, USHORT flags, VARTYPE target, Resolved& r) {
  r.plain = &src;
  if (src.vt & VT_BYREF) {
    VARIANT copy;
    VariantInit(&copy);
    if (HRESULT hr = VariantCopyInd(&copy, &src); FAILED(hr)) return hr;
    r.storage = com::Variant::Adopt(copy);
    r.plain = &r.storage.Raw();
  }
  // Clearing needs no value, and an object wanted as an object stays one.
  for (int depth = 0; !WantsObject(target) && target != VT_EMPTY; ++depth) {
    IDispatch* object = nullptr;
    if (r.plain->vt == VT_DISPATCH) {
      object = r.plain->pdispVal;
    } else if (r.plain->vt == VT_UNKNOWN && r.plain->punkVal) {
      // An IUnknown without IDispatch simply has no default value.
      com::ComPtr<IDispatch> dispatch;
      if (FAILED(r.plain->punkVal->QueryInterface(IID_IDispatch, dispatch.put_void()))) {
        return DISP_E_TYPEMISMATCH;
      }
      com::Variant keep(dispatch.Get());
      r.storage = std::move(keep);
      r.plain = &r.storage.Raw();
      continue;
    } else if (r.plain->vt == VT_UNKNOWN) {
      r.null_object = true;
      return DISP_E_TYPEMISMATCH;
    } else {
      return S_OK;
    }
    if (flags & VARIANT_NOVALUEPROP) return DISP_E_TYPEMISMATCH;
    if (!object) {
      r.null_object = true;
      return DISP_E_TYPEMISMATCH;
    }
    if (depth == kMaxDefaultValueDepth) return DISP_E_TYPEMISMATCH;
    com::Variant value;
    if (HRESULT hr = FetchDefaultValue(object, value, r.failure); FAILED(hr)) {
      // An object without a default value is simply not of the wanted type; any other failure
      // of the callee is passed on.
      return HasNoDefaultValue(hr) ? DISP_E_TYPEMISMATCH : hr;
    }
    r.storage = std::move(value);  // releases the object only after its value is held
    r.plain = &r.storage.Raw();
  }
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Step 2: reading a plain value.

// DECIMAL overlays the whole VARIANT: its reserved word is the VARTYPE.
struct Decimal {
  USHORT reserved;
  BYTE scale;
  BYTE sign;  // 0x80 for negative
  ULONG hi32;
  ULONGLONG lo64;
};
static_assert(sizeof(Decimal) == 16);
constexpr BYTE kDecimalNegative = 0x80;
constexpr int kDecimalMaxScale = 28;

Decimal ReadDecimal(const VARIANT& v) {
  Decimal d;
  std::memcpy(&d, &v, sizeof d);
  return d;
}

void WriteDecimal(VARIANT& v, Decimal d) {
  d.reserved = VT_DECIMAL;
  std::memcpy(&v, &d, sizeof d);
}

double DecimalToDouble(const Decimal& d) {
  double magnitude =
      static_cast<double>(d.hi32) * 18446744073709551616.0 + static_cast<double>(d.lo64);
  magnitude /= std::pow(10.0, d.scale);
  return (d.sign & kDecimalNegative) ? -magnitude : magnitude;
}

// A number as the source held it: exactly where it is an integer or currency.
struct Number {
  enum class Kind { Integer, Real, Currency } kind;
  LONGLONG integer = 0;  // Integer: the value; Currency: the value scaled by 10,000
  double real = 0;
  // A float source: written as text with the float's 7 significant digits.
  bool single = false;

  double AsDouble() const {
    switch (kind) {
      case Kind::Integer:
        return static_cast<double>(integer);
      case Kind::Currency:
        return static_cast<double>(integer) / 10000.0;
      case Kind::Real:
        break;
    }
    return real;
  }
};

Number Integer(LONGLONG v) {
  return {Number::Kind::Integer, v, 0, false};
}
Number Real(double v) {
  return {Number::Kind::Real, 0, v, false};
}

// What a plain value is, for the writers.
struct Value {
  enum class Kind { Empty, Null, Number, Date, Text, Bool, Object, Error } kind = Kind::Empty;
  Number number = Integer(0);  // Number
  double date = 0;             // Date
  std::u16string_view text;    // Text
  bool boolean = false;        // Bool
  IUnknown* object = nullptr;  // Object (dispatch or unknown, possibly null)
  bool is_dispatch = false;
  SCODE scode = 0;  // Error
};

Value Of(Value::Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}
Value Of(Number n) {
  Value v = Of(Value::Kind::Number);
  v.number = n;
  return v;
}

// Classifies a plain value; nullopt for a type this platform does not know.
std::optional<Value> Read(const VARIANT& v) {
  using K = Value::Kind;
  Value r;
  switch (v.vt) {
    case VT_EMPTY:
      return Of(K::Empty);
    case VT_NULL:
      return Of(K::Null);
    case VT_I1:
      return Of(Integer(v.cVal));
    case VT_UI1:
      return Of(Integer(v.bVal));
    case VT_I2:
      return Of(Integer(v.iVal));
    case VT_UI2:
      return Of(Integer(v.uiVal));
    case VT_I4:
      return Of(Integer(v.lVal));
    case VT_INT:
      return Of(Integer(v.intVal));
    case VT_UI4:
      return Of(Integer(v.ulVal));
    case VT_UINT:
      return Of(Integer(v.uintVal));
    case VT_I8:
      return Of(Integer(v.llVal));
    case VT_UI8:
      if (v.ullVal <= static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())) {
        return Of(Integer(static_cast<LONGLONG>(v.ullVal)));
      }
      return Of(Real(static_cast<double>(v.ullVal)));
    case VT_R4: {
      Number n = Real(v.fltVal);
      n.single = true;
      return Of(n);
    }
    case VT_R8:
      return Of(Real(v.dblVal));
    case VT_CY:
      return Of(Number{Number::Kind::Currency, v.cyVal.int64, 0, false});
    case VT_DECIMAL:
      return Of(Real(DecimalToDouble(ReadDecimal(v))));
    case VT_DATE:
      r = Of(K::Date);
      r.date = v.date;
      return r;
    case VT_BSTR:
      r = Of(K::Text);
      r.text = com::View(v.bstrVal);
      return r;
    case VT_BOOL:
      r = Of(K::Bool);
      r.boolean = v.boolVal != VARIANT_FALSE;
      return r;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      r = Of(K::Object);
      r.is_dispatch = v.vt == VT_DISPATCH;
      r.object = r.is_dispatch ? v.pdispVal : v.punkVal;
      return r;
    case VT_ERROR:
      r = Of(K::Error);
      r.scode = v.scode;
      return r;
    default:
      return std::nullopt;
  }
}

std::u16string FormatNumberValue(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Integer:
      return com::Widen(std::to_string(n.integer));
    case Number::Kind::Currency:
      return com::Widen(com::CurrencyText(n.integer));
    case Number::Kind::Real:
      break;
  }
  return com::FormatSignificant(n.real, n.single ? 7 : 15);
}

// ---------------------------------------------------------------------------------------------
// Step 3: writing the requested type.

// Rounds to an integer, an exact half to the even neighbour, and checks [min, max].
HRESULT RoundToInteger(const Number& n, LONGLONG min, LONGLONG max, LONGLONG& out) {
  LONGLONG v = 0;
  switch (n.kind) {
    case Number::Kind::Integer:
      v = n.integer;
      break;
    case Number::Kind::Currency: {
      LONGLONG q = n.integer / 10000, rem = n.integer % 10000;
      const LONGLONG twice = (rem < 0 ? -rem : rem) * 2;
      if (twice > 10000 || (twice == 10000 && q % 2 != 0)) q += rem < 0 ? -1 : 1;
      v = q;
      break;
    }
    case Number::Kind::Real: {
      const std::optional<LONGLONG> r = com::RoundHalfEven(n.real);
      if (!r) return DISP_E_OVERFLOW;
      v = *r;
      break;
    }
  }
  if (v < min || v > max) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

struct IntegerRange {
  LONGLONG min, max;
};

bool IntegerRangeOf(VARTYPE vt, IntegerRange& range) {
  using L = std::numeric_limits<LONGLONG>;
  switch (vt) {
    case VT_I1:
      range = {-128, 127};
      return true;
    case VT_UI1:
      range = {0, 255};
      return true;
    case VT_I2:
      range = {-32768, 32767};
      return true;
    case VT_UI2:
      range = {0, 65535};
      return true;
    case VT_I4:
    case VT_INT:
      range = {-2147483648LL, 2147483647LL};
      return true;
    case VT_UI4:
    case VT_UINT:
      range = {0, 4294967295LL};
      return true;
    case VT_I8:
      range = {L::min(), L::max()};
      return true;
    // Unsigned 64-bit values above the signed range are not met by this system.
    case VT_UI8:
      range = {0, L::max()};
      return true;
    default:
      return false;
  }
}

void StoreInteger(VARIANT& out, VARTYPE vt, LONGLONG v) {
  out.vt = vt;
  switch (vt) {
    case VT_I1:
      out.cVal = static_cast<CHAR>(v);
      break;
    case VT_UI1:
      out.bVal = static_cast<BYTE>(v);
      break;
    case VT_I2:
      out.iVal = static_cast<SHORT>(v);
      break;
    case VT_UI2:
      out.uiVal = static_cast<USHORT>(v);
      break;
    case VT_I4:
      out.lVal = static_cast<LONG>(v);
      break;
    case VT_INT:
      out.intVal = static_cast<INT>(v);
      break;
    case VT_UI4:
      out.ulVal = static_cast<ULONG>(v);
      break;
    case VT_UINT:
      out.uintVal = static_cast<UINT>(v);
      break;
    case VT_I8:
      out.llVal = v;
      break;
    default:
      out.ullVal = static_cast<ULONGLONG>(v);
      break;
  }
}

// The number a value stands for, when a number is wanted: Empty 0, true -1, dates as their
// serial, numeric text parsed. DISP_E_TYPEMISMATCH otherwise.
HRESULT NumberOf(const Value& v, Number& out) {
  switch (v.kind) {
    case Value::Kind::Empty:
      out = Integer(0);
      return S_OK;
    case Value::Kind::Number:
      out = v.number;
      return S_OK;
    case Value::Kind::Date:
      out = Real(v.date);
      return S_OK;
    case Value::Kind::Bool:
      out = Integer(v.boolean ? -1 : 0);
      return S_OK;
    case Value::Kind::Text:
      if (auto parsed = com::ParseNumber(v.text)) {
        out = Real(*parsed);
        return S_OK;
      }
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

HRESULT WriteDouble(const Value& v, VARTYPE vt, VARIANT& out) {
  Number n = Integer(0);
  if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
  const double d = n.AsDouble();
  if (vt == VT_R4) {
    if (std::isinf(d) || (std::isfinite(d) && std::fabs(d) > std::numeric_limits<FLOAT>::max())) {
      return DISP_E_OVERFLOW;
    }
    out.vt = VT_R4;
    out.fltVal = static_cast<FLOAT>(d);
    return S_OK;
  }
  if (std::isinf(d)) return DISP_E_OVERFLOW;
  out.vt = VT_R8;
  out.dblVal = d;
  return S_OK;
}

HRESULT WriteCurrency(const Value& v, VARIANT& out) {
  if (v.kind == Value::Kind::Text) {  // exactly, digit by digit
    LONGLONG scaled = 0;
    switch (com::ParseCurrency(v.text, scaled)) {
      case com::CurrencyParse::kOk:
        break;
      case com::CurrencyParse::kNotANumber:
        return DISP_E_TYPEMISMATCH;
      case com::CurrencyParse::kOverflow:
        return DISP_E_OVERFLOW;
    }
    out.vt = VT_CY;
    out.cyVal.int64 = scaled;
    return S_OK;
  }
  Number n = Integer(0);
  if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
  LONGLONG scaled = 0;
  if (n.kind == Number::Kind::Currency) {
    scaled = n.integer;
  } else {
    using L = std::numeric_limits<LONGLONG>;
    if (n.kind == Number::Kind::Integer &&
        (n.integer > L::max() / 10000 || n.integer < L::min() / 10000)) {
      return DISP_E_OVERFLOW;
    }
    const Number times =
        n.kind == Number::Kind::Integer ? Integer(n.integer * 10000) : Real(n.real * 10000.0);
    if (HRESULT hr = RoundToInteger(times, L::min(), L::max(), scaled); FAILED(hr)) return hr;
  }
  out.vt = VT_CY;
  out.cyVal.int64 = scaled;
  return S_OK;
}

HRESULT WriteDate(const Value& v, VARIANT& out) {
  DATE d = 0;
  if (v.kind == Value::Kind::Date) {
    d = v.date;
  } else if (v.kind == Value::Kind::Text) {
    if (!com::ParseDateText(v.text, d)) return DISP_E_TYPEMISMATCH;
  } else {
    Number n = Integer(0);
    if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
    d = n.AsDouble();
  }
  if (!com::InDateRange(d)) return DISP_E_OVERFLOW;
  out.vt = VT_DATE;
  out.date = d;
  return S_OK;
}

HRESULT WriteBool(const Value& v, VARIANT& out) {
  bool b = false;
  if (v.kind == Value::Kind::Bool) {
    b = v.boolean;
  } else if (v.kind == Value::Kind::Text &&
             com::EqualsIgnoringAsciiCase(com::Trim(v.text, u" \t"), u"true")) {
    b = true;
  } else if (v.kind == Value::Kind::Text &&
             com::EqualsIgnoringAsciiCase(com::Trim(v.text, u" \t"), u"false")) {
    b = false;
  } else {
    Number n = Integer(0);
    if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
    b = n.kind == Number::Kind::Real ? n.real != 0 : n.integer != 0;
  }
  out.vt = VT_BOOL;
  out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT WriteText(const Value& v, USHORT flags, VARIANT& out) {
  std::u16string text;
  switch (v.kind) {
    case Value::Kind::Empty:
      break;
    case Value::Kind::Text:
      text = v.text;
      break;
    case Value::Kind::Number:
      text = FormatNumberValue(v.number);
      break;
    case Value::Kind::Date:
      text = com::FormatDate(v.date);
      break;
    case Value::Kind::Bool:
      if (flags & VARIANT_ALPHABOOL) {
        text = v.boolean ? u"True" : u"False";
      } else {
        text = v.boolean ? u"-1" : u"0";
      }
      break;
    default:
      return DISP_E_TYPEMISMATCH;
  }
  BSTR b = SysAllocStringLen(com::Ole(text.data()), static_cast<UINT>(text.size()));
  if (!b) return E_OUTOFMEMORY;
  out.vt = VT_BSTR;
  out.bstrVal = b;
  return S_OK;
}

HRESULT WriteObject(const Value& v, VARTYPE vt, VARIANT& out) {
  if (v.kind == Value::Kind::Empty) {  // Empty becomes a null object
    out.vt = vt;
    out.punkVal = nullptr;
    return S_OK;
  }
  if (v.kind != Value::Kind::Object) return DISP_E_TYPEMISMATCH;
  out.vt = vt;
  out.punkVal = nullptr;
  if (!v.object) return S_OK;
  if (vt == VT_DISPATCH) {
    if (v.is_dispatch) {
      v.object->AddRef();
      out.punkVal = v.object;
      return S_OK;
    }
    IDispatch* d = nullptr;
    if (FAILED(v.object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) {
      return DISP_E_TYPEMISMATCH;
    }
    out.pdispVal = d;
    return S_OK;
  }
  IUnknown* u = nullptr;
  if (FAILED(v.object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)))) {
    return DISP_E_TYPEMISMATCH;
  }
  out.punkVal = u;
  return S_OK;
}

// A DECIMAL holding `digits` x 10^-scale with the smallest scale that keeps it exact. REQUIRES:
// scale <= 28; a negative scale multiplies, and overflows beyond 96 bits.
HRESULT MakeDecimal(bool negative, ULONGLONG digits, int scale, VARIANT& out) {
  while (scale > 0 && digits % 10 == 0) digits /= 10, --scale;
  ULONGLONG lo = digits, hi = 0;
  for (; scale < 0; ++scale) {  // multiply the 96-bit value by 10
    const ULONGLONG lo_low = (lo & 0xffffffffu) * 10;
    const ULONGLONG lo_high = (lo >> 32) * 10 + (lo_low >> 32);
    hi = hi * 10 + (lo_high >> 32);
    lo = (lo_high << 32) | (lo_low & 0xffffffffu);
    if (hi > 0xffffffffu) return DISP_E_OVERFLOW;
  }
  Decimal d{};
  d.scale = static_cast<BYTE>(scale);
  d.sign = negative && (lo != 0 || hi != 0) ? kDecimalNegative : 0;
  d.hi32 = static_cast<ULONG>(hi);
  d.lo64 = lo;
  WriteDecimal(out, d);
  return S_OK;
}

HRESULT WriteDecimalValue(const Value& v, VARIANT& out) {
  if (v.kind == Value::Kind::Number && v.number.kind != Number::Kind::Real) {
    const LONGLONG i = v.number.integer;
    const ULONGLONG magnitude =
        i < 0 ? ULONGLONG{0} - static_cast<ULONGLONG>(i) : static_cast<ULONGLONG>(i);
    return MakeDecimal(i < 0, magnitude, v.number.kind == Number::Kind::Currency ? 4 : 0, out);
  }
  Number n = Integer(0);
  if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
  const double d = n.AsDouble();
  if (!std::isfinite(d)) return DISP_E_OVERFLOW;
  if (d == 0) return MakeDecimal(false, 0, 0, out);
  // 15 significant digits, as the platform keeps of a double.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(d),
                                 std::chars_format::scientific, 14);
  if (ec != std::errc{}) return DISP_E_OVERFLOW;
  std::string text(buf.data(), end);  // d.dddddddddddddde[+-]xx
  const std::size_t e = text.find('e');
  ULONGLONG digits = 0;
  for (std::size_t i = 0; i < e; ++i)
    if (text[i] != '.') digits = digits * 10 + static_cast<ULONGLONG>(text[i] - '0');
  const int exponent = std::stoi(text.substr(e + 1));
  int scale = 14 - exponent;
  // Beyond the finest scale the digits that remain are rounded away.
  while (scale > kDecimalMaxScale && digits != 0) {
    const ULONGLONG rem = digits % 10;
    digits /= 10;
    if (rem > 5 || (rem == 5 && digits % 2 != 0)) ++digits;
    --scale;
  }
  if (scale > kDecimalMaxScale) scale = kDecimalMaxScale;
  return MakeDecimal(d < 0, digits, scale, out);
}

// Builds `vt` from a plain value into the empty `out`; on failure `out` holds nothing.
HRESULT Write(const VARIANT& plain, USHORT flags, VARTYPE vt, VARIANT& out) {
  const std::optional<Value> read = Read(plain);
  if (!read) return DISP_E_BADVARTYPE;
  const Value& v = *read;
  if (vt == VT_EMPTY) return S_OK;  // anything may be cleared
  if (v.kind == Value::Kind::Null) {
    if (vt != VT_NULL) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (vt == VT_NULL) {
    if (v.kind != Value::Kind::Empty) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (v.kind == Value::Kind::Error) {
    if (vt != VT_ERROR) return DISP_E_TYPEMISMATCH;
    out.vt = VT_ERROR;
    out.scode = v.scode;
    return S_OK;
  }
  if (v.kind == Value::Kind::Object && !WantsObject(vt)) return DISP_E_TYPEMISMATCH;
  if (IntegerRange range; IntegerRangeOf(vt, range)) {
    Number n = Integer(0);
    if (HRESULT hr = NumberOf(v, n); FAILED(hr)) return hr;
    LONGLONG i = 0;
    if (HRESULT hr = RoundToInteger(n, range.min, range.max, i); FAILED(hr)) return hr;
    StoreInteger(out, vt, i);
    return S_OK;
  }
  switch (vt) {
    case VT_R4:
    case VT_R8:
      return WriteDouble(v, vt, out);
    case VT_CY:
      return WriteCurrency(v, out);
    case VT_DATE:
      return WriteDate(v, out);
    case VT_BOOL:
      return WriteBool(v, out);
    case VT_BSTR:
      return WriteText(v, flags, out);
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return WriteObject(v, vt, out);
    case VT_DECIMAL:
      return WriteDecimalValue(v, out);
    case VT_ERROR:
      return DISP_E_TYPEMISMATCH;
    default:
      return DISP_E_BADVARTYPE;
  }
}

#ifndef _WIN32  // the platform's own VariantChangeType serves there
bool IsCoercionTarget(VARTYPE vt) {
  if (vt & (VT_BYREF | VT_ARRAY)) return false;
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_BOOL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_ERROR:
    case VT_DECIMAL:
      return true;
    default:
      return false;
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// The language's rules on top of the coercion.

// Resolves `v` for the language's conversions, throwing its errors: the callee's own error when
// a default value failed, "object not set" for a null object.
void ResolveOrThrow(const VARIANT& v, VARTYPE target, Resolved& r) {
  HRESULT hr = Resolve(v, 0, target, r);
  if (SUCCEEDED(hr)) return;
  if (r.null_object) com::Throw(CTL_E_OBJECTNOTSET);
  if (r.failure.hr != S_OK) {
    if (HasNoDefaultValue(r.failure.hr)) com::Throw(CTL_E_OBJECTDOESNTSUPPORT);
    if (r.failure.description.empty()) com::Throw(r.failure.hr);
    throw com::ComError(r.failure.hr, r.failure.description, r.failure.source);
  }
  com::Throw(com::BindingError(hr));
}

// Converts `v` into `vt` with the language's errors; Null is an invalid use of Null.
com::Variant ConvertOrThrow(const VARIANT& v, VARTYPE vt, USHORT flags) {
  Resolved r;
  ResolveOrThrow(v, vt, r);
  if (r.plain->vt == VT_NULL) com::Throw(CTL_E_INVALIDUSEOFNULL);
  VARIANT out;
  VariantInit(&out);
  HRESULT hr = Write(*r.plain, flags, vt, out);
  if (FAILED(hr)) com::Throw(com::BindingError(hr));
  return com::Variant::Adopt(out);
}

#ifndef _WIN32
// What a coercion whose default value raised an exception returns: the callee's own code, with
// its description left in the thread's error info. DISP_E_EXCEPTION itself would tell the
// caller to look in an EXCEPINFO that a coercion has no way to hand on, so the callee's number
// and text would be lost.
HRESULT PassOnDefaultValueFailure(HRESULT hr, const CallFailure& failure) {
  if (hr != DISP_E_EXCEPTION) return hr;
  const HRESULT code = failure.hr != DISP_E_EXCEPTION ? failure.hr : E_FAIL;
  return com::Boundary([&] {
    throw com::ComError(code,
                        failure.description.empty() ? com::StandardText(code) : failure.description,
                        failure.source);
  });
}
#endif

}  // namespace

#ifndef _WIN32  // the platform has its own
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  if (!IsCoercionTarget(vt)) return DISP_E_BADVARTYPE;
  try {
    Resolved r;
    if (HRESULT hr = Resolve(*src, flags, vt, r); FAILED(hr))
      return PassOnDefaultValueFailure(hr, r.failure);
    VARIANT out;
    VariantInit(&out);
    if (r.plain->vt == vt) {
      if (HRESULT hr = VariantCopy(&out, r.plain); FAILED(hr)) return hr;
    } else if (HRESULT hr = Write(*r.plain, flags, vt, out); FAILED(hr)) {
      return hr;
    }
    if (HRESULT hr = VariantClear(dst); FAILED(hr)) {
      VariantClear(&out);
      return hr;
    }
    *dst = out;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const com::ComError& e) {
    return e.hr();
  }
}
#endif

namespace com {

LONG ToLong(const VARIANT& v) {
  return ConvertOrThrow(v, VT_I4, 0).Raw().lVal;
}

double ToDouble(const VARIANT& v) {
  return ConvertOrThrow(v, VT_R8, 0).Raw().dblVal;
}

std::u16string ToText(const VARIANT& v) {
  return std::u16string(View(ConvertOrThrow(v, VT_BSTR, VARIANT_ALPHABOOL).Raw().bstrVal));
}

Tri EqualsNumber(const VARIANT& v, double number) {
  Resolved r;
  ResolveOrThrow(v, VT_R8, r);
  if (r.plain->vt == VT_NULL) return Tri::Null;
  return ToDouble(*r.plain) == number ? Tri::True : Tri::False;
}

Tri EqualsText(const VARIANT& v, std::u16string_view text) {
  Resolved r;
  ResolveOrThrow(v, VT_BSTR, r);
  if (r.plain->vt == VT_NULL) return Tri::Null;
  return ToText(*r.plain) == text ? Tri::True : Tri::False;
}

}  // namespace com

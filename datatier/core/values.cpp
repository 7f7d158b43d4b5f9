#include "datatier/core/values.h"

#include <climits>
#include <cmath>

#include "platform/com/error.h"

namespace datatier {
namespace {

std::string ValueForMessage(const VARIANT& value) {
  const VARIANT& v = com::Deref(value);
  try {
    if (v.vt == VT_BSTR) return "'" + com::Utf16ToUtf8(com::View(v.bstrVal)) + "'";
    return com::Utf16ToUtf8(com::ToText(v)) + " (type " + std::to_string(v.vt) + ")";
  } catch (const com::ComError&) {
    return "a value of type " + std::to_string(v.vt);
  }
}

[[noreturn]] void Refuse(HRESULT hr, const VARIANT& value, std::string_view what,
                         std::string_view expected) {
  std::string text =
      std::string(what) + ": " + ValueForMessage(value) + " is not " + std::string(expected);
  throw com::ComError(hr, FromDb(text + " (" + com::Utf16ToUtf8(com::StandardText(hr)) + ")"));
}

// The DATE of the whole second that `date` falls in, time counted from midnight whatever the
// date's sign. A DATE a hair below a whole second (half a millisecond, far coarser than the
// binary fraction's error, far finer than any clock's second) counts as that second.
DATE TruncatedToSecond(DATE date) {
  if (!std::isfinite(date)) return date;  // SplitDate refuses it
  double whole = std::trunc(date);
  double seconds = std::floor(std::fabs(date - whole) * 86'400.0 + 0.0005);
  return whole + std::copysign(seconds / 86'400.0, date);
}

[[noreturn]] void Overflow() {
  throw com::ComError(CTL_E_OVERFLOW, u"");
}

// CY units of a money value; nullopt when `v` is no amount at all, overflow when it is one
// beyond CY's range. Numbers and text take the platform's own coercion, which reads text
// exactly and rounds what lies beyond four places half to even; a date, a boolean, an object
// or a reference (other than to a VARIANT) is no amount, although the coercion would make one.
std::optional<std::int64_t> MoneyOf(const VARIANT& v) {
  if (v.vt & VT_BYREF) return std::nullopt;
  switch (v.vt) {
    case VT_CY:
      return v.cyVal.int64;
    case VT_DATE:
    case VT_BOOL:
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return std::nullopt;
    default: {
      com::Variant money;
      HRESULT hr = VariantChangeType(money.put(), &v, 0, VT_CY);
      if (SUCCEEDED(hr)) return money.Raw().cyVal.int64;
      if (hr == DISP_E_OVERFLOW) Overflow();
      return std::nullopt;
    }
  }
}

std::optional<DATE> DateOf(const VARIANT& v) {
  if (v.vt == VT_DATE) return v.date;
  if (v.vt == VT_BSTR) return ParseDateText(com::Utf16ToUtf8(com::View(v.bstrVal)));
  if (v.vt == VT_I2 || v.vt == VT_I4 || v.vt == VT_R4 || v.vt == VT_R8 || v.vt == VT_I8)
    return com::ToDouble(v);
  return std::nullopt;
}

com::Variant IntegerVariant(std::int64_t n) {
  if (n >= INT32_MIN && n <= INT32_MAX) return com::Variant(static_cast<LONG>(n));
  return com::Variant(static_cast<LONGLONG>(n));
}

}  // namespace

std::u16string FromDb(std::string_view utf8) {
  return com::Utf8ToUtf16(utf8);
}
std::string ToDb(std::u16string_view text) {
  return com::Utf16ToUtf8(text);
}

std::string DateText(DATE date) {
  return com::IsoDateText(TruncatedToSecond(date), ' ');
}

namespace {

// The number the `count` digits of `text` at `at` spell, or -1 where one is not a digit; the
// caller has checked that they are inside `text`.
int DigitsAt(std::string_view text, std::size_t at, std::size_t count) {
  int out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return -1;
    out = out * 10 + static_cast<int>(digit);
  }
  return out;
}

}  // namespace

std::optional<DATE> ParseDateText(std::string_view text) {
  // Every read of a date column passes here, so the form is checked by its length first and
  // each part read once.
  const bool with_time = text.size() == 19;
  if (text.size() != 10 && !with_time) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const int y = DigitsAt(text, 0, 4), mo = DigitsAt(text, 5, 2), d = DigitsAt(text, 8, 2);
  if (y < 0 || mo < 0 || d < 0) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  if (with_time) {
    if ((text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
      return std::nullopt;
    h = DigitsAt(text, 11, 2), mi = DigitsAt(text, 14, 2), s = DigitsAt(text, 17, 2);
    if (h < 0 || mi < 0 || s < 0) return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;  // 02-30
  DATE date = com::MakeDate(y, mo, d, h, mi, s);
  if (y < 100) com::SplitDate(date);  // before the platform's first date: refused there
  return date;
}

namespace {

// The cell for `v` (neither Empty nor Null); nullopt or a thrown conversion error when it has
// none.
std::optional<db::Value> Convert(const VARIANT& v, db::ColumnType type) {
  switch (type) {
    case db::ColumnType::kInteger:
      return std::int64_t{com::ToLong(v)};
    case db::ColumnType::kReal:
      return com::ToDouble(v);
    case db::ColumnType::kText:
      // Text as it is, without the copies a conversion to text makes on the way.
      if (v.vt == VT_BSTR) return ToDb(com::View(v.bstrVal));
      return ToDb(com::ToText(v));
    case db::ColumnType::kDate:
      if (auto date = DateOf(v)) return DateText(*date);
      return std::nullopt;
    case db::ColumnType::kMoney:
      if (auto money = MoneyOf(v)) return *money;
      return std::nullopt;
    case db::ColumnType::kOther:
      break;
  }
  if (v.vt == VT_BSTR) return ToDb(com::View(v.bstrVal));
  if (v.vt == VT_DATE) return DateText(v.date);
  if (v.vt == VT_R4 || v.vt == VT_R8) return com::ToDouble(v);
  return std::int64_t{com::ToLong(v)};
}

std::string_view Expected(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::kInteger:
      return "a 32-bit whole number";
    case db::ColumnType::kText:
      return "text";
    case db::ColumnType::kDate:
      return "a date";
    case db::ColumnType::kMoney:
      return "an amount of money";
    default:
      return "a number";
  }
}

}  // namespace

db::Value ToCell(const VARIANT& value, db::ColumnType type, std::string_view what) {
  return ToCell(value, type, what, {});
}

db::Value ToCell(const VARIANT& value, db::ColumnType type, std::string_view table,
                 std::string_view column) {
  const VARIANT& v = com::Deref(value);
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return std::monostate{};
  HRESULT hr = CTL_E_TYPEMISMATCH;
  std::optional<db::Value> cell;
  try {
    cell = Convert(v, type);
  } catch (const com::ComError& e) {
    hr = e.hr();
  }
  if (!cell) {
    std::string what(table);
    if (!column.empty()) what += "." + std::string(column);
    Refuse(hr, value, what, Expected(type));
  }
  return *std::move(cell);
}

namespace {

// Gives `cell` of a `type` column to `out`, in the type the table at the top of values.h
// names: the one conversion of both ToVariant and AppendCell.
template <class Out>
void ConvertCell(const db::ValueView& cell, db::ColumnType type, Out& out) {
  const auto* n = std::get_if<std::int64_t>(&cell);
  const auto* d = std::get_if<double>(&cell);
  const auto* t = std::get_if<std::string_view>(&cell);
  if (!n && !d && !t) return out.Null();
  switch (type) {
    case db::ColumnType::kInteger:
      if (n) return out.Integer(*n);
      break;
    case db::ColumnType::kReal:
      if (n) return out.Double(static_cast<double>(*n));
      if (d) return out.Double(*d);
      break;
    case db::ColumnType::kText:
      if (t) return out.Text(*t);
      break;
    case db::ColumnType::kDate:
      if (t)
        if (auto date = ParseDateText(*t)) return out.Date(*date);
      break;
    case db::ColumnType::kMoney:
      if (n) return out.Currency(*n);
      if (d)
        if (auto units = com::RoundHalfEven(*d)) return out.Currency(*units);
      break;
    case db::ColumnType::kOther:
      break;
  }
  // A cell by its own kind, for cells without their column's form.
  if (n) return out.Integer(*n);
  if (d) return out.Double(*d);
  return out.Text(*t);
}

struct ToVariantOut {
  com::Variant value;
  void Null() { value = com::Variant(com::kNull); }
  void Integer(std::int64_t n) { value = IntegerVariant(n); }
  void Double(double d) { value = com::Variant(d); }
  void Text(std::string_view t) { value = com::Variant(std::u16string_view(FromDb(t))); }
  void Date(DATE date) { value = com::Variant::Date(date); }
  void Currency(std::int64_t units) { value = com::Variant::Currency(units); }
};

struct BuilderOut {
  ado::RecordsetBuilder& builder;
  void Null() { builder.AddNull(); }
  void Integer(std::int64_t n) {
    if (n >= INT32_MIN && n <= INT32_MAX)
      builder.AddLong(static_cast<LONG>(n));
    else
      builder.AddLongLong(n);
  }
  void Double(double d) { builder.AddDouble(d); }
  void Text(std::string_view t) { builder.AddUtf8Text(t); }
  void Date(DATE date) { builder.AddDate(date); }
  void Currency(std::int64_t units) { builder.AddCurrency(units); }
};

}  // namespace

com::Variant ToVariant(const db::Value& cell, db::ColumnType type) {
  ToVariantOut out;
  ConvertCell(std::visit([](const auto& v) -> db::ValueView { return v; }, cell), type, out);
  return std::move(out.value);
}

void AppendCell(ado::RecordsetBuilder& builder, const db::ValueView& cell, db::ColumnType type) {
  BuilderOut out{builder};
  ConvertCell(cell, type, out);
}

DataTypeEnum AdoType(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::kInteger:
      return adInteger;
    case db::ColumnType::kReal:
      return adDouble;
    case db::ColumnType::kText:
      return adVarWChar;
    case db::ColumnType::kDate:
      return adDate;
    case db::ColumnType::kMoney:
      return adCurrency;
    case db::ColumnType::kOther:
      break;
  }
  return adVariant;
}

}  // namespace datatier

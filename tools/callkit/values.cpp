/*
 * Converts between JSON and VARIANTs in both directions. JsonToVariant starts Convert at depth 0,
 * which comes back to itself through ArrayToVector and ObjectToRecord for nested values;
 * VariantToJson goes the other way, through ObjectToJson and one function for each known kind of
 * object. Dump turns a Json into text with control characters escaped, and CellText gives one
 * value as plain text.
 */
#include "tools/callkit/values.h"

#include <cmath>
#include <limits>

#include "tools/callkit/controls.h"
#include "tools/callkit/records.h"

namespace callkit {
namespace {

// Records nest as deep as the input: each level is a frame here and, when the objects go, a
// frame of their release, so a bound keeps both off the end of the stack.
constexpr int kMaxNesting = 64;

com::Variant Convert(const Json& value, int depth);

com::Variant ArrayToVector(const Json& array, int depth) {
  com::ComPtr<_RecordVector> vector = records::NewRecordVector();
  // The depth grows by one per container, not per item, so a long flat array stays at one level.
  for (const Json& item : array) records::Add(vector.Get(), Convert(item, depth + 1));
  return com::Variant(static_cast<IDispatch*>(vector.Get()));
}

com::Variant ObjectToRecord(const Json& object, int depth) {
  com::ComPtr<_KeyedRecord> record = records::NewKeyedRecord();
  for (const auto& [key, item] : object.items())
    records::SetValue(record.Get(), com::Utf8ToUtf16(key), Convert(item, depth + 1));
  return com::Variant(static_cast<IDispatch*>(record.Get()));
}

com::Variant IntegerToI4(std::int64_t value) {
  // No wider type is tried: 2147483648 is refused, while the same number written 2147483648.0
  // arrives as a floating-point value and becomes a double.
  if (value < std::numeric_limits<LONG>::min() || value > std::numeric_limits<LONG>::max())
    throw ValueError("the integer " + std::to_string(value) +
                     " does not fit a 32-bit integer (write it with a fraction, as " +
                     std::to_string(value) + ".0, to pass a double)");
  return com::Variant(static_cast<LONG>(value));
}

Json RecordsetToJson(_Recordset* recordset) {
  RecordsetCursor cursor(recordset);
  Json rows = Json::array();
  for (; !cursor.AtEnd(); cursor.Next()) rows.push_back(CurrentRowJson(cursor));
  return Json{{"fields", FieldNamesJson(cursor)}, {"rows", std::move(rows)}};
}

Json VectorToJson(_RecordVector* vector) {
  Json items = Json::array();
  LONG count = records::Count(vector);
  for (LONG i = 0; i < count; ++i) items.push_back(VariantToJson(records::Item(vector, i).Raw()));
  return items;
}

Json RecordToJson(_KeyedRecord* record) {
  Json object = Json::object();
  for (const std::u16string& key : records::Keys(record))
    object[Utf8(key)] = VariantToJson(records::GetValue(record, key).Raw());
  return object;
}

Json ObjectToJson(const VARIANT& value) {
  ObjectShape shape = ShapeOf(value);
  if (shape.recordset) return RecordsetToJson(shape.recordset.Get());
  if (shape.vector) return VectorToJson(shape.vector.Get());
  if (shape.record) return RecordToJson(shape.record.Get());
  // An object of an unknown kind is marked by a fixed text, since nothing here can read its
  // content; a null object falls through to null.
  if (shape.other) return "(object)";
  return nullptr;
}

// A double as JSON: NaN and infinities have no JSON number, so they travel as text.
Json DoubleToJson(double value) {
  if (std::isfinite(value)) return value;
  return std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
}

// Currency beyond 15 significant digits is not exact as a double; it travels as exact text then.
Json CurrencyToJson(CY amount) {
  constexpr LONGLONG kExactAsDouble = 1'000'000'000'000'000;  // 10^15 units of 1/10,000
  // CY counts units of 1/10,000: 12345 becomes the number 1.2345, while 1,000,000,000,000,000
  // units, an amount of 100,000,000,000, is at the bound and goes out as text.
  if (amount.int64 > -kExactAsDouble && amount.int64 < kExactAsDouble)
    return static_cast<double>(amount.int64) / 10'000.0;
  return com::CurrencyText(amount.int64);
}

// A copy of the value that a BYREF variant points at.
com::Variant Dereferenced(const VARIANT& value) {
  com::Variant copy;
  // VariantCopyInd follows the reference, so the copy has no VT_BYREF and the callers that recurse
  // on it go one step only.
  com::Check(VariantCopyInd(copy.put(), &value));
  return copy;
}

}  // namespace

std::string Utf8(std::u16string_view text) {
  return com::Utf16ToUtf8(text);
}

namespace {

com::Variant Convert(const Json& value, int depth) {
  // Scalars count too: 64 arrays around a number put the number at depth 64, which passes, and a
  // 65th array would put it at 65, which throws.
  if (depth > kMaxNesting)
    throw ValueError("records and vectors nest deeper than " + std::to_string(kMaxNesting) +
                     " levels");
  switch (value.type()) {
    case Json::value_t::null:
      return com::Variant(com::kNull);
    case Json::value_t::boolean:
      return com::Variant(value.get<bool>());
    case Json::value_t::number_integer:
      return IntegerToI4(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      std::uint64_t u = value.get<std::uint64_t>();
      // Without this test the cast below would turn 18446744073709551615 into -1, which
      // IntegerToI4 would accept.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw ValueError("the integer " + std::to_string(u) + " does not fit a 32-bit integer");
      return IntegerToI4(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float:
      return com::Variant(value.get<double>());
    case Json::value_t::string:
      return com::Variant(std::u16string_view(com::Utf8ToUtf16(value.get<std::string>())));
    case Json::value_t::array:
      return ArrayToVector(value, depth);
    case Json::value_t::object:
      return ObjectToRecord(value, depth);
    default:
      throw ValueError("a JSON " + std::string(value.type_name()) + " has no VARIANT form");
  }
}

}  // namespace

com::Variant JsonToVariant(const Json& value) {
  return Convert(value, 0);
}

std::string Dump(const Json& value, int indent) {
  // Bytes that are not UTF-8 become U+FFFD, where the default handler would throw. Escaping has to
  // follow the dump: done on the strings before it, the backslashes would be escaped again.
  return EscapeJsonControls(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Json FieldNamesJson(const RecordsetCursor& cursor) {
  Json fields = Json::array();
  for (const std::u16string& name : cursor.FieldNames()) fields.push_back(Utf8(name));
  return fields;
}

Json CurrentRowJson(const RecordsetCursor& cursor) {
  Json row = Json::array();
  for (const com::Variant& cell : cursor.CurrentRow()) row.push_back(VariantToJson(cell.Raw()));
  return row;
}

Json VariantToJson(const VARIANT& value) {
  if (value.vt & VT_BYREF) return VariantToJson(Dereferenced(value).Raw());
  const VARIANT& v = value;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return nullptr;
    case VT_BOOL:
      // VARIANT_TRUE is -1, so the test is against VARIANT_FALSE and any other value reads as
      // true.
      return v.boolVal != VARIANT_FALSE;
    case VT_I1:
      return v.cVal;
    case VT_UI1:
      return v.bVal;
    case VT_I2:
      return v.iVal;
    case VT_UI2:
      return v.uiVal;
    case VT_I4:
      return v.lVal;
    case VT_INT:
      return v.intVal;
    case VT_UI4:
      return v.ulVal;
    case VT_UINT:
      return v.uintVal;
    case VT_I8:
      return v.llVal;
    case VT_UI8:
      return v.ullVal;
    case VT_R4:
      // The float is widened to a double first, so 0.1f is written as 0.10000000149011612.
      return DoubleToJson(v.fltVal);
    case VT_R8:
      return DoubleToJson(v.dblVal);
    case VT_CY:
      return CurrencyToJson(v.cyVal);
    case VT_DATE:
      return com::IsoDateText(v.date, 'T');  // always with its time
    case VT_BSTR:
      return Utf8(com::View(v.bstrVal));
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return ObjectToJson(v);
    case VT_ERROR:
      // The missing-argument marker reads as no value; other codes keep their number.
      if (v.scode == DISP_E_PARAMNOTFOUND) return nullptr;
      return v.scode;
    default:
      return Utf8(com::ToText(v));
  }
}

std::string CellText(const VARIANT& value, std::string_view null_text) {
  if (value.vt & VT_BYREF) return CellText(Dereferenced(value).Raw(), null_text);
  const VARIANT& v = value;
  switch (v.vt) {
    case VT_EMPTY:
      // An Empty cell shows as nothing and a Null as `null_text`, a difference that VariantToJson
      // drops.
      return {};
    case VT_NULL:
      return std::string(null_text);
    case VT_BSTR:
      return Utf8(com::View(v.bstrVal));
    case VT_CY:
      // Handled apart from the default so that an amount of any size goes through CurrencyText;
      // VariantToJson would make the smaller ones doubles.
      return com::CurrencyText(v.cyVal.int64);
    default: {
      Json json = VariantToJson(v);
      // A JSON string is unwrapped, so a date shows without quotes; numbers, booleans, records and
      // vectors keep their JSON text.
      return json.is_string() ? json.get<std::string>() : Dump(json);
    }
  }
}

}  // namespace callkit

// Values between a call's JSON and the platform's VARIANTs, both ways, and their
// plain text for tables.
//
// JSON to VARIANT: an object becomes a KeyedRecord, an array a RecordVector (so an "Entry"
// array inside a template record becomes the vector of entries), an integer I4, any other
// number R8, a string BSTR, a boolean BOOL, null Null.
//
// VARIANT to JSON: Empty and Null give null, booleans true/false, integers and doubles numbers,
// currency its decimal value, a DATE ISO-8601 text, a recordset {"fields": [...], "rows":
// [[...]]}, a vector an array, a record an object in its own key order.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/com/variant.h"

namespace callkit {

// Keeps the key order of records and of what the user wrote.
using Json = nlohmann::ordered_json;

// A value the user gave that cannot become a VARIANT; the message names it.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

com::Variant JsonToVariant(const Json& value);

// The JSON text of a value for the output: compact, or indented by `indent`; never throws for
// text the JSON writer would refuse (it is replaced), and DEL, C1 and the other controls
// EscapeJsonControls names written as \u escapes.
std::string Dump(const Json& value, int indent = -1);

Json VariantToJson(const VARIANT& value);

class RecordsetCursor;
// A recordset's field names, and its current row, as JSON arrays: the pieces of its JSON form,
// for writing it whole or row by row.
Json FieldNamesJson(const RecordsetCursor& cursor);
Json CurrentRowJson(const RecordsetCursor& cursor);

// A value as the text of a table cell: text as it is (escaping is the table's), Null as
// `null_text`, Empty as nothing, numbers, dates and booleans as in JSON, objects as their
// compact JSON.
std::string CellText(const VARIANT& value, std::string_view null_text = "NULL");

// A VARIANT's text from UTF-16 to UTF-8.
std::string Utf8(std::u16string_view text);

}  // namespace callkit

/*
 * Writes the outcome of a call as one JSON object, joining hand-written braces and keys to
 * separately dumped values. StreamValue picks the form: recordsets and vectors go out piece by
 * piece, and everything else, a single record included, becomes one Json value first.
 */
#include "tools/callkit/json_output.h"

#include <cstdio>

#include "tools/callkit/records.h"
#include "tools/callkit/values.h"

namespace callkit {
namespace {

void StreamRecordset(std::ostream& out, _Recordset* recordset) {
  RecordsetCursor cursor(recordset);
  out << R"({"fields":)" << Dump(FieldNamesJson(cursor)) << R"(,"rows":[)";
  // The first row gets only a newline before it and later ones a comma too; with no rows the loop
  // writes nothing and the text stays "rows":[].
  const char* separator = "\n";
  for (; !cursor.AtEnd(); cursor.Next()) {
    out << separator << Dump(CurrentRowJson(cursor));
    separator = ",\n";
  }
  out << "]}";
}

void StreamVector(std::ostream& out, _RecordVector* vector) {
  out << '[';
  const char* separator = "\n";
  LONG count = records::Count(vector);
  for (LONG i = 0; i < count; ++i) {
    out << separator << Dump(VariantToJson(records::Item(vector, i).Raw()));
    separator = ",\n";
  }
  out << ']';
}

void StreamValue(std::ostream& out, const VARIANT& value) {
  ObjectShape shape = ShapeOf(value);
  if (shape.recordset) {
    StreamRecordset(out, shape.recordset.Get());
  } else if (shape.vector) {
    StreamVector(out, shape.vector.Get());
  } else {
    out << Dump(VariantToJson(value));
  }
}

}  // namespace

std::string HresultText(HRESULT hr) {
  return com::HexText(hr);
}

void WriteJsonOutcome(std::ostream& out, const VARIANT& result, const std::vector<OutValue>& outs) {
  out << R"({"result":)";
  StreamValue(out, result);
  if (!outs.empty()) {
    Json values = Json::object();
    // Values are keyed by parameter name, so of two with the same name the last would stay.
    for (const OutValue& o : outs) values[Utf8(o.name)] = VariantToJson(o.value.Raw());
    out << R"(,"out":)" << Dump(values);
  }
  out << "}\n";
}

void WriteJsonError(std::ostream& out, HRESULT hr, std::u16string_view description) {
  Json error = {{"error", {{"hresult", HresultText(hr)}, {"description", Utf8(description)}}}};
  out << Dump(error) << '\n';
}

}  // namespace callkit

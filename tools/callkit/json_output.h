// The JSON form of a call's outcome (the tool's --json, the host's answers): one JSON object,
//   {"result": R, "out": {"lngFID": N}}   ("out" only for methods with by-reference parameters)
//   {"error": {"hresult": "0x80040000", "description": "..."}}
// A recordset or vector result is written row by row (item by item) as it is read, each value
// serialised on its own, so a long result never stands in memory as one document.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/callkit/arguments.h"

namespace callkit {

// "0x80040000".
std::string HresultText(HRESULT hr);

void WriteJsonOutcome(std::ostream& out, const VARIANT& result, const std::vector<OutValue>& outs);
void WriteJsonError(std::ostream& out, HRESULT hr, std::u16string_view description);

}  // namespace callkit

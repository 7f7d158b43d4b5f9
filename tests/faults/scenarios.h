// The methods of DataObject as the fault tests drive them: one call of each, with arguments
// over the demo set, and what its frame gives the client when the call fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/com/dispatch.h"

namespace faults {

inline constexpr HRESULT kComponentError = MakeHr(0x80040000);

// What a method's frame gives the client when a data-tier call fails.
enum class FailureForm {
  kRecordsetIsNothing,  // 0x80040000 "Recordset is nothing"
  kOwnDescription,      // 0x80040000 with the failure's own description
  kFalse,               // success, the answer false
  kAsItArose,           // the failure's own number and description
};

using Call = std::function<com::Variant(IDispatch* object, const std::u16string& props)>;

struct Scenario {
  const char* name;
  FailureForm form;
  bool writes;  // its whole path changes the database
  Call call;
};

// Every method once; the saves twice (a new template and a stored one).
const std::vector<Scenario>& Scenarios();

}  // namespace faults

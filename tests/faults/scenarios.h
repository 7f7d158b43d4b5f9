// The methods of DataObject as the fault tests drive them: one call of each, with arguments
// over the demo set, and what its frame gives the client when the call fails.
#pragma once

#include <functional>
#include <optional>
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

// What one call gave the client.
struct Outcome {
  std::optional<com::ComError> failure;
  VARTYPE result_type = VT_EMPTY;
  bool answer = false;  // a VT_BOOL result's value
};

// One call of `scenario` as a client makes it: create DataObject by ProgID, call, let go of
// everything (a transaction the object left open ends with it).
Outcome RunScenario(const Scenario& scenario, const std::u16string& props);

// Expects `outcome` to be what the scenario's frame gives the client for a failure: where the
// form passes the failure's number on, `own_number`; where it passes a description on,
// `carries_the_failure` judges it.
void ExpectFailureForm(const Scenario& scenario, const Outcome& outcome, HRESULT own_number,
                       const std::function<void(const com::ComError&)>& carries_the_failure);

// Expects the run that met no fault to be the method's whole path: a success (a check's
// answer true) that changed the database (`change` is what it changed) exactly when the
// scenario writes.
void ExpectWholePath(const Scenario& scenario, const Outcome& outcome, const std::string& change);

}  // namespace faults

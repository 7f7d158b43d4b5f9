/*
 * Holds the table of calls the fault tests make on DataObject and the checks that judge what came
 * back. A Scenario pairs a call with the failure form and the write flag expected of it.
 * RunScenario makes the call and reduces it to an Outcome: a failure, or a result type with its
 * boolean. ExpectFailureForm then judges a run that met the fault, ExpectWholePath one that did
 * not.
 */
#include "tests/faults/scenarios.h"

#include <gtest/gtest.h>

#include "platform/com/activation.h"

#include "records/records.h"
#include "tests/support/record_builders.h"

namespace faults {
namespace {

using records::Record;
using records::Vector;
using support::Template;

com::ComPtr<_KeyedRecord> Entry(com::Variant fid, LONG line, LONG account) {
  return Record({{u"FID", std::move(fid)},
                 {u"FEntryID", com::Variant(line)},
                 {u"FExplanation", com::Variant(u"line it's on")},
                 {u"FAccountID", com::Variant(account)},
                 {u"FDC", com::Variant(LONG{line % 2})},
                 {u"FAmount", com::Variant::Currency(1234500)},
                 {u"FCurrencyID", com::Variant(LONG{1})}});
}

}  // namespace

// Over the demo set: class 1 holds templates 1 (entries 1-3) and 2 (entries 4, 5); account 8
// carries item classes; transfer table 1 has a filter.
const std::vector<Scenario>& Scenarios() {
  // Built on the first call and kept for the process, so references to its elements stay valid.
  // The tests pick a scenario by index and put its name into the test's name, so names must be
  // unique and keep to letters, digits and underscores.
  static const std::vector<Scenario> scenarios = {
      {"GetTplData", FailureForm::kRecordsetIsNothing, false,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"GetTplData", p, LONG{1});
       }},
      {"GetTlpEntrysData", FailureForm::kRecordsetIsNothing, false,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"GetTlpEntrysData", p, LONG{1});
       }},
      {"DelTemplate", FailureForm::kRecordsetIsNothing, true,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"DelTemplate", p, LONG{1});
       }},
      {"SaveTemplateNew", FailureForm::kOwnDescription, true,
       [](IDispatch* o, const std::u16string& p) {
         // The three entries come without a stored identifier in three forms: -1, an empty string
         // and an empty Variant.
         auto datas = Template(com::Variant(LONG{-1}), 1, u"F-1", u"Fault new",
                               {Entry(com::Variant(LONG{-1}), 1, 1), Entry(com::Variant(u""), 2, 7),
                                Entry(com::Variant(), 3, 6)});
         return com::CallMethod(o, u"SaveTemplate", p, static_cast<IDispatch*>(datas.Get()));
       }},
      // A stored template saved again: its header deleted and inserted anew, one entry kept
      // under its own identifier, one new, the other old one gone.
      {"SaveTemplateStored", FailureForm::kOwnDescription, true,
       [](IDispatch* o, const std::u16string& p) {
         // Template 2 holds entries 4 and 5. This list has 4 and -1, so 4 is the one kept, -1 the
         // new one and 5 the one that goes.
         auto datas =
             Template(com::Variant(LONG{2}), 1, u"S002", u"Sale on account, revised",
                      {Entry(com::Variant(LONG{4}), 1, 3), Entry(com::Variant(LONG{-1}), 2, 7)});
         return com::CallMethod(o, u"SaveTemplate", p, static_cast<IDispatch*>(datas.Get()));
       }},
      {"CheckExp", FailureForm::kFalse, false,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"CheckExp", p, u"1 + 1");
       }},
      {"CheckFilter", FailureForm::kFalse, false,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"CheckFilter", p, u"FItemClassID=1", u"Item");
       }},
      {"UpdateOption", FailureForm::kAsItArose, true,
       [](IDispatch* o, const std::u16string& p) {
         // The condition is SQL text, so the quote inside the name is doubled.
         return com::CallMethod(o, u"UpdateOption", p, u"FName like 'O''Neil%'", LONG{1});
       }},
      {"SaveItemClass", FailureForm::kAsItArose, true,
       [](IDispatch* o, const std::u16string& p) {
         auto links = Vector(
             {Record({{u"FID", com::Variant(LONG{2})}, {u"FItemClassID", com::Variant(LONG{4})}}),
              Record({{u"FID", com::Variant(LONG{9})}, {u"FItemClassID", com::Variant(LONG{1})}}),
              Record({{u"FID", com::Variant(LONG{4})}, {u"FItemClassID", com::Variant(LONG{2})}})});
         return com::CallMethod(o, u"SaveItemClass", p,
                                com::Variant(static_cast<IDispatch*>(links.Get())));
       }},
      {"GetAdds", FailureForm::kAsItArose, false,
       [](IDispatch* o, const std::u16string& p) {
         return com::CallMethod(o, u"GetAdds", p, LONG{2});
       }},
      {"GetAllItems", FailureForm::kAsItArose, false,
       [](IDispatch* o, const std::u16string& p) { return com::CallMethod(o, u"GetAllItems", p); }},
      {"GetItemClass", FailureForm::kAsItArose, false,
       [](IDispatch* o, const std::u16string& p) {
         LONG account = 8;
         // Passed by reference, so `account` has to live until the call has returned.
         return com::CallMethod(o, u"GetItemClass", p, com::Variant::Ref(&account));
       }},
  };
  return scenarios;
}

Outcome RunScenario(const Scenario& scenario, const std::u16string& props) {
  Outcome outcome;
  // Stands outside the try: failing to create DataObject itself is no outcome of the scenario and
  // reaches the test as an exception.
  com::ComPtr<IDispatch> object = com::CreateObject(u"Parvolin.DataObject");
  try {
    // `result` ends with the try block and `object` with the function, so neither holds a
    // reference when the caller counts what is still alive.
    com::Variant result = scenario.call(object.Get(), props);
    outcome.result_type = result.Raw().vt;
    // Only VARIANT_TRUE, which is -1, counts as true. For other result types `answer` stays false,
    // so it means something only after a look at result_type.
    if (result.Raw().vt == VT_BOOL) outcome.answer = result.Raw().boolVal == VARIANT_TRUE;
  } catch (const com::ComError& e) {
    outcome.failure = e;
  }
  return outcome;
}

// The ASSERT macros keep an empty `failure` from being dereferenced in the lines after them. They
// leave this function alone, so the caller runs on and has to ask HasFailure itself.
void ExpectFailureForm(const Scenario& scenario, const Outcome& outcome, HRESULT own_number,
                       const std::function<void(const com::ComError&)>& carries_the_failure) {
  switch (scenario.form) {
    case FailureForm::kRecordsetIsNothing:
      ASSERT_TRUE(outcome.failure) << "the call succeeded";
      EXPECT_EQ(outcome.failure->hr(), kComponentError) << outcome.failure->what();
      EXPECT_EQ(outcome.failure->description(), u"Recordset is nothing") << outcome.failure->what();
      break;
    case FailureForm::kOwnDescription:
      ASSERT_TRUE(outcome.failure) << "the call succeeded";
      EXPECT_EQ(outcome.failure->hr(), kComponentError) << outcome.failure->what();
      carries_the_failure(*outcome.failure);
      break;
    case FailureForm::kFalse:
      // The client sees a plain success here, so neither `own_number` nor the callback has
      // anything to judge.
      ASSERT_FALSE(outcome.failure) << outcome.failure->what();
      EXPECT_EQ(outcome.result_type, VT_BOOL);
      EXPECT_FALSE(outcome.answer);
      break;
    case FailureForm::kAsItArose:
      ASSERT_TRUE(outcome.failure) << "the call succeeded";
      EXPECT_EQ(outcome.failure->hr(), own_number) << outcome.failure->what();
      carries_the_failure(*outcome.failure);
      break;
  }
}

void ExpectWholePath(const Scenario& scenario, const Outcome& outcome, const std::string& change) {
  ASSERT_FALSE(outcome.failure) << outcome.failure->what();
  if (outcome.result_type == VT_BOOL) {
    EXPECT_TRUE(outcome.answer);
  }
  // Proof that the comparison sees what a method writes.
  EXPECT_EQ(change.empty(), !scenario.writes) << change;
}

}  // namespace faults

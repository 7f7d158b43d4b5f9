/*
 * Drives the item-class methods of DataObject through its interface, with test doubles for the
 * components they call. Tests script an answer with On or Raise, make the call, and then inspect
 * the recorded calls, the result and how the transaction ended. A handler set later for the same
 * method takes over from the earlier one.
 */
#include <gtest/gtest.h>

#include "parvolin/contracts/datatier.h"
#include "records/records.h"
#include "tests/doubles/component_fixture.h"

namespace {

using com::Variant;
using doubles::ComponentTest;
using doubles::LastError;
using doubles::RecordsOf;
using doubles::Rows;
using doubles::ValueOf;
using records::Record;
using records::Vector;
namespace progid = parvolin::contracts::progid;

// The three records cover a plain value, a Null and missing keys. Their types must arrive
// unconverted, so the text 7 stays a text although it reads as a number.
TEST_F(ComponentTest, SaveItemClassPassesEachRecordsValuesAsTheyAre) {
  auto vec = Vector({Record({{u"FID", Variant(LONG{1})}, {u"FItemClassID", Variant(u"7")}}),
                     Record({{u"FID", Variant(u"2")}, {u"FItemClassID", Variant(com::kNull)}}),
                     Record({{u"Other", Variant(LONG{3})}})});
  ASSERT_EQ(object->SaveItemClass(props.Get(), vec.Get()), S_OK);
  auto calls = tier.CallsTo(u"UpdateData");
  ASSERT_EQ(calls.size(), 3u);
  // One row per record, FID and then FItemClassID; the third record has neither key, so both
  // arrive as Empty.
  VARTYPE expected[3][2] = {{VT_I4, VT_BSTR}, {VT_BSTR, VT_NULL}, {VT_EMPTY, VT_EMPTY}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].args[0].Text(), doubles::kConnect);
    EXPECT_EQ(calls[i].args[1].vt, expected[i][0]);
    EXPECT_EQ(calls[i].args[2].vt, expected[i][1]);
  }
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"commit"});
}

// The third of five calls fails. Exactly three calls must be recorded, which shows that records 4
// and 5 were not tried, and the error keeps its own number and text because this method is
// unguarded.
TEST_F(ComponentTest, SaveItemClassStopsAtTheFailingRecord) {
  tier.Raise(progid::kClassLinks, u"UpdateData", 0x80041003, u"item class 3 is unknown", 3);
  auto vec = Vector({});
  for (LONG i = 1; i <= 5; ++i) {
    auto record = Record({{u"FID", Variant(i)}, {u"FItemClassID", Variant(i)}});
    // A bare VARIANT that borrows the record's reference, so it is not cleared here; `record`
    // outlives the Add call.
    VARIANT item;
    VariantInit(&item);
    item.vt = VT_DISPATCH;
    item.pdispVal = record.Get();
    LONG count;
    ASSERT_EQ(vec->Add(item, &count), S_OK);
  }
  HRESULT hr = object->SaveItemClass(props.Get(), vec.Get());
  EXPECT_EQ(hr, HRESULT(0x80041003));
  EXPECT_EQ(LastError(hr).description, u"item class 3 is unknown");
  EXPECT_EQ(tier.CallsTo(u"UpdateData").size(), 3u);
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"rollback"});
}

TEST_F(ComponentTest, SaveItemClassOfAnEmptyOrNullVector) {
  auto empty = Vector({});
  EXPECT_EQ(object->SaveItemClass(props.Get(), empty.Get()), S_OK);
  // The class links are created even when there is no record to pass.
  EXPECT_EQ(tier.created(), 1);
  EXPECT_EQ(object->SaveItemClass(props.Get(), nullptr), CTL_E_OBJECTNOTSET);
  EXPECT_TRUE(tier.CallsTo(u"UpdateData").empty());
  // The empty vector reaches the closing complete vote; the null one fails before it, so the abort
  // vote cast first stands.
  EXPECT_EQ(tier.outcomes(), (std::vector<std::string>{"commit", "rollback"}));
}

TEST_F(ComponentTest, GetAddsHandsOverTheVeryObjectAndKeepsTheCallersId) {
  auto additions = Record({{u"FItemID", Variant(LONG{5})}});
  tier.On(progid::kClassLinks, u"GetAddItem", [&](std::span<VARIANT* const> args) {
    *args[1]->plVal = 999;  // the method's own copy
    return Variant(static_cast<IDispatch*>(additions.Get()));
  });
  Variant result;
  ASSERT_EQ(object->GetAdds(props.Get(), 8, result.put()), S_OK);
  ASSERT_EQ(result.Type(), VT_DISPATCH);
  EXPECT_EQ(result.Raw().pdispVal, static_cast<IDispatch*>(additions.Get()));
  auto call = tier.CallsTo(u"GetAddItem").at(0);
  EXPECT_EQ(call.args[1].vt, VT_BYREF | VT_I4);
  // The recorded value is the one at the time of the call, 8, although the handler wrote 999
  // through the reference afterwards.
  EXPECT_EQ(call.args[1].value.Raw().lVal, 8);
}

TEST_F(ComponentTest, GetAddsAnswersANullObjectAndRefusesAnythingElse) {
  tier.On(progid::kClassLinks, u"GetAddItem",
          [](auto) { return Variant(static_cast<IDispatch*>(nullptr)); });
  Variant result;
  ASSERT_EQ(object->GetAdds(props.Get(), 1, result.put()), S_OK);
  EXPECT_EQ(result.Type(), VT_DISPATCH);
  EXPECT_EQ(result.Raw().pdispVal, nullptr);

  tier.On(progid::kClassLinks, u"GetAddItem", [](auto) { return Variant(LONG{4}); });
  EXPECT_EQ(object->GetAdds(props.Get(), 1, result.put()), CTL_E_TYPEMISMATCH);
  // The null object of the first call must not survive the failure: the out value is Empty again.
  EXPECT_TRUE(result.IsEmpty());
}

TEST_F(ComponentTest, GetAllItemsSendsThreeArgumentsTheSecondMissing) {
  tier.On(progid::kItemStore, u"Query", [](auto) {
    return Rows({u"FItemID", u"FName"},
                {{Variant(LONG{1}), Variant(u"Desk")}, {Variant(LONG{2}), Variant(com::kNull)}});
  });
  com::ComPtr<IDispatch> result;
  ASSERT_EQ(object->GetAllItems(props.Get(), result.put()), S_OK);
  auto call = tier.CallsTo(u"Query").at(0);
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0].Text(), doubles::kConnect);
  // An omitted optional argument travels as an error variant holding DISP_E_PARAMNOTFOUND, not as
  // Empty or Null.
  EXPECT_EQ(call.args[1].vt, VT_ERROR);
  EXPECT_EQ(call.args[1].value.Raw().scode, DISP_E_PARAMNOTFOUND);
  EXPECT_EQ(call.args[2].Text(), u"FItemID");
  auto records = RecordsOf(result.Get());
  ASSERT_EQ(records.size(), 2u);
  Variant second(static_cast<IDispatch*>(records[1].Get()));
  EXPECT_EQ(ValueOf(second.Raw(), u"FItemID").Raw().lVal, 2);
  EXPECT_TRUE(ValueOf(second.Raw(), u"FName").IsNull());
  ReleaseObject();
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"commit"}) << "no vote: ends on release";
}

TEST_F(ComponentTest, GetItemClassPassesTheCallersVariableAndReturnsWhatWasLeftInIt) {
  tier.On(progid::kAcctStore, u"GetItemClass", [](std::span<VARIANT* const> args) {
    EXPECT_EQ(args[1]->vt, VT_BYREF | VT_I4);
    *args[1]->plVal = 77;
    return Rows({u"FItemClassID"}, {});
  });
  LONG account = 12;
  com::ComPtr<IDispatch> result;
  ASSERT_EQ(object->GetItemClass(props.Get(), &account, result.put()), S_OK);
  EXPECT_EQ(account, 77);
  // The component was given 12 and left 77, so the variable works in both directions.
  EXPECT_EQ(tier.CallsTo(u"GetItemClass").at(0).args[1].value.Raw().lVal, 12);
  EXPECT_TRUE(RecordsOf(result.Get()).empty()) << "no rows: an empty vector, not null";
}

// A script passes its variable as a variant by reference: what the accounts component wrote
// is in that variable afterwards, as a long.
TEST_F(ComponentTest, GetItemClassWritesBackIntoACallersVariantThroughDispatch) {
  tier.On(progid::kAcctStore, u"GetItemClass", [](std::span<VARIANT* const> args) {
    *args[1]->plVal = 4242;
    return Rows({u"FItemClassID"}, {});
  });
  // Starts as the text 12, which is converted to the long 12 for the call; writing back changes
  // the variable's type as well as its value.
  Variant variable(u"12");
  Variant args[2] = {Variant(props.View()), Variant::Ref(&variable.Raw())};
  com::CallMethodV(object.Get(), u"GetItemClass", args, 2);
  EXPECT_EQ(tier.CallsTo(u"GetItemClass").at(0).args[1].value.Raw().lVal, 12);
  ASSERT_EQ(variable.Type(), VT_I4);
  EXPECT_EQ(variable.Raw().lVal, 4242);
}

// Two kinds of wrong answer: a null object fails as object not set, while a keyed record is a real
// object but no recordset and fails as type mismatch.
TEST_F(ComponentTest, ListsFailOnANullRecordsetOrANonRecordset) {
  tier.On(progid::kItemStore, u"Query",
          [](auto) { return Variant(static_cast<IDispatch*>(nullptr)); });
  tier.On(progid::kAcctStore, u"GetItemClass",
          [](auto) { return Variant(static_cast<IDispatch*>(Record({}).Get())); });
  com::ComPtr<IDispatch> result;
  EXPECT_EQ(object->GetAllItems(props.Get(), result.put()), CTL_E_OBJECTNOTSET);
  EXPECT_FALSE(result);
  LONG account = 1;
  EXPECT_EQ(object->GetItemClass(props.Get(), &account, result.put()), CTL_E_TYPEMISMATCH);
  EXPECT_FALSE(result);
}

}  // namespace

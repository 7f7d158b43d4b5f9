// Template reads, save and delete: the data-tier calls in their order, with their arguments,
// types and passing.
#include <gtest/gtest.h>

#include <map>

#include "parvolin/contracts/datatier.h"
#include "records/records.h"
#include "tests/doubles/component_fixture.h"

namespace {

using com::Variant;
using doubles::Arg;
using doubles::Call;
using doubles::ComponentTest;
using doubles::LastError;
using doubles::Rows;
using doubles::ValueOf;
using records::Record;
using records::Vector;
namespace progid = parvolin::contracts::progid;

// Keeps just the method names, in the order of the calls, so one comparison checks which calls
// were made and in what order.
std::vector<std::u16string> Methods(const std::vector<Call>& calls) {
  std::vector<std::u16string> names;
  for (const Call& call : calls) names.push_back(call.method);
  return names;
}

// --- reads -----------------------------------------------------------------------------------

TEST_F(ComponentTest, ReadsSendTheFilterAndHandBackTheVeryRecordset) {
  // No rows are needed, because the test compares object identity and never reads the content.
  Variant headers = Rows({u"FID"}, {});
  Variant entries = Rows({u"FID"}, {});
  tier.On(progid::kHeadStore, u"Query", [&](auto) { return headers; });
  tier.On(progid::kLineStore, u"Query", [&](auto) { return entries; });
  com::ComPtr<_Recordset> got_headers, got_entries;
  // The smallest LONG is written as a subtraction because 2147483648 does not fit a 32-bit LONG,
  // so negating that literal would give a wider type. The filter must still show all its digits
  // and the sign.
  ASSERT_EQ(object->GetTplData(props.Get(), -2147483647 - 1, got_headers.put()), S_OK);
  ASSERT_EQ(object->GetTlpEntrysData(props.Get(), 0, got_entries.put()), S_OK);
  // Both sides are IDispatch pointers, so a copy of the recordset or a wrapper around it would
  // fail here even with equal content.
  EXPECT_EQ(static_cast<IDispatch*>(got_headers.Get()), headers.Raw().pdispVal);
  EXPECT_EQ(static_cast<IDispatch*>(got_entries.Get()), entries.Raw().pdispVal);

  const auto& calls = tier.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Row i holds the arguments of call i. The entry query qualifies its column names with "a.", the
  // header query does not.
  std::u16string expected[2][3] = {
      {std::u16string(doubles::kConnect), u"FParentID=-2147483648", u"FID"},
      {std::u16string(doubles::kConnect), u"a.FParentID=0", u"a.FID"}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(calls[i].args.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      // Plain VT_BSTR means by value. The delete commands below expect VT_BYREF instead, so the
      // two ways of passing must not be merged.
      EXPECT_EQ(calls[i].args[k].vt, VT_BSTR);
      EXPECT_EQ(calls[i].args[k].Text(), expected[i][k]);
    }
  }
}

TEST_F(ComponentTest, AReadAnsweredWithSomethingElseThanARecordsetFails) {
  // The store answers with a text where an object is expected. The read must fail and leave the
  // out pointer empty.
  tier.On(progid::kHeadStore, u"Query", [](auto) { return Variant(u"rows"); });
  com::ComPtr<_Recordset> result;
  // The failing calls in these tests return this one code whatever the cause, so the description
  // is what tells the failures apart.
  EXPECT_EQ(object->GetTplData(props.Get(), 1, result.put()), HRESULT(0x80040000));
  EXPECT_EQ(LastError(E_FAIL).description, u"Recordset is nothing");
  EXPECT_FALSE(result);
}

// --- delete ----------------------------------------------------------------------------------

TEST_F(ComponentTest, DeleteSendsBothCommandsByReferenceHeaderFirst) {
  // A negative id pins down the exact command text: a space after the equals sign, then the number
  // with its sign, as in "FID= -3".
  ASSERT_EQ(object->DelTemplate(props.Get(), -3), S_OK);
  auto calls = tier.CallsTo(u"ExecSql");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[1].vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(calls[0].args[1].Text(), u"Delete QXVoucherTpl where FID= -3");
  EXPECT_EQ(calls[1].args[1].vt, VT_BYREF | VT_BSTR);
  EXPECT_EQ(calls[1].args[1].Text(), u"Delete QXVoucherTplEntry where FParentID= -3");
  EXPECT_EQ(calls[0].args[0].vt, VT_BSTR);
  // A single runner object serves both commands.
  EXPECT_EQ(tier.created(), 1);
}

TEST_F(ComponentTest, AFailingFirstDeleteSendsNoSecond) {
  // The last argument picks which call fails, here the first. The failing call is itself recorded,
  // hence the count of one below.
  tier.Raise(progid::kSqlRunner, u"ExecSql", E_FAIL, u"locked", 1);
  EXPECT_EQ(object->DelTemplate(props.Get(), 12), HRESULT(0x80040000));
  EXPECT_EQ(tier.CallsTo(u"ExecSql").size(), 1u);
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"rollback"});
}

// --- save ------------------------------------------------------------------------------------

class Save : public ComponentTest {
 protected:
  // Sets up the answers of a successful save. One counter serves both tables, so a new header
  // takes 40 and the first new entry 41.
  Save() {
    tier.On(progid::kIdIssuer, u"GetMaxID", [this](auto) { return Variant(next_id_++); });
    tier.On(progid::kClock, u"CurrentDate", [](auto) { return Variant::Date(kToday); });
    // The fields are copied while the Insert runs, because the save drops its header record as
    // soon as the call returns. Tests then look at the copy in header_.
    tier.On(progid::kHeadStore, u"Insert", [this](std::span<VARIANT* const> args) {
      for (auto key :
           {u"FParentID", u"FID", u"FName", u"FDate", u"FNumber", u"FVoucherID", u"FBillerID"})
        header_[key] = ValueOf(*args[1], key);
      // The handler leaves the reference untouched, so it still holds a keyed record and the
      // save's type check after the Insert passes.
      return Variant();
    });
  }

  // Only the FID and the entries vary. The biller of -1 makes the save use the user id, and the
  // FDate text must never reach the header, whose date comes from the clock.
  com::ComPtr<_KeyedRecord> Template(Variant fid, com::ComPtr<_RecordVector> entries) {
    return Record({{u"FID", fid},
                   {u"FParentID", Variant(LONG{3})},
                   {u"FNumber", Variant(u"T-1")},
                   {u"FName", Variant(u"Rent")},
                   {u"FVoucherID", Variant(LONG{2})},
                   {u"FBillerID", Variant(LONG{-1})},
                   {u"FDate", Variant(u"ignored")},
                   {u"Entry", Variant(static_cast<IDispatch*>(entries.Get()))}});
  }

  // An empty `properties` selects the fixture's text, so a test cannot send a truly empty property
  // text through this helper.
  HRESULT SaveIt(_KeyedRecord* datas, LONG* id, std::u16string_view properties = {}) {
    com::Bstr p(properties.empty() ? doubles::kProperties : properties);
    return object->SaveTemplate(p.Get(), datas, id);
  }

  // A DATE counts days and keeps the time in its fraction, so this whole number is a midnight.
  static constexpr DATE kToday = 46378.0;
  LONG next_id_ = 40;
  std::map<std::u16string, Variant> header_;
};

TEST_F(Save, ANewTemplateGetsIdentifiersInOrderAndItsEntriesTheHeaderId) {
  // The parent of 99 is wrong on purpose: the save must overwrite it with the new header id, 40.
  auto fresh = Record({{u"FID", Variant(LONG{-1})}, {u"FParentID", Variant(LONG{99})}});
  // The text "0" is neither "-1" nor empty, so this entry counts as stored and keeps its FID.
  auto kept = Record({{u"FID", Variant(u"0")}, {u"Summary", Variant(u"rent")}});
  auto datas = Template(Variant(LONG{-1}), Vector({fresh, kept}));
  LONG id = 0;
  ASSERT_EQ(SaveIt(datas.Get(), &id), S_OK) << com::Utf16ToUtf8(LastError(E_FAIL).description);
  EXPECT_EQ(id, 40);

  // After the header's Insert come GetMaxID and Insert for the fresh entry, then a lone Insert for
  // the kept one.
  EXPECT_EQ(Methods(tier.calls()),
            (std::vector<std::u16string>{u"CheckNumber", u"CheckName", u"GetMaxID", u"CurrentDate",
                                         u"Insert", u"GetMaxID", u"Insert", u"Insert"}));
  const auto& calls = tier.calls();
  // The checks get the client's values, the new template's FID still -1.
  EXPECT_EQ(calls[0].args[1].Text(), u"T-1");
  EXPECT_EQ(calls[0].args[2].value.Raw().lVal, 3);
  EXPECT_EQ(calls[0].args[3].value.Raw().lVal, -1);
  EXPECT_EQ(calls[1].args[1].Text(), u"Rent");
  EXPECT_EQ(calls[2].args[1].Text(), u"QXVoucherTpl");
  EXPECT_EQ(calls[5].args[1].Text(), u"QXVoucherTplEntry");
  // The header travels as a reference to an object variable, which lets the store put another
  // object in its place.
  EXPECT_EQ(calls[4].args[1].vt, VT_BYREF | VT_DISPATCH);
  for (const Call& call : calls) EXPECT_EQ(call.args[0].Text(), doubles::kConnect);

  // The header: its values, FDate from the clock, the biller from UserID.
  EXPECT_EQ(header_[u"FID"].Type(), VT_I4);
  EXPECT_EQ(header_[u"FID"].Raw().lVal, 40);
  EXPECT_EQ(header_[u"FDate"].Type(), VT_DATE);
  EXPECT_EQ(header_[u"FDate"].Raw().date, kToday);
  EXPECT_EQ(header_[u"FBillerID"].Raw().lVal, 7);
  EXPECT_EQ(com::ToText(header_[u"FNumber"].Raw()), u"T-1");

  // The entries were changed in place.
  EXPECT_EQ(ValueOf(Variant(static_cast<IDispatch*>(fresh.Get())).Raw(), u"FID").Raw().lVal, 41);
  EXPECT_EQ(ValueOf(Variant(static_cast<IDispatch*>(fresh.Get())).Raw(), u"FParentID").Raw().lVal,
            40);
  EXPECT_EQ(com::ToText(ValueOf(Variant(static_cast<IDispatch*>(kept.Get())).Raw(), u"FID").Raw()),
            u"0");
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"commit"});
}

// The FID is the text "25". Converted to a LONG it gives the Delete argument and the returned id,
// while the header record keeps the text itself.
TEST_F(Save, AStoredTemplateIsDeletedByReferenceAndKeepsItsOwnFid) {
  auto datas = Template(Variant(u"25"), Vector({}));
  LONG id = 0;
  ASSERT_EQ(SaveIt(datas.Get(), &id), S_OK);
  EXPECT_EQ(id, 25);
  EXPECT_EQ(Methods(tier.calls()),
            (std::vector<std::u16string>{u"CheckNumber", u"CheckName", u"Delete", u"CurrentDate",
                                         u"Insert"}));
  const Arg& deleted = tier.calls()[2].args[1];
  EXPECT_EQ(deleted.vt, VT_BYREF | VT_I4);
  EXPECT_EQ(deleted.value.Raw().lVal, 25);
  EXPECT_EQ(header_[u"FID"].Type(), VT_BSTR) << "the header keeps the client's FID as given";
  // Checks, issuer (replaced by the store for the delete), clock, insert, then issuer and line
  // store, created even for no entries.
  EXPECT_EQ(tier.created(), 7);
}

struct EntryFid {
  const char* name;
  Variant fid;
  bool is_new;
};
// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const EntryFid& c, std::ostream* os) {
  *os << c.name;
}

class EntryNewness : public Save, public testing::WithParamInterface<EntryFid> {};

TEST_P(EntryNewness, DecidesByTextComparison) {
  auto entry = Record({{u"FID", GetParam().fid}});
  auto datas = Template(Variant(LONG{-1}), Vector({entry}));
  LONG id = 0;
  ASSERT_EQ(SaveIt(datas.Get(), &id), S_OK);
  // The header's own FID of -1 takes one identifier in each case, so a second GetMaxID can come
  // only from the entry.
  EXPECT_EQ(tier.CallsTo(u"GetMaxID").size(), GetParam().is_new ? 2u : 1u);
}

// The comparison is textual: an Empty value reads as "" and is new, while " -1" is not, though it
// would equal -1 as a number. Null makes both comparisons Null, which counts as not new.
INSTANTIATE_TEST_SUITE_P(Cases, EntryNewness,
                         testing::Values(EntryFid{"MinusOne", Variant(LONG{-1}), true},
                                         EntryFid{"MinusOneText", Variant(u"-1"), true},
                                         EntryFid{"EmptyText", Variant(u""), true},
                                         EntryFid{"Empty", Variant(), true},
                                         EntryFid{"Zero", Variant(LONG{0}), false},
                                         EntryFid{"ZeroText", Variant(u"0"), false},
                                         EntryFid{"BlankMinusOne", Variant(u" -1"), false},
                                         EntryFid{"Null", Variant(com::kNull), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `calls_made` is the full list of calls up to the failure, so a step moved before or after the
// failing one breaks the case.
struct SaveFailure {
  const char* name;
  Variant fid;
  std::u16string_view properties;  // empty: the fixture's
  std::vector<std::u16string> calls_made;
  HRESULT cause;  // whose description reaches the client
};
void PrintTo(const SaveFailure& c, std::ostream* os) {
  *os << c.name;
}

class SaveFailures : public Save, public testing::WithParamInterface<SaveFailure> {};

TEST_P(SaveFailures, StopWhereTheyFallWithTheirOwnDescription) {
  const SaveFailure& f = GetParam();
  auto datas = Template(f.fid, Vector({}));
  LONG id = 0;
  HRESULT hr = SaveIt(datas.Get(), &id, f.properties);
  EXPECT_EQ(hr, HRESULT(0x80040000));
  EXPECT_EQ(LastError(hr).description, com::StandardText(f.cause));
  EXPECT_EQ(Methods(tier.calls()), f.calls_made);
  // In the case that fails after the Delete, the stored header is already gone by then. The save
  // undoes nothing itself, so this vote is what restores it.
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"rollback"});
}

// The checks receive the FID unconverted, so "abc" and Null fail only at the conversion after
// them. The user id is worked out after the date, and even when the biller does not need it;
// 99999999999 exceeds the LONG maximum of 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveFailures,
    testing::Values(SaveFailure{"FidNotANumber",
                                Variant(u"abc"),
                                {},
                                {u"CheckNumber", u"CheckName"},
                                CTL_E_TYPEMISMATCH},
                    SaveFailure{"FidNull",
                                Variant(com::kNull),
                                {},
                                {u"CheckNumber", u"CheckName"},
                                CTL_E_INVALIDUSEOFNULL},
                    SaveFailure{"NoUserIdAfterTheDelete",
                                Variant(LONG{25}),
                                u"ConnectString=x",
                                {u"CheckNumber", u"CheckName", u"Delete", u"CurrentDate"},
                                CTL_E_TYPEMISMATCH},
                    SaveFailure{"UserIdOverflow",
                                Variant(LONG{-1}),
                                u"UserID=99999999999",
                                {u"CheckNumber", u"CheckName", u"GetMaxID", u"CurrentDate"},
                                CTL_E_OVERFLOW}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Save, AClashReportedByTheCheckReachesTheClientAndNothingIsWritten) {
  // The component's own code is replaced by the general one on the way to the client, but its
  // description survives. CheckName is not reached either.
  tier.Raise(progid::kHeadStore, u"CheckNumber", 0x80041001, u"number T-1 is used in class 3");
  auto datas = Template(Variant(LONG{-1}), Vector({}));
  LONG id = 0;
  EXPECT_EQ(SaveIt(datas.Get(), &id), HRESULT(0x80040000));
  EXPECT_EQ(LastError(E_FAIL).description, u"number T-1 is used in class 3");
  EXPECT_EQ(Methods(tier.calls()), std::vector<std::u16string>{u"CheckNumber"});
}

TEST_F(Save, AnInsertThatLeavesSomethingElseInTheReferenceFails) {
  // Takes the place of the fixture's Insert answer, so header_ stays empty in this test.
  tier.On(progid::kHeadStore, u"Insert", [](std::span<VARIANT* const> args) {
    IDispatch** variable = args[1]->ppdispVal;
    // A callee that replaces an object passed by reference must release the old one and leave a
    // reference the caller will own, which Detach hands over. A vector is a valid object but no
    // keyed record, so the save raises a type mismatch.
    if (*variable) (*variable)->Release();
    *variable = static_cast<IDispatch*>(Vector({}).Detach());
    return Variant();
  });
  auto datas = Template(Variant(LONG{-1}), Vector({}));
  LONG id = 0;
  EXPECT_EQ(SaveIt(datas.Get(), &id), HRESULT(0x80040000));
  EXPECT_EQ(LastError(E_FAIL).description, com::StandardText(CTL_E_TYPEMISMATCH));
}

TEST_F(Save, AnEntryListThatIsNotAVectorFailsAfterTheHeaderInsert) {
  auto datas = Template(Variant(LONG{-1}), Vector({}));
  // Overwrites the "Entry" value with a text. The save reads that key only after storing the
  // header, so the header's Insert is the last call and the rollback has to remove it.
  Variant text(u"not a vector");
  com::Bstr key(u"Entry");
  ASSERT_EQ(datas->SetValue(key.Get(), &text.Raw()), S_OK);
  LONG id = 0;
  EXPECT_EQ(SaveIt(datas.Get(), &id), HRESULT(0x80040000));
  EXPECT_EQ(Methods(tier.calls()).back(), u"Insert");
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"rollback"});
}

TEST_F(Save, ANullTemplateFailsCleanly) {
  // Starts at 5 so that the final 0 shows the out parameter was cleared, not merely left alone.
  LONG id = 5;
  EXPECT_EQ(SaveIt(nullptr, &id), HRESULT(0x80040000));
  EXPECT_EQ(LastError(E_FAIL).description, com::StandardText(CTL_E_OBJECTNOTSET));
  EXPECT_EQ(id, 0);
}

TEST_F(Save, AFailingEntryInsertLeavesLaterEntriesUnsent) {
  // The 2 makes the line store fail on its second Insert, the entry with FID 6; the entry with FID
  // 7 is never sent.
  tier.Raise(progid::kLineStore, u"Insert", 0x80041002, u"account 9 is closed", 2);
  auto datas = Template(Variant(LONG{-1}), Vector({Record({{u"FID", Variant(LONG{5})}}),
                                                   Record({{u"FID", Variant(LONG{6})}}),
                                                   Record({{u"FID", Variant(LONG{7})}})}));
  LONG id = 0;
  EXPECT_EQ(SaveIt(datas.Get(), &id), HRESULT(0x80040000));
  EXPECT_EQ(LastError(E_FAIL).description, u"account 9 is closed");
  EXPECT_EQ(tier.CallsTo(u"Insert").size(), 3u);  // the header and two entries
}

}  // namespace

// The frame of every method: what the caller receives on success and on failure, and how the
// method voted (seen as the outcome of its transaction).
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "parvolin/contracts/datatier.h"
#include "records/records.h"
#include "tests/doubles/component_fixture.h"

namespace {

using doubles::ComponentTest;
using doubles::kProperties;
using doubles::LastError;
using doubles::Rows;
using records::Record;
using records::Vector;
namespace progid = parvolin::contracts::progid;

// Differs from the component's own 0x80040000, so the tests can tell a failure passed through
// unchanged from one the frame has renumbered.
constexpr HRESULT kDataTierError = 0x80041234;
constexpr std::u16string_view kDataTierText = u"the disk is on fire";

// What a call left for its caller besides the HRESULT.
struct Outcome {
  HRESULT hr = S_OK;
  // Stays true for methods that return no object. SaveTemplate uses it for an id of 0.
  bool result_is_null = true;  // object results; Empty for GetAdds
  // Starts as true so that a failing check passes the test only if it really writes false; methods
  // without an answer keep true and satisfy the shared success checks.
  VARIANT_BOOL answer = VARIANT_TRUE;
};

// One method's expected behaviour. At most one of the three flags is set in a row; with none set,
// the failure's number and text must reach the caller unchanged.
struct FrameCase {
  const char* method;
  // This data-tier call is the one a test makes fail, makes impossible to create, or uses to drop
  // the object in the middle of a method. The method must therefore really reach it.
  std::u16string_view failing_progid;
  std::u16string_view failing_method;
  std::function<Outcome(_DataObject*, BSTR)> call;
  bool guarded_fixed_text;      // "Recordset is nothing" replaces the failure
  bool guarded_own_text;        // SaveTemplate: 0x80040000 with the failure's text
  bool answers_false;           // the checks: success with false
  const char* vote_on_failure;  // "commit", "rollback" or "" (no vote: still open)
  const char* vote_on_success;
};
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.method;
}

Outcome Read(HRESULT hr, IUnknown* result) {
  return {hr, result == nullptr, VARIANT_TRUE};
}

// The result is taken by reference on purpose. Callers write `ReadObject(o->GetTplData(...,
// r.put()), r)`, and the order in which arguments are evaluated is not fixed, so the pointer may
// be read only in here, when the method has already run.
template <class T>
Outcome ReadObject(HRESULT hr, com::ComPtr<T>& result) {
  return Read(hr, result.Get());
}

// A template that SaveTemplate accepts once the tier is scripted to succeed; its Entry vector is
// empty, so no entry records are involved.
com::ComPtr<_KeyedRecord> NewTemplate() {
  return Record({{u"FID", com::Variant(LONG{-1})},
                 {u"FParentID", com::Variant(LONG{3})},
                 {u"FNumber", com::Variant(u"T-1")},
                 {u"FName", com::Variant(u"Rent")},
                 {u"FVoucherID", com::Variant(LONG{1})},
                 {u"FBillerID", com::Variant(LONG{-1})},
                 {u"Entry", com::Variant(static_cast<IDispatch*>(Vector({}).Get()))}});
}

// One row per method of the interface. The last five values are the flags for fixed text, own text
// and false answer, then the vote on failure and on success. A new method needs a row here and, if
// its data-tier calls must return something, an answer in ScriptSuccess.
const FrameCase kCases[] = {
    {"GetTplData", progid::kHeadStore, u"Query",
     [](_DataObject* o, BSTR p) {
       com::ComPtr<_Recordset> r;
       return ReadObject(o->GetTplData(p, 3, r.put()), r);
     },
     true, false, false, "rollback", "commit"},
    {"DelTemplate", progid::kSqlRunner, u"ExecSql",
     [](_DataObject* o, BSTR p) { return Read(o->DelTemplate(p, 5), nullptr); }, true, false, false,
     "rollback", "commit"},
    {"GetTlpEntrysData", progid::kLineStore, u"Query",
     [](_DataObject* o, BSTR p) {
       com::ComPtr<_Recordset> r;
       return ReadObject(o->GetTlpEntrysData(p, 3, r.put()), r);
     },
     true, false, false, "rollback", "commit"},
    {"SaveTemplate", progid::kHeadStore, u"CheckNumber",
     [](_DataObject* o, BSTR p) {
       // A start value other than 0 shows that a failed call clears the id: 99 left in place would
       // make result_is_null false.
       LONG id = 99;
       HRESULT hr = o->SaveTemplate(p, NewTemplate().Get(), &id);
       return Outcome{hr, id == 0, VARIANT_TRUE};
     },
     false, true, false, "rollback", "commit"},
    {"CheckExp", progid::kSqlRunner, u"ExecSql",
     [](_DataObject* o, BSTR p) {
       com::Bstr e(u"1");
       Outcome out;
       out.hr = o->CheckExp(p, e.Get(), &out.answer);
       return out;
     },
     false, false, true, "commit", "commit"},
    {"CheckFilter", progid::kSqlRunner, u"ExecSql",
     [](_DataObject* o, BSTR p) {
       com::Bstr e(u"FID=1"), t(u"QXVoucherTpl");
       Outcome out;
       out.hr = o->CheckFilter(p, e.Get(), t.Get(), &out.answer);
       return out;
     },
     false, false, true, "commit", "commit"},
    {"UpdateOption", progid::kSqlRunner, u"ExecSql",
     [](_DataObject* o, BSTR p) {
       com::Bstr option(u"FID>1");
       return Read(o->UpdateOption(p, option.Get(), 4), nullptr);
     },
     false, false, false, "rollback", "commit"},
    {"SaveItemClass", progid::kClassLinks, u"UpdateData",
     [](_DataObject* o, BSTR p) {
       auto vec = Vector(
           {Record({{u"FID", com::Variant(LONG{1})}, {u"FItemClassID", com::Variant(LONG{2})}})});
       return Read(o->SaveItemClass(p, vec.Get()), nullptr);
     },
     false, false, false, "rollback", "commit"},
    {"GetAdds", progid::kClassLinks, u"GetAddItem",
     [](_DataObject* o, BSTR p) {
       com::Variant r;
       HRESULT hr = o->GetAdds(p, 8, r.put());
       // Two forms count as no result: an Empty variant, and an object variant whose pointer is
       // null.
       return Outcome{hr, r.IsEmpty() || (r.Type() == VT_DISPATCH && !r.Raw().pdispVal),
                      VARIANT_TRUE};
     },
     false, false, false, "commit", "commit"},
    {"GetAllItems", progid::kItemStore, u"Query",
     [](_DataObject* o, BSTR p) {
       com::ComPtr<IDispatch> r;
       return ReadObject(o->GetAllItems(p, r.put()), r);
     },
     false, false, false, "", ""},
    {"GetItemClass", progid::kAcctStore, u"GetItemClass",
     [](_DataObject* o, BSTR p) {
       com::ComPtr<IDispatch> r;
       // The number is passed by address because it is in/out; a null address would end in
       // E_POINTER before the body runs.
       LONG account = 12;
       return ReadObject(o->GetItemClass(p, &account, r.put()), r);
     },
     false, false, false, "", ""},
};

// Runs each test once per row of kCases, on the object, properties and scripted data tier of
// ComponentTest.
class Frame : public ComponentTest, public testing::WithParamInterface<FrameCase> {
 protected:
  // The answer that makes `method` of `progid` succeed.
  static com::Variant SuccessAnswer(std::u16string_view progid, std::u16string_view method) {
    // The method name decides first, so Query gets one row from any store. The account store then
    // gets a recordset with its column but no rows, and calls without a listed answer, such as
    // ExecSql, get Empty.
    if (method == u"Query") return Rows({u"FID"}, {{com::Variant(LONG{1})}});
    if (progid == progid::kAcctStore) return Rows({u"FItemClassID"}, {});
    if (method == u"GetMaxID") return com::Variant(LONG{40});
    if (method == u"CurrentDate") return com::Variant::Date(com::MakeDate(2026, 12, 22));
    if (method == u"GetAddItem") return com::Variant(static_cast<IDispatch*>(Record({}).Get()));
    return com::Variant();
  }
  // Answers that make every method succeed.
  void ScriptSuccess() {
    const std::pair<std::u16string_view, std::u16string_view> answered[] = {
        {progid::kHeadStore, u"Query"},      {progid::kLineStore, u"Query"},
        {progid::kItemStore, u"Query"},      {progid::kAcctStore, u"GetItemClass"},
        {progid::kIdIssuer, u"GetMaxID"},    {progid::kClock, u"CurrentDate"},
        {progid::kClassLinks, u"GetAddItem"}};
    // The init-captures copy the two views into the handler, which runs after the loop variables
    // are gone.
    for (auto [store, method] : answered)
      tier.On(store, method,
              [store = store, method = method](auto) { return SuccessAnswer(store, method); });
  }
  // An undecided transaction settles only when the object goes, so the release has to come before
  // the outcomes are read.
  std::vector<std::string> OutcomesAfterRelease() {
    ReleaseObject();
    return tier.outcomes();
  }
};

TEST_P(Frame, FailureReachesTheCallerInTheMethodsFormAndVote) {
  const FrameCase& c = GetParam();
  ScriptSuccess();
  // Scripted after ScriptSuccess because some rows fail a call it has already answered, such as
  // Query on kHeadStore for GetTplData.
  tier.Raise(c.failing_progid, c.failing_method, kDataTierError, std::u16string(kDataTierText));
  Outcome out = c.call(object.Get(), props.Get());
  // Read at once, since the next call on the object starts by clearing the thread's error info.
  doubles::ErrorSeen error = LastError(out.hr);
  if (c.answers_false) {
    // A check reports a data-tier failure as its answer, not as an error, so the HRESULT stays
    // S_OK.
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.answer, VARIANT_FALSE);
  } else if (c.guarded_fixed_text || c.guarded_own_text) {
    EXPECT_EQ(out.hr, HRESULT(0x80040000));
    EXPECT_EQ(error.description, c.guarded_fixed_text ? u"Recordset is nothing" : kDataTierText);
    EXPECT_TRUE(error.source.empty()) << "the component sets no source";
  } else {
    EXPECT_EQ(out.hr, kDataTierError);
    EXPECT_EQ(error.description, kDataTierText);
  }
  EXPECT_TRUE(out.result_is_null);
  // Builds a list of one outcome or none: "rollback" gives {"rollback"}, and "" gives an empty
  // list, meaning that the transaction is still open at return.
  EXPECT_EQ(tier.outcomes(),
            (std::vector<std::string>(*c.vote_on_failure ? 1 : 0, c.vote_on_failure)))
      << "outcome at return";
}

TEST_P(Frame, SuccessVotesAsTheTableSays) {
  const FrameCase& c = GetParam();
  ScriptSuccess();
  Outcome out = c.call(object.Get(), props.Get());
  EXPECT_EQ(out.hr, S_OK) << com::Utf16ToUtf8(LastError(out.hr).description);
  EXPECT_EQ(out.answer, VARIANT_TRUE);
  // Taken while the test still holds the object, so an outcome seen here comes from the method's
  // vote and not from the release.
  EXPECT_EQ(tier.outcomes(),
            (std::vector<std::string>(*c.vote_on_success ? 1 : 0, c.vote_on_success)));
  if (!*c.vote_on_success) {
    // No vote: the transaction stays open until the client lets the object go.
    EXPECT_EQ(OutcomesAfterRelease(), std::vector<std::string>{"commit"});
  }
}

TEST_P(Frame, AClientDroppingItsLastReferenceDuringTheCallLeavesTheCallWhole) {
  const FrameCase& c = GetParam();
  ScriptSuccess();
  // The handler drops the fixture's reference from inside the data-tier call, so only the
  // reference taken in DataObject::Run keeps the object alive until the method returns.
  tier.On(c.failing_progid, c.failing_method, [&](auto) {
    ReleaseObject();
    return SuccessAnswer(c.failing_progid, c.failing_method);
  });
  // A plain pointer taken beforehand, because the fixture gives up its own during the call. It
  // owns nothing and must not be used once the call has returned.
  _DataObject* running = object.Get();
  Outcome out = c.call(running, props.Get());
  EXPECT_EQ(out.hr, S_OK) << com::Utf16ToUtf8(LastError(out.hr).description);
  EXPECT_EQ(out.answer, VARIANT_TRUE);
  // The object went with the call's own reference, after the frame: a method that voted ends
  // its transaction as it voted, one that did not as the release of an undecided root does.
  EXPECT_EQ(tier.outcomes(), std::vector<std::string>{"commit"});
}

TEST_P(Frame, ADataTierThatCannotBeCreatedFailsLikeAnyOtherFailure) {
  const FrameCase& c = GetParam();
  ScriptSuccess();
  // Here the failure arises when the method creates its data-tier object, before the call named in
  // the row can be made.
  tier.Unregister(c.failing_progid);
  Outcome out = c.call(object.Get(), props.Get());
  if (c.answers_false) {
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.answer, VARIANT_FALSE);
  } else if (c.guarded_fixed_text) {
    EXPECT_EQ(out.hr, HRESULT(0x80040000));
    EXPECT_EQ(LastError(out.hr).description, u"Recordset is nothing");
  } else if (c.guarded_own_text) {
    // Only the number is compared: the text describes the failed creation and is not
    // kDataTierText.
    EXPECT_EQ(out.hr, HRESULT(0x80040000));
  } else {
    EXPECT_EQ(out.hr, CTL_E_CANTCREATEOBJECT);
  }
  EXPECT_TRUE(out.result_is_null);
}

// The method names become test names, so they must be unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryMethod, Frame, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.method); });

// Query itself succeeds here but hands back a null object. The frame has to treat that as a
// failure, with the same number, text and rollback as a raised error.
TEST_F(ComponentTest, ANullRecordsetFailsTheReadsWithAbort) {
  for (auto store : {progid::kHeadStore, progid::kLineStore}) {
    tier.On(store, u"Query", [](auto) { return com::Variant(static_cast<IDispatch*>(nullptr)); });
  }
  com::ComPtr<_Recordset> headers, entries;
  EXPECT_EQ(object->GetTplData(props.Get(), 1, headers.put()), HRESULT(0x80040000));
  // Belongs to the GetTplData call above and has to be read before GetTlpEntrysData clears it.
  EXPECT_EQ(LastError(E_FAIL).description, u"Recordset is nothing");
  EXPECT_EQ(object->GetTlpEntrysData(props.Get(), 1, entries.put()), HRESULT(0x80040000));
  EXPECT_FALSE(headers);
  EXPECT_FALSE(entries);
  // One rollback per call: the object stays usable after the first, and the second call votes on a
  // transaction of its own.
  EXPECT_EQ(tier.outcomes(), (std::vector<std::string>{"rollback", "rollback"}));
}

TEST_F(ComponentTest, LateBoundCallsReachTheSameMethodsAndCarryTheErrorForm) {
  tier.Raise(progid::kSqlRunner, u"ExecSql", kDataTierError, u"no such table");
  com::ComPtr<IDispatch> dispatch = object.TryAs<IDispatch>();
  try {
    // The name is in lower case on purpose, as names looked up through IDispatch are matched
    // without case.
    com::CallMethod(dispatch.Get(), u"deltemplate", kProperties, LONG{5});
    ADD_FAILURE() << "no error";
  } catch (const com::ComError& e) {
    EXPECT_EQ(e.hr(), HRESULT(0x80040000));
    EXPECT_EQ(e.description(), u"Recordset is nothing");
  }
  // ExecSql still fails at this point, yet no exception is thrown: late binding also delivers a
  // check's failure as false.
  EXPECT_EQ(com::CallMethod(dispatch.Get(), u"CheckExp", kProperties, u"1").Raw().boolVal,
            VARIANT_FALSE);
}

TEST_F(ComponentTest, DescribesItselfAsTheTypeLibrarySays) {
  com::ComPtr<IDispatch> dispatch = object.TryAs<IDispatch>();
  com::ComPtr<ITypeInfo> info;
  ASSERT_EQ(dispatch->GetTypeInfo(0, 0x409, info.put()), S_OK);
  const com::InterfaceDesc* desc = nullptr;
  ASSERT_EQ(info->GetInterfaceDesc(&desc), S_OK);
  const char16_t* names[] = {u"GetTplData", u"DelTemplate", u"GetTlpEntrysData", u"SaveTemplate",
                             u"CheckExp",   u"CheckFilter", u"UpdateOption",     u"SaveItemClass",
                             u"GetAdds",    u"GetAllItems", u"GetItemClass"};
  // An assertion that stops the test, since the loop below indexes the described methods by
  // position in `names`.
  ASSERT_EQ(desc->methods.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(desc->methods[i].name, names[i]);
    // Dispids follow the order of the methods: SaveTemplate at index 3 must have 0x60030003.
    // Clients may have these numbers compiled in, so moving a method or inserting one in the
    // middle would send their calls to the wrong one.
    EXPECT_EQ(desc->methods[i].dispid, DISPID(0x60030000 + i));
  }
  EXPECT_EQ(desc->flags, com::kDualInterfaceFlags);
  com::ComPtr<ISupportErrorInfo> support = object.TryAs<ISupportErrorInfo>();
  ASSERT_TRUE(support);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(_DataObject::kIid), S_OK);
}

TEST_F(ComponentTest, EachCallUsesItsOwnPropertiesString) {
  // The second value needs its braces: without them it would end at the ";" and arrive as `two`.
  com::Bstr first(u"ConnectString=one"), second(u"ConnectString={two;x=1}"), exp(u"1");
  VARIANT_BOOL answer;
  ASSERT_EQ(object->CheckExp(first.Get(), exp.Get(), &answer), S_OK);
  ASSERT_EQ(object->CheckExp(second.Get(), exp.Get(), &answer), S_OK);
  auto calls = tier.CallsTo(u"ExecSql");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0].Text(), u"one");
  EXPECT_EQ(calls[1].args[0].Text(), u"two;x=1");
}

TEST_F(ComponentTest, ACallFromAnotherThreadIsRefused) {
  // Starts as success, so the refusal seen below can only come from the call on the other thread.
  HRESULT hr = S_OK;
  std::thread other([&] {
    // Gives the thread an apartment different from the object's, which is what DataObject::Run
    // compares.
    com::Apartment its_own;
    com::Bstr e(u"1");
    VARIANT_BOOL answer;
    hr = object->CheckExp(props.Get(), e.Get(), &answer);
  });
  // The join must come before `hr` is read, because the other thread writes it.
  other.join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
  // The refusal comes before the method body, so the data tier sees no call at all.
  EXPECT_TRUE(tier.calls().empty());
}

}  // namespace

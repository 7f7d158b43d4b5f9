/*
 * Tests the error path in both directions: exceptions turned into an HRESULT and error info by
 * Boundary, and failed calls turned back into a ComError by Check. The tests share the thread's
 * single error slot, so the fixture empties it before and after each one. Reading the slot through
 * TakeErrorInfo also empties it, which makes the order of calls within a test matter: a result has
 * to be taken before the next Boundary runs.
 */
#include "platform/com/error.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using namespace std::string_literals;
using com::ComError;
using com::ComPtr;

// The thread's error info, taken (and so cleared); empty texts when there is none.
struct TakenInfo {
  bool present = false;
  std::u16string description, source;
};

// Also checks that the return code agrees with the pointer: S_OK with an object, S_FALSE without.
// Both getters must succeed even for an empty text, so a missing source is expected as an empty
// string and not as an error.
TakenInfo TakeErrorInfo() {
  TakenInfo r;
  ComPtr<IErrorInfo> info;
  const HRESULT hr = GetErrorInfo(0, info.put());
  EXPECT_EQ(hr, info ? S_OK : S_FALSE);
  if (!info) return r;
  r.present = true;
  com::Bstr description, source;
  EXPECT_EQ(info->GetDescription(description.put()), S_OK);
  EXPECT_EQ(info->GetSource(source.put()), S_OK);
  r.description = description.View();
  r.source = source.View();
  return r;
}

class ErrorInfoTest : public ::testing::Test {
 protected:
  // Info left behind by an earlier test on this thread would otherwise show up as present here.
  void SetUp() override { SetErrorInfo(0, nullptr); }
  void TearDown() override { SetErrorInfo(0, nullptr); }
};

TEST_F(ErrorInfoTest, ComErrorCarriesCodeTextsAndAReadableWhat) {
  ComError e(CTL_E_TYPEMISMATCH, u"Type mismatch", u"Parvolin.DataObject");
  EXPECT_EQ(e.hr(), CTL_E_TYPEMISMATCH);
  EXPECT_EQ(e.description(), u"Type mismatch");
  EXPECT_EQ(e.source(), u"Parvolin.DataObject");
  EXPECT_STREQ(e.what(), "0x800A000D: Type mismatch");

  // A description that UTF-8 cannot carry still gives a what().
  ComError odd(E_FAIL, u"bad \xD800"s);
  // The number survives although the text is replaced, which shows that the failed conversion did
  // not escape the constructor.
  EXPECT_STREQ(odd.what(), "0x80004005: (description not representable)");
}

// Pairs such as the two overflow codes show that the lookup goes by the whole HRESULT and not by
// the kind of failure.
TEST_F(ErrorInfoTest, StandardFailuresHaveTheStandardTexts) {
  struct Case {
    HRESULT hr;
    std::u16string text;
  };
  const Case cases[] = {
      {CTL_E_TYPEMISMATCH, u"Type mismatch"},
      {CTL_E_OVERFLOW, u"Overflow"},
      {CTL_E_INVALIDUSEOFNULL, u"Invalid use of Null"},
      {CTL_E_OBJECTNOTSET, u"Object variable or With block variable not set"},
      {DISP_E_TYPEMISMATCH, u"Type mismatch"},
      {DISP_E_OVERFLOW, u"Out of present range"},
      {E_POINTER, u"Invalid pointer"},
      {MakeHr(0x80041234), u"Error 0x80041234"},  // no standard text: the number
  };
  for (const auto& c : cases) EXPECT_EQ(com::StandardText(c.hr), c.text) << c.hr;

  try {
    // Called without a description, so the text checked below has to come from the standard table.
    com::Throw(CTL_E_INVALIDUSEOFNULL);
    ADD_FAILURE() << "Throw returned";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_INVALIDUSEOFNULL);
    EXPECT_EQ(e.description(), u"Invalid use of Null");
  }
}

TEST_F(ErrorInfoTest, GetErrorInfoHandsTheRecordOverAndClearsIt) {
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  create->SetDescription(const_cast<LPOLESTR>(u"described"));
  create->SetSource(const_cast<LPOLESTR>(u"here"));
  // The same object seen through its reading interface: texts are set through ICreateErrorInfo,
  // while the thread's slot holds an IErrorInfo.
  ComPtr<IErrorInfo> info = create.TryAs<IErrorInfo>();
  ASSERT_TRUE(info);
  ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);

  TakenInfo taken = TakeErrorInfo();
  EXPECT_TRUE(taken.present);
  EXPECT_EQ(taken.description, u"described");
  EXPECT_EQ(taken.source, u"here");
  EXPECT_FALSE(TakeErrorInfo().present);  // taken once only

  ComPtr<IErrorInfo> none;
  // An empty slot is not a failure: the call returns the success code S_FALSE and a null pointer.
  EXPECT_EQ(GetErrorInfo(0, none.put()), S_FALSE);
  EXPECT_FALSE(none);
}

// The getters are members, so a real object is created first to reach their own null checks.
TEST_F(ErrorInfoTest, NullOutPointersAreRefused) {
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
  EXPECT_EQ(CreateErrorInfo(nullptr), E_POINTER);
  ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(create.put()), S_OK);
  ComPtr<IErrorInfo> info = create.TryAs<IErrorInfo>();
  EXPECT_EQ(info->GetDescription(nullptr), E_POINTER);
  EXPECT_EQ(info->GetGUID(nullptr), E_POINTER);
  EXPECT_EQ(info->GetHelpContext(nullptr), E_POINTER);
}

TEST_F(ErrorInfoTest, ErrorInfoBelongsToItsThread) {
  // The returned HRESULT is ignored; the call is made for the error info it leaves on this thread.
  com::Boundary([] { throw ComError(E_FAIL, u"on the main thread"); });
  TakenInfo other;
  // The join comes before other is read, so the two threads do not touch it at the same time. The
  // last check then shows that the other thread's read left this thread's info in place.
  std::thread([&] { other = TakeErrorInfo(); }).join();
  EXPECT_FALSE(other.present);
  EXPECT_EQ(TakeErrorInfo().description, u"on the main thread");
}

TEST_F(ErrorInfoTest, BoundaryMapsEveryExceptionToACodeAndErrorInfo) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*body)();
    HRESULT hr;
    std::u16string description;
    std::u16string source;
  };
  // The text cases follow the bytes of what(): C3 A9 is read as U+00E9 and E2 82 AC as U+20AC,
  // while a lone FF, which cannot occur in UTF-8, becomes U+FFFD and the text around it is kept.
  const Case cases[] = {
      {"our error", [] { throw ComError(FACILITY_ITF_BASE, u"own text", u"Parvolin"); },
       FACILITY_ITF_BASE, u"own text", u"Parvolin"},
      {"out of memory", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY, u"Ran out of memory", u""},
      {"standard exception", [] { throw std::runtime_error("boom"); }, E_UNEXPECTED,
       u"Unexpected failure: boom", u""},
      {"UTF-8 text", [] { throw std::runtime_error("caf\xc3\xa9 \xe2\x82\xac"); }, E_UNEXPECTED,
       u"Unexpected failure: caf\u00e9 \u20ac", u""},
      {"bytes that are not UTF-8", [] { throw std::runtime_error("bad \xff byte"); }, E_UNEXPECTED,
       u"Unexpected failure: bad \ufffd byte", u""},
      {"anything else", [] { throw 42; }, E_UNEXPECTED, u"Catastrophic failure", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(com::Boundary(c.body), c.hr) << c.what;
    // Taken straight after the boundary returns, since the next case's Boundary would clear it on
    // entry.
    TakenInfo taken = TakeErrorInfo();
    EXPECT_TRUE(taken.present) << c.what;
    EXPECT_EQ(taken.description, c.description) << c.what;
    EXPECT_EQ(taken.source, c.source) << c.what;
    // The mapping the boundary uses is the one other handlers ask for.
    try {
      // Thrown a second time, now without a boundary, because CurrentExceptionAsError needs an
      // exception in flight.
      c.body();
    } catch (...) {
      ComError error = com::CurrentExceptionAsError();
      EXPECT_EQ(error.hr(), c.hr) << c.what;
      EXPECT_EQ(error.description(), c.description) << c.what;
    }
  }
}

TEST_F(ErrorInfoTest, ErrorInfoSurvivesOneBoundaryAndTheNextCallClearsIt) {
  EXPECT_EQ(com::Boundary([] { com::Throw(CTL_E_OVERFLOW); }), CTL_E_OVERFLOW);
  // The second body does nothing and succeeds, so the slot can have been emptied only by the
  // clearing that Boundary does on entry.
  EXPECT_EQ(com::Boundary([] {}), S_OK);
  EXPECT_FALSE(TakeErrorInfo().present);
}

TEST_F(ErrorInfoTest, CheckTurnsAFailedCallBackIntoTheCalleesError) {
  EXPECT_NO_THROW(com::Check(S_OK));
  // S_FALSE is a success code, so a test against S_OK alone would wrongly throw here.
  EXPECT_NO_THROW(com::Check(S_FALSE));

  // Leaves both halves of the error behind, the number in hr and the texts in the thread's slot,
  // for Check to join again.
  HRESULT hr = com::Boundary([] { throw ComError(FACILITY_ITF_BASE, u"no such row", u"Store"); });
  try {
    com::Check(hr);
    ADD_FAILURE() << "Check passed a failure";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), FACILITY_ITF_BASE);
    EXPECT_EQ(e.description(), u"no such row");
    EXPECT_EQ(e.source(), u"Store");
  }
  EXPECT_FALSE(TakeErrorInfo().present);  // Check consumed it

  // A callee that left no error info: the standard text for its number.
  try {
    // Relies on the slot being empty after the first Check; leftover info would supply "no such
    // row" instead of the standard text.
    com::Check(CTL_E_TYPEMISMATCH);
    ADD_FAILURE() << "Check passed a failure";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_TYPEMISMATCH);
    EXPECT_EQ(e.description(), u"Type mismatch");
  }
}

}  // namespace

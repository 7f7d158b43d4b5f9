/*
 * Checks the VARIANT functions that clear, copy and convert, the owning com::Variant holder, and
 * the com:: helpers that turn numbers, currency and dates into text and back. Most tests walk a
 * table of inputs and compare each result through Describe, whose text starts with the type
 * number, so a right value of the wrong type still fails. Ownership is checked by counting
 * references on Valued, a small IDispatch object whose default value also feeds the coercions.
 * VariantChangeType reports failure through its HRESULT and leaves the target alone, while the
 * language conversions throw ComError with codes of their own.
 */
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <tuple>

#include "platform/com/automation.h"
#include "platform/com/error.h"

namespace {

using namespace std::string_literals;
using com::ComError;
using com::ComPtr;
using com::Tri;
using com::Variant;

// An object with a default value (DISPID_VALUE), or none when `value` is left missing, and a
// failure to report instead when `failure` is set.
class Valued final : public com::Object<Valued, IDispatch> {
 public:
  explicit Valued(Variant value = com::kMissing) : value_(std::move(value)) {}
  HRESULT failure = S_OK;
  // Goes up for failed reads too, so a test can tell "asked and failed" from "never asked".
  int value_reads = 0;

  // There is no type information and no name lookup, so the object answers only an Invoke with
  // DISPID_VALUE.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT*) override {
    // Anything but a plain, argument-free read of the default value is refused before the counter
    // moves. An object built without a value refuses in the same way as one asked for an unknown
    // member.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || params->cArgs != 0 ||
        value_.IsMissing()) {
      return DISP_E_MEMBERNOTFOUND;
    }
    ++value_reads;
    if (failure != S_OK) {
      *excep = EXCEPINFO{};
      // The real code travels in scode while Invoke itself returns DISP_E_EXCEPTION. The two
      // strings now belong to the caller, which must free them.
      excep->scode = failure;
      excep->bstrDescription = com::AllocBstr(u"the value is not available");
      excep->bstrSource = com::AllocBstr(u"Valued");
      return DISP_E_EXCEPTION;
    }
    // The caller gets a copy that it must clear, and value_ stays for the next read. VariantCopy
    // releases what the target held, so `result` has to be an initialized VARIANT.
    return VariantCopy(result, &value_.Raw());
  }

  // References held on it, other than the caller's own.
  ULONG Refs() {
    // Release returns the count left after this temporary AddRef is undone. That count includes
    // the test's own ComPtr, so 1 means that nothing else holds the object.
    AddRef();
    return Release();
  }

 private:
  Variant value_;
};

// The value of `v` as comparable text: its type and contents.
std::string Describe(const VARIANT& v) {
  // The type number comes first: a long 2 gives "3:2" and a double 2 gives "5:2", which never
  // compare equal.
  std::string type = std::to_string(v.vt) + ":";
  switch (v.vt) {
    case VT_EMPTY:
      return type + "Empty";
    case VT_NULL:
      return type + "Null";
    case VT_I2:
      return type + std::to_string(v.iVal);
    case VT_I4:
      return type + std::to_string(v.lVal);
    case VT_I8:
      return type + std::to_string(v.llVal);
    case VT_R4:
      return type + std::to_string(v.fltVal);
    case VT_R8:
    // A date is stored as a double in the same place of the union, so dblVal reads both. Seventeen
    // significant digits are enough to tell any two different finite doubles apart.
    case VT_DATE: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.dblVal);
      return type + buf;
    }
    case VT_CY:
      // Prints the raw count of ten-thousandths, not the amount: 2.5 in currency reads "6:25000".
      return type + std::to_string(v.cyVal.int64);
    case VT_BSTR:
      return type + "\"" + com::Utf16ToUtf8(com::View(v.bstrVal)) + "\"";
    case VT_BOOL:
      // True is stored as -1, so it prints as "11:-1".
      return type + std::to_string(v.boolVal);
    case VT_ERROR:
      return type + std::to_string(v.scode);
    // Objects and decimals end up here and all look alike, so tests on them compare pointers or
    // convert the value instead.
    default:
      return type + "?";
  }
}

// -------------------------------------------------------------------------------------------
// Layout and lifetime.

TEST(VariantLayout, MatchesThePlatform) {
  // An 8-byte header is followed by a union whose largest member is a pair of pointers: 8 + 16
  // bytes in a 64-bit build, 8 + 8 in a 32-bit one.
  EXPECT_EQ(sizeof(VARIANT), sizeof(void*) == 8 ? 24u : 16u);
  EXPECT_EQ(offsetof(VARIANT, vt), 0u);
  EXPECT_EQ(offsetof(VARIANT, llVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, bstrVal), 8u);
  EXPECT_EQ(offsetof(VARIANT, brecVal), 8u);
  // The holder may add no field and no virtual function. With a larger holder, stepping a VARIANT
  // pointer through `args` below would land in the middle of an element.
  EXPECT_EQ(sizeof(Variant), sizeof(VARIANT));
  Variant args[2] = {Variant(LONG{1}), Variant(u"x")};
  // An array of holders is an array of VARIANTs.
  const VARIANT* raw = &args[0].Raw();
  EXPECT_EQ(raw[1].vt, VT_BSTR);
}

TEST(VariantLifetime, CopyCountsObjectReferencesAndClearReleasesThem) {
  auto object = Valued::Make();
  // These are bare VARIANTs with no destructor, so each reference they take must be given back by
  // an explicit clear or overwrite. At the end b holds a plain long and needs no clearing.
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_DISPATCH;
  a.pdispVal = object.Get();
  object->AddRef();  // a's own reference
  // One reference belongs to the ComPtr and one to a.
  EXPECT_EQ(object->Refs(), 2u);

  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(b.pdispVal, object.Get());
  EXPECT_EQ(object->Refs(), 3u);
  ASSERT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(object->Refs(), 2u);
  // Copying over a variant releases what it held.
  ASSERT_EQ(VariantCopy(&b, &Variant(LONG{5}).Raw()), S_OK);
  EXPECT_EQ(object->Refs(), 1u);
  EXPECT_EQ(b.vt, VT_I4);
}

TEST(VariantLifetime, CopyDuplicatesTextAndLeavesBorrowedContentsAlone) {
  Variant text(u"owned");
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &text.Raw()), S_OK);
  // A BSTR has one owner. If both variants held the same pointer, clearing the copy would free the
  // text under `text`.
  EXPECT_NE(copy.bstrVal, text.Raw().bstrVal);
  EXPECT_EQ(com::View(copy.bstrVal), u"owned");
  VariantClear(&copy);

  // A BYREF variant borrows: clearing it frees nothing of the caller's variable, and copying
  // it copies the pointer.
  BSTR callers = SysAllocString(u"caller's");
  {
    // The inner scope runs both destructors before `callers` is read again, so a holder that freed
    // borrowed text would show up in the check after it.
    Variant ref = Variant::Ref(&callers);
    Variant also(ref);
    EXPECT_EQ(also.Raw().pbstrVal, &callers);
  }
  EXPECT_EQ(com::View(callers), u"caller's");
  SysFreeString(callers);
}

TEST(VariantLifetime, CopyIndCopiesTheValueBehindTheReference) {
  LONG number = 41;
  BSTR text = SysAllocString(u"behind");
  auto object = Valued::Make();
  // A borrowed pointer without an AddRef, so the count of `object` is still 1 when the copies
  // start.
  IDispatch* dispatch = object.Get();
  Variant inner(u"inner");

  struct Case {
    Variant ref;
    std::string expected;
  };
  // Each result has the plain type without VT_BYREF: a reference to a long that holds 41 comes out
  // as "3:41". A reference to a whole VARIANT takes on the type of the inner one, here text.
  const Case cases[] = {
      {Variant::Ref(&number), "3:41"},
      {Variant::Ref(&text), "8:\"behind\""},
      {Variant::Ref(&inner.Raw()), "8:\"inner\""},
      {Variant(LONG{7}), "3:7"},  // not BYREF: a plain copy
  };
  for (const auto& c : cases) {
    Variant out;
    ASSERT_EQ(VariantCopyInd(out.put(), &c.ref.Raw()), S_OK) << c.expected;
    EXPECT_EQ(Describe(out.Raw()), c.expected);
  }
  {
    Variant out;
    // The temporary reference lives until the end of the full expression, which covers the call.
    // It only points at `text`, so its destruction frees nothing.
    ASSERT_EQ(VariantCopyInd(out.put(), &Variant::Ref(&text).Raw()), S_OK);
    EXPECT_NE(out.Raw().bstrVal, text);  // a copy of its own
    // The copy takes a reference of its own, which makes 2. `held` gives it back at the closing
    // brace, so the count is 1 again after the block.
    Variant held;
    ASSERT_EQ(VariantCopyInd(held.put(), &Variant::Ref(&dispatch).Raw()), S_OK);
    EXPECT_EQ(held.Type(), VT_DISPATCH);
    EXPECT_EQ(object->Refs(), 2u);
  }
  EXPECT_EQ(object->Refs(), 1u);
  SysFreeString(text);

  // In place: the reference is replaced by its value.
  Variant in_place = Variant::Ref(&number);
  // Source and target are the same VARIANT, so the pointer has to be read before the target is
  // overwritten.
  ASSERT_EQ(VariantCopyInd(&in_place.Raw(), &in_place.Raw()), S_OK);
  EXPECT_EQ(Describe(in_place.Raw()), "3:41");
}

TEST(VariantLifetime, UnknownTypesAndNullPointersAreRefused) {
  // Bare VARIANTs are used because the types set below are invalid on purpose, and no destructor
  // will try to clear them.
  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 15;  // no such type
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopy(&out, &bad), DISP_E_BADVARTYPE);
  // The element type is a valid one, but the array flag alone is enough for the copy to be
  // refused.
  bad.vt = VT_ARRAY | VT_I4;
  EXPECT_EQ(VariantCopy(&out, &bad), DISP_E_BADVARTYPE);
  // Null has no contents that a reference could point at, so the combination counts as a bad type.
  bad.vt = VT_BYREF | VT_NULL;
  EXPECT_EQ(VariantCopyInd(&out, &bad), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &out), E_INVALIDARG);
  // The type is valid here and only the pointer is null, so the answer is a bad argument and not a
  // bad type.
  Variant null_ref = Variant::Ref(static_cast<LONG*>(nullptr));
  EXPECT_EQ(VariantCopyInd(&out, &null_ref.Raw()), E_INVALIDARG);
}

TEST(VariantHolder, HasValueSemantics) {
  auto object = Valued::Make();
  Variant a(u"text");
  Variant b = a;  // deep copy
  EXPECT_NE(a.Raw().bstrVal, b.Raw().bstrVal);
  // The text that b held is released, and b takes its own reference to the object: 1 + 1 = 2.
  b = Variant(static_cast<IDispatch*>(object.Get()));
  EXPECT_EQ(object->Refs(), 2u);
  Variant c = b;
  EXPECT_EQ(object->Refs(), 3u);
  // Through the alias, source and target are one holder. An assignment that cleared its target
  // before copying would lose the value.
  Variant& same = c;
  c = same;  // self-assignment keeps the value
  EXPECT_EQ(c.Type(), VT_DISPATCH);
  EXPECT_EQ(object->Refs(), 3u);
  // A move hands over the reference without adding one, so the count stays at 3 and c is left
  // Empty.
  Variant d = std::move(c);
  EXPECT_TRUE(c.IsEmpty());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
  EXPECT_EQ(object->Refs(), 3u);
  // Overwriting d drops its reference, 3 to 2, and clearing b drops the next, 2 to 1.
  d = a;
  EXPECT_EQ(object->Refs(), 2u);
  b.Clear();
  EXPECT_EQ(object->Refs(), 1u);

  VARIANT raw;
  VariantInit(&raw);
  // Ownership of the text moves out to `raw`, which nothing clears automatically. Adopt takes it
  // back and empties `raw`, so at each step exactly one side owns the string.
  d.Detach(&raw);
  EXPECT_TRUE(d.IsEmpty());
  EXPECT_EQ(com::View(raw.bstrVal), u"text");
  Variant adopted = Variant::Adopt(raw);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  EXPECT_EQ(adopted.Type(), VT_BSTR);

  EXPECT_TRUE(Variant(com::kNull).IsNull());
  EXPECT_TRUE(Variant(com::kMissing).IsMissing());
  // Missing is one particular error value, so a VT_ERROR that holds another code must not pass for
  // it.
  EXPECT_FALSE(Variant::Error(E_FAIL).IsMissing());
}

// -------------------------------------------------------------------------------------------
// VariantChangeType.

struct ChangeCase {
  const char* name;
  Variant src;
  // The requested target type, handed to VariantChangeType as it stands, so rows may name invalid
  // types too.
  VARTYPE vt;
  HRESULT hr;
  std::string expected;  // Describe() of the result when hr is S_OK
};

void RunChangeCases(const ChangeCase* begin, const ChangeCase* end, USHORT flags = 0) {
  for (const ChangeCase* c = begin; c != end; ++c) {
    // A fresh, Empty target for each row. When a conversion is expected to fail, finding it still
    // Empty shows that nothing was written.
    Variant out;
    EXPECT_EQ(VariantChangeType(out.put(), &c->src.Raw(), flags, c->vt), c->hr) << c->name;
    if (c->hr == S_OK) {
      EXPECT_EQ(Describe(out.Raw()), c->expected) << c->name;
    } else {
      EXPECT_TRUE(out.IsEmpty()) << c->name;
    }
  }
}

TEST(VariantChangeType, ToLongRoundsHalvesToEvenAndChecksTheRange) {
  // Currency counts ten-thousandths, so 25000 is 2.5 and rounds to the even 2, while 35000 is 3.5
  // and rounds to 4. The range is checked after rounding: 2147483647.4 becomes 2147483647 and
  // fits, but 2147483647.5 is a tie that goes to 2147483648 and overflows. Text that is a number
  // but too large, even 1e400, is an overflow. Text that is no number, including empty text and
  // "1,000", is a type mismatch.
  const ChangeCase cases[] = {
      {"text 2.5", Variant(u"2.5"), VT_I4, S_OK, "3:2"},
      {"text 3.5", Variant(u"3.5"), VT_I4, S_OK, "3:4"},
      {"text -2.5", Variant(u"-2.5"), VT_I4, S_OK, "3:-2"},
      {"double 0.5", Variant(0.5), VT_I4, S_OK, "3:0"},
      {"double 1.5", Variant(1.5), VT_I4, S_OK, "3:2"},
      {"double -2.5", Variant(-2.5), VT_I4, S_OK, "3:-2"},
      {"double 2.5000001", Variant(2.5000001), VT_I4, S_OK, "3:3"},
      {"currency 2.5", Variant::Currency(25000), VT_I4, S_OK, "3:2"},
      {"currency 3.5", Variant::Currency(35000), VT_I4, S_OK, "3:4"},
      {"currency -3.5", Variant::Currency(-35000), VT_I4, S_OK, "3:-4"},
      {"currency 1.4999", Variant::Currency(14999), VT_I4, S_OK, "3:1"},
      {"blanks and sign", Variant(u" -1 "), VT_I4, S_OK, "3:-1"},
      {"exponent", Variant(u"1.5e3"), VT_I4, S_OK, "3:1500"},
      {"Empty", Variant(), VT_I4, S_OK, "3:0"},
      {"true", Variant(true), VT_I4, S_OK, "3:-1"},
      {"date with time", Variant::Date(2.5), VT_I4, S_OK, "3:2"},
      {"largest", Variant(2147483647.4), VT_I4, S_OK, "3:2147483647"},
      {"smallest", Variant(-2147483648.0), VT_I4, S_OK, "3:-2147483648"},
      {"one past the largest", Variant(2147483648.0), VT_I4, DISP_E_OVERFLOW, ""},
      {"text past the largest", Variant(u"2147483648"), VT_I4, DISP_E_OVERFLOW, ""},
      {"rounds past the largest", Variant(2147483647.5), VT_I4, DISP_E_OVERFLOW, ""},
      {"one past the smallest", Variant(-2147483649.0), VT_I4, DISP_E_OVERFLOW, ""},
      {"64-bit value", Variant(LONGLONG{3000000000}), VT_I4, DISP_E_OVERFLOW, ""},
      {"not a number", Variant(std::nan("")), VT_I4, DISP_E_OVERFLOW, ""},
      {"huge text", Variant(u"1e400"), VT_I4, DISP_E_OVERFLOW, ""},
      {"Null", Variant(com::kNull), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"letters", Variant(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"letter first", Variant(u"x1"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"empty text", Variant(u""), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"thousands separator", Variant(u"1,000"), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"error value", Variant::Error(E_FAIL), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"null object", Variant(static_cast<IDispatch*>(nullptr)), VT_I4, DISP_E_TYPEMISMATCH, ""},
      {"short in range", Variant(LONG{-32768}), VT_I2, S_OK, "2:-32768"},
      {"short overflow", Variant(LONG{40000}), VT_I2, DISP_E_OVERFLOW, ""},
      {"64-bit from text", Variant(u"-3000000000"), VT_I8, S_OK, "20:-3000000000"},
  };
  RunChangeCases(std::begin(cases), std::end(cases));
}

TEST(VariantChangeType, ToTextWritesNumbersAsThePlatformDoes) {
  // Doubles are written with 15 significant digits. A float widened to double therefore shows its
  // binary error, 0.100000001490116, where the VT_R4 case after the table gives 0.1. The row with
  // an embedded zero character needs the `s` suffix on both literals, because a plain literal
  // would end at the zero.
  const ChangeCase cases[] = {
      {"-1", Variant(LONG{-1}), VT_BSTR, S_OK, "8:\"-1\""},
      {"2.5", Variant(2.5), VT_BSTR, S_OK, "8:\"2.5\""},
      {"Empty", Variant(), VT_BSTR, S_OK, "8:\"\""},
      {"third", Variant(1.0 / 3), VT_BSTR, S_OK, "8:\"0.333333333333333\""},
      {"large", Variant(1e20), VT_BSTR, S_OK, "8:\"1E+20\""},
      {"float keeps its own digits", Variant(static_cast<double>(0.1f)), VT_BSTR, S_OK,
       "8:\"0.100000001490116\""},
      {"currency", Variant::Currency(-12345), VT_BSTR, S_OK, "8:\"-1.2345\""},
      {"whole currency", Variant::Currency(20000), VT_BSTR, S_OK, "8:\"2\""},
      {"true as a number", Variant(true), VT_BSTR, S_OK, "8:\"-1\""},
      {"date", Variant::Date(com::MakeDate(2026, 12, 22, 13, 5, 3)), VT_BSTR, S_OK,
       "8:\"12/22/2026 1:05:03 PM\""},
      {"text unchanged", Variant(u" a\0b"s), VT_BSTR, S_OK, "8:\" a\0b\""s},
      {"Null", Variant(com::kNull), VT_BSTR, DISP_E_TYPEMISMATCH, ""},
  };
  RunChangeCases(std::begin(cases), std::end(cases));

  Variant f;
  // Writing the fields directly is fine on a fresh holder: it is Empty, so nothing is lost, and a
  // float owns nothing that would need freeing.
  f.Raw().vt = VT_R4;
  f.Raw().fltVal = 0.1f;
  Variant out;
  ASSERT_EQ(VariantChangeType(out.put(), &f.Raw(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(com::View(out.Raw().bstrVal), u"0.1");  // a float's 7 significant digits
  // The flag turns the "-1" of the table into "True". `out` still holds the text from the call
  // before, which this one replaces.
  ASSERT_EQ(VariantChangeType(out.put(), &Variant(true).Raw(), VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(com::View(out.Raw().bstrVal), u"True");
}

TEST(VariantChangeType, OtherTargets) {
  const DATE christmas = com::MakeDate(2026, 12, 25);
  // Expected dates go through Describe as well, so they must match to the last digit of the
  // double. 1.23456 is 12345.6 currency units and rounds to 12346. Date text is validated, not
  // carried over: 2/29/2026 is a type mismatch because 2026 is no leap year. A number beyond the
  // last date, such as 3e6, is an overflow. Null and Empty convert to each other, but a number
  // does not become Null.
  const ChangeCase cases[] = {
      {"text to double", Variant(u"2.5"), VT_R8, S_OK, "5:2.5"},
      {"Empty to double", Variant(), VT_R8, S_OK, "5:0"},
      {"huge text to double", Variant(u"-1e400"), VT_R8, DISP_E_OVERFLOW, ""},
      {"double to float overflow", Variant(1e300), VT_R4, DISP_E_OVERFLOW, ""},
      {"double to currency", Variant(1.23456), VT_CY, S_OK, "6:12346"},
      {"integer to currency", Variant(LONG{-7}), VT_CY, S_OK, "6:-70000"},
      {"text to currency", Variant(u"2.5"), VT_CY, S_OK, "6:25000"},
      {"currency overflow", Variant(1e300), VT_CY, DISP_E_OVERFLOW, ""},
      {"text to boolean", Variant(u"True"), VT_BOOL, S_OK, "11:-1"},
      {"text false to boolean", Variant(u" false "), VT_BOOL, S_OK, "11:0"},
      {"number text to boolean", Variant(u"0"), VT_BOOL, S_OK, "11:0"},
      {"two to boolean", Variant(LONG{2}), VT_BOOL, S_OK, "11:-1"},
      {"letters to boolean", Variant(u"yes"), VT_BOOL, DISP_E_TYPEMISMATCH, ""},
      {"US date text", Variant(u"12/25/2026"), VT_DATE, S_OK,
       Describe(Variant::Date(christmas).Raw())},
      {"ISO date text", Variant(u"2026-12-25"), VT_DATE, S_OK,
       Describe(Variant::Date(christmas).Raw())},
      {"date and time text", Variant(u"2026-12-25 13:05:03"), VT_DATE, S_OK,
       Describe(Variant::Date(com::MakeDate(2026, 12, 25, 13, 5, 3)).Raw())},
      {"US time text", Variant(u"12/25/2026 1:05 PM"), VT_DATE, S_OK,
       Describe(Variant::Date(com::MakeDate(2026, 12, 25, 13, 5)).Raw())},
      {"time only", Variant(u"12:00:00 AM"), VT_DATE, S_OK, "7:0"},
      {"two-digit year", Variant(u"1/2/29"), VT_DATE, S_OK,
       Describe(Variant::Date(com::MakeDate(2029, 1, 2)).Raw())},
      {"no such day", Variant(u"2/29/2026"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
      {"not a date", Variant(u"soon"), VT_DATE, DISP_E_TYPEMISMATCH, ""},
      {"number to date", Variant(LONG{2}), VT_DATE, S_OK, "7:2"},
      {"date out of range", Variant(3e6), VT_DATE, DISP_E_OVERFLOW, ""},
      {"Null to Null", Variant(com::kNull), VT_NULL, S_OK, "1:Null"},
      {"Null to Empty", Variant(com::kNull), VT_EMPTY, S_OK, "0:Empty"},
      {"Empty to Null", Variant(), VT_NULL, S_OK, "1:Null"},
      {"number to Null", Variant(LONG{5}), VT_NULL, DISP_E_TYPEMISMATCH, ""},
      {"error to error", Variant::Error(E_FAIL), VT_ERROR, S_OK, "10:" + std::to_string(E_FAIL)},
      {"number to error", Variant(LONG{5}), VT_ERROR, DISP_E_TYPEMISMATCH, ""},
      {"number to object", Variant(LONG{5}), VT_DISPATCH, DISP_E_TYPEMISMATCH, ""},
      {"no such target type", Variant(LONG{5}), 15, DISP_E_BADVARTYPE, ""},
      {"array target", Variant(LONG{5}), VT_ARRAY | VT_I4, DISP_E_BADVARTYPE, ""},
      {"by-reference target", Variant(LONG{5}), VT_BYREF | VT_I4, DISP_E_BADVARTYPE, ""},
  };
  RunChangeCases(std::begin(cases), std::end(cases));

  Variant bad;
  bad.Raw().vt = 15;
  Variant out;
  EXPECT_EQ(VariantChangeType(out.put(), &bad.Raw(), 0, VT_I4), DISP_E_BADVARTYPE);
  // Both arguments are wrong here, and the null target wins over the bad source type.
  EXPECT_EQ(VariantChangeType(nullptr, &bad.Raw(), 0, VT_I4), E_INVALIDARG);
  // The holder clears itself at the end of the test, and clearing refuses type 15, so a valid type
  // is put back first.
  bad.Raw().vt = VT_EMPTY;
}

TEST(VariantChangeType, DecimalRoundTrips) {
  struct Case {
    Variant src;
    double as_double;
    std::string as_long;  // empty: overflow
    std::u16string as_text;
  };
  // 1e20 fits a decimal, whose 96-bit integer reaches about 7.9e28, but not a long, so its as_long
  // is empty. 1e30 after the loop is too large even for the decimal.
  const Case cases[] = {
      {Variant(2.5), 2.5, "3:2", u"2.5"},
      {Variant(-3.5), -3.5, "3:-4", u"-3.5"},
      {Variant(LONG{123}), 123, "3:123", u"123"},
      {Variant::Currency(12345), 1.2345, "3:1", u"1.2345"},
      {Variant(u"0.001"), 0.001, "3:0", u"0.001"},
      {Variant(1e20), 1e20, "", u"1E+20"},
  };
  for (const auto& c : cases) {
    Variant dec;
    ASSERT_EQ(VariantChangeType(dec.put(), &c.src.Raw(), 0, VT_DECIMAL), S_OK) << c.as_double;
    EXPECT_EQ(dec.Type(), VT_DECIMAL);
    EXPECT_EQ(com::ToDouble(dec.Raw()), c.as_double);
    EXPECT_EQ(com::ToText(dec.Raw()), c.as_text);
    Variant l;
    const HRESULT hr = VariantChangeType(l.put(), &dec.Raw(), 0, VT_I4);
    // An empty as_long doubles as the marker for an expected overflow. The same halves-to-even
    // rule holds from decimal: -3.5 gives -4.
    EXPECT_EQ(hr, c.as_long.empty() ? DISP_E_OVERFLOW : S_OK) << c.as_double;
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(Describe(l.Raw()), c.as_long);
    }
  }
  Variant out;
  EXPECT_EQ(VariantChangeType(out.put(), &Variant(1e30).Raw(), 0, VT_DECIMAL), DISP_E_OVERFLOW);
}

TEST(VariantChangeType, LeavesTheTargetUntouchedOnFailure) {
  Variant target(u"keep");
  // The pointer is kept as well as the text, because equal text alone could also come from a
  // string that was freed and made again.
  BSTR before = target.Raw().bstrVal;
  // One call fails on the form of the text and the next on the range, so both ways out are shown
  // to spare the target.
  EXPECT_EQ(VariantChangeType(&target.Raw(), &Variant(u"abc").Raw(), 0, VT_I4),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&target.Raw(), &Variant(1e10).Raw(), 0, VT_I4), DISP_E_OVERFLOW);
  EXPECT_EQ(target.Type(), VT_BSTR);
  EXPECT_EQ(target.Raw().bstrVal, before);
  EXPECT_EQ(com::View(target.Raw().bstrVal), u"keep");
}

TEST(VariantChangeType, ConvertsInPlace) {
  Variant v(u"42");
  // The result has to be complete before the target is released, since the text "42" being parsed
  // belongs to that same variant.
  ASSERT_EQ(VariantChangeType(&v.Raw(), &v.Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(v.Raw()), "3:42");
  ASSERT_EQ(VariantChangeType(&v.Raw(), &v.Raw(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(v.Raw()), "8:\"42\"");
  ASSERT_EQ(VariantChangeType(&v.Raw(), &v.Raw(), 0, VT_BSTR), S_OK);  // same type
  EXPECT_EQ(Describe(v.Raw()), "8:\"42\"");
}

TEST(VariantChangeType, FollowsReferences) {
  LONG number = 7;
  Variant inner(u" 8 ");
  Variant out;
  ASSERT_EQ(VariantChangeType(out.put(), &Variant::Ref(&number).Raw(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(out.Raw()), "8:\"7\"");
  ASSERT_EQ(VariantChangeType(out.put(), &Variant::Ref(&inner.Raw()).Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(out.Raw()), "3:8");
  // The target may be the variable the reference points at.
  Variant ref = Variant::Ref(&inner.Raw());
  // Source and target are different VARIANTs here, yet the text being read belongs to the target.
  // Comparing the two addresses would not reveal the overlap, so the text must be parsed before
  // inner is cleared.
  ASSERT_EQ(VariantChangeType(&inner.Raw(), &ref.Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(inner.Raw()), "3:8");
  // A BYREF result is never produced: a reference to a long asked for as a long is a value.
  ASSERT_EQ(VariantChangeType(out.put(), &Variant::Ref(&number).Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(out.Type(), VT_I4);
}

TEST(VariantChangeType, AsksAnObjectForItsDefaultValue) {
  // The default value is text on purpose: the conversion needs two steps, object to "12" and then
  // "12" to 12.
  auto object = Valued::Make(Variant(u"12"));
  Variant v(static_cast<IDispatch*>(object.Get()));
  Variant out;
  ASSERT_EQ(VariantChangeType(out.put(), &v.Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(Describe(out.Raw()), "3:12");
  EXPECT_EQ(object->value_reads, 1);
  EXPECT_EQ(object->Refs(), 2u);  // ours and v's; the coercion kept none

  // With this flag the object is not asked at all, so there is nothing to convert. The read
  // counter stays at 1.
  EXPECT_EQ(VariantChangeType(out.put(), &v.Raw(), VARIANT_NOVALUEPROP, VT_I4),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(object->value_reads, 1);

  // Asked for an object, it stays the object.
  ASSERT_EQ(VariantChangeType(out.put(), &v.Raw(), 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(out.Raw().pdispVal, object.Get());
  // Held by the ComPtr, by v and now by `out`.
  EXPECT_EQ(object->Refs(), 3u);
  // `out` swaps its IDispatch reference for an IUnknown one to the same object, so the total does
  // not change.
  ASSERT_EQ(VariantChangeType(out.put(), &v.Raw(), 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(object->Refs(), 3u);
  // Together with unknown.Clear() further down, this gives back the extra references. Without
  // both, the final count of 1 could not hold.
  out.Clear();

  // Reached through IUnknown, the object is asked through its IDispatch.
  Variant unknown(static_cast<IUnknown*>(object.Get()));
  ASSERT_EQ(VariantChangeType(out.put(), &unknown.Raw(), 0, VT_R8), S_OK);
  EXPECT_EQ(Describe(out.Raw()), "5:12");
  EXPECT_EQ(object->value_reads, 2);
  unknown.Clear();

  // Clearing asks for nothing.
  ASSERT_EQ(VariantChangeType(out.put(), &v.Raw(), 0, VT_EMPTY), S_OK);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(object->value_reads, 2);

  // In place: the object is released once its value is held.
  ASSERT_EQ(VariantChangeType(&v.Raw(), &v.Raw(), 0, VT_BSTR), S_OK);
  EXPECT_EQ(Describe(v.Raw()), "8:\"12\"");
  EXPECT_EQ(object->Refs(), 1u);

  auto without = Valued::Make();
  // The object refuses the read with DISP_E_MEMBERNOTFOUND, and the coercion reports that as a
  // plain type mismatch.
  EXPECT_EQ(VariantChangeType(out.put(), &Variant(static_cast<IDispatch*>(without.Get())).Raw(), 0,
                              VT_I4),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(without->Refs(), 1u);
}

// -------------------------------------------------------------------------------------------
// The language's conversions.

void ExpectRuntimeError(const std::function<void()>& body, HRESULT hr, const char* what) {
  try {
    body();
    // Reached only when body() returns normally. An exception other than ComError is not caught
    // here and fails the test through the framework.
    ADD_FAILURE() << what << ": no error";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), hr) << what << ": " << e.what();
    // These errors come from the conversion itself, so they must carry the standard text of their
    // code and not words from a callee.
    EXPECT_EQ(e.description(), com::StandardText(hr)) << what;
  }
}

TEST(LanguageConversions, ToLongFollowsTheLanguagesRules) {
  auto valued = Valued::Make(Variant(u"3.5"));
  auto null_valued = Valued::Make(Variant(com::kNull));
  auto without = Valued::Make();
  // Must outlive `cases`, because the row that refers to it holds only a pointer.
  Variant null_inner(com::kNull);
  struct Case {
    const char* name;
    Variant v;
    HRESULT hr;
    LONG expected;
  };
  // These codes are finer than those of VariantChangeType, which answers type mismatch for Null,
  // for a null object and for an object without a value. Null keeps its own error wherever it
  // turns up: directly, behind a reference or as an object's default value. In the failing rows
  // `expected` is a filler that is not read.
  const Case cases[] = {
      {"text 2.5", Variant(u"2.5"), S_OK, 2},
      {"text 3.5", Variant(u"3.5"), S_OK, 4},
      {"double -2.5", Variant(-2.5), S_OK, -2},
      {"Empty", Variant(), S_OK, 0},
      {"true", Variant(true), S_OK, -1},
      {"text with blanks", Variant(u" -1"), S_OK, -1},
      {"object's value", Variant(static_cast<IDispatch*>(valued.Get())), S_OK, 4},
      {"Null", Variant(com::kNull), CTL_E_INVALIDUSEOFNULL, 0},
      {"Null by reference", Variant::Ref(&null_inner.Raw()), CTL_E_INVALIDUSEOFNULL, 0},
      {"object whose value is Null", Variant(static_cast<IDispatch*>(null_valued.Get())),
       CTL_E_INVALIDUSEOFNULL, 0},
      {"letters", Variant(u"abc"), CTL_E_TYPEMISMATCH, 0},
      {"letter first", Variant(u"x1"), CTL_E_TYPEMISMATCH, 0},
      {"error value", Variant::Error(E_FAIL), CTL_E_TYPEMISMATCH, 0},
      {"out of range", Variant(2147483648.0), CTL_E_OVERFLOW, 0},
      {"text out of range", Variant(u"-2147483649"), CTL_E_OVERFLOW, 0},
      {"null object", Variant(static_cast<IDispatch*>(nullptr)), CTL_E_OBJECTNOTSET, 0},
      {"object without a value", Variant(static_cast<IDispatch*>(without.Get())),
       CTL_E_OBJECTDOESNTSUPPORT, 0},
  };
  for (const auto& c : cases) {
    if (c.hr == S_OK) {
      EXPECT_EQ(com::ToLong(c.v.Raw()), c.expected) << c.name;
    } else {
      ExpectRuntimeError([&] { com::ToLong(c.v.Raw()); }, c.hr, c.name);
    }
  }
}

TEST(LanguageConversions, AFailingDefaultValueGivesTheCalleesOwnError) {
  auto failing = Valued::Make(Variant(LONG{1}));
  // Makes the object fail with this code in its EXCEPINFO. The thrown error must carry that code,
  // with the object's description and source, and not the DISP_E_EXCEPTION that Invoke returned.
  failing->failure = FACILITY_ITF_BASE;
  try {
    com::ToLong(Variant(static_cast<IDispatch*>(failing.Get())).Raw());
    ADD_FAILURE() << "no error";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), FACILITY_ITF_BASE);
    EXPECT_EQ(e.description(), u"the value is not available");
    EXPECT_EQ(e.source(), u"Valued");
  }
  // The temporary Variant was destroyed while the exception unwound, so only `failing` still holds
  // the object.
  EXPECT_EQ(failing->Refs(), 1u);
}

// Found by the Invoke fuzzer: the coercion returned DISP_E_EXCEPTION, which DispInvoke then
// passed to its caller with an empty EXCEPINFO, so the callee's number and text were lost.
TEST(VariantChangeType, AFailingDefaultValueGivesTheCalleesOwnCodeAndText) {
  auto failing = Valued::Make(Variant(LONG{1}));
  failing->failure = FACILITY_ITF_BASE;
  Variant v(static_cast<IDispatch*>(failing.Get()));
  Variant out;
  EXPECT_EQ(VariantChangeType(out.put(), &v.Raw(), 0, VT_I4), FACILITY_ITF_BASE);
  EXPECT_TRUE(out.IsEmpty());
  ComPtr<IErrorInfo> info;
  // An HRESULT has room for the code only, so the description and source travel in the thread's
  // error object. GetErrorInfo hands that object over and clears it from the thread.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  com::Bstr description, source;
  info->GetDescription(description.put());
  info->GetSource(source.put());
  EXPECT_EQ(description.View(), u"the value is not available");
  EXPECT_EQ(source.View(), u"Valued");
  EXPECT_EQ(failing->Refs(), 2u);  // ours and v's
}

TEST(LanguageConversions, ToDoubleAndToText) {
  EXPECT_EQ(com::ToDouble(Variant(u" 2.5 ").Raw()), 2.5);
  EXPECT_EQ(com::ToDouble(Variant().Raw()), 0.0);
  EXPECT_EQ(com::ToDouble(Variant(2147483648.5).Raw()), 2147483648.5);  // no range, no rounding
  ExpectRuntimeError([] { com::ToDouble(Variant(com::kNull).Raw()); }, CTL_E_INVALIDUSEOFNULL,
                     "Null");
  // A sign may stand only in front of the digits.
  ExpectRuntimeError([] { com::ToDouble(Variant(u"1-").Raw()); }, CTL_E_TYPEMISMATCH, "1-");

  struct Case {
    Variant v;
    std::u16string text;
  };
  // Booleans read as words here, unlike VariantChangeType without flags, which gives "-1" for
  // true. A date at midnight is written without its time.
  const Case cases[] = {
      {Variant(LONG{-1}), u"-1"},
      {Variant(2.5), u"2.5"},
      {Variant(), u""},
      {Variant(true), u"True"},
      {Variant(false), u"False"},
      {Variant(u"as is"), u"as is"},
      {Variant::Date(com::MakeDate(2026, 12, 22)), u"12/22/2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(com::ToText(c.v.Raw()), c.text);
  ExpectRuntimeError([] { com::ToText(Variant(com::kNull).Raw()); }, CTL_E_INVALIDUSEOFNULL,
                     "Null");
}

TEST(LanguageConversions, ComparisonsWithNumbersAndTexts) {
  auto valued = Valued::Make(Variant(LONG{-1}));
  Variant by_value(static_cast<IDispatch*>(valued.Get()));
  struct NumberCase {
    const char* name;
    Variant v;
    double number;
    Tri expected;
  };
  // The variant is turned into a number before comparing, so "-1.0" and " -1" both equal -1. Null
  // gives Tri::Null, which is neither true nor false.
  const NumberCase numbers[] = {
      {"-1 = -1", Variant(LONG{-1}), -1, Tri::True},
      {"\"-1\" = -1", Variant(u"-1"), -1, Tri::True},
      {"\" -1\" = -1", Variant(u" -1"), -1, Tri::True},
      {"\"-1.0\" = -1", Variant(u"-1.0"), -1, Tri::True},
      {"Empty = 0", Variant(), 0, Tri::True},
      {"Empty = -1", Variant(), -1, Tri::False},
      {"true = -1", Variant(true), -1, Tri::True},
      {"2.5 = 2.5", Variant(2.5), 2.5, Tri::True},
      {"5 = -1", Variant(LONG{5}), -1, Tri::False},
      {"Null = -1", Variant(com::kNull), -1, Tri::Null},
      {"object's value = -1", by_value, -1, Tri::True},
  };
  for (const auto& c : numbers)
    EXPECT_EQ(com::EqualsNumber(c.v.Raw(), c.number), c.expected) << c.name;
  // Text that is no number raises an error and does not merely compare as unequal.
  ExpectRuntimeError([] { com::EqualsNumber(Variant(u"x1").Raw(), -1); }, CTL_E_TYPEMISMATCH,
                     "\"x1\" = -1");
  // Empty text is not zero, although an Empty variant equals 0 in the table above.
  ExpectRuntimeError([] { com::EqualsNumber(Variant(u"").Raw(), 0); }, CTL_E_TYPEMISMATCH,
                     "\"\" = 0");

  struct TextCase {
    const char* name;
    Variant v;
    std::u16string text;
    Tri expected;
  };
  // Here the variant becomes text and is compared character by character, so " -1" no longer
  // equals "-1" and case counts. Empty becomes "", which is why it differs from "0".
  const TextCase texts[] = {
      {"-1 = \"-1\"", Variant(LONG{-1}), u"-1", Tri::True},
      {"\"-1\" = \"-1\"", Variant(u"-1"), u"-1", Tri::True},
      {"\" -1\" = \"-1\"", Variant(u" -1"), u"-1", Tri::False},
      {"Empty = \"\"", Variant(), u"", Tri::True},
      {"Empty = \"0\"", Variant(), u"0", Tri::False},
      {"case matters", Variant(u"abc"), u"ABC", Tri::False},
      {"2.5 = \"2.5\"", Variant(2.5), u"2.5", Tri::True},
      {"true = \"True\"", Variant(true), u"True", Tri::True},
      {"Null = \"\"", Variant(com::kNull), u"", Tri::Null},
      {"object's value = \"-1\"", by_value, u"-1", Tri::True},
  };
  for (const auto& c : texts) EXPECT_EQ(com::EqualsText(c.v.Raw(), c.text), c.expected) << c.name;
}

// -------------------------------------------------------------------------------------------
// Numbers and dates as text.

TEST(NumberText, ParsesTheWholeTextOrNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::u16string text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {u"42", 42},
      {u" 1.5\t", 1.5},
      {u"+3", 3},
      {u"-.5", -0.5},
      {u"5.", 5},
      {u"1e3", 1000},
      {u"1E-2", 0.01},
      {u"-0", 0},
      {u"000.000", 0},
      {u"1e400", inf},
      {u"-1e400", -inf},
      {u"1e-400", 0},
      {u"", std::nullopt},
      {u" ", std::nullopt},
      {u".", std::nullopt},
      {u"-", std::nullopt},
      {u"1e", std::nullopt},
      {u"1e+", std::nullopt},
      {u"1.2.3", std::nullopt},
      {u"0x10", std::nullopt},
      {u"inf", std::nullopt},
      {u"nan", std::nullopt},
      {u"1 2", std::nullopt},
      {u"- 1", std::nullopt},
      {u"1-", std::nullopt},
      {u"\uFF11", std::nullopt},
      {u"1\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(com::ParseNumber(c.text), c.expected) << com::Utf16ToUtf8(c.text);
  }
}

TEST(NumberText, FormatsWithFifteenSignificantDigits) {
  struct Case {
    double value;
    std::u16string text;
  };
  // 0.1 + 0.2 is 0.30000000000000004 as a double, and cutting it to 15 digits gives 0.3. Exponents
  // start at 1E+15 and below 0.0001, with at least two exponent digits, and negative zero loses
  // its sign.
  const Case cases[] = {
      {0, u"0"},           {-0.0, u"0"},           {-1, u"-1"},
      {2.5, u"2.5"},       {0.1 + 0.2, u"0.3"},    {123456789012345, u"123456789012345"},
      {1e15, u"1E+15"},    {1e20, u"1E+20"},       {0.0001, u"0.0001"},
      {0.00001, u"1E-05"}, {-1.5e-7, u"-1.5E-07"}, {2147483648.0, u"2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(com::FormatNumber(c.value), c.text) << c.value;
}

// Text reads as currency digit by digit: no binary double stands between the digits and the
// units, so 0.00015 (1.4999999999999998 units as a double) rounds to 2, and 1.00005
// (10000.500000000002) to the even 10000, as the decimal text says.
TEST(NumberText, TextBecomesCurrencyExactlyAndHalvesGoToEven) {
  // The edges follow from rounding in units of a ten-thousandth. 922337203685477.58074 is
  // 9223372036854775807.4 units and rounds down to the largest value. With a final 5 it is a tie
  // that goes to the even ...808, one too many, and overflows. 0.00005 is half a unit and goes to
  // 0, while 0.000051 is just over half and goes to 1. Huge exponents must not upset the
  // arithmetic: "0e999999" is still zero.
  struct Case {
    std::u16string text;
    HRESULT hr;
    LONGLONG units;
  } cases[] = {
      {u"12.34", S_OK, 123'400},
      {u" -0.0001\t", S_OK, -1},
      {u"+7", S_OK, 70'000},
      {u".5", S_OK, 5'000},
      {u"5.", S_OK, 50'000},
      {u"0.00005", S_OK, 0},
      {u"0.00015", S_OK, 2},
      {u"1.00005", S_OK, 10'000},
      {u"0.000051", S_OK, 1},
      {u"-0.00015", S_OK, -2},
      {u"1e3", S_OK, 10'000'000},
      {u"1.5E-4", S_OK, 2},
      {u"25e-5", S_OK, 2},
      {u"0e999999", S_OK, 0},
      {u"1e-999999", S_OK, 0},
      {u"922337203685477.5807", S_OK, std::numeric_limits<LONGLONG>::max()},
      {u"-922337203685477.5808", S_OK, std::numeric_limits<LONGLONG>::min()},
      {u"922337203685477.58074", S_OK, std::numeric_limits<LONGLONG>::max()},
      {u"922337203685477.58075", DISP_E_OVERFLOW, 0},
      {u"922337203685477.5808", DISP_E_OVERFLOW, 0},
      {u"1e15", DISP_E_OVERFLOW, 0},
      {u"1.2.3", DISP_E_TYPEMISMATCH, 0},
      {u"", DISP_E_TYPEMISMATCH, 0},
      {u"-", DISP_E_TYPEMISMATCH, 0},
      {u"1e", DISP_E_TYPEMISMATCH, 0},
      {u"12,5", DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    Variant out;
    EXPECT_EQ(VariantChangeType(out.put(), &Variant(c.text).Raw(), 0, VT_CY), c.hr)
        << com::Utf16ToUtf8(c.text);
    // In failing rows `units` is only a filler, so it is compared for successes alone.
    if (c.hr == S_OK) {
      EXPECT_EQ(out.Raw().cyVal.int64, c.units) << com::Utf16ToUtf8(c.text);
    }
  }
}

TEST(NumberText, CurrencyTextIsExact) {
  struct Case {
    // The amount in ten-thousandths. The smallest value is in the table because its magnitude does
    // not fit a LONGLONG, so writing it by negating first would overflow.
    LONGLONG scaled;
    // The fewest decimals to write. 125,000 gives "12.5" with 0, where trailing zeros are dropped,
    // and "12.5000" with 4. Decimals beyond the minimum still appear when the value needs them.
    int min_places;
    const char* text;
  } cases[] = {
      {0, 0, "0"},
      {30'000, 0, "3"},
      {125'000, 0, "12.5"},
      {-1, 0, "-0.0001"},
      {1'234'567'891'234, 0, "123456789.1234"},
      {std::numeric_limits<LONGLONG>::max(), 0, "922337203685477.5807"},
      {std::numeric_limits<LONGLONG>::min(), 0, "-922337203685477.5808"},
      {125'000, 4, "12.5000"},
      {0, 4, "0.0000"},
      {-10'000, 2, "-1.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(com::CurrencyText(c.scaled, c.min_places), c.text) << c.scaled;
}

// Halves to even whatever the thread's rounding mode.
TEST(NumberText, RoundsHalvesToEven) {
  // The rounding mode belongs to the thread and would leak into later tests, so it is saved here
  // and restored at the end. The checks between must stay EXPECT_ ones, because a failing ASSERT_
  // returns at once and would skip the restore.
  const std::fenv_t saved = [] {
    std::fenv_t env;
    std::fegetenv(&env);
    return env;
  }();
  // With upward rounding, a conversion that followed the thread's mode would turn 2.4 into 3.
  std::fesetround(FE_UPWARD);
  EXPECT_EQ(com::RoundHalfEven(2.5), 2);
  EXPECT_EQ(com::RoundHalfEven(-2.5), -2);
  EXPECT_EQ(com::RoundHalfEven(3.5), 4);
  EXPECT_EQ(com::RoundHalfEven(2.4), 2);
  EXPECT_EQ(com::RoundHalfEven(-0.6), -1);
  EXPECT_EQ(com::RoundHalfEven(-9223372036854775808.0), std::numeric_limits<LONGLONG>::min());
  // This is 2^63, one more than the largest LONGLONG. That largest value has no exact double and
  // rounds up to 2^63 itself, so a test of "greater than the maximum" done in doubles would let
  // this number through.
  EXPECT_EQ(com::RoundHalfEven(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(com::RoundHalfEven(std::nan("")), std::nullopt);
  std::fesetenv(&saved);
}

TEST(DateValues, IsoTextRoundsToTheNearestSecondAsSplitDateDoes) {
  EXPECT_EQ(com::IsoDateText(com::MakeDate(2026, 12, 22, 13, 5, 3), 'T'), "2026-12-22T13:05:03");
  // Without a second argument, a blank separates date and time. The time is written even at
  // midnight, unlike in FormatDate.
  EXPECT_EQ(com::IsoDateText(com::MakeDate(2026, 1, 2)), "2026-01-02 00:00:00");
  EXPECT_EQ(com::IsoDateText(0.0), "1899-12-30 00:00:00");
  EXPECT_EQ(com::IsoDateText(com::MakeDate(1899, 12, 29, 6)), "1899-12-29 06:00:00");
  EXPECT_EQ(com::IsoDateText(com::MakeDate(100, 1, 1)), "0100-01-01 00:00:00");
  // 09:30:00.7 shows as 09:30:01; the data tier truncates before it stores (DateText).
  EXPECT_EQ(com::IsoDateText(com::MakeDate(2026, 3, 1, 9, 30) + 0.7 / 86400),
            "2026-03-01 09:30:01");
}

TEST(DateValues, CountDaysFromTheEpochWithTheTimeAsFraction) {
  struct Case {
    com::CivilTime t;
    DATE serial;
  };
  // The whole part picks the day and the size of the fraction gives the time on it. So -2.75 is
  // day -2, which is December 28, at 0.75 of a day, 18:00. It is not 0.75 of a day before December
  // 28.
  const Case cases[] = {
      {{1899, 12, 30, 0, 0, 0}, 0.0},    {{1900, 1, 1, 0, 0, 0}, 2.0},
      {{1899, 12, 30, 12, 0, 0}, 0.5},   {{1899, 12, 31, 18, 0, 0}, 1.75},
      {{1899, 12, 29, 6, 0, 0}, -1.25},  // before the epoch the time still counts forward
      {{1899, 12, 28, 18, 0, 0}, -2.75}, {{2000, 2, 29, 0, 0, 0}, 36585.0},
      {{100, 1, 1, 0, 0, 0}, -657434.0}, {{9999, 12, 31, 0, 0, 0}, 2958465.0},
  };
  for (const auto& c : cases) {
    const auto& t = c.t;
    // Each row is checked both ways, from fields to serial and from serial back to fields.
    EXPECT_EQ(com::MakeDate(t.year, t.month, t.day, t.hour, t.minute, t.second), c.serial)
        << t.year << "-" << t.month << "-" << t.day;
    const com::CivilTime back = com::SplitDate(c.serial);
    EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second),
              std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second))
        << c.serial;
  }
  // Fields past their ends carry over.
  EXPECT_EQ(com::MakeDate(2026, 13, 1), com::MakeDate(2027, 1, 1));
  // Day 0 is the day before the first, here the last of February, and hour 24 is midnight of the
  // next day.
  EXPECT_EQ(com::MakeDate(2026, 3, 0), com::MakeDate(2026, 2, 28));
  EXPECT_EQ(com::MakeDate(2026, 1, 1, 24, 0, 0), com::MakeDate(2026, 1, 2));
  // A time a hair before midnight rounds to the next day's midnight.
  const com::CivilTime rounded = com::SplitDate(1.9999999999);
  // The time is about 9 microseconds short of midnight. Rounded to the second it becomes 24:00:00,
  // which has to move December 31 on to January 1.
  EXPECT_EQ(std::tie(rounded.day, rounded.hour, rounded.second), std::make_tuple(1, 0, 0));
  // Day -1 is December 29, and its time also rounds up to midnight. Time counts forward before the
  // epoch too, so the result is December 30 and not December 28.
  const com::CivilTime negative = com::SplitDate(-1.9999999999);
  EXPECT_EQ(std::tie(negative.month, negative.day, negative.hour), std::make_tuple(12, 30, 0));
}

TEST(DateValues, FormatInTheShortUsForm) {
  struct Case {
    DATE date;
    std::u16string text;
  };
  // A time of midnight is left out, and so is the date when the day is the epoch itself. When both
  // are zero the time is written, so the text is never blank. Hours 0 and 12 both show as 12, told
  // apart by AM and PM.
  const Case cases[] = {
      {com::MakeDate(2026, 12, 22), u"12/22/2026"},
      {com::MakeDate(2026, 1, 5, 13, 5, 3), u"1/5/2026 1:05:03 PM"},
      {com::MakeDate(2026, 1, 5, 0, 0, 1), u"1/5/2026 12:00:01 AM"},
      {com::MakeDate(2026, 1, 5, 12, 30, 0), u"1/5/2026 12:30:00 PM"},
      {0.0, u"12:00:00 AM"},
      {0.5, u"12:00:00 PM"},
      {com::MakeDate(1899, 12, 30, 23, 59, 59), u"11:59:59 PM"},
      {-1.25, u"12/29/1899 6:00:00 AM"},
  };
  for (const auto& c : cases) EXPECT_EQ(com::FormatDate(c.date), c.text) << c.date;
}

// Found by the numbers fuzzer: a date of the years 100 to 999 was written with a three-digit
// year that the date reader then refused.
TEST(DateValues, TheirOwnTextReadsBackAsTheSameDate) {
  // The text goes down to whole seconds, so only dates without fractions of a second can come back
  // exactly. 0.5 is written as a time alone and must be read back as day zero.
  const DATE dates[] = {com::MakeDate(946, 4, 14, 22, 43, 58),
                        com::MakeDate(100, 1, 1),
                        com::MakeDate(999, 12, 31, 23, 59, 59),
                        com::MakeDate(9999, 12, 31),
                        com::MakeDate(2026, 1, 5, 13, 5, 3),
                        0.5,
                        -1.25};
  for (DATE date : dates) {
    Variant text;
    ASSERT_EQ(VariantChangeType(text.put(), &Variant::Date(date).Raw(), 0, VT_BSTR), S_OK);
    Variant back;
    ASSERT_EQ(VariantChangeType(back.put(), &text.Raw(), 0, VT_DATE), S_OK)
        << com::Utf16ToUtf8(com::View(text.Raw().bstrVal));
    EXPECT_EQ(back.Raw().date, date);
  }
}

TEST(DateValues, SerialsOutsideThePlatformsRangeAreRefused) {
  // The first two lie one day outside the range on either side: January 1 of year 100 is -657434
  // and December 31, 9999 is 2958465. NaN needs a check that does not rely on a simple "less than"
  // or "greater than", since both are false for it.
  for (double bad : {-657435.0, 2958466.0, 1e300, std::nan("")}) {
    EXPECT_THROW(com::SplitDate(bad), ComError) << bad;
    Variant out;
    EXPECT_EQ(VariantChangeType(out.put(), &Variant::Date(bad).Raw(), 0, VT_BSTR), E_INVALIDARG)
        << bad;
  }
  // As numbers they still convert where they fit.
  Variant out;
  // The day range does not matter when a date is read as a number, only the range of the target
  // type. 2958466 fits a long and 1e300 does not.
  EXPECT_EQ(VariantChangeType(out.put(), &Variant::Date(2958466.0).Raw(), 0, VT_I4), S_OK);
  EXPECT_EQ(VariantChangeType(out.put(), &Variant::Date(1e300).Raw(), 0, VT_I4), DISP_E_OVERFLOW);
}

}  // namespace

/*
 * Exercises late-bound calls through com::Dispatch: name lookup, argument coercion, by-reference
 * write-back, named arguments, error reporting and the thread check. Three small interfaces get a
 * Describe specialization, built with InterfaceBuilder, that supplies member names, dispatch ids
 * and parameters, and Sample, Refs and Holder implement them. Tests create an object with Make and
 * drive it through com::CallMethod, which reports failure by throwing ComError, or through raw
 * Invoke, which returns an HRESULT and an argument index. Members that can throw run inside
 * com::Boundary, which turns the exception into an HRESULT plus error info. The last tests check
 * the builder alone.
 */
#include "platform/com/dispatch.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using com::ComError;
using com::ComPtr;
using com::Variant;

struct ISample : IDispatch {
  static constexpr IID kIid{0x5a3f1c20, 0x1111, 0x4a2b, {1, 2, 3, 4, 5, 6, 7, 8}};
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Join(BSTR a, LONG b, BSTR* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Bump(LONG* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Fail(LONG code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Probe(BSTR a, VARIANT b, LONG c, VARIANT* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Replace(VARIANT* value) = 0;
};

// Takes an object parameter.
struct IHolder : IDispatch {
  static constexpr IID kIid{0x5a3f1c20, 0x1111, 0x4a2b, {1, 2, 3, 4, 5, 6, 7, 9}};
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Bumped(ISample* sample, LONG* result) = 0;
};

// By-reference parameters of each kind, to see what reaches the caller's variable.
struct IRefs : IDispatch {
  static constexpr IID kIid{0x5a3f1c20, 0x1111, 0x4a2b, {1, 2, 3, 4, 5, 6, 7, 10}};
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Bump(LONG* value) = 0;       // adds 1
  virtual HRESULT STDMETHODCALLTYPE Shout(BSTR* text) = 0;       // appends "!"
  virtual HRESULT STDMETHODCALLTYPE Adopt(IDispatch** out) = 0;  // stores itself
  virtual HRESULT STDMETHODCALLTYPE BumpAndFail(LONG* value) = 0;
};

}  // namespace

// The specializations stand at global scope because an explicit specialization must be declared in
// a namespace that encloses com, which the unnamed namespace does not. They also have to come
// before any code that would instantiate Describe for the same interface.
template <>
const com::InterfaceDesc& com::Describe<IRefs>() {
  // Ids run on from 1 in the order of the calls, so Bump is 1, Shout 2, Adopt 3 and BumpAndFail 4.
  // The overflow test invokes Bump by the literal id 1, so reordering these lines would make it
  // call another member.
  static const InterfaceDesc desc = InterfaceBuilder<IRefs>(u"IRefs")
                                        .DispIdsFrom(1)
                                        .Method<&IRefs::Bump>({u"value"})
                                        .Method<&IRefs::Shout>({u"text"})
                                        .Method<&IRefs::Adopt>({u"out"})
                                        .Method<&IRefs::BumpAndFail>({u"value"})
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<ISample>() {
  // Ids are written out here, and several tests pass them to Invoke as literals. The order counts
  // as well: the type info test reads methods[1] as Bump and methods[3] as Probe. With kRetval the
  // last C++ parameter becomes the result and gets no name, which is why Join has three parameters
  // but two names.
  static const InterfaceDesc desc =
      InterfaceBuilder<ISample>(u"ISample")
          .Method<&ISample::Join, kRetval>(u"Join", 1, {u"a", u"b"})
          .Method<&ISample::Bump>(u"Bump", 2, {u"value"})
          .Method<&ISample::Fail>(u"Fail", 3, {u"code"})
          .Method<&ISample::Probe, kRetval>(u"Probe", 4, {u"a", Optional(u"b"), u"c"})
          .Method<&ISample::Replace>(u"Replace", 5, {u"value"})
          .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<IHolder>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<IHolder>(u"IHolder")
          .Method<&IHolder::Bumped, kRetval>(u"Bumped", 1, {u"sample"})
          .Build();
  return desc;
}

namespace {

class Sample final : public com::Dispatch<Sample, ISample> {
 public:
  HRESULT STDMETHODCALLTYPE Join(BSTR a, LONG b, BSTR* result) override {
    // Boundary returns S_OK when the lambda finishes and the thrown code when it does not, so no
    // C++ exception crosses the COM call.
    return com::Boundary([&] {
      std::u16string s(com::View(a));
      // Adds b as a single character, so only 0 to 9 give a digit: a = "x" and b = 7 produce
      // "x:7".
      s += u":" + std::u16string(1, static_cast<char16_t>(u'0' + b));
      *result = com::AllocBstr(s);
    });
  }
  HRESULT STDMETHODCALLTYPE Bump(LONG* value) override {
    *value += 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Fail(LONG code) override {
    return com::Boundary([&] { com::Throw(code, u"failed on purpose"); });
  }
  HRESULT STDMETHODCALLTYPE Probe(BSTR, VARIANT b, LONG c, VARIANT* result) override {
    // Reports the type the optional argument arrived with, and the coerced third one.
    result->vt = VT_I4;
    // Packs two facts into one number: an omitted b arrives as VT_ERROR (10), so with c = 3 the
    // result is 10003; a LONG b (VT_I4, 3) with c = 4 gives 3004.
    result->lVal = b.vt * 1000 + c;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Replace(VARIANT* value) override {
    // The slot owns its old value, so it is cleared before being overwritten; otherwise the old
    // text would leak. Detach then hands the new text over to the slot, and the caller clears it
    // later.
    VariantClear(value);
    com::Variant(u"replaced by the member, a text far longer than the one it replaced")
        .Detach(value);
    return S_OK;
  }
};

// Bumps 41 through the sample it is given; -1 for Nothing.
class Holder final : public com::Dispatch<Holder, IHolder> {
 public:
  HRESULT STDMETHODCALLTYPE Bumped(ISample* sample, LONG* result) override {
    if (!sample) {
      *result = -1;
      return S_OK;
    }
    *result = 41;
    // A direct vtable call on the object that was passed in, not another Invoke, so 42 comes back
    // only if the argument was turned into a real ISample pointer.
    return sample->Bump(result);
  }
};

TEST(Dispatch, NamesAreCaseInsensitiveAndUnknownNamesFail) {
  auto obj = Sample::Make();
  std::u16string upper = u"JOIN", param = u"B", bad = u"Nope";
  // GetIDsOfNames takes the member name first and parameter names of that member after it. Both
  // are spelled in a different case from the description, which has "Join" and "b".
  LPOLESTR names[2] = {upper.data(), param.data()};
  DISPID ids[2];
  EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  // Parameter ids are zero-based positions in the declaration: a is 0 and b is 1.
  EXPECT_EQ(ids[1], 1);  // parameter position
  names[0] = bad.data();
  EXPECT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, ids), DISP_E_UNKNOWNNAME);
  // On failure the id slot is still written, replacing the 1 left by the previous call.
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
}

TEST(Dispatch, ArgumentsArriveInOrderAndAreCoerced) {
  auto obj = Sample::Make();
  // "7" coerces to the LONG parameter.
  Variant r = com::CallMethod(obj.Get(), u"Join", u"x", u"7");
  // The type is asserted before bstrVal is read, because reading the union as a string is only
  // valid for VT_BSTR.
  ASSERT_EQ(r.Type(), VT_BSTR);
  EXPECT_EQ(com::View(r.Raw().bstrVal), u"x:7");
}

class Refs final : public com::Dispatch<Refs, IRefs> {
 public:
  HRESULT STDMETHODCALLTYPE Bump(LONG* value) override {
    *value += 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Shout(BSTR* text) override {
    return com::Boundary([&] {
      // The new text is built before the old string is freed, since View reads the caller's
      // buffer. The callee then frees the old BSTR and stores a fresh one that the caller owns.
      std::u16string louder = std::u16string(com::View(*text)) + u"!";
      SysFreeString(*text);
      *text = com::AllocBstr(louder);
    });
  }
  HRESULT STDMETHODCALLTYPE Adopt(IDispatch** out) override {
    // The slot owns a reference to whatever it holds, so that one is released before being
    // replaced. It is null when the caller's variant was empty or held a null object.
    if (*out) (*out)->Release();
    *out = this;
    // The pointer left in the caller's slot needs a reference of its own, which the caller gives
    // up when it clears the variable.
    AddRef();
    return S_OK;
  }
  // The write happens before the throw, so the test can see that a failed call still passes the
  // new value back: 1 becomes 2 and the result is E_FAIL.
  HRESULT STDMETHODCALLTYPE BumpAndFail(LONG* value) override {
    *value += 1;
    return com::Boundary([&] { com::Throw(E_FAIL, u"failed after writing"); });
  }
};

// The caller's variable is a VARIANT of its own type; the argument refers to it either in that
// type (VT_BYREF | its type, pointing at its value) or as a variant (VT_BYREF | VT_VARIANT).
// A script engine passes its variables the second way.
TEST(Dispatch, EveryByReferenceFormOfArgumentReachesTheCallersVariable) {
  auto obj = Refs::Make();
  struct Case {
    const char* what;
    const char16_t* member;
    Variant variable;
    bool as_variant;
    HRESULT hr;
    Variant after;  // the variable after the call
  };
  // The two forms differ in who keeps the type. Text "41" passed in its own type is converted to
  // 41, bumped and converted back to the text "42", while as a variant the variable itself becomes
  // LONG 42. An empty variant counts as 0 and ends as 1. When the value cannot be converted in, as
  // with "abc", the member is not called and the variable is unchanged. A LONG variable passed in
  // its own type to the BSTR* parameter is refused.
  const Case cases[] = {
      {"long, its own type", u"Bump", Variant(LONG{41}), false, S_OK, Variant(LONG{42})},
      {"long in a variant", u"Bump", Variant(LONG{41}), true, S_OK, Variant(LONG{42})},
      {"text in a variant takes the parameter's type", u"Bump", Variant(u"41"), true, S_OK,
       Variant(LONG{42})},
      {"empty variant", u"Bump", Variant(), true, S_OK, Variant(LONG{1})},
      {"short variable", u"Bump", Variant(SHORT{41}), false, S_OK, Variant(SHORT{42})},
      {"double variable", u"Bump", Variant(41.0), false, S_OK, Variant(42.0)},
      {"text variable", u"Bump", Variant(u"41"), false, S_OK, Variant(u"42")},
      {"a value that does not convert in: no call", u"Bump", Variant(u"abc"), true,
       DISP_E_TYPEMISMATCH, Variant(u"abc")},
      {"text, its own type", u"Shout", Variant(u"hey"), false, S_OK, Variant(u"hey!")},
      {"text in a variant", u"Shout", Variant(u"hey"), true, S_OK, Variant(u"hey!")},
      {"number in a variant becomes text", u"Shout", Variant(LONG{7}), true, S_OK, Variant(u"7!")},
      {"long variable for text", u"Shout", Variant(LONG{7}), false, DISP_E_TYPEMISMATCH,
       Variant(LONG{7})},
      {"the member's writes before it fails", u"BumpAndFail", Variant(LONG{1}), true, E_FAIL,
       Variant(LONG{2})},
  };
  for (const Case& k : cases) {
    // Works on a copy because the table is const and the call writes through the reference.
    Variant variable = k.variable;
    VARIANTARG arg;
    VariantInit(&arg);
    if (k.as_variant) {
      arg.vt = VT_BYREF | VT_VARIANT;
      arg.pvarVal = &variable.Raw();
    } else {
      arg.vt = static_cast<VARTYPE>(VT_BYREF | variable.Type());
      // The members of the value union share one address, so the address of llVal serves whatever
      // type vt names.
      arg.byref = &variable.Raw().llVal;  // the value union
    }
    std::u16string name = k.member;
    LPOLESTR names[1] = {com::Ole(name.data())};
    DISPID id = 0;
    ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id), S_OK);
    DISPPARAMS params{&arg, nullptr, 1, 0};
    // 99 is an index that no case here can produce, so a 0 afterwards shows that Invoke really
    // wrote it.
    UINT arg_err = 99;
    // No EXCEPINFO is passed, so a failing member's own code comes back directly, E_FAIL in the
    // last case. With an EXCEPINFO the same kind of failure comes back as DISP_E_EXCEPTION.
    EXPECT_EQ(obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &arg_err),
              k.hr)
        << k.what;
    if (k.hr == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(arg_err, 0u) << k.what;
    }
    EXPECT_EQ(variable.Type(), k.after.Type()) << k.what;
    // Type and text are compared separately, because LONG 42 and the text "42" read the same once
    // converted to text.
    EXPECT_EQ(com::ToText(variable.Raw()), com::ToText(k.after.Raw())) << k.what;
  }
}

TEST(Dispatch, AByReferenceCopyThatDoesNotFitTheCallersVariableFailsTheCall) {
  auto obj = Refs::Make();
  // The BYTE goes in as LONG 255, the member makes it 256, and the conversion back overflows. The
  // call fails with the argument's index, and the variable keeps 255.
  BYTE small = 255;  // 256 does not fit
  Variant arg;
  arg.Raw().vt = VT_BYREF | VT_UI1;
  arg.Raw().pbVal = &small;
  UINT arg_err = 99;
  DISPPARAMS params{&arg.Raw(), nullptr, 1, 0};
  EXPECT_EQ(obj->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &arg_err),
            DISP_E_OVERFLOW);
  EXPECT_EQ(arg_err, 0u);
  EXPECT_EQ(small, 255);
}

TEST(Dispatch, AnObjectByReferenceInAVariantReachesTheCaller) {
  auto obj = Refs::Make();
  // The variable starts out empty, then as a null object, then holding another Refs object. In
  // each case it must end as VT_DISPATCH pointing at obj.
  for (Variant before : {Variant(), Variant(static_cast<IDispatch*>(nullptr)),
                         Variant(static_cast<IDispatch*>(Refs::Make().Get()))}) {
    Variant variable = before;
    before = Variant();
    Variant arg = Variant::Ref(&variable.Raw());
    com::CallMethodV(obj.Get(), u"Adopt", &arg, 1);
    ASSERT_EQ(variable.Type(), VT_DISPATCH);
    EXPECT_EQ(variable.Raw().pdispVal, static_cast<IDispatch*>(obj.Get()));
  }
  // By value, the caller's variable keeps what it held.
  Variant plain;
  com::CallMethod(obj.Get(), u"Adopt", plain);
  EXPECT_TRUE(plain.IsEmpty());
}

TEST(Dispatch, ByValueTheMemberWorksOnACopy) {
  auto obj = Sample::Make();
  LONG value = 41;
  // A reference to the LONG lets the member change it, so 41 becomes 42. The plain variant below
  // is only read: the member bumps a temporary LONG, and five stays 5.
  com::CallMethod(obj.Get(), u"Bump", Variant::Ref(&value));
  EXPECT_EQ(value, 42);
  Variant five(LONG{5});
  com::CallMethodV(obj.Get(), u"Bump", &five, 1);
  EXPECT_EQ(five.Raw().lVal, 5);
}

TEST(Dispatch, MissingOptionalArgumentArrivesAsTheMarker) {
  auto obj = Sample::Make();
  Variant r = com::CallMethod(obj.Get(), u"Probe", u"a", com::kMissing, LONG{3});
  EXPECT_EQ(r.Raw().lVal, VT_ERROR * 1000 + 3);
  // b accepts a VARIANT, so LONG 9 keeps its type VT_I4, while the text "4" is converted to the
  // LONG parameter c, giving 3004.
  r = com::CallMethod(obj.Get(), u"Probe", u"a", LONG{9}, u"4");
  EXPECT_EQ(r.Raw().lVal, VT_I4 * 1000 + 4);
}

// CallMethod translates the DISP_E codes of a failed binding into CTL_E codes, unlike raw Invoke,
// whose codes other tests check directly.
TEST(Dispatch, BindingFailuresMapToTheLanguageErrors) {
  auto obj = Sample::Make();
  struct Case {
    const char* what;
    std::function<void()> call;
    HRESULT expected;
  } cases[] = {
      {"bad count", [&] { com::CallMethod(obj.Get(), u"Join", u"x"); }, CTL_E_WRONGARGCOUNT},
      {"type", [&] { com::CallMethod(obj.Get(), u"Join", u"x", u"seven"); }, CTL_E_TYPEMISMATCH},
      {"unknown", [&] { com::CallMethod(obj.Get(), u"Nope"); }, CTL_E_OBJECTDOESNTSUPPORT},
      {"null object", [&] { com::CallMethod(nullptr, u"Join"); }, CTL_E_OBJECTNOTSET},
      {"not optional", [&] { com::CallMethod(obj.Get(), u"Join", com::kMissing, LONG{1}); },
       CTL_E_ARGUMENTNOTOPTIONAL},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still
      // run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ComError& e) {
      EXPECT_EQ(e.hr(), c.expected) << c.what;
    }
  }
}

TEST(Dispatch, RawInvokeReportsArgumentIndexAndCount) {
  auto obj = Sample::Make();
  Variant args[2] = {LONG{1}, u"x"};  // reverse order: b = 1, a = "x"
  DISPPARAMS params{&args[0].Raw(), nullptr, 2, 0};
  Variant result;
  UINT arg_err = 99;
  EXPECT_EQ(obj->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, &arg_err),
            S_OK);
  // The arguments lie in reverse, so "one" at index 0 is meant for b, a LONG, and cannot be
  // converted. The reported index follows rgvarg, not the order of declaration.
  Variant bad[2] = {u"one", u"x"};
  params.rgvarg = &bad[0].Raw();
  EXPECT_EQ(obj->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, &arg_err),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(arg_err, 0u);  // rgvarg index of b
  params.cArgs = 1;
  EXPECT_EQ(obj->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, nullptr),
            DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(obj->Invoke(77, IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // The argument count is still the wrong 1 from above, yet the result is the interface error: a
  // riid other than IID_NULL is rejected before the arguments are counted.
  EXPECT_EQ(obj->Invoke(1, IID_IUnknown, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
}

// Named arguments come first in rgvarg, each with its parameter's id from GetIDsOfNames; the
// positional ones follow in reverse order.
TEST(Dispatch, NamedArgumentsReachTheirParametersInAnyOrder) {
  auto obj = Sample::Make();
  std::u16string probe = u"Probe", c = u"C", b = u"b";
  LPOLESTR names[3] = {probe.data(), c.data(), b.data()};
  DISPID ids[3] = {};
  ASSERT_EQ(obj->GetIDsOfNames(IID_NULL, names, 3, 0, ids), S_OK);
  // ids[0] is the member and the rest are positions in the order the names were asked for: c is 2
  // and b is 1.
  ASSERT_EQ(ids[1], 2);
  ASSERT_EQ(ids[2], 1);

  struct Case {
    const char* what;
    std::vector<Variant> args;  // as rgvarg holds them
    std::vector<DISPID> named;  // ids of args[0], args[1], ...
    HRESULT hr;
    LONG result;   // Probe: b's type * 1000 + c
    UINT arg_err;  // for failures that name an argument
  };
  // In the first case ids {2, 1} send 5 to c and the short 2 to b, and the remaining "x" is
  // positional and fills a, so Probe returns VT_I2 * 1000 + 5 = 2005. When a parameter is given
  // twice, the index reported is that of the later named argument, or of the named one if it
  // clashes with a positional one.
  const Case cases[] = {
      {"named after positional, in reverse",
       {Variant(LONG{5}), Variant(short{2}), Variant(u"x")},
       {2, 1},
       S_OK,
       VT_I2 * 1000 + 5,
       0},
      {"an optional parameter skipped",
       {Variant(LONG{7}), Variant(u"x")},
       {2},
       S_OK,
       VT_ERROR * 1000 + 7,
       0},
      {"every argument named",
       {Variant(u"x"), Variant(LONG{3})},
       {0, 2},
       S_OK,
       VT_ERROR * 1000 + 3,
       0},
      {"a named text coerced", {Variant(u"9"), Variant(u"x")}, {2}, S_OK, VT_ERROR * 1000 + 9, 0},
      {"an id that is no parameter",
       {Variant(LONG{7}), Variant(u"x")},
       {5},
       DISP_E_PARAMNOTFOUND,
       0,
       0},
      {"the property-put id",
       {Variant(LONG{7}), Variant(u"x")},
       {DISPID_PROPERTYPUT},
       DISP_E_PARAMNOTFOUND,
       0,
       0},
      {"a name given twice",
       {Variant(LONG{1}), Variant(LONG{2}), Variant(u"x")},
       {2, 2},
       DISP_E_PARAMNOTFOUND,
       0,
       1},
      {"a name that a positional argument gave",
       {Variant(u"y"), Variant(LONG{2}), Variant(u"x")},
       {0, 2},
       DISP_E_PARAMNOTFOUND,
       0,
       0},
      {"a required parameter left out", {Variant(LONG{7})}, {2}, DISP_E_PARAMNOTOPTIONAL, 0, 0},
      {"a named argument that does not convert",
       {Variant(u"x"), Variant(u"seven")},
       {0, 2},
       DISP_E_TYPEMISMATCH,
       0,
       1},
  };
  for (const Case& k : cases) {
    std::vector<VARIANTARG> raw;
    // Plain struct copies: the strings still belong to k.args, so raw must not be cleared, and
    // k.args has to outlive the call.
    for (const Variant& v : k.args) raw.push_back(v.Raw());
    std::vector<DISPID> named = k.named;
    DISPPARAMS params{raw.data(), named.data(), static_cast<UINT>(raw.size()),
                      static_cast<UINT>(named.size())};
    Variant result;
    UINT arg_err = 99;
    EXPECT_EQ(
        obj->Invoke(ids[0], IID_NULL, 0, DISPATCH_METHOD, &params, result.put(), nullptr, &arg_err),
        k.hr)
        << k.what;
    // arg_err is not checked for a missing required parameter, since no passed argument is there
    // to be pointed at.
    if (k.hr == S_OK) {
      EXPECT_EQ(result.Raw().lVal, k.result) << k.what;
    } else if (k.hr != DISP_E_PARAMNOTOPTIONAL) {
      EXPECT_EQ(arg_err, k.arg_err) << k.what;
    }
  }
}

TEST(Dispatch, ANamedByReferenceArgumentWritesTheCallersVariable) {
  auto obj = Sample::Make();
  LONG value = 41;
  VARIANTARG ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &value;
  // 0 is the position of Bump's only parameter, and later of Replace's.
  DISPID named = 0;
  DISPPARAMS params{&ref, &named, 1, 1};
  EXPECT_EQ(obj->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(value, 42);
  // A plain value for a VARIANT* parameter is changed where it lies, named or not: the caller's
  // slot holds the new value, and the old one was the callee's to free.
  for (UINT named_count : {0u, 1u}) {
    VARIANTARG plain;
    VariantInit(&plain);
    com::Variant(u"old").Detach(&plain);
    // With a count of 0 the id list is ignored and the argument is positional; with 1 it is bound
    // by name. Both must write to the same slot.
    DISPPARAMS in_place{&plain, &named, 1, named_count};
    EXPECT_EQ(obj->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &in_place, nullptr, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(plain.vt, VT_BSTR);
    EXPECT_EQ(com::View(plain.bstrVal),
              u"replaced by the member, a text far longer than the one it replaced")
        << named_count << " named";
    // The slot now owns the replacement text, so the caller frees it here.
    VariantClear(&plain);
  }
}

TEST(Dispatch, AFailingMethodReachesTheLateBoundCallerWithItsOwnNumberAndText) {
  auto obj = Sample::Make();
  try {
    // The cast is needed because 0x80040000 is an unsigned literal beyond the range of LONG, and
    // brace initialization would reject the narrowing.
    com::CallMethod(obj.Get(), u"Fail", LONG{static_cast<LONG>(0x80040000)});
    FAIL();
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), MakeHr(0x80040000));
    EXPECT_EQ(e.description(), u"failed on purpose");
  }
  // The raw path: DISP_E_EXCEPTION with the member's code in EXCEPINFO.
  Variant arg(LONG{static_cast<LONG>(E_FAIL)});
  DISPPARAMS params{&arg.Raw(), nullptr, 1, 0};
  EXCEPINFO excep{};
  EXPECT_EQ(obj->Invoke(3, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, &excep, nullptr),
            DISP_E_EXCEPTION);
  EXPECT_EQ(excep.scode, E_FAIL);
  EXPECT_EQ(com::View(excep.bstrDescription), u"failed on purpose");
  // The strings in a filled EXCEPINFO belong to the caller of Invoke.
  SysFreeString(excep.bstrDescription);
  SysFreeString(excep.bstrSource);
}

TEST(Dispatch, TypeInfoDescribesTheInterface) {
  auto obj = Sample::Make();
  UINT n = 0;
  EXPECT_EQ(obj->GetTypeInfoCount(&n), S_OK);
  EXPECT_EQ(n, 1u);
  ComPtr<ITypeInfo> info;
  // There is one type info, so 0 is the only valid index.
  EXPECT_EQ(obj->GetTypeInfo(1, 0, info.put()), DISP_E_BADINDEX);
  ASSERT_EQ(obj->GetTypeInfo(0, 0, info.put()), S_OK);
  const com::InterfaceDesc* desc = nullptr;
  ASSERT_EQ(info->GetInterfaceDesc(&desc), S_OK);
  ASSERT_EQ(desc->methods.size(), 5u);
  const auto& probe = desc->methods[3];
  EXPECT_EQ(probe.params[1].vt, VT_VARIANT);
  EXPECT_TRUE(probe.params[1].optional);
  EXPECT_EQ(probe.result.vt, VT_VARIANT);
  // A LONG* that is not marked kRetval is described as an in/out parameter by reference, whereas
  // Probe's last pointer appears as the result and not among the parameters.
  EXPECT_EQ(desc->methods[1].params[0].vt, VT_I4 | VT_BYREF);
  EXPECT_EQ(desc->methods[1].params[0].dir, com::ParamDir::InOut);
}

TEST(Dispatch, CallsFromAForeignThreadAreRefused) {
  auto obj = Sample::Make();
  HRESULT hr = S_OK;
  // The object was made on the test's thread. Bump is invoked without its argument, so getting
  // RPC_E_WRONG_THREAD shows that the thread is checked before the argument count. The join makes
  // hr safe to read afterwards.
  std::thread([&] {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    hr = obj->Invoke(2, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
  }).join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
}

TEST(ErrorInfo, SurvivesOneBoundaryAndIsClearedByTheNext) {
  auto obj = Sample::Make();

  Variant arg(LONG{static_cast<LONG>(E_FAIL)});
  HRESULT hr = obj->Fail(E_FAIL);
  EXPECT_EQ(hr, E_FAIL);
  ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  // GetErrorInfo above took the error away from the thread, so a second failure sets it again and
  // gives Join something to clear.
  obj->Fail(E_FAIL);

  BSTR out = nullptr;
  // A null BSTR is a valid empty string, so Join succeeds and out has to be freed.
  EXPECT_EQ(obj->Join(nullptr, 1, &out), S_OK);  // a successful boundary clears it
  SysFreeString(out);
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);
}

TEST(Dispatch, AnObjectArgumentMayArriveByReference) {
  auto sample = Sample::Make();
  auto holder = Holder::Make();
  IDispatch* object = sample.Get();
  Variant byref;
  byref.Raw().vt = VT_BYREF | VT_DISPATCH;
  // The variant holds only the address of the local pointer, so setting object to null further
  // down changes what the same argument passes.
  byref.Raw().ppdispVal = &object;
  Variant r = com::CallMethodV(holder.Get(), u"Bumped", &byref, 1);
  ASSERT_EQ(r.Type(), VT_I4);
  EXPECT_EQ(r.Raw().lVal, 42);
  EXPECT_EQ(com::ObjectAs<ISample>(byref.Raw()).Get(), static_cast<ISample*>(sample.Get()));

  // Nothing by reference is a null object; a number is no object at all.
  object = nullptr;
  EXPECT_EQ(com::CallMethodV(holder.Get(), u"Bumped", &byref, 1).Raw().lVal, -1);
  try {
    com::CallMethod(holder.Get(), u"Bumped", LONG{1});
    ADD_FAILURE() << "a number was taken for an object";
  } catch (const ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_TYPEMISMATCH);
  }
}

// A deferred fill-in callback: the callee leaves the strings out of the EXCEPINFO, and the reader
// calls this to obtain them.
HRESULT STDMETHODCALLTYPE FillInLater(EXCEPINFO* excep) {
  excep->wCode = 5;
  excep->bstrDescription = com::AllocBstr(u"filled in later");
  excep->bstrSource = com::AllocBstr(u"Late");
  return S_OK;
}

TEST(Dispatch, TheCalleesExceptionIsReadAfterItsDeferredFillIn) {
  EXCEPINFO excep{};
  excep.pfnDeferredFillIn = &FillInLater;
  com::CalleeException raised = com::TakeExcepInfo(excep);
  EXPECT_EQ(raised.code, CTL_E_ILLEGALFUNCTIONCALL);  // wCode 5 without an scode
  EXPECT_EQ(raised.description, u"filled in later");
  EXPECT_EQ(raised.source, u"Late");
  // TakeExcepInfo empties the structure as it reads it, so the strings are not freed twice and the
  // callback is not run again.
  EXPECT_EQ(excep.bstrDescription, nullptr);
  EXPECT_EQ(excep.pfnDeferredFillIn, nullptr);

  // scode wins over wCode; with neither, the call's own DISP_E_EXCEPTION stands.
  excep.scode = E_FAIL;
  excep.wCode = 5;
  EXPECT_EQ(com::TakeExcepInfo(excep).code, E_FAIL);
  // The call above already took both codes out of excep, so this second one finds neither and
  // falls back to DISP_E_EXCEPTION.
  EXPECT_EQ(com::TakeExcepInfo(excep).code, DISP_E_EXCEPTION);
}

}  // namespace

namespace {

// An interface described with the builder's short forms: every name written once.
struct INamed : IDispatch {
  static constexpr IID kIid{0x5a3f1c20, 0x1111, 0x4a2b, {1, 2, 3, 4, 5, 6, 7, 10}};
  static constexpr std::u16string_view kName = u"INamed";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Find(BSTR key, LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(LONG index, LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
};

TEST(InterfaceBuilderTest, ShortFormsTakeNamesFromTheTypesAndRunDispatchIdsOn) {
  // Find and Count take 0x60030000 and 0x60030001. Item is given DISPID_VALUE (0), which also
  // restarts the numbering, so Reset gets 1 and not 0x60030002. The property's name is get_Count
  // without its prefix.
  com::InterfaceDesc desc = com::InterfaceBuilder<INamed>()
                                .DispIdsFrom(0x60030000)
                                .Method<&INamed::Find, com::kRetval>({u"sKey"})
                                .Property<&INamed::get_Count>()
                                .Method<&INamed::Item, com::kRetval>(DISPID_VALUE, {u"Index"})
                                .Method<&INamed::Reset>()
                                .Build();
  EXPECT_EQ(desc.name, u"INamed");
  EXPECT_EQ(desc.base_name, u"IDispatch");
  struct Expected {
    std::u16string_view name;
    DISPID dispid;
    WORD kind;
  };
  const Expected expected[] = {{u"Find", 0x60030000, DISPATCH_METHOD},
                               {u"Count", 0x60030001, DISPATCH_PROPERTYGET},
                               {u"Item", DISPID_VALUE, DISPATCH_METHOD},
                               {u"Reset", DISPID_VALUE + 1, DISPATCH_METHOD}};
  // A fatal check, because the loop indexes expected by the size of methods.
  ASSERT_EQ(desc.methods.size(), std::size(expected));
  for (std::size_t i = 0; i < desc.methods.size(); ++i) {
    EXPECT_EQ(desc.methods[i].name, expected[i].name) << i;
    EXPECT_EQ(desc.methods[i].dispid, expected[i].dispid) << i;
    EXPECT_EQ(desc.methods[i].kind, expected[i].kind) << i;
  }
}

TEST(InterfaceBuilderTest, AMemberWithoutADispatchIdToRunOnFromIsRefused) {
  // There is neither a DispIdsFrom nor an explicit id here, so the Method call itself throws
  // before Build is reached.
  EXPECT_THROW(com::InterfaceBuilder<INamed>().Method<&INamed::Reset>(), ComError);
}

}  // namespace

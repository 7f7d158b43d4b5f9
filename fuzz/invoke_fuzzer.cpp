// Late binding on arbitrary argument arrays: DispInvoke over a described interface whose
// members take every parameter kind the platform converts (text, integers, doubles, VARIANTs by
// value and by reference, scalars and text by reference, objects by value and by reference,
// optional arguments) and return every result kind. The members touch what they are given, so
// a wrong conversion shows up as a sanitizer report rather than passing silently.
#include "fuzz/fuzzed_call.h"
#include "platform/com/activation.h"

namespace {

struct ITarget : IDispatch {
  static constexpr IID kIid{
      0x3c9b2e71, 0x5d4a, 0x4e08, {0x8f, 0x12, 0x6b, 0x0c, 0x2d, 0x3e, 0x4f, 0x50}};
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Scalars(BSTR a, LONG b, SHORT c, double d, BSTR* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE References(LONG* a, BSTR* b, VARIANT* c, IDispatch** d) = 0;
  virtual HRESULT STDMETHODCALLTYPE Values(VARIANT a, VARIANT b, VARIANT c, VARIANT* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Objects(IDispatch* a, IUnknown* b, IDispatch** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Answer(LONG a, VARIANT_BOOL* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Half(double a, double* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Raise(LONG code, BSTR text) = 0;
  virtual HRESULT STDMETHODCALLTYPE Count(LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Nothing() = 0;
};

}  // namespace

template <>
const com::InterfaceDesc& com::Describe<ITarget>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<ITarget>(u"ITarget")
          .Method<&ITarget::Scalars, kRetval>(u"Scalars", 1, {u"a", u"b", u"c", u"d"})
          .Method<&ITarget::References>(u"References", 2, {u"a", u"b", u"c", u"d"})
          .Method<&ITarget::Values, kRetval>(u"Values", 3, {u"a", Optional(u"b"), Optional(u"c")})
          .Method<&ITarget::Objects, kRetval>(u"Objects", 4, {u"a", u"b"})
          .Method<&ITarget::Answer, kRetval>(u"Answer", 5, {u"a"})
          .Method<&ITarget::Half, kRetval>(u"Half", 6, {u"a"})
          .Method<&ITarget::Raise>(u"Raise", 7, {u"code", u"text"})
          .Property<&ITarget::Count>(u"Count", DISPID_VALUE)
          .Method<&ITarget::Nothing>(u"Nothing", 9)
          .Build();
  return desc;
}

namespace {

// Reads all of a VARIANT as the component would: as text and as a number.
void Touch(const VARIANT& v) {
  try {
    (void)com::ToText(v);
    (void)com::ToLong(v);
  } catch (const com::ComError&) {
  }
}

class Target final : public com::Dispatch<Target, ITarget> {
 public:
  HRESULT STDMETHODCALLTYPE Scalars(BSTR a, LONG b, SHORT c, double d, BSTR* result) override {
    return com::Boundary([&] {
      std::u16string s(com::View(a));
      s += com::FormatNumber(static_cast<double>(b) + c + d);
      *result = com::AllocBstr(s);
    });
  }
  HRESULT STDMETHODCALLTYPE References(LONG* a, BSTR* b, VARIANT* c, IDispatch** d) override {
    return com::Boundary([&] {
      *a = static_cast<LONG>(static_cast<ULONG>(*a) + 1u);
      std::u16string text(com::View(*b));
      SysFreeString(*b);
      *b = com::AllocBstr(text + u"!");
      Touch(*c);
      VariantClear(c);
      com::Variant(text).Detach(c);
      if (*d) (*d)->Release();
      *d = this;
      AddRef();
    });
  }
  HRESULT STDMETHODCALLTYPE Values(VARIANT a, VARIANT b, VARIANT c, VARIANT* result) override {
    return com::Boundary([&] {
      Touch(a);
      Touch(b);
      Touch(c);
      com::Check(VariantCopyInd(result, &a));
    });
  }
  HRESULT STDMETHODCALLTYPE Objects(IDispatch* a, IUnknown* b, IDispatch** result) override {
    if (b) {
      com::ComPtr<IDispatch> again;
      b->QueryInterface(IID_IDispatch, again.put_void());
    }
    *result = a;
    if (a) a->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Answer(LONG a, VARIANT_BOOL* result) override {
    *result = a % 2 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Half(double a, double* result) override {
    *result = a / 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Raise(LONG code, BSTR text) override {
    return com::Boundary([&] { com::Throw(code, com::View(text)); });
  }
  HRESULT STDMETHODCALLTYPE Count(LONG* result) override {
    *result = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Nothing() override { return S_OK; }
};

void ConfigureProbe(fuzz::Reader& in, fuzz::Probe& probe) {
  using A = fuzz::Probe::Answer;
  constexpr A kAnswers[] = {A::Number, A::Text, A::Null, A::Itself, A::Fails, A::Nothing};
  A answer = kAnswers[in.Pick(6)];
  LONG number = in.Raw<LONG>();
  probe.Set(answer, number, in.Text(16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<fuzz::MethodChoice> kMethods = fuzz::MethodsOf(com::Describe<ITarget>());
  com::Apartment apartment;
  fuzz::Reader in(data, size);
  com::ComPtr<fuzz::Probe> probe = fuzz::Probe::Make();
  ConfigureProbe(in, *probe);
  com::ComPtr<Target> target = Target::Make();
  // A few calls in a row on one object, as a client makes them.
  for (int call = 0; call < 4 && !in.Empty(); ++call) {
    fuzz::FuzzedCall fuzzed(in, kMethods, probe.Get());
    fuzzed.InvokeOn(target.Get());
  }
  fuzz::Require(fuzz::ReferencesOf(target.Get()) == 1, "a call left references on the object");
  return 0;
}

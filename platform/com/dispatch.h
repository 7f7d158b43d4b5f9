// Late binding. One description of each interface (`com::InterfaceDesc`: its IID, its methods
// in vtable order with name, dispatch id, parameters and result) drives its IDispatch (names
// to ids, Invoke), its type information and its registration; nothing about an interface is
// written twice. The parameter types of a method are read off its member-function pointer:
//
//   template <> const com::InterfaceDesc& com::Describe<IThing>() {
//     static const InterfaceDesc desc = InterfaceBuilder<IThing>()  // named as IThing::kName
//         .DispIdsFrom(0x60030000)
//         .Method<&IThing::Find, kRetval>({u"sKey", Optional(u"vDefault")})  // "Find", 0x60030000
//         .Build();
//     return desc;
//   }
//
// `com::Dispatch<Derived, IThing>` then implements IDispatch for an object of IThing, and
// `com::CallMethod(object, u"Find", args...)` calls any IDispatch by name from C++.
//
// Thread safety: descriptions are immutable once built; Invoke enters the object only from its
// own apartment.
#pragma once

#include <array>
#include <initializer_list>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/automation.h"
#include "platform/com/error.h"

namespace com {

// Type flags of the real platform's type libraries.
constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FHIDDEN = 0x10;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FNONEXTENSIBLE = 0x80;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD kDualInterfaceFlags =
    TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;

enum class ParamDir : std::uint8_t { In, InOut, Retval };

struct ParamDesc {
  std::u16string_view name;
  VARTYPE vt;  // VT_BYREF set for by-reference parameters
  ParamDir dir;
  bool optional;                  // may be left out; a scalar one then has default_value
  std::u16string_view type_name;  // the interface name for object parameters, else empty
  bool has_default = false;
  LONG default_value = 0;  // what an omitted scalar parameter receives
};

struct MethodDesc;
// Converts the arguments, calls the member through the vtable of `iface`, stores the result.
// `method_failed` tells a failure of the member itself from a failure to convert arguments.
using InvokeFn = HRESULT (*)(void* iface, const MethodDesc& method, DISPPARAMS* params,
                             VARIANT* result, UINT* arg_err, bool* method_failed);

struct MethodDesc {
  std::u16string_view name;
  DISPID dispid;
  WORD kind;  // DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT or ..._PROPERTYPUTREF
  std::vector<ParamDesc> params;  // in declaration order, without the result
  ParamDesc result;               // vt VT_EMPTY when the member has none
  InvokeFn invoke;
  // Declared by the interface: the member changes nothing, it only reads or checks what it is
  // given. Clients that decide who may call what read it from the description that the type
  // information hands out (GetInterfaceDesc): the network host lets its readers call these
  // members alone, and runs on this platform only, so the Windows build's type libraries do not
  // carry it.
  bool reads_only = false;
  std::size_t RequiredCount() const;
};

struct InterfaceDesc {
  std::u16string_view name;
  IID iid;
  WORD flags;
  std::u16string_view base_name;
  std::vector<MethodDesc> methods;  // vtable order

  // Case-insensitive; null when absent.
  const MethodDesc* FindByName(std::u16string_view name) const;
  // The first member with that id (a property's getter before its setter).
  const MethodDesc* FindById(DISPID id) const;
  // The member an Invoke with `flags` reaches: the setter of a property for a put (for a
  // put by reference its "putref" setter, else its other one), else the method or getter.
  const MethodDesc* FindForInvoke(DISPID id, WORD flags) const;
};

// The description of interface I; specialised once for each interface.
template <class I>
const InterfaceDesc& Describe();

// A parameter name, optionally marked optional: a VARIANT parameter then receives the
// missing-argument marker, a scalar one its default value.
struct ParamName {
  ParamName(const char16_t* n) : name(n) {}
  ParamName(std::u16string_view n, bool opt) : name(n), optional(opt) {}
  std::u16string_view name;
  bool optional = false;
  bool has_default = false;
  LONG default_value = 0;
};
inline ParamName Optional(std::u16string_view name) {
  return {name, true};
}
inline ParamName Default(std::u16string_view name, LONG value) {
  ParamName p(name, true);
  p.has_default = true;
  p.default_value = value;
  return p;
}

// Whether a member's last parameter is its result (out, retval).
inline constexpr bool kRetval = true;
inline constexpr bool kNoRetval = false;

// The shared halves of IDispatch, over a description.
HRESULT DispGetIDsOfNames(const InterfaceDesc& desc, LPOLESTR* names, UINT count, DISPID* ids);
HRESULT DispInvoke(const InterfaceDesc& desc, void* iface, DISPID id, REFIID riid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_err);
// Type information over a description: names, dispatch ids and parameters; no help strings.
// On Windows the one in the type library embedded in the module that holds the description,
// null when that module has none.
ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& desc);

// Caller side of a failed late-bound call: the component language's runtime error for a
// dispatch failure (438 for an unknown member, 450 for a wrong argument count, 13 for a type
// mismatch, 449 for a missing argument, 6 for an overflow); any other code is returned as it is.
HRESULT BindingError(HRESULT hr);

// What a callee raised through EXCEPINFO when its Invoke returned DISP_E_EXCEPTION.
struct CalleeException {
  HRESULT code;
  std::u16string description;  // empty when the callee gave none
  std::u16string source;
};
// Reads the exception out of `excep` after running its deferred fill-in: the code is scode,
// else the runtime error numbered wCode, else DISP_E_EXCEPTION itself. The EXCEPINFO's texts
// are freed and it is left cleared.
CalleeException TakeExcepInfo(EXCEPINFO& excep);

namespace detail {

template <class T>
constexpr bool kIsInterface = std::is_base_of_v<IUnknown, T>;

template <class T>
constexpr std::u16string_view InterfaceName() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else if constexpr (std::is_same_v<T, IDispatch>) {
    return u"IDispatch";
  } else {
    return u"IUnknown";
  }
}
template <class T>
constexpr VARTYPE ObjectVt() {
  return std::is_base_of_v<IDispatch, T> ? VT_DISPATCH : VT_UNKNOWN;
}

// Where argument k of a call comes from: rgvarg in reverse order, or the missing marker when
// an optional trailing argument was left out.
VARIANT* ArgSource(DISPPARAMS* params, std::size_t k);
// The object a VARIANT holds (through BYREF): its IDispatch or IUnknown, by value or by
// reference, with Empty and Nothing as null; false for anything that is not an object.
bool ObjectOf(const VARIANT& v, IUnknown*& object);
// Coerces a by-value argument into `vt`, following BYREF. DISP_E_TYPEMISMATCH and friends.
HRESULT CoerceArg(const VARIANT& src, VARTYPE vt, Variant& out);
bool IsMissing(const VARIANT& v);

// One by-value or by-reference argument of C++ type A, converted from a VARIANT.
template <class A>
struct Arg;

template <class Scalar, VARTYPE VT, auto Member>
struct ScalarArg {
  static constexpr VARTYPE vt = VT;
  static constexpr ParamDir dir = ParamDir::In;
  Scalar value{};
  HRESULT Load(const VARIANT& src) {
    const VARIANT& v = Deref(src);
    if (v.vt == VT) {
      value = v.*Member;
      return S_OK;
    }
    Variant tmp;
    HRESULT hr = CoerceArg(v, VT, tmp);
    if (SUCCEEDED(hr)) value = tmp.Raw().*Member;
    return hr;
  }
  Scalar Get() { return value; }
};
template <>
struct Arg<LONG> : ScalarArg<LONG, VT_I4, &VARIANT::lVal> {};
template <>
struct Arg<SHORT> : ScalarArg<SHORT, VT_I2, &VARIANT::iVal> {};
template <>
struct Arg<double> : ScalarArg<double, VT_R8, &VARIANT::dblVal> {};
template <>
struct Arg<BYTE> : ScalarArg<BYTE, VT_UI1, &VARIANT::bVal> {};

template <>
struct Arg<BSTR> {
  static constexpr VARTYPE vt = VT_BSTR;
  static constexpr ParamDir dir = ParamDir::In;
  BSTR value = nullptr;  // borrowed from the caller, or from `converted`
  Variant converted;
  HRESULT Load(const VARIANT& src) {
    const VARIANT& v = Deref(src);
    if (v.vt == VT_BSTR) {
      value = v.bstrVal;
      return S_OK;
    }
    HRESULT hr = CoerceArg(v, VT_BSTR, converted);
    if (SUCCEEDED(hr)) value = converted.Raw().bstrVal;
    return hr;
  }
  BSTR Get() { return value; }
};

// A VARIANT by value: the callee sees the caller's value (through BYREF), unowned.
template <>
struct Arg<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static constexpr ParamDir dir = ParamDir::In;
  VARIANT value;
  HRESULT Load(const VARIANT& src) {
    const VARIANT& v = Deref(src);
    value = v.vt == (VT_BYREF | VT_VARIANT) ? *v.pvarVal : v;
    return S_OK;
  }
  VARIANT Get() { return value; }
};

// A VARIANT by reference: writes reach the caller's variable.
template <>
struct Arg<VARIANT*> {
  static constexpr VARTYPE vt = VT_VARIANT | VT_BYREF;
  static constexpr ParamDir dir = ParamDir::InOut;
  VARIANT* value = nullptr;
  HRESULT Load(VARIANT& src) {
    value = src.vt == (VT_BYREF | VT_VARIANT) ? src.pvarVal : &src;
    return S_OK;
  }
  VARIANT* Get() { return value; }
};

// By-reference parameters. Passed BYREF with the parameter's own type, the member works on the
// caller's variable itself. Passed in another by-reference form (a variant, as script engines
// pass their variables, or a variable of another type), the member works on a copy coerced
// in, and WriteBack stores the copy's final value into the caller's variable after the call,
// coerced to that variable's type (a variant takes the parameter's type). Passed by value, the
// member works on a copy that nobody sees again, as the caller asked.
//
// Where the copy was taken from: the caller's by-reference argument, or null.
struct WriteBackTarget {
  VARIANT* caller = nullptr;
  // Takes `from` (by reference in another form than `vt`) as the place to write back to.
  void Remember(VARIANT& from, VARTYPE vt) {
    if ((from.vt & VT_BYREF) && from.vt != (vt | VT_BYREF)) caller = &from;
  }
};
// Stores `value` into the variable that the by-reference argument `caller` points at, coerced
// to its type. Fails as VariantChangeType does, the variable unchanged.
HRESULT WriteBackInto(VARIANT& caller, const VARIANT& value);

template <class Scalar, VARTYPE VT, auto Member>
struct ScalarRefArg {
  static constexpr VARTYPE vt = VT | VT_BYREF;
  static constexpr ParamDir dir = ParamDir::InOut;
  Scalar local{};
  Scalar* value = nullptr;
  WriteBackTarget target;
  HRESULT Load(VARIANT& src) {
    if (src.vt == (VT | VT_BYREF)) {
      value = reinterpret_cast<Scalar*>(src.byref);
      return S_OK;
    }
    ScalarArg<Scalar, VT, Member> byval;
    HRESULT hr = byval.Load(src);
    local = byval.value;
    value = &local;
    target.Remember(src, VT);
    return hr;
  }
  Scalar* Get() { return value; }
  HRESULT WriteBack() {
    if (!target.caller) return S_OK;
    VARIANT v;
    v.vt = VT;
    v.*Member = local;
    return WriteBackInto(*target.caller, v);
  }
};
template <>
struct Arg<LONG*> : ScalarRefArg<LONG, VT_I4, &VARIANT::lVal> {};

template <>
struct Arg<BSTR*> {
  static constexpr VARTYPE vt = VT_BSTR | VT_BYREF;
  static constexpr ParamDir dir = ParamDir::InOut;
  Variant local;
  BSTR* value = nullptr;
  WriteBackTarget target;
  HRESULT Load(VARIANT& src) {
    if (src.vt == (VT_BSTR | VT_BYREF)) {
      value = src.pbstrVal;
      return S_OK;
    }
    HRESULT hr = CoerceArg(src, VT_BSTR, local);
    value = &local.Raw().bstrVal;
    target.Remember(src, VT_BSTR);
    return hr;
  }
  BSTR* Get() { return value; }
  HRESULT WriteBack() { return target.caller ? WriteBackInto(*target.caller, local.Raw()) : S_OK; }
};

// An object by value: IDispatch or IUnknown (through BYREF), or Empty or Nothing as null;
// QueryInterface gives the parameter's interface.
template <class T>
requires kIsInterface<T>
struct Arg<T*> {
  static constexpr VARTYPE vt = ObjectVt<T>();
  static constexpr ParamDir dir = ParamDir::In;
  ComPtr<T> value;
  HRESULT Load(const VARIANT& src) {
    IUnknown* unk = nullptr;
    if (!ObjectOf(src, unk)) return DISP_E_TYPEMISMATCH;
    if (unk && FAILED(unk->QueryInterface(IidOf<T>(), value.put_void())))
      return DISP_E_TYPEMISMATCH;
    return S_OK;
  }
  T* Get() { return value.Get(); }
};

// An object by reference (IDispatch** only): the caller's object variable, or a copy written
// back as above.
template <>
struct Arg<IDispatch**> {
  static constexpr VARTYPE vt = VT_DISPATCH | VT_BYREF;
  static constexpr ParamDir dir = ParamDir::InOut;
  ComPtr<IDispatch> local;
  IDispatch** value = nullptr;
  WriteBackTarget target;
  HRESULT Load(VARIANT& src) {
    if (src.vt == (VT_DISPATCH | VT_BYREF)) {
      value = src.ppdispVal;
      return S_OK;
    }
    value = local.Address();
    IUnknown* unk = nullptr;
    if (!ObjectOf(src, unk)) return DISP_E_TYPEMISMATCH;
    if (unk && FAILED(unk->QueryInterface(IID_IDispatch, local.put_void())))
      return DISP_E_TYPEMISMATCH;
    target.Remember(src, VT_DISPATCH);
    return S_OK;
  }
  IDispatch** Get() { return value; }
  HRESULT WriteBack() {
    if (!target.caller) return S_OK;
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = local.Get();
    return WriteBackInto(*target.caller, v);
  }
};

// The result of a member, by its out-pointer type.
template <class A>
struct Ret;
template <class Scalar, VARTYPE VT, auto Member>
struct ScalarRet {
  static constexpr VARTYPE vt = VT;
  Scalar value{};
  Scalar* Ptr() { return &value; }
  void Store(VARIANT* out) {
    out->vt = VT;
    out->*Member = value;
  }
};
template <>
struct Ret<LONG*> : ScalarRet<LONG, VT_I4, &VARIANT::lVal> {};
template <>
struct Ret<VARIANT_BOOL*> : ScalarRet<VARIANT_BOOL, VT_BOOL, &VARIANT::boolVal> {};
template <>
struct Ret<double*> : ScalarRet<double, VT_R8, &VARIANT::dblVal> {};
template <>
struct Ret<BYTE*> : ScalarRet<BYTE, VT_UI1, &VARIANT::bVal> {};
template <>
struct Ret<BSTR*> {
  static constexpr VARTYPE vt = VT_BSTR;
  Bstr value;
  BSTR* Ptr() { return value.put(); }
  void Store(VARIANT* out) {
    out->vt = VT_BSTR;
    out->bstrVal = value.Detach();
  }
};
template <>
struct Ret<VARIANT*> {
  static constexpr VARTYPE vt = VT_VARIANT;
  Variant value;
  VARIANT* Ptr() { return value.put(); }
  void Store(VARIANT* out) { value.Detach(out); }
};
template <class T>
requires kIsInterface<T>
struct Ret<T**> {
  static constexpr VARTYPE vt = ObjectVt<T>();
  ComPtr<T> value;
  T** Ptr() { return value.put(); }
  void Store(VARIANT* out) {
    out->vt = vt;
    if constexpr (vt == VT_DISPATCH)
      out->pdispVal = value.Detach();
    else
      out->punkVal = value.Detach();
  }
};

template <class T>
struct TypeNameOf {
  static constexpr std::u16string_view value{};
};
template <class T>
requires kIsInterface<T>
struct TypeNameOf<T*> {
  static constexpr std::u16string_view value = InterfaceName<T>();
};
template <class T>
requires kIsInterface<T>
struct TypeNameOf<T**> {
  static constexpr std::u16string_view value = InterfaceName<T>();
};

template <auto M>
struct MemberTraits;
template <class I, class... A, HRESULT (STDMETHODCALLTYPE I::*M)(A...)>
struct MemberTraits<M> {
  using Iface = I;
  using Args = std::tuple<A...>;
  static constexpr std::size_t kCount = sizeof...(A);
};

template <auto M, bool HasResult, std::size_t... K>
HRESULT InvokeMember(void* iface, const MethodDesc& method, DISPPARAMS* params, VARIANT* result,
                     UINT* arg_err, bool* method_failed, std::index_sequence<K...>) {
  using Traits = MemberTraits<M>;
  using Args = typename Traits::Args;
  std::tuple<Arg<std::tuple_element_t<K, Args>>...> args;
  HRESULT hr = S_OK;
  std::size_t at = 0;
  [[maybe_unused]] auto load = [&](auto& arg, std::size_t k) {  // unused without parameters
    if (FAILED(hr)) return;
    VARIANT* src = ArgSource(params, k);
    const ParamDesc& param = method.params[k];
    if (IsMissing(*src) && !param.optional) {
      hr = DISP_E_PARAMNOTOPTIONAL;
    } else if (IsMissing(*src) && param.has_default) {
      VARIANT fallback;
      fallback.vt = VT_I4;
      fallback.lVal = param.default_value;
      hr = arg.Load(fallback);
    } else {
      hr = arg.Load(*src);
    }
    at = k;
  };
  (load(std::get<K>(args), K), ...);
  if (FAILED(hr)) {
    if (arg_err && at < params->cArgs) *arg_err = static_cast<UINT>(params->cArgs - 1 - at);
    return hr;
  }
  auto* self = static_cast<typename Traits::Iface*>(iface);
  // By-reference copies go back to the caller's variables whether the member succeeded or not,
  // as its writes through a variable of its own type would have. A copy that does not fit the
  // caller's variable fails a call that succeeded, at that argument.
  HRESULT back = S_OK;
  [[maybe_unused]] auto write_back = [&](auto& arg, std::size_t k) {
    if constexpr (requires { arg.WriteBack(); }) {
      if (SUCCEEDED(back) && FAILED(back = arg.WriteBack())) at = k;
    }
  };
  auto settle = [&] {
    *method_failed = FAILED(hr);
    (write_back(std::get<K>(args), K), ...);
    if (SUCCEEDED(hr) && FAILED(back)) {
      if (arg_err) *arg_err = static_cast<UINT>(params->cArgs - 1 - at);
      hr = back;
    }
  };
  if constexpr (HasResult) {
    Ret<std::tuple_element_t<Traits::kCount - 1, Args>> ret;
    hr = (self->*M)(std::get<K>(args).Get()..., ret.Ptr());
    settle();
    if (SUCCEEDED(hr) && result) ret.Store(result);
  } else {
    hr = (self->*M)(std::get<K>(args).Get()...);
    settle();
  }
  return hr;
}

template <auto M, bool HasResult>
HRESULT InvokeThunk(void* iface, const MethodDesc& method, DISPPARAMS* params, VARIANT* result,
                    UINT* arg_err, bool* method_failed) {
  constexpr std::size_t kIn = MemberTraits<M>::kCount - (HasResult ? 1 : 0);
  return InvokeMember<M, HasResult>(iface, method, params, result, arg_err, method_failed,
                                    std::make_index_sequence<kIn>{});
}

template <class ArgsTuple, std::size_t... K>
std::vector<ParamDesc> ParamsOf(std::initializer_list<ParamName> names, std::index_sequence<K...>) {
  const ParamName* n = names.begin();
  return {ParamDesc{n[K].name, Arg<std::tuple_element_t<K, ArgsTuple>>::vt,
                    Arg<std::tuple_element_t<K, ArgsTuple>>::dir, n[K].optional,
                    TypeNameOf<std::tuple_element_t<K, ArgsTuple>>::value, n[K].has_default,
                    n[K].default_value}...};
}

// The compiler's own text of this function's signature, which names the member M.
template <auto M>
constexpr std::string_view MemberSignature() {
  return __PRETTY_FUNCTION__;
}

// The name of member M as written in its interface ("&IThing::Find" gives "Find"), read off
// the signature text, which writes "M = &IThing::Find" followed by ";" or "]".
template <auto M>
constexpr std::string_view MemberNameAscii() {
  std::string_view text = MemberSignature<M>();
  text = text.substr(text.find("M = ") + 4);
  text = text.substr(0, text.find_first_of(";]"));
  return text.substr(text.rfind("::") + 2);
}

// The same as UTF-16 text with static storage, as descriptions keep views.
template <auto M>
struct MemberName {
  static constexpr std::size_t kSize = MemberNameAscii<M>().size();
  static constexpr std::array<char16_t, kSize> kText = [] {
    std::array<char16_t, kSize> text{};
    for (std::size_t i = 0; i < kSize; ++i) text[i] = MemberNameAscii<M>()[i];
    return text;
  }();
  static constexpr std::u16string_view value{kText.data(), kSize};
};

// A property's name: its member's, without the "get_", "put_" or "putref_" of its accessors.
template <auto M>
constexpr std::u16string_view PropertyName() {
  std::u16string_view name = MemberName<M>::value;
  for (std::u16string_view prefix : {u"get_", u"put_", u"putref_"})
    if (name.starts_with(prefix)) return name.substr(prefix.size());
  return name;
}

}  // namespace detail

// Builds the description of interface I member by member, in vtable order.
//
// The short forms take each name from where it is already written: the interface's from
// I::kName, its base's from I::Base, a method's from its member, a property's from its getter
// (without "get_"); dispatch identifiers run on from DispIdsFrom, or from the last one given.
template <class I>
class InterfaceBuilder {
 public:
  explicit InterfaceBuilder(std::u16string_view name, WORD flags = kDualInterfaceFlags,
                            std::u16string_view base_name = u"IDispatch") {
    desc_.name = name;
    desc_.iid = IidOf<I>();
    desc_.flags = flags;
    desc_.base_name = base_name;
  }
  // Named as I::kName, based on I::Base.
  explicit InterfaceBuilder(WORD flags = kDualInterfaceFlags)
      : InterfaceBuilder(I::kName, flags, detail::InterfaceName<typename I::Base>()) {}

  // The dispatch identifier of the next member; each member then takes the one after.
  InterfaceBuilder& DispIdsFrom(DISPID first) {
    next_dispid_ = first;
    return *this;
  }

  // A method named as its member, with the next dispatch identifier or with `dispid`.
  template <auto M, bool HasResult = kNoRetval>
  InterfaceBuilder& Method(std::initializer_list<ParamName> names = {}) {
    return Method<M, HasResult>(NextDispId(), names);
  }
  template <auto M, bool HasResult = kNoRetval>
  InterfaceBuilder& Method(DISPID dispid, std::initializer_list<ParamName> names = {}) {
    return Method<M, HasResult>(detail::MemberName<M>::value, dispid, names);
  }
  // A read-only property named as its getter, likewise.
  template <auto M>
  InterfaceBuilder& Property(std::initializer_list<ParamName> names = {}) {
    return Property<M>(NextDispId(), names);
  }
  template <auto M>
  InterfaceBuilder& Property(DISPID dispid, std::initializer_list<ParamName> names = {}) {
    return Property<M>(detail::PropertyName<M>(), dispid, names);
  }

  // A method (or, with kind DISPATCH_PROPERTYGET, a read-only property). `names` names every
  // parameter but the result; the count must match the member's signature.
  template <auto M, bool HasResult = kNoRetval>
  InterfaceBuilder& Method(std::u16string_view name, DISPID dispid,
                           std::initializer_list<ParamName> names = {},
                           WORD kind = DISPATCH_METHOD) {
    using Traits = detail::MemberTraits<M>;
    static_assert(std::is_same_v<typename Traits::Iface, I> ||
                  std::is_base_of_v<typename Traits::Iface, I>);
    constexpr std::size_t kIn = Traits::kCount - (HasResult ? 1 : 0);
    if (names.size() != kIn) throw ComError(E_INVALIDARG, u"parameter names do not match");
    MethodDesc m;
    m.name = name;
    m.dispid = dispid;
    m.kind = kind;
    m.params = detail::ParamsOf<typename Traits::Args>(names, std::make_index_sequence<kIn>{});
    m.result = ParamDesc{u"retval", VT_EMPTY, ParamDir::Retval, false, {}};
    if constexpr (HasResult) {
      using R = std::tuple_element_t<Traits::kCount - 1, typename Traits::Args>;
      m.result.vt = detail::Ret<R>::vt;
      m.result.type_name = detail::TypeNameOf<R>::value;
    }
    m.invoke = &detail::InvokeThunk<M, HasResult>;
    desc_.methods.push_back(std::move(m));
    next_dispid_ = dispid + 1;
    return *this;
  }
  template <auto M>
  InterfaceBuilder& Property(std::u16string_view name, DISPID dispid,
                             std::initializer_list<ParamName> names = {}) {
    return Method<M, kRetval>(name, dispid, names, DISPATCH_PROPERTYGET);
  }
  // A property's setter, named as its member (without "put_" or "putref_"): the dispatch
  // identifier of the getter described before it, else the next one. `names` names the
  // parameters before the value, which is the last and which a put passes as DISPID_PROPERTYPUT.
  template <auto M>
  InterfaceBuilder& PropertyPut(std::initializer_list<ParamName> names = {u"value"}) {
    const std::u16string_view name = detail::PropertyName<M>();
    DISPID dispid = DISPID_UNKNOWN;
    for (const MethodDesc& m : desc_.methods)
      if (m.kind == DISPATCH_PROPERTYGET && m.name == name) dispid = m.dispid;
    if (dispid == DISPID_UNKNOWN) dispid = NextDispId();
    const DISPID next = next_dispid_;
    // An object property's "putref_" setter is the one `Set x.name = object` reaches.
    const WORD kind = detail::MemberName<M>::value.starts_with(u"putref_") ? DISPATCH_PROPERTYPUTREF
                                                                           : DISPATCH_PROPERTYPUT;
    Method<M, kNoRetval>(name, dispid, names, kind);
    if (next != DISPID_UNKNOWN && next > dispid) next_dispid_ = next;
    return *this;
  }

  // Declares the member described last as one that only reads (MethodDesc::reads_only).
  InterfaceBuilder& ReadsOnly() {
    if (desc_.methods.empty()) throw ComError(E_INVALIDARG, u"no member to declare reads-only");
    desc_.methods.back().reads_only = true;
    return *this;
  }

  InterfaceDesc Build() { return std::move(desc_); }

 private:
  DISPID NextDispId() const {
    if (next_dispid_ == DISPID_UNKNOWN)
      throw ComError(E_INVALIDARG, u"no dispatch identifier to run on from (DispIdsFrom)");
    return next_dispid_;
  }

  InterfaceDesc desc_;
  DISPID next_dispid_ = DISPID_UNKNOWN;
};

// IDispatch for an object implementing dual interface I (and `Others...`), from Describe<I>().
// Invoke refuses calls from a foreign apartment with RPC_E_WRONG_THREAD.
template <class Derived, class I, class... Others>
class Dispatch : public Object<Derived, I, Others...> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    *info = MakeTypeInfo(Describe<I>()).Detach();
    return *info ? S_OK : TYPE_E_LIBNOTREGISTERED;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    return DispGetIDsOfNames(Describe<I>(), names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
    if (this->Apartment() != CurrentApartment()) return RPC_E_WRONG_THREAD;
    return DispInvoke(Describe<I>(), static_cast<I*>(this), id, riid, flags, params, result, excep,
                      arg_err);
  }
};

// Caller side: converts the C++ arguments to VARIANTs, calls `name` late-bound with
// DISPATCH_METHOD | DISPATCH_PROPERTYGET and returns the result. Failures throw ComError: the
// callee's own number and description for an exception it raised; for a failed binding the
// language's runtime errors (object not set 91 for a null object, 438 for an unknown member,
// 450 for a wrong argument count, 13 for a type mismatch, 449 for a missing argument).
Variant CallMethodV(IDispatch* object, std::u16string_view name, Variant* args_in_order,
                    std::size_t count);

// Caller side of a property put (`object.name = value`), with the same failures.
void PutProperty(IDispatch* object, std::u16string_view name, const Variant& value);

template <class... A>
Variant CallMethod(IDispatch* object, std::u16string_view name, A&&... args) {
  if constexpr (sizeof...(A) == 0) {
    return CallMethodV(object, name, nullptr, 0);
  } else {
    std::array<Variant, sizeof...(A)> values{Variant(std::forward<A>(args))...};
    return CallMethodV(object, name, values.data(), values.size());
  }
}

// The object held in a VARIANT (through BYREF) as interface T, QueryInterface'd: Nothing and
// Empty give null; anything else, or an object without T, throws type mismatch (13).
template <class T>
ComPtr<T> ObjectAs(const VARIANT& v) {
  IUnknown* unk = nullptr;
  if (!detail::ObjectOf(v, unk)) Throw(CTL_E_TYPEMISMATCH);
  ComPtr<T> r;
  if (unk && FAILED(unk->QueryInterface(IidOf<T>(), r.put_void()))) Throw(CTL_E_TYPEMISMATCH);
  return r;
}

}  // namespace com

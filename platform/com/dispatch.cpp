#include "platform/com/dispatch.h"

#include <cstring>
#include <vector>

namespace com {
namespace {

std::u16string_view TerminatedView(LPCOLESTR s) {
  if (!s) return {};
  std::size_t n = 0;
  while (s[n]) ++n;
  return {Units(s), n};
}

BSTR AllocOrNull(std::u16string_view text) {
  return SysAllocStringLen(Ole(text.data()), static_cast<UINT>(text.size()));
}

// Moves the thread's error info (set by a failing member) into EXCEPINFO.
void FillExcepInfo(HRESULT hr, EXCEPINFO* excep) {
  std::memset(excep, 0, sizeof *excep);
  excep->scode = hr;
  ComPtr<IErrorInfo> info;
  Bstr description, source;
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    info->GetDescription(description.put());
    info->GetSource(source.put());
  }
  excep->bstrDescription =
      description.Length() ? description.Detach() : AllocOrNull(StandardText(hr));
  excep->bstrSource = source.Detach();
}

#ifndef _WIN32  // the real type information comes from the module's type library
class TypeInfo final : public Object<TypeInfo, ITypeInfo> {
 public:
  explicit TypeInfo(const InterfaceDesc& desc) : desc_(desc) {}

  HRESULT STDMETHODCALLTYPE GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    return DispGetIDsOfNames(desc_, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
    if (!names || !count) return E_POINTER;
    *count = 0;
    const MethodDesc* m = desc_.FindById(id);
    if (!m) return TYPE_E_ELEMENTNOTFOUND;
    std::vector<std::u16string_view> all{m->name};
    for (const ParamDesc& p : m->params) all.push_back(p.name);
    for (UINT i = 0; i < max && i < all.size(); ++i) {
      names[i] = AllocOrNull(all[i]);
      *count = i + 1;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc,
                                             DWORD* help_context, BSTR* help_file) override {
    std::u16string_view text;
    if (id == MEMBERID_NIL) {
      text = desc_.name;
    } else if (const MethodDesc* m = desc_.FindById(id)) {
      text = m->name;
    } else {
      return TYPE_E_ELEMENTNOTFOUND;
    }
    if (name) *name = AllocOrNull(text);
    if (doc) *doc = nullptr;
    if (help_context) *help_context = 0;
    if (help_file) *help_file = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInterfaceDesc(const InterfaceDesc** desc) override {
    if (!desc) return E_POINTER;
    *desc = &desc_;
    return S_OK;
  }

 private:
  static constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHr(0x8002802B);
  const InterfaceDesc& desc_;
};
#endif

// A call with named arguments, laid out as the positional call it stands for: each named
// argument moves to its parameter's place, the parameters nobody passed read as omitted. The
// copies are shallow (by-reference arguments still point at the caller's variables), and
// WriteBack returns them to the caller's slots after the call, since a member may change an
// argument in place (a VARIANT* or LONG* parameter passed a plain value), as it would in the
// caller's own array.
struct PlacedArgs {
  std::vector<VARIANTARG> reversed;  // rgvarg of the positional call
  std::vector<UINT> origin;          // for each entry of `reversed`, the caller's rgvarg index
  DISPPARAMS params{nullptr, nullptr, 0, 0};

  // Fails with DISP_E_PARAMNOTFOUND (the caller's index in *arg_err) for a name that is no
  // parameter of `m` or one that a positional or earlier named argument already gave, and with
  // DISP_E_PARAMNOTOPTIONAL for a required parameter left out.
  HRESULT Place(const MethodDesc& m, const DISPPARAMS& call, UINT* arg_err) {
    const std::size_t count = m.params.size();
    const UINT positional = call.cArgs - call.cNamedArgs;
    std::vector<UINT> source(count, kNotGiven);  // by parameter position
    for (UINT k = 0; k < positional; ++k) source[k] = call.cArgs - 1 - k;
    for (UINT i = 0; i < call.cNamedArgs; ++i) {
      DISPID id = call.rgdispidNamedArgs[i];
      if (id < 0 || static_cast<std::size_t>(id) >= count || source[id] != kNotGiven) {
        if (arg_err) *arg_err = i;
        return DISP_E_PARAMNOTFOUND;
      }
      source[id] = i;
    }
    // The call reaches as far as the last parameter given; omitted ones before it are marked.
    std::size_t used = count;
    while (used > 0 && source[used - 1] == kNotGiven) --used;
    for (std::size_t k = 0; k < count; ++k)
      if (source[k] == kNotGiven && !m.params[k].optional) return DISP_E_PARAMNOTOPTIONAL;
    reversed.resize(used);
    origin.resize(used);
    for (std::size_t k = 0; k < used; ++k) {
      VARIANTARG& slot = reversed[used - 1 - k];
      origin[used - 1 - k] = source[k];
      if (source[k] == kNotGiven) {
        VariantInit(&slot);
        slot.vt = VT_ERROR;
        slot.scode = DISP_E_PARAMNOTFOUND;
      } else {
        slot = call.rgvarg[source[k]];
      }
    }
    params = {used ? reversed.data() : nullptr, nullptr, static_cast<UINT>(used), 0};
    return S_OK;
  }
  // The caller's rgvarg index of the argument at `index` of the positional call.
  UINT Origin(UINT index) const { return index < origin.size() ? origin[index] : index; }

  void WriteBack(DISPPARAMS& call) const {
    for (std::size_t i = 0; i < reversed.size(); ++i)
      if (origin[i] != kNotGiven) call.rgvarg[origin[i]] = reversed[i];
  }

  static constexpr UINT kNotGiven = static_cast<UINT>(-1);
};

}  // namespace

HRESULT BindingError(HRESULT hr) {
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME:
      return CTL_E_OBJECTDOESNTSUPPORT;
    case DISP_E_BADPARAMCOUNT:
      return CTL_E_WRONGARGCOUNT;
    case DISP_E_TYPEMISMATCH:
      return CTL_E_TYPEMISMATCH;
    case DISP_E_PARAMNOTOPTIONAL:
    case DISP_E_PARAMNOTFOUND:
      return CTL_E_ARGUMENTNOTOPTIONAL;
    case DISP_E_OVERFLOW:
      return CTL_E_OVERFLOW;
    default:
      return hr;
  }
}

CalleeException TakeExcepInfo(EXCEPINFO& excep) {
  if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
  Bstr description = Bstr::Adopt(excep.bstrDescription);
  Bstr source = Bstr::Adopt(excep.bstrSource);
  SysFreeString(excep.bstrHelpFile);
  const HRESULT code = excep.scode != 0   ? excep.scode
                       : excep.wCode != 0 ? RuntimeError(excep.wCode)
                                          : DISP_E_EXCEPTION;
  excep = EXCEPINFO{};
  return {code, std::u16string(description.View()), std::u16string(source.View())};
}

std::size_t MethodDesc::RequiredCount() const {
  std::size_t n = params.size();
  while (n > 0 && params[n - 1].optional) --n;
  return n;
}

const MethodDesc* InterfaceDesc::FindByName(std::u16string_view name) const {
  for (const MethodDesc& m : methods)
    if (EqualsIgnoringAsciiCase(m.name, name)) return &m;
  return nullptr;
}

const MethodDesc* InterfaceDesc::FindById(DISPID id) const {
  for (const MethodDesc& m : methods)
    if (m.dispid == id) return &m;
  return nullptr;
}

namespace {
bool IsSetter(WORD kind) {
  return kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF;
}
}  // namespace

const MethodDesc* InterfaceDesc::FindForInvoke(DISPID id, WORD flags) const {
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (!put && !(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return nullptr;
  const WORD preferred =
      (flags & DISPATCH_PROPERTYPUTREF) ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT;
  const MethodDesc* other_setter = nullptr;
  for (const MethodDesc& m : methods) {
    if (m.dispid != id || IsSetter(m.kind) != put) continue;
    if (!put || m.kind == preferred) return &m;
    other_setter = &m;
  }
  return other_setter;
}

namespace detail {

VARIANT* ArgSource(DISPPARAMS* params, std::size_t k) {
  if (k < params->cArgs) return &params->rgvarg[params->cArgs - 1 - k];
  thread_local VARIANT missing;
  VariantInit(&missing);
  missing.vt = VT_ERROR;
  missing.scode = DISP_E_PARAMNOTFOUND;
  return &missing;
}

bool ObjectOf(const VARIANT& v, IUnknown*& object) {
  const VARIANT& d = Deref(v);
  switch (d.vt) {
    case VT_DISPATCH:
      object = d.pdispVal;
      return true;
    case VT_UNKNOWN:
      object = d.punkVal;
      return true;
    case VT_BYREF | VT_DISPATCH:
      object = d.ppdispVal ? *d.ppdispVal : nullptr;
      return true;
    case VT_BYREF | VT_UNKNOWN:
      object = d.ppunkVal ? *d.ppunkVal : nullptr;
      return true;
    case VT_EMPTY:
      object = nullptr;
      return true;
    default:
      return false;
  }
}

HRESULT CoerceArg(const VARIANT& src, VARTYPE vt, Variant& out) {
  return VariantChangeType(out.put(), &src, 0, vt);
}

HRESULT WriteBackInto(VARIANT& caller, const VARIANT& value) {
  if (!(caller.vt & VT_BYREF) || !caller.byref) return E_INVALIDARG;
  const auto type = static_cast<VARTYPE>(caller.vt & ~VT_BYREF);
  if (type == VT_VARIANT) {
    VARIANT& variable = *caller.pvarVal;
    // A variant that itself refers to a variable passes the value on to that variable.
    if (variable.vt & VT_BYREF) return WriteBackInto(variable, value);
    return VariantCopy(&variable, &value);
  }
  Variant converted;
  HRESULT hr = VariantChangeType(converted.put(), &value, 0, type);
  if (FAILED(hr)) return hr;
  VARIANT& v = converted.Raw();
  switch (type) {
    case VT_BSTR:
      SysFreeString(*caller.pbstrVal);
      *caller.pbstrVal = v.bstrVal;
      v.vt = VT_EMPTY;  // the caller's variable owns the text now
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown*& slot = *caller.ppunkVal;
      if (slot) slot->Release();
      slot = v.punkVal;
      v.vt = VT_EMPTY;
      return S_OK;
    }
    case VT_I1:
    case VT_UI1:
      std::memcpy(caller.byref, &v.bVal, 1);
      return S_OK;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      std::memcpy(caller.byref, &v.iVal, 2);
      return S_OK;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      std::memcpy(caller.byref, &v.lVal, 4);
      return S_OK;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      std::memcpy(caller.byref, &v.llVal, 8);
      return S_OK;
    default:
      return DISP_E_BADVARTYPE;
  }
}

bool IsMissing(const VARIANT& v) {
  return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND;
}

}  // namespace detail

HRESULT DispGetIDsOfNames(const InterfaceDesc& desc, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  if (count == 0) return S_OK;
  const MethodDesc* m = desc.FindByName(TerminatedView(names[0]));
  ids[0] = m ? m->dispid : DISPID_UNKNOWN;
  HRESULT hr = m ? S_OK : DISP_E_UNKNOWNNAME;
  // Later names are parameter names; their ids are their positions.
  for (UINT i = 1; i < count; ++i) {
    ids[i] = DISPID_UNKNOWN;
    if (!m) continue;
    std::u16string_view want = TerminatedView(names[i]);
    for (std::size_t p = 0; p < m->params.size(); ++p)
      if (EqualsIgnoringAsciiCase(m->params[p].name, want)) ids[i] = static_cast<DISPID>(p);
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

namespace {

// `rs.Fields(0)`: a script sends it as one call of Fields with the argument, which belongs to
// the default member of the object Fields returns. A property without parameters whose result
// is an object therefore passes positional arguments on to that object's default member.
bool TakesArgumentsThroughItsResult(const MethodDesc& m, WORD flags, const DISPPARAMS& params) {
  return m.params.empty() && m.result.vt == VT_DISPATCH && (flags & DISPATCH_PROPERTYGET) &&
         params.cNamedArgs == 0;
}

HRESULT InvokeResultDefault(const InterfaceDesc& desc, void* iface, const MethodDesc& m,
                            DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  Variant object;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  HRESULT hr = DispInvoke(desc, iface, m.dispid, IID_NULL, DISPATCH_PROPERTYGET, &none,
                          object.put(), excep, nullptr);
  if (FAILED(hr)) return hr;
  if (object.Type() != VT_DISPATCH || !object.Raw().pdispVal) return DISP_E_BADPARAMCOUNT;
  return object.Raw().pdispVal->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT,
                                       DISPATCH_METHOD | DISPATCH_PROPERTYGET, params, result,
                                       excep, arg_err);
}

}  // namespace

HRESULT DispInvoke(const InterfaceDesc& desc, void* iface, DISPID id, REFIID riid, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_err) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  const MethodDesc* m = desc.FindForInvoke(id, flags);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (params->cNamedArgs > 0 && !params->rgdispidNamedArgs) return E_INVALIDARG;
  // A put passes its value as the one named argument DISPID_PROPERTYPUT, first in rgvarg, which
  // is where the setter's last parameter lies in a positional call.
  DISPPARAMS positional_put{nullptr, nullptr, 0, 0};
  if (IsSetter(m->kind)) {
    if (params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_PARAMNOTFOUND;
    positional_put = {params->rgvarg, nullptr, params->cArgs, 0};
    params = &positional_put;
    result = nullptr;  // a put has no result
  }
  if (params->cArgs > m->params.size()) {
    if (TakesArgumentsThroughItsResult(*m, flags, *params))
      return InvokeResultDefault(desc, iface, *m, params, result, excep, arg_err);
    return DISP_E_BADPARAMCOUNT;
  }
  PlacedArgs placed;
  DISPPARAMS* caller_params = params;
  if (params->cNamedArgs > 0) {
    HRESULT hr = placed.Place(*m, *params, arg_err);
    if (FAILED(hr)) return hr;
    params = &placed.params;
  } else if (params->cArgs < m->RequiredCount()) {
    return DISP_E_BADPARAMCOUNT;
  }
  if (result) VariantInit(result);
  bool method_failed = false;
  HRESULT hr = m->invoke(iface, *m, params, result, arg_err, &method_failed);
  if (params == &placed.params) placed.WriteBack(*caller_params);
  if (FAILED(hr) && !method_failed && arg_err && params == &placed.params)
    *arg_err = placed.Origin(*arg_err);
  if (!method_failed) return hr;
  // The member itself failed: its code and description travel in EXCEPINFO. Without one the
  // caller gets the member's own code and finds the description in the thread's error info.
  if (!excep) return hr;
  FillExcepInfo(hr, excep);
  return DISP_E_EXCEPTION;
}

#ifndef _WIN32
ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& desc) {
  return ComPtr<ITypeInfo>(TypeInfo::Make(desc).Get());
}
#endif

namespace {

DISPID IdOf(IDispatch* object, std::u16string_view name) {
  if (!object) Throw(CTL_E_OBJECTNOTSET);
  std::u16string terminated(name);
  LPOLESTR names[1] = {Ole(terminated.data())};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
    Throw(CTL_E_OBJECTDOESNTSUPPORT);
  return id;
}

// Throws what a failed Invoke answered, as CallMethodV describes.
void CheckInvoke(HRESULT hr, EXCEPINFO& excep) {
  if (hr == DISP_E_EXCEPTION) {
    CalleeException raised = TakeExcepInfo(excep);
    if (raised.description.empty()) raised.description = StandardText(raised.code);
    throw ComError(raised.code, std::move(raised.description), std::move(raised.source));
  }
  if (FAILED(hr)) {
    HRESULT mapped = BindingError(hr);
    if (mapped != hr) Throw(mapped);
    Check(hr);
  }
}

}  // namespace

void PutProperty(IDispatch* object, std::u16string_view name, const Variant& value) {
  const DISPID id = IdOf(object, name);
  VARIANTARG arg = value.Raw();  // borrowed
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&arg, &put, 1, 1};
  EXCEPINFO excep{};
  UINT arg_err = 0;
  CheckInvoke(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params,
                             nullptr, &excep, &arg_err),
              excep);
}

Variant CallMethodV(IDispatch* object, std::u16string_view name, Variant* args, std::size_t count) {
  const DISPID id = IdOf(object, name);

  // Shallow copies in reverse order: the callee borrows the values, `args` keeps ownership.
  constexpr std::size_t kInline = 8;
  VARIANTARG inline_args[kInline];
  std::vector<VARIANTARG> heap_args;
  VARIANTARG* reversed = inline_args;
  if (count > kInline) {
    heap_args.resize(count);
    reversed = heap_args.data();
  }
  for (std::size_t i = 0; i < count; ++i) reversed[count - 1 - i] = args[i].Raw();

  DISPPARAMS params{count ? reversed : nullptr, nullptr, static_cast<UINT>(count), 0};
  Variant result;
  EXCEPINFO excep{};
  UINT arg_err = 0;
  CheckInvoke(
      object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                     &params, result.put(), &excep, &arg_err),
      excep);
  return result;
}

}  // namespace com

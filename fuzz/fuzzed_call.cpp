/*
 * Builds one IDispatch::Invoke call from input bytes, makes it, and aborts if the callee breaks
 * the rules for results, exceptions, argument errors or reference counts. The FuzzedCall
 * constructor reads the whole call in a fixed byte order, so changing that order changes what
 * existing inputs mean. InvokeOn then makes the call and releases the arguments before it compares
 * the probe's reference count with the one taken at construction. The probe is the one object
 * passed as an argument, and its preset answer decides what a callee gets when it reads the
 * probe's value.
 */
#include "fuzz/fuzzed_call.h"

#include <limits>

template <>
const com::InterfaceDesc& com::Describe<fuzz::IProbe>() {
  // DISPID_VALUE makes this the default property, the one automation reads when it converts an
  // object to a plain value.
  static const InterfaceDesc desc = InterfaceBuilder<fuzz::IProbe>(u"IProbe")
                                        .Property<&fuzz::IProbe::Value>(u"Value", DISPID_VALUE)
                                        .Build();
  return desc;
}

namespace fuzz {
namespace {

constexpr VARTYPE kBases[] = {VT_EMPTY,   VT_NULL,    VT_I2,      VT_I4,       VT_R4,    VT_R8,
                              VT_CY,      VT_DATE,    VT_BSTR,    VT_DISPATCH, VT_ERROR, VT_BOOL,
                              VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1,       VT_UI1,   VT_UI2,
                              VT_UI4,     VT_I8,      VT_UI8,     VT_INT,      VT_UINT};
constexpr std::size_t kBaseCount = sizeof kBases / sizeof kBases[0];
constexpr std::size_t kMaxArgs = 8;
constexpr std::size_t kMaxNamed = 3;
constexpr UINT kArgErrUnset = std::numeric_limits<UINT>::max();

// The shape byte: each set bit leaves one part of the call out (a null pointer).
constexpr std::uint8_t kNoParams = 0x80, kNoResultVariant = 0x40, kNoExcepInfo = 0x20,
                       kNoArgErr = 0x10, kNoArgArray = 0x08, kNoNamedArray = 0x04;

std::string Describe(DISPID id, WORD flags, const DISPPARAMS& p) {
  std::string s = "dispid " + std::to_string(id) + " flags " + std::to_string(flags) + " args " +
                  std::to_string(p.cArgs) + " named " + std::to_string(p.cNamedArgs);
  if (p.rgvarg)
    for (UINT k = 0; k < p.cArgs; ++k) s += " vt" + std::to_string(p.rgvarg[k].vt);
  return s;
}

}  // namespace

void Probe::Set(Answer answer, LONG number, std::u16string text) {
  answer_ = answer;
  number_ = number;
  text_ = std::move(text);
}

// The caller owns what it receives: a newly allocated string, or a reference added before the
// probe hands itself out.
HRESULT Probe::Value(VARIANT* result) {
  switch (answer_) {
    case Answer::Number:
      result->vt = VT_I4, result->lVal = number_;
      return S_OK;
    case Answer::Text:
      result->vt = VT_BSTR, result->bstrVal = com::AllocBstr(text_);
      return S_OK;
    case Answer::Null:
      result->vt = VT_NULL;
      return S_OK;
    case Answer::Itself:
      AddRef();
      result->vt = VT_DISPATCH, result->pdispVal = this;
      return S_OK;
    case Answer::Fails:
      return com::Boundary([&] { com::Throw(number_, text_); });
    case Answer::Nothing:
      return DISP_E_MEMBERNOTFOUND;
  }
  return E_UNEXPECTED;
}

// Reads the count from what Release returns and leaves it unchanged: an object held once goes to 2
// and back to 1.
ULONG ReferencesOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// The probe's count is taken before any argument adds a reference, so it is the value InvokeOn
// must find again once the arguments are released.
FuzzedCall::FuzzedCall(Reader& in, const std::vector<MethodChoice>& methods, Probe* probe)
    : probe_(probe), probe_refs_(ReferencesOf(probe)) {
  VariantInit(&result_);
  std::size_t params = 0;
  // Bytes 240 to 255 take an arbitrary DISPID instead, and params then stays 0.
  if (std::uint8_t b = in.Byte(); b < 240 && !methods.empty()) {
    id_ = methods[b % methods.size()].id;
    params = methods[b % methods.size()].param_count;
  } else {
    id_ = in.Raw<DISPID>();
  }
  constexpr WORD kFlagChoices[] = {DISPATCH_METHOD | DISPATCH_PROPERTYGET, DISPATCH_METHOD,
                                   DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT};
  std::uint8_t f = in.Byte();
  flags_ = f < 4 * 60 ? kFlagChoices[f % 4] : in.Raw<WORD>();
  if (in.Byte() == 0xFF) riid_ = in.Raw<IID>();

  // Mostly the member's own count, now and then one off or any count up to the limit.
  std::size_t count = params;
  // An exhausted input picks 0 here and so keeps the member's own count.
  switch (in.Pick(4)) {
    case 1:
      count = params > 0 ? params - 1 : 0;
      break;
    case 2:
      count = params + 1;
      break;
    case 3:
      count = in.Pick(kMaxArgs + 1);
      break;
    default:
      break;
  }
  if (count > kMaxArgs) count = kMaxArgs;
  // Both arrays get their final size before any argument is read, because by-reference arguments
  // point into targets_ and a later resize could move its elements. Initializing every slot also
  // lets the cleanup clear targets that no argument used.
  args_.resize(count);
  targets_.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    VariantInit(&args_[k]);
    VariantInit(&targets_[k]);
  }
  for (std::size_t k = 0; k < count; ++k) ReadArgument(in, args_[k], targets_[k]);

  // One to three names, chosen without regard to the argument count, so there can be more names
  // than arguments.
  std::size_t named = in.Byte() < 200 ? 0 : 1 + in.Pick(kMaxNamed);
  for (std::size_t k = 0; k < named; ++k) {
    constexpr DISPID kNamedChoices[] = {DISPID_PROPERTYPUT, 0, 1, 2};
    std::uint8_t b = in.Byte();
    named_.push_back(b < 200 ? kNamedChoices[b % 4] : in.Raw<DISPID>());
  }

  std::uint8_t shape = in.Byte();
  pass_params_ = !(shape & kNoParams);
  pass_result_ = !(shape & kNoResultVariant);
  pass_excep_ = !(shape & kNoExcepInfo);
  pass_arg_err_ = !(shape & kNoArgErr);
  // The counts stay as they are even when the shape byte nulls an array, so the callee can meet a
  // nonzero count with a null pointer.
  params_.cArgs = static_cast<UINT>(args_.size());
  params_.rgvarg = (shape & kNoArgArray) || args_.empty() ? nullptr : args_.data();
  params_.cNamedArgs = static_cast<UINT>(named_.size());
  params_.rgdispidNamedArgs = (shape & kNoNamedArray) || named_.empty() ? nullptr : named_.data();
}

// The low five bits of `kind` choose the type and 0x40 asks for a reference. For example, 0x43
// gives index 3, so a LONG is read into `target` and `arg` becomes VT_I4 | VT_BYREF pointing at
// it. Indexes 23 to 31 lie past the table and take a raw type.
void FuzzedCall::ReadArgument(Reader& in, VARIANTARG& arg, VARIANT& target) {
  std::uint8_t kind = in.Byte();
  std::size_t index = kind & 0x1F;
  bool by_ref = (kind & 0x40) != 0;
  if (index >= kBaseCount) {
    // A type the platform may not know, or a flag combination it does not take, with a
    // zeroed value so that it points at nothing.
    arg.vt = static_cast<VARTYPE>(in.Raw<WORD>() & ~VT_BYREF);
    return;
  }
  VARTYPE base = kBases[index];
  if (base == VT_VARIANT) {
    // By reference only: the target holds a plain value of any other type.
    std::size_t inner = in.Pick(kBaseCount);
    // VT_VARIANT is not a valid type for a value held directly, so VT_I4 takes its place.
    VARTYPE inner_base = kBases[inner] == VT_VARIANT ? VARTYPE{VT_I4} : kBases[inner];
    ReadValue(in, inner_base, target);
    arg.vt = VT_VARIANT | VT_BYREF;
    arg.pvarVal = &target;
    return;
  }
  if (!by_ref) {
    ReadValue(in, base, arg);
    return;
  }
  ReadValue(in, base, target);
  arg.vt = base | VT_BYREF;
  // A DECIMAL overlays the whole VARIANT; everything else lives in the value union.
  arg.byref = base == VT_DECIMAL ? static_cast<void*>(&target) : static_cast<void*>(&target.lVal);
}

// Fills the value first and sets the type last. What it stores is owned by `into`, so one
// VariantClear must follow.
void FuzzedCall::ReadValue(Reader& in, VARTYPE base, VARIANT& into) {
  VariantInit(&into);
  switch (base) {
    case VT_I2:
      into.iVal = in.Raw<SHORT>();
      break;
    case VT_BOOL:
      into.boolVal = in.Raw<SHORT>();
      break;  // any bits, not only -1 and 0
    case VT_UI2:
      into.uiVal = in.Raw<USHORT>();
      break;
    case VT_I4:
    case VT_INT:
      into.lVal = in.Raw<LONG>();
      break;
    case VT_UI4:
    case VT_UINT:
      into.ulVal = in.Raw<ULONG>();
      break;
    case VT_I1:
    case VT_UI1:
      into.bVal = in.Byte();
      break;
    case VT_R4:
      into.fltVal = in.Raw<FLOAT>();
      break;
    case VT_R8:
    case VT_DATE:
      into.dblVal = in.Raw<DOUBLE>();
      break;
    case VT_CY:
    case VT_I8:
    case VT_UI8:
      into.llVal = in.Raw<LONGLONG>();
      break;
    case VT_ERROR:
      // DISP_E_PARAMNOTFOUND is how automation marks an optional argument that was left out.
      into.scode = in.Byte() & 1 ? DISP_E_PARAMNOTFOUND : in.Raw<SCODE>();
      break;
    case VT_BSTR: {
      std::u16string text = in.Text(64);
      // A null BSTR and an allocated empty one both mean empty text, and callees must take either.
      // The deciding byte is read only when the text is empty.
      into.bstrVal = text.empty() && in.Byte() & 1 ? nullptr : com::AllocBstr(text);
      break;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (in.Byte() & 1) {
        // VariantClear will release this reference later.
        probe_->AddRef();
        into.pdispVal = probe_;  // a Probe is its own IUnknown
      }
      break;
    case VT_DECIMAL: {
      std::uint8_t bytes[14];
      for (std::uint8_t& b : bytes) b = in.Byte();
      // The DECIMAL's first two bytes share their place with `vt`, so the 14 input bytes go in
      // behind it.
      std::memcpy(reinterpret_cast<std::uint8_t*>(&into) + sizeof(VARTYPE), bytes, sizeof bytes);
      break;
    }
    default:
      break;
  }
  into.vt = base;
}

HRESULT FuzzedCall::InvokeOn(IDispatch* object) {
  arg_err_ = kArgErrUnset;
  // Described before the call, since the callee may change by-reference values and the cleanup
  // below resets the argument types.
  const std::string what = Describe(id_, flags_, params_);
  HRESULT hr = object->Invoke(id_, riid_, LOCALE_USER_DEFAULT, flags_,
                              pass_params_ ? &params_ : nullptr, pass_result_ ? &result_ : nullptr,
                              pass_excep_ ? &excep_ : nullptr, pass_arg_err_ ? &arg_err_ : nullptr);
  if (SUCCEEDED(hr)) {
    // VariantClear rejects an unknown type, so this checks the result and frees it in one step. If
    // no result pointer was passed, result_ is still empty and passes.
    Require(VariantClear(&result_) == S_OK, "a successful call returned an invalid result", what);
  } else {
    Require(result_.vt == VT_EMPTY, "a failed call left a result behind", what);
  }
  if (hr == DISP_E_EXCEPTION && pass_excep_) {
    // A callee may postpone filling in the details, so they have to be fetched before the codes
    // are checked. The strings then belong to the caller.
    if (excep_.pfnDeferredFillIn) excep_.pfnDeferredFillIn(&excep_);
    Require(excep_.scode != 0 || excep_.wCode != 0, "an exception without a code", what);
    SysFreeString(excep_.bstrSource);
    SysFreeString(excep_.bstrDescription);
    SysFreeString(excep_.bstrHelpFile);
    excep_ = EXCEPINFO{};
  }
  // The preset value tells an untouched index from a written one; with no arguments, any written
  // index fails.
  Require(arg_err_ == kArgErrUnset || arg_err_ < params_.cArgs,
          "the failing argument's index lies outside the arguments", what);
  for (std::size_t k = 0; k < args_.size(); ++k) {
    // A by-reference argument only borrows its target, so the value is freed through the target,
    // including one the callee put there. Resetting the argument afterwards keeps the destructor
    // from releasing it a second time.
    VariantClear(&targets_[k]);
    if (!(args_[k].vt & VT_BYREF)) VariantClear(&args_[k]);
    VariantInit(&args_[k]);
  }
  // The arguments' references on the probe went with them; any other change is a leak or an
  // over-release by the callee.
  Require(ReferencesOf(probe_) == probe_refs_, "the call kept or dropped references on an argument",
          what);
  return hr;
}

// Frees the arguments of a call that was never invoked; after InvokeOn the slots are already
// empty.
FuzzedCall::~FuzzedCall() {
  for (std::size_t k = 0; k < args_.size(); ++k) {
    VariantClear(&targets_[k]);
    if (!(args_[k].vt & VT_BYREF)) VariantClear(&args_[k]);
  }
}

// The parameter count kept with each DISPID is what the constructor starts from when it chooses
// how many arguments to pass.
std::vector<MethodChoice> MethodsOf(const com::InterfaceDesc& desc) {
  std::vector<MethodChoice> methods;
  for (const com::MethodDesc& m : desc.methods) methods.push_back({m.dispid, m.params.size()});
  return methods;
}

}  // namespace fuzz

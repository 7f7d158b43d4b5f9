// One late-bound call built from fuzz input, for the Invoke targets: the dispatch id, the flags
// and a DISPPARAMS of any shape (argument count, every VARTYPE the platform knows by value and
// by reference, unknown types, named arguments), with every BYREF pointing at storage the call
// owns, so that whatever the callee reads or writes through it is valid memory.
//
// After the call, `InvokeOn` checks what the callee handed back (the result's type, EXCEPINFO,
// the argument index of a failure), frees it, and frees the storage with whatever the callee
// left there: a by-reference BSTR or object the callee replaced belongs to the caller now.
//
// The object arguments are one `Probe`, a fuzzer-owned IDispatch whose default value (DISPID 0)
// is chosen by the input, itself included, so coercions that ask objects for their value run
// too. Its reference count must be back where it started once the call is finished.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/com/dispatch.h"

namespace fuzz {

struct IProbe : IDispatch {
  static constexpr IID kIid{
      0x7d1e5a40, 0x2b6c, 0x4f1a, {0x9e, 0x31, 0x05, 0x6a, 0x7b, 0x8c, 0x9d, 0x0e}};
  static constexpr std::u16string_view kName = u"IProbe";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE Value(VARIANT* result) = 0;
};

class Probe final : public com::Dispatch<Probe, IProbe> {
 public:
  enum class Answer { Number, Text, Null, Itself, Fails, Nothing };
  void Set(Answer answer, LONG number, std::u16string text);
  HRESULT STDMETHODCALLTYPE Value(VARIANT* result) override;

 private:
  Answer answer_ = Answer::Number;
  LONG number_ = 0;
  std::u16string text_;
};

// The references held on `object` now.
ULONG ReferencesOf(IUnknown* object);

struct MethodChoice {
  DISPID id;
  std::size_t param_count;
};
// The methods of a described interface, as choices for FuzzedCall.
std::vector<MethodChoice> MethodsOf(const com::InterfaceDesc& desc);

class FuzzedCall {
 public:
  // Reads the call from `in`; `methods` are the members worth aiming at (a random id is also
  // tried now and then).
  FuzzedCall(Reader& in, const std::vector<MethodChoice>& methods, Probe* probe);
  ~FuzzedCall();
  FuzzedCall(const FuzzedCall&) = delete;
  FuzzedCall& operator=(const FuzzedCall&) = delete;

  // Calls `object` through IDispatch::Invoke with what was read, then checks and frees what
  // came back; returns the call's HRESULT. Call once.
  HRESULT InvokeOn(IDispatch* object);

 private:
  // Argument k's BYREF points into targets_[k]: a whole VARIANT, whose union also serves as
  // the storage of a scalar, BSTR or object reference of the same base type.
  void ReadArgument(Reader& in, VARIANTARG& arg, VARIANT& target);
  void ReadValue(Reader& in, VARTYPE base, VARIANT& into);

  Probe* probe_;
  ULONG probe_refs_;  // before the arguments took theirs
  DISPID id_ = 0;
  WORD flags_ = DISPATCH_METHOD;
  IID riid_ = IID_NULL;
  std::vector<VARIANTARG> args_;  // in DISPPARAMS order: the last argument first
  std::vector<VARIANT> targets_;
  std::vector<DISPID> named_;
  DISPPARAMS params_{};
  bool pass_params_ = true, pass_result_ = true, pass_excep_ = true, pass_arg_err_ = true;
  VARIANT result_;
  EXCEPINFO excep_{};
  UINT arg_err_ = 0;
};

}  // namespace fuzz

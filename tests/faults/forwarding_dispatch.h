// The base of the fault tests' stand-ins for a late-bound object: an IDispatch that passes
// every call on to the object it wraps, so that a stand-in overrides only the calls it changes
// (after the model of a wrapper that forwards everything by default).
//
// Thread safety: as the wrapped object (apartment-bound).
#pragma once

#include <utility>

#include "platform/com/automation.h"
#include "platform/com/unknown.h"

namespace faults {

// `Derived` is the final class, as for com::Object.
template <class Derived>
class ForwardingDispatch : public com::Object<Derived, IDispatch> {
 public:
  explicit ForwardingDispatch(com::ComPtr<IDispatch> target) : target_(std::move(target)) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    return target_->GetTypeInfoCount(count);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return target_->GetTypeInfo(index, lcid, info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override {
    return target_->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                   UINT* arg_err) override {
    return target_->Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
  }

 protected:
  // The wrapped object; never null.
  com::ComPtr<IDispatch> target_;
};

}  // namespace faults

// The component as a late-bound client holds it: created by its ProgID, its methods and their
// parameters read from the type information it hands out. Nothing of the component's code is
// linked; any class registered under the ProgID with such type information serves.
//
// Thread safety: apartment-bound, as the object is.
#pragma once

#include <span>
#include <string>

#include "platform/com/dispatch.h"
#include "platform/com/variant.h"

namespace callkit {

inline constexpr std::u16string_view kComponentProgId = u"Parvolin.DataObject";

// The class that `Component` creates: kComponentProgId unless a client names another (a server
// by someone else, say). Set once, before the first Component; not thread-safe.
std::u16string_view ComponentProgId();
void SetComponentProgId(std::u16string progid);

class Component {
 public:
  // ComError (429) when the class is not registered or cannot be created; E_NOINTERFACE-like
  // errors when it gives no type information.
  Component();

  const com::InterfaceDesc& Interface() const { return *desc_; }

  // Calls by name; ComError with the component's number and description on failure.
  com::Variant Call(const com::MethodDesc& method, std::span<com::Variant> args) const;

 private:
  com::ComPtr<IDispatch> object_;
  com::ComPtr<ITypeInfo> type_info_;  // keeps the description alive
  const com::InterfaceDesc* desc_ = nullptr;
};

}  // namespace callkit

/*
 * Creates the COM object named by a process-wide ProgID, reads its interface description once, and
 * makes calls on it by name. A ProgID set later affects only objects created afterwards.
 */
#include "tools/callkit/component.h"

#include <utility>

#include "platform/com/activation.h"

namespace callkit {

namespace {
std::u16string g_progid(kComponentProgId);
}  // namespace

std::u16string_view ComponentProgId() {
  return g_progid;
}

void SetComponentProgId(std::u16string progid) {
  g_progid = std::move(progid);
}

Component::Component() : object_(com::CreateObject(g_progid)) {
  UINT count = 0;
  com::Check(object_->GetTypeInfoCount(&count));
  // A count of 0 comes with a success code, so Check lets it through and it needs its own error.
  if (count == 0) com::Throw(TYPE_E_LIBNOTREGISTERED, g_progid + u" gives no type information");
  com::Check(object_->GetTypeInfo(0, LOCALE_USER_DEFAULT, type_info_.put()));
  com::Check(type_info_->GetInterfaceDesc(&desc_));
}

com::Variant Component::Call(const com::MethodDesc& method, std::span<com::Variant> args) const {
  return com::CallMethodV(object_.Get(), method.name, args.data(), args.size());
}

}  // namespace callkit

/*
 * Creates the component from the current ProgID, takes its interface description from the type
 * information, and makes calls by name through IDispatch. The ProgID is shared by the whole
 * process and read in the constructor, so a change reaches only Components made later.
 */
#include "tools/parvolin/component.h"

#include <utility>

#include "platform/com/activation.h"
#include "tools/parvolin/terminal_text.h"
#include "tools/parvolin/values.h"

namespace client {

namespace {
std::u16string g_progid(kComponentProgId);
}  // namespace

// The view points into g_progid, so a later SetComponentProgId can leave it dangling.
std::u16string_view ComponentProgId() {
  return g_progid;
}

void SetComponentProgId(std::u16string progid) {
  g_progid = std::move(progid);
}

Component::Component() : object_(com::CreateObject(g_progid)) {
  UINT count = 0;
  com::Check(object_->GetTypeInfoCount(&count));
  if (count == 0) com::Throw(TYPE_E_LIBNOTREGISTERED, g_progid + u" gives no type information");
  com::Check(object_->GetTypeInfo(0, LOCALE_USER_DEFAULT, type_info_.put()));
  com::Check(type_info_->GetInterfaceDesc(&desc_));
}

const com::MethodDesc& Component::Method(std::string_view name) const {
  std::u16string wide;
  try {
    wide = com::Utf8ToUtf16(name);
  } catch (const com::ComError&) {
    // The name was typed by the user, so bad text counts as a usage error, not as a failure of the
    // component.
    throw UsageError("the method name is not UTF-8 text");
  }
  const com::MethodDesc* method = desc_->FindByName(wide);
  if (!method) {
    std::vector<std::string> names;
    for (const com::MethodDesc& m : desc_->methods) names.push_back(Utf8(m.name));
    throw UsageError("the component has no method '" + EscapeControls(name) + "'" +
                     DidYouMean(name, names) + "; `parvolin methods` lists them");
  }
  return *method;
}

com::Variant Component::Call(const com::MethodDesc& method, std::span<com::Variant> args) const {
  // Passes the name as the type information spells it, whatever case the user typed.
  return com::CallMethodV(object_.Get(), method.name, args.data(), args.size());
}

}  // namespace client

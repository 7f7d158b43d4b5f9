// Type information on Windows: what the type library embedded in the module that describes the
// interface says of it. The description lives in that module's code, so its address names the
// module, and the module's resource holds the library written from that very description.
#include "platform/com/dispatch.h"
#include "platform/win/module_file.h"

namespace com {

ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& desc) {
  std::wstring path = ModuleFileOf(&desc);
  if (path.empty()) return nullptr;
  ComPtr<ITypeLib> lib;
  if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.put()))) return nullptr;
  ComPtr<ITypeInfo> info;
  if (FAILED(lib->GetTypeInfoOfGuid(desc.iid, info.put()))) return nullptr;
  return info;
}

}  // namespace com

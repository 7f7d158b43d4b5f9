// Type information on Windows: what the registered type library says of the interface, found
// as any client finds it (Interface\{iid}\TypeLib names the library and its version).
#include <cstdio>
#include <string>

#include "platform/com/dispatch.h"

namespace com {
namespace {

std::wstring ReadKeyValue(const std::wstring& key, const wchar_t* name) {
  wchar_t data[64] = {};
  DWORD size = sizeof data - sizeof(wchar_t);
  if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS)
    return {};
  return data;
}

}  // namespace

ComPtr<ITypeInfo> MakeTypeInfo(const InterfaceDesc& desc) {
  std::u16string iid = Widen(GuidToString(desc.iid));
  std::wstring key = L"Interface\\" + std::wstring(iid.begin(), iid.end()) + L"\\TypeLib";
  std::wstring libid_text = ReadKeyValue(key, nullptr);
  std::wstring version = ReadKeyValue(key, L"Version");
  GUID libid{};
  unsigned major = 0, minor = 0;
  if (libid_text.empty() || FAILED(CLSIDFromString(libid_text.c_str(), &libid)) ||
      std::swscanf(version.c_str(), L"%x.%x", &major, &minor) != 2)
    return nullptr;
  ComPtr<ITypeLib> lib;
  if (FAILED(
          LoadRegTypeLib(libid, static_cast<WORD>(major), static_cast<WORD>(minor), 0, lib.put())))
    return nullptr;
  ComPtr<ITypeInfo> info;
  if (FAILED(lib->GetTypeInfoOfGuid(desc.iid, info.put()))) return nullptr;
  return info;
}

}  // namespace com

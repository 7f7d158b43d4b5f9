// Registration of a server module in the real registry: the type library from the module's own
// resource (RegisterTypeLib writes the TypeLib and Interface keys), the class and ProgID keys
// from the module's description. Unregistration removes exactly those keys.
#include <cwchar>
#include <string>
#include <vector>

#include "platform/com/server.h"
#include "platform/win/module_file.h"

namespace com {
namespace {

std::wstring WideGuid(const GUID& guid) {
  return OleString(Widen(GuidToString(guid)));
}

// Gives an HRESULT as text for error messages, in the string type that Throw takes.
std::u16string HexTextU(HRESULT hr) {
  return Widen(HexText(hr));
}

// The caller sees the general self-registration code in `hr`; the system's own status survives
// only in the text.
[[noreturn]] void Refuse(HRESULT hr, std::u16string_view what, LONG status) {
  Throw(hr, std::u16string(what) + u" (status " + Widen(std::to_string(status)) + u")");
}

// The module's own file, from any address inside it.
std::wstring ModuleFile(const void* anchor) {
  std::wstring path = ModuleFileOf(anchor);
  // ModuleFileOf reports failure by an empty path alone, so the reason has to be taken from
  // GetLastError.
  if (path.empty())
    Refuse(SELFREG_E_CLASS, u"cannot find the file of the module being registered",
           static_cast<LONG>(GetLastError()));
  return path;
}

// One key under HKEY_CLASSES_ROOT with the values registration sets there ("" = default).
struct ClassKey {
  std::wstring key;
  // May be empty: the key is then created bare, because its presence is the whole message.
  std::vector<std::pair<std::wstring, std::wstring>> values;
};

// The keys of the creatable classes, each parent before its children.
std::vector<ClassKey> ClassKeys(const TypeLibDesc& lib, const std::wstring& module) {
  std::vector<ClassKey> keys;
  for (const CoClassDesc& cls : lib.classes) {
    if (!(cls.flags & TYPEFLAG_FCANCREATE)) continue;
    if (!cls.create || cls.progid.empty())
      Throw(SELFREG_E_CLASS, u"creatable class " + std::u16string(cls.name) +
                                 u" has no creation function or ProgID");
    std::wstring clsid = L"CLSID\\" + WideGuid(cls.clsid);
    std::wstring progid = OleString(cls.progid);
    std::wstring model =
        cls.threading_model.empty() ? L"Apartment" : OleString(cls.threading_model);
    keys.push_back({clsid, {{L"", OleString(cls.name)}}});
    keys.push_back({clsid + L"\\ProgID", {{L"", progid}}});
    keys.push_back({clsid + L"\\InprocServer32", {{L"", module}, {L"ThreadingModel", model}}});
    keys.push_back({clsid + L"\\TypeLib", {{L"", WideGuid(lib.libid)}}});
    keys.push_back({clsid + L"\\Programmable", {}});
    keys.push_back({progid, {{L"", OleString(cls.name)}}});
    keys.push_back({progid + L"\\CLSID", {{L"", WideGuid(cls.clsid)}}});
  }
  return keys;
}

void WriteKey(const ClassKey& entry) {
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.key.c_str(), 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS)
    Refuse(SELFREG_E_CLASS,
           std::u16string(u"cannot create the registry key ") + Units(entry.key.c_str()), status);
  for (const auto& [name, data] : entry.values) {
    status = RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS)
    Refuse(SELFREG_E_CLASS,
           std::u16string(u"cannot write the registry key ") + Units(entry.key.c_str()), status);
}

// The platform's name for the modules of this build in a type library's registration (kSysKind).
#ifdef _WIN64
constexpr const wchar_t* kTypeLibPlatform = L"win64";
#else
constexpr const wchar_t* kTypeLibPlatform = L"win32";
#endif

// The library's key for the neutral locale (0). RegisterTypeLib writes the library under its
// own locale only, and the standard marshaler and many clients ask for locale 0, which the
// platform does not map to a specific one.
std::wstring NeutralLocaleKey(const TypeLibDesc& lib) {
  wchar_t version[16];
  std::swprintf(version, 16, L"%x.%x", lib.major, lib.minor);
  return L"TypeLib\\" + WideGuid(lib.libid) + L"\\" + version + L"\\0";
}

}  // namespace

HRESULT ServerRegister(const TypeLibDesc& lib, const void* module_anchor) {
  return Boundary([&] {
    std::wstring module = ModuleFile(module_anchor);
    ComPtr<ITypeLib> typelib;
    HRESULT hr = LoadTypeLibEx(module.c_str(), REGKIND_REGISTER, typelib.put());
    if (FAILED(hr))
      Throw(SELFREG_E_TYPELIB, std::u16string(u"cannot register the type library embedded in ") +
                                   Units(module.c_str()) + u": " + HexTextU(hr));
    if (lib.lcid != 0)
      WriteKey({NeutralLocaleKey(lib) + L"\\" + kTypeLibPlatform, {{L"", module}}});
    for (const ClassKey& key : ClassKeys(lib, module)) WriteKey(key);
  });
}

HRESULT ServerUnregister(const TypeLibDesc& lib, const void*) {
  return Boundary([&] {
    // The class and ProgID keys are ours alone, with everything below them.
    for (const CoClassDesc& cls : lib.classes) {
      if (!(cls.flags & TYPEFLAG_FCANCREATE)) continue;
      RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + WideGuid(cls.clsid)).c_str());
      if (!cls.progid.empty()) RegDeleteTreeW(HKEY_CLASSES_ROOT, OleString(cls.progid).c_str());
    }
    // A library already gone is unregistered: the real platform answers TYPE_E_REGISTRYACCESS
    // for it, Wine E_INVALIDARG.
    if (lib.lcid != 0) RegDeleteTreeW(HKEY_CLASSES_ROOT, NeutralLocaleKey(lib).c_str());
    HRESULT hr = UnRegisterTypeLib(lib.libid, lib.major, lib.minor, lib.lcid, kSysKind);
    if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != E_INVALIDARG)
      Throw(SELFREG_E_TYPELIB, u"cannot unregister the type library " + std::u16string(lib.name) +
                                   u": " + HexTextU(hr));
  });
}

}  // namespace com

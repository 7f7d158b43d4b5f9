// Registration of a server module in the registry file (see registry.h).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/com/registry.h"
#include "platform/com/server.h"

namespace com {
namespace {

// --- Registration entries -----------------------------------------------------------------

// One key that registration stores, with the values it sets there. Registration and
// unregistration both work from this one list, so unregistration removes exactly what
// registration wrote.
struct RegistryEntry {
  std::string key;
  std::vector<std::pair<std::string, std::string>> values;  // name ("" = default), data
};

std::string Text(std::u16string_view s) {
  return Utf16ToUtf8(s);
}
std::string Hex(unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", value);
  return buffer;
}

// Whether the type-library marshaler can carry the interface: only automation-compatible ones.
bool IsMarshaledByTypeLib(const InterfaceDesc& iface) {
  return (iface.flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0;
}

[[noreturn]] void Refuse(HRESULT hr, const std::string& what) {
  Throw(hr, DescriptionText(what));
}

// The class's ProgID (UTF-8), refused unless it names one key.
std::string CheckedProgId(const CoClassDesc& cls) {
  std::string progid = Text(cls.progid);
  if (!IsKeyName(progid))
    Refuse(SELFREG_E_CLASS, "class " + Text(cls.name) + " has an invalid ProgID '" + progid + "'");
  return progid;
}

std::vector<RegistryEntry> TypeLibEntries(const TypeLibDesc& lib, const std::string& module) {
  std::string libid = GuidToString(lib.libid);
  std::string version = Hex(lib.major) + "." + Hex(lib.minor);
  std::string base = "TypeLib\\" + libid + "\\" + version;
  std::string dir = RegistryEntryForFile(module.substr(0, module.rfind('/')));
  std::string help = lib.help_string.empty() ? Text(lib.name) : Text(lib.help_string);
  std::vector<RegistryEntry> entries{
      {base, {{"", help}}},
      {base + "\\" + Hex(lib.lcid) + "\\linux64", {{"", RegistryEntryForFile(module)}}},
      // Also under the neutral locale, where the marshaler and most clients ask.
      {base + "\\0\\linux64", {{"", RegistryEntryForFile(module)}}},
      {base + "\\FLAGS", {{"", std::to_string(lib.flags)}}},
      {base + "\\HELPDIR", {{"", dir}}},
  };
  for (const InterfaceDesc* iface : lib.interfaces) {
    if (!iface)
      Refuse(SELFREG_E_TYPELIB, "type library " + Text(lib.name) + " lists a null interface");
    if (!IsMarshaledByTypeLib(*iface)) continue;
    std::string key = "Interface\\" + GuidToString(iface->iid);
    entries.push_back({key, {{"", Text(iface->name)}}});
    entries.push_back({key + "\\ProxyStubClsid32", {{"", GuidToString(kTypeLibMarshaler)}}});
    entries.push_back({key + "\\TypeLib", {{"", libid}, {"Version", version}}});
  }
  return entries;
}

std::vector<RegistryEntry> ClassEntries(const TypeLibDesc& lib, const CoClassDesc& cls,
                                        const std::string& module) {
  std::string progid = CheckedProgId(cls);
  if (!cls.create)
    Refuse(SELFREG_E_CLASS, "creatable class " + Text(cls.name) + " has no creation function");
  std::string name = Text(cls.name);
  std::string clsid = GuidToString(cls.clsid);
  std::string key = "CLSID\\" + clsid;
  std::string model = cls.threading_model.empty() ? "Apartment" : Text(cls.threading_model);
  std::vector<RegistryEntry> entries{
      {key, {{"", name}}},
      {key + "\\ProgID", {{"", progid}}},
      {key + "\\InprocServer32", {{"", RegistryEntryForFile(module)}, {"ThreadingModel", model}}},
      {key + "\\TypeLib", {{"", GuidToString(lib.libid)}}},
      {progid, {{"", name}}},
      {progid + "\\CLSID", {{"", clsid}}},
  };
  // A class's need of a transaction is an attribute of its type information, which the
  // transaction server reads there; the attribute's GUID names no component category.
  return entries;
}

// Every entry of the module; `module` is the module's file ("" when only the keys matter).
// Classes that cannot be created get none: a registry entry would only promise what the class
// factory refuses.
std::vector<RegistryEntry> RegistrationEntries(const TypeLibDesc& lib, const std::string& module) {
  std::vector<RegistryEntry> entries = TypeLibEntries(lib, module);
  for (const CoClassDesc& cls : lib.classes) {
    if (!(cls.flags & TYPEFLAG_FCANCREATE)) continue;
    std::vector<RegistryEntry> more = ClassEntries(lib, cls, module);
    entries.insert(entries.end(), more.begin(), more.end());
  }
  return entries;
}

// The module's own file, made absolute so that any process can load it from the registry.
std::string ModuleFile(const void* anchor) {
  Dl_info info{};
  if (!anchor || ::dladdr(anchor, &info) == 0 || !info.dli_fname || !*info.dli_fname)
    Refuse(SELFREG_E_CLASS, "cannot find the file of the module being registered");
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(info.dli_fname, nullptr), &std::free);
  if (!real)
    Refuse(SELFREG_E_CLASS, std::string("cannot resolve the module file ") + info.dli_fname);
  return real.get();
}

}  // namespace

HRESULT ServerRegister(const TypeLibDesc& lib, const void* module_anchor) {
  return Boundary([&] {
    std::vector<RegistryEntry> entries = RegistrationEntries(lib, ModuleFile(module_anchor));
    UpdateRegistry(RegistryPath(), [&](RegistryTree& tree) {
      for (const RegistryEntry& entry : entries) {
        tree.CreateKey(entry.key);
        for (const auto& [name, data] : entry.values) tree.Set(entry.key, name, data);
      }
    });
  });
}

HRESULT ServerUnregister(const TypeLibDesc& lib, const void*) {
  return Boundary([&] {
    std::vector<RegistryEntry> entries = RegistrationEntries(lib, {});
    UpdateRegistry(RegistryPath(), [&](RegistryTree& tree) {
      // A key left without values goes; one still holding a value that registration did not
      // write stays, and so do keys below ours that others wrote.
      for (const RegistryEntry& entry : entries) {
        for (const auto& [name, data] : entry.values) tree.DeleteValue(entry.key, name);
        tree.DeleteKeyIfEmpty(entry.key);
      }
    });
  });
}

}  // namespace com

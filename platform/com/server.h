// In-process servers. A server module declares its type library once (`com::TypeLibDesc`: the
// library, its interfaces and its classes) and its version information, and
// PARVOLIN_SERVER_ENTRY_POINTS gives it the four entry points of an in-process server plus the
// two through which the registration tool reads the embedded type library and version:
//
//   DllGetClassObject   one class factory per class; CLASS_E_CLASSNOTAVAILABLE otherwise
//   DllCanUnloadNow     S_OK only with no objects and no locks in this module
//   DllRegisterServer   writes every registry entry from the embedded type library
//   DllUnregisterServer removes exactly what registration wrote
//   DllGetTypeLib       the embedded type library
//   DllGetVersionInfo   the version information
//
// Thread safety: the entry points are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"

namespace com {

// Creates a new object of a class and returns it as IUnknown.
using CreateFn = HRESULT (*)(REFIID riid, void** ppv);

// The published attribute by which a class declares that it requires a transaction.
inline constexpr GUID kTransactionRequiredAttribute{
    0x17093CC5, 0x9BD2, 0x11CF, {0xAA, 0x4F, 0x30, 0x4B, 0xF8, 0x9C, 0x00, 0x01}};

struct CoClassDesc {
  std::u16string_view name;
  CLSID clsid;
  std::u16string_view progid;
  WORD flags;  // TYPEFLAG_FCANCREATE for creatable classes
  const InterfaceDesc* default_interface;
  bool transaction_required;
  std::u16string_view threading_model;  // "Apartment"
  CreateFn create;
};

struct TypeLibDesc {
  std::u16string_view name;
  GUID libid;
  WORD major, minor;
  LCID lcid;
  std::u16string_view help_string;
  WORD flags;
  std::vector<std::u16string_view> imports;  // names of the libraries it refers to
  std::vector<const InterfaceDesc*> interfaces;
  std::vector<CoClassDesc> classes;
};

// A module's version resource. Every module of the system is at 1.0 in US English, Unicode, and
// registers itself: a descriptor names the module and its file, and the rest may stand.
struct VersionInfo {
  WORD file_version[4] = {1, 0, 0, 0};
  WORD product_version[4] = {1, 0, 0, 0};
  std::u16string_view file_version_text = u"1.00";
  std::u16string_view product_version_text = u"1.00";
  std::u16string_view product_name;
  std::u16string_view internal_name;
  std::u16string_view original_filename;
  WORD language = 0x0409;
  WORD code_page = 1200;
  bool ole_self_register = true;
};

// The standard creation function for class T: a new object, QueryInterface'd for riid.
template <class T>
HRESULT CreateObjectOf(REFIID riid, void** ppv) {
  return Boundary([&] {
    ComPtr<T> object = T::Make();
    Check(object->QueryInterface(riid, ppv));
  });
}

// What the entry points do, for the module whose type library is `lib`; `module_anchor` is any
// address inside the module (used to find the module's own file).
// `counts` are the module's own (ThisModule() expanded inside the module): the factory's
// LockServer counts there.
HRESULT ServerGetClassObject(const TypeLibDesc& lib, ModuleCounts& counts, REFCLSID clsid,
                             REFIID riid, void** ppv);
HRESULT ServerCanUnloadNow(const ModuleCounts& counts);
HRESULT ServerRegister(const TypeLibDesc& lib, const void* module_anchor);
HRESULT ServerUnregister(const TypeLibDesc& lib, const void* module_anchor);

// The marshaler class that carries type-library interfaces between apartments.
inline constexpr CLSID kTypeLibMarshaler{
    0x00020424, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace com

// The four entry points are what a server module exports. The two for the registration tool are
// exported on Linux only: on Windows the type library is embedded as a resource, written at
// build time by a program linked with the module's own code.
#ifdef _WIN32
#define PARVOLIN_SERVER_EXPORT __declspec(dllexport)
#define PARVOLIN_TOOL_EXPORT
#else
#define PARVOLIN_SERVER_EXPORT __attribute__((visibility("default")))
#define PARVOLIN_TOOL_EXPORT __attribute__((visibility("default")))
#endif

// Defines the module's exported entry points from two functions returning its descriptions.
#define PARVOLIN_SERVER_ENTRY_POINTS(TypeLibFn, VersionFn)                                        \
  extern "C" PARVOLIN_SERVER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid,        \
                                                              void** ppv) {                       \
    return ::com::ServerGetClassObject(TypeLibFn(), ::com::ThisModule(), clsid, riid, ppv);       \
  }                                                                                               \
  extern "C" PARVOLIN_SERVER_EXPORT HRESULT DllCanUnloadNow() {                                   \
    return ::com::ServerCanUnloadNow(::com::ThisModule());                                        \
  }                                                                                               \
  extern "C" PARVOLIN_SERVER_EXPORT HRESULT DllRegisterServer() {                                 \
    return ::com::ServerRegister(TypeLibFn(), reinterpret_cast<const void*>(&DllRegisterServer)); \
  }                                                                                               \
  extern "C" PARVOLIN_SERVER_EXPORT HRESULT DllUnregisterServer() {                               \
    return ::com::ServerUnregister(TypeLibFn(),                                                   \
                                   reinterpret_cast<const void*>(&DllUnregisterServer));          \
  }                                                                                               \
  extern "C" PARVOLIN_TOOL_EXPORT const ::com::TypeLibDesc* DllGetTypeLib() {                     \
    return &TypeLibFn();                                                                          \
  }                                                                                               \
  extern "C" PARVOLIN_TOOL_EXPORT const ::com::VersionInfo* DllGetVersionInfo() {                 \
    return &VersionFn();                                                                          \
  }

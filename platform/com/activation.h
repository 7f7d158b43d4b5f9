// Activation: apartments, the registry file, creation by ProgID and CLSID, in-process class
// objects and module loading, as the real platform's COM library offers them.
//
// The registry is a text file (see registry.h) named by the environment variable
// PARVOLIN_REGISTRY, else `parvolin.reg` beside the platform library itself (or, in a build
// configured with PARVOLIN_STATE_REGISTRY, that file as placed relative to the installed
// library, e.g. /var/lib/parvolin/parvolin.reg for one in /usr/lib). What activation
// learns from it (the server module of a class, the class of a ProgID) is kept for as long as
// the file is unchanged, as a RegistrySnapshot tells: a registration by any process is seen at
// the next creation, an edit of the file by hand within kRegistryRecheck.
//
// Thread safety: all functions are thread-safe. Objects created are bound to the calling
// thread's apartment.
#pragma once

#include <string>

#include "platform/com/automation.h"
#include "platform/com/error.h"

#ifndef _WIN32  // the SDK declares these
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// One apartment per thread; calls nest (S_FALSE when already initialised).
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// ProgID -> CLSID through the registry: CO_E_CLASSSTRING for an unknown or malformed ProgID.
HRESULT CLSIDFromProgID(LPCOLESTR progid, CLSID* clsid);
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progid);  // caller frees with CoTaskMemFree
void CoTaskMemFree(void* p);

// The class object for `clsid`: one registered in-process wins, else the module the registry
// names is loaded (once) and asked through DllGetClassObject. REGDB_E_CLASSNOTREG when the
// class is not registered, CO_E_DLLNOTFOUND when its module cannot be loaded, CO_E_ERRORINDLL
// when it lacks the entry points. CO_E_NOTINITIALIZED without CoInitialize on this thread.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

// Registers a class object in-process (it then wins over the registry); *cookie revokes it.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// Unloads every loaded module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
#endif

namespace com {

// The path of the registry file in use.
std::string RegistryPath();
// Overrides the registry path for this process (the client tool's option); empty restores the
// default.
void SetRegistryPath(const std::string& path);

// Files named in the registry (a server module, a type library's folder) are stored relative
// to the registry file's folder when they lie in it or below it, and absolute otherwise; so a
// tree holding the registry and its servers works wherever it is unpacked or moved, and a
// staged install keeps no trace of the staging folder.
//
// The form to store for `file` (an absolute path) in the registry in use.
std::string RegistryEntryForFile(const std::string& file);
// The file that a stored entry names: a relative entry resolved against the registry file's
// folder, an absolute one as it stands.
std::string FileOfRegistryEntry(std::string_view entry);

// Creates by ProgID and returns the IDispatch; ComError with the language's "ActiveX component
// can't create object" (429) naming the ProgID and the underlying reason on failure.
ComPtr<IDispatch> CreateObject(std::u16string_view progid);

template <class T>
ComPtr<T> CreateInstance(REFCLSID clsid) {
  ComPtr<T> r;
  Check(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<T>(), r.put_void()));
  return r;
}

// Enters an apartment for the lifetime of the holder.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
};

}  // namespace com

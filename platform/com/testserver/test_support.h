// Helpers of the activation tests: a registry of the test's own, and the test modules' files.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/com/activation.h"
#include "platform/testing/temp_directory.h"

namespace test_server {

// A fresh registry file in a directory of its own, in use by this process while the object
// lives.
class ScopedRegistry {
 public:
  ScopedRegistry() { com::SetRegistryPath(path()); }
  ~ScopedRegistry() { com::SetRegistryPath({}); }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;

  std::string path() const { return dir_.File("parvolin.reg"); }
  std::string dir() const { return dir_.path().string(); }

 private:
  support::TempDirectory dir_{"parvolin-activation"};
};

// The absolute file of a module built beside the platform library, or "" when there is none.
// Found from the platform library's own place rather than through the program's search path,
// which a sanitizer's dlopen wrapper does not see.
inline std::string ModulePath(const char* file) {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<const void*>(&CoInitialize), &info) || !info.dli_fname) return {};
  std::filesystem::path path = std::filesystem::path(info.dli_fname).parent_path() / file;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return std::filesystem::absolute(path, ec).string();
}

// The description in the thread's error info (UTF-8), or "" when there is none.
inline std::string ErrorDescription() {
  com::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK) return {};
  com::Bstr text;
  info->GetDescription(text.put());
  return com::Utf16ToUtf8(text.View());
}

// Whether the module is loaded in this process now.
inline bool IsLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// Calls one of the module's entry points that take no arguments, as the registration tool
// does, and unloads it again (unless activation holds it too). With RTLD_NOLOAD among `flags`
// it calls the module as loaded now, and throws when it is not loaded.
inline HRESULT CallEntryPoint(const std::string& path, const char* name,
                              int flags = RTLD_NOW | RTLD_LOCAL) {
  void* handle = ::dlopen(path.c_str(), flags);
  if (!handle) throw std::runtime_error("cannot load " + path);
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(handle, name));
  HRESULT hr = fn ? fn() : E_NOTIMPL;
  ::dlclose(handle);
  return hr;
}

}  // namespace test_server

// The file of the module (DLL or program) that holds an address: how a server finds its own
// path to register and its own embedded type library.
#pragma once

#include <string>

#include "platform/com/types.h"

namespace com {

// The full path of the module containing `anchor`; empty when none does or the name cannot be
// read.
inline std::wstring ModuleFileOf(const void* anchor) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(anchor), &module))
    return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace com

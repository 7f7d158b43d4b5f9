// Linked into a DLL that must stay loaded for the rest of the process once loaded (as
// `-z nodelete` keeps a Linux library): it pins its module when the DLL is loaded. The data
// tier's connections, enlisted in a transaction that outlives the server modules, run its code
// until the transaction ends.
#include "platform/com/types.h"

namespace {

const bool kPinned = [] {
  HMODULE module = nullptr;
  return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                            reinterpret_cast<LPCWSTR>(&kPinned), &module) != 0;
}();

}  // namespace

// The recordset's early-bound client, compiled on its own against the platform SDK's
// declarations of the data-access library (see ado_client.cpp).
#pragma once

#include <string>

struct IUnknown;

namespace ado_client {

using ExpectFn = void (*)(bool condition, const std::string& what);

// Calls `recordset` (three rows: FID 1, 2, 3 and FName "one", "two", "three", on its first
// row) through the library's function table, reporting each check to `expect`.
void CheckThroughTheLibrarysTable(IUnknown* recordset, ExpectFn expect);

}  // namespace ado_client

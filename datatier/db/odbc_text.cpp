/*
 * Wraps the COM string conversions so that a ComError becomes nullopt; any other exception, such
 * as std::bad_alloc, still reaches the caller.
 */
#include "datatier/db/odbc_text.h"

#include "platform/com/bstr.h"
#include "platform/com/error.h"

namespace datatier::db {

std::optional<std::u16string> Utf16Of(std::string_view utf8) {
  try {
    return com::Utf8ToUtf16(utf8);
  } catch (const com::ComError&) {
    return std::nullopt;
  }
}

std::optional<std::string> Utf8Of(std::u16string_view utf16) {
  try {
    return com::Utf16ToUtf8(utf16);
  } catch (const com::ComError&) {
    return std::nullopt;
  }
}

}  // namespace datatier::db

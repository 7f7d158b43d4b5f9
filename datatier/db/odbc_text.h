// Text between the data tier's UTF-8 and the UTF-16 of the Unicode ODBC API, apart from the
// ODBC headers, whose Windows type names the platform's own headers spell their own way.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace datatier::db {

// nullopt for text that is not valid UTF-8 (or UTF-16: an unpaired surrogate).
std::optional<std::u16string> Utf16Of(std::string_view utf8);
std::optional<std::string> Utf8Of(std::u16string_view utf16);

}  // namespace datatier::db

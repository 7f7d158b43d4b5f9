// From the keys of a connection string with Provider=ODBC to the connection string the ODBC
// driver manager reads: every key but the data tier's own goes to the driver, each value
// spelled the way ODBC reads it back unchanged.
//
// ODBC ends a value at the first `;` unless it is braced, and a braced value ends at the first
// lone `}`; so a value holding `;`, starting with `{` or with blanks at its ends is braced, its
// `}` doubled. A value given already braced (Driver={PostgreSQL Unicode}) is read as ODBC reads
// it. A value holding `;` and then `=` is refused: a driver that reads no braces would read
// what follows as keys of its own. Keys are written as given, and a key ODBC cannot spell (holding
// one of `[]{}(),;?*=!@`) is refused, as is SaveFile, which would have the driver manager write the
// connection's settings, password among them, to a file.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection_string.h"

namespace datatier::db {

// The keys of a Provider=ODBC connection string that the data tier reads itself and never
// passes to the driver.
inline bool IsDataTierOdbcKey(std::string_view key) {
  return SameName(key, "Provider") || SameName(key, "Schema") || SameName(key, "CheckUser") ||
         SameName(key, "Synchronous");
}

struct OdbcConnectString {
  std::string text;                  // for the driver manager: holds the secrets
  std::string without_secrets;       // the same without Password and Pwd, keys in lower case
  std::vector<std::string> secrets;  // the values no message may show
};

// Throws Error(kConnectString) for a key ODBC cannot spell or must not be given, and when
// neither Driver, DSN nor FileDSN names the driver.
// With `login`, the connection string of that login instead: its UID, and none of the
// settings' own login keys (UID, Username, User) or secrets.
OdbcConnectString ToOdbcConnectString(const ConnectionSettings& settings,
                                      const std::string* login = nullptr);

// The connection string of the check login `check_user` (CheckUser): the same driver and
// database, logged in as that user, with no password of the data tier's own login (the check
// login's comes from the driver's own settings, such as PostgreSQL's password file).
OdbcConnectString ToCheckConnectString(const ConnectionSettings& settings,
                                       const std::string& check_user);

// `value` as ODBC reads it from a connection string: a braced value unbraced (its `}}` as `}`).
std::string OdbcValue(std::string_view value);

}  // namespace datatier::db

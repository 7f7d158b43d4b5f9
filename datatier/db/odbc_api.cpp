/*
 * Starts ODBC once for the process, prepares statements in the encoding the platform's driver
 * reads, and turns UTF-16 text from the driver into UTF-8. DiagnosticsOf reads a handle's error
 * records and passes their text through Narrow. Apart from the environment, the functions share no
 * state.
 */
#include "datatier/db/odbc_api.h"

#include <algorithm>
#include <optional>

#include "datatier/db/connection.h"
#include "datatier/db/odbc_text.h"

namespace datatier::db {

SQLHENV Environment() {
  // A failed start is stored as the null handle rather than thrown here, so later calls throw too
  // instead of trying again.
  static SQLHENV environment = [] {
    SQLHENV env = SQL_NULL_HANDLE;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)))
      return static_cast<SQLHENV>(SQL_NULL_HANDLE);
    // ODBC wants the version set before any connection handle is allocated from the environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return env;
  }();
  if (environment == SQL_NULL_HANDLE)
    throw Error(Error::Kind::kDatabase, "cannot start the ODBC driver manager");
  return environment;
}

SQLRETURN Prepare(SQLHSTMT statement, [[maybe_unused]] std::string_view sql,
                  [[maybe_unused]] std::u16string& wide) {
#ifdef _WIN32
  return SQLPrepareW(statement, Wide(wide), static_cast<SQLINTEGER>(wide.size()));
#else
  std::string utf8(sql);
  return SQLPrepare(statement, reinterpret_cast<SQLCHAR*>(utf8.data()),
                    static_cast<SQLINTEGER>(utf8.size()));
#endif
}

std::string Narrow(const SQLWCHAR* text, SQLLEN units, std::size_t capacity) {
  // A negative length counts as 0, and 3000 units reported for a buffer of 2048 are cut to 2047.
  // The capacity must be at least 1.
  std::size_t length =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLLEN>(units, 0)), capacity - 1);
  std::u16string wide(reinterpret_cast<const char16_t*>(text), length);
  if (std::optional<std::string> utf8 = Utf8Of(wide)) return *utf8;
  std::string ascii;
  // Text that is not valid UTF-16 still gives a readable message, with a question mark for each
  // unit beyond ASCII.
  for (char16_t c : wide) ascii += c < 0x80 ? static_cast<char>(c) : '?';
  return ascii;
}

std::vector<Diagnostic> DiagnosticsOf(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<Diagnostic> found;
  if (handle == SQL_NULL_HANDLE) return found;
  // ODBC numbers records from 1; the loop stops at the first one it cannot get, or after eight.
  for (SQLSMALLINT record = 1; record <= 8; ++record) {
    SQLWCHAR state[6] = {};
    SQLWCHAR message[2048] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, record, state, &native, message,
                                  static_cast<SQLSMALLINT>(std::size(message)), &length);
    if (!Succeeded(rc)) break;
    found.push_back(
        {Narrow(state, 5, std::size(state)), native, Narrow(message, length, std::size(message))});
  }
  return found;
}

}  // namespace datatier::db

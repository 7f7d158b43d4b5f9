// The few pieces of the Unicode ODBC API that the ODBC provider builds on: its headers (with
// the Windows ones before them where they declare the types <sql.h> builds on), handles freed
// with their owners, UTF-16 text in and out, and the diagnostics of a failed call.
//
// Thread safety: Environment is safe from any thread; a Handle belongs to one thread at a time.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

namespace datatier::db {

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the Unicode ODBC API speaks UTF-16");

inline bool Succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

inline SQLWCHAR* Wide(std::u16string& text) {
  return reinterpret_cast<SQLWCHAR*>(text.data());
}

// Prepares the statement `sql` (UTF-8), `wide` being the same text in UTF-16. Through unixODBC
// the SQLite driver's wide entry point garbles characters beyond ASCII in the statement (bound
// values pass whole), while its narrow one takes the UTF-8 text as SQLite reads it; on Windows
// the narrow one would read the text in the ANSI code page instead.
SQLRETURN Prepare(SQLHSTMT statement, std::string_view sql, std::u16string& wide);

// A handle freed with its owner.
class Handle {
 public:
  Handle(SQLSMALLINT type, SQLHANDLE parent) : type_(type) {
    if (!Succeeded(SQLAllocHandle(type, parent, &handle_))) handle_ = SQL_NULL_HANDLE;
  }
  ~Handle() {
    if (handle_ != SQL_NULL_HANDLE) SQLFreeHandle(type_, handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT type_;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// The process's one ODBC environment, asking for ODBC 3 behaviour; never freed, since
// connections may be closed as late as the process's exit.
// Throws Error(kDatabase) when the driver manager cannot be started.
SQLHENV Environment();

struct Diagnostic {
  std::string state;  // SQLSTATE, five characters
  SQLINTEGER native = 0;
  std::string message;
};

// The text of a buffer of `capacity` units that the driver filled, `units` long as it reported
// (cut to what the buffer holds: the driver ends what it wrote with a NUL).
std::string Narrow(const SQLWCHAR* text, SQLLEN units, std::size_t capacity);

// The diagnostic records of `handle`'s last call (of handle type `type`).
std::vector<Diagnostic> DiagnosticsOf(SQLSMALLINT type, SQLHANDLE handle);

}  // namespace datatier::db

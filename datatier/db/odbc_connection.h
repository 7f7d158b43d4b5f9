// The ODBC provider of the database seam, through the Unicode ODBC API: the platform's own data
// access API on Windows, and unixODBC elsewhere.
//
// The engine behind the driver (SQL_DBMS_NAME) decides the SQL spellings and the rules, which
// are those of the engine's own provider: the connection holds the engine's rules object
// (engine_rules.h), written once for both, and asks it, branching on no engine:
//   SQLite      WAL mode, synchronous FULL (or NORMAL, as asked), foreign keys enforced, a busy
//               timeout of 10 s;
//               BeginWrite is BEGIN IMMEDIATE. Queries and checks run under PRAGMA query_only,
//               which SQLite enforces for every statement, where the engine's own provider
//               uses an authorizer that ODBC does not reach.
//   PostgreSQL  the session settings pinned as the engine's own provider pins them (SET after
//               connecting, where that provider sets startup options); reads run read-only,
//               statements inside a transaction under a savepoint (Write without one), checks
//               read-only and always rolled back, session advisory locks let go; with a check
//               login, checks outside a write transaction run on a connection of that login.
// Any other engine is refused when the connection opens.
//
// Transactions are the engine's own statements (BEGIN, COMMIT, ...) with the driver left in
// autocommit mode, so that each engine begins the kind of transaction the seam asks for. Every
// statement is prepared and its parameters bound (SQLBindParameter), never spliced into its
// text; a text holding a second statement, a NUL character, or a statement that would change
// the connection's transaction or settings, is refused before the driver sees it.
//
// Time limits (a transaction's deadline, a check's limit) stop a running statement with
// SQLCancel from a watch thread, where the engines' own providers use a progress handler or the
// statement timeout: the driver then ends the statement as the engine does when interrupted.
//
// Messages never show the connection string's secrets, even where a driver echoes them.
//
// Thread safety: one thread at a time per connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datatier/db/connection.h"

namespace datatier::db {

struct OdbcAddress {
  std::string connect_string;        // as the driver manager reads it, secrets included
  std::vector<std::string> secrets;  // the values no message may show
  std::string schema;                // PostgreSQL: the schema of the tables; empty for public
  // PostgreSQL: the driver manager's connection string of the check login (CheckUser), as
  // which checks made outside a write transaction run; empty for none.
  std::string check_connect_string;
  // SQLite: commits synced to disk only at checkpoints (Synchronous=NORMAL), not at each one.
  bool synchronous_normal = false;
};

std::unique_ptr<Connection> OpenOdbc(const OdbcAddress& address, const std::string& description);

}  // namespace datatier::db

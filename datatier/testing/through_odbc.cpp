// Linked into a suite that takes its PostgreSQL server from PARVOLIN_PG_CONNECT (the whole-stack
// suite), this makes the suite reach that server through the PostgreSQL ODBC driver: before any
// test runs, the variable is rewritten to name the same server, database and login with
// Provider=ODBC. Without the driver the variable is cleared, so that the suite skips its tests
// rather than run them through PostgreSQL's own provider under this suite's name.
#include <stdlib.h>

#include "datatier/testing/odbc_database.h"

namespace {

const bool kThroughOdbc = [] {
  if (!getenv("PARVOLIN_PG_CONNECT")) return false;
  std::optional<std::string> odbc = datatier::testing::OdbcFormOfPostgresServer();
  if (odbc)
    setenv("PARVOLIN_PG_CONNECT", odbc->c_str(), 1);
  else
    unsetenv("PARVOLIN_PG_CONNECT");
  return odbc.has_value();
}();

}  // namespace

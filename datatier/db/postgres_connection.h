// The PostgreSQL provider of the database seam, through libpq.
//
// Every statement goes through the extended query protocol, which the server itself refuses
// for a text holding more than one statement, so a second statement never runs. Each text is
// prepared once per connection (the 64 run most recently are kept), in the same round trip as
// its first run. `?` placeholders become `$1`, `$2`, ... outside literals, quoted names and
// comments. Statements that would end or change the connection's transaction or settings
// (BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, SET, RESET, DISCARD, ...) and those that reach
// outside the database (COPY, DO, CALL, LOAD) are refused before they are sent.
//
// Inside a transaction each Execute and Query runs under a savepoint, so that a failing
// statement leaves the transaction as it was before it, as on SQLite, instead of dooming all
// of it; a Write runs without one (Connection::Write), since every savepoint a transaction
// keeps makes the next ones dearer. A query runs read-only (the server enforces it), so a
// query that would write is refused by the server and changes nothing. A statement's guards
// go to the server in one round trip with it.
//
// The password is never part of a connection string: libpq reads it from its own settings
// (PGPASSWORD, or the password file PGPASSFILE or ~/.pgpass). A connection that the server
// dropped is noticed when a transaction begins and is opened anew once.
//
// Thread safety: one thread at a time per connection.
#pragma once

#include <memory>
#include <string>

#include "datatier/db/connection.h"

namespace datatier::db {

// Where the server is: libpq's keywords and values (host, port, dbname, user), no password.
struct PostgresAddress {
  std::string host;  // a host name, an address, or a socket directory (starting with '/')
  std::string port;
  std::string database;
  std::string user;
};

std::unique_ptr<Connection> OpenPostgres(const PostgresAddress& address,
                                         const std::string& description);

// `?` placeholders as `$n`, outside quotes and comments; `count` receives how many there were.
std::string NumberPlaceholders(std::string_view sql, int* count);

}  // namespace datatier::db

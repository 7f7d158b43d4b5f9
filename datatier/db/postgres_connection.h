// The PostgreSQL provider of the database seam, through libpq.
//
// The connection: its transport, transactions, checks and settings. The engine's rules (its
// transaction forms, guards, locks, pinned settings) are PostgresRules (postgres_rules.h), which
// the ODBC provider drives as well; what it makes of SQL text before sending it is in
// postgres_sql.h, its cells in postgres_cells.h.
//
// Every statement goes through the extended query protocol, which the server itself refuses
// for a text holding more than one statement, so a second statement never runs. Each text is
// prepared once per connection (the 64 run most recently are kept), in the same round trip as
// its first run. `?` placeholders become `$1`, `$2`, ... outside literals, quoted names and
// comments. Statements that would end or change the connection's transaction or settings
// (BEGIN, COMMIT, ROLLBACK, SAVEPOINT, RELEASE, SET, RESET, DISCARD, ...) and those that reach
// outside the database (COPY, DO, CALL, LOAD) are refused before they are sent.
//
// Every connection pins the session settings the data tier's SQL relies on, whatever the
// defaults of the server, the database or the role: standard_conforming_strings on, the
// search_path (the schema, then temporary tables), DateStyle ISO, client encoding UTF-8,
// extra_float_digits 3, transactions that may write and read committed. A read-only
// transaction is rolled back rather than committed, so no statement in it leaves a setting
// changed; InKnownState tells the pool when a connection's reported settings moved anyway.
// That rollback is sent at once but its answer is read with the connection's next statement,
// in that statement's round trip: a session already lost fails the commit, a rollback that
// fails later fails the next call.
// The server's notices never reach the host's standard error: they go into the message of
// the statement that then fails.
//
// A check (Check) runs read-only with its limit as the statement timeout, is always rolled
// back, lets go of any session advisory lock, and may not call the functions that act on
// other sessions or the server; outside a transaction that may write, it runs on a second
// connection logged in as `check_user` when one is given. A transaction with a deadline gives
// every statement the time left as its statement timeout.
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
// dropped is noticed when a transaction begins and is opened anew once; with several hosts
// named, opening anew looks for the session the target asks for again, so that after a
// failover the work goes to the new primary. A server that stops answering (cut off by the
// network) is given up by TCP keepalives within 5 s instead of the kernel's quarter hour;
// a connection to a primary that has become a standby is not handed on (InKnownState).
//
// A commit is reported only once the server confirmed it: a commit whose wait for the
// synchronous standbys was cut short (cancelled at the transaction's deadline, which the
// statement timeout does not end, or the session ended) may not outlive a failover, and fails,
// although the primary may keep it.
//
// Behind a transaction-mode pooler (PostgresAddress::transaction_pooler) no statement is
// kept prepared and the pinned settings are set anew at the start of every transaction, since
// consecutive transactions may run on different server sessions.
//
// Thread safety: one thread at a time per connection.
#pragma once

#include <memory>
#include <string>

#include "datatier/db/connection.h"

namespace datatier::db {

// Where the server is: libpq's keywords and values (host, port, dbname, user), no password;
// and the schema whose tables the data tier uses.
struct PostgresAddress {
  std::string host;  // a host name, an address, or a socket directory (starting with '/')
  std::string port;
  std::string database;
  std::string user;
  std::string schema;  // an SQL name; empty for "public"
  // The login that checks made outside a write transaction run as, or empty for `user`. A login of
  // its own, granted no more than reading, keeps a check from anything the data tier's own
  // login may do beyond that (end its other sessions, read the server's files): a role merely
  // set within the session could be set back by the check itself.
  std::string check_user;
  // libpq's target_session_attrs: with several hosts (a comma-separated list, `port` one for all
  // or one each), which of them a session goes to ("read-write" follows the primary); empty for
  // libpq's default, the first that answers.
  std::string target_session_attrs;
  std::string connect_timeout;  // seconds, per host tried; empty for 10
  // Whether a transaction-mode pooler stands between the data tier and the server, handing each
  // transaction a server session of its own choice: nothing may then rest on the session
  // (statements are not kept prepared, the pinned settings are set in every transaction).
  bool transaction_pooler = false;
};

std::unique_ptr<Connection> OpenPostgres(const PostgresAddress& address,
                                         const std::string& description);

}  // namespace datatier::db

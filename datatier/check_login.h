// What keeps the checks (ExecSql of a query: the caller's own SQL, run by design) to the
// business tables, on the database's side: the privileges of the login the checks run as on a
// server, the authorizer of SQLite's own provider on a file. The checks' answer is one bit per
// call, so anything the checks' login may read can be read bit by bit; what must stay out of
// their reach (a host's accounts and tokens) lives where that login has no rights at all:
//
//   PostgreSQL  checks run as the connection string's CheckUser (else as its User): a login
//               made by CreateCheckLogin, granted USAGE on the data tier's schema and SELECT on
//               its tables, nothing more. Private tables live in a schema of their own
//               (PrivateConnectString), on which no grant is made.
//   SQLite      the authorizer lets a check read the data tier's tables alone, so private
//               tables may stay in the file. Through ODBC the driver offers no authorizer:
//               nothing keeps a check from the file's other tables.
//
// Thread safety: the functions are thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace datatier {

// Makes login `name` on the PostgreSQL server `connect_string` names (the login it names must
// be allowed to create roles), or brings an existing one to the same rights: it may log in, is
// no superuser and may not create roles or databases, and may use the data tier's schema and
// read its tables (created first when missing). It is given no password: the operator sets
// one (ALTER ROLE ... PASSWORD) or lets the server authenticate it another way. A login with
// more rights than a check needs (a superuser, a member of a role with server-file, program or
// signalling rights) is refused, not changed. Throws db::Error saying what failed, also for a
// database that is not a PostgreSQL server, and std::invalid_argument for a name that is not a
// plain SQL name.
void CreateCheckLogin(std::string_view connect_string, std::string_view name);

// The connection string under which tables that checks must not reach are kept, for the
// database `connect_string` names: on PostgreSQL (its own provider or ODBC) the same database
// and login with Schema set to the data tier's schema followed by `suffix` (public_host for
// "_host"), created when missing with no grants beyond its owner's, and the tables `tables`
// moved into it from the data tier's schema where an older version kept them there; elsewhere
// `connect_string` itself. Throws db::Error.
std::string PrivateConnectString(std::string_view connect_string, std::string_view suffix,
                                 std::span<const std::string_view> tables);

// Why checks made through `connect_string` could reach more than a check may, saying what to
// run instead: the login they run as is a superuser, may create roles, is a member of a role
// with rights on the server's files, programs, other sessions or all data, or may use the
// private schema of `private_connect_string` (PrivateConnectString) or read any of `tables` in
// it; on SQLite through ODBC, always. nullopt when none of this holds. Throws db::Error when the
// database cannot be asked.
std::optional<std::string> CheckReachProblem(std::string_view connect_string,
                                             std::string_view private_connect_string,
                                             std::span<const std::string_view> tables);

}  // namespace datatier

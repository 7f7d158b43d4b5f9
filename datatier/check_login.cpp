/*
 * Sets up and verifies, on PostgreSQL, a login for checks that is granted reading of the data
 * tier's tables, while the host's own tables sit in a separate schema. One function creates the
 * role and its grants, another creates the private schema and returns a connection string leading
 * to it, and a third takes both strings and asks the server whether the role checks run as could
 * reach the private tables. Changes to roles and schemas run in a write transaction under a named
 * lock. Databases without such logins are turned away, passed through or judged by their provider.
 */
#include "datatier/check_login.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "datatier/db/dialects.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/schema/schema.h"
#include "platform/com/ascii.h"

namespace datatier {
namespace {

constexpr std::string_view kDefaultSchema = "public";

// Runs schema::Ensure on the way, so the data tier's tables are there before any are granted or
// moved.
db::Pool::Lease Connect(std::string_view connect_string) {
  return db::Pool::Instance().Acquire(db::Resolve(connect_string), &schema::Ensure);
}

// Whether the connection reaches a PostgreSQL server, through its own provider or ODBC.
bool OnPostgres(const db::Connection& c) {
  // Compares addresses, so it relies on connections handing out the one shared dialect object, not
  // a copy.
  return &c.SqlDialect() == &db::kPostgresDialect;
}

// The name becomes an identifier in SQL text, where it cannot be bound as a parameter. "check_1"
// passes; "1check" and "a-b" do not. PostgreSQL cuts identifiers at 63 bytes, hence the limit.
bool IsPlainName(std::string_view name) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  return !name.empty() && name.size() < 64 && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) {
           return letter(c) || std::isdigit(static_cast<unsigned char>(c));
         });
}

// A role name as SQL quotes it: the login's name is case-sensitive, as libpq sends it.
std::string Quoted(std::string_view name) {
  // Does no escaping: CreateCheckLogin, its caller, has already refused names that IsPlainName
  // rejects, so no quote occurs inside.
  return "\"" + std::string(name) + "\"";
}

// PrivateConnectString writes this same setting, so on its result this yields the private schema.
std::string SchemaOf(std::string_view connect_string) {
  return db::ConnectionSettings::Parse(connect_string)
      .Get("Schema")
      .value_or(std::string(kDefaultSchema));
}

// The lock is taken inside the transaction and held to its end, so a second caller waits and then
// sees what the first one made. The bodies' "create if absent" tests depend on that. PostgreSQL
// can roll back roles, grants and schemas, so a failure halfway leaves none of them behind.
template <class F>
void InWriteTransaction(db::Connection& c, std::string_view lock, F&& body) {
  c.BeginWrite();
  try {
    c.LockUntilEnd(lock);
    body();
    c.Commit();
  } catch (...) {
    c.Rollback();
    throw;
  }
}

// Gives nullopt for no row, a null or another type. Mind the comparisons: nullopt == 0 is false,
// but nullopt != 0 is true, so a test with != 0 treats a missing answer like a nonzero one.
std::optional<std::int64_t> Integer(const db::Rows& rows) {
  if (rows.RowCount() == 0) return std::nullopt;
  if (const auto* n = std::get_if<std::int64_t>(&rows.At(0, 0))) return *n;
  return std::nullopt;
}

// A null cell also gives empty text, which ExcessRights needs: string_agg over no memberships
// returns null.
std::string Text(const db::Rows& rows) {
  if (rows.RowCount() == 0) return {};
  if (const auto* t = std::get_if<std::string>(&rows.At(0, 0))) return *t;
  return {};
}

// What role `role` holds beyond a check's rights: superuser, role creation, row security
// bypassed, or membership of any other role (whose rights a check could take on with
// set_config('role', ...)). Empty when nothing.
std::string ExcessRights(db::Connection& c, const std::string& role) {
  db::Value name[] = {role};
  // The first matching flag wins, so a superuser who may also create roles is reported only as a
  // superuser.
  db::Rows flags = c.Query(
      "SELECT CASE WHEN rolsuper THEN 'a superuser' WHEN rolcreaterole THEN 'allowed to create "
      "roles' WHEN rolbypassrls THEN 'allowed past row security' ELSE '' END FROM pg_roles "
      "WHERE rolname = ?",
      name);
  if (std::string what = Text(flags); !what.empty()) return what;
  // Direct memberships are enough to look at, since an indirect one always starts with a direct
  // one.
  db::Rows member = c.Query(
      "SELECT string_agg(g.rolname, ', ' ORDER BY g.rolname) FROM pg_auth_members m JOIN "
      "pg_roles g ON g.oid = m.roleid JOIN pg_roles r ON r.oid = m.member WHERE r.rolname = ?",
      name);
  if (std::string roles = Text(member); !roles.empty()) return "a member of " + roles;
  return {};
}

}  // namespace

void CreateCheckLogin(std::string_view connect_string, std::string_view name) {
  if (!IsPlainName(name))
    throw std::invalid_argument("the check login '" + std::string(name) +
                                "' is not a plain SQL name (letters, digits, _; up to 63)");
  db::Pool::Lease c = Connect(connect_string);
  if (!OnPostgres(*c))
    throw db::Error(db::Error::Kind::kDatabase,
                    c->Description() +
                        ": only a PostgreSQL server has logins; on SQLite the checks are kept to "
                        "the data tier's tables by the connection itself");
  const std::string role(name);
  const std::string schema = SchemaOf(connect_string);
  std::string tables;
  for (std::string_view table : schema::TableNames())
    tables += (tables.empty() ? "" : ", ") + schema + "." + std::string(table);
  InWriteTransaction(*c, "check login", [&] {
    db::Value named[] = {role};
    // A missing role is created without special rights; an existing one is accepted only if it
    // holds no excess. Running this again for the same login therefore just repeats the grants.
    if (Integer(c->Query("SELECT count(*) FROM pg_roles WHERE rolname = ?", named)) == 0)
      c->Execute("CREATE ROLE " + Quoted(role) +
                 " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS");
    else if (std::string excess = ExcessRights(*c, role); !excess.empty())
      throw db::Error(db::Error::Kind::kDatabase,
                      c->Description() + ": the login '" + role + "' exists and is " + excess +
                          ", more than a check may do; choose another name");
    // SELECT on a table is of no use to a role without USAGE on its schema, so both are granted.
    c->Execute("GRANT USAGE ON SCHEMA " + schema + " TO " + Quoted(role));
    c->Execute("GRANT SELECT ON " + tables + " TO " + Quoted(role));
  });
}

std::string PrivateConnectString(std::string_view connect_string, std::string_view suffix,
                                 std::span<const std::string_view> tables) {
  db::Pool::Lease c = Connect(connect_string);
  // Without PostgreSQL there is no separate schema, and the host's tables stay where the given
  // string leads.
  if (!OnPostgres(*c)) return std::string(connect_string);
  const std::string schema = SchemaOf(connect_string);
  // For example, schema "public" with suffix "_host" gives "public_host".
  const std::string private_schema = schema + std::string(suffix);
  InWriteTransaction(*c, "private schema " + private_schema, [&] {
    db::Value named[] = {private_schema};
    if (Integer(c->Query("SELECT count(*) FROM pg_namespace WHERE nspname = ?", named)) == 0)
      c->Execute("CREATE SCHEMA " + private_schema);
    // Kept in the data tier's schema before: moved, rows and all.
    for (std::string_view table : tables) {
      // PostgreSQL stores unquoted names in lowercase, so the catalog is asked for that form,
      // while ALTER TABLE can use the table's own spelling.
      const std::string lower = com::AsciiLowercase(table);
      db::Value old_place[] = {schema, lower}, new_place[] = {private_schema, lower};
      const char* count = "SELECT count(*) FROM pg_tables WHERE schemaname = ? AND tablename = ?";
      // Moves a table only when the old schema has it and the new one does not. A second run finds
      // nothing to move, and a table present in both stays put, as SET SCHEMA would fail on the
      // clash.
      if (Integer(c->Query(count, old_place)) != 0 && Integer(c->Query(count, new_place)) == 0)
        c->Execute("ALTER TABLE " + schema + "." + std::string(table) + " SET SCHEMA " +
                   private_schema);
    }
  });
  db::ConnectionSettings settings = db::ConnectionSettings::Parse(connect_string);
  settings.Set("Schema", private_schema);
  settings.Set("CheckUser", std::nullopt);
  return settings.ToString();
}

// Returns the first problem found, going from the role's general rights to the private schema and
// then to its single tables.
std::optional<std::string> CheckReachProblem(std::string_view connect_string,
                                             std::string_view private_connect_string,
                                             std::span<const std::string_view> tables) {
  db::Target target = db::Resolve(connect_string);
  db::Pool::Lease c = Connect(connect_string);
  if (!OnPostgres(*c)) {
    if (target.provider == "SQLite") return std::nullopt;
    return c->Description() +
           ": through ODBC nothing keeps a check from the other tables of a SQLite file (the "
           "driver has no authorizer); serve the file with Provider=SQLite instead";
  }
  std::optional<std::string> check_user = target.settings.Get("CheckUser");
  // With CheckUser unset or empty, checks run as the connection's own login, whose name the server
  // supplies.
  const std::string role =
      check_user && !check_user->empty() ? *check_user : Text(c->Query("SELECT current_user"));
  const std::string fix =
      " Make a check login with `parvolin init --check-login NAME` on this database, and add "
      "CheckUser=NAME to the host's connection string.";
  const std::string who = check_user ? "the check login '" + role + "'"
                                     : "the login '" + role + "' (no CheckUser is given)";
  // Needed besides the privilege queries below, which count inherited rights but not those a
  // member could gain only by switching roles.
  if (std::string excess = ExcessRights(*c, role); !excess.empty())
    return c->Description() + ": checks would run as " + who + ", which is " + excess + "." + fix;
  const std::string private_schema = SchemaOf(private_connect_string);
  // has_schema_privilege raises an error for an unknown schema, so the CASE asks it only when the
  // schema exists and otherwise answers 0.
  db::Value asked[] = {private_schema, role, private_schema};
  if (Integer(c->Query("SELECT CASE WHEN EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = ?) "
                       "THEN CAST(has_schema_privilege(?, ?, 'USAGE') AS INTEGER) ELSE 0 END",
                       asked)) != 0)
    return c->Description() + ": checks would run as " + who + ", which may use schema " +
           private_schema + " of the host's own tables." + fix;
  // Reached only when the role lacks USAGE on the schema. A SELECT right is still reported,
  // because it would take effect as soon as USAGE was granted.
  for (std::string_view table : tables) {
    const std::string qualified = private_schema + "." + std::string(table);
    // to_regclass returns null for a missing table instead of failing, and folds case as SQL does,
    // so no lowercase form is needed here.
    db::Value on[] = {qualified, role, qualified};
    if (Integer(c->Query("SELECT CASE WHEN to_regclass(?) IS NULL THEN 0 ELSE "
                         "CAST(has_table_privilege(?, ?, 'SELECT') AS INTEGER) END",
                         on)) != 0)
      return c->Description() + ": checks would run as " + who + ", which may read " +
             private_schema + "." + std::string(table) + "." + fix;
  }
  return std::nullopt;
}

}  // namespace datatier

/*
 * Keeps users, hashed tokens and counts of failed logins in three database tables, holding a
 * pooled connection only while it is needed. Work that must read before it writes runs in
 * InWriteTransaction under a lock named after a table; lone statements run directly on a lease.
 * Login claims an attempt, checks the password, takes the attempt back and makes a session token,
 * and Authenticate later finds that token by its hash. The constructor prepares all this: it
 * starts libsodium, creates the tables and settles the connection string the other methods use.
 */
#include "tools/accounts/accounts.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "datatier/check_login.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "datatier/schema/schema.h"

namespace accounts {
namespace {

namespace db = datatier::db;

// Authenticate refuses a token without this prefix before it hashes or queries anything, so
// changing it would shut out the tokens already handed out.
constexpr std::string_view kTokenPrefix = "pvt_";
constexpr std::size_t kMinPasswordLength = 8;

// Token expiry is written and compared with this clock; the throttle uses ThrottleNow, whose clock
// the policy can replace.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host's tables, which no check may read: on a server they live in a schema of their own
// (datatier::PrivateConnectString), whose connection string the Accounts keep.
constexpr std::string_view kHostTables[] = {"QXHostUser", "QXHostToken", "QXHostLoginFailure"};

// The data tier's schema was made when the Accounts were (and is not in the host's schema).
db::Pool::Lease Connect(const std::string& connect_string) {
  return db::Pool::Instance().Acquire(db::Resolve(connect_string), nullptr);
}

// Runs `body` in one write transaction holding the lock `lock`, so that hosts side by side take
// turns on what it reads and writes.
template <class F>
auto InWriteTransaction(const std::string& connect_string, std::string_view lock, F&& body) {
  // The lease lives to the end of the function, so the lock, the statements and the commit all use
  // one connection.
  db::Pool::Lease connection = Connect(connect_string);
  // Stands outside the try, so a transaction that failed to begin is not rolled back.
  connection->BeginWrite();
  try {
    connection->LockUntilEnd(lock);
    // A void result cannot be kept in a variable, so the two kinds of body need separate branches;
    // both commit only after the body has returned.
    if constexpr (std::is_void_v<decltype(body(*connection))>) {
      body(*connection);
      connection->Commit();
    } else {
      auto result = body(*connection);
      connection->Commit();
      return result;
    }
  } catch (...) {
    // Exceptions of the body, such as AccountError or RateLimited, and a failed commit end up
    // here: what was written is undone and the caller gets the same exception.
    connection->Rollback();
    throw;
  }
}

std::string Hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back removes: 32
  // bytes need a buffer of 65 and give 64 digits.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// The hash has no salt or key, so the same token gives the same text and can be found by equality
// in SQL. A slow hash is not needed, since a token carries 32 random bytes. The prefix is hashed
// along with the rest.
std::string TokenHash(std::string_view token) {
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return Hex(digest, sizeof digest);
}

// AddUser and SetPassword both hash here, which keeps the length rule in one place. The result
// holds its own random salt and cost settings, so hashing one password twice gives two different
// strings.
std::string PasswordHash(std::string_view password) {
  if (password.size() < kMinPasswordLength)
    throw AccountError("a password needs at least " + std::to_string(kMinPasswordLength) +
                       " characters");
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("hashing the password ran out of memory");
  return hash;
}

// The salt and cost are read back from the stored string, so hashes must be checked this way and
// not by comparing two of them.
bool PasswordMatches(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// A hash no password matches, checked for unknown names so that they cost what a known name
// costs and do not tell the caller which names exist.
const std::string& DecoyHash() {
  // Made once, on first use, and C++ makes other threads wait for it. Going through PasswordHash
  // gives it the same cost settings as a real user's hash, and the 64 random digits pass the
  // length rule.
  static const std::string hash = [] {
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    return PasswordHash(Hex(random, sizeof random));
  }();
  return hash;
}

// std::get throws when the value holds another type, so a column that may be null has to be tested
// before this or Integer is called.
std::string Text(const db::Value& v) {
  return std::get<std::string>(v);
}
std::int64_t Integer(const db::Value& v) {
  return std::get<std::int64_t>(v);
}

// Case is ignored because PostgreSQL folds unquoted names: a table created as QXHostUser is listed
// there as qxhostuser.
bool HasTable(db::Connection& c, std::string_view name) {
  for (const std::string& table : c.TableNames())
    if (table.size() == name.size() &&
        std::equal(table.begin(), table.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  return false;
}

// Under the lock that hosts starting together take in turn; a server would also say of
// CREATE TABLE IF NOT EXISTS that a table was there already, on every start.
void CreateTables(db::Connection& c) {
  // This table is created last, so finding it means the others exist too. A table added later
  // needs a test of its own, or databases that already have this one would never get it.
  if (HasTable(c, "QXHostLoginFailure")) return;
  c.Execute(
      "CREATE TABLE IF NOT EXISTS QXHostUser (FName TEXT PRIMARY KEY, FUserID INTEGER NOT NULL, "
      "FRole TEXT NOT NULL, FPasswordHash TEXT NOT NULL)");
  c.Execute(
      "CREATE TABLE IF NOT EXISTS QXHostToken (FTokenID BIGINT PRIMARY KEY, "
      "FTokenHash TEXT NOT NULL UNIQUE, FName TEXT NOT NULL, FKind TEXT NOT NULL, "
      "FExpires BIGINT NOT NULL, FRevoked INTEGER NOT NULL, FLabel TEXT NOT NULL)");
  c.Execute(
      "CREATE TABLE IF NOT EXISTS QXHostLoginFailure (FKey TEXT PRIMARY KEY, "
      "FCount INTEGER NOT NULL, FSince BIGINT NOT NULL)");
}

// FName is the primary key, so there is one row at most. A stored role that ParseRole does not
// know throws instead of passing as a missing user.
std::optional<User> FindUser(db::Connection& c, std::string_view name) {
  db::Value params[] = {std::string(name)};
  db::Rows rows = c.Query("SELECT FName, FUserID, FRole FROM QXHostUser WHERE FName = ?", params);
  if (rows.RowCount() == 0) return std::nullopt;
  return User{Text(rows.At(0, 0)), static_cast<LONG>(Integer(rows.At(0, 1))),
              ParseRole(Text(rows.At(0, 2)))};
}

// An UPDATE or DELETE that matches no row is no error in SQL, so without this call a mistyped name
// would seem to succeed.
void RequireUser(db::Connection& c, std::string_view name) {
  if (!FindUser(c, name)) throw AccountError("there is no user '" + std::string(name) + "'");
}

}  // namespace

// This text is stored in FRole and read back by ParseRole, so the two must agree. A new role needs
// its own branch here, as whatever is not kClerk is written as "reader".
std::string_view RoleName(Role role) {
  return role == Role::kClerk ? "clerk" : "reader";
}

Role ParseRole(std::string_view text) {
  if (text == "reader") return Role::kReader;
  if (text == "clerk") return Role::kClerk;
  throw std::invalid_argument("unknown role '" + std::string(text) +
                              "' (the roles are reader and clerk)");
}

Accounts::Accounts(std::string connect_string, LoginPolicy policy)
    : connect_string_(std::move(connect_string)), policy_(policy) {
  // Must come before any hashing or random bytes. A second Accounts is fine: sodium_init returns 1
  // when it has run already, and only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
  // Runs while connect_string_ still names the data tier; the next step replaces it with the place
  // of the host's tables, which the later methods use.
  datatier::CreateSchema(connect_string_);
  connect_string_ = datatier::PrivateConnectString(connect_string_, kHostSchemaSuffix, kHostTables);
  InWriteTransaction(connect_string_, "QXHostUser", CreateTables);
}

std::optional<std::string> ChecksReachProblem(const std::string& connect_string,
                                              const std::string& checks_connect_string) {
  // Finds the host's tables with the same call as the constructor, so `connect_string` is the one
  // given to the constructor, not the one connect_string() returns.
  return datatier::CheckReachProblem(
      checks_connect_string,
      datatier::PrivateConnectString(connect_string, kHostSchemaSuffix, kHostTables), kHostTables);
}

void Accounts::AddUser(const User& user, std::string_view password) const {
  if (user.name.empty() || user.name.size() > kMaxNameLength)
    throw AccountError("a user's name has 1 to " + std::to_string(kMaxNameLength) + " bytes");
  // Hashing is slow by design, so it is done before the transaction and other hosts do not wait
  // for the lock meanwhile.
  std::string hash = PasswordHash(password);
  InWriteTransaction(connect_string_, "QXHostUser", [&](db::Connection& c) {
    // Under the lock no other AddUser can slip in between this test and the INSERT, so a taken
    // name gets this message and not a key violation from the database.
    if (FindUser(c, user.name)) throw AccountError("the user '" + user.name + "' exists already");
    db::Value params[] = {user.name, std::int64_t{user.user_id}, std::string(RoleName(user.role)),
                          hash};
    c.Execute("INSERT INTO QXHostUser (FName, FUserID, FRole, FPasswordHash) VALUES (?, ?, ?, ?)",
              params);
  });
}

void Accounts::SetPassword(std::string_view name, std::string_view password) const {
  std::string hash = PasswordHash(password);
  InWriteTransaction(connect_string_, "QXHostUser", [&](db::Connection& c) {
    RequireUser(c, name);
    db::Value set[] = {hash, std::string(name)};
    c.Execute("UPDATE QXHostUser SET FPasswordHash = ? WHERE FName = ?", set);
    db::Value end[] = {std::string(name)};
    // In the same transaction as the new hash, so neither change shows without the other.
    // 'session' must match the kind that Login gives to NewToken.
    c.Execute("UPDATE QXHostToken SET FRevoked = 1 WHERE FName = ? AND FKind = 'session'", end);
  });
}

void Accounts::SetRole(std::string_view name, Role role) const {
  InWriteTransaction(connect_string_, "QXHostUser", [&](db::Connection& c) {
    RequireUser(c, name);
    db::Value params[] = {std::string(RoleName(role)), std::string(name)};
    // Tokens hold no role: Authenticate reads it from this row, so the change reaches existing
    // tokens at their next use.
    c.Execute("UPDATE QXHostUser SET FRole = ? WHERE FName = ?", params);
  });
}

void Accounts::RemoveUser(std::string_view name) const {
  InWriteTransaction(connect_string_, "QXHostUser", [&](db::Connection& c) {
    RequireUser(c, name);
    db::Value params[] = {std::string(name)};
    // Tokens refer to their user by name, so any left behind would work again once a user of that
    // name was added.
    c.Execute("DELETE FROM QXHostToken WHERE FName = ?", params);
    c.Execute("DELETE FROM QXHostUser WHERE FName = ?", params);
  });
}

std::vector<User> Accounts::ListUsers() const {
  // The lease is a temporary that ends with this statement, so the loop below reads the rows
  // without holding a connection.
  db::Rows rows = Connect(connect_string_)
                      ->Query("SELECT FName, FUserID, FRole FROM QXHostUser ORDER BY FName");
  std::vector<User> users;
  for (std::size_t r = 0; r < rows.RowCount(); ++r)
    users.push_back({Text(rows.At(r, 0)), static_cast<LONG>(Integer(rows.At(r, 1))),
                     ParseRole(Text(rows.At(r, 2)))});
  return users;
}

std::int64_t Accounts::ThrottleNow() const {
  auto now = policy_.clock ? policy_.clock() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

namespace {

// The wait before the next attempt after `failures` counted ones (see LoginPolicy).
std::int64_t WaitAfter(std::int64_t failures, const LoginPolicy& policy) {
  if (failures < policy.max_failures) return 0;
  const std::int64_t most = policy.window.count();
  std::int64_t wait = policy.limit_wait.count();
  // With the default policy 5 failures wait 5 seconds, 6 wait 10 and 10 wait 160; 11 would give
  // 320 and are cut to the window's 300. Stopping once `most` is reached also keeps a large count
  // from overflowing.
  for (std::int64_t i = policy.max_failures; i < failures && wait < most; ++i) wait *= 2;
  return std::min(wait, most);
}

}  // namespace

// One transaction under the failures' lock reads every key and counts the attempt against each,
// so that the check and the count are one step.
void Accounts::ClaimAttempt(std::span<const std::string> keys) const {
  InWriteTransaction(connect_string_, "QXHostLoginFailure", [&](db::Connection& c) {
    const std::int64_t now = ThrottleNow();
    std::vector<bool> current(keys.size());
    std::int64_t wait = 0;
    // The first pass only reads. Counting waits for the second, so a refusal because of one key
    // leaves the others as they were.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      db::Value find[] = {keys[k]};
      db::Rows rows = c.Query("SELECT FCount, FSince FROM QXHostLoginFailure WHERE FKey = ?", find);
      if (rows.RowCount() == 0) continue;
      const std::int64_t since = Integer(rows.At(0, 1));
      // With a window of 300 seconds, a key last counted at 1000 still matters at 1299 and is
      // forgotten at 1300. Its row stays and is reused below.
      if (since + policy_.window.count() <= now) continue;  // forgotten
      current[k] = true;
      // The wait runs from the last counted attempt, and the longest over the keys wins. Six
      // failures with the last at 1000 mean 10 seconds, so at 1004 there are 6 left; below the
      // limit the sum is never positive unless the clock has gone back.
      wait = std::max(wait, since + WaitAfter(Integer(rows.At(0, 0)), policy_) - now);
    }
    if (wait > 0) throw RateLimited(std::chrono::seconds(wait));
    for (std::size_t k = 0; k < keys.size(); ++k) {
      db::Value params[] = {now, keys[k]};
      if (current[k]) {
        // FSince moves with each counted attempt, so the window is measured from the latest one,
        // not the first.
        c.Execute("UPDATE QXHostLoginFailure SET FCount = FCount + 1, FSince = ? WHERE FKey = ?",
                  params);
      } else if (c.Execute("UPDATE QXHostLoginFailure SET FCount = 1, FSince = ? WHERE FKey = ?",
                           params) == 0) {
        // Reached when the UPDATE above matched no row, meaning the key has never been counted or
        // its row was deleted after a right password.
        db::Value insert[] = {keys[k], now};
        c.Execute("INSERT INTO QXHostLoginFailure (FKey, FCount, FSince) VALUES (?, 1, ?)", insert);
      }
    }
  });
}

// A right password: the name from this address starts afresh, and the address has its attempt
// back.
void Accounts::TakeBackAttempt(const std::string& name_key, const std::string& address_key) const {
  InWriteTransaction(connect_string_, "QXHostLoginFailure", [&](db::Connection& c) {
    db::Value name[] = {name_key};
    c.Execute("DELETE FROM QXHostLoginFailure WHERE FKey = ?", name);
    db::Value address[] = {address_key};
    // Lowered and not deleted, so one right password does not erase the failures that other names
    // had from this address: a count of 3 became 4 with the claim and is 3 again here. The test
    // keeps it from going below zero.
    c.Execute("UPDATE QXHostLoginFailure SET FCount = FCount - 1 WHERE FKey = ? AND FCount > 0",
              address);
  });
}

std::optional<std::string> Accounts::Login(std::string_view name, std::string_view password,
                                           std::string_view address) const {
  const std::string address_key = "address:" + std::string(address);
  // Names no user can have are counted against the address only, not kept.
  if (name.empty() || name.size() > kMaxNameLength) {
    ClaimAttempt(std::span(&address_key, 1));
    return std::nullopt;
  }
  const std::string name_key = address_key + " user:" + std::string(name);
  const std::string keys[] = {name_key, address_key};
  ClaimAttempt(keys);

  // Stays empty for an unknown name. The block returns the connection before the slow password
  // check starts.
  std::string hash;
  {
    db::Value params[] = {std::string(name)};
    db::Rows rows = Connect(connect_string_)
                        ->Query("SELECT FPasswordHash FROM QXHostUser WHERE FName = ?", params);
    hash = rows.RowCount() == 0 ? std::string() : Text(rows.At(0, 0));
  }
  // The order matters: with !hash.empty() first, && would skip the hashing for an unknown name and
  // the answer would come sooner. The last test keeps the decoy from ever counting as a match.
  bool matches = PasswordMatches(hash.empty() ? DecoyHash() : hash, password) && !hash.empty();
  // The claimed attempt is not taken back here, which is how a wrong password comes to be counted.
  if (!matches) return std::nullopt;
  TakeBackAttempt(name_key, address_key);
  // Throws AccountError if the user was removed after the password was read, since NewToken looks
  // the name up again.
  return NewToken(name, "session", policy_.session_lifetime, "login");
}

std::string Accounts::CreateApiToken(std::string_view name, std::chrono::seconds lifetime,
                                     std::string_view label) const {
  // NewToken checks that the user exists. A lifetime of zero or less is stored as given and makes
  // a token that has already expired.
  return NewToken(name, "api", lifetime, label);
}

std::string Accounts::NewToken(std::string_view name, std::string_view kind,
                               std::chrono::seconds lifetime, std::string_view label) const {
  unsigned char random[32];
  randombytes_buf(random, sizeof random);
  // Four characters of prefix and 64 hexadecimal digits make 68.
  std::string token = std::string(kTokenPrefix) + Hex(random, sizeof random);
  InWriteTransaction(connect_string_, "QXHostToken", [&](db::Connection& c) {
    RequireUser(c, name);
    // The lock keeps two hosts from taking the same number. MAX over an empty table still returns
    // one row, holding null, and the first token then gets number 1.
    db::Rows last = c.Query("SELECT MAX(FTokenID) FROM QXHostToken");
    std::int64_t id = db::IsNull(last.At(0, 0)) ? 1 : Integer(last.At(0, 0)) + 1;
    db::Value params[] = {id,
                          TokenHash(token),
                          std::string(name),
                          std::string(kind),
                          Now() + static_cast<std::int64_t>(lifetime.count()),
                          std::string(label)};
    c.Execute(
        "INSERT INTO QXHostToken (FTokenID, FTokenHash, FName, FKind, FExpires, FRevoked, FLabel) "
        "VALUES (?, ?, ?, ?, ?, 0, ?)",
        params);
  });
  // Reached only after the commit. The table has just the hash, so this is the one chance to hand
  // the text out.
  return token;
}

std::optional<User> Accounts::Authenticate(std::string_view token) const {
  if (!token.starts_with(kTokenPrefix)) return std::nullopt;
  // The comparison is strict, so a token is refused from the very second in FExpires. The join
  // takes the user's current UserID and role, and yields no row once the user is gone.
  db::Value params[] = {TokenHash(token), Now()};
  db::Rows rows = Connect(connect_string_)
                      ->Query(
                          "SELECT u.FName, u.FUserID, u.FRole FROM QXHostToken t "
                          "JOIN QXHostUser u ON u.FName = t.FName "
                          "WHERE t.FTokenHash = ? AND t.FRevoked = 0 AND t.FExpires > ?",
                          params);
  if (rows.RowCount() == 0) return std::nullopt;
  return User{Text(rows.At(0, 0)), static_cast<LONG>(Integer(rows.At(0, 1))),
              ParseRole(Text(rows.At(0, 2)))};
}

// One UPDATE is a single step in the database, so no lock is taken. The row is kept and marked, so
// the token still shows in ListTokens, and revoking it again still returns true.
bool Accounts::Revoke(std::string_view token) const {
  db::Value params[] = {TokenHash(token)};
  return Connect(connect_string_)
             ->Execute("UPDATE QXHostToken SET FRevoked = 1 WHERE FTokenHash = ?", params) > 0;
}

bool Accounts::RevokeById(std::int64_t id) const {
  db::Value params[] = {id};
  return Connect(connect_string_)
             ->Execute("UPDATE QXHostToken SET FRevoked = 1 WHERE FTokenID = ?", params) > 0;
}

std::vector<TokenInfo> Accounts::ListTokens() const {
  // Nothing is filtered out, so expired and revoked tokens are listed too. The fields of TokenInfo
  // are filled by position and must keep the order used below.
  db::Rows rows =
      Connect(connect_string_)
          ->Query(
              "SELECT FTokenID, FName, FKind, FExpires, FRevoked, FLabel FROM QXHostToken "
              "ORDER BY FTokenID");
  std::vector<TokenInfo> tokens;
  for (std::size_t r = 0; r < rows.RowCount(); ++r)
    tokens.push_back({Integer(rows.At(r, 0)), Text(rows.At(r, 1)), Text(rows.At(r, 2)),
                      Integer(rows.At(r, 3)), Integer(rows.At(r, 4)) != 0, Text(rows.At(r, 5))});
  return tokens;
}

void Accounts::Ping() const {
  // The result is dropped: a database that does not answer shows as an exception, not as a return
  // value.
  Connect(connect_string_)->Query("SELECT 1");
}

}  // namespace accounts

// The host's users and their tokens, kept in the database the host serves, so that every host
// in front of that database knows the same users and accepts the same tokens, and no host keeps
// state of its own. No check may read them (datatier/check_login.h): on PostgreSQL they live in
// a schema of their own, the data tier's schema followed by kHostSchemaSuffix (public_host),
// made with no grants; tables an older host kept in the data tier's schema are moved there.
// On SQLite they stay in the file, where SQLite's own provider keeps checks to the data tier's
// tables.
//   QXHostUser          FName (the login), FUserID (the UserID its calls act as), FRole,
//                       FPasswordHash (Argon2id, libsodium's crypto_pwhash_str form)
//   QXHostToken         FTokenHash (BLAKE2b of the token: the token itself is never stored),
//                       FName, FKind ("session" from a login, "api" for scripts), FExpires
//                       (Unix seconds), FRevoked, FLabel
//   QXHostLoginFailure  FKey ("address:ADDRESS user:NAME" for a name from an address, or
//                       "address:ADDRESS"), FCount, FSince: attempts counted within the window
//                       (each before its password is checked; a success takes its own back) and
//                       the time of the last, for the throttle
//
// A token is 32 random bytes in hexadecimal after the prefix "pvt_"; it is shown once, when it
// is made. Roles: a reader may call the methods that only read and the checks; a clerk all.
//
// Thread safety: an Accounts object is immutable after construction and every member is safe
// from any thread (each takes a pooled connection of its own for its statements).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"

namespace accounts {

enum class Role { kReader, kClerk };
std::string_view RoleName(Role role);
// "reader" or "clerk"; std::invalid_argument naming the text otherwise.
Role ParseRole(std::string_view text);

struct User {
  std::string name;
  LONG user_id = 0;
  Role role = Role::kReader;
};

// A refusal that the caller is told about: a missing user, a name taken, a weak password.
class AccountError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Too many wrong passwords for this user from this address, or from this address for any
// names: try again after `retry_after`.
class RateLimited : public std::runtime_error {
 public:
  RateLimited(std::chrono::seconds retry_after)
      : std::runtime_error("too many failed logins; try again later"), retry_after(retry_after) {}
  std::chrono::seconds retry_after;
};

// The throttle on logins counts attempts per name and address, and per address, never per name
// alone: a stranger's wrong passwords slow the stranger, not the user at another address. From
// the max_failures-th failure on, the next attempt waits limit_wait, doubled with each further
// failure, at most the window; a key's count is forgotten a window after its last failure.
struct LoginPolicy {
  int max_failures = 5;  // per name and address, and per address, within the window
  std::chrono::seconds window{300};
  std::chrono::seconds limit_wait{5};
  // How long the answer to a wrong password is held back (by the host, without holding a
  // worker).
  std::chrono::milliseconds failure_delay{500};
  std::chrono::seconds session_lifetime{8 * 3600};
  // The throttle's clock; the system's when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

struct TokenInfo {
  std::int64_t id = 0;  // the row's number, for revoking by `token revoke`
  std::string name;
  std::string kind;
  std::int64_t expires = 0;
  bool revoked = false;
  std::string label;
};

inline constexpr std::string_view kHostSchemaSuffix = "_host";

// Why checks made through `checks_connect_string` (`connect_string` itself, or a standby of
// that database) could read the host's accounts kept on `connect_string`, or do more than a
// check may (the login they run as is a superuser, ...), saying what to run; nullopt when they
// cannot. Throws datatier::db::Error when the database cannot be asked.
std::optional<std::string> ChecksReachProblem(const std::string& connect_string,
                                              const std::string& checks_connect_string);

class Accounts {
 public:
  // Creates the data tier's schema and the tables above when missing (once, under a lock the
  // database holds, so hosts starting together do it once). Throws datatier::db::Error.
  Accounts(std::string connect_string, LoginPolicy policy);

  // Names are 1 to kMaxNameLength bytes.
  static constexpr std::size_t kMaxNameLength = 128;

  // Throws AccountError for a name that is empty, too long, taken or unknown, or a password
  // shorter than 8 characters.
  void AddUser(const User& user, std::string_view password) const;
  // A new password ends every session token of the user (API tokens stay).
  void SetPassword(std::string_view name, std::string_view password) const;
  void SetRole(std::string_view name, Role role) const;
  // Removes the user and every token of it.
  void RemoveUser(std::string_view name) const;
  std::vector<User> ListUsers() const;

  // A new session token, or nullopt for a wrong name or password (a name longer than
  // kMaxNameLength is wrong without further ado, counted against the address alone). Throws
  // RateLimited, counting nothing and checking no password, while the name from this address or
  // the address must wait; the attempt is counted before its password is checked, so that
  // attempts at once cannot pass the limit together.
  std::optional<std::string> Login(std::string_view name, std::string_view password,
                                   std::string_view address) const;
  // A new API token for scripts, valid for `lifetime`.
  std::string CreateApiToken(std::string_view name, std::chrono::seconds lifetime,
                             std::string_view label) const;
  // The user a token acts for, as it stands now; nullopt for an unknown, expired or revoked
  // token or a removed user.
  std::optional<User> Authenticate(std::string_view token) const;
  // Revokes the token itself (a logout); false when it was unknown.
  bool Revoke(std::string_view token) const;
  // Revokes the token with this id; false when there is none.
  bool RevokeById(std::int64_t id) const;
  std::vector<TokenInfo> ListTokens() const;

  // Whether the database answers.
  void Ping() const;

  // Where the host's tables are: the connection string given, or on PostgreSQL that of their
  // schema.
  const std::string& connect_string() const { return connect_string_; }

 private:
  std::string NewToken(std::string_view name, std::string_view kind, std::chrono::seconds lifetime,
                       std::string_view label) const;
  void ClaimAttempt(std::span<const std::string> keys) const;
  void TakeBackAttempt(const std::string& name_key, const std::string& address_key) const;
  std::int64_t ThrottleNow() const;

  std::string connect_string_;
  LoginPolicy policy_;
};

}  // namespace accounts

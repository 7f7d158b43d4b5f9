// From a connection string to an open Connection: picks the provider named by "Provider",
// checks the keys that provider takes, and names the database by a canonical key under which
// the pool shelves its connections and a transaction finds the one it enlisted.
//
// Thread safety: pure functions, except that Open touches the file system.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"
#include "datatier/db/connection_string.h"

namespace datatier::db {

struct Target {
  std::string provider;     // canonical spelling, e.g. "SQLite"
  std::string key;          // the same for every spelling of one database; holds no secret
  std::string description;  // for messages: "SQLite database 'demo.db'"
  ConnectionSettings settings;
  // Whether writers of separate transactions run side by side (a server database) rather than
  // one after another (a file database with one writer at a time).
  bool concurrent_writers = false;
  // Whether the same text may name another database from another working directory (a
  // relative file name).
  bool relative = false;
};

// Throws Error(kConnectString) saying what is wrong: an empty or malformed text, an unknown
// or missing provider, a missing "Data Source", a key the provider does not take.
Target Resolve(std::string_view connect_string);

// Whether opening a file database may create its file where there is none.
enum class Creating { kAllowed, kRefused };

// Opens a new connection (creating an empty database file where there is none, unless
// refused). Throws Error(kDatabase) with the database's message.
std::unique_ptr<Connection> Open(const Target& target, Creating creating = Creating::kAllowed);

}  // namespace datatier::db

// Connection strings: `key=value` pairs separated by `;`, such as
//   Provider=SQLite;Data Source=demo.db
// Keys compare case-insensitively and surrounding blanks are dropped. A value may be quoted
// with `"` or `'` (the quote doubled inside) to hold a `;` or keep its blanks. Empty pairs
// (a trailing `;`) are ignored. A key given twice is an error.
//
// Messages never contain the value of a "Password" (or "Pwd") key, nor the whole connection
// string, which may hold one.
//
// Thread safety: pure functions.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/ascii.h"

namespace datatier::db {

// Names (keys, providers, tables, columns) compare without regard to ASCII case, as the
// registry's keys do.
using CaseInsensitiveLess = com::CaseInsensitiveLess;
bool SameName(std::string_view a, std::string_view b);

class ConnectionSettings {
 public:
  // Throws Error(kConnectString) naming what is wrong.
  static ConnectionSettings Parse(std::string_view text);

  // The value of `key`, or nullopt.
  std::optional<std::string> Get(std::string_view key) const;
  // The value of `key`; throws Error(kConnectString) naming the key when it is absent or empty.
  std::string Require(std::string_view key) const;
  // Throws Error(kConnectString) for the first key not in `known`, naming the provider.
  void RejectUnknownKeys(std::initializer_list<std::string_view> known,
                         std::string_view provider) const;

  const std::map<std::string, std::string, CaseInsensitiveLess>& values() const { return values_; }

  // Sets `key` (an existing key of any case keeps its spelling), or removes it for nullopt.
  void Set(std::string_view key, std::optional<std::string> value);
  // The settings as a connection string that Parse reads back as these: a value holding `;`,
  // a quote or blanks at its ends is quoted.
  std::string ToString() const;

 private:
  std::map<std::string, std::string, CaseInsensitiveLess> values_;
};

bool IsSecretKey(std::string_view key);

// The name of `names` closest to `word` by the slips of a typist (a letter inserted, dropped or
// changed, two swapped; ASCII case aside), when it is close enough to be one; empty otherwise.
// For the "did you mean" of a message.
std::string ClosestName(std::string_view word, const std::vector<std::string_view>& names);

// A connection string of a provider this build holds, for messages that show one: SQLite's where
// it is built, else a server's.
std::string_view ExampleConnectString();

}  // namespace datatier::db

// The data tier's providers as one table: each provider's name in connection strings, how it
// reads a connection string's keys into a Target and opens a connection to one, and an example
// of its connection strings for messages. The build generates the table from the providers it
// builds (PARVOLIN_PROVIDERS); a provider is one file defining its entry, k<Name>Provider.
//
// Thread safety: constants and pure functions, except that an entry's open touches the file
// system or the network.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "datatier/db/connection_string.h"
#include "datatier/db/provider.h"

namespace datatier::db {

struct ProviderEntry {
  std::string_view name;     // as "Provider" spells it, canonically
  std::string_view example;  // a connection string of this provider, for messages
  // Throws Error(kConnectString) saying which key or value it does not take.
  Target (*resolve)(ConnectionSettings settings);
  std::unique_ptr<Connection> (*open)(const Target& target, Creating creating);
};

// Each provider's entry, defined beside it where it is built.
extern const ProviderEntry kSQLiteProvider;
extern const ProviderEntry kPostgreSQLProvider;
extern const ProviderEntry kODBCProvider;

// The providers this build holds, in the order messages name them.
std::span<const ProviderEntry* const> Providers();

// What the providers' readers of connection strings share.
[[noreturn]] void FailConnectString(const std::string& what);
// A name as SQL reads it without quotes: letters, digits and underscores, not led by a digit.
bool IsPlainName(std::string_view name);
// File names in connection strings are UTF-8. A path built from a plain std::string reads it
// in the system's narrow code page on Windows, where two different names would then share one
// pool key (and one another's connections); as UTF-8 text they stay apart on every platform.
std::filesystem::path PathOfUtf8(std::string_view utf8);
std::string Utf8OfPath(const std::filesystem::path& path);
// "Synchronous": FULL (the default) or NORMAL, in any case; whether it is NORMAL (a commit
// synced to disk only at checkpoints).
bool SyncsAtCheckpointsOnly(const ConnectionSettings& s);

}  // namespace datatier::db

/*
 * Turns a connection string into a Target, and a Target into an open Connection, through the table
 * of providers. Resolve parses the string, finds the entry its Provider key names and leaves the
 * other keys to that entry; Open later finds the entry again by the name stored in the Target.
 * Faults in the string end in FailConnectString, which the providers share along with the helpers
 * for names, paths and the Synchronous setting.
 */
#include "datatier/db/provider.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "datatier/db/provider_table.h"

namespace datatier::db {

// Always throws, so callers go on as if the value were good, and a function may end with this call
// instead of a return.
void FailConnectString(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

// Takes "_a1" but not "1a" or the empty name, which is ruled out before front() is read. The casts
// matter because std::isalpha is undefined for negative char values.
bool IsPlainName(std::string_view name) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) {
           return letter(c) || std::isdigit(static_cast<unsigned char>(c));
         });
}

// Goes through char8_t because a path built from plain char is read in the platform's own
// encoding, which on Windows need not be UTF-8.
std::filesystem::path PathOfUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8OfPath(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// A missing key counts as FULL.
bool SyncsAtCheckpointsOnly(const ConnectionSettings& s) {
  std::optional<std::string> value = s.Get("Synchronous");
  if (!value || SameName(*value, "FULL")) return false;
  if (SameName(*value, "NORMAL")) return true;
  FailConnectString("Synchronous '" + *value + "' is not known (known: FULL, NORMAL)");
}

// Needs at least one entry in the table, and answers with the first one's example.
std::string_view ExampleConnectString() {
  return Providers().front()->example;
}

namespace {

// Built once, on the first call. The views point at the entries' own names, so the entries must
// outlive them.
const std::vector<std::string_view>& ProviderNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const ProviderEntry* provider : Providers()) all.push_back(provider->name);
    return all;
  }();
  return names;
}

std::string KnownProviders() {
  std::string known;
  for (std::string_view name : ProviderNames())
    known += (known.empty() ? "" : ", ") + std::string(name);
  return known;
}

}  // namespace

Target Resolve(std::string_view connect_string) {
  // A file name or a server's address would end at the NUL, naming another database.
  if (connect_string.find('\0') != std::string_view::npos)
    FailConnectString("it holds a NUL character");
  ConnectionSettings settings = ConnectionSettings::Parse(connect_string);
  auto provider = settings.Get("Provider");
  if (!provider || provider->empty()) {
    // A key misspelt is why a key is missing more often than a key left out.
    std::string misspelt;
    // Keeps the first key that comes close to "Provider".
    for (const auto& [key, value] : settings.values())
      if (misspelt.empty() && !ClosestName(key, {"Provider"}).empty()) misspelt = key;
    FailConnectString("key 'Provider' is missing" +
                      (misspelt.empty()
                           ? "; expected for example " + std::string(ExampleConnectString())
                           : "; key '" + misspelt + "' is not known (did you mean 'Provider'?)"));
  }
  // Moving the settings inside the loop is sound because the match returns at once.
  for (const ProviderEntry* entry : Providers())
    if (SameName(*provider, entry->name)) return entry->resolve(std::move(settings));
  const std::string closest = ClosestName(*provider, ProviderNames());
  FailConnectString("provider '" + *provider + "' is not known" +
                    (closest.empty() ? std::string() : " (did you mean '" + closest + "'?)") +
                    " (known: " + KnownProviders() + ")");
}

std::unique_ptr<Connection> Open(const Target& target, Creating creating) {
  for (const ProviderEntry* entry : Providers())
    if (target.provider == entry->name) return entry->open(target, creating);
  throw Error(Error::Kind::kConnectString, "provider " + target.provider + " cannot be opened");
}

}  // namespace datatier::db

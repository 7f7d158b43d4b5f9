#include "tools/parvolin/settings.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "datatier/db/connection.h"
#include "datatier/db/connection_string.h"
#include "platform/com/ascii.h"
#include "tools/parvolin/arguments.h"

namespace client {

const char* const kConnectionPrecedence =
    "The connection string comes from, first found: --connect; the section [NAME] of the\n"
    "config file chosen by --profile NAME; $PARVOLIN_CONNECT; the section [default] of the\n"
    "config file ($XDG_CONFIG_HOME/parvolin/config, else ~/.config/parvolin/config), which\n"
    "holds `connect = ...` and `user = ID` lines. A profile's user goes with its connection\n"
    "string; --user overrides it. Passwords never go into the file: PostgreSQL reads them\n"
    "from PGPASSWORD or the password file (PGPASSFILE, else ~/.pgpass).";

namespace {

constexpr std::string_view kDefaultProfile = "default";

std::string_view Trim(std::string_view s) {
  return com::Trim(s, " \t\r");
}

// A connection string from the file, refused when it holds a password.
void RefusePassword(const std::string& connect, const std::string& where) {
  datatier::db::ConnectionSettings settings;
  try {
    settings = datatier::db::ConnectionSettings::Parse(connect);
  } catch (const datatier::db::Error& e) {
    throw UsageError(where + ": " + e.what());
  }
  for (const auto& [key, value] : settings.values())
    if (datatier::db::IsSecretKey(key))
      throw UsageError(where + ": the connection string holds a password (key '" + key +
                       "'), which never goes into this file: PostgreSQL reads it from "
                       "PGPASSWORD or the password file (PGPASSFILE, else ~/.pgpass)");
}

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<Profile> ReadProfile(std::string_view text, const std::string& file,
                                   std::string_view profile) {
  std::optional<Profile> found;
  std::string section;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const std::string where = "config file '" + file + "' line " + std::to_string(number);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3)
        throw UsageError(where + ": a section is written [NAME]");
      section = std::string(Trim(line.substr(1, line.size() - 2)));
      if (section == profile && !found) found.emplace();
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) throw UsageError(where + ": expected KEY = VALUE");
    std::string key(Trim(line.substr(0, eq)));
    std::string value(Trim(line.substr(eq + 1)));
    if (section.empty()) throw UsageError(where + ": '" + key + "' stands outside any [section]");
    // Every line is checked, whichever profile is read, so that a fault shows at once.
    if (key == "connect") {
      RefusePassword(value, where);
      if (section == profile) found->connect = value;
    } else if (key == "user") {
      LONG id = ParseLong(value, where + ": user");
      if (section == profile) found->user_id = id;
    } else {
      throw UsageError(where + ": unknown key '" + key + "' (known: connect, user)");
    }
  }
  return found;
}

std::string ConfigPath() {
  if (auto xdg = Environment("XDG_CONFIG_HOME")) return *xdg + "/parvolin/config";
  if (auto home = Environment("HOME")) return *home + "/.config/parvolin/config";
  return {};
}

Connection ResolveConnection(const ConnectionFlags& flags) {
  Connection connection;
  connection.user_id = flags.user_id;
  if (flags.connect) {
    if (flags.connect->empty()) throw UsageError("--connect: the connection string is empty");
    connection.connect = flags.connect;
    connection.source = "--connect";
    return connection;
  }
  const std::string path = ConfigPath();
  std::optional<std::string> text = path.empty() ? std::nullopt : ReadFile(path);
  auto from_profile = [&](std::string_view name) -> bool {
    std::optional<Profile> profile = text ? ReadProfile(*text, path, name) : std::nullopt;
    if (!profile || !profile->connect) return false;
    connection.connect = profile->connect;
    if (!connection.user_id) connection.user_id = profile->user_id;
    connection.source = "profile " + std::string(name) + " of " + path;
    return true;
  };
  if (flags.profile) {
    if (!text)
      throw UsageError("--profile " + *flags.profile + ": there is no config file at '" + path +
                       "'");
    if (!from_profile(*flags.profile))
      throw UsageError("--profile " + *flags.profile + ": the config file '" + path +
                       "' has no section [" + *flags.profile + "] with a connect line");
    return connection;
  }
  if (auto env = Environment("PARVOLIN_CONNECT")) {
    connection.connect = env;
    connection.source = "PARVOLIN_CONNECT";
    return connection;
  }
  from_profile(kDefaultProfile);
  return connection;
}

}  // namespace client

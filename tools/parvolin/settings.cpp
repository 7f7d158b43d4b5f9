#include "tools/parvolin/settings.h"

#include <algorithm>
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

namespace {

// The value of a KEY = VALUE line, `text` being what follows the '=': in double quotes (a
// backslash escaping a quote or a backslash), in single quotes (as it is), or bare up to a '#'
// that starts the text or follows a blank; a comment may follow a quoted value. UsageError naming
// `where` for a quote left open or text after one.
std::string ConfigValue(std::string_view text, const std::string& where) {
  text = Trim(text);
  if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
    const char quote = text.front();
    std::string value;
    std::size_t i = 1;
    for (; i < text.size() && text[i] != quote; ++i) {
      if (quote == '"' && text[i] == '\\' && i + 1 < text.size() &&
          (text[i + 1] == '"' || text[i + 1] == '\\'))
        ++i;
      value += text[i];
    }
    if (i == text.size())
      throw UsageError(where + ": the value's quote " + quote + " is not closed");
    std::string_view rest = Trim(text.substr(i + 1));
    if (!rest.empty() && rest.front() != '#')
      throw UsageError(where + ": text after the quoted value; a comment starts with '#'");
    return value;
  }
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t'))
      return std::string(Trim(text.substr(0, i)));
  return std::string(text);
}

}  // namespace

ConfigFile ReadConfigFile(std::string_view text, const std::string& file,
                          std::string_view profile) {
  ConfigFile config;
  std::string section;
  std::size_t number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    const std::string where = "config file '" + file + "' line " + std::to_string(number);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The file's shape, which decides what belongs to each section, is checked throughout.
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos || close < 2 ||
          !(Trim(line.substr(close + 1)).empty() || Trim(line.substr(close + 1)).front() == '#'))
        throw UsageError(where + ": a section is written [NAME]");
      section = std::string(Trim(line.substr(1, close - 1)));
      if (std::find(config.sections.begin(), config.sections.end(), section) ==
          config.sections.end())
        config.sections.push_back(section);
      if (section == profile && !config.profile) config.profile.emplace();
      continue;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) throw UsageError(where + ": expected KEY = VALUE");
    std::string key(Trim(line.substr(0, eq)));
    if (section.empty()) throw UsageError(where + ": '" + key + "' stands outside any [section]");
    // What a line says is checked in the section read only: another may be for another
    // version of the tool, or not finished yet.
    if (section != profile) continue;
    const std::string value = ConfigValue(line.substr(eq + 1), where);
    if (key == "connect") {
      if (value.empty()) throw UsageError(where + ": connect is empty");
      RefusePassword(value, where);
      config.profile->connect = value;
    } else if (key == "user") {
      config.profile->user_id = ParseLong(value, where + ": user");
    } else {
      throw UsageError(where + ": unknown key '" + key + "'" +
                       DidYouMean(key, {"connect", "user"}) + " (known: connect, user)");
    }
  }
  return config;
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
  auto from_profile = [&](std::string_view name) -> ConfigFile {
    ConfigFile config = text ? ReadConfigFile(*text, path, name) : ConfigFile{};
    if (!config.profile || !config.profile->connect) return config;
    connection.connect = config.profile->connect;
    if (!connection.user_id) connection.user_id = config.profile->user_id;
    connection.source = "profile " + std::string(name) + " of " + path;
    return config;
  };
  if (flags.profile) {
    if (!text)
      throw UsageError("--profile " + *flags.profile + ": there is no config file at '" + path +
                       "'");
    ConfigFile config = from_profile(*flags.profile);
    if (!config.profile)
      throw UsageError("--profile " + *flags.profile + ": the config file '" + path +
                       "' has no section [" + *flags.profile + "]" +
                       DidYouMean(*flags.profile, config.sections));
    if (!connection.connect)
      throw UsageError("--profile " + *flags.profile + ": the section [" + *flags.profile +
                       "] of the config file '" + path + "' has no connect line");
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

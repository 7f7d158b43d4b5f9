#include "datatier/db/odbc_connect_string.h"

#include "datatier/db/connection.h"
#include "platform/com/ascii.h"

namespace datatier::db {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

// Unbraced, a value runs to the next `;`; one that starts with `{` would be read as braced, and
// blanks at its ends may be dropped. Other characters read back as they are, and are left
// unbraced, since not every driver reads braces (the SQLite driver reads them as part of the
// value).
bool NeedsBraces(std::string_view value) {
  return value.find(';') != std::string_view::npos ||
         (!value.empty() && (value.front() == '{' || value.front() == ' ' || value.back() == ' '));
}

std::string Spelled(std::string_view value) {
  if (!NeedsBraces(value)) return std::string(value);
  std::string braced = "{";
  for (char c : value) {
    braced += c;
    if (c == '}') braced += '}';
  }
  return braced + "}";
}

void Append(std::string& text, const std::string& key, std::string_view value) {
  if (!text.empty()) text += ';';
  text += key + "=" + Spelled(value);
}

}  // namespace

std::string OdbcValue(std::string_view value) {
  if (value.size() < 2 || value.front() != '{' || value.back() != '}') return std::string(value);
  std::string plain;
  std::string_view inner = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    plain += inner[i];
    if (inner[i] == '}' && i + 1 < inner.size() && inner[i + 1] == '}') ++i;
  }
  return plain;
}

OdbcConnectString ToOdbcConnectString(const ConnectionSettings& settings,
                                      const std::string* login) {
  OdbcConnectString out;
  if (login) {
    Append(out.text, "UID", *login);
    Append(out.without_secrets, "uid", *login);
  }
  bool named = false;
  for (const auto& [key, given] : settings.values()) {
    if (IsDataTierOdbcKey(key)) continue;
    const bool login_key = SameName(key, "UID") || SameName(key, "Username") ||
                           SameName(key, "User") || IsSecretKey(key);
    if (login && login_key) continue;
    if (key.find_first_of("[]{}(),;?*=!@") != std::string::npos)
      Fail("key '" + key +
           "' cannot be passed to an ODBC driver (ODBC keys hold none of []{}(),;?*=!@)");
    if (SameName(key, "SaveFile"))
      Fail("key 'SaveFile' is not taken by provider ODBC: it would write the settings to a file");
    named = named || SameName(key, "Driver") || SameName(key, "DSN") || SameName(key, "FileDSN");
    std::string value = OdbcValue(given);
    // Braced, such a value is one value to the driver manager; but not every driver reads
    // braces (the SQLite driver splits at the `;`), and would read the rest as keys of its own.
    std::size_t semicolon = value.find(';');
    if (semicolon != std::string::npos && value.find('=', semicolon) != std::string::npos)
      Fail("the value of key '" + key +
           "' holds a ';' followed by '=', which a driver could read as a key of its own");
    Append(out.text, key, value);
    if (IsSecretKey(key)) {
      if (!value.empty()) out.secrets.push_back(value);
    } else {
      Append(out.without_secrets, com::AsciiLowercase(key), value);
    }
  }
  if (!named)
    Fail(
        "key 'Driver' (or 'DSN') is missing; expected for example "
        "Provider=ODBC;Driver=SQLite3;Database=FILE");
  return out;
}

OdbcConnectString ToCheckConnectString(const ConnectionSettings& settings,
                                       const std::string& check_user) {
  return ToOdbcConnectString(settings, &check_user);
}

}  // namespace datatier::db

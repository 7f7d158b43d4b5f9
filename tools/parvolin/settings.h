// Where the connection string (and the UserID that goes with it) comes from, first found wins:
//   1. --connect (and --user)
//   2. --profile NAME: the section [NAME] of the config file
//   3. $PARVOLIN_CONNECT
//   4. the section [default] of the config file
// The config file is $XDG_CONFIG_HOME/parvolin/config, else ~/.config/parvolin/config:
//   # a comment
//   [default]
//   connect = Provider=SQLite;Data Source=/home/clerk/acct.db
//   user = 7
//   [work]   # the office's server
//   connect = "Provider=PostgreSQL;Host=db.example.net;Database=acct;User=clerk"
// A value may be in double quotes (a backslash escaping a quote or a backslash) or in single
// quotes (as it is); a '#' at a value's start or
// after a blank, outside quotes, starts a comment (quote a value that holds " #").
// A profile's `user` goes with its `connect`; --user overrides it. A password never goes into
// the file: a connection string there holding one (Password, Pwd) is refused, since
// PostgreSQL reads it from PGPASSWORD or the password file.
//
// Thread safety: pure functions, except that ResolveConnection reads the environment and the
// file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"

namespace client {

// The order above, for --help and the man page.
extern const char* const kConnectionPrecedence;

struct ConnectionFlags {
  std::optional<std::string> connect;  // --connect
  std::optional<LONG> user_id;         // --user
  std::optional<std::string> profile;  // --profile
};

struct Connection {
  std::optional<std::string> connect;  // none found: the caller passes sProsString itself
  std::optional<LONG> user_id;
  std::string source;  // where `connect` came from, for messages: "--connect", "profile work"
};

// One profile of a config file's text. UsageError naming `file` and the line for a line that
// breaks the file's shape (a section header, a line that is no KEY = VALUE, a key outside any
// section), and, in the section read only, for an unknown key, a bad user id, a quote left
// open or a password.
struct Profile {
  std::optional<std::string> connect;
  std::optional<LONG> user_id;
};
struct ConfigFile {
  std::optional<Profile> profile;     // nullopt when the file has no such section
  std::vector<std::string> sections;  // every section's name, for suggestions
};
ConfigFile ReadConfigFile(std::string_view text, const std::string& file, std::string_view profile);

// The config file's path by the environment (it may not exist).
std::string ConfigPath();

// By the order above. UsageError for an empty --connect, a --profile with no file or section,
// or a config file it cannot read.
Connection ResolveConnection(const ConnectionFlags& flags);

}  // namespace client

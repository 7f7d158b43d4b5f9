/*
 * Feeds short config texts to ReadConfigFile and checks the profile it returns or the UsageError
 * it throws. The texts are string literals, so no config file is opened, and the name "config"
 * passed along is just the label for messages. The first tests read good sections, quoted values
 * and comments; the later ones expect a fault to be reported with its line, and show that a fault
 * in a section that is not read does not count.
 */
#include "tools/parvolin/settings.h"

#include <gtest/gtest.h>

#include "tools/parvolin/arguments.h"

namespace client {
namespace {

// The work section has leading blanks, no blanks around its first '=' and blanks at the line's
// end, while its value holds further '=' signs. A parser passes only if it splits at the first '='
// and trims both ends.
constexpr std::string_view kConfig =
    "# profiles\n"
    "[default]\n"
    "connect = Provider=SQLite;Data Source=/srv/acct.db\n"
    "\n"
    "[work]  # the office's server\n"
    "  connect=Provider=PostgreSQL;Host=db.example.net;Database=acct;User=clerk  \n"
    "user = 7\n";

TEST(Settings, ProfilesAreSectionsOfTheConfigFile) {
  auto main = ReadConfigFile(kConfig, "config", "default").profile;
  ASSERT_TRUE(main && main->connect);
  EXPECT_EQ(*main->connect, "Provider=SQLite;Data Source=/srv/acct.db");
  EXPECT_FALSE(main->user_id);
  auto work = ReadConfigFile(kConfig, "config", "work").profile;
  ASSERT_TRUE(work && work->connect && work->user_id);
  EXPECT_EQ(*work->connect, "Provider=PostgreSQL;Host=db.example.net;Database=acct;User=clerk");
  EXPECT_EQ(*work->user_id, 7);
  // A name the text lacks is no error: profile stays empty, while sections still lists both
  // headers in the order of the text.
  ConfigFile home = ReadConfigFile(kConfig, "config", "home");
  EXPECT_FALSE(home.profile);
  EXPECT_EQ(home.sections, (std::vector<std::string>{"default", "work"}));
}

// Quotes and comments as ini and TOML files have them.
TEST(Settings, ValuesMayBeQuotedAndFollowedByAComment) {
  struct Case {
    const char* line;
    const char* connect;
  } cases[] = {
      {R"(connect = "Provider=SQLite;Data Source=/srv/a.db")",
       "Provider=SQLite;Data Source=/srv/a.db"},
      {R"(connect = 'Provider=SQLite;Data Source=C:\books\a.db')",
       R"(Provider=SQLite;Data Source=C:\books\a.db)"},
      {R"(connect = "Provider=SQLite;Data Source=C:\\books\\a.db")",
       R"(Provider=SQLite;Data Source=C:\books\a.db)"},
      {"connect = Provider=SQLite;Data Source=/srv/a.db  # the books",
       "Provider=SQLite;Data Source=/srv/a.db"},
      {R"(connect = "Provider=SQLite;Data Source=/srv/my #1.db"  # quoted, so kept)",
       "Provider=SQLite;Data Source=/srv/my #1.db"},
      {"connect = Provider=SQLite;Data Source=/srv/a#1.db",
       "Provider=SQLite;Data Source=/srv/a#1.db"},
  };
  for (const Case& c : cases) {
    auto profile =
        ReadConfigFile("[default]\n" + std::string(c.line) + "\n", "config", "default").profile;
    ASSERT_TRUE(profile && profile->connect) << c.line;
    EXPECT_EQ(*profile->connect, c.connect) << c.line;
  }
}

TEST(Settings, FaultyLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"connect = Provider=SQLite;Data Source=a.db\n", "line 1: 'connect' stands outside"},
      {"[default]\nconect = x\n", "line 2: unknown key 'conect' (did you mean 'connect'?)"},
      {"[default]\nuser = seven\n", "line 2: user: 'seven' is not a decimal integer"},
      {"[default\n", "line 1: a section is written [NAME]"},
      {"[work]\n[default] user = 7\n", "line 2: a section is written [NAME]"},
      {"[default]\nconnect = \"Provider=SQLite;Data Source=a.db\n", "line 2: the value's quote"},
      {"[default]\nconnect = \"Provider=SQLite;Data Source=a.db\" x\n",
       "line 2: text after the quoted value"},
      {"[default]\nconnect = # nothing yet\n", "line 2: connect is empty"},
      {"[default]\nconnect = Provider=PostgreSQL;Database=acct;Password=s3cret\n",
       "line 2: the connection string holds a password (key 'Password')"},
      {"[default]\nconnect = Provider=PostgreSQL;Database=acct;pwd=\"s3cret\"\n", "(key 'pwd')"},
  };
  for (const Case& c : cases) {
    try {
      ReadConfigFile(c.text, "config", "default");
      // Returning at all is the failure here; ADD_FAILURE records it without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const UsageError& e) {
      // The expected message is a fragment, looked for anywhere in the text, so the wording around
      // it may change.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      // A refused password must not be echoed by the message that refuses it; only the last two
      // cases hold one.
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

// A fault in one section stops only the commands that read it.
TEST(Settings, OnlyTheSectionReadIsHeldToItsKeys) {
  constexpr std::string_view text =
      "[default]\n"
      "connect = Provider=SQLite;Data Source=a.db\n"
      "[next]\n"
      "conect = Provider=SQLite;Data Source=b.db\n"
      "user = seven\n";
  // The misspelt key and the bad user id stand in [next], so reading [default] must succeed on the
  // same text that fails below.
  auto main = ReadConfigFile(text, "config", "default").profile;
  ASSERT_TRUE(main && main->connect);
  EXPECT_EQ(*main->connect, "Provider=SQLite;Data Source=a.db");
  EXPECT_THROW(ReadConfigFile(text, "config", "next"), UsageError);
}

}  // namespace
}  // namespace client

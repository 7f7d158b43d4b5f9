#include "tools/parvolin/settings.h"

#include <gtest/gtest.h>

#include "tools/parvolin/arguments.h"

namespace client {
namespace {

constexpr std::string_view kConfig =
    "# profiles\n"
    "[default]\n"
    "connect = Provider=SQLite;Data Source=/srv/acct.db\n"
    "\n"
    "[work]\n"
    "  connect=Provider=PostgreSQL;Host=db.example.net;Database=acct;User=clerk  \n"
    "user = 7\n";

TEST(Settings, ProfilesAreSectionsOfTheConfigFile) {
  auto main = ReadProfile(kConfig, "config", "default");
  ASSERT_TRUE(main && main->connect);
  EXPECT_EQ(*main->connect, "Provider=SQLite;Data Source=/srv/acct.db");
  EXPECT_FALSE(main->user_id);
  auto work = ReadProfile(kConfig, "config", "work");
  ASSERT_TRUE(work && work->connect && work->user_id);
  EXPECT_EQ(*work->connect, "Provider=PostgreSQL;Host=db.example.net;Database=acct;User=clerk");
  EXPECT_EQ(*work->user_id, 7);
  EXPECT_FALSE(ReadProfile(kConfig, "config", "home"));
}

TEST(Settings, FaultyLinesAreRefusedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"connect = Provider=SQLite;Data Source=a.db\n", "line 1: 'connect' stands outside"},
      {"[default]\nconect = x\n", "line 2: unknown key 'conect'"},
      {"[default]\nuser = seven\n", "line 2: user: 'seven' is not a decimal integer"},
      {"[default\n", "line 1: a section is written [NAME]"},
      {"[work]\nconnect = Provider=PostgreSQL;Database=acct;Password=s3cret\n",
       "line 2: the connection string holds a password (key 'Password')"},
      {"[work]\nconnect = Provider=PostgreSQL;Database=acct;pwd=\"s3cret\"\n", "(key 'pwd')"},
  };
  for (const Case& c : cases) {
    try {
      ReadProfile(c.text, "config", "default");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const UsageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace client

/*
 * Checks how connection strings are read, refused, resolved and written back. Tables of strings go
 * to Parse for their values, or through ResolveError to Resolve for the message they raise. Other
 * tests compare the `key` of resolved targets to see which settings keep connections apart, and
 * the last sends changed settings through ToString and Parse again. SCOPED_TRACE names the string
 * at fault where a loop runs many cases.
 */
#include "datatier/db/connection_string.h"

#include <gtest/gtest.h>

#include "datatier/db/connection.h"
#include "datatier/db/provider.h"

namespace datatier::db {
namespace {

// The cases cover blanks around keys and values, a blank kept inside a value, a ';' within quotes,
// a doubled quote, an empty pair and a second '='. Lookups use another case than the text in
// several of them.
TEST(ConnectionSettings, ParsesPairsWithCaseInsensitiveKeysAndQuotes) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  } cases[] = {
      {"Provider=SQLite;Data Source=demo.db", "data source", "demo.db"},
      {"  provider = SQLite ; DATA SOURCE =  a b.db  ;", "Data Source", "a b.db"},
      {"Provider=SQLite;Data Source=\"x;y.db\"", "Data Source", "x;y.db"},
      {"Provider=SQLite;Data Source='it''s.db'", "Data Source", "it's.db"},
      {"Provider=SQLite;;Data Source=c.db;", "Data Source", "c.db"},
      {"Provider=SQLite;Data Source=a=b.db", "Data Source", "a=b.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConnectionSettings settings = ConnectionSettings::Parse(c.text);
    EXPECT_EQ(settings.Get(c.key).value_or("<absent>"), c.value);
    EXPECT_EQ(settings.Get("PROVIDER").value_or("<absent>"), "SQLite");
  }
}

// The message of the error that resolving `text` raises; "" when it resolves.
std::string ResolveError(const std::string& text) {
  try {
    Resolve(text);
    return "";
  } catch (const Error& e) {
    // EXPECT doesn't stop the function, so the message is still returned and compared when the
    // kind is wrong.
    EXPECT_EQ(e.kind(), Error::Kind::kConnectString);
    return e.what();
  }
}

// Each case matches only a part of the message, leaving the rest free to change. A string that
// resolves yields "", where no expected part is found, so it fails too. The lengths 37 and 32 of
// the last two strings count the NUL and the text behind it, which a view made from the pointer
// alone would lose.
TEST(ConnectionSettings, UnusableStringsSayWhatIsWrong) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"Data Source=x.db", "'Provider' is missing"},
      {"Provider=Oracle;Data Source=x.db", "provider 'Oracle' is not known"},
      {"Provider=SQLite", "'Data Source' is missing"},
      {"Provider=SQLite;Data Source=", "'Data Source' is empty"},
      {"Provider=SQLite;Data Source=:memory:", "not a database file"},
      {"Provider=SQLite;Data Source=x.db;Host=db1", "key 'Host' is not known to provider SQLite"},
      // A slip of the keyboard gets the name it was meant to be.
      {"Provider=SQLite;DataSource=x.db",
       "key 'DataSource' is not known to provider SQLite (did you mean 'Data Source'?)"},
      {"Provder=SQLite;Data Source=x.db",
       "key 'Provider' is missing; key 'Provder' is not known (did you mean 'Provider'?)"},
      {"Provider=SQLit;Data Source=x.db", "provider 'SQLit' is not known (did you mean 'SQLite'?)"},
      {"Provider=SQLite;provider=SQLite;Data Source=x.db", "given twice"},
      {"Provider=SQLite;Data Source=\"x.db", "no closing quote"},
      {"=SQLite", "empty key"},
      {"Provider=SQLite;Data Source=x.db;Synchronous=OFF", "Synchronous 'OFF' is not known"},
      {"Provider=PostgreSQL;Database=a;Host=h1,h2;Port=5432,,5433", "Port '5432,,5433'"},
      {"Provider=PostgreSQL;Database=a;Port=5432,", "Port '5432,'"},
      {"Provider=PostgreSQL;Database=a;TargetSessionAttrs=master",
       "TargetSessionAttrs 'master' is not known"},
      {"Provider=PostgreSQL;Database=a;ConnectTimeout=0", "ConnectTimeout '0'"},
      {"Provider=PostgreSQL;Database=a;ConnectTimeout=2s", "ConnectTimeout '2s'"},
      {"Provider=PostgreSQL;Database=a;Pooler=Session", "Pooler 'Session' is not known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(ResolveError(c.text).find(c.says), std::string::npos) << ResolveError(c.text);
  }
  // Cut at the NUL, the text would name another file or server.
  for (std::string_view text : {std::string_view("Provider=SQLite;Data Source=a.db\0.old", 37),
                                std::string_view("Provider=PostgreSQL;Database=a\0b", 32)})
    EXPECT_NE(ResolveError(std::string(text)).find("holds a NUL character"), std::string::npos)
        << ResolveError(std::string(text));
}

// The password stands in a well-formed pair, beside an unknown provider, in a tail without '=',
// and in a pair whose '=' was left out. In the third string the tail is reported as pair 3, by
// number only.
TEST(ConnectionSettings, NeverEchoesAPassword) {
  for (const char* text : {"Provider=SQLite;Data Source=x.db;Password=hunter2",
                           "Provider=Nope;Password=hunter2", "Provider=SQLite;pwd=hunter2;hunter2",
                           "Provider=SQLite;Password hunter2;Data Source=x.db"}) {
    SCOPED_TRACE(text);
    std::string message = ResolveError(text);
    // An empty message means the string resolved; the search below would then pass without testing
    // anything.
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  }
}

// A build may hold any of the providers: the example that the messages for a missing connection
// string or provider show is one this build resolves.
TEST(Resolve, TheExampleInMessagesIsOneThisBuildTakes) {
  for (std::string_view given : {"", "  ", "Data Source=x.db"}) {
    try {
      Resolve(given);
      // Without this, a string that resolves would skip the catch block and the test would pass
      // unchecked.
      ADD_FAILURE() << "'" << given << "' was taken";
    } catch (const Error& e) {
      EXPECT_NE(std::string_view(e.what()).find(ExampleConnectString()), std::string_view::npos)
          << e.what();
    }
  }
  EXPECT_NO_THROW(Resolve(ExampleConnectString()));
}

TEST(Resolve, OneDatabaseHasOneKeyWhateverTheSpelling) {
  // The two strings differ in key case, provider case, blanks and the path's "dir/.." detour, yet
  // must give one key.
  Target a = Resolve("Provider=SQLite;Data Source=dir/../demo.db");
  Target b = Resolve("provider=sqlite; data source = demo.db");
  EXPECT_EQ(a.key, b.key);
  EXPECT_NE(a.key, Resolve("Provider=SQLite;Data Source=other.db").key);
  // The provider is reported in its own spelling, whatever the caller wrote.
  EXPECT_EQ(a.provider, "SQLite");
  // Connections that commit differently are not shelved together.
  EXPECT_EQ(a.key, Resolve("Provider=SQLite;Data Source=demo.db;Synchronous=full").key);
  EXPECT_NE(a.key, Resolve("Provider=SQLite;Data Source=demo.db;Synchronous=Normal").key);
}

// Hosts, port and database are the same throughout, so only the session target or the pooler can
// change the key. Leaving Pooler out must equal Pooler=None.
TEST(Resolve, ServersReachedDifferentlyAreShelvedApart) {
  const std::string hosts = "Provider=PostgreSQL;Database=acct;Host=db1,db2,db3;Port=5432";
  Target primary = Resolve(hosts + ";TargetSessionAttrs=read-write");
  EXPECT_NE(primary.key, Resolve(hosts + ";TargetSessionAttrs=standby").key);
  EXPECT_NE(primary.key, Resolve(hosts + ";TargetSessionAttrs=read-write;Pooler=Transaction").key);
  EXPECT_EQ(Resolve(hosts).key, Resolve(hosts + ";Pooler=None").key);
}

// A changed setting is written back as a string that reads as the settings did, quotes and all.
TEST(ConnectionSettings, SettingsWrittenBackReadTheSame) {
  ConnectionSettings settings =
      ConnectionSettings::Parse("Provider=PostgreSQL;database=acct;User=\"a;b\";Schema=s");
  // "SCHEMA" must replace the value of "Schema" and not add a second key, which Parse would refuse
  // as given twice.
  settings.Set("SCHEMA", "s_host");
  // CheckUser was never set, so removing it must change nothing.
  settings.Set("CheckUser", std::nullopt);
  // The leading blank and the quotes both call for quoting; it is written as " /run/pg ""x""".
  settings.Set("Host", " /run/pg \"x\"");
  ConnectionSettings again = ConnectionSettings::Parse(settings.ToString());
  // Map equality compares keys exactly, case included, so the lower-case "database" must survive
  // as spelled.
  EXPECT_EQ(again.values(), settings.values());
  EXPECT_EQ(again.Get("Schema"), "s_host");
  EXPECT_EQ(again.Get("User"), "a;b");
  EXPECT_EQ(again.Get("Host"), " /run/pg \"x\"");
}

}  // namespace
}  // namespace datatier::db

/*
 * Drives the ODBC connection code through its public calls, once per engine that can stand behind
 * an ODBC driver, and checks what comes back from a real database. The first tests need no
 * database: they turn connect strings into driver strings, keys and messages. The others share a
 * fixture that makes an empty database and opens a connection to it; most then create the table T
 * before they write. Failures are caught by ErrorOf as a kind and a message, so a test can tell a
 * refusal by the data tier from an error of the engine. Where the engines behave differently, a
 * test branches on Postgres().
 */
#include "datatier/db/odbc_connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef PARVOLIN_TEST_SQLITE_LIBRARY
#include <sqlite3.h>
#endif

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>

#include "datatier/db/dialects.h"
#include "datatier/db/odbc_connect_string.h"
#include "datatier/db/provider.h"
#include "datatier/testing/child_process.h"
#include "datatier/testing/test_database.h"

namespace datatier::db {
namespace {

using testing::Engine;
using testing::TestDatabase;
using namespace std::chrono_literals;

bool Has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The kind and message of what `call` throws; fails the test when it throws nothing.
template <class F>
std::pair<Error::Kind, std::string> ErrorOf(F&& call) {
  // Catches the data tier's Error alone. An exception of another type passes through and fails the
  // test in the framework, so it cannot be mistaken for an expected error.
  try {
    call();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  // ADD_FAILURE rather than FAIL, because FAIL returns without a value and this function has to
  // return one. The pair below is a filler: a caller that expects kDatabase would match it, but
  // the test is already marked as failed here.
  ADD_FAILURE() << "nothing was thrown";
  return {Error::Kind::kDatabase, ""};
}

TEST(OdbcConnectStringTest, ValuesAreSpelledSoThatTheDriverReadsThemBackUnchanged) {
  // `given` is the data tier's spelling, with values quoted by "" or {}; `odbc` is the exact text
  // the driver gets. A value gets braces when it holds a ; or outer blanks, and a } inside them is
  // doubled while a { is not: p}w;{d becomes {p}}w;{d}. A } or = alone calls for no braces, so
  // a=b} passes as it is. Keys come out in alphabetical order without regard to case, and Schema
  // is kept back from the driver.
  struct Case {
    const char* given;
    const char* odbc;
  } cases[] = {
      {"Provider=ODBC;Driver=SQLite3;Database=a.db", "Database=a.db;Driver=SQLite3"},
      {"Provider=ODBC;Driver={PostgreSQL Unicode};Server=h", "Driver=PostgreSQL Unicode;Server=h"},
      {"Provider=ODBC;DSN=acct;Database=\"x;y\"", "Database={x;y};DSN=acct"},
      {"Provider=ODBC;DSN=acct;PWD=\"p}w;{d\"", "DSN=acct;PWD={p}}w;{d}"},
      {"Provider=ODBC;DSN=acct;Database=\" padded \"", "Database={ padded };DSN=acct"},
      {"Provider=ODBC;DSN=acct;Database={a}}b}", "Database=a}b;DSN=acct"},
      {"Provider=ODBC;DSN=acct;Database=a=b}", "Database=a=b};DSN=acct"},
      {"Provider=ODBC;DSN=acct;Schema=books", "DSN=acct"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToOdbcConnectString(ConnectionSettings::Parse(c.given)).text, c.odbc) << c.given;
  // The check login's string: the same driver and database as that login, without the data
  // tier's own login and password.
  ConnectionSettings checking =
      ConnectionSettings::Parse("Provider=ODBC;DSN=acct;UID=clerk;PWD=s3cret;CheckUser=reader");
  EXPECT_EQ(ToOdbcConnectString(checking).text, "DSN=acct;PWD=s3cret;UID=clerk");
  // The check login takes the place of clerk, and the password goes with clerk: were PWD left in,
  // the reader would log in with another login's password.
  EXPECT_EQ(ToCheckConnectString(checking, "reader").text, "UID=reader;DSN=acct");
}

TEST(OdbcConnectStringTest, UnusableStringsAreRefusedAndSecretsStayOutOfKeysAndMessages) {
  // `message` is a part of the expected text, not the whole. A ; in a value is refused when what
  // follows reads like a further key, as in x;LoadExt=evil; the plain x;y of the test above is
  // accepted and put in braces.
  struct Case {
    const char* given;
    const char* message;
  } cases[] = {
      {"Provider=ODBC;Database=a.db", "key 'Driver' (or 'DSN') is missing"},
      {"Provider=ODBC;Driver=SQLite3;SaveFile=out.dsn", "key 'SaveFile' is not taken"},
      {"Provider=ODBC;Driver=SQLite3;Da{ta=x", "key 'Da{ta' cannot be passed"},
      {"Provider=ODBC;DSN=acct;Schema=a-b", "Schema 'a-b' is not a plain SQL name"},
      {"Provider=ODBC;DSN=acct;Database=\"x;LoadExt=evil\"", "key 'Database' holds a ';' followed"},
      {"Provider=ODBC;DSN=acct;PWD=\"s3cret;UID=x\"", "key 'PWD' holds a ';' followed"},
      {"Provider=Odbx;DSN=acct", "known: SQLite, PostgreSQL, ODBC"},
      {"Provider=ODBC;DSN=acct;Synchronous=SOMETIMES", "Synchronous 'SOMETIMES' is not known"},
  };
  for (const Case& c : cases) {
    // Resolve works on the text alone and opens nothing, so these cases need neither an installed
    // driver nor a data source called acct.
    auto [kind, message] = ErrorOf([&] { Resolve(c.given); });
    EXPECT_EQ(kind, Error::Kind::kConnectString) << c.given;
    EXPECT_TRUE(Has(message, c.message)) << message;
    EXPECT_FALSE(Has(message, "s3cret")) << message;
  }
  Target target = Resolve("Provider=ODBC;DSN=acct;UID=clerk;PWD=s3cret;Database=/srv/acct.db");
  EXPECT_EQ(target.provider, "ODBC");
  EXPECT_FALSE(Has(target.key, "s3cret")) << target.key;
  EXPECT_FALSE(Has(target.description, "s3cret")) << target.description;
  // The second spelling has other letter case in its keys and no password, yet has to give the
  // same key. The path is absolute, so the working directory plays no part in this comparison.
  EXPECT_EQ(target.key, Resolve("provider=odbc;dsn=acct;uid=clerk;database=/srv/acct.db").key);
  // Connections that differ by their durability are pooled apart.
  EXPECT_NE(Resolve("Provider=ODBC;DSN=acct").key,
            Resolve("Provider=ODBC;DSN=acct;Synchronous=NORMAL").key);
  // A relative file names another database from another working directory.
  EXPECT_TRUE(Resolve("Provider=ODBC;DSN=acct;Database=acct.db").relative);
  EXPECT_TRUE(Has(Resolve("Provider=ODBC;DSN=acct;Database=acct.db").key,
                  std::filesystem::current_path().string()));
}

// The parameter names an engine reached through ODBC. Each test gets a fresh database, so tests
// may all use the name T and leave their rows behind.
class OdbcConnectionTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets the two pointers while
    // they are null.
    if (auto why = testing::ReasonToSkip(GetParam())) GTEST_SKIP() << *why;
    database_ = TestDatabase::Create(TestDatabase::Contents::kNothing, GetParam());
    connection_ = testing::Open(database_->ConnectString());
  }

  // The parameter is the ODBC variant of an engine, so it has to be mapped to the native engine
  // before it can be compared with kPostgreSQL.
  bool Postgres() const { return testing::NativeEngine(GetParam()) == Engine::kPostgreSQL; }

  // A table of the test's own with one column of each type the data tier writes.
  void CreateTable() {
    Connection& c = *connection_;
    MoneySql money = c.Money("T", "FAmount", "");
    // The primary key on FID is what the tests violate to get a constraint error. The text, real
    // and date columns take NULL, so a test may insert an FID alone. The money definition brings
    // its own column name, hence no name in front of it.
    c.Execute("CREATE TABLE T (FID " + std::string(c.TypeName(ColumnType::kInteger)) +
              " PRIMARY KEY, FText " + std::string(c.TypeName(ColumnType::kText)) + ", FReal " +
              std::string(c.TypeName(ColumnType::kReal)) + ", FDate " +
              std::string(c.TypeName(ColumnType::kDate)) + ", " + money.definition + ")");
  }

  // `where` is pasted into the statement as SQL, so it has to be a complete condition; the default
  // is one that holds for each row.
  std::int64_t Count(std::string_view where = "1 = 1") {
    return std::get<std::int64_t>(
        connection_->Query("SELECT count(*) FROM T WHERE " + std::string(where)).At(0, 0));
  }

  // Declared before the connection so that it is destroyed after it: the connection is closed by
  // the time the database goes away.
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<Connection> connection_;
};

// The generator gives each engine's tests a readable suffix. GoogleTest takes only letters, digits
// and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Engines, OdbcConnectionTest, ::testing::ValuesIn(testing::kOdbcEngines),
                         [](const auto& info) { return testing::EngineName(info.param); });

TEST_P(OdbcConnectionTest, TheEngineBehindTheDriverChoosesTheDialect) {
  // The addresses are compared, not the contents: the connection has to hand out the shared
  // dialect object itself.
  const Dialect& expected = Postgres() ? kPostgresDialect : kSqliteDialect;
  EXPECT_EQ(&connection_->SqlDialect(), &expected);
  EXPECT_EQ(connection_->HasSequences(), Postgres());
  EXPECT_TRUE(Has(connection_->Description(), "ODBC")) << connection_->Description();
  std::string now = connection_->CurrentTimestamp();
  // 19 characters is the length of a date and time to the second, as in 2024-03-01 09:30:00: ten
  // for the date, one blank, eight for the time.
  EXPECT_EQ(now.size(), 19u) << now;
  EXPECT_TRUE(connection_->InKnownState());
}

TEST_P(OdbcConnectionTest, AMissingDatabaseFailsNamingItAndNeverShowsThePassword) {
  // SQLite creates a file that is missing, so a new file name alone would open without an error. A
  // directory that does not exist makes the opening fail.
  std::string missing =
      Postgres() ? database_->ConnectStringFor("parvolin_no_such_database")
                 : database_->ConnectStringFor(
                       (std::filesystem::temp_directory_path() / "parvolin-no-such-dir" / "a.db")
                           .string());
  // The password holds a ; and so must be quoted. What follows the ; has no =, so the string
  // passes the check for smuggled keys and the failure comes from the opening itself, as the kind
  // kDatabase shows.
  auto [kind, message] = ErrorOf([&] { testing::Open(missing + ";PWD=\"s3cret;x\""); });
  EXPECT_EQ(kind, Error::Kind::kDatabase);
  EXPECT_TRUE(Has(message, "cannot open ODBC database")) << message;
  EXPECT_FALSE(Has(message, "s3cret")) << message;
  // A setting the engine cannot take is refused, never dropped unseen.
  if (!Postgres()) testing::Open(database_->ConnectString() + ";Synchronous=NORMAL");
  // Each engine is given the setting that belongs to the other. The text of a connect string need
  // not tell which engine answers, so this refusal comes on opening, yet it is reported as a
  // connect string error.
  const char* foreign = Postgres() ? ";Synchronous=NORMAL" : ";CheckUser=reader";
  auto [foreign_kind, foreign_message] =
      ErrorOf([&] { testing::Open(database_->ConnectString() + foreign); });
  EXPECT_EQ(foreign_kind, Error::Kind::kConnectString);
  EXPECT_TRUE(
      Has(foreign_message, Postgres() ? "taken only by SQLite" : "taken only by PostgreSQL"))
      << foreign_message;
}

// Text the statement itself holds (a literal, as the callers' own SQL carries it) reaches the
// database as written, every character beyond ASCII included.
TEST_P(OdbcConnectionTest, TextInTheStatementItselfComesBackExactly) {
  CreateTable();
  // The characters take two, three and four bytes in UTF-8 (U+00FC, U+2013, U+1F600); the last
  // also needs a surrogate pair where a driver works in UTF-16. The final text adds a ; and quotes
  // that must not end the literal. None holds a single quote, since the text is pasted in without
  // doubling.
  for (const std::string text : {"\u00fc", "\u00df", "\u00bd", "\u2013", "\U0001F600",
                                 "Gr\u00fc\u00dfe \u00bd \u2013 \"quoted\" ; \\ %"}) {
    // Empties the table so that FID 1 is free again and the query below finds one row.
    connection_->Execute("DELETE FROM T");
    connection_->Execute("INSERT INTO T (FID, FText) VALUES (1, '" + text + "')");
    EXPECT_EQ(connection_->Query("SELECT FText FROM T").At(0, 0), Value{text});
    // The same literal without the table: a failure here as well points at the way to or from the
    // driver rather than at the storing.
    EXPECT_EQ(connection_->Query("SELECT '" + text + "'").At(0, 0), Value{text});
  }
}

TEST_P(OdbcConnectionTest, BoundValuesComeBackExactly) {
  CreateTable();
  // The rows cover text that looks like SQL, an ODBC escape or a parameter mark; an empty string
  // beside a NULL; and the limits of a 32-bit id. The long text is 10,001 characters but 10,002
  // bytes, so a mix-up of the two lengths would cut it.
  struct Case {
    Value id, text, real;
  } cases[] = {
      {std::int64_t{1}, std::string("O'Brien; \"ref\" {x} -- /* \\ ?"), 0.1},
      {std::int64_t{2}, std::string("Gr\u00fc\u00dfe \u2013 \u00bd \U0001F600"), -1.5e300},
      {std::int64_t{3}, std::string(""), 0.0},
      {std::int64_t{4}, std::monostate{}, std::monostate{}},
      {std::int64_t{2'147'483'647}, std::string(10'000, 'x') + "\u00e9", 1e-300},
      {std::int64_t{-2'147'483'648}, std::string("min"), 2.0},
  };
  for (const Case& c : cases) {
    Value params[] = {c.id, c.text, c.real};
    // Execute returns the number of rows the statement changed.
    EXPECT_EQ(connection_->Execute("INSERT INTO T (FID, FText, FReal) VALUES (?, ?, ?)", params),
              1);
  }
  for (const Case& c : cases) {
    Value id[] = {c.id};
    Rows rows = connection_->Query("SELECT FID, FText, FReal FROM T WHERE FID = ?", id);
    ASSERT_EQ(rows.RowCount(), 1u);
    EXPECT_EQ(rows.At(0, 0), c.id);
    // Values compare by type as well as content, so an empty string that came back as NULL, or a
    // NULL as an empty string, fails here.
    EXPECT_EQ(rows.At(0, 1), c.text);
    // Compared without a tolerance: a double that passed through too few decimal digits on the way
    // would fail.
    EXPECT_EQ(rows.At(0, 2), c.real);
  }
  Rows typed = connection_->Query("SELECT FID, FText, FReal FROM T WHERE FID = 1");
  EXPECT_EQ(typed.columns[0].type, ColumnType::kInteger);
  EXPECT_EQ(typed.columns[1].type, ColumnType::kText);
  EXPECT_EQ(typed.columns[2].type, ColumnType::kReal);
  // A bound text is a value, never SQL: the quote in it changed nothing else.
  EXPECT_EQ(Count(), 6);
  for (std::int64_t limit :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    // The ids above stay within 32 bits, so the 64-bit limits travel through a cast instead of the
    // table. The cast also gives the parameter a type, which a bare ? in a select list lacks.
    Value param[] = {limit};
    EXPECT_EQ(connection_->Query("SELECT CAST(? AS BIGINT)", param).At(0, 0), param[0]);
  }
}

TEST_P(OdbcConnectionTest, AmountsAndDatesKeepEveryDigit) {
  CreateTable();
  MoneySql money = connection_->Money("T", "FAmount", "");
  // Amounts are whole numbers of ten-thousandths: 1'500'000 is 150.0000 and 15'000 is 1.5000. The
  // two limits have 19 digits, more than a double can hold, so a detour through floating point
  // would change them.
  const std::int64_t amounts[] = {std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min(), 1, 1'500'000, 15'000};
  std::int64_t id = 0;
  for (std::int64_t amount : amounts) {
    // Ids count up from 1 in the order of the array, which lets the query below match row r with
    // amounts[r] through ORDER BY FID.
    Value params[] = {++id, amount, std::string("2024-03-01 09:30:00")};
    // `money.value` stands where a ? would and takes one parameter, the scaled integer;
    // `money.scaled` below turns the stored amount back into that integer.
    connection_->Execute(
        "INSERT INTO T (FID, " + money.column + ", FDate) VALUES (?, " + money.value + ", ?)",
        params);
  }
  Rows rows = connection_->Query("SELECT " + money.scaled + ", FDate FROM T ORDER BY FID");
  // ASSERT, because the loop below indexes the array by row and must not run past its end.
  ASSERT_EQ(rows.RowCount(), std::size(amounts));
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    EXPECT_EQ(rows.At(r, 0), Value{amounts[r]}) << r;
    EXPECT_EQ(rows.At(r, 1), Value{std::string("2024-03-01 09:30:00")});
  }
  EXPECT_EQ(rows.columns[1].type, ColumnType::kDate);
  // SQL reads the amount in currency units: 150.00 is above 100, 0.0001 and 1.50 are not.
  EXPECT_EQ(Count("FAmount > 100 AND FAmount < 1000"), 1);
}

TEST_P(OdbcConnectionTest, TransactionsCommitOrRollBackWhole) {
  CreateTable();
  // A second connection sees what has been committed and nothing else, so it can tell a commit
  // from work that is still open.
  std::unique_ptr<Connection> other = testing::Open(database_->ConnectString());
  connection_->BeginWrite();
  EXPECT_TRUE(connection_->InTransaction());
  connection_->Execute("INSERT INTO T (FID) VALUES (1)");
  connection_->Rollback();
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(Count(), 0);

  connection_->BeginWrite();
  connection_->LockUntilEnd("parvolin-test");
  connection_->Execute("INSERT INTO T (FID) VALUES (2)");
  // The reader gets its answer while the write transaction is open: it neither waits for the
  // writer nor sees row 2.
  EXPECT_EQ(std::get<std::int64_t>(other->Query("SELECT count(*) FROM T").At(0, 0)), 0);
  connection_->Commit();
  EXPECT_EQ(std::get<std::int64_t>(other->Query("SELECT count(*) FROM T").At(0, 0)), 1);
  EXPECT_TRUE(connection_->InKnownState());

  // A failing statement undoes itself alone; the transaction goes on.
  connection_->BeginWrite();
  connection_->Execute("INSERT INTO T (FID) VALUES (3)");
  // Row 2 was committed above, so the primary key rejects it again. Row 3 must survive this error,
  // which leaves rows 2 and 3 after the commit.
  auto [kind, message] = ErrorOf([&] { connection_->Execute("INSERT INTO T (FID) VALUES (2)"); });
  EXPECT_EQ(kind, Error::Kind::kConstraint) << message;
  connection_->Commit();
  EXPECT_EQ(Count(), 2);
}

TEST_P(OdbcConnectionTest, AWriteThatFailsTheTransactionNeverCommitsAsIfItHadNot) {
  CreateTable();
  connection_->Execute("INSERT INTO T (FID) VALUES (1)");
  connection_->BeginWrite();
  // Write, unlike Execute in the test above, does not confine a failure to its own statement, so
  // what becomes of row 2 depends on the engine.
  connection_->Write("INSERT INTO T (FID) VALUES (2)");
  EXPECT_EQ(ErrorOf([&] { connection_->Write("INSERT INTO T (FID) VALUES (1)"); }).first,
            Error::Kind::kConstraint);
  // PostgreSQL answers the COMMIT of a failed transaction by rolling back without raising an
  // error, so Commit has to notice this and throw; otherwise the caller would take row 2 as
  // stored.
  if (Postgres()) {
    // The server has failed the transaction: its commit is refused, and nothing of it stays.
    EXPECT_EQ(ErrorOf([&] { connection_->Commit(); }).first, Error::Kind::kDatabase);
    // The refused commit has also ended the transaction, so no Rollback is needed before the next
    // statement.
    EXPECT_FALSE(connection_->InTransaction());
    EXPECT_EQ(Count(), 1);
  } else {
    // SQLite undoes the failing statement alone, so row 2 is still there to commit beside row 1.
    connection_->Commit();
    EXPECT_EQ(Count(), 2);
  }
  EXPECT_TRUE(connection_->InKnownState());
}

// What a sink throws ends the query; the read-only guard of the query ends with it.
TEST_P(OdbcConnectionTest, AQueryWhoseSinkThrowsLeavesTheConnectionAsItWas) {
  CreateTable();
  connection_->Execute("INSERT INTO T (FID) VALUES (1)");
  // Throws at the first row, while the result is still being read, and throws something other than
  // Error, as a caller's own code may.
  struct Throwing final : RowSink {
    void Columns(std::span<const Column>) override {}
    void Row(std::span<const ValueView>) override { throw std::runtime_error("enough"); }
  } sink;
  // Runs once outside and once inside a write transaction, since the query has a different state
  // to restore in each.
  for (bool in_transaction : {false, true}) {
    if (in_transaction) connection_->BeginWrite();
    EXPECT_THROW(connection_->QueryInto("SELECT FID FROM T", {}, sink), std::runtime_error);
    // This write would fail if the query had left its read-only guard or an unfinished result
    // behind.
    connection_->Execute("UPDATE T SET FText = 'written'");
    if (in_transaction) connection_->Commit();
    EXPECT_TRUE(connection_->InKnownState());
  }
  EXPECT_EQ(Count("FText = 'written'"), 1);
}

TEST_P(OdbcConnectionTest, StatementsThatReachBeyondThemselvesAreRefusedBeforeTheyRun) {
  CreateTable();
  // The first two hold a second statement. The others would start or end a transaction behind the
  // connection's back, so that InTransaction no longer told the truth; the last hides its keyword
  // behind a comment.
  const char* refused[] = {
      "INSERT INTO T (FID) VALUES (1); DELETE FROM T",
      "SELECT 1; SELECT 2",
      "BEGIN",
      "COMMIT",
      "SAVEPOINT s",
      "/* first */ ROLLBACK",
  };
  for (const char* sql : refused)
    EXPECT_EQ(ErrorOf([&] { connection_->Execute(sql); }).first, Error::Kind::kRefused) << sql;
  // The length is given because a plain literal would end at the NUL, leaving a harmless SELECT 1.
  // The count of 23 is 8 characters before the NUL, the NUL itself and 14 after it.
  EXPECT_EQ(
      ErrorOf([&] { connection_->Execute(std::string("SELECT 1\0; DROP TABLE T", 23)); }).first,
      Error::Kind::kRefused);
  // Query is for reading: a single valid statement is refused here because it writes.
  EXPECT_EQ(ErrorOf([&] { connection_->Query("DELETE FROM T"); }).first, Error::Kind::kRefused);
  if (!Postgres()) {
    EXPECT_EQ(ErrorOf([&] { connection_->Execute("PRAGMA foreign_keys = OFF"); }).first,
              Error::Kind::kRefused);
    for (const char* sql : {"VACUUM INTO 'copy.db'", "VACUUM"})
      EXPECT_EQ(ErrorOf([&] { connection_->Execute(sql); }).first, Error::Kind::kRefused) << sql;
    for (const char* sql : {"SELECT load_extension('libx')", "SELECT \"LOAD_EXTENSION\"('libx')",
                            "SELECT * FROM pragma_table_info('T')"}) {
      EXPECT_EQ(ErrorOf([&] { connection_->Query(sql); }).first, Error::Kind::kRefused) << sql;
      EXPECT_EQ(ErrorOf([&] { connection_->Check(sql, 5s); }).first, Error::Kind::kRefused) << sql;
    }
  }
  // A ; inside a literal, a quoted name or a comment ends nothing.
  Value one[] = {std::int64_t{1}};
  connection_->Execute("INSERT INTO T (FID, FText) VALUES (?, 'a;b')", one);
  EXPECT_EQ(Count("FText = 'a;b'"), 1);
  // The missing value is found by comparing counts, and the message gives both numbers.
  auto [kind, message] = ErrorOf([&] { connection_->Execute("INSERT INTO T (FID) VALUES (?)"); });
  EXPECT_EQ(kind, Error::Kind::kDatabase);
  EXPECT_TRUE(Has(message, "takes 1 parameters but 0 were given")) << message;
  // A misspelled keyword is not a refusal: the text goes to the engine, whose syntax error comes
  // back as kDatabase.
  EXPECT_EQ(ErrorOf([&] { connection_->Execute("SELEC 1"); }).first, Error::Kind::kDatabase);
}

TEST_P(OdbcConnectionTest, ACheckLeavesNothingBehindAndIsStoppedAtItsLimit) {
  CreateTable();
  connection_->Execute("INSERT INTO T (FID) VALUES (1)");
  connection_->Check("SELECT count(*) FROM T", 5s);
  EXPECT_EQ(ErrorOf([&] { connection_->Check("DELETE FROM T", 5s); }).first, Error::Kind::kRefused);
  // The table still holds its row, so the DELETE was stopped before it had an effect.
  EXPECT_EQ(Count(), 1);
  // The recursive query has no condition that ends it, so SQLite counts on without limit; SQLite
  // has no sleep function in SQL to use instead.
  const char* slow = Postgres() ? "SELECT pg_sleep(30)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                  "SELECT count(*) FROM c";
  // Neither statement ends by itself with a timeout: only the limit stops it so.
  auto [kind, message] = ErrorOf([&] { connection_->Check(slow, 300ms); });
  EXPECT_EQ(kind, Error::Kind::kTimeout) << message;
  // Inside a write transaction the check runs under a savepoint, and the work stays.
  connection_->BeginWrite();
  connection_->Execute("INSERT INTO T (FID) VALUES (2)");
  connection_->Check("SELECT count(*) FROM T", 5s);
  auto [update_kind, update_message] =
      ErrorOf([&] { connection_->Check("UPDATE T SET FText = 'x'", 5s); });
  EXPECT_EQ(update_kind, Error::Kind::kRefused) << update_message;
  connection_->Commit();
  EXPECT_EQ(Count(), 2);
  // Both rows still have no text, so nothing of the refused UPDATE was committed along with row 2.
  EXPECT_EQ(Count("FText IS NULL"), 2);
  EXPECT_TRUE(connection_->InKnownState());
  if (Postgres()) {
    // What a check may reach is the login's to say, not its text's: names in literals and
    // aliases are no calls.
    connection_->Check("SELECT 'pg_terminate_backend(1)', 1 AS pg_cancel_backend", 5s);
    // A comment ends at a carriage return, as the server reads it: what follows is a second
    // statement, refused before the driver sees it.
    EXPECT_EQ(ErrorOf([&] { connection_->Check("SELECT 1 -- \r; DELETE FROM T; --", 5s); }).first,
              Error::Kind::kRefused);
    EXPECT_EQ(Count(), 2);
  }
}

TEST_P(OdbcConnectionTest, AStatementPastTheTransactionsDeadlineIsStoppedAndNoneStarts) {
  const char* slow = Postgres() ? "SELECT pg_sleep(30)"
                                : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                  "SELECT count(*) FROM c";
  connection_->BeginWrite();
  // The deadline is a point in time for the whole transaction, not an allowance for each
  // statement. The steady clock keeps it unaffected by changes to the system time.
  connection_->SetDeadline(std::chrono::steady_clock::now() + 300ms);
  auto [kind, message] = ErrorOf([&] { connection_->Execute(slow); });
  EXPECT_EQ(kind, Error::Kind::kTimeout) << message;
  EXPECT_TRUE(Has(message, "PARVOLIN_TX_TIMEOUT")) << message;
  // Even a statement that would take no time is turned away, because the deadline has already
  // passed when it is to start.
  EXPECT_EQ(ErrorOf([&] { connection_->Execute("SELECT 1"); }).first, Error::Kind::kTimeout);
  // Rollback has to work past the deadline, or the transaction could not be ended. The query after
  // it succeeds, which shows that the deadline went with the transaction.
  connection_->Rollback();
  EXPECT_EQ(std::get<std::int64_t>(connection_->Query("SELECT 1").At(0, 0)), 1);
}

TEST_P(OdbcConnectionTest, ATextHoldingANulIsStoredWholeOrRefusedNamingIt) {
  CreateTable();
  // The length 3 keeps the NUL and the b; without it the string would be just "a".
  Value params[] = {std::int64_t{1}, std::string("a\0b", 3)};
  if (Postgres()) {
    auto [kind, message] =
        ErrorOf([&] { connection_->Execute("INSERT INTO T (FID, FText) VALUES (?, ?)", params); });
    // The message spells the NUL as a backslash and a zero, so it stays readable, and counts
    // parameters from 1.
    EXPECT_TRUE(Has(message, "a\\0b' (parameter 2) holds a NUL character")) << message;
    EXPECT_EQ(Count(), 0);
  } else {
    // The driver would pass the text cut at the NUL: it is refused whole instead.
    auto [kind, message] =
        ErrorOf([&] { connection_->Execute("INSERT INTO T (FID, FText) VALUES (?, ?)", params); });
    EXPECT_TRUE(Has(message, "a\\0b' (parameter 2) holds a NUL character")) << message;
    EXPECT_EQ(Count(), 0);
  }
}

TEST_P(OdbcConnectionTest, SequencesPassOverTheValuesTheTableHolds) {
  if (!Postgres()) GTEST_SKIP() << "SQLite keeps no sequences";
  CreateTable();
  connection_->CreateSequence("QXId_T", 5);
  for (int id : {5, 6, 7})
    connection_->Execute("INSERT INTO T (FID) VALUES (" + std::to_string(id) + ")");
  // The sequence starts at 5, and 5, 6 and 7 are taken by rows, so the first value free in the
  // table is 8. The next call is checked with "greater than", which leaves room for gaps.
  EXPECT_EQ(connection_->NextUnused("QXId_T", "T", "FID"), 8);
  // The values drawn with it and passed over are not given out again.
  EXPECT_GT(connection_->NextUnused("QXId_T", "T", "FID"), 8);
}

// Both drivers here read no braces: a file name is passed as it is wherever it can be.
TEST_P(OdbcConnectionTest, AValueHoldingOdbcsSeparatorsNamesTheDatabaseItSays) {
  if (Postgres()) GTEST_SKIP() << "a file name shows it";
  // The process id keeps runs side by side out of each other's folder; the blank, the = and the }
  // are what the test is about.
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("parvolin-odbc-" + std::to_string(getpid()) + " a=b}");
  std::filesystem::create_directories(folder);
  std::string file = (folder / "x.db").string();
  // The temporary connection closes at the end of this statement. Creating a table makes SQLite
  // write the file, which opening alone need not do.
  testing::Open(database_->ConnectStringFor(file))->Execute("CREATE TABLE Marker (FID INTEGER)");
  EXPECT_TRUE(std::filesystem::exists(file));
  std::filesystem::remove_all(folder);
}

// A file in rollback-journal mode (as one made by another program or copied is) in a directory
// the user cannot write: opening it asks for WAL mode, which needs the directory, so it is read
// in its own mode and a write fails saying why, as through the SQLite provider.
#ifdef PARVOLIN_TEST_SQLITE_LIBRARY
TEST_P(OdbcConnectionTest, AFileInADirectoryTheUserCannotWriteIsReadAndWritesFailSayingWhy) {
  if (Postgres()) GTEST_SKIP() << "a server's database has no directory";
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("parvolin-odbc-ro-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  std::string file = (folder / "shared.db").string();
  {
    // Made through SQLite directly, so that the file keeps the default rollback journal and no
    // connection of the data tier has switched it to WAL.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (42)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  // Everyone may write the file itself, so the failing write below can be put down to the
  // directory.
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  // The child gives up its privileges without affecting this process. Test assertions made there
  // would not reach the parent, so the child reports by its exit status and `text`.
  testing::ChildOutcome outcome = testing::InChild([&](std::string& text) {
    if (!testing::ActAsAnUnprivilegedUser(file, text)) return testing::kUntestable;
    auto reader = testing::Open(database_->ConnectStringFor(file));
    Rows rows = reader->Query("SELECT x FROM t");
    if (rows.RowCount() != 1 || rows.At(0, 0) != Value(std::int64_t{42})) {
      text = "read " + std::to_string(rows.RowCount()) + " rows";
      return 1;
    }
    return testing::WriteFails(*reader, "INSERT INTO t VALUES (7)", {}, text);
  });
  // Write access returns before the folder is removed, since deleting its file needs it. The skip
  // and the assertions wait until after the removal, so an early return leaves no folder behind.
  chmod(folder.c_str(), 0700);
  std::int64_t rows = std::get<std::int64_t>(
      testing::Open(database_->ConnectStringFor(file))->Query("SELECT count(*) FROM t").At(0, 0));
  std::filesystem::remove_all(folder);
  if (outcome.Exited(testing::kUntestable)) GTEST_SKIP() << outcome.text;
  ASSERT_TRUE(outcome.Exited(0)) << outcome;
  EXPECT_TRUE(Has(outcome.text, "it can only be read here")) << outcome.text;
  // One row means that the INSERT the child attempted left nothing in the file.
  EXPECT_EQ(rows, 1);
}
#endif

}  // namespace
}  // namespace datatier::db

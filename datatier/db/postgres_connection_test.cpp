#include "datatier/db/postgres_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "datatier/db/provider.h"
#include "datatier/testing/error_kind.h"
#include "datatier/testing/test_database.h"

namespace datatier::db {
namespace {

using namespace std::chrono_literals;

using testing::KindOf;

TEST(PostgresConnectString, KeepsThePasswordOutOfStringsAndMessages) {
  try {
    Resolve("Provider=PostgreSQL;Host=db1;Database=acct;User=u;Password=hunter2");
    ADD_FAILURE() << "a password was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kConnectString);
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("PGPASSWORD"), std::string::npos) << e.what();
  }
  // The two strings differ in the case of their keywords and of the provider's value, and in the
  // order of their parts, yet must give one key.
  Target a = Resolve("provider=postgresql;host=db1;port=5433;database=acct;user=u");
  Target b = Resolve("Provider=PostgreSQL;Database=acct;Port=5433;Host=db1;User=u");
  EXPECT_EQ(a.key, b.key);
  EXPECT_TRUE(a.concurrent_writers);
  EXPECT_THROW(Resolve("Provider=PostgreSQL;Host=db1"), Error);            // no database
  EXPECT_THROW(Resolve("Provider=PostgreSQL;Database=a;Port=x1"), Error);  // bad port
  // A schema is a single name; a comma would make it a list.
  EXPECT_THROW(Resolve("Provider=PostgreSQL;Database=a;Schema=x,public"), Error);
  // The schema is part of the key, so targets that differ only in the tables they would find are
  // kept apart.
  EXPECT_NE(Resolve("Provider=PostgreSQL;Database=acct;Schema=books").key,
            Resolve("Provider=PostgreSQL;Database=acct").key);
}

TEST(PostgresConnectString, AServerThatCannotBeReachedFailsAtOnceSayingSo) {
  // Resolving only reads the string, so it must succeed here; the failure is expected from Open.
  Target target = Resolve("Provider=PostgreSQL;Host=127.0.0.1;Port=1;Database=acct;User=u");
  try {
    Open(target);
    ADD_FAILURE() << "connected to nothing";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot connect to PostgreSQL database 'acct'"),
              std::string::npos)
        << e.what();
  }
}

// Against the server named by PARVOLIN_PG_CONNECT (the test command starts one); each test
// works in a table of its own, since the suite's tests share the database.
class PostgresConnectionTest : public ::testing::Test {
 protected:
  // A skip returns before c_ is opened, but GoogleTest still runs TearDown, which is why that
  // method tests c_ first.
  void SetUp() override {
    if (std::optional<std::string> reason = testing::ReasonToSkip(testing::Engine::kPostgreSQL))
      GTEST_SKIP() << *reason;
    server_ = *testing::PostgresServer();
    target_ = Resolve(server_);
    // The process id separates test processes running at once, the serial the tests within one
    // process: pgtest_4711_0, then pgtest_4711_1.
    static std::atomic<int> serial{0};
    table_ = "pgtest_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
    c_ = Open(target_);
    c_->Execute("CREATE TABLE " + table_ +
                " (id INTEGER PRIMARY KEY, name TEXT, day TIMESTAMP(0), amount BIGINT, "
                "ratio DOUBLE PRECISION)");
    // Tests rely on this row: a second insert of id 1 breaks the primary key, and Count starts
    // from 1.
    c_->Execute("INSERT INTO " + table_ + " (id, name) VALUES (1, 'one')");
  }
  void TearDown() override {
    if (c_) {
      // A test that stopped early may leave a transaction open. It must end first, or the DROP
      // would become part of it and never be committed.
      c_->Rollback();
      c_->Execute("DROP TABLE " + table_);
    }
  }
  // Runs on c_ itself, so inside a transaction it also counts that transaction's uncommitted rows.
  std::int64_t Count() {
    Rows rows = c_->Query("SELECT count(*) FROM " + table_);
    return std::get<std::int64_t>(rows.At(0, 0));
  }
  // Passes only for kRefused: a statement that failed with any other kind of error would fail the
  // expectation. The flag chooses Query or Execute, and the casts to void give both arms of the
  // conditional one type.
  void ExpectRefused(std::string_view sql, bool query) {
    try {
      query ? (void)c_->Query(sql) : (void)c_->Execute(sql);
      ADD_FAILURE() << "ran: " << sql;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kRefused) << e.what();
    }
  }

  std::string server_;
  Target target_;
  std::string table_;
  std::unique_ptr<Connection> c_;
};

TEST_F(PostgresConnectionTest, BindsParametersAndReadsCellsInTheSeamsForms) {
  // The quotes and the question mark in the second value must arrive as data, neither ending a
  // literal nor being numbered as a placeholder.
  Value params[] = {std::int64_t{2}, std::string("two 'quoted' ?"),
                    std::string("2024-02-29 13:05:00"), std::int64_t{12'345'678}, 0.25};
  // The result is the number of rows the statement affected.
  EXPECT_EQ(c_->Execute("INSERT INTO " + table_ + " VALUES (?, ?, ?, ?, ?)", params), 1);
  // The text has one placeholder, so only the first of the five values, the id, is passed.
  Rows rows = c_->Query(
      "SELECT id, name, day, amount, ratio, NULL AS nothing FROM " + table_ + " WHERE id = ?",
      std::span<const Value>(params, 1));
  ASSERT_EQ(rows.RowCount(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(rows.At(0, 0)), 2);
  EXPECT_EQ(std::get<std::string>(rows.At(0, 1)), "two 'quoted' ?");
  EXPECT_EQ(rows.columns[2].type, ColumnType::kDate);
  EXPECT_EQ(std::get<std::string>(rows.At(0, 2)), "2024-02-29 13:05:00");
  EXPECT_EQ(std::get<std::int64_t>(rows.At(0, 3)), 12'345'678);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(std::get<double>(rows.At(0, 4)), 0.25);
  EXPECT_TRUE(IsNull(rows.At(0, 5)));
}

TEST_F(PostgresConnectionTest, RefusesASecondStatementTransactionControlAndWritingQueries) {
  ExpectRefused(
      "INSERT INTO " + table_ + " (id) VALUES (7); INSERT INTO " + table_ + " (id) VALUES (8)",
      false);
  ExpectRefused("SELECT 1; DELETE FROM " + table_, false);
  // Neither lower case nor a leading comment may hide the keyword that gets a statement refused.
  for (std::string_view sql :
       {"COMMIT", "begin", "SET search_path = x", "COPY t FROM '/etc/x'", "/* hidden */ ROLLBACK"})
    ExpectRefused(sql, false);
  ExpectRefused("DELETE FROM " + table_, true);
  // Even where the transaction may write, a query may not. The DELETE stands inside a WITH, so the
  // text's first word does not give it away.
  c_->BeginWrite();
  ExpectRefused("WITH gone AS (DELETE FROM " + table_ + " RETURNING id) SELECT * FROM gone", true);
  c_->Commit();
  // Neither 7 nor 8 was inserted and the first row is still there, so no part of a refused text
  // ran.
  EXPECT_EQ(Count(), 1);
  // SELECT ... INTO creates a table, so starting with SELECT is not enough to count as read-only.
  EXPECT_FALSE(c_->IsReadOnly("SELECT * INTO copy FROM " + table_));
  EXPECT_TRUE(c_->IsReadOnly("select 1"));
}

TEST_F(PostgresConnectionTest, AFailingStatementUndoesOnlyItselfInsideATransaction) {
  c_->BeginWrite();
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (2)");
  EXPECT_THROW(c_->Execute("INSERT INTO " + table_ + " (id) VALUES (1)"), Error);  // key clash
  EXPECT_THROW(c_->Execute("SELECT nosuchcolumn FROM " + table_), Error);
  EXPECT_TRUE(c_->InTransaction());
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (3)");
  c_->Commit();
  // Rows 1, 2 and 3: the insert before the two failures and the one after them were both kept.
  EXPECT_EQ(Count(), 3);
}

TEST_F(PostgresConnectionTest, AReadTransactionRefusesWritesAndGoesOn) {
  c_->Begin();
  EXPECT_EQ(Count(), 1);
  try {
    c_->Query("WITH gone AS (DELETE FROM " + table_ + " RETURNING id) SELECT * FROM gone");
    ADD_FAILURE() << "a query wrote";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kRefused) << e.what();
    EXPECT_NE(std::string(e.what()).find("a query may only read"), std::string::npos) << e.what();
  }
  // An ordinary error, unlike the refusal above, must also leave the read transaction usable.
  EXPECT_THROW(c_->Query("SELECT nosuchcolumn FROM " + table_), Error);
  EXPECT_TRUE(c_->InTransaction());
  EXPECT_EQ(Count(), 1);
  c_->Commit();
  // A write transaction after it is not read-only.
  c_->BeginWrite();
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (5)");
  EXPECT_EQ(Count(), 2);
  c_->Commit();
  EXPECT_EQ(Count(), 2);
}

// A read transaction's end is not waited for, yet it has ended the transaction before the
// connection's next statement runs, undoing a setting changed in it; a session the server ended
// before the commit fails the commit, and the next transaction opens the connection anew.
TEST_F(PostgresConnectionTest, AReadTransactionEndsBeforeTheNextStatementAndALostOneFails) {
  const std::string date_style = "SELECT current_setting('DateStyle')";
  c_->Begin();
  c_->Query("SELECT set_config('DateStyle', 'SQL, DMY', false)");
  c_->Commit();
  EXPECT_FALSE(c_->InTransaction());
  EXPECT_EQ(c_->Query(date_style).At(0, 0), Value{std::string("ISO, MDY")});

  std::unique_ptr<Connection> admin = Open(target_);
  c_->Begin();
  Value victim[] = {c_->Query("SELECT pg_backend_pid()").At(0, 0)};
  admin->Query("SELECT pg_terminate_backend(?::integer)", victim);
  while (admin->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = ?::integer", victim)
             .At(0, 0) != Value{std::int64_t{0}})
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server forgets the session before its process has closed the socket.
  const auto pid = static_cast<pid_t>(std::get<std::int64_t>(victim[0]));
  while (kill(pid, 0) == 0 || errno == EPERM)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    c_->Commit();
    ADD_FAILURE() << "a read on a lost connection was ended as if nothing happened";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot end the read transaction"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(c_->InKnownState());
  c_->Begin();
  EXPECT_EQ(Count(), 1);
  c_->Commit();
}

TEST_F(PostgresConnectionTest, AFailingWriteEndsTheTransactionsUseAndItsCommitFails) {
  c_->BeginWrite();
  c_->Write("INSERT INTO " + table_ + " (id) VALUES (2)");
  // No savepoint surrounds a Write, so the server aborts the whole transaction here, where a
  // failing Execute would have undone only itself.
  EXPECT_THROW(c_->Write("INSERT INTO " + table_ + " (id) VALUES (1)"), Error);  // key clash
  try {
    c_->Execute("INSERT INTO " + table_ + " (id) VALUES (3)");
    ADD_FAILURE() << "a doomed transaction took more work";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("accepts no more work"), std::string::npos) << e.what();
  }
  // Commit throws, so the caller learns that nothing was stored, but it still ends the
  // transaction. Row 2 is lost with it, leaving the count at 1.
  EXPECT_THROW(c_->Commit(), Error);
  EXPECT_FALSE(c_->InTransaction());
  EXPECT_EQ(Count(), 1);
}

// Statements are prepared once per connection: more texts than are kept, each still right
// when it comes back, and one whose table changed under it.
TEST_F(PostgresConnectionTest, PreparedStatementsStayRightWhenEvictedOrTheirTableChanges) {
  // With 64 texts kept and 100 run in turn, each text has been evicted by the time the second
  // round reaches it, so it must be prepared again. The table's only id is 1, hence k + 1.
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 100; ++k) {
      Rows rows = c_->Query("SELECT " + std::to_string(k) + " + id FROM " + table_);
      ASSERT_EQ(std::get<std::int64_t>(rows.At(0, 0)), k + 1);
    }
  const std::string all = "SELECT * FROM " + table_;
  EXPECT_EQ(c_->Query(all).columns.size(), 5u);
  // The same text now yields six columns instead of five. PostgreSQL refuses to run a prepared
  // statement whose result columns changed, so the old one cannot simply be reused.
  c_->Execute("ALTER TABLE " + table_ + " ADD COLUMN note TEXT");
  EXPECT_EQ(c_->Query(all).columns.size(), 6u);
  c_->BeginWrite();
  EXPECT_EQ(c_->Query(all).columns.size(), 6u);
  c_->Commit();
}

TEST_F(PostgresConnectionTest, AConnectionTheServerDroppedIsReplacedAtTheNextTransaction) {
  Rows pid = c_->Query("SELECT pg_backend_pid()");
  std::unique_ptr<Connection> admin = Open(target_);
  Value victim[] = {pid.At(0, 0)};
  // Goes through Query because Check refuses this function. The cast is there because the process
  // id was read as a 64-bit value and the function takes an integer.
  admin->Query("SELECT pg_terminate_backend(?::integer)", victim);
  // The dead session is noticed here, before any work is done, so opening a new one loses nothing;
  // the insert then runs on the replacement.
  c_->BeginWrite();
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (4)");
  c_->Commit();
  EXPECT_EQ(Count(), 2);
}

// The BEGIN and the lock go to the server with the next statement: the lock is held from
// before that statement until the end, and waiting for it ends at the deadline.
TEST_F(PostgresConnectionTest, ALockIsHeldFromTheNextStatementUntilTheTransactionEnds) {
  c_->BeginWrite();
  c_->LockUntilEnd("parvolin-test");
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (2)");
  std::unique_ptr<Connection> other = Open(target_);
  other->SetDeadline(std::chrono::steady_clock::now() + 100ms);
  other->BeginWrite();
  other->LockUntilEnd("parvolin-test");
  std::string message;
  EXPECT_EQ(KindOf([&] { other->Query("SELECT count(*) FROM " + table_); }, &message),
            Error::Kind::kTimeout)
      << message;
  other->Rollback();
  c_->Commit();
  other->BeginWrite();
  other->LockUntilEnd("parvolin-test");
  EXPECT_EQ(std::get<std::int64_t>(other->Query("SELECT count(*) FROM " + table_).At(0, 0)), 2);
  other->Commit();
  // A transaction that ran nothing ends without a word to the server.
  c_->Begin();
  EXPECT_TRUE(c_->InTransaction());
  c_->Commit();
  EXPECT_FALSE(c_->InTransaction());
  EXPECT_TRUE(c_->InKnownState());
}

TEST_F(PostgresConnectionTest, ACheckLeavesNoRowSettingOrLockAndStopsAtItsLimit) {
  std::unique_ptr<Connection> other = Open(target_);
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction);
    if (in_transaction) c_->BeginWrite();
    c_->Check("SELECT set_config('search_path', 'nowhere', false), pg_advisory_lock(7)", 1s);
    c_->Check("SELECT set_config('standard_conforming_strings', 'off', false)", 1s);
    EXPECT_EQ(KindOf([&] { c_->Check("SELECT 1 INTO " + table_ + "_copy", 1s); }),
              Error::Kind::kRefused);
    EXPECT_EQ(KindOf([&] {
                c_->Check(
                    "WITH gone AS (DELETE FROM " + table_ + " RETURNING id) SELECT * FROM gone",
                    1s);
              }),
              Error::Kind::kRefused);
    EXPECT_EQ(KindOf([&] { c_->Check("SELECT", 1s); }), Error::Kind::kRefused);  // no columns
    // What a check may reach is the login's to say, not its text's: names in literals and
    // aliases are no calls.
    c_->Check("SELECT 'pg_terminate_backend(0)', 1 AS pg_cancel_backend, 'dblink' <> 'x'", 1s);
    std::string message;
    EXPECT_EQ(KindOf([&] { c_->Check("SELECT pg_sleep(30)", 50ms); }, &message),
              Error::Kind::kTimeout);
    EXPECT_NE(message.find("limit of 50 ms"), std::string::npos) << message;
    EXPECT_EQ(in_transaction, c_->InTransaction());
    if (in_transaction) c_->Commit();
    EXPECT_TRUE(c_->InKnownState());
    EXPECT_EQ(Count(), 1);  // the table is found: the search_path is as it was
    EXPECT_EQ(std::get<std::string>(c_->Query("SELECT current_setting('search_path')").At(0, 0)),
              "public,pg_temp");
    EXPECT_EQ(std::get<std::int64_t>(other->Query("SELECT pg_try_advisory_lock(7)::int").At(0, 0)),
              1);
    other->Query("SELECT pg_advisory_unlock_all()");
  }
}

// A setting a committed write changed shows in the settings the server reports: the pool then
// closes the connection rather than hand it on.
TEST_F(PostgresConnectionTest, AConnectionWhoseReportedSettingsMovedIsNotInItsKnownState) {
  EXPECT_TRUE(c_->InKnownState());
  c_->BeginWrite();
  // Being a committed write, this keeps the session-wide change that a rolled-back check or query
  // would lose. The function runs because the table has a row to update.
  c_->Execute("UPDATE " + table_ + " SET name = set_config('DateStyle', 'SQL, DMY', false)");
  c_->Commit();
  EXPECT_FALSE(c_->InKnownState());
}

TEST_F(PostgresConnectionTest, NulIsNeverCutButRefusedNamingTheValue) {
  std::string message;
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and hold just "U4".
  Value params[] = {std::int64_t{2}, std::string("U4\0x", 4)};
  EXPECT_EQ(
      KindOf([&] { c_->Execute("INSERT INTO " + table_ + " (id, name) VALUES (?, ?)", params); },
             &message),
      Error::Kind::kDatabase);
  EXPECT_NE(message.find("the text 'U4\\0x' (parameter 2) holds a NUL character"),
            std::string::npos)
      << message;
  // All 24 characters count, including those after the NUL. Cut there, the text would be a
  // harmless-looking SELECT 1; it must be refused whole.
  std::string sql("SELECT 1\0; DELETE FROM x", 24);
  EXPECT_EQ(KindOf([&] { c_->Check(sql, 1s); }), Error::Kind::kRefused);
  EXPECT_EQ(KindOf([&] { c_->Execute(sql); }), Error::Kind::kRefused);
  EXPECT_EQ(Count(), 1);
}

TEST_F(PostgresConnectionTest, AStatementPastTheTransactionsDeadlineIsStoppedAndNoneStarts) {
  c_->BeginWrite();
  c_->Execute("INSERT INTO " + table_ + " (id) VALUES (2)");
  c_->SetDeadline(std::chrono::steady_clock::now() + 100ms);
  std::string message;
  EXPECT_EQ(KindOf([&] { c_->Execute("SELECT pg_sleep(30)"); }, &message), Error::Kind::kTimeout);
  EXPECT_NE(message.find("PARVOLIN_TX_TIMEOUT"), std::string::npos) << message;
  // The deadline has already passed, so even a quick insert is turned away.
  EXPECT_EQ(KindOf([&] { c_->Execute("INSERT INTO " + table_ + " (id) VALUES (3)"); }),
            Error::Kind::kTimeout);
  c_->Rollback();
  EXPECT_EQ(Count(), 1);
  // Waiting for another transaction's lock ends at the deadline too.
  std::unique_ptr<Connection> other = Open(target_);
  other->BeginWrite();
  other->Execute("UPDATE " + table_ + " SET name = 'theirs' WHERE id = 1");
  // Set before BeginWrite this time, unlike above: a deadline given in advance must hold for the
  // transaction that follows. The other connection keeps the row locked, so the UPDATE can only
  // wait.
  c_->SetDeadline(std::chrono::steady_clock::now() + 100ms);
  c_->BeginWrite();
  EXPECT_EQ(KindOf([&] { c_->Execute("UPDATE " + table_ + " SET name = 'ours' WHERE id = 1"); }),
            Error::Kind::kTimeout);
  c_->Rollback();
  other->Rollback();
}

// The server's notices (here: the table to drop is not there) never reach the host's stderr.
TEST_F(PostgresConnectionTest, NoticesNeverReachStandardError) {
  ::testing::internal::CaptureStderr();
  // By default libpq prints notices to standard error, so a connection left with that default
  // would put text into the capture.
  c_->Execute("DROP TABLE IF EXISTS " + table_ + "_never_made");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// With a check login of its own, a check outside a transaction runs as that login: what the
// data tier's own login may do beyond reading stays out of reach, even of a check that tries to
// set its role back.
TEST_F(PostgresConnectionTest, ACheckRunsAsTheCheckLoginWhenOneIsGiven) {
  std::string user = std::get<std::string>(c_->Query("SELECT current_user::text").At(0, 0));
  // Creating a role and reading server files need rights that a superuser is sure to have. The
  // cast to int makes the boolean readable as an integer.
  if (!std::get<std::int64_t>(c_->Query("SELECT rolsuper::int FROM pg_roles WHERE rolname = "
                                        "current_user")
                                  .At(0, 0)))
    GTEST_SKIP() << "the test's login may not read the server's files";
  // Roles belong to the whole server rather than one database, so the name borrows the table's
  // uniqueness.
  std::string reader = table_ + "_reader";
  c_->Execute("CREATE ROLE " + reader + " LOGIN");
  c_->Execute("GRANT SELECT ON " + table_ + " TO " + reader);
  {
    std::unique_ptr<Connection> checking = Open(Resolve(server_ + ";CheckUser=" + reader));
    const std::string reads_files = "SELECT length(pg_read_file('PG_VERSION'))";
    c_->Check(reads_files, 1s);  // the data tier's own login may
    checking->Check("SELECT count(*) FROM " + table_, 1s);
    // The kind is kDatabase, not kRefused: the provider sends the check, and the server denies it
    // for lack of permission.
    EXPECT_EQ(KindOf([&] { checking->Check(reads_files, 1s); }), Error::Kind::kDatabase);
    // Tries to become the stronger login from within the check. The server allows only roles the
    // session's login is a member of, and the reader was granted none.
    EXPECT_EQ(KindOf([&] {
                checking->Check("SELECT set_config('role', '" + user + "', true), length(" +
                                    "pg_read_file('PG_VERSION'))",
                                1s);
              }),
              Error::Kind::kDatabase);
    checking->Begin();  // a read transaction, as the data tier runs a check in
    EXPECT_EQ(KindOf([&] { checking->Check(reads_files, 1s); }), Error::Kind::kDatabase);
    checking->Commit();
    // Inside a write transaction a check sees the transaction's work, so it runs on its
    // connection.
    checking->BeginWrite();
    // Succeeds where the same check failed above, because it now runs as the data tier's own
    // login.
    checking->Check(reads_files, 1s);
    checking->Rollback();
  }
  // The grant on the table must go first, since PostgreSQL will not drop a role that still holds
  // privileges.
  c_->Execute("DROP OWNED BY " + reader);
  c_->Execute("DROP ROLE " + reader);
}

}  // namespace
}  // namespace datatier::db

#include "datatier/db/sqlite_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "datatier/testing/child_process.h"
#include "datatier/testing/error_kind.h"
#include "datatier/testing/test_database.h"

namespace datatier::db {
namespace {

using testing::ActAsAnUnprivilegedUser;
using testing::ChildOutcome;
using testing::InChild;
using testing::kUntestable;
using testing::SQLiteTestDatabase;
using testing::WriteFails;
using namespace std::chrono_literals;

// A query that never ends by itself.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

using testing::KindOf;

class SqliteConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = db_.Open();
    connection_->Execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, day DATETIME, amount CURRENCY, "
        "ratio REAL)");
    connection_->Execute("INSERT INTO t (id, name) VALUES (1, 'one')");
  }
  std::int64_t RowsOfT() { return db_.Count("t"); }

  SQLiteTestDatabase db_{SQLiteTestDatabase::Contents::kNothing};
  std::unique_ptr<Connection> connection_;
};

TEST_F(SqliteConnectionTest, BindsParametersAndReadsCellsWithTheirDeclaredTypes) {
  Value params[] = {std::int64_t{2}, std::string("two 'quoted'"),
                    std::string("2024-02-29 13:05:00"), std::int64_t{12'345'678}, 0.25};
  EXPECT_EQ(connection_->Execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", params), 1);
  Rows rows = connection_->Query(
      "SELECT id, name, day, amount, ratio, 1 + 1 AS two FROM t "
      "WHERE id = 2");
  ASSERT_EQ(rows.RowCount(), 1u);
  std::vector<ColumnType> types;
  for (const Column& c : rows.columns) types.push_back(c.type);
  EXPECT_EQ(types,
            (std::vector<ColumnType>{ColumnType::kInteger, ColumnType::kText, ColumnType::kDate,
                                     ColumnType::kMoney, ColumnType::kReal, ColumnType::kOther}));
  EXPECT_EQ(rows.columns[5].name, "two");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(rows.At(0, i), params[i]) << i;
  EXPECT_EQ(rows.At(0, 5), Value(std::int64_t{2}));
}

// SQLite keeps each cell in its own type whatever the column declares, so a file another program
// wrote may hold any of them in any column: each is read as it is stored.
TEST_F(SqliteConnectionTest, ReadsEachCellAsStoredWhereItsTypeDiffersFromTheColumns) {
  connection_->Execute(
      "CREATE TABLE mixed (n INTEGER, name TEXT, ratio REAL, day DATETIME, amount CURRENCY)");
  connection_->Execute("INSERT INTO mixed VALUES ('twelve', X'414200', 'half', 20240229, 'x')");
  connection_->Execute("INSERT INTO mixed VALUES (2.5, NULL, 3, 1.5, 123456789012)");
  Rows rows = connection_->Query("SELECT n, name, ratio, day, amount FROM mixed ORDER BY rowid");
  const std::vector<Value> expected = {std::string("twelve"),
                                       std::string("AB\0", 3),
                                       std::string("half"),
                                       std::int64_t{20240229},
                                       std::string("x"),  // the first row
                                       2.5,
                                       std::monostate{},
                                       3.0,
                                       1.5,
                                       std::int64_t{123456789012}};
  EXPECT_EQ(rows.cells, expected);
}

TEST_F(SqliteConnectionTest, RefusesEveryTextThatIsNotExactlyOneStatementAndRunsNothing) {
  for (const char* sql :
       {"DELETE FROM t; DELETE FROM t", "DELETE FROM t;DROP TABLE t", "DELETE FROM t; garbage",
        "DELETE FROM t; SELECT 1", "", "  ;  ", "-- only a comment"}) {
    SCOPED_TRACE(sql);
    try {
      connection_->Execute(sql);
      ADD_FAILURE() << "ran";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kRefused) << e.what();
    }
    EXPECT_EQ(RowsOfT(), 1);
  }
}

TEST_F(SqliteConnectionTest, AcceptsTrailingSeparatorsBlanksAndComments) {
  for (const char* sql :
       {"SELECT 1;", "SELECT 1;  \n ", "SELECT 1; -- done", "SELECT 1 /* c */;;"}) {
    SCOPED_TRACE(sql);
    EXPECT_NO_THROW(connection_->Execute(sql));
  }
}

TEST_F(SqliteConnectionTest, QueryRefusesAStatementThatWrites) {
  try {
    connection_->Query("DELETE FROM t RETURNING id");
    ADD_FAILURE() << "ran";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kRefused);
    EXPECT_NE(std::string(e.what()).find("may only read"), std::string::npos);
  }
  EXPECT_EQ(RowsOfT(), 1);
  EXPECT_TRUE(connection_->IsReadOnly("SELECT * FROM t"));
  EXPECT_FALSE(connection_->IsReadOnly("UPDATE t SET name = 'x'"));
}

TEST_F(SqliteConnectionTest, StatementsMayNotTouchTheTransactionOrTheConnection) {
  connection_->BeginWrite();
  connection_->Execute("DELETE FROM t");
  for (const char* sql : {"COMMIT", "ROLLBACK", "BEGIN", "SAVEPOINT s", "RELEASE s",
                          "PRAGMA foreign_keys=OFF", "ATTACH 'other.db' AS o", "DETACH o"}) {
    SCOPED_TRACE(sql);
    try {
      connection_->Execute(sql);
      ADD_FAILURE() << "ran";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kRefused) << e.what();
    }
    EXPECT_TRUE(connection_->InTransaction());
  }
  connection_->Rollback();
  EXPECT_FALSE(connection_->InTransaction());
  EXPECT_EQ(RowsOfT(), 1);
}

TEST_F(SqliteConnectionTest, ErrorsCarryTheDatabasesMessageAndKind) {
  try {
    connection_->Execute("INSERT INTO t (id) VALUES (1)");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kConstraint);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: t.id"), std::string::npos);
  }
  try {
    connection_->Execute("SELECT nosuch FROM t");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kDatabase);
    EXPECT_NE(std::string(e.what()).find("no such column: nosuch"), std::string::npos);
  }
}

TEST_F(SqliteConnectionTest, AWriterDoesNotHideCommittedRowsFromReaders) {
  auto writer = db_.Open();
  writer->BeginWrite();
  writer->Execute("INSERT INTO t (id) VALUES (5)");
  EXPECT_EQ(connection_->Query("SELECT count(*) FROM t").At(0, 0), Value(std::int64_t{1}));
  writer->Commit();
  EXPECT_EQ(connection_->Query("SELECT count(*) FROM t").At(0, 0), Value(std::int64_t{2}));
}

TEST(SqliteOpen, AFileThatCannotBeOpenedSaysWhich) {
  try {
    OpenSqlite("/nonexistent-dir/x.db", "SQLite database 'x.db'");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open SQLite database 'x.db'"), std::string::npos);
  }
}

// Statements are prepared once per connection and kept: what the connection ran for itself
// (its PRAGMAs at open) must not become usable by callers, and a kept statement must follow
// changes of the schema.
TEST_F(SqliteConnectionTest, KeptStatementsStayCheckedAndFollowTheSchema) {
  for (int run = 0; run < 2; ++run) {
    try {
      connection_->Query("PRAGMA journal_mode=WAL");
      ADD_FAILURE() << "a caller ran the connection's own PRAGMA";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kRefused);
    }
  }
  const std::string select = "SELECT * FROM t WHERE id = 1";
  EXPECT_EQ(connection_->Query(select).columns.size(), 5u);
  connection_->Execute("ALTER TABLE t ADD COLUMN note TEXT");
  EXPECT_EQ(connection_->Query(select).columns.size(), 6u);
  Value id[] = {std::int64_t{5}};
  for (int run = 0; run < 3; ++run) {
    connection_->Execute("INSERT INTO t (id) VALUES (?)", id);
    connection_->Execute("DELETE FROM t WHERE id = ?", id);
  }
  EXPECT_EQ(RowsOfT(), 1);
}

// A write past the process's file-size limit fails as an error of the data tier instead of
// ending the host program with SIGXFSZ.
TEST(SqliteOpen, AWritePastTheFileSizeLimitFailsWithAnError) {
  SQLiteTestDatabase db(SQLiteTestDatabase::Contents::kNothing);
  ChildOutcome outcome = InChild([&](std::string& text) {
    signal(SIGXFSZ, SIG_DFL);  // as a host program starts, whatever this test process set
    auto connection = OpenSqlite(db.path(), "SQLite database 'limited.db'");
    connection->Execute("CREATE TABLE t (x TEXT)");
    rlimit limit{64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    Value big[] = {std::string(1024 * 1024, 'x')};
    return WriteFails(*connection, "INSERT INTO t VALUES (?)", big, text);
  });
  ASSERT_TRUE(outcome.Exited(0)) << outcome;
  EXPECT_NE(outcome.text.find("SQLite database 'limited.db': "), std::string::npos) << outcome.text;
}

// A database in a directory the user may not write is still read; writing it fails saying why.
// The file is in rollback-journal mode, as one made by another program or copied is, so that
// opening it would switch it to WAL mode, which needs the directory. Root is bound by no
// permission, so as root the child takes an unprivileged user first.
TEST(SqliteOpen, AFileInADirectoryTheUserCannotWriteIsReadAndWritesFailSayingWhy) {
  SQLiteTestDatabase db(SQLiteTestDatabase::Contents::kNothing);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.path().c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (42)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  std::filesystem::path directory = std::filesystem::path(db.path()).parent_path();
  ASSERT_EQ(chmod(db.path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
  ChildOutcome outcome = InChild([&](std::string& text) {
    if (!ActAsAnUnprivilegedUser(db.path(), text)) return kUntestable;
    auto connection = OpenSqlite(db.path(), "SQLite database 'shared.db'");
    Rows rows = connection->Query("SELECT x FROM t");
    if (rows.RowCount() != 1 || rows.At(0, 0) != Value(std::int64_t{42})) {
      text = "read " + std::to_string(rows.RowCount()) + " rows";
      return 1;
    }
    return WriteFails(*connection, "INSERT INTO t VALUES (7)", {}, text);
  });
  chmod(directory.c_str(), 0700);
  if (outcome.Exited(kUntestable)) GTEST_SKIP() << outcome.text;
  ASSERT_TRUE(outcome.Exited(0)) << outcome;
  EXPECT_NE(outcome.text.find("SQLite database 'shared.db': it can only be read here"),
            std::string::npos)
      << outcome.text;
  EXPECT_EQ(db.Count("t"), 1);
}

// A check that waits for another connection's lock ends at its own limit, not after the busy
// timeout: a file that can only be read here stays in its rollback journal, where a reader
// waits while a writer holds the file's exclusive lock.
TEST(SqliteOpen, ACheckWaitingForALockEndsAtItsLimit) {
  SQLiteTestDatabase db(SQLiteTestDatabase::Contents::kNothing);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.path().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t (x INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::filesystem::path directory = std::filesystem::path(db.path()).parent_path();
  ASSERT_EQ(chmod(db.path().c_str(), 0666), 0);
  ASSERT_EQ(chmod(directory.c_str(), 0555), 0);
  // The child says when it has opened the file; the lock is taken then, and it is told so.
  int opened[2], locked[2];
  ASSERT_EQ(pipe(opened), 0);
  ASSERT_EQ(pipe(locked), 0);
  std::thread locker([&] {
    char byte = 0;
    bool ready = read(opened[0], &byte, 1) == 1 && byte == 'o';
    if (ready) sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    ssize_t ignored = write(locked[1], "l", 1);
    (void)ignored;
  });
  ChildOutcome outcome = InChild([&](std::string& text) {
    if (!ActAsAnUnprivilegedUser(db.path(), text)) {
      ssize_t ignored = write(opened[1], "x", 1);
      (void)ignored;
      return kUntestable;
    }
    auto connection = OpenSqlite(db.path(), "SQLite database 'locked.db'");
    const std::string_view checkable[] = {"t"};
    connection->LimitChecksTo(checkable);
    char byte = 0;
    if (write(opened[1], "o", 1) != 1 || read(locked[0], &byte, 1) != 1) return 2;
    Error::Kind kind = KindOf([&] { connection->Check("SELECT count(*) FROM t", 100ms); }, &text);
    return kind == Error::Kind::kTimeout ? 0 : 1;
  });
  locker.join();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  chmod(directory.c_str(), 0700);
  for (int fd : {opened[0], opened[1], locked[0], locked[1]}) close(fd);
  if (outcome.Exited(kUntestable)) GTEST_SKIP() << outcome.text;
  ASSERT_TRUE(outcome.Exited(0)) << outcome;
  EXPECT_NE(outcome.text.find("limit of 100 ms"), std::string::npos) << outcome.text;
}

// A check only reads, is always rolled back and is stopped after its limit; the connection
// goes on as before, in or out of a transaction.
TEST_F(SqliteConnectionTest, ACheckOnlyReadsLeavesNothingAndStopsAtItsLimit) {
  const std::string_view checkable[] = {"T"};
  connection_->LimitChecksTo(checkable);
  connection_->Check("SELECT count(*) FROM t", 1s);
  for (bool in_transaction : {false, true}) {
    SCOPED_TRACE(in_transaction);
    if (in_transaction) connection_->BeginWrite();
    for (std::string_view sql : {"DELETE FROM t", "INSERT INTO t (id) VALUES (5)",
                                 "CREATE TABLE u (a)", "PRAGMA journal_mode=DELETE"})
      EXPECT_EQ(KindOf([&] { connection_->Check(sql, 1s); }), Error::Kind::kRefused) << sql;
    std::string message;
    EXPECT_EQ(KindOf([&] { connection_->Check(kEndless, 50ms); }, &message), Error::Kind::kTimeout);
    EXPECT_NE(message.find("limit of 50 ms"), std::string::npos) << message;
    EXPECT_EQ(in_transaction, connection_->InTransaction());
    if (in_transaction) connection_->Commit();
    EXPECT_TRUE(connection_->InKnownState());
  }
  EXPECT_EQ(RowsOfT(), 1);
}

// A statement holding a NUL is refused whole, where SQLite would read it only up to the NUL; a
// text value holding one is stored whole.
TEST_F(SqliteConnectionTest, NulCutsNoStatementAndNoValue) {
  std::string sql("SELECT 1\0; DELETE FROM t", 24);
  EXPECT_EQ(KindOf([&] { connection_->Check(sql, 1s); }), Error::Kind::kRefused);
  EXPECT_EQ(KindOf([&] { connection_->Execute(sql); }), Error::Kind::kRefused);
  Value params[] = {std::int64_t{2}, std::string("U4\0x", 4)};
  connection_->Execute("INSERT INTO t (id, name) VALUES (?, ?)", params);
  Rows rows = connection_->Query("SELECT name FROM t WHERE id = 2");
  EXPECT_EQ(rows.At(0, 0), params[1]);
}

// Past the transaction's deadline a running statement is stopped and none starts.
TEST_F(SqliteConnectionTest, AStatementPastTheTransactionsDeadlineIsStopped) {
  connection_->BeginWrite();
  connection_->Execute("INSERT INTO t (id) VALUES (2)");
  connection_->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  std::string message;
  EXPECT_EQ(KindOf([&] { connection_->Execute(kEndless); }, &message), Error::Kind::kTimeout);
  EXPECT_NE(message.find("PARVOLIN_TX_TIMEOUT"), std::string::npos) << message;
  EXPECT_EQ(KindOf([&] { connection_->Execute("INSERT INTO t (id) VALUES (3)"); }),
            Error::Kind::kTimeout);
  connection_->Rollback();
  EXPECT_EQ(RowsOfT(), 1);
  // The transaction's end took the deadline with it.
  connection_->Execute("INSERT INTO t (id) VALUES (4)");
  EXPECT_EQ(RowsOfT(), 2);
  // Waiting for another writer's lock ends at the deadline too, not after the busy timeout.
  std::unique_ptr<Connection> writer = db_.Open();
  writer->BeginWrite();
  connection_->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_EQ(KindOf([&] { connection_->BeginWrite(); }, &message), Error::Kind::kTimeout);
  EXPECT_NE(message.find("PARVOLIN_TX_TIMEOUT"), std::string::npos) << message;
  connection_->Rollback();
  writer->Rollback();
}

// What a check reaches is decided by the authorizer from what SQLite reads in the text, never by
// the text's words: it reads the tables it was limited to and no other (SQLite's own, the
// pragma functions, another table of the file), calls no function that changes or reveals the
// program, and makes no value beyond the check's length limit. A name in a literal or an alias
// is no call.
TEST_F(SqliteConnectionTest, ACheckReadsOnlyItsTablesAndCallsNothingThatReachesTheProgram) {
  connection_->Execute("CREATE TABLE secret (hash TEXT)");
  connection_->Execute("INSERT INTO secret VALUES ('$argon2id$')");
  const std::string_view checkable[] = {"t"};
  connection_->LimitChecksTo(checkable);
  struct Case {
    const char* sql;
    std::optional<Error::Kind> fails;  // nullopt: accepted
  } cases[] = {
      {"SELECT name FROM T WHERE id = 1", std::nullopt},
      {"SELECT 'load_extension', 1 AS fts3_tokenizer, 'sqlite_master'", std::nullopt},
      {"SELECT hash FROM secret", Error::Kind::kRefused},
      {"SELECT CASE WHEN (SELECT substr(hash, 1, 1) FROM secret) = '$' THEN 1 ELSE "
       "abs(-9223372036854775808) END",
       Error::Kind::kRefused},
      {"SELECT * FROM sqlite_master", Error::Kind::kRefused},
      {"SELECT * FROM main.sqlite_schema", Error::Kind::kRefused},
      {"SELECT * FROM pragma_table_info('secret')", Error::Kind::kRefused},
      {"SELECT fts3_tokenizer('simple')", Error::Kind::kRefused},
      {"SELECT FTS3_TOKENIZER('evil', x'0102030405060708')", Error::Kind::kRefused},
      {"SELECT load_extension('libnothing')", Error::Kind::kRefused},
      {"SELECT length(randomblob(900000000))", Error::Kind::kDatabase},
      {"SELECT length(zeroblob(2000000))", Error::Kind::kDatabase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string message;
    std::optional<Error::Kind> kind;
    try {
      connection_->Check(c.sql, 5s);
    } catch (const Error& e) {
      kind = e.kind();
      message = e.what();
    }
    EXPECT_EQ(kind, c.fails) << message;
  }
  // The limits are the check's: the connection's own work reads and makes what it must.
  EXPECT_EQ(connection_->Query("SELECT length(zeroblob(2000000)), count(*) FROM secret").At(0, 0),
            Value(std::int64_t{2000000}));
  // Registering a tokenizer from a pointer is off for every statement, not only for checks.
  EXPECT_EQ(
      KindOf([&] { connection_->Execute("SELECT fts3_tokenizer('x', x'0102030405060708')"); }),
      Error::Kind::kDatabase);
}

// A connection whose file was removed or replaced goes on no further, in a transaction or out
// of one, and the pool then drops it; opening without creating finds no file instead of making
// an empty one.
TEST(SqliteOpen, AConnectionWhoseFileWasRemovedOrReplacedFailsSayingSo) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    SQLiteTestDatabase db(SQLiteTestDatabase::Contents::kNothing);
    auto connection = OpenSqlite(db.path(), "SQLite database 'gone.db'");
    connection->Execute("CREATE TABLE t (id INTEGER PRIMARY KEY)");
    std::filesystem::remove(db.path());
    if (replaced) {
      SQLiteTestDatabase other(SQLiteTestDatabase::Contents::kNothing);
      OpenSqlite(other.path(), "SQLite database 'other.db'")->Execute("CREATE TABLE u (a)");
      std::filesystem::rename(other.path(), db.path());
    }
    EXPECT_FALSE(connection->InKnownState());
    for (const std::function<void()>& call : std::initializer_list<std::function<void()>>{
             [&] { connection->Execute("INSERT INTO t (id) VALUES (1)"); },
             [&] { connection->BeginWrite(); }, [&] { connection->Begin(); },
             [&] { connection->Check("SELECT 1", 1s); }}) {
      std::string message;
      EXPECT_EQ(KindOf(call, &message), Error::Kind::kDatabase);
      EXPECT_NE(message.find("SQLite database 'gone.db': the database file was removed or "
                             "replaced"),
                std::string::npos)
          << message;
      EXPECT_FALSE(connection->InTransaction());
    }
    if (!replaced) {
      std::string message;
      EXPECT_EQ(KindOf(
                    [&] {
                      OpenSqlite(db.path(), "SQLite database 'gone.db'", Synchronous::kFull,
                                 /*create=*/false);
                    },
                    &message),
                Error::Kind::kDatabase);
      EXPECT_NE(message.find("the file is gone"), std::string::npos) << message;
      EXPECT_FALSE(std::filesystem::exists(db.path()));
    }
  }
}

}  // namespace
}  // namespace datatier::db

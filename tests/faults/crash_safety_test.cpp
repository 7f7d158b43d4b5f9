// Crash safety of the writing methods: the client tool, saving a new template of many entries,
// saving a stored one again, or deleting one, is killed with SIGKILL many times over. After
// every kill the database must hold the template as it was before the call or as the call
// leaves it, whole: a header with every entry of one version, or (new, deleted) nothing of it,
// and never an entry without its header. A SQLite file must also pass SQLite's own integrity
// and foreign-key checks. On a server database the server sees the client's connection drop
// and must roll back what was not committed.
//
// Half the kills land at a random moment of the run; the other half are aimed: the test
// watches the database and kills the moment it sees the call's write transaction open. A kill
// that lands while that transaction is open (it had begun to write and had not committed) and
// leaves the database as before the call is the case that matters, so those are counted, and
// the test fails when none happened: it would otherwise prove nothing.
//
// The delays are drawn from a fixed seed, so a failing sequence can be replayed; the moment a
// kill lands still depends on the machine's speed, which is why the delays span one whole
// unhurried run.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "datatier/db/pool.h"
#include "datatier/testing/test_database.h"

namespace {

namespace testdb = datatier::testing;

using Clock = std::chrono::steady_clock;

constexpr int kEntries = 200;
constexpr int kKills = 50;
constexpr unsigned kSeed = 20240611;

enum class Call { kNewSave, kResave, kDelete };

std::string CallName(Call call) {
  switch (call) {
    case Call::kNewSave:
      return "NewSave";
    case Call::kResave:
      return "Resave";
    case Call::kDelete:
      return "Delete";
  }
  return "?";
}

// A template of kEntries entries under number `number`, its name and its entries' texts
// marked with `version`; `fid` -1 for a new one.
std::string TemplateJson(long fid, const std::string& number, int version) {
  const std::string tag = "v" + std::to_string(version);
  std::string json = R"({"FID": )" + std::to_string(fid) + R"(, "FParentID": 1, "FNumber": ")" +
                     number + R"(", "FName": ")" + tag +
                     R"(", "FVoucherID": 1, "FBillerID": -1, "Entry": [)";
  for (int line = 1; line <= kEntries; ++line) {
    json += (line > 1 ? ", " : "") + std::string(R"({"FID": -1, "FEntryID": )") +
            std::to_string(line) + R"(, "FExplanation": ")" + tag + " line " +
            std::to_string(line) + R"(", "FAccountID": 1, "FDC": )" + std::to_string(line % 2) +
            R"(, "FAmount": 10.5, "FCurrencyID": 1})";
  }
  return json + "]}";
}

// Starts `parvolin --connect CONNECT --user 7 call ARGS...`, its output discarded.
pid_t StartCall(const std::string& connect, std::vector<std::string> args) {
  std::vector<std::string> words{PARVOLIN_BINARY, "--connect", connect, "--user", "7", "call"};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(PARVOLIN_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

bool EndedWell(int status) {
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The file, opened with SQLite itself rather than through the data tier, so that the checks
// do not lean on the code under test.
class File {
 public:
  explicit File(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
  }
  ~File() { sqlite3_close(db_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The first column of every row `sql` yields, as text ("NULL" for a null).
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Whether another process holds the write lock of a SQLite database in WAL mode: one byte at
// offset 120 of its shared-memory index (the "-shm" file), which SQLite locks from the writer's
// BEGIN IMMEDIATE to the end of its COMMIT. F_GETLK only asks; it takes nothing, so the
// writer never waits for the test. This process must hold no connection to the file while it
// asks, since closing the descriptor would drop that connection's locks.
bool SqliteWriterActive(const std::string& path) {
  int fd = open((path + "-shm").c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 120;
  lock.l_len = 1;
  bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

std::vector<std::string> FirstColumn(const datatier::db::Rows& rows) {
  std::vector<std::string> values;
  for (std::size_t r = 0; r < rows.RowCount(); ++r) {
    const datatier::db::Value& v = rows.At(r, 0);
    if (const auto* n = std::get_if<std::int64_t>(&v))
      values.push_back(std::to_string(*n));
    else if (const auto* t = std::get_if<std::string>(&v))
      values.push_back(*t);
    else
      values.push_back("NULL");
  }
  return values;
}

// What the database holds of the template a run works on.
struct Held {
  bool torn = false;
  std::string why;  // when torn
  int version = 0;  // of the whole template held; 0: none
};

class CrashSafety : public ::testing::TestWithParam<std::tuple<testdb::Engine, Call>> {
 protected:
  testdb::Engine engine() const { return std::get<0>(GetParam()); }
  Call call() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    if (std::optional<std::string> reason = testdb::ReasonToSkip(engine())) GTEST_SKIP() << *reason;
    db_ = testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData, engine());
    connect_ = db_->ConnectString();
    // No connection of this process stays open on the database (see SqliteWriterActive).
    datatier::db::Pool::Instance().Drop(datatier::db::Resolve(connect_).key);
    if (testdb::NativeEngine(engine()) == testdb::Engine::kPostgreSQL) watcher_ = db_->Open();
  }

  std::vector<std::string> Column(const std::string& sql) {
    if (testdb::NativeEngine(engine()) == testdb::Engine::kSQLite)
      return File(SqlitePath()).Column(sql);
    return FirstColumn(db_->Query(sql));
  }
  long Number(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.size() == 1 ? std::stol(values[0]) : -1;
  }
  std::string SqlitePath() const {
    return dynamic_cast<const testdb::SQLiteTestDatabase&>(*db_).path();
  }

  // Whether a call's write transaction is open now: it has begun to write (on PostgreSQL, it
  // holds a write lock on a template table) and has not committed.
  bool WriteTransactionOpen() {
    if (testdb::NativeEngine(engine()) == testdb::Engine::kSQLite)
      return SqliteWriterActive(SqlitePath());
    datatier::db::Rows rows = watcher_->Query(
        "SELECT count(*) FROM pg_locks WHERE mode = 'RowExclusiveLock' AND pid <> "
        "pg_backend_pid() AND database = (SELECT oid FROM pg_database WHERE datname = "
        "current_database()) AND relation IN ('qxvouchertpl'::regclass, "
        "'qxvouchertplentry'::regclass)");
    return std::get<std::int64_t>(rows.At(0, 0)) > 0;
  }

  // The whole database: SQLite's own checks, and no entry without its header.
  void ExpectWhole() {
    if (testdb::NativeEngine(engine()) == testdb::Engine::kSQLite) {
      EXPECT_EQ(Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(Column("PRAGMA foreign_key_check"), std::vector<std::string>{});
    }
    EXPECT_EQ(Number("SELECT count(*) FROM QXVoucherTplEntry e WHERE NOT EXISTS (SELECT 1 FROM "
                     "QXVoucherTpl t WHERE t.FID = e.FParentID)"),
              0)
        << "entries without their header";
  }

  // The template under `number`: whole in one version, absent, or torn.
  Held Inspect(const std::string& number) {
    ExpectWhole();
    Held held;
    std::vector<std::string> ids =
        Column("SELECT FID FROM QXVoucherTpl WHERE FNumber = '" + number + "'");
    if (ids.empty()) return held;
    held.torn = true;
    if (ids.size() != 1) {
      held.why = std::to_string(ids.size()) + " headers";
      return held;
    }
    std::vector<std::string> names = Column("SELECT FName FROM QXVoucherTpl WHERE FID = " + ids[0]);
    const std::string tag = names.at(0);
    long entries = Number("SELECT count(*) FROM QXVoucherTplEntry WHERE FParentID = " + ids[0]);
    long of_version = Number("SELECT count(*) FROM QXVoucherTplEntry WHERE FParentID = " + ids[0] +
                             " AND FExplanation LIKE '" + tag + " %'");
    if (entries != kEntries || of_version != kEntries) {
      held.why = "header " + tag + " with " + std::to_string(entries) + " entries, " +
                 std::to_string(of_version) + " of its version";
      return held;
    }
    held.torn = false;
    held.version = std::stoi(tag.substr(1));
    return held;
  }

  // Runs a call to its end; it must succeed.
  void RunUndisturbed(std::vector<std::string> args) {
    pid_t pid = StartCall(connect_, std::move(args));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(EndedWell(status)) << "an undisturbed call failed, status " << status;
  }
  long StoredId(const std::string& number) {
    return Number("SELECT FID FROM QXVoucherTpl WHERE FNumber = '" + number + "'");
  }

  std::unique_ptr<testdb::TestDatabase> db_;
  std::string connect_;
  std::unique_ptr<datatier::db::Connection> watcher_;  // PostgreSQL: asks about the locks
};

// One run of the call under test: the arguments, and the template's version before and after.
struct CallRun {
  std::vector<std::string> args;
  std::string number;
  int before = 0, after = 0;
};

TEST_P(CrashSafety, AKilledCallLeavesTheTemplateWholeAsBeforeOrAfterIt) {
  // The template the next run works on, as the call under test takes it.
  int version = 0;     // of the stored template (re-save, delete); 0: none stored
  int generation = 0;  // delete: each deleted template is followed by a new one
  auto next_run = [&](int run) -> CallRun {
    switch (call()) {
      case Call::kNewSave: {
        std::string number = "K-" + std::to_string(run);
        return {{"--json", "SaveTemplate", TemplateJson(-1, number, run)}, number, 0, run};
      }
      case Call::kResave:
        return {
            {"--json", "SaveTemplate", TemplateJson(StoredId("R"), "R", run)}, "R", version, run};
      case Call::kDelete:
        return {{"DelTemplate", std::to_string(StoredId("D-" + std::to_string(generation)))},
                "D-" + std::to_string(generation),
                version,
                0};
    }
    return {};
  };
  // A stored template to work on, for the calls that need one.
  auto store = [&](int run) {
    if (call() == Call::kNewSave) return;
    std::string number = call() == Call::kResave ? "R" : "D-" + std::to_string(generation);
    RunUndisturbed({"--json", "SaveTemplate", TemplateJson(-1, number, run)});
    version = run;
  };
  const long entries_before = Number("SELECT count(*) FROM QXVoucherTplEntry");
  const long headers_before = Number("SELECT count(*) FROM QXVoucherTpl");

  // One run left alone gives the span the kills are spread over.
  store(1000);
  CallRun first = next_run(1000 + 1);
  auto start = Clock::now();
  RunUndisturbed(first.args);
  if (HasFatalFailure()) return;
  auto span = Clock::now() - start;
  Held held = Inspect(first.number);
  ASSERT_FALSE(held.torn) << held.why;
  ASSERT_EQ(held.version, first.after);
  if (call() == Call::kResave) version = first.after;
  if (call() == Call::kDelete) {
    ++generation;
    store(1000 + 2);
  }

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<long long> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  int killed = 0, killed_in_transaction = 0, killed_after_commit = 0;
  for (int run = 1; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(kSeed));
    const bool aimed = run % 2 == 0;
    const auto deadline = Clock::now() + std::chrono::microseconds(delay_us(random));
    CallRun r = next_run(run);
    pid_t pid = StartCall(connect_, r.args);
    int status = 0;
    bool ended = false, open_at_kill = false;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      open_at_kill = WriteTransactionOpen();
      if (aimed ? open_at_kill : Clock::now() >= deadline) break;
    }
    if (!ended) {
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
    }
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    held = Inspect(r.number);
    ASSERT_FALSE(held.torn) << "the template is torn: " << held.why;
    ASSERT_TRUE(held.version == r.before || held.version == r.after)
        << "version " << held.version << ", neither " << r.before << " nor " << r.after;
    if (!was_killed) {
      EXPECT_TRUE(EndedWell(status)) << "status " << status;
      EXPECT_EQ(held.version, r.after) << "a call that ended by itself did not take effect";
    }
    if (was_killed) ++killed;
    if (was_killed && held.version == r.after) ++killed_after_commit;
    if (was_killed && open_at_kill && held.version == r.before) ++killed_in_transaction;
    if (call() == Call::kResave) version = held.version;
    if (call() == Call::kDelete && held.version == 0) {
      ++generation;
      store(1000 + 2 + run);
    }
  }
  // Every template in the tables is whole (the demo set's templates included).
  EXPECT_EQ(Number("SELECT count(*) FROM QXVoucherTplEntry") - entries_before,
            (Number("SELECT count(*) FROM QXVoucherTpl") - headers_before) * kEntries);
  EXPECT_GT(killed_in_transaction, 0)
      << "no kill landed between the call's first write and its commit (" << killed
      << " killed): the test showed nothing";
  RecordProperty("killed", killed);
  RecordProperty("killed_in_transaction", killed_in_transaction);
  RecordProperty("killed_after_commit", killed_after_commit);
}

INSTANTIATE_TEST_SUITE_P(Calls, CrashSafety,
                         ::testing::Combine(::testing::ValuesIn(testdb::kEngines),
                                            ::testing::Values(Call::kNewSave, Call::kResave,
                                                              Call::kDelete)),
                         [](const auto& info) {
                           return testdb::EngineName(std::get<0>(info.param)) + "_" +
                                  CallName(std::get<1>(info.param));
                         });

}  // namespace

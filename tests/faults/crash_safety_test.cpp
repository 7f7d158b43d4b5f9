// Crash safety of a save: the client tool, saving a template of many entries, is killed with
// SIGKILL at a random moment of its run, many times over. After every kill the database must
// hold either the whole template (its header and every entry) or nothing of it; a SQLite file
// must also pass SQLite's own integrity and foreign-key checks. On a server database the
// server sees the client's connection drop and must roll back what was not committed.
//
// The delays are drawn from a fixed seed, so a failing sequence can be replayed; the moment a
// kill lands still depends on the machine's speed, which is why the delays span one whole
// unhurried save.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_database.h"

namespace {

constexpr int kEntries = 200;
constexpr int kKills = 50;
constexpr unsigned kSeed = 20240611;
constexpr int kDemoEntries = 9;  // the demo set's template entries

std::string TemplateJson(int run) {
  std::string json = R"({"FID": -1, "FParentID": 1, "FNumber": "K-)" + std::to_string(run) +
                     R"(", "FName": "Killed save )" + std::to_string(run) +
                     R"(", "FVoucherID": 1, "FBillerID": -1, "Entry": [)";
  for (int line = 1; line <= kEntries; ++line) {
    json += (line > 1 ? ", " : "") + std::string(R"({"FID": -1, "FEntryID": )") +
            std::to_string(line) + R"(, "FExplanation": "line )" + std::to_string(line) +
            R"(", "FAccountID": 1, "FDC": )" + std::to_string(line % 2) +
            R"(, "FAmount": 10.5, "FCurrencyID": 1})";
  }
  return json + "]}";
}

// Starts `parvolin call SaveTemplate` on the file, its output discarded.
pid_t StartSave(const std::string& connect, const std::string& datas) {
  std::vector<std::string> words{PARVOLIN_BINARY, "--connect", connect,        "--user", "7",
                                 "call",          "--json",    "SaveTemplate", datas};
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

enum class Found { kNothing, kWhole, kTorn };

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

class CrashSafety : public ::testing::TestWithParam<support::Engine> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = support::ReasonToSkip(GetParam()))
      GTEST_SKIP() << *reason;
    db_ = support::TestDatabase::Create(support::TestDatabase::Contents::kDemoData, GetParam());
    connect_ = db_->ConnectString();
  }

  // The SQLite file is opened with SQLite itself rather than through the data tier, so that
  // the checks do not lean on the code under test; a server database through a connection of
  // the test's own.
  std::vector<std::string> Column(const std::string& sql) {
    if (GetParam() == support::Engine::kSQLite) return File(SqlitePath()).Column(sql);
    return FirstColumn(db_->Query(sql));
  }
  long Number(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.size() == 1 ? std::stol(values[0]) : -1;
  }
  std::string SqlitePath() const {
    const std::string key = "Data Source=";
    return connect_.substr(connect_.find(key) + key.size());
  }

  // What the database holds of run `run`'s template.
  Found Inspect(int run) {
    if (GetParam() == support::Engine::kSQLite) {
      EXPECT_EQ(Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      EXPECT_EQ(Column("PRAGMA foreign_key_check"), std::vector<std::string>{})
          << "entries without their header";
    }
    std::vector<std::string> ids =
        Column("SELECT FID FROM QXVoucherTpl WHERE FNumber = 'K-" + std::to_string(run) + "'");
    if (ids.empty()) return Found::kNothing;
    if (ids.size() != 1) return Found::kTorn;
    long entries = Number("SELECT count(*) FROM QXVoucherTplEntry WHERE FParentID = " + ids[0]);
    return entries == kEntries ? Found::kWhole : Found::kTorn;
  }

  std::unique_ptr<support::TestDatabase> db_;
  std::string connect_;
};

TEST_P(CrashSafety, AKilledSaveLeavesTheWholeTemplateOrNoneOfIt) {
  // One save left alone gives the span the kills are spread over.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = StartSave(connect_, TemplateJson(0));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto span = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an undisturbed save failed";
  ASSERT_EQ(Inspect(0), Found::kWhole);

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<long long> delay_us(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  int saved = 1, killed = 0, killed_after_commit = 0;
  for (int run = 1; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + " of seed " + std::to_string(kSeed));
    pid = StartSave(connect_, TemplateJson(run));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const bool was_killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    Found found = Inspect(run);
    ASSERT_NE(found, Found::kTorn) << "a partial template is in the file";
    if (was_killed) ++killed;
    if (found == Found::kWhole) ++saved;
    if (found == Found::kWhole && was_killed) ++killed_after_commit;
    if (!was_killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(found, Found::kWhole) << "a save that ended by itself is missing";
    }
  }
  EXPECT_EQ(Number("SELECT count(*) FROM QXVoucherTplEntry"),
            kDemoEntries + static_cast<long>(saved) * kEntries);
  EXPECT_GT(killed, 0) << "no run was killed: the delays never fell inside a save";
  RecordProperty("killed", killed);
  RecordProperty("saved", saved);
  RecordProperty("killed_after_commit", killed_after_commit);
}

INSTANTIATE_TEST_SUITE_P(Engines, CrashSafety,
                         ::testing::Values(support::Engine::kSQLite, support::Engine::kPostgreSQL),
                         [](const auto& info) { return support::EngineName(info.param); });

}  // namespace

// Crash safety of a save: the client tool, saving a template of many entries into a SQLite
// file, is killed with SIGKILL at a random moment of its run, many times over. After every
// kill the file must pass SQLite's own integrity and foreign-key checks and hold either the
// whole template (its header and every entry) or nothing of it.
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

#include "datatier/testing/temp_database.h"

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
  long Number(const std::string& sql) {
    std::vector<std::string> values = Column(sql);
    return values.size() == 1 ? std::stol(values[0]) : -1;
  }

 private:
  sqlite3* db_ = nullptr;
};

enum class Found { kNothing, kWhole, kTorn };

// Checks the file after run `run` and tells what it holds of that run's template.
Found Inspect(const std::string& path, int run) {
  File file(path);
  EXPECT_EQ(file.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(file.Column("PRAGMA foreign_key_check"), std::vector<std::string>{})
      << "entries without their header";
  std::vector<std::string> ids =
      file.Column("SELECT FID FROM QXVoucherTpl WHERE FNumber = 'K-" + std::to_string(run) + "'");
  if (ids.empty()) return Found::kNothing;
  if (ids.size() != 1) return Found::kTorn;
  long entries = file.Number("SELECT count(*) FROM QXVoucherTplEntry WHERE FParentID = " + ids[0]);
  return entries == kEntries ? Found::kWhole : Found::kTorn;
}

class CrashSafety : public ::testing::Test {
 protected:
  datatier::testing::TempDatabase db_{datatier::testing::TempDatabase::Contents::kDemoData};
  const std::string connect_ = db_.ConnectString();
};

TEST_F(CrashSafety, AKilledSaveLeavesTheWholeTemplateOrNoneOfIt) {
  // One save left alone gives the span the kills are spread over.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = StartSave(connect_, TemplateJson(0));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto span = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an undisturbed save failed";
  ASSERT_EQ(Inspect(db_.path(), 0), Found::kWhole);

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
    Found found = Inspect(db_.path(), run);
    ASSERT_NE(found, Found::kTorn) << "a partial template is in the file";
    if (was_killed) ++killed;
    if (found == Found::kWhole) ++saved;
    if (found == Found::kWhole && was_killed) ++killed_after_commit;
    if (!was_killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      EXPECT_EQ(found, Found::kWhole) << "a save that ended by itself is missing";
    }
  }
  File file(db_.path());
  EXPECT_EQ(file.Number("SELECT count(*) FROM QXVoucherTplEntry"),
            kDemoEntries + static_cast<long>(saved) * kEntries);
  EXPECT_GT(killed, 0) << "no run was killed: the delays never fell inside a save";
  RecordProperty("killed", killed);
  RecordProperty("saved", saved);
  RecordProperty("killed_after_commit", killed_after_commit);
}

}  // namespace

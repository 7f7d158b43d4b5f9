// Many client programs meeting a new, empty database at the same moment: each is the client
// tool in a process of its own, so that each opens its own connections and finds the database
// empty, as separate programs on separate machines would. The first use must create the schema
// once, whoever comes first, and every client's save must succeed on it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/wholestack/stack.h"

extern char** environ;

namespace wholestack {
namespace {

constexpr int kClients = 32;

std::string TemplateJson(int client) {
  std::string k = std::to_string(client);
  return R"({"FID": -1, "FParentID": 1, "FNumber": "F-)" + k + R"(", "FName": "First use )" + k +
         R"(", "FVoucherID": 1, "FBillerID": -1, "Entry": [{"FID": -1, "FEntryID": 1, )"
         R"("FExplanation": "line of )" +
         k + R"(", "FAccountID": 1, "FDC": 1, "FAmount": 1.5, "FCurrencyID": 1}]})";
}

// The client tool saving one template, its output (stdout and stderr) into `output`.
pid_t StartSave(const std::string& connect_string, int client, const std::string& output) {
  std::vector<std::string> words{
      PARVOLIN_BINARY, "--connect",    connect_string,      "--user", "7", "call",
      "--json",        "SaveTemplate", TemplateJson(client)};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, PARVOLIN_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) ADD_FAILURE() << "cannot start " << PARVOLIN_BINARY << ": " << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The clients on `db`: how many failed, the first few failures reported.
int RunClientsOn(const TestDatabase& db, const std::filesystem::path& outputs) {
  std::vector<pid_t> clients;
  for (int k = 0; k < kClients; ++k)
    clients.push_back(StartSave(db.ConnectString(), k, (outputs / std::to_string(k)).string()));
  int failed = 0;
  for (int k = 0; k < kClients; ++k) {
    int status = 0;
    if (clients[k] < 0 || waitpid(clients[k], &status, 0) != clients[k]) {
      ++failed;
      continue;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
    if (++failed <= 3)
      ADD_FAILURE() << "client " << k << " (status " << status
                    << "): " << Contents((outputs / std::to_string(k)).string());
  }
  return failed;
}

// The race lies in the first milliseconds of a database's life, so it is run on several.
TEST(FirstUse, ThirtyTwoClientsMeetingAnEmptyDatabaseAtOnceAllSucceed) {
  constexpr int kDatabases = 6;
  Engine engine = ChooseEngine();
  if (std::optional<std::string> reason = datatier::testing::ReasonToSkip(engine))
    GTEST_SKIP() << *reason;
  const support::TempDirectory outputs("parvolin-first-use");
  for (int round = 0; round < kDatabases; ++round) {
    SCOPED_TRACE("database " + std::to_string(round));
    auto db = TestDatabase::Create(TestDatabase::Contents::kNothing, engine);
    // The client tool creates no SQLite file (only `parvolin init` does): the clients meet an
    // empty file made on purpose, which the data tier fills with its schema on first use.
    if (const auto* file = dynamic_cast<const datatier::testing::SQLiteTestDatabase*>(db.get()))
      std::ofstream(file->path());
    int failed = RunClientsOn(*db, outputs.path());
    EXPECT_EQ(failed, 0) << "of " << kClients << " clients";
    EXPECT_EQ(db->Count("QXSchemaVersion"), 1);
    EXPECT_EQ(db->Count("QXVoucherTpl"), kClients - failed);
    EXPECT_EQ(db->Count("QXVoucherTplEntry"), kClients - failed);
  }
}

}  // namespace
}  // namespace wholestack

// SQLite and PostgreSQL answer the suite's calls alike: every test's transcript on one engine
// against the same test's on the other, call by call, value by value (transcript.h). The
// per-engine runs write the transcripts; ctest runs them first (a fixture).
#include <fstream>
#include <set>

#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The tests whose calls answer differently by design, each a row of the data tier's README.
const std::set<std::string>& ExplainedTests() {
  static const std::set<std::string> tests = {
      "ChecksTest.TheCallersSqlRunsInTheDatabasesOwnDialect",
      "HostileChecksTest.AHostileCheckLeavesNothingBehindAndIsStoppedAfterItsLimit",
      "TemplatesTest.ATextHoldingANulIsStoredWholeOrRefusedNamingIt",
  };
  return tests;
}

TEST(EngineParity, TheSuitesCallsAnswerAlikeOnBothEngines) {
  if (std::optional<std::string> reason = datatier::testing::ReasonToSkip(Engine::kPostgreSQL))
    GTEST_SKIP() << *reason;
  std::filesystem::path sqlite = TranscriptFolder(Engine::kSQLite);
  std::filesystem::path postgresql = TranscriptFolder(Engine::kPostgreSQL);
  ASSERT_TRUE(std::filesystem::is_directory(sqlite)) << "no transcripts in " << sqlite;
  int compared = 0;
  std::string differences;
  for (const auto& entry : std::filesystem::directory_iterator(sqlite)) {
    std::filesystem::path other = postgresql / entry.path().filename();
    if (!std::filesystem::exists(other)) continue;
    ++compared;
    std::string test = entry.path().stem().string();
    std::string found = TranscriptDifferences(Lines(entry.path()), Lines(other));
    if (ExplainedTests().count(test))
      EXPECT_NE(found, "") << test << " answers alike now: its row of the README is out of date";
    else if (!found.empty())
      differences += test + ":\n" + found;
  }
  EXPECT_GE(compared, 10) << "too few tests ran on both engines to compare";
  EXPECT_EQ(differences, "");
}

TEST(Transcripts, IdentifiersCompareUpToARenamingAndEverythingElseExactly) {
  const std::vector<std::string> sqlite = {
      "SaveTemplate: id:T:5", "GetTlpEntrysData: recordset 1 rows | FID=id:E:10 FParentID=id:T:5",
      "CheckExp: BOOL true"};
  struct Case {
    std::vector<std::string> postgresql;
    bool alike;
  } cases[] = {
      {sqlite, true},
      {{"SaveTemplate: id:T:7", "GetTlpEntrysData: recordset 1 rows | FID=id:E:12 FParentID=id:T:7",
        "CheckExp: BOOL true"},
       true},
      // The same number in two tables is two identifiers.
      {{"SaveTemplate: id:T:10",
        "GetTlpEntrysData: recordset 1 rows | FID=id:E:5 FParentID=id:T:10", "CheckExp: BOOL true"},
       true},
      {{"SaveTemplate: id:T:7", "GetTlpEntrysData: recordset 1 rows | FID=id:E:7 FParentID=id:T:5",
        "CheckExp: BOOL true"},
       false},
      {{"SaveTemplate: id:T:5", "GetTlpEntrysData: recordset 1 rows | FID=id:E:10 FParentID=id:T:5",
        "CheckExp: BOOL false"},
       false},
      {{"SaveTemplate: id:T:5",
        "GetTlpEntrysData: recordset 1 rows | FID=id:E:10 FParentID=id:T:5"},
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TranscriptDifferences(sqlite, c.postgresql).empty(), c.alike)
        << ::testing::PrintToString(c.postgresql);
}

}  // namespace
}  // namespace wholestack

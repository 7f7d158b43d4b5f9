// The engines answer the suite's calls alike: every test's transcript on one engine against the
// same test's on another, call by call, value by value (transcript.h). SQLite is compared with
// PostgreSQL, and each engine through ODBC with the same engine through its own provider. The
// per-engine runs write the transcripts of the tests that passed; ctest runs them first.
#include <fstream>
#include <iostream>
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

// Two engines compared, and the tests whose calls answer differently on them by design, each a
// row of the data tier's README.
struct Comparison {
  Engine one;
  Engine other;
  std::set<std::string> explained;
};

const std::vector<Comparison>& Comparisons() {
  static const std::vector<Comparison> comparisons = {
      {Engine::kSQLite,
       Engine::kPostgreSQL,
       {
           "ChecksTest.TheCallersSqlRunsInTheDatabasesOwnDialect",
           "HostileChecksTest.AHostileCheckLeavesNothingBehindAndIsStoppedAfterItsLimit",
           "HostileChecksTest.AHugeResultIsNeverRead",
           "TemplatesTest.ATextHoldingANulIsStoredWholeOrRefusedNamingIt",
       }},
      {Engine::kSQLite,
       Engine::kOdbcSQLite,
       {
           "HostileChecksTest.AHostileCheckLeavesNothingBehindAndIsStoppedAfterItsLimit",
           "HostileChecksTest.AHugeResultIsNeverRead",
           "TemplatesTest.ATextHoldingANulIsStoredWholeOrRefusedNamingIt",
       }},
      {Engine::kPostgreSQL, Engine::kOdbcPostgreSQL, {}},
  };
  return comparisons;
}

// The differences between the transcripts of `comparison`'s engines, each test's under its
// name; `compared` counts the tests that ran on both.
std::string DifferencesOf(const Comparison& comparison, int& compared) {
  std::filesystem::path one = TranscriptFolder(comparison.one);
  std::filesystem::path other = TranscriptFolder(comparison.other);
  EXPECT_TRUE(std::filesystem::is_directory(one)) << "no transcripts in " << one;
  if (!std::filesystem::is_directory(one)) return {};
  std::string differences;
  for (const auto& entry : std::filesystem::directory_iterator(one)) {
    std::filesystem::path theirs = other / entry.path().filename();
    if (!std::filesystem::exists(theirs)) continue;
    ++compared;
    std::string test = entry.path().stem().string();
    std::string found = TranscriptDifferences(Lines(entry.path()), Lines(theirs));
    if (comparison.explained.count(test))
      EXPECT_NE(found, "") << test << " answers alike now: its row of the README is out of date";
    else if (!found.empty())
      differences += test + ":\n" + found;
  }
  return differences;
}

TEST(EngineParity, TheSuitesCallsAnswerAlikeOnEachPairOfEngines) {
  std::string skipped;
  int pairs = 0;
  for (const Comparison& comparison : Comparisons()) {
    const std::string pair = datatier::testing::EngineName(comparison.one) + " and " +
                             datatier::testing::EngineName(comparison.other);
    SCOPED_TRACE(pair);
    std::optional<std::string> reason = datatier::testing::ReasonToSkip(comparison.one);
    if (!reason) reason = datatier::testing::ReasonToSkip(comparison.other);
    if (reason) {
      skipped += pair + ": " + *reason + "\n";
      continue;
    }
    ++pairs;
    int compared = 0;
    EXPECT_EQ(DifferencesOf(comparison, compared), "");
    EXPECT_GE(compared, 10) << "too few tests ran on both engines to compare";
  }
  if (pairs == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::cout << "not compared here:\n" << skipped;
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

// The built `parvolin` binary, run as a user runs it: usage errors always; the whole stack on a
// temporary SQLite file once the component, the record library and the data tier are
// registered in the build tree's registry (the tests skip themselves until then).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/com/activation.h"

namespace {

using Json = nlohmann::ordered_json;

struct ToolRun {
  int status;
  std::string out;  // stdout only; stderr passes through to the test's log
};

std::string ShellQuoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

ToolRun Parvolin(const std::vector<std::string>& args) {
  std::string command = ShellQuoted(PARVOLIN_BINARY);
  for (const std::string& a : args) command += " " + ShellQuoted(a);
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {-1, {}};
  std::string out;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ParvolinCli, UsageErrorsExitWithStatusTwo) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"bogus"}, {"call"}, {"init"}, {"--user", "seven", "methods"}, {"demo", "a", "b"}})
    EXPECT_EQ(Parvolin(args).status, 2) << (args.empty() ? "(no arguments)" : args[0]);
  EXPECT_EQ(Parvolin({"--help"}).status, 0);
  EXPECT_EQ(Parvolin({"call", "--help"}).status, 0);
}

bool Registered(const char16_t* progid) {
  com::Apartment apartment;
  CLSID clsid;
  return SUCCEEDED(CLSIDFromProgID(progid, &clsid));
}

class WholeStack : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char16_t* progid : {u"Parvolin.DataObject", u"Records.KeyedRecord",
                                   u"Rowvane.HeadStore", u"Querrit.SqlRunner", u"Idrell.IdIssuer"})
      if (!Registered(progid)) GTEST_SKIP() << "not registered yet: the whole stack is missing";
    std::filesystem::remove(file_);
    ASSERT_EQ(Parvolin({"init", "--demo", connect_}).status, 0);
  }
  void TearDown() override { std::filesystem::remove(file_); }

  Json Call(const std::vector<std::string>& args, int expected_status = 0) {
    std::vector<std::string> line{"--connect", connect_, "--user", "7", "call", "--json"};
    line.insert(line.end(), args.begin(), args.end());
    ToolRun run = Parvolin(line);
    EXPECT_EQ(run.status, expected_status) << run.out;
    return Json::parse(run.out);
  }

  const std::string file_ =
      ::testing::TempDir() + "parvolin_cli_" + std::to_string(::getpid()) + ".db";
  const std::string connect_ = "Provider=SQLite;Data Source=" + file_;
};

TEST_F(WholeStack, MethodsComeFromTheTypeInformation) {
  ToolRun run = Parvolin({"methods", "--json"});
  ASSERT_EQ(run.status, 0);
  Json methods = Json::parse(run.out)["methods"];
  ASSERT_EQ(methods.size(), 11u);
  EXPECT_EQ(methods[10]["name"], "GetItemClass");
  EXPECT_EQ(methods[10]["params"][1]["direction"], "in/out");
}

TEST_F(WholeStack, SaveReadBackAndDeleteATemplate) {
  Json headers = Call({"GetTplData", "1"});
  ASSERT_TRUE(headers["result"]["fields"].is_array());
  Json saved = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-1",
      "FName": "Through the client", "FVoucherID": 0, "FBillerID": -1, "Entry": [
      {"FID": -1, "FEntryID": 1, "FExplanation": "it's rent", "FDC": 1, "FAmount": 1200.5},
      {"FID": -1, "FEntryID": 2, "FExplanation": "bank", "FDC": 0, "FAmount": 1200.5}]})"});
  ASSERT_TRUE(saved["result"].is_number_integer()) << saved;
  const std::string fid = std::to_string(saved["result"].get<int>());

  Json entries = Call({"GetTlpEntrysData", fid})["result"];
  ASSERT_EQ(entries["rows"].size(), 2u) << entries;
  std::size_t explanation = 0;
  while (entries["fields"][explanation] != "FExplanation") ++explanation;
  EXPECT_EQ(entries["rows"][0][explanation], "it's rent");

  // The header carries the biller from --user and the database's date, as ISO text.
  Json rows = Call({"GetTplData", "1"})["result"];
  bool found = false;
  for (const Json& row : rows["rows"]) {
    Json header;
    for (std::size_t i = 0; i < rows["fields"].size(); ++i) header[rows["fields"][i]] = row[i];
    if (header["FNumber"] != "CLI-1") continue;
    found = true;
    EXPECT_EQ(header["FBillerID"], 7);
    EXPECT_TRUE(header["FDate"].is_string() && header["FDate"].get<std::string>().size() == 19)
        << header["FDate"];
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(Call({"DelTemplate", fid}), Json::parse(R"({"result": null})"));
  EXPECT_TRUE(Call({"GetTlpEntrysData", fid})["result"]["rows"].empty());
}

TEST_F(WholeStack, FailuresAreJsonWithStatusOne) {
  Json clash = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-2",
      "FName": "Twice", "FVoucherID": 0, "FBillerID": 0, "Entry": []})"});
  ASSERT_TRUE(clash["result"].is_number_integer()) << clash;
  Json error = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-2",
      "FName": "Twice again", "FVoucherID": 0, "FBillerID": 0, "Entry": []})"},
                    1);
  EXPECT_EQ(error["error"]["hresult"], "0x80040000");
  EXPECT_NE(error["error"]["description"].get<std::string>().find("CLI-2"), std::string::npos)
      << error;
  EXPECT_EQ(Call({"CheckExp", "1 + 1"})["result"], true);
  EXPECT_EQ(Call({"CheckExp", "1; delete from QXVoucherTpl"})["result"], false);
}

TEST_F(WholeStack, DemoRunsToTheEnd) {
  const std::string demo_file = file_ + ".demo";
  std::filesystem::remove(demo_file);
  ToolRun run = Parvolin({"demo", demo_file});
  std::filesystem::remove(demo_file);
  EXPECT_EQ(run.status, 0) << run.out;
}

}  // namespace

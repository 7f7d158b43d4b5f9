// The `parvolin` program, run as a user runs it: the build tree's, or the one $PARVOLIN_BIN
// names (an installed tree's; its registry is then the one beside its platform library unless
// $PARVOLIN_REGISTRY names another). Each run has a config directory of its own and no
// $PARVOLIN_CONNECT unless a test gives them. Usage errors and the generated files are tried
// always; the whole stack on temporary SQLite files once the program can create the component
// (the tests skip themselves until then).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "datatier/testing/test_database.h"
#include "platform/testing/shell.h"

namespace {

namespace testdb = datatier::testing;

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using support::ShellQuoted;

// The outcome of one shell command: `status` is its exit status, or -1 when the pipe could not be
// opened or the shell did not exit normally. `out` is what came through the pipe, and `err` is the
// program's own stderr.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// An empty PARVOLIN_BIN counts as unset and gives the path compiled in as PARVOLIN_BINARY.
std::string Program() {
  const char* bin = std::getenv("PARVOLIN_BIN");
  return bin && *bin ? bin : PARVOLIN_BINARY;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A directory of its own per test, removed with it.
class Scratch {
 public:
  // dir_ is initialised before this body runs, although it is declared further down, so the
  // temporary directory already exists here.
  Scratch() { fs::create_directories(dir() / "config"); }
  const fs::path& dir() const { return dir_.path(); }

 private:
  support::TempDirectory dir_{"parvolin-cli"};
};

// `env` holds NAME=VALUE words for the run's environment.
ToolRun RunTool(const Scratch& scratch, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}, const std::string& shell_tail = "") {
  const fs::path err_file = scratch.dir() / "stderr";
  std::string command =
      "env -u PARVOLIN_CONNECT XDG_CONFIG_HOME=" + ShellQuoted((scratch.dir() / "config").string());
  for (const std::string& e : env) command += " " + ShellQuoted(e);
  command += " " + ShellQuoted(Program());
  for (const std::string& a : args) command += " " + ShellQuoted(a);
  command += " 2>" + ShellQuoted(err_file.string()) + shell_tail;
  const support::ShellRun run = support::RunShell(command);
  return {run.status, run.out, ReadAll(err_file)};
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture for each test, so runs within one test share the config
// directory and the database files, while separate tests share neither.
class ParvolinCli : public ::testing::Test {
 protected:
  ToolRun Parvolin(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return RunTool(scratch_, args, env);
  }
  Scratch scratch_;
};

TEST_F(ParvolinCli, UsageErrorsExitWithStatusTwo) {
  // Among these are a missing command, a missing or surplus argument, a user that is not a number,
  // an unknown format, two different connection strings at once, and a profile looked up while the
  // config directory is still empty.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"bogus"},
                                             {"call"},
                                             {"init"},
                                             {"--user", "seven", "methods"},
                                             {"demo", "a", "b"},
                                             {"list"},
                                             {"--format", "xml", "methods"},
                                             {"--connect", "Provider=SQLite;Data Source=a.db",
                                              "init", "Provider=SQLite;Data Source=b.db"},
                                             {"--profile", "work", "list", "classes"}})
    EXPECT_EQ(Parvolin(args).status, 2) << (args.empty() ? "(no arguments)" : args[0]);
  EXPECT_EQ(Parvolin({"--help"}).status, 0);
}

TEST_F(ParvolinCli, HelpVersionAndSlips) {
  ToolRun version = Parvolin({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("parvolin ")) << version.out;
  ToolRun call_help = Parvolin({"call", "--help"});
  EXPECT_EQ(call_help.status, 0);
  EXPECT_TRUE(Has(call_help.out, "Usage: parvolin call [OPTIONS] METHOD [ARGS...]"))
      << call_help.out;
  EXPECT_TRUE(Has(Parvolin({"--help"}).out, "The connection string comes from, first found"));
  ToolRun slip = Parvolin({"lsit", "classes"});
  EXPECT_EQ(slip.status, 2);
  EXPECT_TRUE(Has(slip.err, "did you mean 'list'?")) << slip.err;
}

// Every usage error in the tool's own words: the word at fault, and what would fit.
TEST_F(ParvolinCli, UsageErrorsNameTheWordAndSuggest) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--frmat", "json", "methods"},
       "parvolin: unknown option '--frmat' (did you mean '--format'?); `parvolin --help` lists "
       "the options"},
      {{"methods", "--quiet"}, "unknown option '--quiet'; `parvolin methods --help` lists"},
      {{"--user", "abc", "methods"}, "parvolin: --user: 'abc' is not a decimal integer"},
      {{"--user"}, "the option '--user' needs a value (ID)"},
      {{}, "parvolin: no command given: the commands are init, methods, call, list, user"},
      {{"call"}, "'parvolin call' needs METHOD"},
      {{"call", "--connect", "x", "GetTplData"},
       "the option '--connect' goes before 'call': parvolin --connect ... call METHOD"},
      {{"user"}, "'parvolin user' needs one of its commands: add, passwd, role, remove, list"},
      {{"user", "ad", "ann"}, "'ad' is not a command of 'parvolin user' (did you mean 'add'?)"},
      {{"user", "add", "ann"}, "'parvolin user add' needs --user-id"},
      {{"user", "add", "ann", "--user-id", "x"}, "--user-id: 'x' is not a whole number"},
      {{"demo", "a", "b"}, "'b' is one word too many: 'parvolin demo' takes [FILE]"},
      {{"list", "classes", "1", "2"},
       "'2' is one word too many: 'parvolin list' takes KIND [CLASS]"},
      {{"--", "list", "classes"}, "'--' ends the options and the commands: 'list' after it"},
      {{"generate", "mn"}, "generate: 'mn' is not one of bash, zsh, man (did you mean 'man'?)"},
      // After METHOD every word is an argument: one meant as an option is pointed out.
      {{"call", "GetTplData", "ConnectString={Provider=SQLite;Data Source=x.db}", "1", "--json"},
       "GetTplData takes 2 argument(s) (sProsString lClassID), got 3; '--json' after METHOD is "
       "one of the method's arguments: options go before METHOD"},
  };
  for (const Case& c : cases) {
    ToolRun run = Parvolin(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    EXPECT_FALSE(Has(run.err, "The following argument") || Has(run.err, "Could not convert"))
        << run.err;
  }
}

// Output that cannot be written is a failure, said on stderr, as coreutils say it.
TEST_F(ParvolinCli, AFailedWriteIsReported) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"--help"}, {"methods"}, {"--json", "methods"}, {"generate", "man"}}) {
    ToolRun run = RunTool(scratch_, args, {}, " >/dev/full");
    EXPECT_EQ(run.status, 1) << args.back();
    EXPECT_EQ(run.err, "parvolin: write error: No space left on device\n") << args.back();
  }
}

TEST_F(ParvolinCli, UsageErrorsUnderJsonAreJson) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--json", "bogus"},
                                             {"--format", "json", "list", "templats"},
                                             {"call", "--json"},
                                             {"--frmat", "csv", "--json", "methods"},
                                             {"--json", "--format", "xml", "methods"}}) {
    ToolRun run = Parvolin(args);
    EXPECT_EQ(run.status, 2) << args[1];
    Json error = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(error.is_discarded()) << run.out;
    EXPECT_EQ(error["error"]["usage"], true) << run.out;
    EXPECT_TRUE(error["error"]["description"].is_string()) << run.out;
  }
}

// What the bash completion offers for `line` (the word being completed is its last, empty
// after a trailing blank), with the completion script the program writes.
std::string Completions(const Scratch& scratch, const std::string& line) {
  std::string words;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos <= line.size();) {
    std::size_t end = std::min(line.find(' ', pos), line.size());
    words += (count++ ? " " : "") + ShellQuoted(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return RunTool(scratch, {"generate", "bash"}, {},
                 " | XDG_CONFIG_HOME=" + ShellQuoted((scratch.dir() / "config").string()) +
                     " bash -c 'source /dev/stdin; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                     std::to_string(count - 1) + "; _parvolin; echo \"${COMPREPLY[*]}\"'")
      .out;
}

// The completions and the manual page come from the option definitions.
TEST_F(ParvolinCli, CompletionsAndManualPage) {
  fs::create_directories(scratch_.dir() / "config" / "parvolin");
  std::ofstream(scratch_.dir() / "config" / "parvolin" / "config") << "[default]\n[work]\n";
  const std::string commands = "init methods call list user token login demo\n";
  struct Case {
    const char* line;
    std::string offered;
  } cases[] = {
      {"parvolin --format t li", "list\n"},
      {"parvolin --format t", "table tsv\n"},
      {"parvolin list i", "itemclasses items\n"},
      {"parvolin --profile w", "work\n"},
      // After a flag the next word is a command, after an option's value too.
      {"parvolin --json ", commands},
      {"parvolin --json --user 7 l", "list login\n"},
      {"parvolin --user ", "\n"},
      {"parvolin user ", "add passwd role remove list\n"},
      {"parvolin --json token c", "create\n"},
      {"parvolin user add ann --",
       "--help --version --registry --progid --connect --user --profile --format --json "
       "--no-pager --remote --token-file --user-id --role\n"},
      {"parvolin list --he", "--help\n"},
      {"parvolin call --f", "--format\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Completions(scratch_, c.line), c.offered) << c.line;

  ToolRun man = Parvolin({"generate", "man"});
  EXPECT_EQ(man.status, 0);
  for (const char* part :
       {".TH PARVOLIN 1", ".SS list", ".SS call", "\\-\\-profile", ".SH CONNECTION STRING",
        "PARVOLIN_CONNECT", ".SS user add", ".SS token create", "PARVOLIN_TOKEN"})
    EXPECT_TRUE(Has(man.out, part)) << part;
  if (std::system("command -v zsh >/dev/null 2>&1") == 0) {
    ToolRun zsh = RunTool(scratch_, {"generate", "zsh"}, {}, " | zsh -n; echo $?");
    EXPECT_EQ(zsh.out, "0\n");
  }
}

// The output of `command` run by the shell, and its status.
ToolRun Shell(const std::string& command) {
  const support::ShellRun run = support::RunShell(command);
  return {run.status, run.out, {}};
}

// The long options that `program --help` lists, and those of its commands, at any depth.
void ListedOptions(const std::string& program, const std::string& command,
                   std::set<std::string>& options) {
  const std::string help = Shell(ShellQuoted(program) + command + " --help 2>&1").out;
  static const std::regex kOption(R"((^|[ ,])(--[a-z][a-z0-9-]*))");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), kOption);
       it != std::sregex_iterator(); ++it)
    options.insert((*it)[2]);
  const std::size_t commands = help.find("\nSubcommands:\n");
  if (commands == std::string::npos) return;
  std::istringstream lines(help.substr(commands + 14));
  for (std::string line; std::getline(lines, line) && line.starts_with("  ");)
    ListedOptions(program, command + " " + line.substr(2, line.find(' ', 2) - 2), options);
}

// The host's and the registration tool's pages are written by hand: each describes every
// option its program lists, and groff reads every page without a warning.
TEST_F(ParvolinCli, ManualPagesDescribeEveryOption) {
  const fs::path programs = fs::path(Program()).parent_path();
  for (const char* name : {"parvolin-serve", "parvolin-regsvr"}) {
    const std::string page = ReadAll(fs::path(PARVOLIN_MAN_DIR) / (std::string(name) + ".1"));
    ASSERT_FALSE(page.empty()) << name;
    std::set<std::string> options;
    ListedOptions((programs / name).string(), "", options);
    EXPECT_GT(options.size(), 3u) << name;
    for (const std::string& option : options) {
      std::string roff;
      for (char c : option) roff += c == '-' ? "\\-" : std::string(1, c);
      EXPECT_TRUE(Has(page, roff))
          << name << " --help lists " << option << ", which its manual page does not describe";
    }
    EXPECT_EQ(
        Shell("groff -man -ww -z " +
              ShellQuoted((fs::path(PARVOLIN_MAN_DIR) / (std::string(name) + ".1")).string()) +
              " 2>&1")
            .out,
        "")
        << name;
  }
  EXPECT_EQ(RunTool(scratch_, {"generate", "man"}, {}, " | groff -man -ww -z 2>&1").out, "");
}

// A command run by the shell on a pseudo-terminal of its own, as at a person's terminal: what
// it shows is read until a text appears or the command ends.
class Terminal {
 public:
  Terminal(const Scratch& scratch, const std::string& command) {
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 100;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      setenv("XDG_CONFIG_HOME", (scratch.dir() / "config").c_str(), 1);
      setenv("TERM", "dumb", 1);
      unsetenv("PARVOLIN_CONNECT");
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // Whether `text` has shown; waits for it, or for the command to end (a minute at most, for
  // a machine under load: nothing here measures speed).
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Has(screen_, text)) {
      if (!ReadSome(deadline)) return Has(screen_, text);
    }
    return true;
  }

  // Everything it showed, once it ended.
  const std::string& Finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (ReadSome(deadline)) {
    }
    return screen_;
  }

  const std::string& screen() const { return screen_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO: the command and everything it started have ended
    screen_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

class WholeStack : public ParvolinCli {
 protected:
  // A fatal failure here keeps the test body from running, so tests can rely on a database with
  // the demo data behind connect_.
  void SetUp() override { ASSERT_EQ(Parvolin({"init", "--demo", connect_}).status, 0); }

  // Runs `call` as user 7 and returns the parsed stdout. Output that is not JSON makes parse
  // throw, which fails the test. A call meant to fail passes the status it expects.
  Json Call(const std::vector<std::string>& args, int expected_status = 0) {
    std::vector<std::string> line{"--connect", connect_, "--user", "7", "call", "--json"};
    line.insert(line.end(), args.begin(), args.end());
    ToolRun run = Parvolin(line);
    EXPECT_EQ(run.status, expected_status) << run.out << run.err;
    return Json::parse(run.out);
  }

  std::string Connect(const fs::path& file) const {
    return "Provider=SQLite;Data Source=" + file.string();
  }

  // The order of these members matters: scratch_ in the base class is built first, then file_ from
  // it, then connect_ from file_. connect_ is not const because EachEngine points it at another
  // database.
  const fs::path file_ = scratch_.dir() / "acct.db";
  std::string connect_ = Connect(file_);
};

// The tests that hold on every engine: on the SQLite file the tool made, and on a test database
// of each other engine (a database of its own on the server PARVOLIN_PG_CONNECT names, a file
// through the SQLite ODBC driver).
class EachEngine : public WholeStack, public ::testing::WithParamInterface<testdb::Engine> {
 protected:
  // The check for a usable engine comes first, so a skipped engine costs no database. The base
  // class then makes its SQLite file for every engine that runs, and only the others replace
  // connect_ afterwards.
  void SetUp() override {
    if (auto why = testdb::ReasonToSkip(GetParam())) GTEST_SKIP() << *why;
    WholeStack::SetUp();
    // A skip or failed assertion inside the base SetUp returns only from that function, so it has
    // to be checked here before going on.
    if (IsSkipped() || HasFatalFailure() || GetParam() == testdb::Engine::kSQLite) return;
    database_ = testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData, GetParam());
    connect_ = database_->ConnectString();
  }

  // The connection string of this engine naming `database` (a file on SQLite) instead.
  std::string ConnectStringFor(const std::string& database) const {
    return database_ ? database_->ConnectStringFor(database) : Connect(database);
  }

  // Stays null on SQLite, which is how ConnectStringFor tells a plain file from a database of
  // another engine.
  std::unique_ptr<testdb::TestDatabase> database_;
};

// The engine name becomes part of the test name, so it has to be unique and made of characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Engines, EachEngine, ::testing::ValuesIn(testdb::kEngines),
                         [](const auto& info) { return testdb::EngineName(info.param); });

TEST_F(WholeStack, MethodsComeFromTheTypeInformation) {
  ToolRun run = Parvolin({"methods", "--json"});
  ASSERT_EQ(run.status, 0);
  Json methods = Json::parse(run.out)["methods"];
  ASSERT_EQ(methods.size(), 11u);
  EXPECT_EQ(methods[10]["name"], "GetItemClass");
  EXPECT_EQ(methods[10]["params"][1]["direction"], "in/out");
  EXPECT_EQ(Completions(scratch_, Program() + " call GetTl"), "GetTlpEntrysData\n");
  EXPECT_EQ(Completions(scratch_, Program() + " --json call GetT"),
            "GetTplData GetTlpEntrysData\n");
  ToolRun slip = Parvolin({"--connect", connect_, "call", "GetTplDta", "1"});
  EXPECT_EQ(slip.status, 2);
  EXPECT_TRUE(Has(slip.err, "did you mean 'GetTplData'?")) << slip.err;
}

TEST_P(EachEngine, SaveReadBackAndDeleteATemplate) {
  Json headers = Call({"GetTplData", "1"});
  ASSERT_TRUE(headers["result"]["fields"].is_array());
  Json saved = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-1",
      "FName": "Through the client", "FVoucherID": 0, "FBillerID": -1, "Entry": [
      {"FID": -1, "FEntryID": 1, "FExplanation": "it's rent", "FDC": 1, "FAmount": 1200.5},
      {"FID": -1, "FEntryID": 2, "FExplanation": "bank", "FDC": 0, "FAmount": 1200.5}]})"});
  // The result is the id given to the new template, sent as FID -1. Reading the entries and
  // deleting both depend on it, so the test stops here without an integer.
  ASSERT_TRUE(saved["result"].is_number_integer()) << saved;
  const std::string fid = std::to_string(saved["result"].get<int>());

  Json entries = Call({"GetTlpEntrysData", fid})["result"];
  ASSERT_EQ(entries["rows"].size(), 2u) << entries;
  // The column is looked up by name, so the check does not depend on the order of the fields.
  std::size_t explanation = 0;
  while (entries["fields"][explanation] != "FExplanation") ++explanation;
  EXPECT_EQ(entries["rows"][0][explanation], "it's rent");

  // The header carries the biller from --user and the database's date, as ISO text.
  Json rows = Call({"GetTplData", "1"})["result"];
  // The class may hold other templates, so the saved one is searched for by its number. The flag
  // makes the test fail if the loop never meets it, since the checks inside would then not run at
  // all.
  bool found = false;
  for (const Json& row : rows["rows"]) {
    Json header;
    // Rows are bare arrays in the order of `fields`; pairing the two gives an object that can be
    // read by field name.
    for (std::size_t i = 0; i < rows["fields"].size(); ++i) header[rows["fields"][i]] = row[i];
    if (header["FNumber"] != "CLI-1") continue;
    found = true;
    EXPECT_EQ(header["FBillerID"], 7);
    // A date and time in ISO form has 19 characters: 10 for the date, 1 separator and 8 for the
    // time.
    EXPECT_TRUE(header["FDate"].is_string() && header["FDate"].get<std::string>().size() == 19)
        << header["FDate"];
  }
  EXPECT_TRUE(found);

  EXPECT_EQ(Call({"DelTemplate", fid}), Json::parse(R"({"result": null})"));
  // Deleting the template takes its entries along, and asking for them afterwards is an empty
  // result with status 0, not an error.
  EXPECT_TRUE(Call({"GetTlpEntrysData", fid})["result"]["rows"].empty());
}

TEST_P(EachEngine, FailuresAreJsonWithStatusOne) {
  Json clash = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-2",
      "FName": "Twice", "FVoucherID": 0, "FBillerID": 0, "Entry": []})"});
  ASSERT_TRUE(clash["result"].is_number_integer()) << clash;
  // The same number in the same class as the record just saved, again as a new one with FID -1, so
  // the second save must be refused with status 1.
  Json error = Call({"SaveTemplate", R"({"FID": -1, "FParentID": 1, "FNumber": "CLI-2",
      "FName": "Twice again", "FVoucherID": 0, "FBillerID": 0, "Entry": []})"},
                    1);
  EXPECT_EQ(error["error"]["hresult"], "0x80040000");
  EXPECT_NE(error["error"]["description"].get<std::string>().find("CLI-2"), std::string::npos)
      << error;
  EXPECT_EQ(Call({"CheckExp", "1 + 1"})["result"], true);
  // A rejected expression is an ordinary answer: the result is false and the status stays 0, as
  // Call expects by default.
  EXPECT_EQ(Call({"CheckExp", "1; delete from QXVoucherTpl"})["result"], false);
}

// Every way of naming a database that is not there fails without creating it: only init does.
TEST_F(WholeStack, OnlyInitCreatesADatabase) {
  const fs::path missing = scratch_.dir() / "acct-typo.db";
  const std::string connect = Connect(missing);
  // The third form puts the connection string into the properties argument of the call itself
  // instead of using --connect, and has to be caught as well.
  std::vector<std::vector<std::string>> uses{
      {"--connect", connect, "call", "GetTplData", "1"},
      {"--connect", connect, "--json", "call", "GetTplData", "1"},
      {"call", "GetTplData", "ConnectString={" + connect + "}", "1"},
      {"--connect", connect, "list", "classes"},
      {"--connect", connect, "demo"}};
  for (const auto& args : uses) {
    ToolRun run = Parvolin(args);
    EXPECT_EQ(run.status, 1) << args[2];
    // Both streams are searched, as the message may come in the JSON on stdout or as plain text on
    // stderr.
    EXPECT_TRUE(Has(run.err + run.out,
                    "no database at '" + missing.string() + "' (parvolin init creates one)"))
        << run.err << run.out;
    // Checked after each run, so that a file left by one form cannot make the next one appear to
    // work.
    EXPECT_FALSE(fs::exists(missing)) << args[2];
  }
  // The same path then works once init has made it, which shows that the failures above came from
  // the missing file alone.
  EXPECT_EQ(Parvolin({"init", "--connect", connect}).status, 0);
  EXPECT_EQ(Parvolin({"--connect", connect, "list", "classes"}).status, 0);
}

// A failed call keeps the component's own answer and adds what the tool finds on stderr.
TEST_F(WholeStack, FailedCallsGetHintsNamingTheCause) {
  const fs::path foreign = scratch_.dir() / "foreign.db";
  testdb::Execute(Connect(foreign), "CREATE TABLE Ledger (FID INTEGER)");
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{"--connect", Connect(foreign), "call", "GetTplData", "1"},
       "hint: SQLite database '" + foreign.string() +
           "' holds tables but no QXSchemaVersion table: it was not made by this data tier"},
      {{"call", "GetTplData", "UserID=7", "1"},
       "hint: the properties string holds no ConnectString: give the connection string with "
       "--connect"},
      {{"--connect", connect_, "call", "SaveTemplate",
        R"({"FID": -1, "FParentID": 1, "FNumber": "H-1", "FName": "No user", "FBillerID": -1,
            "Entry": []})"},
       "needs a UserID (the biller of the template): give --user ID"},
  };
  for (const Case& c : cases) {
    ToolRun run = Parvolin(c.args);
    EXPECT_EQ(run.status, 1) << c.hint;
    EXPECT_TRUE(Has(run.err, c.hint)) << run.err;
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    ToolRun json = Parvolin(json_args);
    EXPECT_EQ(Json::parse(json.out)["error"]["hresult"], "0x80040000") << json.out;
    EXPECT_TRUE(Has(json.err, c.hint)) << json.err;
  }
}

TEST_F(WholeStack, ConnectionStringsFromTheEnvironmentAndTheConfigFile) {
  const fs::path other = scratch_.dir() / "other.db";
  ASSERT_EQ(Parvolin({"init", Connect(other)}).status, 0);  // the positional form still works
  fs::create_directories(scratch_.dir() / "config" / "parvolin");
  std::ofstream(scratch_.dir() / "config" / "parvolin" / "config")
      << "[default]\nconnect = " << connect_ << "\n[other]\nconnect = " << Connect(other) << "\n";
  auto classes = [&](const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> line = args;
    line.insert(line.end(), {"--json", "list", "classes"});
    ToolRun run = Parvolin(line, env);
    EXPECT_EQ(run.status, 0) << run.err;
    return Json::parse(run.out)["result"]["rows"].size();
  };
  EXPECT_EQ(classes({}, {}), 3u);                                      // [default]
  EXPECT_EQ(classes({"--profile", "other"}, {}), 0u);                  // --profile
  EXPECT_EQ(classes({}, {"PARVOLIN_CONNECT=" + Connect(other)}), 0u);  // over [default]
  EXPECT_EQ(classes({"--connect", connect_}, {"PARVOLIN_CONNECT=" + Connect(other)}), 3u);

  // Quoted, with comments after it, and a fault in another section that is not read.
  std::ofstream(scratch_.dir() / "config" / "parvolin" / "config")
      << "[default]  # the books\nconnect = \"" << connect_ << "\"  # quoted\n"
      << "[work]\nconect = " << Connect(other) << "\n";
  EXPECT_EQ(classes({}, {}), 3u);
  ToolRun wrong_key = Parvolin({"--profile", "work", "list", "classes"});
  EXPECT_EQ(wrong_key.status, 2);
  EXPECT_TRUE(Has(wrong_key.err, "line 4: unknown key 'conect' (did you mean 'connect'?)"))
      << wrong_key.err;
  ToolRun slip = Parvolin({"--profile", "wrk", "list", "classes"});
  EXPECT_EQ(slip.status, 2);
  EXPECT_TRUE(Has(slip.err, "has no section [wrk] (did you mean 'work'?)")) << slip.err;

  std::ofstream(scratch_.dir() / "config" / "parvolin" / "config")
      << "[default]\nconnect = Provider=PostgreSQL;Database=acct;Password=s3cret\n";
  ToolRun refused = Parvolin({"list", "classes"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, "holds a password")) << refused.err;
  EXPECT_FALSE(Has(refused.err, "s3cret")) << refused.err;
}

TEST_P(EachEngine, ListsAndFormats) {
  ToolRun accounts = Parvolin({"--connect", connect_, "--format", "csv", "list", "accounts"});
  ASSERT_EQ(accounts.status, 0) << accounts.err;
  // CSV lines end in CRLF, and an empty last field still keeps its comma. The account below shows
  // the quoting: "3,4" holds a comma and would otherwise split into two fields.
  EXPECT_TRUE(accounts.out.starts_with(
      "FAccountID,FNumber,FName,FDC,FCurrencyID,FItemClassIDs\r\n1,1001,Cash,1,1,\r\n"))
      << accounts.out;
  EXPECT_TRUE(Has(accounts.out, "8,6601,Selling expenses,1,1,\"3,4\"\r\n")) << accounts.out;
  ToolRun templates = Parvolin({"--connect", connect_, "--json", "list", "templates", "3"});
  Json rows = Json::parse(templates.out)["result"]["rows"];
  ASSERT_EQ(rows.size(), 1u) << templates.out;
  EXPECT_EQ(rows[0][2], "E001");

  // Stored escape sequences reach the output escaped, in the table form and in a tsv.
  Call({"SaveTemplate", R"({"FID": -1, "FParentID": 2, "FNumber": "ESC-1",
      "FName": "\u001b]0;owned\u0007\u001b[2J", "FBillerID": 0, "Entry": []})"});
  // Printed raw, the stored name would set the title of the user's terminal and clear its screen.
  // ESC must come out as \e and BEL as \x07, and no raw ESC byte may remain anywhere in the
  // output.
  ToolRun table = Parvolin({"--connect", connect_, "list", "templates", "2"});
  EXPECT_TRUE(Has(table.out, "\\e]0;owned\\x07\\e[2J")) << table.out;
  EXPECT_FALSE(Has(table.out, "\x1b")) << table.out;
  // `call` prints through another command than `list`, so the escaping is checked there as well.
  ToolRun headers = Parvolin({"--connect", connect_, "call", "GetTplData", "2"});
  EXPECT_TRUE(Has(headers.out, "\\e]0;owned\\x07\\e[2J")) << headers.out;
  EXPECT_FALSE(Has(headers.out, "\x1b")) << headers.out;
}

// A connection string that cannot name a database is a usage error, said before any call,
// with the key or provider it was meant to be.
TEST_F(WholeStack, ConnectionStringMistakesAreUsageErrors) {
  const fs::path file = scratch_.dir() / "typo.db";
  struct Case {
    std::string connect;
    std::string says;
  } cases[] = {
      {"Provider=SQLite;DataSource=" + file.string(),
       ": connection string: key 'DataSource' is not known to provider SQLite (did you mean "
       "'Data Source'?)"},
      {"Provder=SQLite;Data Source=" + file.string(),
       "key 'Provider' is missing; key 'Provder' is not known (did you mean 'Provider'?)"},
      {"Provider=SQLit;Data Source=" + file.string(),
       "provider 'SQLit' is not known (did you mean 'SQLite'?)"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--connect", c.connect, "call", "GetTplData", "1"},
                                               {"--connect", c.connect, "list", "classes"},
                                               {"init", c.connect}}) {
      ToolRun run = Parvolin(args);
      EXPECT_EQ(run.status, 2) << args[0] << " " << c.connect;
      EXPECT_TRUE(Has(run.err, c.says)) << run.err;
    }
    ToolRun given = Parvolin({"call", "GetTplData", "ConnectString={" + c.connect + "}", "1"});
    EXPECT_EQ(given.status, 2);
    EXPECT_TRUE(Has(given.err, "the ConnectString of sProsString: connection string:"))
        << given.err;
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WholeStack, AFailedWriteOfAResultIsReported) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"call", "GetTplData", "1"},
                                             {"--json", "call", "GetTplData", "1"},
                                             {"list", "templates"}}) {
    std::vector<std::string> line{"--connect", connect_};
    line.insert(line.end(), args.begin(), args.end());
    ToolRun run = RunTool(scratch_, line, {}, " >/dev/full");
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, "parvolin: write error: No space left on device\n") << args[0];
  }
}

// A date reads the same in a list and in a call's result.
TEST_F(WholeStack, DatesHaveOneForm) {
  Json listed = Json::parse(Parvolin({"--connect", connect_, "--json", "list", "templates"}).out);
  Json called = Call({"GetTplData", "1"});
  auto date_of = [](const Json& result) {
    for (std::size_t i = 0; i < result["fields"].size(); ++i)
      if (result["fields"][i] == "FDate") return result["rows"][0][i].get<std::string>();
    return std::string("no FDate");
  };
  const std::string date = date_of(called["result"]);
  EXPECT_EQ(date_of(listed["result"]), date);
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << date;
  ToolRun table = Parvolin({"--connect", connect_, "list", "templates", "1"});
  EXPECT_TRUE(Has(table.out, date)) << table.out;
}

// Output to a terminal goes through $PAGER unless --no-pager says not to; other output never.
TEST_F(WholeStack, OutputToATerminalGoesThroughThePager) {
  const std::string list =
      ShellQuoted(Program()) + " --connect " + ShellQuoted(connect_) + " list templates";
  Terminal paged(scratch_, "PAGER='sed s/^/paged:/' " + list);
  EXPECT_TRUE(Has(paged.Finish(), "paged:FID")) << paged.screen();
  Terminal direct(scratch_, "PAGER='sed s/^/paged:/' " + ShellQuoted(Program()) +
                                " --no-pager --connect " + ShellQuoted(connect_) +
                                " list templates");
  EXPECT_TRUE(Has(direct.Finish(), "FID")) << direct.screen();
  EXPECT_FALSE(Has(direct.screen(), "paged:")) << direct.screen();
  ToolRun piped = Parvolin({"--connect", connect_, "list", "templates"}, {"PAGER=sed s/^/paged:/"});
  EXPECT_TRUE(Has(piped.out, "FID") && !Has(piped.out, "paged:")) << piped.out;

  // A pager quit before the end is no failure; one that cannot be run is, since nothing showed.
  Terminal quit(scratch_, "PAGER=true " + list + "; echo status $?");
  EXPECT_TRUE(Has(quit.Finish(), "status 0")) << quit.screen();
  Terminal missing(scratch_, "PAGER=parvolin-no-such-pager " + list + "; echo status $?");
  EXPECT_TRUE(Has(missing.Finish(), "status 1")) << missing.screen();
  EXPECT_TRUE(Has(missing.screen(), "the pager 'parvolin-no-such-pager' (PAGER) could not be run"))
      << missing.screen();
}

// Ctrl-C while the pager shows the output ends the program only once the pager has ended, so
// that the shell never takes the terminal back from under it.
TEST_F(WholeStack, AnInterruptWaitsForThePager) {
  const fs::path pid_file = scratch_.dir() / "program.pid", go = scratch_.dir() / "go";
  const fs::path pager = scratch_.dir() / "pager.sh";
  std::ofstream(pager) << "echo $PPID > " << ShellQuoted(pid_file.string()) << "\n"
                       << "while [ ! -e " << ShellQuoted(go.string()) << " ]; do sleep 0.05; done\n"
                       << "cat >/dev/null; echo pager-ended\n";
  Terminal terminal(scratch_, "PAGER=" + ShellQuoted(". " + ShellQuoted(pager.string())) + " " +
                                  ShellQuoted(Program()) + " --connect " + ShellQuoted(connect_) +
                                  " list templates; echo status $?");
  std::string pid;
  for (int i = 0; i < 1200 && pid.empty(); ++i) {  // the pager's start, a minute at most
    std::ifstream(pid_file) >> pid;
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(kill(std::stoi(pid), SIGINT), 0);
  std::ofstream(go).put('\n');
  const std::string& shown = terminal.Finish();
  ASSERT_TRUE(Has(shown, "status 130")) << shown;
  EXPECT_LT(shown.find("pager-ended"), shown.find("status 130")) << shown;
}

// The completion in an interactive bash, as a person presses Tab.
TEST_F(WholeStack, TabCompletesInAnInteractiveShell) {
  const fs::path script = scratch_.dir() / "completion.bash";
  ASSERT_EQ(RunTool(scratch_, {"generate", "bash"}, {}, " >" + ShellQuoted(script.string())).status,
            0);
  Terminal shell(scratch_, "cd " + ShellQuoted(scratch_.dir().string()) + " && PATH=" +
                               ShellQuoted(fs::path(Program()).parent_path().string()) +
                               ":$PATH PS1='ready> ' exec bash --norc --noprofile -i");
  shell.Type("bind 'set enable-bracketed-paste off'; source " + ShellQuoted(script.string()) +
             "; echo sourced\n");
  ASSERT_TRUE(shell.WaitFor("sourced\r\nready> ")) << shell.screen();
  shell.Type("parvolin --json ca\t");
  EXPECT_TRUE(shell.WaitFor("parvolin --json call ")) << shell.screen();
  shell.Type("GetTplD\t");
  EXPECT_TRUE(shell.WaitFor("parvolin --json call GetTplData ")) << shell.screen();
  shell.Type(
      "\x15"
      "exit\n");  // the line unsaid, then done
}

TEST_F(WholeStack, DemoRunsToTheEnd) {
  const std::string demo_file = (scratch_.dir() / "demo.db").string();
  // A file named as the argument of demo may be created, unlike a missing one named by --connect,
  // which fails in OnlyInitCreatesADatabase.
  ToolRun run = Parvolin({"demo", demo_file});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // Its own file it may make; run again on the same file, it uses it.
  EXPECT_EQ(Parvolin({"demo", demo_file}).status, 0);
}

// The demo finds the classes and accounts it uses in whatever database it is given.
TEST_P(EachEngine, DemoOnTheDatabaseConnectNames) {
  ToolRun run = Parvolin({"--connect", connect_, "demo"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Has(run.out, "in class 03 Expense vouchers")) << run.out;
}

TEST_P(EachEngine, ADatabaseThatCannotBeOpenedGetsAHint) {
  // This picks the kind of bad target by the engine underneath: PostgreSQL gets a database name,
  // while the file engines get the path of an existing directory, which cannot be opened as a
  // database file.
  const bool server = testdb::NativeEngine(GetParam()) == testdb::Engine::kPostgreSQL;
  // A directory, or a database the server does not hold.
  std::string unreachable =
      ConnectStringFor(server ? "parvolin_no_such_database" : scratch_.dir().string());
  // The ODBC text is the default, and the two engines reached directly replace it below.
  std::string cause = "hint: cannot open ODBC database";
  if (GetParam() == testdb::Engine::kSQLite) cause = "hint: cannot open SQLite database";
  if (GetParam() == testdb::Engine::kPostgreSQL)
    cause = "hint: cannot connect to PostgreSQL database";
  ToolRun run = Parvolin({"--connect", unreachable, "--json", "call", "GetTplData", "1"});
  EXPECT_EQ(run.status, 1);
  // The component's own description says nothing about the cause, so the hint on stderr is what
  // tells the user that the database could not be opened.
  EXPECT_EQ(Json::parse(run.out)["error"]["description"], "Recordset is nothing") << run.out;
  EXPECT_TRUE(Has(run.err, cause)) << run.err;
}

}  // namespace

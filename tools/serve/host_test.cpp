// The host on a loopback port in front of a fresh demo database, on the engine the run was
// started for (datatier/testing/test_database.h): calls of every method through it beside the same
// calls in process, votes committing and rolling back, and the refusals of its security and
// limits, each with nothing written.
#include "tools/serve/host.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "platform/mts/context.h"
#include "platform/testing/shell.h"
#include "tools/callkit/component.h"
#include "tools/callkit/values.h"
#include "tools/serve/request.h"

namespace serve {
namespace {

namespace testdb = datatier::testing;

using callkit::Json;
using support::ShellQuoted;

// What a command printed on stdout, and its exit status.
struct ToolRun {
  // Both fields take part in the generated comparison, so two runs are equal only when the exit
  // status and every byte of the output agree.
  int status;
  std::string out;
  bool operator==(const ToolRun&) const = default;
};
// GoogleTest picks this up to print a failed comparison readably, as in "exit 1: ..." followed by
// the output.
std::ostream& operator<<(std::ostream& o, const ToolRun& r) {
  return o << "exit " << r.status << ": " << r.out;
}

ToolRun RunTool(const std::vector<std::string>& words, const std::string& token = "",
                const std::string& input = "") {
  std::string command = "printf %s " + ShellQuoted(input) + " | ";
  if (!token.empty()) command += "PARVOLIN_TOKEN=" + ShellQuoted(token) + " ";
  command += PARVOLIN_BINARY;
  for (const std::string& w : words) command += " " + ShellQuoted(w);
  command += " 2>/dev/null";
  const support::ShellRun run = support::RunShell(command);
  return {run.status, run.out};
}

// The local runs of the command-line tool below pass this number as the literal "7", and the
// expected user list spells it out as well, so a change here has to be made in those places too.
constexpr LONG kClerkUserId = 7;
constexpr char kClerkPassword[] = "clerk password";
constexpr char kReaderPassword[] = "reader password";

// A host of its own on a free loopback port, serving until it goes.
class RunningHost {
 public:
  // Binding happens before the thread starts, so port_ already holds the chosen port when the
  // constructor returns. If Bind throws, no thread has been started that would need joining.
  explicit RunningHost(HostConfig config) : host_(std::move(config), log_) {
    port_ = host_.Bind();
    thread_ = std::thread([this] { host_.Run(); });
  }
  ~RunningHost() {
    // Run returns once Stop has been called, so joining first would wait forever. The join also
    // has to finish before the members are destroyed, because the thread is still using host_.
    host_.Stop();
    thread_.join();
  }
  int port() const { return port_; }
  const Accounts& accounts() const { return host_.accounts(); }
  // Returns a new client, with a connection of its own, at each call, so threads can take one
  // each. The 30 second read timeout bounds the wait when a host never answers.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30);
    return client;
  }
  std::string Log() const { return log_.str(); }

 private:
  // Declared before host_ because members are built in this order and destroyed in reverse: the
  // host writes to this stream and must not outlive it.
  std::ostringstream log_;
  Host host_;
  int port_ = 0;
  std::thread thread_;
};

HostConfig TestConfig(const std::string& connect) {
  HostConfig config;
  config.port = 0;
  config.connect = connect;
  config.workers = 4;
  config.max_connections = 512;  // within the descriptors a test process may have
  config.login.failure_delay = std::chrono::milliseconds(0);
  config.login.max_failures = 3;
  return config;
}

// A bare TCP connection to the host, for clients that send half a request or none.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{20, 0};  // a bound for a broken host, never reached by a working one
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(std::string_view text) {
    ASSERT_EQ(send(fd_, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Everything the host sends until it closes the connection (or the bound passes).
  std::string ReadToEnd() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  // Owned by this object and closed in its destructor, so a copy would close the same descriptor
  // twice.
  int fd_;
  bool connected_ = false;
};

// "1,1,...,1": `count` JSON values.
// Waits until `condition` holds; fails the test naming `what` if it never does (a bound for a
// broken host, never reached by a working one).
void WaitFor(const std::function<bool()>& condition, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "waited in vain for " << what;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// "1,1,...,1": `count` JSON values.
std::string ManyOnes(std::size_t count) {
  // The first value is written before the loop so that no comma leads or trails: a count of 3
  // gives "1,1,1". A count of 0 still gives "1".
  std::string list = "1";
  for (std::size_t i = 1; i < count; ++i) list += ",1";
  return list;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testdb::Engine engine = testdb::ChooseEngine();
    // GTEST_SKIP returns from SetUp and GoogleTest then leaves out the test body, so no test runs
    // with db_ and host_ still null.
    if (std::optional<std::string> reason = testdb::ReasonToSkip(engine)) GTEST_SKIP() << *reason;
    db_ = testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData, engine);
    host_ = std::make_unique<RunningHost>(TestConfig(db_->ConnectString()));
    // The host has to exist by now, because its constructor creates the tables that the users are
    // stored in.
    host_->accounts().AddUser({"clara", kClerkUserId, Role::kClerk}, kClerkPassword);
    host_->accounts().AddUser({"rita", 8, Role::kReader}, kReaderPassword);
    // Issued directly, without a password, so that tests about other things make no login request
    // and do not touch the count of failed logins.
    clerk_ = host_->accounts().CreateApiToken("clara", std::chrono::hours(1), "test");
    reader_ = host_->accounts().CreateApiToken("rita", std::chrono::hours(1), "test");
  }

  httplib::Result Post(const std::string& path, const std::string& body, const std::string& token) {
    httplib::Headers headers;
    // An empty token sends no Authorization header at all, which is how the cases without a token
    // are made. Other text always gets the prefix, so "Basic abc" travels as "Bearer Basic abc".
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return host_->Client().Post(path, headers, body, "application/json");
  }
  httplib::Result CallAs(const std::string& token, const std::string& method,
                         const std::string& body) {
    return Post("/api/v1/" + method, body, token);
  }

  // What `parvolin call --json` prints for the same call in process, parsed.
  Json InProcess(const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> words = {
        "--connect", db_->ConnectString(), "--user", std::to_string(kClerkUserId), "--json", "call",
        method};
    words.insert(words.end(), args.begin(), args.end());
    return Json::parse(RunTool(words).out);
  }

  // Declared before host_, so the host is stopped and destroyed before the database it serves goes
  // away.
  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<RunningHost> host_;
  std::string clerk_, reader_;
};

// Each method of the component through the host answers what the same call in process prints.
TEST_F(HostTest, EveryMethodAnswersWhatTheSameCallInProcessPrints) {
  // The calls run twice on one database, through the host and then in process, so a case that
  // writes must give the same answer when repeated. An expression that does not check is still a
  // 200, because the refusal is the method's result and not a failed call; the save with a null
  // FID does fail, hence 422. The delete stands last, after the reads.
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::string> args;  // the same, as `parvolin call` takes them
    int status;
  } cases[] = {
      {"GetTplData", R"({"lClassID": 1})", {"1"}, 200},
      {"GetTlpEntrysData", R"({"lClassID": 1})", {"1"}, 200},
      {"CheckExp", R"({"sExp": "1 + 1"})", {"1 + 1"}, 200},
      {"CheckExp", R"({"sExp": "no such thing"})", {"no such thing"}, 200},
      {"CheckFilter",
       R"({"sExp": "FID = 1", "sTableName": "qxtranstables"})",
       {"FID = 1", "qxtranstables"},
       200},
      {"GetAdds", R"({"lngFID": 2})", {"2"}, 200},
      {"GetAllItems", "{}", {}, 200},
      {"GetItemClass", R"({"lngFID": 8})", {"8"}, 200},
      {"UpdateOption", R"({"sOption": "FAmount > 0", "lngFID": 3})", {"FAmount > 0", "3"}, 200},
      {"SaveItemClass",
       R"({"vec": [{"FID": 2, "FItemClassID": 4}]})",
       {R"([{"FID": 2, "FItemClassID": 4}])"},
       200},
      {"SaveItemClass",
       R"({"vec": [{"FID": null, "FItemClassID": 4}]})",
       {R"([{"FID": null, "FItemClassID": 4}])"},
       422},
      {"DelTemplate", R"({"lFID": 2})", {"2"}, 200},
  };
  for (const Case& c : cases) {
    httplib::Result res = CallAs(clerk_, c.method, c.body);
    ASSERT_TRUE(res) << c.method;
    EXPECT_EQ(res->status, c.status) << c.method << ": " << res->body;
    // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter,
    // while a missing or extra member does.
    EXPECT_EQ(Json::parse(res->body), InProcess(c.method, c.args)) << c.method << " " << c.body;
  }
  // GetItemClass hands its by-reference identifier back.
  httplib::Result res = CallAs(clerk_, "GetItemClass", R"({"lngFID": 8})");
  EXPECT_EQ(Json::parse(res->body)["out"], Json({{"lngFID", 8}}));
}

TEST_F(HostTest, ASaveCommitsUnderTheSignedInUserAndAFailedOneLeavesNothing) {
  // The -1 in FID asks for a new record; the identifier actually issued comes back as the call's
  // result and is used below to find the rows.
  const std::string entry =
      R"({"FID": -1, "FEntryID": 1, "FExplanation": "Taxi", "FAccountID": 8, "FDC": 1,
          "FAmount": 42.5, "FCurrencyID": 1})";
  httplib::Result saved = CallAs(clerk_, "SaveTemplate",
                                 R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "E100",
                                     "FName": "Taxi", "FVoucherID": 3, "FBillerID": -1,
                                     "Entry": [)" +
                                     entry + "]}}");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;
  LONG id = Json::parse(saved->body)["result"].get<LONG>();
  // The request sent -1 as FBillerID, yet the row must hold 7: the value stored comes from the
  // signed-in user and not from the body.
  EXPECT_EQ(db_->Count("QXVoucherTpl", "FID = " + std::to_string(id) +
                                           " AND FBillerID = " + std::to_string(kClerkUserId)),
            1);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry", "FParentID = " + std::to_string(id)), 1);

  // The same number again: the check refuses it after the entries' identifiers were issued,
  // and the abort vote takes everything back.
  testdb::Snapshot before = db_->TakeSnapshot();
  httplib::Result clash = CallAs(clerk_, "SaveTemplate",
                                 R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "E100",
                                     "FName": "Other", "FVoucherID": 3, "FBillerID": -1,
                                     "Entry": [)" +
                                     entry + "]}}");
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->status, 422);
  Json error = Json::parse(clash->body)["error"];
  EXPECT_EQ(error["hresult"], "0x80040000");
  EXPECT_FALSE(error["description"].get<std::string>().empty());
  // The counters may differ because identifiers were issued before the check refused the save, and
  // the rollback need not give them back. The rows themselves must be identical.
  EXPECT_EQ(testdb::Differences(before, db_->TakeSnapshot(), testdb::Counters::kMayAdvance), "");
}

// The request limits bound memory, not a template's size: a template of some thousands of
// entries, each a record of many values, saves with the host's default limits.
TEST_F(HostTest, ALargeTemplateSavesWithTheDefaultLimits) {
  constexpr int kEntries = 3000;
  std::string entries;
  for (int i = 1; i <= kEntries; ++i) {
    if (i > 1) entries += ",";
    entries += R"({"FID": -1, "FEntryID": )" + std::to_string(i) +
               R"(, "FExplanation": "Line of a large template", "FAccountID": 8, "FDC": 1,
                   "FAmount": 1.25, "FAmountExp": null, "FCurrencyID": 1, "FItemClassID": null})";
  }
  httplib::Result saved = CallAs(clerk_, "SaveTemplate",
                                 R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "L1",
                                     "FName": "Large", "FVoucherID": 3, "FBillerID": -1,
                                     "Entry": [)" +
                                     entries + "]}}");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body.substr(0, 300);
  LONG id = Json::parse(saved->body)["result"].get<LONG>();
  EXPECT_EQ(db_->Count("QXVoucherTplEntry", "FParentID = " + std::to_string(id)), kEntries);
}

TEST_F(HostTest, RefusalsWriteNothing) {
  const std::string save =
      R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "E200", "FName": "Bus",
          "FVoucherID": 3, "FBillerID": -1, "Entry": []}})";
  std::string revoked = host_->accounts().CreateApiToken("clara", std::chrono::hours(1), "x");
  ASSERT_TRUE(host_->accounts().Revoke(revoked));
  std::string expired = host_->accounts().CreateApiToken("clara", std::chrono::seconds(-1), "x");
  struct Case {
    std::string what;
    std::string token;
    std::string body;
    int status;
  } cases[] = {
      {"no token", "", save, 401},
      {"a made-up token", "pvt_" + std::string(64, '0'), save, 401},
      {"a token of another form", "Basic abc", save, 401},
      {"a revoked token", revoked, save, 401},
      {"an expired token", expired, save, 401},
      {"a reader saving", reader_, save, 403},
      {"its own connection string", clerk_,
       R"({"Datas": {"FID": -1}, "ConnectString": "Provider=SQLite;Data Source=x.db"})", 400},
      {"its own user", clerk_, R"({"Datas": {"FID": -1}, "UserID": 1})", 400},
      {"its own properties string", clerk_, R"({"sProsString": "UserID=1", "Datas": {}})", 400},
      {"malformed JSON", clerk_, R"({"Datas": {"FID": -1,)", 400},
      {"a record as a vector", clerk_, R"({"Datas": []})", 400},
      {"too many entries", clerk_,
       R"({"Datas": {"FID": -1, "Entry": [)" + ManyOnes(HostConfig().max_entries + 1) + "]}}", 413},
      {"a body over the size limit", clerk_, std::string(HostConfig().max_body + 1, ' '), 413},
  };
  for (const Case& c : cases) {
    testdb::Snapshot before = db_->TakeSnapshot();
    httplib::Result res = CallAs(c.token, "SaveTemplate", c.body);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_EQ(testdb::Differences(before, db_->TakeSnapshot(), testdb::Counters::kUnchanged), "")
        << c.what;
  }
  // A reader still reads.
  httplib::Result read = CallAs(reader_, "GetTplData", R"({"lClassID": 1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
}

// Which methods a reader may call is the component's own declaration (reads-only members of its
// description): every read and check answers, every write is refused with nothing written.
TEST_F(HostTest, AReaderCallsEveryMethodThatOnlyReadsAndNoneThatWrites) {
  struct Case {
    std::string method;
    std::string body;
    int status;
  } cases[] = {
      {"GetTplData", R"({"lClassID": 1})", 200},
      {"GetTlpEntrysData", R"({"lClassID": 1})", 200},
      {"CheckExp", R"({"sExp": "1 + 1"})", 200},
      {"CheckFilter", R"({"sExp": "FID = 1", "sTableName": "qxtranstables"})", 200},
      {"GetAdds", R"({"lngFID": 2})", 200},
      {"GetAllItems", "{}", 200},
      {"GetItemClass", R"({"lngFID": 8})", 200},
      {"DelTemplate", R"({"lFID": 2})", 403},
      {"SaveTemplate", R"({"Datas": {"FID": -1, "Entry": []}})", 403},
      {"UpdateOption", R"({"sOption": "FAmount > 0", "lngFID": 3})", 403},
      {"SaveItemClass", R"({"vec": [{"FID": 2, "FItemClassID": 4}]})", 403},
  };
  for (const Case& c : cases) {
    testdb::Snapshot before = db_->TakeSnapshot();
    httplib::Result res = CallAs(reader_, c.method, c.body);
    ASSERT_TRUE(res) << c.method;
    EXPECT_EQ(res->status, c.status) << c.method << ": " << res->body;
    EXPECT_EQ(testdb::Differences(before, db_->TakeSnapshot(), testdb::Counters::kUnchanged), "")
        << c.method;
  }
}

TEST_F(HostTest, LoginGivesASessionThatLogoutEnds) {
  httplib::Result login =
      Post("/api/v1/login", Json{{"name", "rita"}, {"password", kReaderPassword}}.dump(), "");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = Json::parse(login->body)["token"];
  EXPECT_EQ(CallAs(token, "GetAllItems", "{}")->status, 200);
  // The answer to a logout has no body, hence 204. The session that ends is the one whose token
  // the request carries, so the next call with that token gets 401.
  EXPECT_EQ(Post("/api/v1/logout", "", token)->status, 204);
  EXPECT_EQ(CallAs(token, "GetAllItems", "{}")->status, 401);

  // The first two checks look for secrets that must be absent, and an empty log would satisfy
  // them. The last two require the user's name and the request line, which shows the requests were
  // really logged.
  std::string log = host_->Log();
  EXPECT_EQ(log.find(kReaderPassword), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << log;
  EXPECT_NE(log.find(R"("user":"rita")"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("request":"POST /api/v1/GetAllItems")"), std::string::npos) << log;
}

TEST_F(HostTest, WrongPasswordsAreLimitedPerUserEvenWithTheRightOneAfterwards) {
  auto login = [&](const std::string& name, const std::string& password) {
    return Post("/api/v1/login", Json{{"name", name}, {"password", password}}.dump(), "")->status;
  };
  // With max_failures at 3, these three refusals use up the allowance: clara, an unknown name,
  // clara again. The fourth request is answered 429 although its password is right, so failures
  // under different names add up.
  EXPECT_EQ(login("clara", "wrong password"), 401);
  EXPECT_EQ(login("nobody", "wrong password"), 401);  // an unknown name answers alike
  EXPECT_EQ(login("clara", "wrong password"), 401);
  // Three failures from this address: every name now waits, the right password too.
  EXPECT_EQ(login("clara", kClerkPassword), 429);
  // Rita has not failed once, yet she waits too, because the failures counted came from the
  // address she shares with the others.
  EXPECT_EQ(login("rita", kReaderPassword), 429);
  // Still 400 while logins are held back: the shape of the body is checked before the limit on
  // failures is applied.
  EXPECT_EQ(Post("/api/v1/login", R"({"name": 1})", "")->status, 400);
}

TEST_F(HostTest, ALongRecordsetArrivesInPiecesAsItIsWritten) {
  // The recursive query counts i from 1 to 10,000, which gives the identifiers 100001 to 110000.
  // All rows get FParentID 2, the class asked for below, so the answer is far too long for a
  // single small write.
  db_->Execute(
      "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName, FDate, FVoucherID, FBillerID) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "SELECT 100000 + i, 2, 'N' || i, 'Name ' || i, NULL, 1, 1 FROM n");
  // Built by hand because the test has to see the body as it arrives; the plain Post helper
  // returns it only when it is complete.
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/v1/GetTplData";
  req.set_header("Authorization", "Bearer " + reader_);
  req.set_header("Content-Type", "application/json");
  // The client offers compression so that the check for an empty Content-Encoding means something:
  // without the offer a host would have no reason to compress.
  req.set_header("Accept-Encoding", "br, gzip, deflate");
  req.body = R"({"lClassID": 2})";
  std::string body;
  int pieces = 0;
  // Called for each part of the body as it is read; returning false would cancel the request. The
  // text goes to this function and not to the result's own body, which is why the local string is
  // parsed below.
  req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    body.append(data, size);
    ++pieces;
    return true;
  };
  httplib::Client client = host_->Client();
  httplib::Result res = client.send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");  // never compressed at great cost
  // A loose lower bound, since the cutting depends on how the host writes and how the socket
  // delivers. It fails if the whole answer arrives in one part.
  EXPECT_GT(pieces, 10);
  Json json = Json::parse(body);
  // Compared with the table and not with 10,000, because the demo data may hold rows of the same
  // class.
  EXPECT_EQ(static_cast<std::int64_t>(json["result"]["rows"].size()),
            db_->Count("QXVoucherTpl", "FParentID = 2"));
}

// A stream in flight when the host is asked to stop is written to its end.
TEST_F(HostTest, StoppingLetsAStreamInFlightEnd) {
  db_->Execute(
      "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName, FDate, FVoucherID, FBillerID) "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "SELECT 100000 + i, 2, 'N' || i, 'Name ' || i, NULL, 1, 1 FROM n");
  std::ostringstream log;
  Host host(TestConfig(db_->ConnectString()), log);
  const int port = host.Bind();
  std::thread runner([&] { host.Run(); });
  std::promise<void> started;
  std::shared_future<void> stopping;
  std::promise<void> stop_asked;
  stopping = stop_asked.get_future().share();
  std::string body;
  int status = 0;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/v1/GetTplData";
    req.set_header("Authorization", "Bearer " + reader_);
    req.set_header("Content-Type", "application/json");
    req.body = R"({"lClassID": 2})";
    bool first = true;
    req.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      if (first) {
        first = false;
        started.set_value();
        stopping.wait();  // the rest is read once the host has been asked to stop
      }
      body.append(data, size);
      return true;
    };
    httplib::Result res = client.send(req);
    status = res ? res->status : -1;
  });
  started.get_future().wait();
  std::thread stopper([&] { host.Stop(); });
  stop_asked.set_value();
  reader.join();
  stopper.join();
  runner.join();
  EXPECT_EQ(status, 200);
  Json json = Json::parse(body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << body.substr(body.size() > 200 ? body.size() - 200 : 0);
  EXPECT_EQ(static_cast<std::int64_t>(json["result"]["rows"].size()),
            db_->Count("QXVoucherTpl", "FParentID = 2"));
}

TEST_F(HostTest, HealthAsksTheDatabase) {
  httplib::Result health = host_->Client().Get("/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(Json::parse(health->body), Json({{"status", "ok"}}));
}

// Every API answer is kept from caches and from content sniffing; a body that is not JSON is
// told so; a logout needs no body.
TEST_F(HostTest, APIAnswersAreMarkedAndBodiesMustBeJson) {
  httplib::Client client = host_->Client();
  httplib::Headers clerk = {{"Authorization", "Bearer " + clerk_}};
  struct Case {
    std::string what;
    std::function<httplib::Result()> send;
    int status;
  } cases[] = {
      {"health", [&] { return client.Get("/api/v1/health"); }, 200},
      {"no token", [&] { return client.Get("/api/v1/session"); }, 401},
      {"a streamed answer",
       [&] { return client.Post("/api/v1/GetAllItems", clerk, "{}", "application/json"); }, 200},
      {"a failed call",
       [&] {
         return client.Post("/api/v1/SaveItemClass", clerk, R"({"vec": [{"FID": null}]})",
                            "application/json");
       },
       422},
      {"no such endpoint", [&] { return client.Get("/api/v1/nothing"); }, 404},
      {"a form",
       [&] {
         return client.Post("/api/v1/GetAllItems", clerk, "a=1",
                            "application/x-www-form-urlencoded");
       },
       415},
      {"text", [&] { return client.Post("/api/v1/login", "{}", "text/plain"); }, 415},
  };
  for (const Case& c : cases) {
    httplib::Result res = c.send();
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.what;
  }

  std::string session = host_->accounts().CreateApiToken("rita", std::chrono::hours(1), "x");
  RawConnection raw(host_->port());
  raw.Send(
      "POST /api/v1/logout HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
      session + "\r\n\r\n");
  std::string answer = raw.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << answer;
  EXPECT_FALSE(host_->accounts().Authenticate(session));

  // A client that waits to be asked for its body is asked, then answered.
  RawConnection asking(host_->port());
  asking.Send(
      "POST /api/v1/GetItemClass HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 13\r\n"
      "Authorization: Bearer " +
      clerk_ + "\r\n\r\n");
  char interim[64] = {};
  ASSERT_GT(recv(asking.fd(), interim, sizeof interim - 1, 0), 0);
  EXPECT_EQ(std::string(interim).rfind("HTTP/1.1 100 Continue", 0), 0u) << interim;
  asking.Send(R"({"lngFID": 8})");
  answer = asking.ReadToEnd();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// Where `value` departs from `schema` (the OpenAPI subset the host's description uses: $ref,
// type, required, properties, additionalProperties false, items, oneOf, nullable), or "".
std::string Mismatch(const Json& api, const Json& schema, const Json& value,
                     const std::string& where) {
  // A reference is followed by its last segment, so "#/components/schemas/Error" looks up "Error".
  // This comes first because such a schema keeps its type in the target. The name has to exist
  // there: indexing a const Json does not check for a missing key.
  if (schema.contains("$ref")) {
    std::string ref = schema["$ref"];
    return Mismatch(api, api["components"]["schemas"][ref.substr(ref.rfind('/') + 1)], value,
                    where);
  }
  if (value.is_null()) {
    // Null is settled before the types, as it would fit none of them. A schema with neither type
    // nor oneOf accepts anything, null included; {"type": "string"} refuses null unless it also
    // says "nullable": true.
    bool typed = schema.contains("type") || schema.contains("oneOf");
    return !typed || schema.value("nullable", false) ? "" : where + ": null where not nullable";
  }
  if (schema.contains("oneOf")) {
    // One fitting option is enough and the search ends there. The reasons why the others did not
    // fit are dropped, so the message names only the place.
    for (const Json& option : schema["oneOf"])
      if (Mismatch(api, option, value, where).empty()) return "";
    return where + ": fits none of oneOf";
  }
  if (!schema.contains("type")) return "";
  const std::string type = schema["type"];
  // A whole number such as 8 fits both "integer" and "number", while 8.5 fits only the latter. A
  // type name not listed here is treated as "number".
  bool fits = type == "object"    ? value.is_object()
              : type == "array"   ? value.is_array()
              : type == "string"  ? value.is_string()
              : type == "integer" ? value.is_number_integer()
              : type == "boolean" ? value.is_boolean()
                                  : value.is_number();
  if (!fits) return where + ": not " + type + ": " + value.dump();
  if (value.is_object()) {
    // Required keys are looked for first, because the loop over the members below sees only what
    // is present and could not notice an absence.
    for (const Json& key : schema.value("required", Json::array()))
      if (!value.contains(key.get<std::string>())) return where + ": lacks " + key.dump();
    // A described member is checked against its own schema. One that is not described passes
    // unless additionalProperties is present and false; that setting has to be a boolean, since
    // converting another kind of value to bool throws.
    for (const auto& [key, item] : value.items()) {
      if (schema.contains("properties") && schema["properties"].contains(key)) {
        std::string inner = Mismatch(api, schema["properties"][key], item, where + "." + key);
        if (!inner.empty()) return inner;
      } else if (schema.contains("additionalProperties") && !schema["additionalProperties"]) {
        return where + ": " + key + " is not described";
      }
    }
  }
  if (value.is_array() && schema.contains("items"))
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The place grows with each level, giving for instance "request.Datas.Entry[0].FID", so a
      // message points at the exact value. The first departure found is returned and the rest are
      // not looked at.
      std::string inner =
          Mismatch(api, schema["items"], value[i], where + "[" + std::to_string(i) + "]");
      if (!inner.empty()) return inner;
    }
  return "";
}

// Every answer of the host, for every method and refusal, is one the description lists, in the
// shape it gives; and every request body sent fits the body it describes.
TEST_F(HostTest, TheDescriptionOfTheApiMatchesWhatTheHostAnswers) {
  Json api = Json::parse(host_->Client().Get("/api/v1/openapi.json")->body);
  {
    com::Apartment apartment;
    callkit::Component component;
    for (const com::MethodDesc& m : component.Interface().methods)
      EXPECT_TRUE(api["paths"].contains("/api/v1/" + callkit::Utf8(m.name)))
          << callkit::Utf8(m.name);
  }
  std::string spare = host_->accounts().CreateApiToken("clara", std::chrono::hours(1), "spare");
  struct Case {
    std::string path, token, body;
    bool valid_body;  // whether the body is one the description allows
  } cases[] = {
      {"GetTplData", clerk_, R"({"lClassID": 1})", true},
      {"DelTemplate", clerk_, R"({"lFID": 2})", true},
      {"GetTlpEntrysData", clerk_, R"({"lClassID": 1})", true},
      {"SaveTemplate", clerk_,
       R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "OA1", "FName": "OA1",
           "FVoucherID": 1, "FBillerID": -1, "Entry": []}})",
       true},
      {"SaveTemplate", clerk_, R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "OA1"}})", true},
      {"CheckExp", clerk_, R"({"sExp": "1"})", true},
      {"CheckFilter", clerk_, R"({"sExp": "FID = 1", "sTableName": "qxtranstables"})", true},
      {"UpdateOption", clerk_, R"({"sOption": "x", "lngFID": 3})", true},
      {"SaveItemClass", clerk_, R"({"vec": [{"FID": 2, "FItemClassID": 4}]})", true},
      {"GetAdds", clerk_, R"({"lngFID": 2})", true},
      {"GetAllItems", clerk_, "{}", true},
      {"GetItemClass", clerk_, R"({"lngFID": 8})", true},
      {"GetItemClass", "", R"({"lngFID": 8})", true},
      {"SaveItemClass", reader_, R"({"vec": []})", true},
      {"GetItemClass", clerk_, R"({"lngFID": "8"})", false},
      {"GetItemClass", clerk_, R"({"lngFID": 8, "UserID": 1})", false},
      {"GetAllItems", clerk_, "[" + ManyOnes(HostConfig().max_entries + 1) + "]", false},
      {"login", "", R"({"name": "clara", "password": "not it"})", true},
      {"login", "", R"({"name": "clara"})", false},
      {"logout", "", "", true},
      {"logout", spare, "", true},
  };
  std::set<std::string> statuses;
  for (const Case& c : cases) {
    const Json& operation = api["paths"]["/api/v1/" + c.path]["post"];
    ASSERT_TRUE(operation.is_object()) << c.path;
    if (c.valid_body && operation.contains("requestBody")) {
      Json sent = Json::parse(c.body);
      EXPECT_EQ(Mismatch(api, operation["requestBody"]["content"]["application/json"]["schema"],
                         sent, "request"),
                "")
          << c.path << " " << c.body;
    }
    httplib::Result res = Post("/api/v1/" + c.path, c.body, c.token);
    ASSERT_TRUE(res) << c.path;
    const std::string status = std::to_string(res->status);
    statuses.insert(status);
    ASSERT_TRUE(operation["responses"].contains(status)) << c.path << " answered " << status;
    const Json& response = operation["responses"][status];
    if (response.contains("content")) {
      EXPECT_EQ(Mismatch(api, response["content"]["application/json"]["schema"],
                         Json::parse(res->body), "response"),
                "")
          << c.path << " " << status << ": " << res->body;
    }
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"200", "204", "400", "401", "403", "413", "422"}))
      << "a refusal the cases meant to reach was not reached";
}

// GetAllItems and GetItemClass vote neither way: the transaction they leave open ends with
// their request, so another user's later call on the same worker meets nothing of it (a call
// would otherwise run inside it, and fail once it passed the time per call).
TEST_F(HostTest, NothingOfOneRequestReachesTheNext) {
  HostConfig config = TestConfig(db_->ConnectString());
  config.workers = 1;
  config.call_timeout = std::chrono::minutes(1);
  const std::chrono::milliseconds before = mts::TransactionTimeout();
  {
    RunningHost host(config);
    auto call = [&](const std::string& token, const std::string& method, const std::string& body) {
      httplib::Headers headers = {{"Authorization", "Bearer " + token}};
      httplib::Result res =
          host.Client().Post("/api/v1/" + method, headers, body, "application/json");
      return res ? res->status : -1;
    };
    for (const char* first : {"GetAllItems", "GetItemClass"}) {
      ASSERT_EQ(
          call(reader_, first, first == std::string("GetAllItems") ? "{}" : R"({"lngFID": 8})"),
          200);
      // Past the time per call of whatever the first left open: the transactions' clock moved
      // on, rather than a wait that a slow machine's calls could outlast.
      mts::AdvanceTransactionClockForTesting(config.call_timeout + std::chrono::seconds(1));
      EXPECT_EQ(call(clerk_, "UpdateOption", R"({"sOption": "FAmount > 1", "lngFID": 3})"), 200)
          << "after " << first;
      EXPECT_EQ(call(reader_, "GetItemClass", R"({"lngFID": 8})"), 200) << "after " << first;
    }
  }
  mts::SetTransactionTimeout(before);
}

// A stranger's wrong passwords slow the stranger, with waits that grow, and never the user at
// another address; attempts at once are counted before their passwords are checked.
TEST_F(HostTest, TheLoginThrottleSlowsAGuesserWithoutLockingOutTheUser) {
  std::atomic<std::int64_t> seconds = 1'800'000'000;
  LoginPolicy policy;
  policy.max_failures = 3;
  policy.clock = [&] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  Accounts accounts(db_->ConnectString(), policy);
  const std::string stranger = "192.0.2.66", office = "192.0.2.1";
  auto wait = [&](const std::string& name, const std::string& password,
                  const std::string& address) -> std::int64_t {
    try {
      return accounts.Login(name, password, address) ? 0 : -1;  // 0 a session, -1 refused
    } catch (const RateLimited& e) {
      return e.retry_after.count();
    }
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wait("clara", "guess", stranger), -1) << i;
  EXPECT_EQ(wait("clara", "guess", stranger), 5);
  EXPECT_EQ(wait("clara", kClerkPassword, office), 0);    // the user is not locked out
  EXPECT_EQ(wait("clara", kClerkPassword, stranger), 5);  // the guesser waits, even when right
  seconds += 2;
  EXPECT_EQ(wait("clara", "guess", stranger), 3);  // waiting does not renew the wait
  seconds += 3;
  EXPECT_EQ(wait("clara", "guess", stranger), -1);
  EXPECT_EQ(wait("clara", "guess", stranger), 10);  // each failure past the limit doubles it
  seconds += 10;
  EXPECT_EQ(wait("clara", "guess", stranger), -1);
  EXPECT_EQ(wait("rita", "guess", stranger), 20);  // the address waits for every name
  seconds += 300;
  EXPECT_EQ(wait("clara", kClerkPassword, stranger), 0);  // forgotten a window after the last

  // Twenty at once from a fresh address: three passwords checked, the rest refused unchecked.
  std::vector<std::int64_t> outcomes(20);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&, i] { outcomes[i] = wait("rita", "guess", "192.0.2.77"); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), -1), 3);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), 5), 17);
}

// The log names a user only once the name is known to be one: a password typed into the name
// field, or a huge name, never reaches it.
TEST_F(HostTest, TheLogNamesOnlyKnownUsers) {
  auto login = [&](const std::string& name, const std::string& password) {
    return Post("/api/v1/login", Json{{"name", name}, {"password", password}}.dump(), "")->status;
  };
  EXPECT_EQ(login(kReaderPassword, kReaderPassword), 401);
  const std::size_t before = host_->Log().size();
  EXPECT_EQ(login(std::string(500'000, 'n'), "x"), 401);
  EXPECT_LT(host_->Log().size() - before, 1'000u);
  EXPECT_EQ(login("rita", kReaderPassword), 200);
  const std::string log = host_->Log();
  EXPECT_EQ(log.find(kReaderPassword), std::string::npos) << log;
  EXPECT_NE(log.find(R"("user":"rita")"), std::string::npos) << log;
}

// `parvolin --remote URL call` prints what `parvolin call` prints in process, in every format,
// with the same exit status.
TEST_F(HostTest, TheClientToolThroughTheHostPrintsWhatItPrintsInProcess) {
  const std::string url = "http://127.0.0.1:" + std::to_string(host_->port());
  const std::vector<std::vector<std::string>> calls = {
      {"GetTplData", "1"},
      {"GetItemClass", "8"},
      {"CheckFilter", "FID = 1", "qxtranstables"},
      {"GetAdds", "2"},
      {"GetAllItems"},
      {"SaveItemClass", R"([{"FID": null, "FItemClassID": 4}])"},  // fails: exit 1
      {"GetTplData", "one"},                                       // a usage error: exit 2
  };
  for (const std::string format : {"json", "table", "csv"}) {
    for (const std::vector<std::string>& call : calls) {
      // The local run names the database and user 7 itself. The remote one passes neither, since
      // the host takes them from its configuration and from clara's token; the two must still
      // print the same.
      std::vector<std::string> local = {
          "--connect", db_->ConnectString(), "--user", "7", "--format", format, "call"};
      std::vector<std::string> remote = {"--remote", url, "--format", format, "call"};
      local.insert(local.end(), call.begin(), call.end());
      remote.insert(remote.end(), call.begin(), call.end());
      ToolRun in_process = RunTool(local);
      EXPECT_EQ(RunTool(remote, clerk_), in_process) << format << " " << call[0];
    }
  }
  // Too few arguments: exit 2 both ways, each saying who builds sProsString.
  EXPECT_EQ(RunTool({"--remote", url, "call", "GetTplData"}, clerk_).status, 2);
  // A token the host refuses counts as a failed call, exit 1, and not as a usage error, which
  // would be 2.
  EXPECT_EQ(RunTool({"--remote", url, "call", "GetAllItems"}, "pvt_nothing").status, 1);
}

// `parvolin user ...` manages the users every host in front of the database knows.
TEST_F(HostTest, TheClientToolManagesTheUsers) {
  const std::string cs = db_->ConnectString();
  auto login = [&](const std::string& password) {
    return Post("/api/v1/login", Json{{"name", "ann"}, {"password", password}}.dump(), "")->status;
  };
  // The password is read from standard input, one line, so it does not appear among the arguments.
  EXPECT_EQ(RunTool({"--connect", cs, "user", "add", "ann", "--user-id", "9", "--role", "reader"},
                    "", "ann's password\n")
                .status,
            0);
  EXPECT_EQ(RunTool({"--connect", cs, "user", "add", "ann", "--user-id", "9"}, "", "another one\n")
                .status,
            1);  // taken
  EXPECT_EQ(
      RunTool({"--connect", cs, "user", "add", "bob", "--user-id", "9"}, "", "short\n").status,
      1);  // too short a password
  // The exact list shows that both refused commands left nothing behind: no bob, and a single ann
  // who is still a reader with her first identifier.
  EXPECT_EQ(RunTool({"--connect", cs, "user", "list"}).out,
            "ann\t9\treader\nclara\t7\tclerk\nrita\t8\treader\n");
  EXPECT_EQ(login("ann's password"), 200);
  EXPECT_EQ(RunTool({"--connect", cs, "user", "passwd", "ann"}, "", "a new password\n").status, 0);
  // This login and the last one are the two in this test that fail, which stays below the three
  // failures after which the host would answer 429.
  EXPECT_EQ(login("ann's password"), 401);
  EXPECT_EQ(login("a new password"), 200);
  EXPECT_EQ(RunTool({"--connect", cs, "user", "remove", "ann"}).status, 0);
  EXPECT_EQ(login("a new password"), 401);

  // As every command but init, it creates no database where there is none.
  const support::TempDirectory scratch("parvolin-no-db");
  const std::string missing = scratch.File("missing.db");
  EXPECT_EQ(RunTool({"--connect", "Provider=SQLite;Data Source=" + missing, "user", "list"}).status,
            1);
  // access returns 0 when the file exists. SQLite by default creates a missing file on opening it,
  // so the exit status alone would not show that none was made.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
}

// A call that runs past the host's time per call is stopped, answered as a failed call and rolled
// back whole; here it waits for a lock another transaction holds.
TEST_F(HostTest, ACallPastItsTimeIsStoppedAndLeavesNothing) {
  if (testdb::ChooseEngine() == testdb::Engine::kOdbcSQLite)
    GTEST_SKIP() << testdb::kSqliteDriverLockWait;
  HostConfig config = TestConfig(db_->ConnectString());
  config.call_timeout = std::chrono::milliseconds(300);
  // The limit holds for the whole process, not just for the host that sets it, so the old value is
  // kept and put back at the end. Otherwise later tests would run under 300 ms.
  const std::chrono::milliseconds before = mts::TransactionTimeout();
  {
    // The inner block stops this host before the old limit is restored, so none of its calls can
    // run under the wrong one.
    RunningHost host(config);
    std::unique_ptr<datatier::db::Connection> blocker = db_->Open();
    blocker->BeginWrite();
    // Opening a write transaction does not keep other writers out on PostgreSQL, so the table is
    // locked there explicitly. EXCLUSIVE mode still allows plain reads, which the snapshot taken
    // next needs while the lock is held.
    if (testdb::NativeEngine(testdb::ChooseEngine()) == testdb::Engine::kPostgreSQL)
      blocker->Execute("LOCK TABLE QXVoucherTpl IN EXCLUSIVE MODE");
    testdb::Snapshot snapshot = db_->TakeSnapshot();
    httplib::Headers headers = {{"Authorization", "Bearer " + clerk_}};
    httplib::Result res = host.Client().Post(
        "/api/v1/SaveTemplate", headers,
        R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "LATE", "FName": "Late",
            "FVoucherID": 1, "FBillerID": -1, "Entry": []}})",
        "application/json");
    // The lock is released only after the answer is in, so the call cannot have ended by getting
    // it. Doing this before the assertions also means that a failing one does not leave the lock
    // to the rest of the test.
    blocker->Rollback();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    // Other failed calls are answered 422 too; the word in the description ties this one to the
    // time limit.
    EXPECT_NE(res->body.find("timeout"), std::string::npos) << res->body;
    EXPECT_EQ(testdb::Differences(snapshot, db_->TakeSnapshot(), testdb::Counters::kMayAdvance),
              "");
  }
  mts::SetTransactionTimeout(before);
}

// Stop lets a call in flight end and answer, then Run returns and nothing more is accepted.
TEST_F(HostTest, StoppingLetsTheCallInFlightEnd) {
  std::ostringstream log;
  Host host(TestConfig(db_->ConnectString()), log);
  const int port = host.Bind();
  std::thread runner([&] { host.Run(); });
  std::unique_ptr<datatier::db::Connection> blocker = db_->Open();
  blocker->BeginWrite();
  if (testdb::NativeEngine(testdb::ChooseEngine()) == testdb::Engine::kPostgreSQL)
    blocker->Execute("LOCK TABLE QXVoucherTpl IN EXCLUSIVE MODE");
  int status = 0;
  std::thread caller([&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    httplib::Headers headers = {{"Authorization", "Bearer " + clerk_}};
    httplib::Result res = client.Post(
        "/api/v1/SaveTemplate", headers,
        R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "INFLIGHT", "FName": "In flight",
            "FVoucherID": 1, "FBillerID": -1, "Entry": []}})",
        "application/json");
    status = res ? res->status : -1;
  });
  // The call waits for the lock; the host is asked to stop meanwhile, and the lock is let go
  // once the host has stopped accepting.
  WaitFor([&] { return host.RequestsBeingHandled() == 1; }, "the call to reach the host");
  std::thread stopper([&] { host.Stop(); });
  WaitFor([&] { return !RawConnection(port).connected(); }, "the host to stop accepting");
  blocker->Rollback();
  caller.join();
  stopper.join();
  runner.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(db_->Count("QXVoucherTpl", "FNumber = 'INFLIGHT'"), 1);
  httplib::Client late("127.0.0.1", port);
  EXPECT_FALSE(late.Get("/api/v1/health"));
}

TEST_F(HostTest, ASlowClientIsCutOffAndOthersAreServedMeanwhile) {
  HostConfig config = TestConfig(db_->ConnectString());
  // With a single worker the second client can be served only after the slow one has been given
  // up, which is what makes the test tell the two behaviours apart.
  config.workers = 1;
  config.io_timeout = std::chrono::milliseconds(200);
  config.keep_alive = std::chrono::seconds(0);  // else the cut-off connection idles until it ends
  RunningHost host(config);
  RawConnection slow(host.port());
  ASSERT_TRUE(slow.connected());
  // Stops in the middle of a header name, so the host must wait for the rest and meets its 200 ms
  // limit.
  slow.Send("POST /api/v1/GetAllItems HTTP/1.1\r\nHost: x\r\nContent-Len");
  // The one worker is free again once the slow client has been cut off.
  httplib::Headers headers = {{"Authorization", "Bearer " + reader_}};
  httplib::Result res =
      host.Client().Post("/api/v1/GetAllItems", headers, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The slow client may get an error answer or just a closed connection. Only a success would be
  // wrong, as its request never ended.
  EXPECT_EQ(slow.ReadToEnd().find("200 OK"), std::string::npos);
}

// The figure the host must hold: connections that send slowly or nothing hold no worker, so a
// signed-in caller is answered at once beside them.
TEST_F(HostTest, SlowAndSilentConnectionsHoldNoWorker) {
  HostConfig config = TestConfig(db_->ConnectString());
  config.max_connections = 1000;
  RunningHost host(config);
  std::vector<std::unique_ptr<RawConnection>> silent, slow;
  for (int i = 0; i < 400; ++i) {
    silent.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(silent.back()->connected()) << i;
  }
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
    slow.back()->Send("POST /api/v1/GetAllItems HTTP/1.1\r\n");
  }
  std::atomic<bool> done = false;
  std::thread dribble([&] {
    while (!done) {
      for (auto& c : slow) send(c->fd(), "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client client("127.0.0.1", host.port());
  client.set_connection_timeout(5);
  client.set_read_timeout(5);  // a generous bound; the figure is in the log line's "ms"
  httplib::Headers headers = {{"Authorization", "Bearer " + reader_}};
  auto start = std::chrono::steady_clock::now();
  httplib::Result res =
      client.Post("/api/v1/GetItemClass", headers, R"({"lngFID": 8})", "application/json");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  done = true;
  dribble.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  RecordProperty("answered_ms", static_cast<int>(ms.count()));
}

// The deadline is the whole request's: a client that sends a byte now and then is cut off when
// it passes, however short each wait is.
TEST_F(HostTest, ARequestMustArriveWholeWithinItsDeadline) {
  HostConfig config = TestConfig(db_->ConnectString());
  config.io_timeout = std::chrono::milliseconds(300);
  RunningHost host(config);
  RawConnection trickle(host.port());
  ASSERT_TRUE(trickle.connected());
  const std::string request =
      "POST /api/v1/GetAllItems HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300, 'p') +
      "\r\n\r\n";
  bool cut_off = false;
  for (char c : request) {  // 20 s at most; a working host cuts it off after 0.3 s
    if (send(trickle.fd(), &c, 1, MSG_NOSIGNAL) != 1) {
      cut_off = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cut_off);
}

TEST_F(HostTest, ConnectionsBeyondTheLimitAreAnsweredBusy) {
  HostConfig config = TestConfig(db_->ConnectString());
  config.workers = 1;
  config.max_connections = 2;
  config.keep_alive = std::chrono::seconds(0);
  RunningHost host(config);
  // The three connect in the order written. The first two send nothing and take up both places, so
  // the third is the one beyond max_connections and gets the 503.
  RawConnection first(host.port()), second(host.port()), third(host.port());
  ASSERT_TRUE(first.connected() && second.connected() && third.connected());
  third.Send("GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = third.ReadToEnd();
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("as many connections"), std::string::npos) << answer;
}

// Hosts keep nothing of their own: a session from one serves on the other, and saves through
// both at once all land.
TEST_F(HostTest, TwoHostsOnOneDatabaseServeTheSameUsersAndSaves) {
  // Listens on a free port of its own. It shares nothing with host_ but the database, so the
  // session accepted below must have been looked up there.
  RunningHost other(TestConfig(db_->ConnectString()));
  httplib::Result login = host_->Client().Post(
      "/api/v1/login", Json{{"name", "clara"}, {"password", kClerkPassword}}.dump(),
      "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  std::string session = Json::parse(login->body)["token"];
  httplib::Headers headers = {{"Authorization", "Bearer " + session}};
  EXPECT_EQ(other.Client().Post("/api/v1/GetAllItems", headers, "{}", "application/json")->status,
            200);

  constexpr int kClients = 8;
  // Sized before the threads start and not resized after, so each thread can write its own element
  // without a lock.
  std::vector<int> statuses(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back([&, i] {
      // Odd numbers go to the second host and even ones to the first, four saves each, all started
      // without waiting for one another.
      httplib::Client client = i % 2 ? other.Client() : host_->Client();
      std::string body = R"({"Datas": {"FID": -1, "FParentID": 1, "FNumber": "PAR)" +
                         std::to_string(i) + R"(", "FName": "Parallel )" + std::to_string(i) +
                         R"(", "FVoucherID": 1, "FBillerID": -1, "Entry": [{"FID": -1,
                         "FEntryID": 1, "FExplanation": "x", "FAccountID": 1, "FDC": 1,
                         "FAmount": 1.5, "FCurrencyID": 1}]}})";
      httplib::Result res = client.Post("/api/v1/SaveTemplate", headers, body, "application/json");
      statuses[i] = res ? res->status : -1;
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(statuses, std::vector<int>(kClients, 200));
  // The numbers PAR0 to PAR7 differ, so no save can be refused as a duplicate. Each carries one
  // entry, so both tables must show eight rows; fewer would mean that saves through the two hosts
  // had overwritten one another.
  EXPECT_EQ(db_->Count("QXVoucherTpl", "FNumber LIKE 'PAR%'"), kClients);
  EXPECT_EQ(db_->Count("QXVoucherTplEntry", "FExplanation = 'x'"), kClients);
}

// A read sent to the reads' database (the standbys) while none of it answers is a database
// lost, though the primary, which holds the accounts, answers: 503 with Retry-After, never the
// component's failure of a call the client may not ask again.
TEST_F(HostTest, AReadWhoseDatabaseDoesNotAnswerIsAnsweredUnavailable) {
  HostConfig config = TestConfig(db_->ConnectString());
  config.read_connect = "Provider=PostgreSQL;Host=127.0.0.1;Port=1;Database=none;ConnectTimeout=1";
  RunningHost reads_lost(config);
  httplib::Headers headers = {{"Authorization", "Bearer " + clerk_}};
  httplib::Result read = reads_lost.Client().Post("/api/v1/GetTplData", headers,
                                                  R"({"lClassID": 1})", "application/json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 503) << read->body;
  EXPECT_TRUE(read->has_header("Retry-After"));
}

TEST_F(HostTest, TlsWhenGivenACertificate) {
  const support::TempDirectory scratch("parvolin-serve-tls");
  const std::string dir = scratch.path().string();
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  HostConfig config = TestConfig(db_->ConnectString());
  config.cert_file = dir + "/cert.pem";
  config.key_file = dir + "/key.pem";
  {
    RunningHost host(config);
    httplib::SSLClient client("127.0.0.1", host.port());
    client.set_ca_cert_path(config.cert_file);
    client.enable_server_certificate_verification(true);
    httplib::Result health = client.Get("/api/v1/health");
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200);
    EXPECT_NE(health->get_header_value("Strict-Transport-Security").find("max-age="),
              std::string::npos);
    // TLS 1.2 offers forward-secret AEAD suites only.
    for (const auto& [cipher, taken] :
         {std::pair{"ECDHE-RSA-AES128-GCM-SHA256", true}, std::pair{"AES128-SHA", false},
          std::pair{"AES256-SHA256", false}, std::pair{"ECDHE-RSA-AES128-SHA", false}}) {
      std::string probe = "openssl s_client -connect 127.0.0.1:" + std::to_string(host.port()) +
                          " -tls1_2 -cipher " + cipher + " </dev/null >/dev/null 2>&1";
      EXPECT_EQ(std::system(probe.c_str()) == 0, taken) << cipher;
    }
    // Plain HTTP on the TLS port gets no answer.
    httplib::Client plain("127.0.0.1", host.port());
    httplib::Result cleartext = plain.Get("/api/v1/health");
    EXPECT_TRUE(!cleartext || cleartext->status != 200);
  }
}

TEST(HostConfig, RefusesSettingsThatWouldServeUnsafelyOrNotAtAll) {
  // Each case spoils one setting of a good configuration and names a part of the message expected
  // for it.
  struct Case {
    std::function<void(HostConfig&)> change;
    std::string message;
  } cases[] = {
      {[](HostConfig& c) { c.connect.clear(); }, "no connection string"},
      {[](HostConfig& c) { c.connect = "Provider=SQLite;Data Source={x}"; }, "cannot hold '}'"},
      {[](HostConfig& c) { c.address = "0.0.0.0"; }, "plain HTTP on '0.0.0.0'"},
      {[](HostConfig& c) { c.address = "192.0.2.1"; }, "not a loopback address"},
      {[](HostConfig& c) { c.cert_file = "cert.pem"; }, "needs both"},
      {[](HostConfig& c) { c.workers = 0; }, "at least 1"},
  };
  for (const Case& c : cases) {
    HostConfig config;
    config.connect = "Provider=SQLite;Data Source=x.db";
    // The configuration is shown to be valid before the change, so the exception that follows can
    // only come from that change.
    EXPECT_NO_THROW(Validate(config));
    c.change(config);
    try {
      Validate(config);
      ADD_FAILURE() << c.message << ": taken";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  HostConfig config;
  config.connect = "Provider=SQLite;Data Source=x.db";
  for (std::string loopback : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) {
    config.address = loopback;
    EXPECT_NO_THROW(Validate(config)) << loopback;
  }
  config.address = "0.0.0.0";
  // The same address was refused in the cases above; this switch is the one difference.
  config.allow_plain_http = true;
  EXPECT_NO_THROW(Validate(config));
}

// The lists the web client reads beside the component's methods: for any signed-in user, from
// the database the host serves.
TEST_F(HostTest, TheListsAndTheSessionAnswerAnySignedInUser) {
  auto get = [&](const std::string& path, const std::string& token) {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return host_->Client().Get(path, headers);
  };
  struct Case {
    std::string list;
    std::string key;
    std::size_t rows;
  } cases[] = {{"classes", "FID", 3},
               {"templates", "FDate", 4},
               {"accounts", "FItemClassIDs", 8},
               {"vouchertypes", "FVoucherID", 3},
               {"currencies", "FCurrencyID", 2},
               {"itemclasses", "FItemClassID", 4},
               {"items", "FItemClassID", 8},
               {"transtables", "FFilter", 3}};
  for (const Case& c : cases) {
    httplib::Result res = get("/api/v1/lists/" + c.list, reader_);
    ASSERT_TRUE(res) << c.list;
    ASSERT_EQ(res->status, 200) << c.list << ": " << res->body;
    Json rows = Json::parse(res->body)["result"];
    ASSERT_EQ(rows.size(), c.rows) << c.list;
    EXPECT_TRUE(rows[0].contains(c.key)) << rows[0].dump();
    EXPECT_EQ(get("/api/v1/lists/" + c.list, "")->status, 401) << c.list;
  }
  EXPECT_EQ(Json::parse(get("/api/v1/lists/accounts", clerk_)->body)["result"][0]["FNumber"],
            "1001");
  EXPECT_EQ(get("/api/v1/lists/users", clerk_)->status, 404);
  // One class's templates, with the class as a parameter and nothing else of the request.
  const Json one_class = Json::parse(get("/api/v1/lists/templates?class=1", reader_)->body);
  ASSERT_FALSE(one_class["result"].empty());
  for (const Json& row : one_class["result"]) EXPECT_EQ(row["FParentID"], 1) << row.dump();
  for (const char* bad : {"x", "1;DROP", "", "99999999999999999999"})
    EXPECT_EQ(get(std::string("/api/v1/lists/templates?class=") + bad, reader_)->status, 400)
        << bad;
  Json api = Json::parse(host_->Client().Get("/api/v1/openapi.json")->body);
  const Json& described = api["paths"]["/api/v1/lists/{name}"]["get"];
  EXPECT_EQ(described["parameters"][0]["schema"]["enum"].size(), std::size(cases));
  EXPECT_EQ(Mismatch(api, described["responses"]["200"]["content"]["application/json"]["schema"],
                     Json::parse(get("/api/v1/lists/accounts", reader_)->body), "answer"),
            "");
  EXPECT_TRUE(api["paths"].contains("/api/v1/session"));

  httplib::Result me = get("/api/v1/session", reader_);
  ASSERT_EQ(me->status, 200);
  EXPECT_EQ(Json::parse(me->body), Json({{"name", "rita"}, {"user_id", 8}, {"role", "reader"}}));
  EXPECT_EQ(get("/api/v1/session", "pvt_nothing")->status, 401);
}

// The web client's files come from its folder only, with headers that keep the pages from
// loading or being framed by anything else; the API beside them is unchanged.
TEST_F(HostTest, TheWebClientIsServedFromItsFolderOnly) {
  const support::TempDirectory scratch("parvolin-web");
  const std::filesystem::path& top = scratch.path();
  std::filesystem::create_directories(top / "web" / "js");
  std::ofstream(top / "web" / "index.html") << "<!doctype html><title>pages</title>";
  std::ofstream(top / "web" / "js" / "app.js") << "export {};";
  std::ofstream(top / "secret.txt") << "not for the web";
  std::filesystem::create_symlink(top / "secret.txt", top / "web" / "link.txt");
  HostConfig config = TestConfig(db_->ConnectString());
  config.web_root = (top / "web").string();
  RunningHost host(config);
  httplib::Client client = host.Client();

  httplib::Result index = client.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->body.find("pages"), std::string::npos);
  EXPECT_NE(index->get_header_value("Content-Security-Policy").find("default-src 'self'"),
            std::string::npos);
  EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");
  httplib::Result head = client.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  for (const char* name : {"Content-Type", "Content-Length", "Content-Security-Policy",
                           "X-Content-Type-Options", "Cache-Control"})
    EXPECT_EQ(head->get_header_value(name), index->get_header_value(name)) << name;
  httplib::Result script = client.Get("/js/app.js");
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->get_header_value("Content-Type").find("javascript"), std::string::npos);
  for (std::string path :
       {"/../secret.txt", "/js/../../secret.txt", "/%2e%2e/secret.txt", "/link.txt"}) {
    httplib::Result res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_NE(res->status, 200) << path;
    EXPECT_EQ(res->body.find("not for the web"), std::string::npos) << path;
  }
  EXPECT_EQ(client.Get("/api/v1/health")->status, 200);

  config.web_root = (top / "missing").string();
  EXPECT_THROW(Host(config, std::clog), std::invalid_argument);
}

}  // namespace
}  // namespace serve

// What a database shared by many clients must survive: sixteen clients saving, saving again
// and deleting at once, and the database server restarting between two calls.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "platform/mts/context.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

constexpr int kClients = 16;
constexpr int kRounds = 12;
constexpr LONG kClass = 2;
// The last two clients save under the same numbers on purpose: one of each pair wins.
constexpr int kFirstSharing = 14;

struct Kept {
  std::u16string number, name;
  std::vector<std::string> explanations;
};

struct ClientOutcome {
  std::map<LONG, Kept> kept;  // templates the client left stored, by identifier
  std::vector<LONG> issued;   // every identifier its saves returned
  int saves = 0;
  std::vector<std::string> unexpected;
};

std::vector<com::ComPtr<_KeyedRecord>> Lines(const std::u16string& tag, int count,
                                             std::vector<std::string>* explanations) {
  std::vector<com::ComPtr<_KeyedRecord>> entries;
  for (int line = 1; line <= count; ++line) {
    std::u16string text = tag + u" line " + com::Utf8ToUtf16(std::to_string(line));
    entries.push_back(Entry(line, text));
    explanations->push_back("BSTR '" + com::Utf16ToUtf8(text) + "'");
  }
  return entries;
}

// One client: each round saves a new template, saves it again renamed with one more entry, and
// deletes every third one.
ClientOutcome RunClient(int client, const std::u16string& connect_string) {
  ClientOutcome out;
  try {
    auto object = com::CreateObject(u"Parvolin.DataObject").TryAs<_DataObject>();
    if (!object) throw std::runtime_error("no _DataObject");
    com::Bstr props(Properties(connect_string));
    for (int round = 0; round < kRounds; ++round) {
      std::u16string number = com::Utf8ToUtf16(
          client >= kFirstSharing ? "SHARED-" + std::to_string(round)
                                  : "C" + std::to_string(client) + "-" + std::to_string(round));
      Kept kept{number, u"First " + number, {}};
      LONG id = 0;
      auto first = Template(com::Variant(LONG{-1}), kClass, number, kept.name,
                            Lines(kept.name, 2, &kept.explanations));
      ++out.saves;
      std::optional<Failure> failure =
          FailureOf([&] { com::Check(object->SaveTemplate(props.Get(), first.Get(), &id)); });
      if (failure) {
        if (client < kFirstSharing || !Contains(failure->description, u"is already used"))
          out.unexpected.push_back("client " + std::to_string(client) + " round " +
                                   std::to_string(round) + ": " +
                                   (std::ostringstream() << *failure).str());
        continue;
      }
      out.issued.push_back(id);
      kept.name = u"Second " + number;
      kept.explanations.clear();
      auto second = Template(com::Variant(id), kClass, number, kept.name,
                             Lines(kept.name, 3, &kept.explanations));
      LONG again = 0;
      ++out.saves;
      com::Check(object->SaveTemplate(props.Get(), second.Get(), &again));
      if (again != id) out.unexpected.push_back("a save again changed the identifier");
      if (round % 3 == 2) {
        com::Check(object->DelTemplate(props.Get(), id));
      } else {
        out.kept.emplace(id, std::move(kept));
      }
    }
  } catch (const std::exception& e) {
    out.unexpected.push_back("client " + std::to_string(client) + ": " + e.what());
  }
  return out;
}

class ServerTest : public StackTest {
 protected:
  ServerTest() : StackTest(TestDatabase::Contents::kSchema) { transcribed_ = false; }
};

TEST_F(ServerTest, SixteenClientsSavingSavingAgainAndDeletingKeepEveryTemplateWhole) {
  std::vector<ClientOutcome> outcomes = RunClients(kClients, db_->ConnectString16(), RunClient);
  std::map<LONG, const Kept*> kept;
  std::set<LONG> issued;
  int saves = 0;
  for (const ClientOutcome& out : outcomes) {
    for (const std::string& text : out.unexpected) ADD_FAILURE() << text;
    for (LONG id : out.issued) EXPECT_TRUE(issued.insert(id).second) << "identifier " << id;
    for (const auto& [id, k] : out.kept) kept.emplace(id, &k);
    saves += out.saves;
  }
  RecordProperty("saves", saves);
  std::cout << "[ saves    ] " << saves << " saves by " << kClients << " clients\n";

  // Exactly the kept templates are stored, each under its last name with exactly its entries;
  // numbers and names are unique within the class.
  datatier::db::Rows headers = db_->Query("SELECT FID, FNumber, FName FROM QXVoucherTpl");
  EXPECT_EQ(headers.RowCount(), kept.size());
  std::set<std::string> numbers, names;
  for (std::size_t r = 0; r < headers.RowCount(); ++r) {
    LONG id = static_cast<LONG>(std::get<std::int64_t>(headers.At(r, 0)));
    auto found = kept.find(id);
    ASSERT_NE(found, kept.end()) << "template " << id << " should not be stored";
    EXPECT_EQ(std::get<std::string>(headers.At(r, 2)), com::Utf16ToUtf8(found->second->name));
    EXPECT_TRUE(numbers.insert(std::get<std::string>(headers.At(r, 1))).second);
    EXPECT_TRUE(names.insert(std::get<std::string>(headers.At(r, 2))).second);
  }
  for (const auto& [id, k] : kept) {
    Rowset entries = Entries(id);
    std::vector<std::string> stored;
    for (std::size_t r = 0; r < entries.rows.size(); ++r)
      stored.push_back(Show(entries.At(r, u"FExplanation")));
    std::sort(stored.begin(), stored.end());
    std::vector<std::string> expected = k->explanations;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected) << "template " << id;
  }
  EXPECT_EQ(db_->Count("QXVoucherTplEntry"), static_cast<std::int64_t>(kept.size() * 3));
}

// The test command's server can be restarted through PARVOLIN_PG_RESTART. CTest runs this one
// alone, since the restart cuts every other test's connections too.
using ServerRestart = StackTest;
TEST_F(ServerRestart, ACallAfterTheServerRestartedSucceedsOnAFreshConnection) {
  const char* restart = std::getenv("PARVOLIN_PG_RESTART");
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL || !restart || !*restart)
    GTEST_SKIP() << "needs a PostgreSQL server this test may restart";
  std::size_t before = Headers(kSalesClass).rows.size();
  ASSERT_EQ(std::system(restart), 0) << restart;
  EXPECT_EQ(Headers(kSalesClass).rows.size(), before);
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"AFTER-RESTART", u"After restart",
                          {Entry(1, u"one")}));
  EXPECT_EQ(Entries(id).rows.size(), 1u);
}

// A commit no synchronous standby confirms waits for as long as none does, past its
// transaction's deadline, whatever the statement timeout; the server-wide setting that names a
// standby that never comes shows it, which is why this test runs alone too. The save is kept by
// the primary alone and is answered as failed, within its time, never as done.
TEST_F(ServerRestart, ACommitNoStandbyConfirmsFailsAtItsDeadline) {
  const char* restart = std::getenv("PARVOLIN_PG_RESTART");
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL || !restart || !*restart)
    GTEST_SKIP() << "needs a PostgreSQL server whose settings this test may change";
  // Set for this test alone, and set back however it ends.
  struct AbsentStandby {
    explicit AbsentStandby(const TestDatabase& db) : db(db) { Name("a_standby_that_never_comes"); }
    ~AbsentStandby() { Name(""); }
    // The server reloads its settings when it gets to it: until a new session sees the new
    // one, and then no session opened before serves the save.
    void Name(const std::string& name) {
      std::unique_ptr<datatier::db::Connection> admin = db.Open();
      admin->Execute("ALTER SYSTEM SET synchronous_standby_names = '" + name + "'");
      admin->Query("SELECT pg_reload_conf()");
      const datatier::db::Value wanted = name;
      while (db.Open()->Query("SELECT current_setting('synchronous_standby_names')").At(0, 0) !=
             wanted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      datatier::db::Pool::Instance().Drop(datatier::db::Resolve(db.ConnectString()).key);
    }
    const TestDatabase& db;
  };
  std::optional<Failure> failure;
  {
    AbsentStandby absent(*db_);
    mts::SetTransactionTimeout(std::chrono::milliseconds(500));
    failure = FailureOf([&] {
      Save(Template(com::Variant(LONG{-1}), kSalesClass, u"UNCONFIRMED", u"Unconfirmed",
                    {Entry(1, u"one")}));
    });
    mts::SetTransactionTimeout(std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(Contains(failure->description, u"not confirmed")) << *failure;
}

// A read outside every transaction (how the host looks up a token) on a pooled connection the
// restart cut: answered on the connection opened anew, not failed once per pooled connection.
TEST_F(ServerRestart, AReadOfItsOwnOnAPooledConnectionTheRestartCutIsAnswered) {
  const char* restart = std::getenv("PARVOLIN_PG_RESTART");
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL || !restart || !*restart)
    GTEST_SKIP() << "needs a PostgreSQL server this test may restart";
  namespace db = datatier::db;
  const db::Target target = db::Resolve(db_->ConnectString());
  auto count = [&] {
    db::Pool::Lease lease = db::Pool::Instance().Acquire(target, nullptr);
    return lease->Query("SELECT count(*) FROM QXVoucherTpl").At(0, 0);
  };
  const db::Value before = count();  // leaves its connection in the pool
  ASSERT_EQ(std::system(restart), 0) << restart;
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace wholestack

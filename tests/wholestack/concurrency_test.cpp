// Many clients saving into one database at once, each thread in its own apartment with its own
// DataObject, as separate client programs would.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "datatier/db/pool.h"
#include "records/records.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

constexpr int kThreads = 8;
constexpr int kSavesPerThread = 200;
// The last two threads save the same numbers and names on purpose: of each pair, exactly one
// save may win, and the other must fail as a clash and leave nothing behind.
constexpr int kFirstClashingThread = 6;
constexpr LONG kClass = 1;

struct Saved {
  LONG id;
  std::u16string number;
  std::vector<std::string> explanations;
};

struct ThreadOutcome {
  std::vector<Saved> saved;
  std::map<int, bool> won;  // save index -> whether it succeeded, for the clashing threads
  std::vector<std::string> unexpected;
};

bool Clashing(int thread) {
  return thread >= kFirstClashingThread;
}

std::u16string Number(int thread, int k) {
  std::string text = Clashing(thread) ? "SHARED-" + std::to_string(k)
                                      : "T" + std::to_string(thread) + "-" + std::to_string(k);
  return com::Utf8ToUtf16(text);
}

// One client, in the apartment RunClients gives it: its own DataObject, saves through the
// function table.
ThreadOutcome RunClient(int thread, const std::u16string& connect_string) {
  ThreadOutcome outcome;
  try {
    auto object = com::CreateObject(u"Parvolin.DataObject").TryAs<_DataObject>();
    if (!object) throw std::runtime_error("no _DataObject");
    com::Bstr props(Properties(connect_string));
    for (int k = 0; k < kSavesPerThread; ++k) {
      Saved saved{0, Number(thread, k), {}};
      std::vector<com::ComPtr<_KeyedRecord>> entries;
      for (int line = 1; line <= 1 + k % 3; ++line) {
        std::string explanation = "t" + std::to_string(thread) + " k" + std::to_string(k) +
                                  " line " + std::to_string(line);
        entries.push_back(Entry(line, com::Utf8ToUtf16(explanation)));
        saved.explanations.push_back("BSTR '" + explanation + "'");
      }
      auto datas =
          Template(com::Variant(LONG{-1}), kClass, saved.number, u"Name " + saved.number, entries);
      HRESULT hr = object->SaveTemplate(props.Get(), datas.Get(), &saved.id);
      std::optional<Failure> failure = FailureOf([&] { com::Check(hr); });
      if (Clashing(thread)) outcome.won[k] = !failure;
      if (!failure) {
        outcome.saved.push_back(std::move(saved));
        continue;
      }
      if (!Clashing(thread) || failure->hr != kComponentError ||
          !Contains(failure->description, u"is already used in class 1")) {
        std::ostringstream text;
        text << "thread " << thread << " save " << k << ": " << *failure;
        outcome.unexpected.push_back(text.str());
      }
    }
  } catch (const std::exception& e) {
    outcome.unexpected.push_back("thread " + std::to_string(thread) + ": " + e.what());
  }
  return outcome;
}

class ConcurrencyTest : public StackTest {
 protected:
  ConcurrencyTest() : StackTest(TestDatabase::Contents::kSchema) { transcribed_ = false; }
};

TEST_F(ConcurrencyTest, EightClientsSavingTwoHundredTemplatesEachKeepEveryTemplateWhole) {
  std::vector<ThreadOutcome> outcomes = RunClients(kThreads, db_->ConnectString16(), RunClient);

  std::map<LONG, const Saved*> by_id;
  std::size_t entries = 0;
  for (const ThreadOutcome& outcome : outcomes) {
    for (const std::string& text : outcome.unexpected) ADD_FAILURE() << text;
    for (const Saved& saved : outcome.saved) {
      EXPECT_TRUE(by_id.emplace(saved.id, &saved).second) << "identifier " << saved.id << " twice";
      entries += saved.explanations.size();
    }
  }
  for (int k = 0; k < kSavesPerThread; ++k) {
    int winners = 0;
    for (int t = kFirstClashingThread; t < kThreads; ++t) winners += outcomes[t].won[k];
    EXPECT_EQ(winners, 1) << "SHARED-" << k;
  }
  const std::size_t expected_saves =
      kFirstClashingThread * kSavesPerThread + kSavesPerThread;  // one winner per shared number
  EXPECT_EQ(by_id.size(), expected_saves);

  // The database holds exactly the saved templates, each with all its entries.
  datatier::db::Rows headers = db_->Query("SELECT FID, FNumber FROM QXVoucherTpl");
  EXPECT_EQ(headers.RowCount(), by_id.size());
  for (std::size_t r = 0; r < headers.RowCount(); ++r) {
    LONG id = static_cast<LONG>(std::get<std::int64_t>(headers.At(r, 0)));
    auto found = by_id.find(id);
    ASSERT_NE(found, by_id.end()) << "header " << id << " no save returned";
    EXPECT_EQ(std::get<std::string>(headers.At(r, 1)), com::Utf16ToUtf8(found->second->number));
  }
  datatier::db::Rows lines = db_->Query(
      "SELECT FParentID, FExplanation FROM QXVoucherTplEntry ORDER BY FParentID, FEntryID");
  EXPECT_EQ(lines.RowCount(), entries);
  std::map<LONG, std::vector<std::string>> stored;
  for (std::size_t r = 0; r < lines.RowCount(); ++r)
    stored[static_cast<LONG>(std::get<std::int64_t>(lines.At(r, 0)))].push_back(
        "BSTR '" + std::get<std::string>(lines.At(r, 1)) + "'");
  for (const auto& [id, saved] : by_id)
    EXPECT_EQ(stored[id], saved->explanations) << "template " << id;
}

// Clients re-saving one stored template at once, each round a version of its own: a re-save
// deletes the stored header and entries and writes them again, so the saves must take turns.
// Every one succeeds, and what stays is exactly one of the versions, whole.
constexpr int kResavingClients = 8;
constexpr int kRounds = 20;

struct Version {
  std::string name;
  LONG voucher;
  std::vector<std::string> explanations;
};

Version VersionOf(int client, int round) {
  Version v{"Resaved c" + std::to_string(client) + " r" + std::to_string(round),
            client * 100 + round,
            {}};
  for (int line = 1; line <= 1 + (client + round) % 3; ++line)
    v.explanations.push_back(v.name + " line " + std::to_string(line));
  return v;
}

// Saves template `id` again as version `v`.
HRESULT SaveVersion(_DataObject* object, BSTR props, LONG id, std::u16string_view number,
                    const Version& v, LONG* saved) {
  std::vector<com::ComPtr<_KeyedRecord>> entries;
  for (std::size_t k = 0; k < v.explanations.size(); ++k)
    entries.push_back(Entry(static_cast<LONG>(k + 1), com::Utf8ToUtf16(v.explanations[k])));
  auto datas = Template(com::Variant(id), kClass, number, com::Utf8ToUtf16(v.name), entries);
  records::SetValue(datas.Get(), u"FVoucherID", com::Variant(v.voucher));
  return object->SaveTemplate(props, datas.Get(), saved);
}

// One client's rounds on a DataObject of its own: `round` makes one call and says what went
// wrong (empty for nothing); the result lists every failure.
std::vector<std::string> RunRounds(
    int client, const std::u16string& connect_string,
    const std::function<std::string(_DataObject*, BSTR, int round)>& round_call) {
  std::vector<std::string> failures;
  try {
    auto object = com::CreateObject(u"Parvolin.DataObject").TryAs<_DataObject>();
    if (!object) throw std::runtime_error("no _DataObject");
    com::Bstr props(Properties(connect_string));
    for (int round = 0; round < kRounds; ++round) {
      std::string failure = round_call(object.Get(), props.Get(), round);
      if (!failure.empty())
        failures.push_back("client " + std::to_string(client) + " round " + std::to_string(round) +
                           ": " + failure);
    }
  } catch (const std::exception& e) {
    failures.push_back("client " + std::to_string(client) + ": " + e.what());
  }
  return failures;
}

// The failure of a call that returned `hr`, as text; empty for success.
std::string FailureText(HRESULT hr) {
  std::optional<Failure> failure = FailureOf([&] { com::Check(hr); });
  if (!failure) return {};
  std::ostringstream text;
  text << *failure;
  return text.str();
}

class ResaveTest : public ConcurrencyTest {
 protected:
  void ExpectResavesTakeTurns();
};

void ResaveTest::ExpectResavesTakeTurns() {
  const std::u16string number = u"R001";
  const LONG id = Save(Template(com::Variant(LONG{-1}), kClass, number, u"Resaved", {}));

  auto resave = [&](int client, const std::u16string& connect_string) {
    return RunRounds(client, connect_string, [&](_DataObject* object, BSTR props, int round) {
      LONG saved = 0;
      std::string failure =
          FailureText(SaveVersion(object, props, id, number, VersionOf(client, round), &saved));
      if (failure.empty() && saved != id) failure = "saved as " + std::to_string(saved);
      return failure;
    });
  };
  std::vector<std::vector<std::string>> outcomes =
      RunClients(kResavingClients, db_->ConnectString16(), resave);

  std::size_t failed = 0;
  for (const auto& failures : outcomes) {
    failed += failures.size();
    for (std::size_t k = 0; k < failures.size() && k < 3; ++k) ADD_FAILURE() << failures[k];
  }
  EXPECT_EQ(failed, 0u) << "of " << kResavingClients * kRounds << " re-saves";

  datatier::db::Rows headers =
      db_->Query("SELECT FID, FNumber, FName, FVoucherID FROM QXVoucherTpl");
  ASSERT_EQ(headers.RowCount(), 1u);
  EXPECT_EQ(headers.At(0, 0), datatier::db::Value(std::int64_t{id}));
  EXPECT_EQ(headers.At(0, 1), datatier::db::Value(com::Utf16ToUtf8(number)));
  const std::string name = std::get<std::string>(headers.At(0, 2));
  std::optional<Version> kept;
  for (int c = 0; c < kResavingClients; ++c)
    for (int r = 0; r < kRounds; ++r)
      if (VersionOf(c, r).name == name) kept = VersionOf(c, r);
  ASSERT_TRUE(kept) << "the stored name '" << name << "' is no version's";
  EXPECT_EQ(headers.At(0, 3), datatier::db::Value(std::int64_t{kept->voucher}));
  datatier::db::Rows lines =
      db_->Query("SELECT FParentID, FExplanation FROM QXVoucherTplEntry ORDER BY FEntryID");
  std::vector<std::string> stored;
  for (std::size_t r = 0; r < lines.RowCount(); ++r) {
    EXPECT_EQ(lines.At(r, 0), datatier::db::Value(std::int64_t{id}));
    stored.push_back(std::get<std::string>(lines.At(r, 1)));
  }
  EXPECT_EQ(stored, kept->explanations);
}

// A client deleting the template while others re-save it: the delete removes the header and
// then the entries in two statements, so it must take turns with the re-saves as they do with
// each other. Whatever ran last, the template is whole (one version's entries) or gone whole.
TEST_F(ResaveTest, DeletesAmongResavesLeaveTheTemplateWholeOrGone) {
  const std::u16string number = u"D001";
  const LONG id = Save(
      Template(com::Variant(LONG{-1}), kClass, number, u"Deleted", {Entry(1, u"Deleted line 1")}));
  constexpr int kClients = 6;
  auto work = [&](int client, const std::u16string& connect_string) {
    return RunRounds(client, connect_string, [&](_DataObject* object, BSTR props, int round) {
      LONG saved = 0;
      return FailureText(client % 3 == 0 ? object->DelTemplate(props, id)
                                         : SaveVersion(object, props, id, number,
                                                       VersionOf(client, round), &saved));
    });
  };
  // Every version has entries, so a header without any, seen at any moment, was half deleted.
  std::atomic<bool> running{true};
  int headers_without_entries = 0;
  std::thread watcher([&] {
    while (running) {
      datatier::db::Rows bare = db_->Query(
          "SELECT count(*) FROM QXVoucherTpl h WHERE NOT EXISTS "
          "(SELECT 1 FROM QXVoucherTplEntry e WHERE e.FParentID = h.FID)");
      if (bare.At(0, 0) != datatier::db::Value(std::int64_t{0})) ++headers_without_entries;
    }
  });
  for (const auto& failures : RunClients(kClients, db_->ConnectString16(), work))
    for (const std::string& text : failures) ADD_FAILURE() << text;
  running = false;
  watcher.join();
  EXPECT_EQ(headers_without_entries, 0) << "times a header was seen without its entries";

  datatier::db::Rows headers = db_->Query("SELECT FName FROM QXVoucherTpl");
  datatier::db::Rows lines =
      db_->Query("SELECT FExplanation FROM QXVoucherTplEntry ORDER BY FEntryID");
  std::vector<std::string> stored;
  for (std::size_t r = 0; r < lines.RowCount(); ++r)
    stored.push_back(std::get<std::string>(lines.At(r, 0)));
  if (headers.RowCount() == 0) {
    EXPECT_TRUE(stored.empty()) << "entries of a deleted template stayed behind";
    return;
  }
  ASSERT_EQ(headers.RowCount(), 1u);
  const std::string name = std::get<std::string>(headers.At(0, 0));
  std::optional<Version> kept;
  for (int c = 0; c < kClients; ++c)
    for (int r = 0; r < kRounds; ++r)
      if (VersionOf(c, r).name == name) kept = VersionOf(c, r);
  ASSERT_TRUE(kept) << "the stored name '" << name << "' is no version's";
  EXPECT_EQ(stored, kept->explanations) << "the stored template is not whole";
}

TEST_F(ResaveTest, ClientsResavingOneTemplateAtOnceTakeTurnsAndLeaveOneVersionWhole) {
  ExpectResavesTakeTurns();
}

// A deployment may make a stricter isolation level the database's default; the saves must
// still take turns rather than fail as serialisation conflicts or clashes.
TEST_F(ResaveTest, TakeTurnsWhateverTheDatabasesDefaultIsolation) {
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL)
    GTEST_SKIP() << "isolation levels are a server's";
  std::string name = std::get<std::string>(db_->Query("SELECT current_database()").At(0, 0));
  db_->Execute("ALTER DATABASE " + name + " SET default_transaction_isolation = 'repeatable read'");
  datatier::db::Pool::Instance().Drop(datatier::db::Resolve(db_->ConnectString()).key);
  // The data tier's own sessions pin their isolation level, so the default shows only in the
  // catalogue.
  ASSERT_EQ(db_->Query("SELECT count(*) FROM pg_db_role_setting WHERE setdatabase = (SELECT oid "
                       "FROM pg_database WHERE datname = current_database()) AND "
                       "'default_transaction_isolation=repeatable read' = ANY (setconfig)")
                .At(0, 0),
            datatier::db::Value(std::int64_t{1}));
  ExpectResavesTakeTurns();
}

}  // namespace
}  // namespace wholestack

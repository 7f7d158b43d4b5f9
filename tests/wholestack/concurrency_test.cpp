// Many clients saving into one database at once, each thread in its own apartment with its own
// DataObject, as separate client programs would.
#include <map>
#include <set>
#include <sstream>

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

}  // namespace
}  // namespace wholestack

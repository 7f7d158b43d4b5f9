// The whole stack as a client meets it: the component created by its ProgID in an apartment of
// the calling thread, its methods called late-bound by name (or through the _DataObject
// function table), real records, the transaction server and the data tier on a fresh database.
//
// Values are compared as `Show` writes them, type and value together ("I4 5", "BSTR 'x'",
// "CY 1500.2500", "DATE 2024-03-01 09:30:00", "NULL"), so that a value of the right content
// but the wrong type fails as plainly as a wrong value.
//
// Thread safety: the helpers are apartment-bound as the objects they touch; StackTest belongs
// to its test's thread.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "datatier/testing/test_database.h"
#include "parvolin/frame/interface.h"
#include "platform/com/activation.h"
#include "platform/com/dispatch.h"
#include "records/records.h"
#include "tests/support/record_builders.h"
#include "tests/wholestack/transcript.h"

namespace wholestack {

using datatier::testing::ChooseEngine;
using datatier::testing::Counters;
using datatier::testing::Differences;
using datatier::testing::Engine;
using datatier::testing::NativeEngine;
using datatier::testing::Snapshot;
using datatier::testing::TestDatabase;

inline constexpr HRESULT kComponentError = static_cast<HRESULT>(0x80040000);
// The demo set's user, classes, templates and accounts that the tests lean on.
inline constexpr LONG kUserId = 7;
inline constexpr LONG kSalesClass = 1;
inline constexpr LONG kCashSale = 1;         // template S001 of the sales class, 3 entries
inline constexpr LONG kSaleOnAccount = 2;    // template S002 of the sales class, 2 entries
inline constexpr LONG kSellingExpenses = 8;  // account carrying item classes 3 and 4

// The type and value of a VARIANT (through BYREF), as described above.
std::string Show(const VARIANT& value);
inline std::string Show(const com::Variant& value) {
  return Show(value.Raw());
}

// "ConnectString={...};UserID=N", without the UserID entry when `user_id` is nullopt.
std::u16string Properties(const std::u16string& connect_string,
                          std::optional<LONG> user_id = kUserId);

// Records, vectors of them and templates for SaveTemplate (tests/support/record_builders.h).
using records::Record;
using records::Vector;
using support::Template;
// An entry with a new identifier (FID -1) and the keys a voucher line needs.
com::ComPtr<_KeyedRecord> Entry(LONG line, std::u16string_view explanation, LONG account = 1);

// A recordset or a vector of records, read out whole.
struct Rowset {
  std::vector<std::u16string> names;
  std::vector<std::vector<com::Variant>> rows;

  // The value in `row` under the column `name`; throws std::out_of_range naming what is absent.
  const com::Variant& At(std::size_t row, std::u16string_view name) const;
  // The index of the row whose column `name` holds the number `value`; throws when none does.
  std::size_t RowWhere(std::u16string_view name, LONG value) const;
  // Show() of column `name` in every row, in row order.
  std::vector<std::string> Column(std::u16string_view name) const;
};
// REQUIRES: `result` holds a _Recordset (through BYREF or not); fails the test otherwise.
Rowset ReadRecordset(const VARIANT& result);
// REQUIRES: `result` holds a RecordVector of KeyedRecords; fails the test otherwise.
Rowset ReadVector(const VARIANT& result);

struct Failure {
  HRESULT hr;
  std::u16string description;
};
std::ostream& operator<<(std::ostream& out, const Failure& failure);

// Runs `call`: nullopt when it returns, else the ComError it throws.
template <class F>
std::optional<Failure> FailureOf(F&& call) {
  try {
    call();
  } catch (const com::ComError& e) {
    return Failure{e.hr(), e.description()};
  }
  return std::nullopt;
}

bool Contains(std::u16string_view text, std::u16string_view part);

// Turns `db`, made by today's schema, into a database as the schema's first version left it:
// amounts as integers scaled by 10,000, identifiers issued from QXIdCounter alone (no
// sequences), version 1 recorded; its rows but the entries kept.
void MakeVersionOne(TestDatabase& db);

// Many clients at once, as separate client programs would be: client(index, connect_string) for
// each index below `count`, each on a thread of its own in an apartment of its own. What each
// returned, in index order, once all are done. `client` must not throw.
template <class F>
auto RunClients(int count, const std::u16string& connect_string, F client) {
  std::vector<decltype(client(0, connect_string))> outcomes(count);
  std::vector<std::thread> threads;
  for (int index = 0; index < count; ++index)
    threads.emplace_back([&outcomes, &client, index, connect_string] {
      com::Apartment apartment;
      outcomes[index] = client(index, connect_string);
    });
  for (auto& thread : threads) thread.join();
  return outcomes;
}

// One fresh database per test (the demo set unless a test asks for the bare schema), on the
// engine the run was started for (datatier::testing::ChooseEngine), and one DataObject, created as
// a client creates it. Snapshots are compared with Counters::kMayAdvance on every engine: a
// comparison may span a save that committed, and its identifiers stay issued even when a later
// call removes what it wrote.
class StackTest : public ::testing::Test {
 protected:
  explicit StackTest(TestDatabase::Contents contents = TestDatabase::Contents::kDemoData)
      : contents_(contents) {}
  void SetUp() override;
  // Ends the transcript with what the test left in the database.
  void TearDown() override;

  // Calls `method` late-bound on the component with the properties string first (the test's
  // own, or `props`), and writes what it answered into the test's transcript.
  template <class... A>
  com::Variant Call(std::u16string_view method, A&&... args) {
    return CallWith(props_, method, std::forward<A>(args)...);
  }
  template <class... A>
  com::Variant CallWith(const std::u16string& props, std::u16string_view method, A&&... args) {
    return Transcribed(method, [&] {
      return com::CallMethod(object_.Get(), method, props, std::forward<A>(args)...);
    });
  }
  // SaveTemplate late-bound; the header identifier it returns.
  LONG Save(const com::ComPtr<_KeyedRecord>& datas);
  // The template's entries through GetTlpEntrysData, and the class's headers through
  // GetTplData.
  Rowset Entries(LONG template_id);
  Rowset Headers(LONG class_id);

  // Runs `call` and writes one line of what it answered (transcript.h), or its failure's
  // number, into the transcript of this test on this engine.
  com::Variant Transcribed(std::u16string_view method, const std::function<com::Variant()>& call);

  TestDatabase::Contents contents_;
  // False for the tests of many clients at once, whose calls answer as the threads happen to
  // meet, alike on no two runs of one engine either.
  bool transcribed_ = true;
  std::ofstream transcript_;
  com::Apartment apartment_;
  std::unique_ptr<TestDatabase> db_;
  std::u16string props_;
  com::ComPtr<IDispatch> object_;
};

}  // namespace wholestack

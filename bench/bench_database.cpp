/*
 * Makes the benchmark databases, fills them with rows to read, and turns saved templates back into
 * text for comparison. Create produces the database, and the constructor then fixes one connection
 * string from which both ConnectString16 and NativeAddress derive, so the two code paths under
 * test reach the same data. FillReadData and StoredTemplates each open a connection of their own
 * through database_ and leave the object's fields unchanged.
 */
#include "bench/bench_database.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "bench/template_shape.h"
#include "datatier/db/connection_string.h"
#include "platform/com/bstr.h"

namespace bench {

namespace db = datatier::db;

std::string_view EngineName(Engine engine) {
  return engine == Engine::kSQLite ? "sqlite" : "postgresql";
}

void PinMallocThresholds() {
  // Blocks below 32 MiB (32 << 20 bytes) come from the heap, and its free top goes back to the
  // system only beyond 256 MiB, so freed pages are reused by the next iteration. Setting any of
  // these three values also turns off glibc's dynamic adjustment.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
}

// The connection string is built from database_, not from the parameter, which is empty after the
// move. This works because database_ is declared before connect_string_ in the class, and members
// are initialized in declaration order. kFull adds no key to the string.
BenchDatabase::BenchDatabase(Engine engine, Durability durability,
                             std::unique_ptr<datatier::testing::TestDatabase> database)
    : engine_(engine),
      durability_(durability),
      database_(std::move(database)),
      connect_string_(database_->ConnectString() +
                      (durability == Durability::kNormal ? ";Synchronous=NORMAL" : "")) {}

std::unique_ptr<BenchDatabase> BenchDatabase::Create(Engine engine, Durability durability) {
  datatier::testing::Engine on = engine == Engine::kSQLite ? datatier::testing::Engine::kSQLite
                                                           : datatier::testing::Engine::kPostgreSQL;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<BenchDatabase>(
      new BenchDatabase(engine, durability,
                        datatier::testing::TestDatabase::Create(
                            datatier::testing::TestDatabase::Contents::kSchema, on)));
}

std::u16string BenchDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(connect_string_);
}

std::map<std::string, std::string> BenchDatabase::NativeAddress() const {
  db::ConnectionSettings settings = db::ConnectionSettings::Parse(ConnectString());
  // The SQLite mode comes from durability_, so FULL is spelled out here even though the connection
  // string leaves it unsaid.
  if (engine_ == Engine::kSQLite)
    return {{"path", settings.Require("Data Source")},
            {"synchronous", durability_ == Durability::kNormal ? "NORMAL" : "FULL"}};
  // The connection-string keys that carry over to libpq, under libpq's own names.
  static constexpr std::pair<std::string_view, const char*> kKeywords[] = {
      {"Host", "host"}, {"Port", "port"}, {"User", "user"}};
  std::map<std::string, std::string> address{{"dbname", settings.Require("Database")}};
  // A key absent from the connection string gets no entry at all, which leaves libpq to its own
  // default for that keyword.
  for (const auto& [key, keyword] : kKeywords)
    if (std::optional<std::string> value = settings.Get(key)) address[keyword] = *value;
  return address;
}

// Ids are fixed and start at 1 on each call, so this is meant to run once per database. With
// 10,000 templates, class 1 takes ids 1 to 10000, the warm-up header 10001, and the large class
// starts at 10002.
void BenchDatabase::FillReadData(int templates, int items, int large_templates) const {
  std::unique_ptr<db::Connection> c = database_->Open();
  c->BeginWrite();
  c->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (1, 'C1', 'Sales')");
  c->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (2, 'C2', 'Warm-up')");
  c->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (3, 'C3', 'Large')");
  auto header = [&](int id, int parent) {
    std::string n = std::to_string(id);
    db::Value row[] = {std::int64_t{id}, std::int64_t{parent}, "T" + n,
                       "Monthly template number " + n, std::string("2024-03-01 09:30:00")};
    c->Execute(
        "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName, FDate, FVoucherID, "
        "FBillerID) VALUES (?, ?, ?, ?, ?, 1, 7)",
        row);
  };
  for (int id = 1; id <= templates; ++id) header(id, kReadClass);
  header(templates + 1, kWarmUpClass);
  for (int k = 1; k <= large_templates; ++k) header(templates + 1 + k, kLargeReadClass);
  for (int k = 1; k <= 10; ++k) {
    db::Value row[] = {std::int64_t{k}, "IC" + std::to_string(k),
                       "Item class " + std::to_string(k)};
    c->Execute("INSERT INTO ItemClass (FItemClassID, FNumber, FName) VALUES (?, ?, ?)", row);
  }
  for (int id = 1; id <= items; ++id) {
    std::string n = std::to_string(id);
    // The class is 1 + id % 10: item 1 goes to class 2, item 9 to class 10 and item 10 to class 1,
    // which stays within the ten classes inserted above.
    db::Value row[] = {std::int64_t{id}, std::int64_t{1 + id % 10}, "I" + n, "Item number " + n};
    c->Execute("INSERT INTO Item (FItemID, FItemClassID, FNumber, FName) VALUES (?, ?, ?, ?)", row);
  }
  c->Execute(
      "INSERT INTO Account (FAccountID, FNumber, FName, FDC, FCurrencyID) "
      "VALUES (1, '1001', 'Cash', 1, 1)");
  c->Execute("INSERT INTO AccountItemClass (FAccountID, FItemClassID) VALUES (1, 1)");
  c->Commit();
}

// Generated ids are used only to join entries to headers and never printed, so two databases that
// numbered their rows differently still give equal text.
std::string BenchDatabase::StoredTemplates() const {
  std::unique_ptr<db::Connection> c = database_->Open();
  db::Value cls[] = {std::int64_t{kSaveClass}};
  db::Rows headers = c->Query(
      "SELECT FID, FNumber, FName, FParentID, FVoucherID, FBillerID FROM QXVoucherTpl "
      "WHERE FParentID = ?",
      cls);
  // Entries are read for all headers, not just those of the class, so that strays can be counted
  // at the end.
  db::Rows entries = c->Query(
      "SELECT e.FParentID, e.FEntryID, e.FExplanation, e.FAccountID, e.FDC, e.FAmountExp, "
      "e.FCurrencyID FROM QXVoucherTplEntry e ORDER BY e.FParentID, e.FEntryID");
  // Anything that is neither a string nor a 64-bit integer prints as NULL.
  auto text = [](const db::Value& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
    return std::string("NULL");
  };
  // Maps a header id to row numbers in entries. They are appended in query order, so each list
  // stays sorted by FEntryID.
  std::map<std::int64_t, std::vector<std::size_t>> entries_of;
  for (std::size_t r = 0; r < entries.RowCount(); ++r)
    entries_of[std::get<std::int64_t>(entries.At(r, 0))].push_back(r);
  std::vector<std::pair<std::string, std::string>> stored;  // number, text
  std::size_t matched = 0;
  for (std::size_t h = 0; h < headers.RowCount(); ++h) {
    std::string t;
    for (std::size_t col = 1; col < 6; ++col) t += (col > 1 ? "|" : "") + text(headers.At(h, col));
    t += "\n";
    // A header without entries gets an empty list from operator[] and prints as its own line
    // alone.
    for (std::size_t r : entries_of[std::get<std::int64_t>(headers.At(h, 0))]) {
      ++matched;
      t += " ";
      for (std::size_t col = 1; col < 7; ++col)
        t += (col > 1 ? "|" : " ") + text(entries.At(r, col));
      t += "\n";
    }
    stored.emplace_back(text(headers.At(h, 1)), std::move(t));
  }
  // The header query has no ORDER BY, so sorting by number, then by text, is what makes the result
  // repeatable.
  std::sort(stored.begin(), stored.end());
  std::string all;
  for (const auto& s : stored) all += s.second;
  // Entries of no header of the class would be rows the save should not have left.
  if (matched != entries.RowCount())
    all += std::to_string(entries.RowCount() - matched) + " entries of no such header\n";
  return all;
}

}  // namespace bench

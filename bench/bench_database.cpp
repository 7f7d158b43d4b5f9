/*
 * Makes one database with the schema for a benchmark, hands out its address in two forms and fills
 * it with rows for the read benchmarks. Create builds the test database first, and the constructor
 * then derives the connection string from it, so everything after that reads one stored string.
 * NativeAddress parses that string back instead of keeping a second address, which keeps both
 * paths on the same database. FillReadData expects tables without such rows, since it inserts
 * fixed identifiers counted from 1.
 */
#include "bench/bench_database.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "datatier/db/connection_string.h"
#include "platform/com/bstr.h"

namespace bench {

namespace db = datatier::db;

std::string_view EngineName(Engine engine) {
  return engine == Engine::kSQLite ? "sqlite" : "postgresql";
}

// The initializer reads the member database_, not the parameter, which is already moved from by
// then. That works only while connect_string_ is declared after database_ in the class.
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
  if (engine_ == Engine::kSQLite)
    return {{"path", settings.Require("Data Source")},
            {"synchronous", durability_ == Durability::kNormal ? "NORMAL" : "FULL"}};
  // The connection-string keys that carry over to libpq, under libpq's own names.
  static constexpr std::pair<std::string_view, const char*> kKeywords[] = {
      {"Host", "host"}, {"Port", "port"}, {"User", "user"}};
  std::map<std::string, std::string> address{{"dbname", settings.Require("Database")}};
  // A key missing from the connection string is left out of the map, so libpq applies its own
  // default for it.
  for (const auto& [key, keyword] : kKeywords)
    if (std::optional<std::string> value = settings.Get(key)) address[keyword] = *value;
  return address;
}

void BenchDatabase::FillReadData(int templates, int items, int large_templates) const {
  std::unique_ptr<db::Connection> c = database_->Open();
  c->BeginWrite();
  // These three identifiers must equal kReadClass, kWarmUpClass and kLargeReadClass, which the
  // header rows below use as their parent.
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
  // Identifiers run on across the classes without a gap: with 10 templates and 5 large ones, class
  // 1 gets 1 to 10, class 2 gets 11 and class 3 gets 12 to 16.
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
    // The remainder spreads items evenly over classes 1 to 10: item 9 goes to class 10, item 10 to
    // class 1, item 11 to class 2.
    db::Value row[] = {std::int64_t{id}, std::int64_t{1 + id % 10}, "I" + n, "Item number " + n};
    c->Execute("INSERT INTO Item (FItemID, FItemClassID, FNumber, FName) VALUES (?, ?, ?, ?)", row);
  }
  c->Execute(
      "INSERT INTO Account (FAccountID, FNumber, FName, FDC, FCurrencyID) "
      "VALUES (1, '1001', 'Cash', 1, 1)");
  c->Execute("INSERT INTO AccountItemClass (FAccountID, FItemClassID) VALUES (1, 1)");
  c->Commit();
}

}  // namespace bench

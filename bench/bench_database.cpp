#include "bench/bench_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "datatier/db/connection_string.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "datatier/testing/temp_database.h"
#include "platform/com/bstr.h"

namespace bench {
namespace {

namespace db = datatier::db;

class SQLiteDatabase final : public BenchDatabase {
 public:
  SQLiteDatabase()
      : file_(datatier::testing::TempDatabase::Contents::kSchema),
        connect_string_(file_.ConnectString()) {}
  Engine engine() const override { return Engine::kSQLite; }
  const std::string& ConnectString() const override { return connect_string_; }
  std::map<std::string, std::string> NativeAddress() const override {
    return {{"path", file_.path()}};
  }

 private:
  datatier::testing::TempDatabase file_;
  std::string connect_string_;
};

// Quoted as the connection-string syntax reads it back unchanged.
std::string Quoted(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

class PostgreSQLDatabase final : public BenchDatabase {
 public:
  explicit PostgreSQLDatabase(const std::string& server)
      : server_(db::ConnectionSettings::Parse(server)), name_(NewName()) {
    db::Open(db::Resolve(server))->Execute("CREATE DATABASE " + name_);
    for (const auto& [key, value] : server_.values())
      if (!Is(key, "Database")) connect_string_ += key + "=" + Quoted(value) + ";";
    connect_string_ += "Database=" + name_;
    server_text_ = server;
    datatier::CreateSchema(connect_string_);
  }
  ~PostgreSQLDatabase() override {
    try {
      db::Pool::Instance().Drop(db::Resolve(connect_string_).key);
      db::Open(db::Resolve(server_text_))
          ->Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // A database left behind on a throwaway server costs only space.
    }
  }
  Engine engine() const override { return Engine::kPostgreSQL; }
  const std::string& ConnectString() const override { return connect_string_; }
  std::map<std::string, std::string> NativeAddress() const override {
    std::map<std::string, std::string> address{{"dbname", name_}};
    for (const auto& [key, value] : server_.values()) {
      if (Is(key, "Host")) address["host"] = value;
      if (Is(key, "Port")) address["port"] = value;
      if (Is(key, "User")) address["user"] = value;
    }
    return address;
  }

 private:
  static bool Is(const std::string& key, std::string_view name) {
    return !db::CaseInsensitiveLess{}(key, name) && !db::CaseInsensitiveLess{}(name, key);
  }
  static std::string NewName() {
    static std::atomic<int> serial{0};
    return "parvolin_bench_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  db::ConnectionSettings server_;
  std::string server_text_;
  std::string name_;
  std::string connect_string_;
};

}  // namespace

std::string_view EngineName(Engine engine) {
  return engine == Engine::kSQLite ? "sqlite" : "postgresql";
}

std::optional<std::string> PostgresServer() {
  const char* value = std::getenv("PARVOLIN_PG_CONNECT");
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::unique_ptr<BenchDatabase> BenchDatabase::Create(Engine engine) {
  if (engine == Engine::kSQLite) return std::make_unique<SQLiteDatabase>();
  return std::make_unique<PostgreSQLDatabase>(PostgresServer().value());
}

std::u16string BenchDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(ConnectString());
}

void BenchDatabase::FillReadData(int templates, int items) const {
  std::unique_ptr<db::Connection> c = db::Open(db::Resolve(ConnectString()));
  c->BeginWrite();
  c->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (1, 'C1', 'Sales')");
  c->Execute("INSERT INTO QXVoucherTplClass (FID, FNumber, FName) VALUES (2, 'C2', 'Warm-up')");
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
  for (int k = 1; k <= 10; ++k) {
    db::Value row[] = {std::int64_t{k}, "IC" + std::to_string(k),
                       "Item class " + std::to_string(k)};
    c->Execute("INSERT INTO ItemClass (FItemClassID, FNumber, FName) VALUES (?, ?, ?)", row);
  }
  for (int id = 1; id <= items; ++id) {
    std::string n = std::to_string(id);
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

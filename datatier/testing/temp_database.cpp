/*
 * Gives a test a SQLite file in a new private directory, and free functions that look into any
 * database by its connection string. The member functions pass their own connection string to
 * those free functions, and each call opens a connection, uses it and closes it again.
 */
#include "datatier/testing/temp_database.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "platform/com/bstr.h"

namespace datatier::testing {

std::unique_ptr<db::Connection> Open(std::string_view connect_string) {
  return db::Open(db::Resolve(connect_string));
}

db::Rows Query(std::string_view connect_string, std::string_view sql) {
  return Open(connect_string)->Query(sql);
}

std::int64_t Count(std::string_view connect_string, std::string_view table,
                   std::string_view where) {
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  // A count that does not arrive as a 64-bit integer throws std::bad_variant_access.
  return std::get<std::int64_t>(Query(connect_string, sql).At(0, 0));
}

void Execute(std::string_view connect_string, std::string_view sql) {
  Open(connect_string)->Execute(sql);
}

TempDatabase::TempDatabase(Contents contents) {
  std::string pattern = (std::filesystem::temp_directory_path() / "parvolin-db-XXXXXX").string();
  // The six X characters are overwritten in place, so pattern holds the real directory name
  // afterwards.
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  directory_ = pattern;
  path_ = (std::filesystem::path(directory_) / "test.db").string();
  if (contents == Contents::kSchema) CreateSchema(ConnectString());
  if (contents == Contents::kDemoData) FillDemoData(ConnectString());
}

TempDatabase::~TempDatabase() {
  // Pooled connections go first, so that none still holds the file when its directory is removed.
  db::Pool::Instance().Drop(db::Resolve(ConnectString()).key);
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(directory_, ignored);
}

std::string TempDatabase::ConnectString() const {
  return "Provider=SQLite;Data Source=" + path_;
}

std::u16string TempDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(ConnectString());
}

std::unique_ptr<db::Connection> TempDatabase::Open() const {
  // Unqualified, Open would find the member function and not the free one.
  return testing::Open(ConnectString());
}

db::Rows TempDatabase::Query(std::string_view sql) const {
  return testing::Query(ConnectString(), sql);
}

std::int64_t TempDatabase::Count(std::string_view table, std::string_view where) const {
  return testing::Count(ConnectString(), table, where);
}

void TempDatabase::Execute(std::string_view sql) const {
  testing::Execute(ConnectString(), sql);
}

}  // namespace datatier::testing

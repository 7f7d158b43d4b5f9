#include "datatier/testing/temp_database.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "platform/com/bstr.h"

namespace datatier::testing {

TempDatabase::TempDatabase(Contents contents) {
  std::string pattern = (std::filesystem::temp_directory_path() / "parvolin-db-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  directory_ = pattern;
  path_ = (std::filesystem::path(directory_) / "test.db").string();
  if (contents == Contents::kSchema) CreateSchema(ConnectString());
  if (contents == Contents::kDemoData) FillDemoData(ConnectString());
}

TempDatabase::~TempDatabase() {
  db::Pool::Instance().Drop(db::Resolve(ConnectString()).key);
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string TempDatabase::ConnectString() const {
  return "Provider=SQLite;Data Source=" + path_;
}

std::u16string TempDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(ConnectString());
}

std::unique_ptr<db::Connection> TempDatabase::Open() const {
  return db::Open(db::Resolve(ConnectString()));
}

db::Rows TempDatabase::Query(std::string_view sql) const {
  return Open()->Query(sql);
}

std::int64_t TempDatabase::Count(std::string_view table, std::string_view where) const {
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return std::get<std::int64_t>(Query(sql).At(0, 0));
}

void TempDatabase::Execute(std::string_view sql) const {
  Open()->Execute(sql);
}

}  // namespace datatier::testing

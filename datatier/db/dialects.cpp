#include "datatier/db/dialects.h"

#include <string>

#include "platform/com/ascii.h"

namespace datatier::db {

ColumnType SqliteColumnType(const char* declared) {
  if (!declared) return ColumnType::kOther;
  const std::string d = com::AsciiUppercase(declared);
  auto has = [&](const char* part) { return d.find(part) != std::string::npos; };
  if (has("INT")) return ColumnType::kInteger;
  if (has("CURRENCY") || has("MONEY")) return ColumnType::kMoney;
  if (has("DATE") || has("TIME")) return ColumnType::kDate;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ColumnType::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return ColumnType::kReal;
  return ColumnType::kOther;
}

// The advisory lock key of a lock name: FNV-1a over "parvolin:" and the name, the same in every
// process and build (unlike std::hash), so that all clients of a database agree on it.
std::int64_t AdvisoryLockKey(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::string_view part : {std::string_view("parvolin:"), name})
    for (unsigned char c : part) hash = (hash ^ c) * 1099511628211ULL;
  return static_cast<std::int64_t>(hash);
}

}  // namespace datatier::db

#include "tools/serve/lists.h"

#include <utility>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/schema/schema.h"

namespace serve {
namespace {

namespace db = datatier::db;
using Json = nlohmann::ordered_json;

constexpr std::pair<std::string_view, std::string_view> kLists[] = {
    {"classes", "SELECT FID, FNumber, FName FROM QXVoucherTplClass ORDER BY FNumber, FID"},
    {"accounts",
     "SELECT FAccountID, FNumber, FName, FDC, FCurrencyID FROM Account ORDER BY FNumber, "
     "FAccountID"},
    {"vouchertypes",
     "SELECT FVoucherID, FNumber, FName FROM VoucherType ORDER BY FNumber, FVoucherID"},
    {"currencies",
     "SELECT FCurrencyID, FNumber, FName FROM Currency ORDER BY FNumber, FCurrencyID"},
    {"itemclasses",
     "SELECT FItemClassID, FNumber, FName FROM ItemClass ORDER BY FNumber, FItemClassID"},
    {"transtables", "SELECT FID, FName, FTableName, FFilter FROM qxtranstables ORDER BY FID"},
};

Json CellJson(const db::Value& cell) {
  return std::visit(
      [](const auto& v) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>)
          return nullptr;
        else
          return v;
      },
      cell);
}

}  // namespace

std::vector<std::string_view> ListNames() {
  std::vector<std::string_view> names;
  for (const auto& list : kLists) names.push_back(list.first);
  return names;
}

std::optional<Json> ReadList(const std::string& connect_string, std::string_view name) {
  for (const auto& [list, sql] : kLists) {
    if (list != name) continue;
    db::Pool::Lease connection =
        db::Pool::Instance().Acquire(db::Resolve(connect_string), &datatier::schema::Ensure);
    db::Rows rows = connection->Query(sql);
    // Keys as the schema spells the columns, whatever case the database reports them in.
    std::vector<std::string> names;
    for (const db::Column& column : rows.columns) {
      const datatier::schema::ColumnSpec* known = datatier::schema::FindAnyColumn(column.name);
      names.emplace_back(known ? std::string(known->name) : column.name);
    }
    Json result = Json::array();
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      Json row = Json::object();
      for (std::size_t c = 0; c < rows.columns.size(); ++c) row[names[c]] = CellJson(rows.At(r, c));
      result.push_back(std::move(row));
    }
    return result;
  }
  return std::nullopt;
}

}  // namespace serve

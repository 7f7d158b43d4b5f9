// A query's rows kept whole, as Connection::Query returns them, for a provider whose cursor
// hands them to a RowSink one by one.
//
// Thread safety: one thread at a time, as the connection that fills it.
#pragma once

#include <type_traits>

#include "datatier/db/connection.h"

namespace datatier::db {

class RowCollector final : public RowSink {
 public:
  explicit RowCollector(Rows& rows) : rows_(rows) {}
  void Columns(std::span<const Column> columns) override {
    rows_.columns.assign(columns.begin(), columns.end());
  }
  void Row(std::span<const ValueView> cells) override {
    for (const ValueView& cell : cells)
      rows_.cells.push_back(std::visit(
          [](const auto& v) -> Value {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>)
              return std::string(v);
            else
              return v;
          },
          cell));
  }

 private:
  Rows& rows_;
};

// Query's answer for such a provider: its QueryInto, kept whole.
inline Rows CollectRows(Connection& connection, std::string_view sql,
                        std::span<const Value> params) {
  Rows rows;
  RowCollector collect(rows);
  connection.QueryInto(sql, params, collect);
  return rows;
}

}  // namespace datatier::db

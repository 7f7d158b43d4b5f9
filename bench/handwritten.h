// The limits the figures are measured against: the same work written by hand straight against
// each engine's own library, with prepared statements made once per connection and reused,
// in two designs:
//
//  - the limit (Design::kLimit) runs the very statements the data tier runs for SaveTemplate
//    (the number and name checks, the identifier statements, the clock, the header and entry
//    inserts), in one transaction, without the data tier's per-statement guards: what a
//    figure shows against it is the cost of the client path itself, not of its algorithm;
//  - the floor (Design::kFloor) is the least work that stores the same rows with the same
//    durability: one transaction with the checks inside it, and identifiers as the database
//    issues them fastest (one max()+1 inside the write transaction on SQLite, counted on from
//    there; the tables' sequences on PostgreSQL, drawn inside the inserts), no counter row.
//    On PostgreSQL the whole transaction goes in one round trip (a pipeline), its checks left
//    to the unique constraints of number and name.
//
// A read, in both designs, is one prepared SELECT into plain structures, which is already the
// least work.
//
// Thread safety: one HandWritten per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_database.h"
#include "bench/template_shape.h"

namespace bench {

struct HeaderRow {
  std::int32_t fid;
  std::int32_t parent;
  std::string number;
  std::string name;
  std::string date;
  std::int32_t voucher;
  std::int32_t biller;
  bool operator==(const HeaderRow&) const = default;
};

struct ItemRow {
  std::int32_t id;
  std::int32_t item_class;
  std::string number;
  std::string name;
  bool operator==(const ItemRow&) const = default;
};

// The memory the rows themselves take: the vector's elements and any text kept outside them.
template <class Row>
std::size_t OwnSize(const std::vector<Row>& rows);

class HandWritten {
 public:
  virtual ~HandWritten() = default;

  enum class Design { kLimit, kFloor };

  // Connects to `address` (BenchDatabase::NativeAddress). Throws std::runtime_error with the
  // engine's message.
  static std::unique_ptr<HandWritten> Open(Engine engine,
                                           const std::map<std::string, std::string>& address,
                                           Design design = Design::kLimit);

  // Stores `t` as a new template of class kSaveClass by user kUserId; its identifier.
  // Throws std::runtime_error (the transaction rolled back) on any failure, a clash included.
  virtual std::int32_t Save(const PlainTemplate& t) = 0;
  // The headers of `class_id` in identifier order.
  virtual std::vector<HeaderRow> ReadHeaders(int class_id) = 0;
  // Every item in identifier order.
  virtual std::vector<ItemRow> ReadItems() = 0;
};

inline std::size_t TextOutside(const std::string& s) {
  // Text within the small-string buffer lives in the row itself.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

template <class Row>
std::size_t OwnSize(const std::vector<Row>& rows) {
  std::size_t size = rows.size() * sizeof(Row);
  for (const Row& r : rows) {
    if constexpr (std::is_same_v<Row, HeaderRow>)
      size += TextOutside(r.number) + TextOutside(r.name) + TextOutside(r.date);
    else
      size += TextOutside(r.number) + TextOutside(r.name);
  }
  return size;
}

}  // namespace bench

// Cells between the PostgreSQL server's text form and the seam's Values: the column type of
// each server type, a result's rows read as Values, and parameters sent as text.
//
// Thread safety: pure functions.
#pragma once

#include <libpq-fe.h>

#include <span>
#include <string>
#include <vector>

#include "datatier/db/connection.h"

namespace datatier::db {

// A whole result read as Rows: integers and booleans as integers, floating point as doubles,
// dates and timestamps as the Date text (to the second), the rest as text; numeric stays an
// integer where it is whole (sums and averages over integers), text otherwise.
Rows ReadRows(const PGresult* result);

// A statement's parameters as text, each NULL as a null pointer; `values` points into
// `storage` and lives as long as the Parameters.
struct Parameters {
  std::vector<std::string> storage;
  std::vector<const char*> values;
};
Parameters TextOf(std::span<const Value> params);

}  // namespace datatier::db

// The readable form of a call's outcome: recordsets and vectors of records as aligned tables,
// a record as a two-column table of keys and values, a plain value as one line, then the
// by-reference parameters as "name = value" lines.
//
// Tables are written in two passes over the result (the recordset is rewound, the vector read
// by index): the first measures the columns, the second writes the rows, so a long result is
// never copied into memory.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/parvolin/arguments.h"

namespace client {

// Columns padded to the widest cell, as a terminal shows them (wide East Asian characters
// take two columns). Measure every row, then write.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);
  void Measure(const std::vector<std::string>& row);
  void WriteHeader(std::ostream& out) const;
  void WriteRow(std::ostream& out, const std::vector<std::string>& row) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::size_t> widths_;
};

// The columns a terminal needs for UTF-8 text.
std::size_t DisplayWidth(std::string_view utf8);

void WriteTableOutcome(std::ostream& out, const VARIANT& result, bool has_result,
                       const std::vector<OutValue>& outs);

}  // namespace client

// A recordset read out whole, for tests that check what a component answered: its column names
// and types, and each row's values, read through the recordset's own interfaces.
//
// Thread safety: apartment-bound as the recordset.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ado/recordset.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"

namespace datatier::testing {

struct RecordsetTable {
  std::vector<std::u16string> names;
  std::vector<LONG> types;  // the fields' DataTypeEnum values
  std::vector<std::vector<com::Variant>> rows;
};

// Reads from the current row to the end. Throws std::invalid_argument for a null recordset,
// com::ComError for what the recordset reports.
inline RecordsetTable ReadRecordset(_Recordset* recordset) {
  if (!recordset) throw std::invalid_argument("no recordset to read");
  RecordsetTable table;
  com::ComPtr<Fields> fields;
  com::Check(recordset->get_Fields(fields.put()));
  LONG count = 0;
  com::Check(fields->get_Count(&count));
  std::vector<com::ComPtr<Field>> columns;
  for (LONG i = 0; i < count; ++i) {
    com::ComPtr<Field> field;
    com::Check(fields->get_Item(com::Variant(i).Raw(), field.put()));
    com::Bstr name;
    com::Check(field->get_Name(name.put()));
    LONG type = 0;
    com::Check(field->get_Type(&type));
    table.names.emplace_back(name.View());
    table.types.push_back(type);
    columns.push_back(field);
  }
  for (;;) {
    VARIANT_BOOL eof = VARIANT_TRUE;
    com::Check(recordset->get_EOF(&eof));
    if (eof) break;
    auto& row = table.rows.emplace_back();
    for (auto& field : columns) com::Check(field->get_Value(row.emplace_back().put()));
    com::Check(recordset->MoveNext());
  }
  return table;
}

}  // namespace datatier::testing

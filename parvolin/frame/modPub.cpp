/*
 * Walks a recordset from its current row to EOF and copies each row, field by field, into a keyed
 * record of its own, appended in row order to one vector.
 */
#include "parvolin/frame/modPub.h"

#include "records/records.h"

namespace modPub {
namespace {

com::ComPtr<Field> FieldAt(_Recordset* recordset, LONG ordinal) {
  com::ComPtr<Fields> fields;
  com::Check(recordset->get_Fields(fields.put()));
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = ordinal;
  com::ComPtr<Field> field;
  com::Check(fields->get_Item(index, field.put()));
  return field;
}

bool AtEnd(_Recordset* recordset) {
  if (!recordset) com::Throw(CTL_E_OBJECTNOTSET);
  VARIANT_BOOL eof = VARIANT_FALSE;
  com::Check(recordset->get_EOF(&eof));
  return eof != VARIANT_FALSE;
}

}  // namespace

com::ComPtr<_RecordVector> RecordsetToVector(_Recordset* recordset_in) {
  com::ComPtr<_Recordset> recordset(recordset_in);
  com::ComPtr<_RecordVector> vector;
  records::RecordMaker records;  // one class object for all the rows
  while (!AtEnd(recordset.Get())) {
    com::ComPtr<_KeyedRecord> record = records.New();
    LONG count = 0;
    {
      com::ComPtr<Fields> fields;
      com::Check(recordset->get_Fields(fields.put()));
      com::Check(fields->get_Count(&count));
    }
    // Without fields count is 0 and the bound is -1, so the loop is skipped and the row gives an
    // empty record.
    for (LONG i = 0; i <= count - 1; ++i) {
      com::Variant value;
      com::Check(FieldAt(recordset.Get(), i)->get_Value(value.put()));
      com::Bstr name;
      com::Check(FieldAt(recordset.Get(), i)->get_Name(name.put()));
      records::SetValue(record.Get(), name, std::move(value));
    }
    // Made at the first row; a recordset already at EOF gets its empty vector after the loop.
    if (!vector) vector = records::NewRecordVector();
    records::Add(vector.Get(), record.Get());
    record.Reset();
    // Without this step the EOF test would see the same row forever.
    com::Check(recordset->MoveNext());
  }
  if (!vector) vector = records::NewRecordVector();
  return vector;
}

}  // namespace modPub

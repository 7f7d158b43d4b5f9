/*
 * Tells what kind of object a VARIANT holds and walks a recordset row by row. A cursor collects
 * the Field objects and their names when it is made and then rewinds; callers loop on AtEnd, read
 * CurrentRow and call Next. It holds the recordset by a bare pointer, so the recordset must
 * outlive it.
 */
#include "tools/callkit/records.h"

namespace callkit {

bool IsObject(const VARIANT& v) {
  VARTYPE vt = com::Deref(v).vt;
  return vt == VT_DISPATCH || vt == VT_UNKNOWN;
}

ObjectShape ShapeOf(const VARIANT& v) {
  const VARIANT& d = com::Deref(v);
  ObjectShape shape;
  // A VARIANT that holds no object gives a null pointer here, and so the same empty shape as a
  // null object.
  com::ComPtr<IUnknown> unknown(d.vt == VT_DISPATCH  ? static_cast<IUnknown*>(d.pdispVal)
                                : d.vt == VT_UNKNOWN ? d.punkVal
                                                     : nullptr);
  if (!unknown) return shape;
  if ((shape.recordset = unknown.TryAs<_Recordset>())) return shape;
  if ((shape.vector = unknown.TryAs<_RecordVector>())) return shape;
  if ((shape.record = unknown.TryAs<_KeyedRecord>())) return shape;
  shape.other = unknown;
  return shape;
}

RecordsetCursor::RecordsetCursor(_Recordset* recordset) : recordset_(recordset) {
  com::ComPtr<Fields> fields;
  com::Check(recordset_->get_Fields(fields.put()));
  LONG count = 0;
  com::Check(fields->get_Count(&count));
  for (LONG i = 0; i < count; ++i) {
    com::ComPtr<Field> field;
    // The variant index selects the field by position, from 0; names_ and fields_ grow together,
    // so one index serves both and the cells of CurrentRow.
    com::Check(fields->get_Item(com::Variant(i).Raw(), field.put()));
    com::Bstr name;
    com::Check(field->get_Name(name.put()));
    names_.emplace_back(name.View());
    fields_.push_back(std::move(field));
  }
  Rewind();
}

bool RecordsetCursor::AtEnd() const {
  VARIANT_BOOL eof = VARIANT_TRUE;
  com::Check(recordset_->get_EOF(&eof));
  return eof != VARIANT_FALSE;
}

std::vector<com::Variant> RecordsetCursor::CurrentRow() const {
  std::vector<com::Variant> row(fields_.size());
  for (std::size_t i = 0; i < fields_.size(); ++i) com::Check(fields_[i]->get_Value(row[i].put()));
  return row;
}

void RecordsetCursor::Next() {
  // ADO reports an error for a move when EOF is already set, so AtEnd must be tested first.
  com::Check(recordset_->MoveNext());
}

void RecordsetCursor::Rewind() {
  // An empty recordset has no first row to move to: BOF and EOF are both set only then.
  VARIANT_BOOL bof = VARIANT_FALSE;
  com::Check(recordset_->get_BOF(&bof));
  if (bof != VARIANT_FALSE && AtEnd()) return;
  com::Check(recordset_->MoveFirst());
}

}  // namespace callkit

// The objects a call gives back, as the client sees them: the shape of an object value
// (recordset, vector, record), and a cursor over a recordset. Records and vectors themselves
// are read and built through the record library's `records::` conveniences.
//
// Thread safety: apartment-bound, as the objects are.
#pragma once

#include <string>
#include <vector>

#include "platform/ado/recordset.h"
#include "platform/com/dispatch.h"
#include "records/record_interfaces.h"
#include "records/records.h"

namespace callkit {

// Which of the known shapes an object value has. Exactly one member is set for
// a recordset, a vector or a record; none for a null object or another kind of object.
struct ObjectShape {
  com::ComPtr<_Recordset> recordset;
  com::ComPtr<_RecordVector> vector;
  com::ComPtr<_KeyedRecord> record;
  com::ComPtr<IUnknown> other;
};
bool IsObject(const VARIANT& v);
ObjectShape ShapeOf(const VARIANT& v);

// Walks a recordset from its first row. The Field objects are taken once and read anew on each
// row, since a Field gives the value of the row that is current when it is read.
class RecordsetCursor {
 public:
  // Positions the recordset on its first row (if it has one).
  explicit RecordsetCursor(_Recordset* recordset);
  const std::vector<std::u16string>& FieldNames() const { return names_; }
  bool AtEnd() const;
  std::vector<com::Variant> CurrentRow() const;
  void Next();
  // Back to the first row, for a second pass.
  void Rewind();

 private:
  _Recordset* recordset_;
  std::vector<com::ComPtr<Field>> fields_;
  std::vector<std::u16string> names_;
};

}  // namespace callkit

// Module modPub: the conversion of a recordset into a vector of keyed records.
#pragma once

#include "platform/ado/recordset.h"
#include "records/record_interfaces.h"

namespace modPub {

// One KeyedRecord per row from the current row on, in row order; each holds the row's values
// unconverted under the field names, in ordinal order (a later field of the same name replaces
// an earlier one). The field count is read anew for every row; fields are taken by ordinal as
// VT_I4. Always a new vector, empty when the recordset is at its end; the recordset is left at
// EOF. A null recordset fails at the first EOF test as object not set; any failure passes on
// unchanged.
com::ComPtr<_RecordVector> RecordsetToVector(_Recordset* recordset);

}  // namespace modPub

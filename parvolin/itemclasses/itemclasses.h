// Item classes: saving item-class assignments, fetching additions, and the item and item-class
// lists, which reach the client as record vectors instead of recordsets.
#pragma once

#include <string_view>

#include "platform/com/variant.h"
#include "records/record_interfaces.h"

namespace parvolin::itemclasses {

// Passes "FID" and "FItemClassID" of every record of `vec`, as the records hold them, to the
// class links, one call per record in order.
void SaveItemClass(std::u16string_view sProsString, _RecordVector* vec);
// The object the class links answer for `lngFID` (a null object included). The links get a
// reference to a copy, so nothing they write reaches the caller. Anything but an object fails
// as type mismatch.
com::Variant GetAdds(std::u16string_view sProsString, LONG lngFID);
// Every item, one record per row.
com::ComPtr<_RecordVector> GetAllItems(std::u16string_view sProsString);
// The item classes of account `*lngFID`; the accounts component gets the caller's own
// variable, so what it leaves there reaches the caller.
com::ComPtr<_RecordVector> GetItemClass(std::u16string_view sProsString, LONG* lngFID);

}  // namespace parvolin::itemclasses

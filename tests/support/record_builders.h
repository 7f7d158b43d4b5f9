// Records built for the tests that hand them to the component: new objects of the record
// library, filled through records/records.h.
//
// Thread safety: apartment-bound as the objects themselves.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record_interfaces.h"

namespace support {

using RecordValues = std::initializer_list<std::pair<std::u16string_view, com::Variant>>;

// A new record holding `values` in their order.
com::ComPtr<_KeyedRecord> Record(RecordValues values);
// A new vector holding a reference to each of `items` in their order.
com::ComPtr<_RecordVector> Vector(const std::vector<com::ComPtr<_KeyedRecord>>& items);
// A template for SaveTemplate: the header keys, FVoucherID 1, FBillerID -1 (the current user)
// and `entries` under "Entry".
com::ComPtr<_KeyedRecord> Template(com::Variant fid, LONG class_id, std::u16string_view number,
                                   std::u16string_view name,
                                   const std::vector<com::ComPtr<_KeyedRecord>>& entries);

}  // namespace support

// Templates built for the tests that hand them to the component: new objects of the record
// library, filled through records/records.h (records::Record, records::Vector).
//
// Thread safety: apartment-bound as the objects themselves.
#pragma once

#include <string_view>
#include <vector>

#include "records/record_interfaces.h"

namespace support {

// A template for SaveTemplate: the header keys, FVoucherID 1, FBillerID -1 (the current user)
// and `entries` under "Entry".
com::ComPtr<_KeyedRecord> Template(com::Variant fid, LONG class_id, std::u16string_view number,
                                   std::u16string_view name,
                                   const std::vector<com::ComPtr<_KeyedRecord>>& entries);

}  // namespace support

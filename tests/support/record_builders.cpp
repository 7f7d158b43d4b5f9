/*
 * Builds a template as one keyed record, its header values beside a nested vector of entry
 * records.
 */
#include "tests/support/record_builders.h"

#include "records/records.h"

namespace support {

com::ComPtr<_KeyedRecord> Template(com::Variant fid, LONG class_id, std::u16string_view number,
                                   std::u16string_view name,
                                   const std::vector<com::ComPtr<_KeyedRecord>>& entries) {
  // Callers pass LONG -1 as `fid` for a new template, or a stored identifier to save over it.
  return records::Record(
      {{u"FID", std::move(fid)},
       {u"FParentID", com::Variant(class_id)},
       {u"FNumber", com::Variant(number)},
       {u"FName", com::Variant(name)},
       {u"FVoucherID", com::Variant(LONG{1})},
       {u"FBillerID", com::Variant(LONG{-1})},
       {u"Entry", com::Variant(static_cast<IDispatch*>(records::Vector(entries).Get()))}});
}

}  // namespace support

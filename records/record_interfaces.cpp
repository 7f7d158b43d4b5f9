/*
 * Describes the two record interfaces to the COM layer, entry by entry, for the type library in
 * records_module.cpp. Each description is a function-local static: the first call builds it and
 * later calls return the same object, so its address may be kept.
 */
#include "records/record_interfaces.h"

// Dispatch ids are part of the published interfaces: late-bound callers may hold them.

template <>
const com::InterfaceDesc& com::Describe<_KeyedRecord>() {
  // One starting id covers the whole list and no entry names its own, so inserting or reordering
  // entries would shift ids that callers already hold.
  static const InterfaceDesc desc = InterfaceBuilder<_KeyedRecord>()
                                        .DispIdsFrom(1)
                                        .Method<&_KeyedRecord::GetValue, kRetval>({u"Key"})
                                        .Method<&_KeyedRecord::SetValue>({u"Key", u"Value"})
                                        .Property<&_KeyedRecord::get_Count>()
                                        .Method<&_KeyedRecord::Exists, kRetval>({u"Key"})
                                        .Method<&_KeyedRecord::Remove>({u"Key"})
                                        .Method<&_KeyedRecord::Keys, kRetval>()
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<_RecordVector>() {
  // DISPID_VALUE makes Item the default member, reached without its name; DISPID_NEWENUM is the id
  // that For Each asks for.
  static const InterfaceDesc desc =
      InterfaceBuilder<_RecordVector>()
          .DispIdsFrom(1)
          .Method<&_RecordVector::Add, kRetval>({u"Item"})
          .Property<&_RecordVector::get_Count>()
          .Method<&_RecordVector::Item, kRetval>(DISPID_VALUE, {u"Index"})
          .Property<&_RecordVector::_NewEnum>(DISPID_NEWENUM)
          .Build();
  return desc;
}

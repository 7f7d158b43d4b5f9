#include "records/record_interfaces.h"

// Dispatch ids are part of the published interfaces: late-bound callers may hold them.

template <>
const com::InterfaceDesc& com::Describe<_KeyedRecord>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_KeyedRecord>(_KeyedRecord::kName)
          .Method<&_KeyedRecord::GetValue, kRetval>(u"GetValue", 1, {u"Key"})
          .Method<&_KeyedRecord::SetValue>(u"SetValue", 2, {u"Key", u"Value"})
          .Property<&_KeyedRecord::get_Count>(u"Count", 3)
          .Method<&_KeyedRecord::Exists, kRetval>(u"Exists", 4, {u"Key"})
          .Method<&_KeyedRecord::Remove>(u"Remove", 5, {u"Key"})
          .Method<&_KeyedRecord::Keys, kRetval>(u"Keys", 6)
          .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<_RecordVector>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_RecordVector>(_RecordVector::kName)
          .Method<&_RecordVector::Add, kRetval>(u"Add", 1, {u"Item"})
          .Property<&_RecordVector::get_Count>(u"Count", 2)
          .Method<&_RecordVector::Item, kRetval>(u"Item", DISPID_VALUE, {u"Index"})
          .Property<&_RecordVector::_NewEnum>(u"_NewEnum", DISPID_NEWENUM)
          .Build();
  return desc;
}

/*
 * Turns failed HRESULTs and null pointers of the record library into thrown errors. Calls on a
 * record or vector check the pointer before using it, and the string-view SetValue goes through
 * the BSTR one, so a single place makes that call.
 */
#include "parvolin/contracts/records.h"

#include "platform/com/activation.h"

namespace parvolin::contracts {
namespace {
void RequireObject(const void* p) {
  if (!p) com::Throw(CTL_E_OBJECTNOTSET);
}
}  // namespace

com::ComPtr<_KeyedRecord> NewKeyedRecord() {
  return com::CreateInstance<_KeyedRecord>(CLSID_KeyedRecord);
}

com::ComPtr<_RecordVector> NewRecordVector() {
  return com::CreateInstance<_RecordVector>(CLSID_RecordVector);
}

com::Variant GetValue(_KeyedRecord* record, std::u16string_view key) {
  RequireObject(record);
  com::Bstr name(key);
  com::Variant value;
  com::Check(record->GetValue(name.Get(), value.put()));
  return value;
}

void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value) {
  // The temporary BSTR lives until this statement ends, so it outlasts the call that borrows it.
  SetValue(record, com::Bstr(key), std::move(value));
}

void SetValue(_KeyedRecord* record, const com::Bstr& key, com::Variant value) {
  RequireObject(record);
  com::Check(record->SetValue(key.Get(), &value.Raw()));
}

void Add(_RecordVector* vector, _KeyedRecord* record) {
  RequireObject(vector);
  // A raw VARIANT, because no reference was added for it: clearing it would release a reference
  // the caller owns.
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_DISPATCH;
  item.pdispVal = record;  // borrowed: Add keeps its own reference
  LONG count = 0;
  com::Check(vector->Add(item, &count));
}

com::ComPtr<IEnumVARIANT> Enumerate(_RecordVector* vector) {
  RequireObject(vector);
  com::ComPtr<IUnknown> unknown;
  com::Check(vector->_NewEnum(unknown.put()));
  com::ComPtr<IEnumVARIANT> items = unknown.TryAs<IEnumVARIANT>();
  // Reached when the collection's enumerator object has no IEnumVARIANT interface.
  if (!items) com::Throw(CTL_E_OBJECTDOESNTSUPPORT);
  return items;
}

}  // namespace parvolin::contracts

#include "records/records.h"

#include "platform/com/activation.h"

namespace records {
namespace {

template <class T>
T* Require(T* object) {
  if (!object) com::Throw(CTL_E_OBJECTNOTSET);
  return object;
}

}  // namespace

com::ComPtr<_KeyedRecord> NewKeyedRecord() {
  return com::CreateInstance<_KeyedRecord>(CLSID_KeyedRecord);
}

com::ComPtr<_RecordVector> NewRecordVector() {
  return com::CreateInstance<_RecordVector>(CLSID_RecordVector);
}

com::Variant GetValue(_KeyedRecord* record, std::u16string_view key) {
  com::Bstr name(key);
  com::Variant value;
  com::Check(Require(record)->GetValue(name.Get(), value.put()));
  return value;
}

void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value) {
  com::Bstr name(key);
  com::Check(Require(record)->SetValue(name.Get(), &value.Raw()));
}

bool Exists(_KeyedRecord* record, std::u16string_view key) {
  com::Bstr name(key);
  VARIANT_BOOL exists = VARIANT_FALSE;
  com::Check(Require(record)->Exists(name.Get(), &exists));
  return exists != VARIANT_FALSE;
}

std::vector<std::u16string> Keys(_KeyedRecord* record) {
  com::ComPtr<IDispatch> keys;
  com::Check(Require(record)->Keys(keys.put()));
  com::ComPtr<_RecordVector> vector = keys.TryAs<_RecordVector>();
  if (!vector) com::Throw(CTL_E_TYPEMISMATCH, u"the keys of a record are not a record vector");
  std::vector<std::u16string> names;
  ForEach(vector.Get(), [&](const com::Variant& key) { names.push_back(com::ToText(key.Raw())); });
  return names;
}

LONG Add(_RecordVector* vector, const com::Variant& item) {
  LONG count = 0;
  com::Check(Require(vector)->Add(item.Raw(), &count));
  return count;
}

LONG Count(_RecordVector* vector) {
  LONG count = 0;
  com::Check(Require(vector)->get_Count(&count));
  return count;
}

com::Variant Item(_RecordVector* vector, LONG index) {
  com::Variant item;
  com::Check(Require(vector)->Item(index, item.put()));
  return item;
}

com::ComPtr<IEnumVARIANT> Enumerate(_RecordVector* vector) {
  com::ComPtr<IUnknown> unknown;
  com::Check(Require(vector)->_NewEnum(unknown.put()));
  com::ComPtr<IEnumVARIANT> items = unknown.TryAs<IEnumVARIANT>();
  if (!items) com::Throw(CTL_E_OBJECTDOESNTSUPPORT, u"_NewEnum gave no IEnumVARIANT");
  return items;
}

std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(_RecordVector* vector) {
  std::vector<com::ComPtr<_KeyedRecord>> records;
  ForEach(vector, [&](const com::Variant& item) {
    com::ComPtr<_KeyedRecord> record = com::ObjectAs<_KeyedRecord>(item.Raw());
    if (!record) com::Throw(CTL_E_TYPEMISMATCH, u"an item of the vector is not a record");
    records.push_back(std::move(record));
  });
  return records;
}

}  // namespace records

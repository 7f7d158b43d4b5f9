// The record library as the component uses it: new records and vectors created by class, and
// the early-bound calls on them, each turning a failed call into the callee's error.
#pragma once

#include <string_view>
#include <utility>

#include "platform/com/dispatch.h"
#include "records/record_interfaces.h"

namespace parvolin::contracts {

com::ComPtr<_KeyedRecord> NewKeyedRecord();
com::ComPtr<_RecordVector> NewRecordVector();

// `record.GetValue(key)`; a null record fails as object not set.
com::Variant GetValue(_KeyedRecord* record, std::u16string_view key);
// `record.SetValue key, value`.
void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value);
// The same with a key the caller already holds as a BSTR (a field's name), passed as it is.
void SetValue(_KeyedRecord* record, const com::Bstr& key, com::Variant value);
// The same on a record the caller holds.
inline com::Variant GetValue(const com::ComPtr<_KeyedRecord>& record, std::u16string_view key) {
  return GetValue(record.Get(), key);
}
inline void SetValue(const com::ComPtr<_KeyedRecord>& record, std::u16string_view key,
                     com::Variant value) {
  SetValue(record.Get(), key, std::move(value));
}
// `vector.Add item` with the record as a VT_DISPATCH item.
void Add(_RecordVector* vector, _KeyedRecord* record);

// `For Each item In vector`, each item taken as a KeyedRecord: a null vector fails as object not
// set, an item that is not a KeyedRecord as type mismatch.
template <class F>
void ForEachRecord(_RecordVector* vector, F&& body);

// The enumerator of a vector (its _NewEnum).
com::ComPtr<IEnumVARIANT> Enumerate(_RecordVector* vector);

template <class F>
void ForEachRecord(_RecordVector* vector, F&& body) {
  com::ComPtr<IEnumVARIANT> items = Enumerate(vector);
  for (;;) {
    com::Variant item;
    ULONG fetched = 0;
    HRESULT hr = items->Next(1, item.put(), &fetched);
    com::Check(hr);
    if (hr != S_OK || fetched == 0) break;
    com::ComPtr<_KeyedRecord> record = com::ObjectAs<_KeyedRecord>(item.Raw());
    if (!record && item.Type() != VT_DISPATCH) com::Throw(CTL_E_TYPEMISMATCH);
    body(record.Get());
  }
}

}  // namespace parvolin::contracts

// C++ convenience over the record library for code that builds or reads records (the data tier,
// the client tool): new objects created by class through the platform, and each early-bound
// call turned into a plain function that throws com::ComError with the object's own error.
// A null record or vector fails as "object not set" (91).
//
// Thread safety: as the objects themselves, apartment-bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/record_interfaces.h"

namespace records {

// A new, empty record or vector (CoCreateInstance by CLSID).
com::ComPtr<_KeyedRecord> NewKeyedRecord();
com::ComPtr<_RecordVector> NewRecordVector();

// The value under `key`; Empty when absent.
com::Variant GetValue(_KeyedRecord* record, std::u16string_view key);
// Adds or replaces the value under `key`; the record keeps its own copy.
void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value);
bool Exists(_KeyedRecord* record, std::u16string_view key);
// The keys in insertion order.
std::vector<std::u16string> Keys(_KeyedRecord* record);

// Appends a copy of `item` (a reference for an object); gives the new count.
LONG Add(_RecordVector* vector, const com::Variant& item);
LONG Count(_RecordVector* vector);
// The item at a 0-based index; DISP_E_BADINDEX outside the range.
com::Variant Item(_RecordVector* vector, LONG index);
// The vector's enumerator (its _NewEnum).
com::ComPtr<IEnumVARIANT> Enumerate(_RecordVector* vector);

// Calls body(const com::Variant& item) for each item in order, through the enumerator.
template <class F>
void ForEach(_RecordVector* vector, F&& body) {
  com::ComPtr<IEnumVARIANT> items = Enumerate(vector);
  for (;;) {
    com::Variant item;
    ULONG fetched = 0;
    HRESULT hr = items->Next(1, item.put(), &fetched);
    com::Check(hr);
    if (fetched == 0) break;
    body(static_cast<const com::Variant&>(item));
  }
}

// The items of a vector of records, each as a KeyedRecord; an item that is not one throws type
// mismatch (13).
std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(_RecordVector* vector);

}  // namespace records

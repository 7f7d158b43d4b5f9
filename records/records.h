// C++ convenience over the record library's interfaces for every code that builds or reads
// records (the component, the data tier, the client tool, the tests): new objects created by
// class through the platform, and each early-bound call turned into a plain function that
// throws com::ComError with the object's own error. It calls nothing but the interfaces of
// record_interfaces.h, so any server registered for the classes can stand behind it.
// A null record or vector fails as "object not set" (91) before anything is allocated.
//
// Thread safety: as the objects themselves, apartment-bound.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/record_interfaces.h"

namespace records {

// A new, empty record or vector (CoCreateInstance by CLSID).
com::ComPtr<_KeyedRecord> NewKeyedRecord();
com::ComPtr<_RecordVector> NewRecordVector();

// Makes new, empty records through one class object, held from the first record made until
// the maker goes: for code that makes many at once (a conversion makes one per row), which
// CoCreateInstance would have ask the platform for the class object anew for each. A maker
// that makes nothing asks for nothing; failures are CoCreateInstance's.
class RecordMaker {
 public:
  com::ComPtr<_KeyedRecord> New();

 private:
  com::ComPtr<IClassFactory> factory_;
};

// A new record holding `values` in their order.
using KeyValues = std::initializer_list<std::pair<std::u16string_view, com::Variant>>;
com::ComPtr<_KeyedRecord> Record(KeyValues values);
// A new vector holding a reference to each of `items` in their order.
com::ComPtr<_RecordVector> Vector(const std::vector<com::ComPtr<_KeyedRecord>>& items);

// The value under `key`; Empty when absent.
com::Variant GetValue(_KeyedRecord* record, std::u16string_view key);
inline com::Variant GetValue(const com::ComPtr<_KeyedRecord>& record, std::u16string_view key) {
  return GetValue(record.Get(), key);
}
// Adds or replaces the value under `key`; the record keeps its own copy.
void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value);
// The same with a key the caller already holds as a BSTR (a field's name), passed as it is.
void SetValue(_KeyedRecord* record, const com::Bstr& key, com::Variant value);
inline void SetValue(const com::ComPtr<_KeyedRecord>& record, std::u16string_view key,
                     com::Variant value) {
  SetValue(record.Get(), key, std::move(value));
}
bool Exists(_KeyedRecord* record, std::u16string_view key);
// The keys in insertion order.
std::vector<std::u16string> Keys(_KeyedRecord* record);

// A key as the record gave it (no copy of its text) with its value.
struct Field {
  com::Bstr key;
  com::Variant value;
};
// The keys of `record` with their values, in the record's order.
std::vector<Field> Fields(_KeyedRecord* record);

// Appends a copy of `item` (a reference for an object); gives the new count.
LONG Add(_RecordVector* vector, const com::Variant& item);
// Appends `record` as a VT_DISPATCH item; the vector keeps its own reference.
LONG Add(_RecordVector* vector, _KeyedRecord* record);
LONG Count(_RecordVector* vector);
// The item at a 0-based index; DISP_E_BADINDEX outside the range.
com::Variant Item(_RecordVector* vector, LONG index);
// The vector's enumerator (its _NewEnum).
com::ComPtr<IEnumVARIANT> Enumerate(_RecordVector* vector);

// Calls body(const com::Variant& item) for each item in order, through the enumerator (the
// `For Each item In vector` of a late-bound client). The walk ends at the first call of Next
// that does not give one item with S_OK.
template <class F>
void ForEach(_RecordVector* vector, F&& body) {
  com::ComPtr<IEnumVARIANT> items = Enumerate(vector);
  for (;;) {
    com::Variant item;
    ULONG fetched = 0;
    HRESULT hr = items->Next(1, item.put(), &fetched);
    com::Check(hr);
    if (hr != S_OK || fetched == 0) break;
    body(static_cast<const com::Variant&>(item));
  }
}

// The same with each item taken as a KeyedRecord, as a late-bound client's `item.GetValue`
// takes it: Nothing reaches body as a null record (object not set on first use); any other item
// that is not a record throws type mismatch (13).
template <class F>
void ForEachRecord(_RecordVector* vector, F&& body) {
  ForEach(vector, [&](const com::Variant& item) {
    com::ComPtr<_KeyedRecord> record = com::ObjectAs<_KeyedRecord>(item.Raw());
    if (!record && item.Type() != VT_DISPATCH) com::Throw(CTL_E_TYPEMISMATCH);
    body(record.Get());
  });
}

// The items of a vector of records, each as a KeyedRecord; an item that is not one throws type
// mismatch (13).
std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(_RecordVector* vector);

}  // namespace records

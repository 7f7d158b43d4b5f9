/*
 * Turns HRESULT-returning calls on records and vectors into functions that return their result and
 * throw on failure. Builders create an object and fill it through SetValue or Add, one element at
 * a time. Reading all fields has two routes: one bulk call where the record offers
 * _KeyedRecordFields, otherwise its key vector and one GetValue per key. Apart from the class
 * object a RecordMaker holds, nothing is kept between calls.
 */
#include "records/records.h"

#include <algorithm>
#include <optional>

#include "platform/com/activation.h"

namespace records {
namespace {

// Hands the pointer back so that the check and the call fit in one expression, with the throw
// coming before the dereference.
template <class T>
T* Require(T* object) {
  if (!object) com::Throw(CTL_E_OBJECTNOTSET);
  return object;
}

// Keys promises only an IDispatch, so the vector interface has to be queried for; a record that
// answers with another kind of object ends in a type mismatch.
com::ComPtr<_RecordVector> KeyVector(_KeyedRecord* record) {
  com::ComPtr<IDispatch> keys;
  com::Check(Require(record)->Keys(keys.put()));
  com::ComPtr<_RecordVector> vector = keys.TryAs<_RecordVector>();
  if (!vector) com::Throw(CTL_E_TYPEMISMATCH, u"the keys of a record are not a record vector");
  return vector;
}

}  // namespace

com::ComPtr<_KeyedRecord> NewKeyedRecord() {
  return com::CreateInstance<_KeyedRecord>(CLSID_KeyedRecord);
}

com::ComPtr<_KeyedRecord> RecordMaker::New() {
  // Filled on the first call only. If that fails, Check throws with factory_ still empty, and the
  // next New asks again.
  if (!factory_)
    com::Check(CoGetClassObject(CLSID_KeyedRecord, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                factory_.put_void()));
  com::ComPtr<_KeyedRecord> record;
  com::Check(factory_->CreateInstance(nullptr, com::IidOf<_KeyedRecord>(), record.put_void()));
  return record;
}

com::ComPtr<_RecordVector> NewRecordVector() {
  return com::CreateInstance<_RecordVector>(CLSID_RecordVector);
}

com::ComPtr<_KeyedRecord> Record(KeyValues values) {
  com::ComPtr<_KeyedRecord> record = NewKeyedRecord();
  // A key given twice keeps its first position and takes the later value: FID=1, FName, FID=2
  // gives FID=2, then FName.
  for (const auto& [key, value] : values) SetValue(record.Get(), key, value);
  return record;
}

com::ComPtr<_RecordVector> Vector(const std::vector<com::ComPtr<_KeyedRecord>>& items) {
  com::ComPtr<_RecordVector> vector = NewRecordVector();
  for (const auto& item : items) Add(vector.Get(), item.Get());
  return vector;
}

com::Variant GetValue(_KeyedRecord* record, std::u16string_view key) {
  Require(record);
  com::Bstr name(key);
  com::Variant value;
  com::Check(record->GetValue(name.Get(), value.put()));
  return value;
}

void SetValue(_KeyedRecord* record, std::u16string_view key, com::Variant value) {
  // The overload below checks too, but its Bstr argument would be built before that check ran.
  Require(record);
  SetValue(record, com::Bstr(key), std::move(value));
}

void SetValue(_KeyedRecord* record, const com::Bstr& key, com::Variant value) {
  com::Check(Require(record)->SetValue(key.Get(), &value.Raw()));
}

bool Exists(_KeyedRecord* record, std::u16string_view key) {
  Require(record);
  com::Bstr name(key);
  VARIANT_BOOL exists = VARIANT_FALSE;
  com::Check(record->Exists(name.Get(), &exists));
  // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
  return exists != VARIANT_FALSE;
}

std::vector<std::u16string> Keys(_KeyedRecord* record) {
  std::vector<std::u16string> names;
  // The temporary ComPtr lives until the end of this full expression, which keeps the key vector
  // alive for the whole walk.
  ForEach(KeyVector(record).Get(),
          [&](const com::Variant& key) { names.push_back(com::ToText(key.Raw())); });
  return names;
}

namespace {

// The fields of a record of this library, in one call; nullopt for a record without that call.
std::optional<std::vector<Field>> FieldsInOneCall(_KeyedRecord* record) {
  com::ComPtr<_KeyedRecordFields> whole;
  if (FAILED(record->QueryInterface(com::IidOf<_KeyedRecordFields>(), whole.put_void())))
    return std::nullopt;
  // Most records fit on the stack; a larger one says how many it holds, and is asked again.
  constexpr ULONG kOnStack = 16;
  BSTR stack_keys[kOnStack];
  VARIANT stack_values[kOnStack];
  std::vector<BSTR> heap_keys;
  std::vector<VARIANT> heap_values;
  BSTR* keys = stack_keys;
  VARIANT* values = stack_values;
  ULONG count = 0;
  HRESULT hr = whole->GetFields(kOnStack, keys, values, &count);
  // S_FALSE is a success code that Check would let pass, so it is tested first. With 40 fields the
  // first call offers 16 places and gets S_FALSE with count 40; the second offers 40.
  if (hr == S_FALSE) {
    heap_keys.resize(count);
    heap_values.resize(count);
    keys = heap_keys.data();
    values = heap_values.data();
    ULONG capacity = count;
    hr = whole->GetFields(capacity, keys, values, &count);
    if (hr == S_FALSE) com::Throw(E_UNEXPECTED, u"the record grew while it was read");
  }
  com::Check(hr);
  std::vector<Field> fields;
  // With the room reserved, push_back does not reallocate while later entries still wait for an
  // owner. Adopt takes over each raw BSTR and VARIANT without copying.
  fields.reserve(count);
  for (ULONG i = 0; i < count; ++i)
    fields.push_back({com::Bstr::Adopt(keys[i]), com::Variant::Adopt(values[i])});
  return fields;
}

}  // namespace

std::vector<Field> Fields(_KeyedRecord* record) {
  // An empty record gives an engaged optional holding an empty vector, so only a record lacking
  // the bulk interface goes on to the loop below.
  if (std::optional<std::vector<Field>> fields = FieldsInOneCall(Require(record)))
    return std::move(*fields);
  com::ComPtr<_RecordVector> keys = KeyVector(record);
  LONG count = Count(keys.Get());
  std::vector<Field> fields;
  // A negative count cast to size_t would ask for an enormous reservation; -1 becomes 0 here, and
  // the loop does not run.
  fields.reserve(static_cast<std::size_t>(std::max<LONG>(count, 0)));
  for (LONG i = 0; i < count; ++i) {
    // Straight through the interface: this runs for every key of every record a store saves.
    com::Variant item;
    com::Check(keys->Item(i, item.put()));
    // The key as the vector gave it, passed back as it is: no copy of its text.
    com::Bstr key;
    if (item.Type() == VT_BSTR) {
      VARIANT raw;
      // Detach leaves item without the string, so the adopting Bstr is its one owner and it is
      // freed once.
      item.Detach(&raw);
      key = com::Bstr::Adopt(raw.bstrVal);
    } else {
      key = com::Bstr(com::ToText(item.Raw()));
    }
    com::Variant value;
    com::Check(record->GetValue(key.Get(), value.put()));
    fields.push_back({std::move(key), std::move(value)});
  }
  return fields;
}

// The count includes the new item, whose index is therefore count - 1: the first Add gives 1 for
// index 0.
LONG Add(_RecordVector* vector, const com::Variant& item) {
  LONG count = 0;
  com::Check(Require(vector)->Add(item.Raw(), &count));
  return count;
}

// Only the vector must be non-null; a null record is added as Nothing. The VARIANT is not cleared
// afterwards, as that would release a reference never taken here.
LONG Add(_RecordVector* vector, _KeyedRecord* record) {
  Require(vector);
  VARIANT item;
  VariantInit(&item);
  item.vt = VT_DISPATCH;
  item.pdispVal = record;  // borrowed: Add keeps its own reference
  LONG count = 0;
  com::Check(vector->Add(item, &count));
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
  // _NewEnum is typed as IUnknown, so the enumerator interface must be queried for before Next can
  // be called.
  com::ComPtr<IEnumVARIANT> items = unknown.TryAs<IEnumVARIANT>();
  if (!items) com::Throw(CTL_E_OBJECTDOESNTSUPPORT);
  return items;
}

std::vector<com::ComPtr<_KeyedRecord>> RecordsOf(_RecordVector* vector) {
  std::vector<com::ComPtr<_KeyedRecord>> records;
  ForEach(vector, [&](const com::Variant& item) {
    com::ComPtr<_KeyedRecord> record = com::ObjectAs<_KeyedRecord>(item.Raw());
    // Nothing also arrives here as null and is refused, unlike in ForEachRecord. The throw ends
    // the walk and discards the records gathered so far.
    if (!record) com::Throw(CTL_E_TYPEMISMATCH, u"an item of the vector is not a record");
    records.push_back(std::move(record));
  });
  return records;
}

}  // namespace records

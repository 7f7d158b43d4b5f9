#include <limits>

#include "records/record_objects.h"

namespace records {

com::Variant OwnCopy(const VARIANT& value, std::u16string_view what,
                     std::optional<std::u16string_view> key) {
  com::Variant copy;
  HRESULT hr = VariantCopyInd(copy.put(), &value);
  if (FAILED(hr)) {
    std::u16string description = u"cannot " + std::u16string(what) + u" of type " +
                                 com::Utf8ToUtf16(std::to_string(value.vt));
    if (key) description += u" under key \"" + std::u16string(*key) + u"\"";
    com::Throw(hr, description);
  }
  return copy;
}

LONG CountOf(std::size_t size, std::u16string_view description) {
  if (size > static_cast<std::size_t>(std::numeric_limits<LONG>::max()))
    com::Throw(DISP_E_OVERFLOW, description);
  return static_cast<LONG>(size);
}

KeyedRecord::Entry* KeyedRecord::Find(std::u16string_view key) {
  for (Entry& entry : entries_)
    if (entry.key == key) return &entry;
  return nullptr;
}

HRESULT KeyedRecord::GetValue(BSTR key, VARIANT* value) {
  return InApartment(*this, [&] {
    com::CheckOut(value);
    VariantInit(value);
    if (Entry* entry = Find(com::View(key))) {
      com::Variant copy = OwnCopy(entry->value.Raw(), u"keep the value", com::View(key));
      copy.Detach(value);
    }
  });
}

HRESULT KeyedRecord::SetValue(BSTR key, VARIANT* value) {
  return InApartment(*this, [&] {
    com::CheckOut(value);
    com::Variant copy = OwnCopy(*value, u"keep the value", com::View(key));
    if (Entry* entry = Find(com::View(key))) {
      entry->value = std::move(copy);
    } else {
      entries_.push_back({std::u16string(com::View(key)), std::move(copy)});
    }
  });
}

HRESULT KeyedRecord::get_Count(LONG* count) {
  return InApartment(*this, [&] {
    com::CheckOut(count);
    *count = CountOf(entries_.size());
  });
}

HRESULT KeyedRecord::Exists(BSTR key, VARIANT_BOOL* exists) {
  return InApartment(*this, [&] {
    com::CheckOut(exists);
    *exists = Find(com::View(key)) ? VARIANT_TRUE : VARIANT_FALSE;
  });
}

HRESULT KeyedRecord::Remove(BSTR key) {
  return InApartment(*this, [&] {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.key == com::View(key); });
  });
}

HRESULT KeyedRecord::Keys(IDispatch** keys) {
  return InApartment(*this, [&] {
    com::CheckOut(keys);
    *keys = nullptr;
    com::ComPtr<RecordVector> vector = RecordVector::Make();
    for (const Entry& entry : entries_)
      vector->Append(com::Variant(std::u16string_view(entry.key)));
    *keys = static_cast<_RecordVector*>(vector.Detach());
  });
}

}  // namespace records

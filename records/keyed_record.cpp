#include <algorithm>
#include <limits>

#include "records/record_objects.h"

namespace records {

com::Variant OwnCopy(const VARIANT& value, std::u16string_view what,
                     std::optional<std::u16string_view> key) {
  // An object, most items of a vector: a new reference is the whole copy.
  if (value.vt == VT_DISPATCH) return com::Variant(value.pdispVal);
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

namespace {

// Longer lists are not offered to later records: the apartment would keep them alive.
constexpr std::size_t kMaxSharedKeys = 64;

// The list of keys the last record of this apartment grew, for the next one to share; in the
// static TLS block, as this module is loaded and unloaded at run time.
SharedKeys& LastKeys() {
  PARVOLIN_STATIC_TLS thread_local SharedKeys last;
  return last;
}

}  // namespace

std::optional<std::size_t> KeyedRecord::Find(std::u16string_view key) const {
  for (std::size_t i = 0; i < values_.size(); ++i)
    if ((*keys_)[i] == key) return i;
  return std::nullopt;
}

std::optional<std::size_t> KeyedRecord::PlaceFor(std::u16string_view key, bool* next) const {
  const std::size_t n = values_.size();
  *next = keys_ && n < keys_->size() && (*keys_)[n] == key;
  return *next ? std::nullopt : Find(key);
}

void KeyedRecord::AddKey(std::u16string_view key, bool next) {
  const std::size_t n = values_.size();
  if (next) {
    // The list already goes on with this key: the common case, the records of a conversion.
  } else if (n > 0 && n == keys_->size()) {
    keys_->emplace_back(key);  // at the end of the list: grown in place
    if (keys_->size() > kMaxSharedKeys && LastKeys() == keys_) LastKeys().reset();
  } else if (SharedKeys& last = LastKeys(); n == 0 && last && !last->empty() && (*last)[0] == key) {
    keys_ = last;
  } else {
    // A new sequence of keys from here on: the ones so far, then this one.
    SharedKeys fresh = n == 0 ? SharedKeys::Make({})
                              : SharedKeys::Make(KeyList(keys_->begin(), keys_->begin() + n));
    fresh->emplace_back(key);
    keys_ = std::move(fresh);
    if (keys_->size() <= kMaxSharedKeys) last = keys_;
  }
  values_.Reserve(std::max(keys_->size(), n + 1));
}

HRESULT KeyedRecord::GetValue(BSTR key, VARIANT* value) {
  return InApartment(*this, [&] {
    com::CheckOut(value);
    VariantInit(value);
    if (std::optional<std::size_t> i = Find(com::View(key)))
      values_.CopyOut(*i, value, com::View(key));
  });
}

HRESULT KeyedRecord::GetFields(ULONG capacity, BSTR* keys, VARIANT* values, ULONG* count) {
  return InApartment(*this, [&]() -> HRESULT {
    com::CheckOut(count);
    *count = 0;
    const std::size_t n = values_.size();
    if (n > std::numeric_limits<ULONG>::max()) com::Throw(DISP_E_OVERFLOW, u"too many keys");
    *count = static_cast<ULONG>(n);
    if (n > capacity) return S_FALSE;
    if (n > 0 && (!keys || !values)) com::Throw(E_POINTER);
    // Copied whole before any is handed over, so that a failing copy leaves the caller nothing
    // to free.
    std::vector<com::Variant> copies;
    std::vector<com::Bstr> names;
    copies.reserve(n);
    names.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      com::Variant copy;
      values_.CopyOut(i, copy.put(), (*keys_)[i]);
      copies.push_back(std::move(copy));
      names.emplace_back(std::u16string_view((*keys_)[i]));
    }
    for (std::size_t i = 0; i < n; ++i) {
      keys[i] = names[i].Detach();
      copies[i].Detach(&values[i]);
    }
    return S_OK;
  });
}

HRESULT KeyedRecord::SetValue(BSTR key, VARIANT* value) {
  return InApartment(*this, [&] {
    com::CheckOut(value);
    const std::u16string_view name = com::View(key);
    bool next = false;
    if (std::optional<std::size_t> i = PlaceFor(name, &next)) {
      values_.Replace(*i, *value, name);
    } else {
      AddKey(name, next);
      values_.Append(*value, name);
    }
  });
}

HRESULT KeyedRecord::get_Count(LONG* count) {
  return InApartment(*this, [&] {
    com::CheckOut(count);
    *count = CountOf(values_.size());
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
    std::optional<std::size_t> i = Find(com::View(key));
    if (!i) return;
    KeyList own;
    own.reserve(values_.size() - 1);
    for (std::size_t k = 0; k < values_.size(); ++k)
      if (k != *i) own.push_back((*keys_)[k]);
    values_.Erase(*i);
    keys_ = SharedKeys::Make(std::move(own));
  });
}

HRESULT KeyedRecord::Keys(IDispatch** keys) {
  return InApartment(*this, [&] {
    com::CheckOut(keys);
    *keys = nullptr;
    com::ComPtr<RecordVector> vector = RecordVector::Make();
    for (std::size_t i = 0; i < values_.size(); ++i)
      vector->Append(com::Variant(std::u16string_view((*keys_)[i])));
    *keys = static_cast<_RecordVector*>(vector.Detach());
  });
}

}  // namespace records

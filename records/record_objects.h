// The record library's objects, inside its server module: `KeyedRecord`, `RecordVector` and the
// enumerator a vector hands out. Clients never see these classes, only the interfaces of
// records/record_interfaces.h.
//
// Choices the contract leaves open, made here:
// - KeyedRecord keys compare exactly (case-sensitive, code unit for code unit) and keep their
//   insertion order; replacing a value keeps the key's place. GetValue of an absent key gives
//   Empty and succeeds, so a caller can test for Empty without handling an error.
// - A record keeps its values in one block (records/value_store.h) and its keys in a list shared
//   with the records that were given the same keys in the same order before it in the same
//   apartment: a conversion making one record per row keeps its field names once, not once per
//   row. A list only ever grows at its end, and only in its apartment, so a record's keys (the
//   first Count of its list) never change under it; Remove gives the record a list of its own.
//   The keys of a list are distinct, so a key that is the next one of the record's list is new
//   to the record without a search.
// - SetValue and Add store their own copy through BYREF (VariantCopyInd): a BSTR is copied, an
//   object gains a reference. A record that holds itself, directly or through a vector, is never
//   freed, as with any reference cycle.
// - RecordVector indexes from 0. Its enumerators walk a snapshot taken by _NewEnum: items added
//   later are not seen by an enumerator already handed out.
//
// Thread safety: apartment-bound; a call from a thread other than the creating one fails with
// RPC_E_WRONG_THREAD.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/record_interfaces.h"
#include "records/value_store.h"

namespace records {

// Runs a method body of `object` at the interface boundary, in the object's apartment only.
// A body may return a success code of its own (S_FALSE); a thrown failure wins.
template <class O, class F>
HRESULT InApartment(const O& object, F&& body) noexcept {
  HRESULT status = S_OK;
  HRESULT hr = com::Boundary([&] {
    object.CheckApartment();
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
    } else {
      status = body();
    }
  });
  return FAILED(hr) ? hr : status;
}

// A copy of `value` for an object to keep, through BYREF (VariantCopyInd). A failure throws its
// code, described as "cannot <what> of type <vt>" and, when given, " under key \"<key>\"".
com::Variant OwnCopy(const VARIANT& value, std::u16string_view what,
                     std::optional<std::u16string_view> key = std::nullopt);

// `size` as a count, which the interfaces give as a LONG: beyond its range DISP_E_OVERFLOW,
// with `description` (the standard text when empty).
LONG CountOf(std::size_t size, std::u16string_view description = {});

// A list of keys shared by the records that use it: one pointer in each, the count in the list.
class SharedKeys {
 public:
  using List = std::vector<std::u16string>;
  SharedKeys() = default;
  static SharedKeys Make(List list) {
    SharedKeys keys;
    keys.node_ = new Node{{1}, std::move(list)};
    return keys;
  }
  SharedKeys(const SharedKeys& other) : node_(other.node_) {
    if (node_) ++node_->refs;
  }
  SharedKeys(SharedKeys&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  SharedKeys& operator=(SharedKeys other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~SharedKeys() {
    if (node_ && --node_->refs == 0) delete node_;
  }
  explicit operator bool() const { return node_ != nullptr; }
  List& operator*() const { return node_->list; }
  List* operator->() const { return &node_->list; }
  bool operator==(const SharedKeys& other) const { return node_ == other.node_; }
  void reset() { *this = SharedKeys(); }

 private:
  struct Node {
    std::atomic<long> refs;  // a record may be released on any thread
    List list;
  };
  Node* node_ = nullptr;
};

class KeyedRecord final : public com::Dispatch<KeyedRecord, _KeyedRecord, _KeyedRecordFields> {
 public:
  HRESULT STDMETHODCALLTYPE GetFields(ULONG capacity, BSTR* keys, VARIANT* values,
                                      ULONG* count) override;
  HRESULT STDMETHODCALLTYPE GetValue(BSTR key, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE SetValue(BSTR key, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override;
  HRESULT STDMETHODCALLTYPE Exists(BSTR key, VARIANT_BOOL* exists) override;
  HRESULT STDMETHODCALLTYPE Remove(BSTR key) override;
  HRESULT STDMETHODCALLTYPE Keys(IDispatch** keys) override;

 private:
  using KeyList = SharedKeys::List;

  // The place of `key`; records are small, so a scan is cheapest.
  std::optional<std::size_t> Find(std::u16string_view key) const;
  // Where SetValue puts the value under `key`: its place, or none for a new key; sets *next
  // when the key is the one the record's list goes on with.
  std::optional<std::size_t> PlaceFor(std::u16string_view key, bool* next) const;
  // Makes `key` the key of the next value, sharing a list where one fits; `next` as PlaceFor
  // gave it.
  void AddKey(std::u16string_view key, bool next);

  SharedKeys keys_;    // values_[i] is under (*keys_)[i]
  ValueStore values_;  // in insertion order
};

class RecordVector final : public com::Dispatch<RecordVector, _RecordVector> {
 public:
  using Items = std::vector<com::Variant>;

  HRESULT STDMETHODCALLTYPE Add(VARIANT item, LONG* count) override;
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override;
  HRESULT STDMETHODCALLTYPE Item(LONG index, VARIANT* item) override;
  HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown** enumerator) override;

  // Appends a value the caller has already copied; gives the new count.
  LONG Append(com::Variant item);

 private:
  // Shared with the enumerators' snapshots until the next change copies it.
  std::shared_ptr<Items> items_ = std::make_shared<Items>();
};

// IEnumVARIANT over a snapshot of a vector's items.
class VariantEnumerator final : public com::Object<VariantEnumerator, IEnumVARIANT> {
 public:
  VariantEnumerator(std::shared_ptr<const RecordVector::Items> items, std::size_t position)
      : items_(std::move(items)), position_(position) {}

  HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override;

 private:
  std::shared_ptr<const RecordVector::Items> items_;
  std::size_t position_;
};

}  // namespace records

/*
 * Keeps an ordered list of variants and hands out enumerators over it. Add copies the caller's
 * item and Append stores it. _NewEnum shares the current list with an enumerator, and Append moves
 * the vector to a copy while the list is shared, so an enumerator's items stay as they were.
 * Interface methods run their bodies through InApartment, which turns a throw into the returned
 * HRESULT.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "records/record_objects.h"

namespace records {

LONG RecordVector::Append(com::Variant item) {
  using namespace std::string_view_literals;  // the text's length known without a count
  // Worked out before anything changes, so an overflow throws with the vector as it was.
  const LONG count =
      CountOf(items_->size() + 1, u"a record vector holds at most 2147483647 items"sv);
  // An enumerator still walks the current items: leave them to it and change a copy.
  if (items_.use_count() > 1) items_ = std::make_shared<Items>(*items_);
  items_->push_back(std::move(item));
  return count;
}

HRESULT RecordVector::Add(VARIANT item, LONG* count) {
  return InApartment(*this, [&] {
    com::CheckOut(count);
    *count = Append(OwnCopy(item, u"add an item"));
  });
}

HRESULT RecordVector::get_Count(LONG* count) {
  return InApartment(*this, [&] {
    com::CheckOut(count);
    *count = CountOf(items_->size());
  });
}

HRESULT RecordVector::Item(LONG index, VARIANT* item) {
  return InApartment(*this, [&] {
    com::CheckOut(item);
    VariantInit(item);
    if (index < 0 || static_cast<std::size_t>(index) >= items_->size()) {
      com::Throw(DISP_E_BADINDEX,
                 u"index " + com::Utf8ToUtf16(std::to_string(index)) + u" is outside 0.." +
                     com::Utf8ToUtf16(std::to_string(static_cast<long long>(items_->size()) - 1)));
    }
    com::Check(VariantCopy(item, &(*items_)[static_cast<std::size_t>(index)].Raw()));
  });
}

HRESULT RecordVector::_NewEnum(IUnknown** enumerator) {
  return InApartment(*this, [&] {
    com::CheckOut(enumerator);
    *enumerator = VariantEnumerator::Make(items_, 0).Detach();
  });
}

HRESULT VariantEnumerator::Next(ULONG count, VARIANT* items, ULONG* fetched) {
  // Done outside InApartment, so the count is 0 even when the apartment check fails.
  if (fetched) *fetched = 0;
  return InApartment(*this, [&] {
    if (count > 0) com::CheckOut(items);
    ULONG n = 0;
    for (; n < count && position_ < items_->size(); ++n, ++position_) {
      VariantInit(&items[n]);
      HRESULT hr = VariantCopy(&items[n], &(*items_)[position_].Raw());
      if (FAILED(hr)) {
        // A failed copy undoes the whole call: the copies made are freed and the position returns
        // to where it began.
        for (ULONG i = 0; i < n; ++i) VariantClear(&items[i]);
        position_ -= n;
        com::Throw(hr);
      }
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  });
}

HRESULT VariantEnumerator::Skip(ULONG count) {
  return InApartment(*this, [&] {
    // position_ never passes the size, so this can't wrap. With 5 items at position 3, Skip(4)
    // moves by 2 and gives S_FALSE.
    std::size_t left = items_->size() - position_;
    std::size_t skipped = std::min<std::size_t>(count, left);
    position_ += skipped;
    return skipped == count ? S_OK : S_FALSE;
  });
}

HRESULT VariantEnumerator::Reset() {
  return InApartment(*this, [&] { position_ = 0; });
}

HRESULT VariantEnumerator::Clone(IEnumVARIANT** copy) {
  return InApartment(*this, [&] {
    com::CheckOut(copy);
    *copy = VariantEnumerator::Make(items_, position_).Detach();
  });
}

}  // namespace records

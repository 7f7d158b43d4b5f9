// The values of one record, in one block of memory: a cell of 12 bytes per value, then the
// texts among them (a byte a unit where every unit is below 0x100, else two). A record made by a
// conversion (one per row) is one object and one block, sized at its first value from the keys it
// shares and the texts of the record made before it, and freed in one go.
//
// A value whose type fits in 8 bytes (numbers, dates, currency, booleans, error codes, Empty,
// Null) is kept in its cell; a text's units in the block after the cells; anything else (an
// object, a decimal, an array) as a VARIANT of its own that the cell points to. What the
// record hands out is always a new VARIANT of the value's own type, as VariantCopy makes it.
//
// Thread safety: none; the record that owns it is apartment-bound.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/com/variant.h"

namespace records {

class ValueStore {
 public:
  ValueStore();
  ~ValueStore();
  ValueStore(const ValueStore&) = delete;
  ValueStore& operator=(const ValueStore&) = delete;

  std::size_t size() const { return count_; }
  // Room for `values` values and, at the first, for texts as long as the last record's.
  void Reserve(std::size_t values);
  // Appends, or puts in place of value i, a copy of `value` (through BYREF: VariantCopyInd).
  // A value that cannot be copied throws as OwnCopy, naming `key`; the store is unchanged.
  void Append(const VARIANT& value, std::u16string_view key);
  void Replace(std::size_t i, const VARIANT& value, std::u16string_view key);
  void Erase(std::size_t i);
  // A new VARIANT of value i, which the caller owns (an empty *out on entry); a failure to
  // copy it names `key`.
  void CopyOut(std::size_t i, VARIANT* out, std::u16string_view key) const;

 private:
  struct Cell;
  // Append and Replace of a value that is not BYREF: `value` itself, or the copy `resolved`
  // made through BYREF, which a boxed cell takes over.
  void AppendResolved(const VARIANT& value, std::u16string_view key, com::Variant* resolved);
  void ReplaceResolved(std::size_t i, const VARIANT& value, std::u16string_view key,
                       com::Variant* resolved);
  // A cell holding a copy of `value` (its text not yet stored); throws before anything else.
  Cell MakeCell(const VARIANT& value, std::u16string_view key, com::Variant* resolved) const;
  // Stores the units of a text cell made by MakeCell, in place of `old` where they fit.
  void StoreText(Cell& cell, const VARIANT& text, const Cell* old);
  static bool FitsInPlaceOf(const Cell& cell, const Cell& old);
  // A block of at least `cells` cells with room for `text_bytes` more bytes of text.
  void Grow(std::size_t cells, std::size_t text_bytes);
  unsigned char* Texts() const;
  static void Free(Cell& cell);

  Cell* cells_ = nullptr;  // the block: cell_capacity_ cells, then text_capacity_ bytes
  std::uint32_t count_ = 0;
  std::uint32_t cell_capacity_ = 0;
  std::uint32_t text_used_ = 0;  // bytes stored, with those of values since replaced
  std::uint32_t text_capacity_ = 0;
};

}  // namespace records

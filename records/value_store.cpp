#include "records/value_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "records/record_objects.h"

namespace records {

struct ValueStore::Cell {
  // A text of units below 0x100 alone (most of them) is kept in a byte a unit.
  enum class Held : std::uint8_t { kInCell, kText, kNarrowText, kNullText, kBoxed };
  VARTYPE vt;
  Held held;
  // kInCell: the VARIANT's first 8 bytes of data; kText, kNarrowText: the byte where the text
  // begins among the texts, then its length in units; kBoxed: the VARIANT it owns. Two 32-bit
  // words, so that a cell takes 12 bytes.
  std::uint32_t word[2];

  std::uint32_t& text_at() { return word[0]; }
  std::uint32_t text_at() const { return word[0]; }
  std::uint32_t& units() { return word[1]; }
  std::uint32_t units() const { return word[1]; }
  VARIANT* boxed() const {
    std::uintptr_t at = 0;
    std::memcpy(&at, word, sizeof at);
    return reinterpret_cast<VARIANT*>(at);
  }
  void set_boxed(VARIANT* box) {
    const auto at = reinterpret_cast<std::uintptr_t>(box);
    std::memcpy(word, &at, sizeof at);
  }
  bool IsText() const { return held == Held::kText || held == Held::kNarrowText; }
  std::size_t TextBytes() const { return held == Held::kText ? units() * std::size_t{2} : units(); }
};

ValueStore::ValueStore() {
  static_assert(sizeof(Cell) == 12, "a cell is a type and 8 bytes");
}

namespace {

// The types whose whole value is in the first 8 bytes of a VARIANT's data and owns nothing.
bool FitsInCell(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_ERROR:
    case VT_BOOL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
      return true;
    default:
      return false;
  }
}

// Room for the texts of the next record of this apartment: the bytes the last record stored,
// up to a bound, so that records made alike take one block each. Plain data in the static TLS
// block, as this module is loaded and unloaded at run time.
constexpr std::uint32_t kMostHintedBytes = 512;
PARVOLIN_STATIC_TLS thread_local std::uint32_t t_text_hint = 0;

std::uint32_t Units(std::size_t n) {
  if (n > std::numeric_limits<std::int32_t>::max()) com::Throw(E_OUTOFMEMORY);
  return static_cast<std::uint32_t>(n);
}

}  // namespace

ValueStore::~ValueStore() {
  for (std::uint32_t i = 0; i < count_; ++i) Free(cells_[i]);
  ::operator delete(cells_);
}

unsigned char* ValueStore::Texts() const {
  return reinterpret_cast<unsigned char*>(cells_ + cell_capacity_);
}

void ValueStore::Free(Cell& cell) {
  if (cell.held != Cell::Held::kBoxed) return;
  VARIANT* box = cell.boxed();
  VariantClear(box);
  delete box;
}

void ValueStore::Reserve(std::size_t values) {
  if (values <= cell_capacity_) return;
  if (cells_)
    Grow(std::max<std::size_t>(values, std::size_t{2} * cell_capacity_), 0);
  else
    Grow(values, t_text_hint);
}

void ValueStore::Grow(std::size_t cells, std::size_t text_bytes) {
  std::size_t live = 0;
  for (std::uint32_t i = 0; i < count_; ++i)
    if (cells_[i].IsText()) live += cells_[i].TextBytes();
  const std::size_t need = live + text_bytes;
  const std::uint32_t new_cells = Units(std::max<std::size_t>(cells, cell_capacity_));
  const std::uint32_t new_text = Units(
      need <= text_capacity_ ? text_capacity_
                             : std::max<std::size_t>(need, std::size_t{text_capacity_} * 3 / 2));
  if (new_cells > (std::numeric_limits<std::size_t>::max() - new_text) / sizeof(Cell))
    throw std::bad_alloc();  // a block past the address space, on a 32-bit build
  auto* block = static_cast<Cell*>(::operator new(new_cells * sizeof(Cell) + new_text));
  // The live texts move over packed, in their cells' order; what replaced values left goes.
  auto* texts = reinterpret_cast<unsigned char*>(block + new_cells);
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < count_; ++i) {
    block[i] = cells_[i];
    if (!block[i].IsText()) continue;
    std::memcpy(texts + used, Texts() + cells_[i].text_at(), cells_[i].TextBytes());
    block[i].text_at() = used;
    used += static_cast<std::uint32_t>(cells_[i].TextBytes());
  }
  ::operator delete(cells_);
  cells_ = block;
  cell_capacity_ = new_cells;
  text_capacity_ = new_text;
  text_used_ = used;
}

ValueStore::Cell ValueStore::MakeCell(const VARIANT& value, std::u16string_view key,
                                      com::Variant* resolved) const {
  Cell cell{};
  cell.vt = value.vt;
  if (FitsInCell(value.vt)) {
    cell.held = Cell::Held::kInCell;
    std::memcpy(cell.word, &value.llVal, sizeof cell.word);
  } else if (value.vt == VT_BSTR && !value.bstrVal) {
    cell.held = Cell::Held::kNullText;
  } else if (value.vt == VT_BSTR) {
    cell.units() = Units(SysStringLen(value.bstrVal));
    char16_t any = 0;  // every unit's bits, without a branch per unit
    for (char16_t unit : com::View(value.bstrVal)) any |= unit;
    cell.held = any < 0x100 ? Cell::Held::kNarrowText : Cell::Held::kText;
  } else {
    auto box = std::make_unique<VARIANT>();
    VariantInit(box.get());
    if (resolved && &value == &resolved->Raw())
      resolved->Detach(box.get());
    else
      OwnCopy(value, u"keep the value", key).Detach(box.get());
    cell.held = Cell::Held::kBoxed;
    cell.set_boxed(box.release());
  }
  return cell;
}

bool ValueStore::FitsInPlaceOf(const Cell& cell, const Cell& old) {
  return old.IsText() && cell.TextBytes() <= old.TextBytes();
}

void ValueStore::StoreText(Cell& cell, const VARIANT& text, const Cell* old) {
  if (old && FitsInPlaceOf(cell, *old)) {
    cell.text_at() = old->text_at();  // in the bytes of the value it replaces
  } else {
    cell.text_at() = text_used_;
    text_used_ += static_cast<std::uint32_t>(cell.TextBytes());
    t_text_hint = std::min(text_used_, kMostHintedBytes);
  }
  unsigned char* at = Texts() + cell.text_at();
  if (cell.held == Cell::Held::kText) {
    std::memcpy(at, text.bstrVal, cell.TextBytes());
  } else {
    for (std::uint32_t i = 0; i < cell.units(); ++i)
      at[i] = static_cast<unsigned char>(text.bstrVal[i]);
  }
}

void ValueStore::Append(const VARIANT& value, std::u16string_view key) {
  if (value.vt & VT_BYREF) {
    com::Variant resolved = OwnCopy(value, u"keep the value", key);
    return AppendResolved(resolved.Raw(), key, &resolved);
  }
  AppendResolved(value, key, nullptr);
}

void ValueStore::AppendResolved(const VARIANT& v, std::u16string_view key, com::Variant* resolved) {
  Cell cell = MakeCell(v, key, resolved);
  const std::size_t text = cell.IsText() ? cell.TextBytes() : 0;
  if (count_ == cell_capacity_ || text_used_ + text > text_capacity_) {
    try {
      Grow(std::max<std::size_t>(count_ + std::size_t{1}, std::size_t{2} * count_), text);
    } catch (...) {
      Free(cell);
      throw;
    }
  }
  if (cell.IsText()) StoreText(cell, v, nullptr);
  cells_[count_++] = cell;
}

void ValueStore::Replace(std::size_t i, const VARIANT& value, std::u16string_view key) {
  if (value.vt & VT_BYREF) {
    com::Variant resolved = OwnCopy(value, u"keep the value", key);
    return ReplaceResolved(i, resolved.Raw(), key, &resolved);
  }
  ReplaceResolved(i, value, key, nullptr);
}

void ValueStore::ReplaceResolved(std::size_t i, const VARIANT& v, std::u16string_view key,
                                 com::Variant* resolved) {
  Cell cell = MakeCell(v, key, resolved);
  if (cell.IsText()) {
    if (!FitsInPlaceOf(cell, cells_[i]) && text_used_ + cell.TextBytes() > text_capacity_) {
      try {
        Grow(cell_capacity_, cell.TextBytes());
      } catch (...) {
        Free(cell);
        throw;
      }
    }
    StoreText(cell, v, &cells_[i]);
  }
  Free(cells_[i]);
  cells_[i] = cell;
}

void ValueStore::Erase(std::size_t i) {
  Free(cells_[i]);
  std::memmove(cells_ + i, cells_ + i + 1, (count_ - i - 1) * sizeof(Cell));
  --count_;
}

void ValueStore::CopyOut(std::size_t i, VARIANT* out, std::u16string_view key) const {
  const Cell& cell = cells_[i];
  switch (cell.held) {
    case Cell::Held::kInCell:
      out->vt = cell.vt;
      std::memcpy(&out->llVal, cell.word, sizeof cell.word);
      return;
    case Cell::Held::kNullText:
      out->vt = VT_BSTR;
      out->bstrVal = nullptr;
      return;
    case Cell::Held::kText: {
      BSTR text = SysAllocStringLen(nullptr, cell.units());
      if (!text) throw std::bad_alloc();
      std::memcpy(text, Texts() + cell.text_at(), cell.TextBytes());
      out->bstrVal = text;
      out->vt = VT_BSTR;
      return;
    }
    case Cell::Held::kNarrowText:
      out->bstrVal = com::AllocWidenedBstr(
          {reinterpret_cast<const char*>(Texts() + cell.text_at()), cell.units()});
      out->vt = VT_BSTR;
      return;
    case Cell::Held::kBoxed:
      OwnCopy(*cell.boxed(), u"keep the value", key).Detach(out);
      return;
  }
}

}  // namespace records

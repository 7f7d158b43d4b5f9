// The in-memory recordset.
//
// Cursor invariants (rows = the number of rows, position = the recordset's cursor):
//   1. 0 <= position <= rows; position == rows is EOF.
//   2. BOF is true only on an empty recordset: there is no MovePrevious, so the cursor never
//      stands before the first row of a non-empty one.
//   3. A current record exists iff position < rows. MoveNext moves from a current record to the
//      next one or to EOF; MoveFirst returns to row 0.
// Transitions: RecordsetBuilder::Finish -> position 0; MoveNext: position + 1 (raises at EOF);
// MoveFirst: position 0 (raises on an empty recordset).
#include "platform/ado/recordset.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace ado {
namespace {

// Checks an out pointer and empties it, so that a failure later in the call leaves it empty.
template <class T>
T& EmptyOut(T* out) {
  com::CheckOut(out);
  *out = T{};
  return *out;
}

// A growing array in blocks of kBlock elements that never move once made, so that growing
// neither copies what is there nor holds two copies at once.
template <class T>
class BlockArray {
 public:
  static constexpr std::size_t kBlock = 4096;
  void push_back(T value) {
    if (size_ % kBlock == 0) blocks_.push_back(std::make_unique_for_overwrite<T[]>(kBlock));
    blocks_.back()[size_ % kBlock] = value;
    ++size_;
  }
  const T& operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  std::size_t size() const { return size_; }

 private:
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t size_ = 0;
};

// The texts of the cells, each stored as its length (two units) and its units, in chunks
// that never move.
class TextArena {
 public:
  // Where the text now stored begins (its length).
  const char16_t* Store(std::u16string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) com::Throw(E_OUTOFMEMORY);
    const std::size_t need = text.size() + 2;
    if (need > left_) {
      const std::size_t size = std::max(need, kChunk);
      chunks_.push_back(std::make_unique_for_overwrite<char16_t[]>(size));
      next_ = chunks_.back().get();
      left_ = size;
    }
    char16_t* at = next_;
    const auto length = static_cast<std::uint32_t>(text.size());
    std::memcpy(at, &length, sizeof length);
    std::memcpy(at + 2, text.data(), text.size() * sizeof(char16_t));
    next_ += need;
    left_ -= need;
    return at;
  }
  static std::u16string_view Read(const char16_t* at) {
    std::uint32_t length;
    std::memcpy(&length, at, sizeof length);
    return {at + 2, length};
  }

 private:
  static constexpr std::size_t kChunk = 32 * 1024;  // units
  std::vector<std::unique_ptr<char16_t[]>> chunks_;
  char16_t* next_ = nullptr;
  std::size_t left_ = 0;
};

enum class Kind : std::uint8_t {
  kNull,
  kLong,
  kLongLong,
  kDouble,
  kCurrency,
  kDate,
  kText,
  kOther
};

union Payload {
  LONG long_value;
  LONGLONG long_long;
  double real;
  DATE date;
  const char16_t* text;  // in the arena
  std::size_t other;     // index into Table::others
};
static_assert(sizeof(Payload) == 8);

}  // namespace

// The rows and columns; immutable once built.
struct Table {
  std::vector<Column> columns;
  BlockArray<Payload> cells;  // row-major
  BlockArray<Kind> kinds;
  TextArena texts;
  std::vector<com::Variant> others;
  std::size_t empty_rows = 0;  // rows of a table without columns

  std::size_t Rows() const { return columns.empty() ? empty_rows : cells.size() / columns.size(); }

  // A new VARIANT of the cell, which the caller owns.
  void Read(std::size_t row, std::size_t column, VARIANT* out) const {
    const std::size_t i = row * columns.size() + column;
    const Payload& p = cells[i];
    switch (kinds[i]) {
      case Kind::kNull:
        out->vt = VT_NULL;
        return;
      case Kind::kLong:
        out->vt = VT_I4;
        out->lVal = p.long_value;
        return;
      case Kind::kLongLong:
        out->vt = VT_I8;
        out->llVal = p.long_long;
        return;
      case Kind::kDouble:
        out->vt = VT_R8;
        out->dblVal = p.real;
        return;
      case Kind::kCurrency:
        out->vt = VT_CY;
        out->cyVal.int64 = p.long_long;
        return;
      case Kind::kDate:
        out->vt = VT_DATE;
        out->date = p.date;
        return;
      case Kind::kText:
        out->bstrVal = com::AllocBstr(TextArena::Read(p.text));
        out->vt = VT_BSTR;
        return;
      case Kind::kOther:
        com::Check(VariantCopy(out, &others[p.other].Raw()));
        return;
    }
  }
  std::optional<std::size_t> FindColumn(std::u16string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
      // Field names match as the library matches them: without regard to (ASCII) case.
      if (com::EqualsIgnoringAsciiCase(columns[i].name, name)) return i;
    return std::nullopt;
  }
};

namespace {

// The table and the cursor over it, shared by a recordset and its Fields and Field objects.
struct Cursor {
  explicit Cursor(std::unique_ptr<const Table> t) : table(std::move(t)) {}
  std::unique_ptr<const Table> table;
  std::size_t position = 0;

  bool AtEof() const { return position >= table->Rows(); }
  // The current row; ADODB_E_NOCURRENTRECORD at BOF or EOF.
  std::size_t CurrentRow() const {
    if (AtEof()) com::Throw(ADODB_E_NOCURRENTRECORD);
    return position;
  }
};

class FieldObject final : public com::Dispatch<FieldObject, Field> {
 public:
  FieldObject(std::shared_ptr<Cursor> cursor, std::size_t column)
      : cursor_(std::move(cursor)), column_(column) {}

  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* value) override {
    return com::Boundary([&] {
      VARIANT& out = EmptyOut(value);
      cursor_->table->Read(cursor_->CurrentRow(), column_, &out);
    });
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
    return com::Boundary([&] { EmptyOut(name) = com::AllocBstr(Info().name); });
  }
  HRESULT STDMETHODCALLTYPE get_Type(LONG* type) override {
    return com::Boundary([&] { EmptyOut(type) = Info().type; });
  }

 private:
  const Column& Info() const { return cursor_->table->columns[column_]; }

  std::shared_ptr<Cursor> cursor_;
  std::size_t column_;
};

class FieldsObject final : public com::Dispatch<FieldsObject, Fields> {
 public:
  explicit FieldsObject(std::shared_ptr<Cursor> cursor)
      : cursor_(std::move(cursor)), fields_(cursor_->table->columns.size()) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    return com::Boundary([&] { EmptyOut(count) = static_cast<LONG>(fields_.size()); });
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** field) override {
    return com::Boundary([&] {
      EmptyOut(field);
      std::size_t column = ColumnOf(index);
      if (!fields_[column]) fields_[column] = FieldObject::Make(cursor_, column);
      *field = fields_[column].Get();
      (*field)->AddRef();
    });
  }

 private:
  // A name (text) or a 0-based ordinal (anything that converts to a 32-bit integer), either of
  // them possibly by reference.
  std::size_t ColumnOf(const VARIANT& index) const {
    const Table& table = *cursor_->table;
    if (index.vt == VT_I4) {  // the common case, without a copy
      if (index.lVal >= 0 && static_cast<std::size_t>(index.lVal) < table.columns.size())
        return static_cast<std::size_t>(index.lVal);
      com::Throw(ADODB_E_ITEMNOTFOUND);
    }
    com::Variant key;
    if (FAILED(VariantCopyInd(key.put(), &index))) com::Throw(ADODB_E_ITEMNOTFOUND);
    if (key.Type() == VT_BSTR) {
      if (auto column = table.FindColumn(com::View(key.Raw().bstrVal))) return *column;
    } else if (SUCCEEDED(VariantChangeType(&key.Raw(), &key.Raw(), 0, VT_I4)) &&
               key.Raw().lVal >= 0 &&
               static_cast<std::size_t>(key.Raw().lVal) < table.columns.size()) {
      return static_cast<std::size_t>(key.Raw().lVal);
    }
    com::Throw(ADODB_E_ITEMNOTFOUND);
  }

  std::shared_ptr<Cursor> cursor_;
  std::vector<com::ComPtr<FieldObject>> fields_;  // made on first use
};

class RecordsetObject final : public com::Dispatch<RecordsetObject, _Recordset> {
 public:
  explicit RecordsetObject(std::shared_ptr<Cursor> cursor) : cursor_(std::move(cursor)) {}

  HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL* eof) override {
    return com::Boundary([&] { EmptyOut(eof) = cursor_->AtEof() ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL* bof) override {
    return com::Boundary(
        [&] { EmptyOut(bof) = cursor_->table->Rows() == 0 ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_Fields(Fields** fields) override {
    return com::Boundary([&] {
      EmptyOut(fields);
      if (!fields_) fields_ = FieldsObject::Make(cursor_);
      *fields = fields_.Get();
      (*fields)->AddRef();
    });
  }
  HRESULT STDMETHODCALLTYPE get_RecordCount(LONG* count) override {
    return com::Boundary([&] { EmptyOut(count) = static_cast<LONG>(cursor_->table->Rows()); });
  }
  HRESULT STDMETHODCALLTYPE MoveNext() override {
    return com::Boundary([&] { cursor_->position = cursor_->CurrentRow() + 1; });
  }
  HRESULT STDMETHODCALLTYPE MoveFirst() override {
    // On an empty recordset there is no first record to move to (unconfirmed: we raise, as
    // for any other move without a record).
    return com::Boundary([&] {
      if (cursor_->table->Rows() == 0) com::Throw(ADODB_E_NOCURRENTRECORD);
      cursor_->position = 0;
    });
  }

 private:
  std::shared_ptr<Cursor> cursor_;
  com::ComPtr<FieldsObject> fields_;  // made on first use
};

}  // namespace

RecordsetBuilder::RecordsetBuilder(std::vector<Column> columns)
    : table_(std::make_unique<Table>()) {
  table_->columns = std::move(columns);
}

RecordsetBuilder::~RecordsetBuilder() = default;

std::size_t RecordsetBuilder::ColumnCount() const {
  return table_->columns.size();
}

namespace {
void Push(Table& table, Kind kind, Payload payload) {
  table.cells.push_back(payload);
  table.kinds.push_back(kind);
}
}  // namespace

void RecordsetBuilder::AddNull() {
  Push(*table_, Kind::kNull, Payload{.long_long = 0});
}
void RecordsetBuilder::AddLong(LONG value) {
  Push(*table_, Kind::kLong, Payload{.long_value = value});
}
void RecordsetBuilder::AddLongLong(LONGLONG value) {
  Push(*table_, Kind::kLongLong, Payload{.long_long = value});
}
void RecordsetBuilder::AddDouble(double value) {
  Push(*table_, Kind::kDouble, Payload{.real = value});
}
void RecordsetBuilder::AddCurrency(LONGLONG units) {
  Push(*table_, Kind::kCurrency, Payload{.long_long = units});
}
void RecordsetBuilder::AddDate(DATE value) {
  Push(*table_, Kind::kDate, Payload{.date = value});
}
void RecordsetBuilder::AddText(std::u16string_view text) {
  Push(*table_, Kind::kText, Payload{.text = table_->texts.Store(text)});
}
void RecordsetBuilder::AddUtf8Text(std::string_view text) {
  scratch_.clear();
  com::AppendUtf8AsUtf16(text, scratch_);
  AddText(scratch_);
}
void RecordsetBuilder::Add(const VARIANT& value) {
  const VARIANT& v = com::Deref(value);
  switch (v.vt) {
    case VT_NULL:
      return AddNull();
    case VT_I4:
      return AddLong(v.lVal);
    case VT_I8:
      return AddLongLong(v.llVal);
    case VT_R8:
      return AddDouble(v.dblVal);
    case VT_CY:
      return AddCurrency(v.cyVal.int64);
    case VT_DATE:
      return AddDate(v.date);
    case VT_BSTR:
      return AddText(com::View(v.bstrVal));
    default: {
      com::Variant copy;
      com::Check(VariantCopyInd(copy.put(), &value));
      table_->others.push_back(std::move(copy));
      Push(*table_, Kind::kOther, Payload{.other = table_->others.size() - 1});
    }
  }
}
void RecordsetBuilder::AddEmptyRow() {
  ++table_->empty_rows;
}

com::ComPtr<_Recordset> RecordsetBuilder::Finish() {
  const std::size_t columns = table_->columns.size();
  if (columns != 0 && table_->cells.size() % columns != 0) {
    com::Throw(E_INVALIDARG,
               com::Utf8ToUtf16("a recordset of " + std::to_string(columns) + " columns given " +
                                std::to_string(table_->cells.size()) + " cells"));
  }
  auto cursor = std::make_shared<Cursor>(std::move(table_));
  return com::ComPtr<_Recordset>(RecordsetObject::Make(std::move(cursor)).Get());
}

com::ComPtr<_Recordset> MakeRecordset(std::vector<Column> columns, std::vector<com::Variant> cells,
                                      std::size_t rows) {
  if (cells.size() != rows * columns.size()) {
    com::Throw(E_INVALIDARG,
               com::Utf8ToUtf16("a recordset of " + std::to_string(rows) + " rows and " +
                                std::to_string(columns.size()) + " columns given " +
                                std::to_string(cells.size()) + " cells"));
  }
  const bool fieldless = columns.empty();
  RecordsetBuilder builder(std::move(columns));
  for (const com::Variant& cell : cells) builder.Add(cell.Raw());
  if (fieldless)
    for (std::size_t i = 0; i < rows; ++i) builder.AddEmptyRow();
  return builder.Finish();
}

}  // namespace ado

template <>
const com::InterfaceDesc& com::Describe<Field>() {
  // The value is the default member; the others run on from 1.
  static const InterfaceDesc desc = InterfaceBuilder<Field>()
                                        .Property<&Field::get_Value>(DISPID_VALUE)
                                        .Property<&Field::get_Name>()
                                        .Property<&Field::get_Type>()
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<Fields>() {
  static const InterfaceDesc desc = InterfaceBuilder<Fields>()
                                        .Property<&Fields::get_Count>(1)
                                        .Property<&Fields::get_Item>(DISPID_VALUE, {u"Index"})
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<_Recordset>() {
  static const InterfaceDesc desc = InterfaceBuilder<_Recordset>()
                                        .DispIdsFrom(1)
                                        .Property<&_Recordset::get_EOF>()
                                        .Property<&_Recordset::get_BOF>()
                                        // The default member, as the library's own:
                                        // rs("FName") reads rs.Fields("FName").
                                        .Property<&_Recordset::get_Fields>(DISPID_VALUE)
                                        .Property<&_Recordset::get_RecordCount>(4)
                                        .Method<&_Recordset::MoveNext>()
                                        .Method<&_Recordset::MoveFirst>()
                                        .Build();
  return desc;
}

// The in-memory recordset.
//
// Cursor invariants (rows = the number of rows, position = the recordset's cursor):
//   1. 0 <= position <= rows; position == rows is EOF.
//   2. BOF is true only on an empty recordset: there is no MovePrevious, so the cursor never
//      stands before the first row of a non-empty one.
//   3. A current record exists iff position < rows. MoveNext moves from a current record to the
//      next one or to EOF; MoveFirst returns to row 0.
// Transitions: MakeRecordset -> position 0; MoveNext: position + 1 (raises at EOF);
// MoveFirst: position 0 (raises on an empty recordset).
#include "platform/ado/recordset.h"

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

// The rows and columns; immutable once made.
struct Table {
  std::vector<Column> columns;
  std::vector<com::Variant> cells;  // row-major
  std::size_t rows;

  const VARIANT& Cell(std::size_t row, std::size_t column) const {
    return cells[row * columns.size() + column].Raw();
  }
  std::optional<std::size_t> FindColumn(std::u16string_view name) const {
    for (std::size_t i = 0; i < columns.size(); ++i)
      // Field names match as the library matches them: without regard to (ASCII) case.
      if (com::EqualsIgnoringAsciiCase(columns[i].name, name)) return i;
    return std::nullopt;
  }
};

class RecordsetObject final : public com::Dispatch<RecordsetObject, _Recordset> {
 public:
  explicit RecordsetObject(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

  HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL* eof) override {
    return com::Boundary([&] { EmptyOut(eof) = AtEof() ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL* bof) override {
    return com::Boundary([&] { EmptyOut(bof) = table_->rows == 0 ? VARIANT_TRUE : VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_Fields(Fields** fields) override;
  HRESULT STDMETHODCALLTYPE get_RecordCount(LONG* count) override {
    return com::Boundary([&] { EmptyOut(count) = static_cast<LONG>(table_->rows); });
  }
  HRESULT STDMETHODCALLTYPE MoveNext() override {
    return com::Boundary([&] { position_ = CurrentRow() + 1; });
  }
  HRESULT STDMETHODCALLTYPE MoveFirst() override {
    // On an empty recordset there is no first record to move to (unconfirmed: we raise, as
    // for any other move without a record).
    return com::Boundary([&] {
      if (table_->rows == 0) com::Throw(ADODB_E_NOCURRENTRECORD);
      position_ = 0;
    });
  }

  const Table& table() const { return *table_; }
  // The current row; ADODB_E_NOCURRENTRECORD at BOF or EOF.
  std::size_t CurrentRow() const {
    if (AtEof()) com::Throw(ADODB_E_NOCURRENTRECORD);
    return position_;
  }

 private:
  bool AtEof() const { return position_ >= table_->rows; }

  std::shared_ptr<const Table> table_;
  std::size_t position_ = 0;
};

class FieldObject final : public com::Dispatch<FieldObject, Field> {
 public:
  FieldObject(com::ComPtr<RecordsetObject> recordset, std::size_t column)
      : recordset_(std::move(recordset)), column_(column) {}

  HRESULT STDMETHODCALLTYPE get_Value(VARIANT* value) override {
    return com::Boundary([&] {
      VARIANT& out = EmptyOut(value);
      com::Check(VariantCopy(&out, &recordset_->table().Cell(recordset_->CurrentRow(), column_)));
    });
  }
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
    return com::Boundary([&] { EmptyOut(name) = com::AllocBstr(Info().name); });
  }
  HRESULT STDMETHODCALLTYPE get_Type(LONG* type) override {
    return com::Boundary([&] { EmptyOut(type) = Info().type; });
  }

 private:
  const Column& Info() const { return recordset_->table().columns[column_]; }

  com::ComPtr<RecordsetObject> recordset_;
  std::size_t column_;
};

class FieldsObject final : public com::Dispatch<FieldsObject, Fields> {
 public:
  explicit FieldsObject(com::ComPtr<RecordsetObject> recordset)
      : recordset_(std::move(recordset)) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    return com::Boundary(
        [&] { EmptyOut(count) = static_cast<LONG>(recordset_->table().columns.size()); });
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** field) override {
    return com::Boundary([&] {
      EmptyOut(field);
      *field = FieldObject::Make(recordset_, ColumnOf(index)).Detach();
    });
  }

 private:
  // A name (text) or a 0-based ordinal (anything that converts to a 32-bit integer), either of
  // them possibly by reference.
  std::size_t ColumnOf(const VARIANT& index) const {
    const Table& table = recordset_->table();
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

  com::ComPtr<RecordsetObject> recordset_;
};

HRESULT RecordsetObject::get_Fields(Fields** fields) {
  return com::Boundary([&] {
    EmptyOut(fields);
    *fields = FieldsObject::Make(com::ComPtr<RecordsetObject>(this)).Detach();
  });
}

}  // namespace

com::ComPtr<_Recordset> MakeRecordset(std::vector<Column> columns, std::vector<com::Variant> cells,
                                      std::size_t rows) {
  if (cells.size() != rows * columns.size()) {
    com::Throw(E_INVALIDARG,
               com::Utf8ToUtf16("a recordset of " + std::to_string(rows) + " rows and " +
                                std::to_string(columns.size()) + " columns given " +
                                std::to_string(cells.size()) + " cells"));
  }
  auto table = std::make_shared<const Table>(Table{std::move(columns), std::move(cells), rows});
  return com::ComPtr<_Recordset>(RecordsetObject::Make(std::move(table)).Get());
}

}  // namespace ado

template <>
const com::InterfaceDesc& com::Describe<Field>() {
  static const InterfaceDesc desc = InterfaceBuilder<Field>(u"Field")
                                        .Property<&Field::get_Value>(u"Value", DISPID_VALUE)
                                        .Property<&Field::get_Name>(u"Name", 1)
                                        .Property<&Field::get_Type>(u"Type", 2)
                                        .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<Fields>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<Fields>(u"Fields")
          .Property<&Fields::get_Count>(u"Count", 1)
          .Property<&Fields::get_Item>(u"Item", DISPID_VALUE, {u"Index"})
          .Build();
  return desc;
}

template <>
const com::InterfaceDesc& com::Describe<_Recordset>() {
  static const InterfaceDesc desc = InterfaceBuilder<_Recordset>(u"_Recordset")
                                        .Property<&_Recordset::get_EOF>(u"EOF", 1)
                                        .Property<&_Recordset::get_BOF>(u"BOF", 2)
                                        .Property<&_Recordset::get_Fields>(u"Fields", 3)
                                        .Property<&_Recordset::get_RecordCount>(u"RecordCount", 4)
                                        .Method<&_Recordset::MoveNext>(u"MoveNext", 5)
                                        .Method<&_Recordset::MoveFirst>(u"MoveFirst", 6)
                                        .Build();
  return desc;
}

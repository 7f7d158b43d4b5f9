// The recordset: a disconnected, in-memory result set with the data-access library's dual
// interfaces `_Recordset`, `Fields` and `Field`. The data tier builds one from a query's
// columns and rows; it stays readable long after its source is gone.
//
// Cursor: BOF and EOF are both true on an empty recordset; with either true there is no current
// record, and MoveNext at EOF or reading a field then raises ADODB_E_NOCURRENTRECORD with the
// library's text.
//
// Sharing: the columns and cells are immutable once made and shared by the recordset and every
// Fields and Field object taken from it; each of those holds a reference on the recordset, whose
// cursor it reads, so a Field gives the value of whatever row is current when Value is read, and
// stays readable after everything else has been released.
//
// Thread safety: apartment-bound, as every object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/dispatch.h"

// Field types (DataTypeEnum).
enum DataTypeEnum : LONG {
  adInteger = 3,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adBoolean = 11,
  adVariant = 12,
  adDecimal = 14,
  adBigInt = 20,
  adVarChar = 200,
  adVarWChar = 202,
};

struct Field : IDispatch {
  static constexpr IID kIid{
      0x1cd74419, 0xc39b, 0x48e1, {0x8a, 0x8c, 0xd4, 0x49, 0x2c, 0x62, 0x3d, 0xcd}};
  static constexpr std::u16string_view kName = u"Field";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT* value) = 0;  // DISPID_VALUE
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(LONG* type) = 0;
};

struct Fields : IDispatch {
  static constexpr IID kIid{
      0x673734fe, 0xcacb, 0x4c9f, {0xaa, 0x34, 0xc1, 0x4a, 0xed, 0x81, 0xa3, 0x12}};
  static constexpr std::u16string_view kName = u"Fields";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  // By 0-based ordinal (any integer VARIANT) or by name; DISPID_VALUE.
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** field) = 0;
};

struct _Recordset : IDispatch {
  static constexpr IID kIid{
      0x2e0e3743, 0x2b8e, 0x43d2, {0x8e, 0x21, 0x41, 0x28, 0x1b, 0x5d, 0x28, 0x66}};
  static constexpr std::u16string_view kName = u"_Recordset";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL* eof) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL* bof) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Fields(Fields** fields) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RecordCount(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext() = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFirst() = 0;
};

namespace com {
template <>
const InterfaceDesc& Describe<Field>();
template <>
const InterfaceDesc& Describe<Fields>();
template <>
const InterfaceDesc& Describe<_Recordset>();
}  // namespace com

namespace ado {

struct Column {
  std::u16string name;  // kept letter for letter
  DataTypeEnum type;
};

struct Table;

// Makes a recordset from cells given one by one in row-major order, as a query yields them.
// Thread safety: one builder belongs to one thread.
class RecordsetBuilder {
 public:
  explicit RecordsetBuilder(std::vector<Column> columns);
  ~RecordsetBuilder();
  RecordsetBuilder(const RecordsetBuilder&) = delete;
  RecordsetBuilder& operator=(const RecordsetBuilder&) = delete;

  std::size_t ColumnCount() const;

  // The next cell.
  void AddNull();
  void AddLong(LONG value);
  void AddLongLong(LONGLONG value);
  void AddDouble(double value);
  void AddCurrency(LONGLONG units);  // in ten-thousandths
  void AddDate(DATE value);
  void AddText(std::u16string_view text);
  // Throws E_INVALIDARG for text that is not UTF-8, as com::Utf8ToUtf16 does.
  void AddUtf8Text(std::string_view text);
  // Any VARIANT, by its type (a copy through BYREF); throws what VariantCopyInd fails with.
  void Add(const VARIANT& value);
  // A row of a recordset without columns, where no cell marks one.
  // REQUIRES: ColumnCount() == 0.
  void AddEmptyRow();

  // The recordset, positioned on its first row; the builder is spent. Throws E_INVALIDARG
  // when the last row lacks cells.
  com::ComPtr<_Recordset> Finish();

 private:
  std::unique_ptr<Table> table_;
  std::u16string scratch_;  // UTF-16 of the last UTF-8 text
};

// A recordset of `rows` rows over `columns`; `cells` holds rows * columns.size() values,
// row-major. It is positioned on its first row.
com::ComPtr<_Recordset> MakeRecordset(std::vector<Column> columns, std::vector<com::Variant> cells,
                                      std::size_t rows);

}  // namespace ado

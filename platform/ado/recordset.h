// The recordset: a disconnected, in-memory, read-only result set with the data-access
// library's dual interfaces `_Recordset`, `Fields` and `Field`, whose function tables follow the
// library's own member for member (the library's identifiers, its interfaces' inheritance,
// every member in its place), so that a client compiled against the library's declarations
// calls it through its function table. The data tier builds one from a query's columns and
// rows; it stays readable long after its source is gone.
//
// What it does: reading, moving (MoveFirst, MoveLast, MoveNext, MovePrevious, Move,
// AbsolutePosition), BOF, EOF, RecordCount, State and Close, GetRows, Clone, Supports, a Filter
// of simple criteria (`Field op value`, joined by AND or OR) and a Sort by fields ("FName DESC,
// FID"); Fields(i) by name or ordinal with Name, Value, Type and DefinedSize. Every other member
// raises ADODB_E_FEATURENOTAVAILABLE naming itself: the recordset is never updatable,
// connected or persistent.
//
// Cursor: the rows a client sees are the view (the rows the filter passes, in the sort's
// order). BOF and EOF are both true on an empty view; with either true there is no current
// record, and moving past it or reading a field then raises ADODB_E_NOCURRENTRECORD with the
// library's text. Once closed, every member but State raises ADODB_E_OBJECTCLOSED.
//
// Sharing: the columns and cells are immutable once made and shared by the recordset, its
// clones and every Fields and Field object taken from it; each of those holds a reference on
// the cursor it reads, so a Field gives the value of whatever row is current when Value is
// read, and stays readable after everything else has been released.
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

// The values of the library's enumerations that this recordset reads or answers; on the
// function table every enumeration is a LONG.
enum : LONG {
  adStateClosed = 0,
  adStateOpen = 1,
  adPosUnknown = -1,
  adPosBOF = -2,
  adPosEOF = -3,
  adGetRowsRest = -1,
  adBookmarkCurrent = 0,
  adBookmarkFirst = 1,
  adBookmarkLast = 2,
  adLockUnspecified = -1,
  adLockReadOnly = 1,
  adFilterNone = 0,
  adMovePrevious = 0x200,
  adApproxPosition = 0x4000,
  adOpenStatic = 3,
  adUseClient = 3,
  adAffectCurrent = 1,
  adAffectAll = 3,
  adResyncAllValues = 2,
  adSearchForward = 1,
  adSeekFirstEQ = 1,
  adOpenUnspecified = -1,
  adCmdUnspecified = -1,
  adOptionUnspecified = -1,
  adPersistADTG = 0,
  adClipString = 2,
  adFldUnspecified = -1,
};

struct _Recordset;
struct Field;

// The library's interface identifiers all end alike.
#define PARVOLIN_ADO_IID(first)                      \
  IID {                                              \
    first, 0x0000, 0x0010, {                         \
      0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4 \
    }                                                \
  }

// The library's common base: every object has a Properties collection.
struct _ADO : IDispatch {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00000534);
  static constexpr std::u16string_view kName = u"_ADO";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE get_Properties(IDispatch** properties) = 0;
};

struct Field20 : _ADO {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x0000154C);
  static constexpr std::u16string_view kName = u"Field20";
  using Base = _ADO;
  virtual HRESULT STDMETHODCALLTYPE get_ActualSize(LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(LONG* attributes) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DefinedSize(LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(LONG* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Value(VARIANT* value) = 0;  // DISPID_VALUE
  virtual HRESULT STDMETHODCALLTYPE put_Value(VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Precision(BYTE* precision) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NumericScale(BYTE* scale) = 0;
  virtual HRESULT STDMETHODCALLTYPE AppendChunk(VARIANT data) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetChunk(LONG length, VARIANT* chunk) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_OriginalValue(VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UnderlyingValue(VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataFormat(IUnknown** format) = 0;
  virtual HRESULT STDMETHODCALLTYPE putref_DataFormat(IUnknown* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Precision(BYTE precision) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_NumericScale(BYTE scale) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Type(LONG type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DefinedSize(LONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Attributes(LONG attributes) = 0;
};

struct Field : Field20 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00001569);
  static constexpr std::u16string_view kName = u"Field";
  using Base = Field20;
  virtual HRESULT STDMETHODCALLTYPE get_Status(LONG* status) = 0;
};

struct _ADOCollection : IDispatch {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00000512);
  static constexpr std::u16string_view kName = u"_Collection";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown** enumerator) = 0;  // DISPID_NEWENUM
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
};

struct Fields15 : _ADOCollection {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00001506);
  static constexpr std::u16string_view kName = u"Fields15";
  using Base = _ADOCollection;
  // By 0-based ordinal (any integer VARIANT) or by name; DISPID_VALUE.
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, Field** field) = 0;
};

struct Fields20 : Fields15 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x0000154D);
  static constexpr std::u16string_view kName = u"Fields20";
  using Base = Fields15;
  virtual HRESULT STDMETHODCALLTYPE _Append(BSTR name, LONG type, LONG defined_size,
                                            LONG attributes) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(VARIANT index) = 0;
};

struct Fields : Fields20 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00001564);
  static constexpr std::u16string_view kName = u"Fields";
  using Base = Fields20;
  virtual HRESULT STDMETHODCALLTYPE Append(BSTR name, LONG type, LONG defined_size, LONG attributes,
                                           VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update() = 0;
  virtual HRESULT STDMETHODCALLTYPE Resync(LONG resync_values) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelUpdate() = 0;
};

struct Recordset15 : _ADO {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x0000150E);
  static constexpr std::u16string_view kName = u"Recordset15";
  using Base = _ADO;
  virtual HRESULT STDMETHODCALLTYPE get_AbsolutePosition(LONG* position) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AbsolutePosition(LONG position) = 0;
  virtual HRESULT STDMETHODCALLTYPE putref_ActiveConnection(IDispatch* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ActiveConnection(VARIANT connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ActiveConnection(VARIANT* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BOF(VARIANT_BOOL* bof) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bookmark(VARIANT* bookmark) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bookmark(VARIANT bookmark) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CacheSize(LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CacheSize(LONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CursorType(LONG* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CursorType(LONG type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EOF(VARIANT_BOOL* eof) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Fields(Fields** fields) = 0;  // DISPID_VALUE
  virtual HRESULT STDMETHODCALLTYPE get_LockType(LONG* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_LockType(LONG type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxRecords(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MaxRecords(LONG count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RecordCount(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE putref_Source(IDispatch* command) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Source(BSTR source) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(VARIANT* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddNew(VARIANT field_list, VARIANT values) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelUpdate() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete(LONG affect) = 0;
  // A two-dimensional array [field][row] of up to `rows` rows from `start` (the current record
  // when omitted), of every field or of the one `fields` names; moves past the rows read.
  virtual HRESULT STDMETHODCALLTYPE GetRows(LONG rows, VARIANT start, VARIANT fields,
                                            VARIANT* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE Move(LONG count, VARIANT start) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveNext() = 0;
  virtual HRESULT STDMETHODCALLTYPE MovePrevious() = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFirst() = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveLast() = 0;
  virtual HRESULT STDMETHODCALLTYPE Open(VARIANT source, VARIANT connection, LONG cursor_type,
                                         LONG lock_type, LONG options) = 0;
  virtual HRESULT STDMETHODCALLTYPE Requery(LONG options) = 0;
  virtual HRESULT STDMETHODCALLTYPE _xResync(LONG affect) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update(VARIANT fields, VARIANT values) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AbsolutePage(LONG* page) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AbsolutePage(LONG page) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EditMode(LONG* mode) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Filter(VARIANT* criteria) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Filter(VARIANT criteria) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PageCount(LONG* count) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PageSize(LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_PageSize(LONG size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Sort(BSTR* criteria) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Sort(BSTR criteria) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(LONG* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_State(LONG* state) = 0;
  virtual HRESULT STDMETHODCALLTYPE _xClone(_Recordset** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE UpdateBatch(LONG affect) = 0;
  virtual HRESULT STDMETHODCALLTYPE CancelBatch(LONG affect) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CursorLocation(LONG* location) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_CursorLocation(LONG location) = 0;
  virtual HRESULT STDMETHODCALLTYPE NextRecordset(VARIANT* records_affected, _Recordset** next) = 0;
  virtual HRESULT STDMETHODCALLTYPE Supports(LONG options, VARIANT_BOOL* supported) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Collect(VARIANT index, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Collect(VARIANT index, VARIANT value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MarshalOptions(LONG* options) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MarshalOptions(LONG options) = 0;
  virtual HRESULT STDMETHODCALLTYPE Find(BSTR criteria, LONG skip, LONG direction,
                                         VARIANT start) = 0;
};

struct Recordset20 : Recordset15 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x0000154F);
  static constexpr std::u16string_view kName = u"Recordset20";
  using Base = Recordset15;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataSource(IUnknown** source) = 0;
  virtual HRESULT STDMETHODCALLTYPE putref_DataSource(IUnknown* source) = 0;
  virtual HRESULT STDMETHODCALLTYPE _xSave(BSTR file, LONG format) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ActiveCommand(IDispatch** command) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StayInSync(VARIANT_BOOL stay) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StayInSync(VARIANT_BOOL* stay) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetString(LONG format, LONG rows, BSTR column_delimiter,
                                              BSTR row_delimiter, BSTR null_text, BSTR* text) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataMember(BSTR* member) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DataMember(BSTR member) = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareBookmarks(VARIANT first, VARIANT second,
                                                     LONG* comparison) = 0;
  // A recordset over the same rows with a cursor, filter and sort of its own, on its first row.
  virtual HRESULT STDMETHODCALLTYPE Clone(LONG lock_type, _Recordset** copy) = 0;
  virtual HRESULT STDMETHODCALLTYPE Resync(LONG affect, LONG resync_values) = 0;
};

struct Recordset21 : Recordset20 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00001555);
  static constexpr std::u16string_view kName = u"Recordset21";
  using Base = Recordset20;
  virtual HRESULT STDMETHODCALLTYPE Seek(VARIANT key_values, LONG option) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Index(BSTR index) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Index(BSTR* index) = 0;
};

struct _Recordset : Recordset21 {
  static constexpr IID kIid = PARVOLIN_ADO_IID(0x00001556);
  static constexpr std::u16string_view kName = u"_Recordset";
  using Base = Recordset21;
  virtual HRESULT STDMETHODCALLTYPE Save(VARIANT destination, LONG format) = 0;
};

#undef PARVOLIN_ADO_IID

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

// A client of the recordset as a program written for the platform's own data-access library
// reads one: compiled against the SDK's declarations of that library (and nothing of ours),
// asking for its interfaces by their identifiers and calling them through their function
// tables, the first member to the last.
#include "tests/windows/ado_client.h"

#include <windows.h>

#include <cstdio>
// clang-format off: the SDK's headers depend on this order
#include <adoint.h>
#include <oaidl.h>
// clang-format on

namespace ado_client {
namespace {

// The SDK declares the library's identifiers without defining them.
constexpr IID kIid(unsigned long first) {
  return {first, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x6D, 0x2E, 0xA4}};
}
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x800A0CB3);  // 3251
constexpr HRESULT kClosed = static_cast<HRESULT>(0x800A0E78);        // 3704

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

VARIANT Text(const wchar_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// The value of field `name` of the current record, as text ("" when it cannot be read).
std::wstring FieldText(_ADORecordset* rs, const wchar_t* name, DataTypeEnum* type = nullptr,
                       long* defined_size = nullptr) {
  ADOFields* fields = nullptr;
  ADOField* field = nullptr;
  std::wstring text;
  VARIANT index = Text(name);
  if (SUCCEEDED(rs->get_Fields(&fields)) && SUCCEEDED(fields->get_Item(index, &field))) {
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(field->get_Value(&value)) &&
        SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BSTR)))
      text = value.bstrVal;
    VariantClear(&value);
    if (type) field->get_Type(type);
    if (defined_size) field->get_DefinedSize(defined_size);
    field->Release();
  }
  if (fields) fields->Release();
  VariantClear(&index);
  return text;
}

long RecordCount(_ADORecordset* rs) {
  long count = -1;
  rs->get_RecordCount(&count);
  return count;
}

}  // namespace

void CheckThroughTheLibrarysTable(IUnknown* recordset, ExpectFn expect) {
  _ADORecordset* rs = nullptr;
  HRESULT hr = recordset->QueryInterface(kIid(0x00001556), reinterpret_cast<void**>(&rs));
  expect(hr == S_OK && rs, "the recordset answers for _Recordset's identifier: " + Hex(hr));
  if (!rs) return;
  IUnknown* older = nullptr;
  hr = recordset->QueryInterface(kIid(0x0000150E), reinterpret_cast<void**>(&older));
  expect(hr == S_OK, "and for Recordset15's: " + Hex(hr));
  if (older) older->Release();

  expect(RecordCount(rs) == 3, "RecordCount through the table");
  PositionEnum position = adPosUnknown;
  rs->MoveLast();
  rs->get_AbsolutePosition(&position);
  expect(position == 3, "MoveLast, then AbsolutePosition 3: " + std::to_string(position));
  rs->MovePrevious();
  DataTypeEnum type = adEmpty;
  long size = 0;
  expect(FieldText(rs, L"FName", &type, &size) == L"two",
         "MovePrevious, then Fields(\"FName\").Value is two");
  expect(type == adVarWChar && size == 5,
         "Field.Type and DefinedSize: " + std::to_string(type) + ", " + std::to_string(size));

  BSTR sort = SysAllocString(L"FID DESC");
  hr = rs->put_Sort(sort);
  SysFreeString(sort);
  expect(hr == S_OK && FieldText(rs, L"FID") == L"3", "Sort by FID DESC: " + Hex(hr));
  VARIANT filter = Text(L"FID < 3");
  hr = rs->put_Filter(filter);
  VariantClear(&filter);
  expect(hr == S_OK && RecordCount(rs) == 2, "Filter FID < 3 leaves two rows: " + Hex(hr));

  VARIANT_BOOL supported = VARIANT_FALSE;
  hr = rs->Supports(adMovePrevious, &supported);
  expect(hr == S_OK && supported == VARIANT_TRUE, "Supports(adMovePrevious)");

  _ADORecordset* clone = nullptr;
  hr = rs->Clone(adLockReadOnly, &clone);
  expect(hr == S_OK && clone && RecordCount(clone) == 3,
         "a Clone of its own, unfiltered: " + Hex(hr));
  if (clone) clone->Release();

  VARIANT rows;
  VariantInit(&rows);
  LONG last_row = -1;
  hr = rs->GetRows(adGetRowsRest, Missing(), Missing(), &rows);
  if (SUCCEEDED(hr) && rows.vt == (VT_ARRAY | VT_VARIANT))
    SafeArrayGetUBound(rows.parray, 2, &last_row);
  expect(hr == S_OK && last_row == 1, "GetRows of the two filtered rows: " + Hex(hr));
  VariantClear(&rows);

  // Members it does not offer answer so, up to the last slot of the table.
  expect(rs->AddNew(Missing(), Missing()) == kNotSupported, "AddNew is not supported");
  BSTR index = nullptr;
  expect(rs->get_Index(&index) == kNotSupported, "Index is not supported");
  expect(rs->Save(Missing(), adPersistADTG) == kNotSupported, "Save, the last member, answers");

  LONG state = -1;
  rs->get_State(&state);
  expect(state == adStateOpen, "State is open");
  expect(rs->Close() == S_OK, "Close");
  rs->get_State(&state);
  expect(state == adStateClosed, "State is closed after Close");
  expect(rs->MoveFirst() == kClosed, "a closed recordset refuses MoveFirst");
  rs->Release();
}

}  // namespace ado_client

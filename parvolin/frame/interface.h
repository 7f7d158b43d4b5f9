// The outside face of the component: the dual interface `_DataObject` with its eleven methods in
// interface order, and the identifiers of the class and its type library. Clients include this
// header to call the component through its function table; late-bound clients need only the
// ProgID "Parvolin.DataObject".
#pragma once

#include "platform/ado/recordset.h"
#include "platform/com/dispatch.h"
#include "records/record_interfaces.h"

struct _DataObject : IDispatch {
  static constexpr IID kIid{
      0xb92bbc51, 0xabfd, 0x4f8f, {0xb1, 0xb7, 0xbd, 0x30, 0x4e, 0x37, 0xd4, 0xde}};
  static constexpr std::u16string_view kName = u"_DataObject";
  using Base = IDispatch;
  virtual HRESULT STDMETHODCALLTYPE GetTplData(BSTR sProsString, LONG lClassID,
                                               _Recordset** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE DelTemplate(BSTR sProsString, LONG lFID) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTlpEntrysData(BSTR sProsString, LONG lClassID,
                                                     _Recordset** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveTemplate(BSTR sProsString, _KeyedRecord* Datas,
                                                 LONG* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckExp(BSTR sProsString, BSTR sExp, VARIANT_BOOL* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CheckFilter(BSTR sProsString, BSTR sExp, BSTR sTableName,
                                                VARIANT_BOOL* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE UpdateOption(BSTR sProsString, BSTR sOption, LONG lngFID) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveItemClass(BSTR sProsString, _RecordVector* vec) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAdds(BSTR sProsString, LONG lngFID, VARIANT* result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllItems(BSTR sProsString, IDispatch** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetItemClass(BSTR sProsString, LONG* lngFID,
                                                 IDispatch** result) = 0;
};

inline constexpr CLSID CLSID_DataObject{
    0x0c12d607, 0x35bf, 0x40dd, {0x9c, 0x04, 0x51, 0x02, 0x73, 0xe4, 0x26, 0x36}};
inline constexpr GUID LIBID_Parvolin{
    0xa85780ae, 0x48ca, 0x43d4, {0xa4, 0xec, 0x81, 0x6c, 0xa5, 0x72, 0xfc, 0x7f}};

namespace com {
template <>
const InterfaceDesc& Describe<_DataObject>();
}

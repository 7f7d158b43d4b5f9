// DataObject: the component's one class. It holds no data; each method takes everything from
// its arguments, runs its body inside the vote-and-error frame, and leaves nothing behind.
//
// Every call, through the function table or through IDispatch, runs with the object's context
// current (mts::Transactional::Call), so the method's votes reach its transaction.
#pragma once

#include "parvolin/frame/interface.h"
#include "platform/mts/context.h"

namespace parvolin {

class DataObject final : public com::Dispatch<DataObject, _DataObject, ISupportErrorInfo>,
                         public mts::Transactional {
 public:
  HRESULT STDMETHODCALLTYPE GetTplData(BSTR sProsString, LONG lClassID,
                                       _Recordset** result) override;
  HRESULT STDMETHODCALLTYPE DelTemplate(BSTR sProsString, LONG lFID) override;
  HRESULT STDMETHODCALLTYPE GetTlpEntrysData(BSTR sProsString, LONG lClassID,
                                             _Recordset** result) override;
  HRESULT STDMETHODCALLTYPE SaveTemplate(BSTR sProsString, _KeyedRecord* Datas,
                                         LONG* result) override;
  HRESULT STDMETHODCALLTYPE CheckExp(BSTR sProsString, BSTR sExp, VARIANT_BOOL* result) override;
  HRESULT STDMETHODCALLTYPE CheckFilter(BSTR sProsString, BSTR sExp, BSTR sTableName,
                                        VARIANT_BOOL* result) override;
  HRESULT STDMETHODCALLTYPE UpdateOption(BSTR sProsString, BSTR sOption, LONG lngFID) override;
  HRESULT STDMETHODCALLTYPE SaveItemClass(BSTR sProsString, _RecordVector* vec) override;
  HRESULT STDMETHODCALLTYPE GetAdds(BSTR sProsString, LONG lngFID, VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE GetAllItems(BSTR sProsString, IDispatch** result) override;
  HRESULT STDMETHODCALLTYPE GetItemClass(BSTR sProsString, LONG* lngFID,
                                         IDispatch** result) override;

  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

  // The start of every call, entered by the method patterns of frame.h: the apartment check, a
  // clean error info, the context current. Not part of the interface.
  template <class F>
  HRESULT Run(F&& frame) noexcept;

 private:
  friend class com::Object<DataObject, _DataObject, ISupportErrorInfo>;
  DataObject() = default;
  ~DataObject() override = default;
};

}  // namespace parvolin

#include "parvolin/frame/data_object.h"

#include "parvolin/checks/checks.h"
#include "parvolin/frame/frame.h"
#include "parvolin/itemclasses/itemclasses.h"
#include "parvolin/templates/templates.h"

namespace parvolin {

template <class F>
HRESULT DataObject::Run(F&& frame) noexcept {
  if (Apartment() != com::CurrentApartment()) return RPC_E_WRONG_THREAD;
  SetErrorInfo(0, nullptr);
  // The running call holds its own reference until it has left the frame: a client may drop
  // its last one while the call runs (from inside a data-tier call, say), and the context's
  // leave step still needs the object.
  com::ComPtr<_DataObject> running(this);
  return Call(std::forward<F>(frame));
}

HRESULT DataObject::GetTplData(BSTR sProsString, LONG lClassID, _Recordset** result) {
  return GuardedVoteAtEnd(*this, result, kRecordsetIsNothing,
                          [&] { return templates::GetTplData(com::View(sProsString), lClassID); });
}

HRESULT DataObject::DelTemplate(BSTR sProsString, LONG lFID) {
  return GuardedVoteAtEnd(*this, kNoOutPointer, kRecordsetIsNothing,
                          [&] { templates::DelTemplate(com::View(sProsString), lFID); });
}

HRESULT DataObject::GetTlpEntrysData(BSTR sProsString, LONG lClassID, _Recordset** result) {
  return GuardedVoteAtEnd(*this, result, kRecordsetIsNothing, [&] {
    return templates::GetTlpEntrysData(com::View(sProsString), lClassID);
  });
}

HRESULT DataObject::SaveTemplate(BSTR sProsString, _KeyedRecord* Datas, LONG* result) {
  // The failure's own description reaches the caller under the component's number.
  return GuardedVoteAtEnd(*this, result, u"",
                          [&] { return templates::SaveTemplate(com::View(sProsString), Datas); });
}

HRESULT DataObject::CheckExp(BSTR sProsString, BSTR sExp, VARIANT_BOOL* result) {
  return GuardedVoteFirst(*this, result,
                          [&] { checks::CheckExp(com::View(sProsString), com::View(sExp)); });
}

HRESULT DataObject::CheckFilter(BSTR sProsString, BSTR sExp, BSTR sTableName,
                                VARIANT_BOOL* result) {
  return GuardedVoteFirst(*this, result, [&] {
    checks::CheckFilter(com::View(sProsString), com::View(sExp), com::View(sTableName));
  });
}

HRESULT DataObject::UpdateOption(BSTR sProsString, BSTR sOption, LONG lngFID) {
  return AbortFirst(
      *this, [&] { checks::UpdateOption(com::View(sProsString), com::View(sOption), lngFID); });
}

HRESULT DataObject::SaveItemClass(BSTR sProsString, _RecordVector* vec) {
  return AbortFirst(*this, [&] { itemclasses::SaveItemClass(com::View(sProsString), vec); });
}

HRESULT DataObject::GetAdds(BSTR sProsString, LONG lngFID, VARIANT* result) {
  return CompleteFirst(*this, result,
                       [&] { return itemclasses::GetAdds(com::View(sProsString), lngFID); });
}

HRESULT DataObject::GetAllItems(BSTR sProsString, IDispatch** result) {
  return NoVote(*this, result, [&] { return itemclasses::GetAllItems(com::View(sProsString)); });
}

HRESULT DataObject::GetItemClass(BSTR sProsString, LONG* lngFID, IDispatch** result) {
  // The in/out number is checked after the result has been cleared.
  if (result && !lngFID) {
    *result = nullptr;
    return E_POINTER;
  }
  return NoVote(*this, result,
                [&] { return itemclasses::GetItemClass(com::View(sProsString), lngFID); });
}

HRESULT DataObject::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == _DataObject::kIid ? S_OK : S_FALSE;
}

}  // namespace parvolin

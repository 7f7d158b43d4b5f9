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
  if (!result) return E_POINTER;
  *result = nullptr;
  return Run([&] {
    return GuardedVoteAtEnd(result, kRecordsetIsNothing, [&] {
      return templates::GetTplData(com::View(sProsString), lClassID);
    });
  });
}

HRESULT DataObject::DelTemplate(BSTR sProsString, LONG lFID) {
  return Run([&] {
    return GuardedVoteAtEnd(kNoOutPointer, kRecordsetIsNothing,
                            [&] { templates::DelTemplate(com::View(sProsString), lFID); });
  });
}

HRESULT DataObject::GetTlpEntrysData(BSTR sProsString, LONG lClassID, _Recordset** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  return Run([&] {
    return GuardedVoteAtEnd(result, kRecordsetIsNothing, [&] {
      return templates::GetTlpEntrysData(com::View(sProsString), lClassID);
    });
  });
}

HRESULT DataObject::SaveTemplate(BSTR sProsString, _KeyedRecord* Datas, LONG* result) {
  if (!result) return E_POINTER;
  *result = 0;
  return Run([&] {
    // The failure's own description reaches the caller under the component's number.
    return GuardedVoteAtEnd(result, u"",
                            [&] { return templates::SaveTemplate(com::View(sProsString), Datas); });
  });
}

HRESULT DataObject::CheckExp(BSTR sProsString, BSTR sExp, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run([&] {
    return GuardedVoteFirst(
        result, [&] { checks::CheckExp(com::View(sProsString), com::View(sExp)); });
  });
}

HRESULT DataObject::CheckFilter(BSTR sProsString, BSTR sExp, BSTR sTableName,
                                VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  return Run([&] {
    return GuardedVoteFirst(result, [&] {
      checks::CheckFilter(com::View(sProsString), com::View(sExp), com::View(sTableName));
    });
  });
}

HRESULT DataObject::UpdateOption(BSTR sProsString, BSTR sOption, LONG lngFID) {
  return Run([&] {
    return AbortFirst(
        [&] { checks::UpdateOption(com::View(sProsString), com::View(sOption), lngFID); });
  });
}

HRESULT DataObject::SaveItemClass(BSTR sProsString, _RecordVector* vec) {
  return Run([&] {
    return AbortFirst([&] { itemclasses::SaveItemClass(com::View(sProsString), vec); });
  });
}

HRESULT DataObject::GetAdds(BSTR sProsString, LONG lngFID, VARIANT* result) {
  if (!result) return E_POINTER;
  VariantInit(result);
  return Run([&] {
    return CompleteFirst(result,
                         [&] { return itemclasses::GetAdds(com::View(sProsString), lngFID); });
  });
}

HRESULT DataObject::GetAllItems(BSTR sProsString, IDispatch** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  return Run([&] {
    return NoVote(result, [&] { return itemclasses::GetAllItems(com::View(sProsString)); });
  });
}

HRESULT DataObject::GetItemClass(BSTR sProsString, LONG* lngFID, IDispatch** result) {
  if (!result) return E_POINTER;
  *result = nullptr;
  if (!lngFID) return E_POINTER;
  return Run([&] {
    return NoVote(result,
                  [&] { return itemclasses::GetItemClass(com::View(sProsString), lngFID); });
  });
}

HRESULT DataObject::InterfaceSupportsErrorInfo(REFIID riid) {
  return riid == _DataObject::kIid ? S_OK : S_FALSE;
}

}  // namespace parvolin

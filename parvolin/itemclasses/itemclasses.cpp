/*
 * Forwards item-class work to data-tier components, creating the one it needs anew in each call.
 * Saving sends one update per record; the lists turn the recordset that comes back into a record
 * vector through ToVector, and GetAdds passes an object through AsObject. Failures leave as
 * exceptions, and the votes are cast by the frame around these functions.
 */
#include "parvolin/itemclasses/itemclasses.h"

#include <string>

#include "parvolin/contracts/datatier.h"
#include "parvolin/frame/modPub.h"
#include "platform/ado/recordset.h"
#include "platform/com/activation.h"
#include "records/records.h"

namespace parvolin::itemclasses {
namespace {

// Both lists: the answer must be a recordset (a null one fails in the conversion), converted
// row by row.
com::ComPtr<_RecordVector> ToVector(const com::Variant& answer) {
  // An object that is no recordset fails here as type mismatch; a null one passes and fails at the
  // first end test as object not set.
  com::ComPtr<_Recordset> rows = com::ObjectAs<_Recordset>(answer.Raw());
  return modPub::RecordsetToVector(rows.Get());
}

// `Set result = answer`: the very object, through a reference if need be.
com::Variant AsObject(const com::Variant& answer) {
  com::Variant direct;
  // VariantCopyInd follows a VT_BYREF answer to its value, so the tests below need only the direct
  // types. `direct` holds its own reference until the return value has been made.
  com::Check(VariantCopyInd(direct.put(), &answer.Raw()));
  const VARIANT& value = direct.Raw();
  if (value.vt == VT_DISPATCH) return com::Variant(value.pdispVal);
  if (value.vt == VT_UNKNOWN) {
    com::ComPtr<IDispatch> object;
    // A null IUnknown becomes a null IDispatch, so a caller sees VT_DISPATCH for a null object of
    // either kind.
    if (!value.punkVal) return com::Variant(static_cast<IDispatch*>(nullptr));
    if (SUCCEEDED(value.punkVal->QueryInterface(IID_IDispatch, object.put_void())))
      return com::Variant(object.Get());
  }
  // Also reached by an object that does not offer IDispatch.
  com::Throw(CTL_E_TYPEMISMATCH);
}

}  // namespace

void SaveItemClass(std::u16string_view sProsString, _RecordVector* vec) {
  // Created before the records are visited, so even an empty vector creates the component once.
  com::ComPtr<IDispatch> links = com::CreateObject(contracts::progid::kClassLinks);
  records::ForEachRecord(vec, [&](_KeyedRecord* record) {
    // A record without the key yields Empty, which is sent on like any other value.
    com::Variant fid = records::GetValue(record, u"FID");
    com::Variant item_class = records::GetValue(record, u"FItemClassID");
    contracts::TierCall(links, contracts::method::kUpdateData, sProsString, fid, item_class);
  });
}

com::Variant GetAdds(std::u16string_view sProsString, LONG lngFID) {
  com::ComPtr<IDispatch> links = com::CreateObject(contracts::progid::kClassLinks);
  // The reference below points at this local, which has to live until the call returns.
  LONG own_copy = lngFID;
  com::Variant answer = contracts::TierCall(links, contracts::method::kGetAddItem, sProsString,
                                            com::Variant::Ref(&own_copy));
  return AsObject(answer);
}

com::ComPtr<_RecordVector> GetAllItems(std::u16string_view sProsString) {
  com::ComPtr<IDispatch> items = com::CreateObject(contracts::progid::kItemStore);
  // The missing marker keeps the second place filled, so that the field name arrives as the third
  // argument.
  return ToVector(contracts::TierCall(items, contracts::method::kQuery, sProsString, com::kMissing,
                                      u"FItemID"));
}

com::ComPtr<_RecordVector> GetItemClass(std::u16string_view sProsString, LONG* lngFID) {
  com::ComPtr<IDispatch> accounts = com::CreateObject(contracts::progid::kAcctStore);
  return ToVector(contracts::TierCall(accounts, contracts::method::kGetItemClass, sProsString,
                                      com::Variant::Ref(lngFID)));
}

}  // namespace parvolin::itemclasses

/*
 * Reads template heads and template entries with one shared query helper. The two public functions
 * differ only in the component they ask, the filter prefix and the id field; a class id of 5 gives
 * the filters FParentID=5 and a.FParentID=5.
 */
#include <string>

#include "parvolin/contracts/datatier.h"
#include "parvolin/contracts/sql.h"
#include "parvolin/frame/frame.h"
#include "parvolin/templates/templates.h"
#include "platform/com/activation.h"

namespace parvolin::templates {
namespace {

// Both reads: one Query on one component, and a recordset that must come back.
com::ComPtr<_Recordset> QueryRows(std::u16string_view progid, std::u16string_view sProsString,
                                  std::u16string_view filter_prefix, LONG id,
                                  std::u16string_view id_field) {
  com::ComPtr<IDispatch> store = com::CreateObject(progid);
  std::u16string filter = std::u16string(filter_prefix) + contracts::Decimal(id);
  com::Variant rows =
      contracts::TierCall(store, contracts::method::kQuery, sProsString, filter, id_field);
  com::ComPtr<_Recordset> recordset = com::ObjectAs<_Recordset>(rows.Raw());
  // Releases the component before the result is judged; the recordset is held by its own
  // reference.
  store.Reset();
  // A null recordset is an error, but one without rows is returned as it is.
  if (!recordset) throw com::ComError(kComponentError, std::u16string(kRecordsetIsNothing));
  return recordset;
}

}  // namespace

com::ComPtr<_Recordset> GetTplData(std::u16string_view sProsString, LONG lClassID) {
  return QueryRows(contracts::progid::kHeadStore, sProsString, u"FParentID=", lClassID, u"FID");
}

// The filter and the id field both carry the prefix \"a.\", so they have to be changed together.
com::ComPtr<_Recordset> GetTlpEntrysData(std::u16string_view sProsString, LONG lClassID) {
  return QueryRows(contracts::progid::kLineStore, sProsString, u"a.FParentID=", lClassID, u"a.FID");
}

}  // namespace parvolin::templates

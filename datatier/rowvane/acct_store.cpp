/*
 * Looks up the item classes attached to one account and returns them as a recordset. The account
 * identifier is converted and tested for Null before the unit of work starts, so a bad argument
 * costs no query. The read work then runs a single join and leaves its recordset in a local
 * pointer, which passes to the caller once the work has finished.
 */
#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/table_access.h"
#include "datatier/core/values.h"
#include "datatier/rowvane/rowvane.h"

namespace rowvane {
namespace {

namespace db = datatier::db;

constexpr std::u16string_view kProgId = kAcctStoreProgId;

class AcctStore final : public com::Dispatch<AcctStore, _AcctStore> {
 public:
  HRESULT STDMETHODCALLTYPE GetItemClass(BSTR connect_string, VARIANT* fid,
                                         IDispatch** rows) override {
    return datatier::Serve(kProgId, u"GetItemClass", [&] {
      com::CheckOut(rows);
      db::Value account = datatier::ToCell(*fid, db::ColumnType::kInteger, "Account.FAccountID");
      if (db::IsNull(account))
        throw com::ComError(CTL_E_INVALIDUSEOFNULL, u"the account identifier is Null");
      // Held outside the work so that a failure in it releases the recordset and leaves none in
      // `*rows`; Detach later hands the caller the reference.
      com::ComPtr<_Recordset> result;
      datatier::RunWork(com::View(connect_string), datatier::Access::kRead,
                        [&](db::Connection& connection) {
                          db::Value params[] = {account};
                          result = datatier::QueryRecordset(
                              connection,
                              "SELECT l.FAccountID AS FAccountID, c.FItemClassID AS FItemClassID, "
                              "c.FNumber AS FNumber, c.FName AS FName FROM AccountItemClass l "
                              "JOIN ItemClass c ON c.FItemClassID = l.FItemClassID "
                              "WHERE l.FAccountID = ? ORDER BY c.FItemClassID",
                              params);
                        });
      *rows = result.Detach();
    });
  }
};

}  // namespace

HRESULT CreateAcctStore(REFIID riid, void** ppv) {
  return com::CreateObjectOf<AcctStore>(riid, ppv);
}

}  // namespace rowvane

template <>
const com::InterfaceDesc& com::Describe<_AcctStore>() {
  // Two names for three parameters: kRetval makes `rows` the return value, so it has none here.
  static const InterfaceDesc desc =
      InterfaceBuilder<_AcctStore>()
          .DispIdsFrom(1)
          .Method<&_AcctStore::GetItemClass, kRetval>({u"sConnectString", u"vFID"})
          .Build();
  return desc;
}

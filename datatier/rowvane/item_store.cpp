/*
 * Offers read access to the item table: a single query method passes the caller's filter and
 * ordering column to the shared table query and returns the resulting recordset.
 */
#include "datatier/core/serve.h"
#include "datatier/core/table_access.h"
#include "datatier/rowvane/rowvane.h"

namespace rowvane {
namespace {

constexpr std::u16string_view kProgId = kItemStoreProgId;

class ItemStore final : public com::Dispatch<ItemStore, _ItemStore> {
 public:
  HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                  IDispatch** rows) override {
    return datatier::Serve(kProgId, u"Query", [&] {
      // The out pointer is checked before the query runs, so no recordset is made without a place
      // to put it.
      com::CheckOut(rows);
      *rows = datatier::QueryTable(com::View(connect_string), datatier::schema::kItems, filter,
                                   com::View(id_field))
                  .Detach();
    });
  }
};

}  // namespace

HRESULT CreateItemStore(REFIID riid, void** ppv) {
  return com::CreateObjectOf<ItemStore>(riid, ppv);
}

}  // namespace rowvane

template <>
const com::InterfaceDesc& com::Describe<_ItemStore>() {
  // Built on the first call and shared from then on, so callers may keep the reference.
  static const InterfaceDesc desc = InterfaceBuilder<_ItemStore>()
                                        .DispIdsFrom(1)
                                        .Method<&_ItemStore::Query, kRetval>(
                                            {u"sConnectString", Optional(u"sFilter"), u"sIDField"})
                                        .Build();
  return desc;
}

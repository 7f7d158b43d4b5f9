/*
 * Reads and adds the entry rows of voucher templates. Query passes the filter and ordering column
 * to the shared table query, while Insert unpacks a record into field values and writes them as
 * one row in a write unit of work. A header has to exist before its entries are inserted, because
 * the entry table's FParentID refers to it.
 */
#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/table_access.h"
#include "datatier/rowvane/rowvane.h"

namespace rowvane {
namespace {

namespace db = datatier::db;
namespace schema = datatier::schema;

constexpr std::u16string_view kProgId = kLineStoreProgId;

class LineStore final : public com::Dispatch<LineStore, _LineStore> {
 public:
  HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                  IDispatch** rows) override {
    return datatier::Serve(kProgId, u"Query", [&] {
      com::CheckOut(rows);
      *rows = datatier::QueryTable(com::View(connect_string), schema::kEntries, filter,
                                   com::View(id_field))
                  .Detach();
    });
  }

  HRESULT STDMETHODCALLTYPE Insert(BSTR connect_string, VARIANT* record) override {
    return datatier::Serve(kProgId, u"Insert", [&] {
      auto values = records::Fields(datatier::RecordArgument(*record, "the entry record").Get());
      datatier::RunWork(com::View(connect_string), datatier::Access::kWrite,
                        [&](db::Connection& connection) {
                          // Unlike the header insert, nothing is looked up after a failure here,
                          // so the insert needs no undo of its own and may fail the whole
                          // transaction.
                          datatier::InsertRow(connection, schema::Table(schema::kEntries), values,
                                              datatier::Failing::kFailsTheTransaction);
                        });
    });
  }
};

}  // namespace

HRESULT CreateLineStore(REFIID riid, void** ppv) {
  return com::CreateObjectOf<LineStore>(riid, ppv);
}

}  // namespace rowvane

template <>
const com::InterfaceDesc& com::Describe<_LineStore>() {
  // The filter is the only optional argument. Insert returns no value, so both of its parameters
  // are named.
  static const InterfaceDesc desc = InterfaceBuilder<_LineStore>()
                                        .DispIdsFrom(1)
                                        .Method<&_LineStore::Query, kRetval>(
                                            {u"sConnectString", Optional(u"sFilter"), u"sIDField"})
                                        .Method<&_LineStore::Insert>({u"sConnectString", u"Record"})
                                        .Build();
  return desc;
}

/*
 * Keeps at most one item class per link identifier and reads that assignment back with the class's
 * number and name. UpdateData writes or deletes the row according to whether a class is given,
 * while GetAddItem only reads. Both pass the identifier through the same Null test before their
 * unit of work begins, and both rely on FID being the key of QXItemClassLink.
 */
#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/table_access.h"
#include "datatier/core/values.h"
#include "datatier/rowvane/rowvane.h"

namespace rowvane {
namespace {

namespace db = datatier::db;

constexpr std::u16string_view kProgId = kClassLinksProgId;

// Refuses Null because FID is the key that both methods search by. `what` serves the conversion
// and the message alike, as in "QXItemClassLink.FID is Null".
db::Value RequiredId(const VARIANT& value, std::string_view what) {
  db::Value id = datatier::ToCell(value, db::ColumnType::kInteger, what);
  if (db::IsNull(id))
    throw com::ComError(CTL_E_INVALIDUSEOFNULL, datatier::FromDb(std::string(what) + " is Null"));
  return id;
}

class ClassLinks final : public com::Dispatch<ClassLinks, _ClassLinks> {
 public:
  HRESULT STDMETHODCALLTYPE UpdateData(BSTR connect_string, VARIANT fid,
                                       VARIANT item_class_id) override {
    return datatier::Serve(kProgId, u"UpdateData", [&] {
      db::Value link = RequiredId(fid, "QXItemClassLink.FID");
      // Converted without RequiredId, since a Null class is a valid request here: it selects the
      // DELETE below.
      db::Value item_class =
          datatier::ToCell(item_class_id, db::ColumnType::kInteger, "QXItemClassLink.FItemClassID");
      datatier::RunWork(
          com::View(connect_string), datatier::Access::kWrite, [&](db::Connection& connection) {
            if (db::IsNull(item_class)) {
              db::Value params[] = {link};
              connection.Write("DELETE FROM QXItemClassLink WHERE FID = ?", params);
              return;
            }
            db::Value params[] = {link, item_class};
            // One statement covers both cases, so no earlier lookup is needed. With (5, 2) stored,
            // writing (5, 3) conflicts on FID 5 and changes the row to (5, 3). ON CONFLICT needs
            // the primary key on FID.
            connection.Write(
                "INSERT INTO QXItemClassLink (FID, FItemClassID) VALUES (?, ?) "
                "ON CONFLICT (FID) DO UPDATE SET FItemClassID = excluded.FItemClassID",
                params);
          });
    });
  }

  HRESULT STDMETHODCALLTYPE GetAddItem(BSTR connect_string, VARIANT* fid,
                                       IDispatch** rows) override {
    return datatier::Serve(kProgId, u"GetAddItem", [&] {
      com::CheckOut(rows);
      db::Value link = RequiredId(*fid, "QXItemClassLink.FID");
      com::ComPtr<_Recordset> result;
      datatier::RunWork(com::View(connect_string), datatier::Access::kRead,
                        [&](db::Connection& connection) {
                          db::Value params[] = {link};
                          // The LEFT JOIN keeps an assignment whose class has no ItemClass row,
                          // with FNumber and FName Null; no foreign key in the schema rules that
                          // out.
                          result = datatier::QueryRecordset(
                              connection,
                              "SELECT l.FID AS FID, l.FItemClassID AS FItemClassID, "
                              "c.FNumber AS FNumber, c.FName AS FName FROM QXItemClassLink l "
                              "LEFT JOIN ItemClass c ON c.FItemClassID = l.FItemClassID "
                              "WHERE l.FID = ?",
                              params);
                        });
      *rows = result.Detach();
    });
  }
};

}  // namespace

HRESULT CreateClassLinks(REFIID riid, void** ppv) {
  return com::CreateObjectOf<ClassLinks>(riid, ppv);
}

}  // namespace rowvane

template <>
const com::InterfaceDesc& com::Describe<_ClassLinks>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_ClassLinks>()
          .DispIdsFrom(1)
          .Method<&_ClassLinks::UpdateData>({u"sConnectString", u"vFID", u"vItemClassID"})
          .Method<&_ClassLinks::GetAddItem, kRetval>({u"sConnectString", u"vFID"})
          .Build();
  return desc;
}

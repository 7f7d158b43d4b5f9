// Idrell: the identifier issuer, one plain class that works through the data tier's session
// (core/session.h), in a server module of its own.
//
// An identifier is one more than the larger of the last one issued for the table (kept in
// QXIdCounter) and the largest the table holds, so that rows stored with identifiers of their
// own are never met again. On a file database the counter moves inside the caller's write
// transaction (writers take turns there anyway), and a transaction that rolls back gives its
// identifiers back with the rows that used them. On a server database the counter moves in a
// short transaction of its own, so that concurrent saves wait on it only for that moment, not
// for the whole of each other's save; identifiers of a rolled-back save are then not reused.
#include <climits>

#include "datatier/core/serve.h"
#include "datatier/core/server_module.h"
#include "datatier/core/session.h"
#include "datatier/core/values.h"
#include "datatier/schema/schema.h"
#include "platform/com/server.h"

struct _IdIssuer : IDispatch {
  static constexpr IID kIid{
      0xc756631f, 0xadb5, 0x4efc, {0xba, 0x15, 0x39, 0xee, 0x61, 0xb4, 0xe4, 0x88}};
  static constexpr std::u16string_view kName = u"_IdIssuer";
  using Base = IDispatch;
  // A new identifier for `table` (any table of the schema with an integer key).
  virtual HRESULT STDMETHODCALLTYPE GetMaxID(BSTR connect_string, BSTR table, LONG* id) = 0;
};

template <>
const com::InterfaceDesc& com::Describe<_IdIssuer>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_IdIssuer>(u"_IdIssuer")
          .Method<&_IdIssuer::GetMaxID, kRetval>(u"GetMaxID", 1, {u"sConnectString", u"sTableName"})
          .Build();
  return desc;
}

namespace idrell {
namespace {

namespace db = datatier::db;
namespace schema = datatier::schema;

constexpr std::u16string_view kProgId = u"Idrell.IdIssuer";

const schema::TableSpec& IssuingTable(std::u16string_view name) {
  const schema::TableSpec* table = schema::FindTable(datatier::ToDb(name));
  if (!table || table->id_column.empty() || table->name == schema::kSchemaVersion)
    throw com::ComError(E_INVALIDARG,
                        u"no identifiers are issued for table '" + std::u16string(name) + u"'");
  return *table;
}

std::int64_t IntegerOr(const db::Value& v, std::int64_t fallback) {
  const auto* n = std::get_if<std::int64_t>(&v);
  return n ? *n : fallback;
}

LONG Issue(db::Connection& connection, const schema::TableSpec& table) {
  db::Rows largest = connection.Query("SELECT max(" + std::string(table.id_column) + ") FROM " +
                                      std::string(table.name));
  std::int64_t above_rows = std::max<std::int64_t>(IntegerOr(largest.At(0, 0), 0), 0) + 1;
  // One statement moves the counter, so that issuers running side by side (on a server
  // database, each in a short transaction of its own) wait for each other's row lock and
  // never compute the same identifier.
  db::Value params[] = {std::string(table.name), above_rows};
  connection.Execute(
      "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES (?, ?) "
      "ON CONFLICT (FTableName) DO UPDATE SET FLastID = CASE "
      "WHEN QXIdCounter.FLastID + 1 > excluded.FLastID THEN QXIdCounter.FLastID + 1 "
      "ELSE excluded.FLastID END",
      params);
  db::Value name[] = {std::string(table.name)};
  db::Rows last = connection.Query("SELECT FLastID FROM QXIdCounter WHERE FTableName = ?", name);
  std::int64_t next = IntegerOr(last.At(0, 0), 0);
  if (next > INT32_MAX)
    throw com::ComError(CTL_E_OVERFLOW, datatier::FromDb("the identifiers of table " +
                                                         std::string(table.name) + " are used up"));
  return static_cast<LONG>(next);
}

class IdIssuer final : public com::Dispatch<IdIssuer, _IdIssuer> {
 public:
  HRESULT STDMETHODCALLTYPE GetMaxID(BSTR connect_string, BSTR table, LONG* id) override {
    return datatier::Serve(kProgId, u"IdIssuer.GetMaxID", [&] {
      com::CheckOut(id);
      const schema::TableSpec& issuing = IssuingTable(com::View(table));
      datatier::RunIndependentWrite(com::View(connect_string),
                                    [&](db::Connection& c) { *id = Issue(c, issuing); });
    });
  }
};

constexpr GUID kLibId{0x0891afe5, 0x359a, 0x45c8, {0x85, 0x4b, 0xff, 0xd5, 0x81, 0x9e, 0xc2, 0xf0}};
constexpr CLSID kIdIssuer{
    0xfcba0079, 0x48a7, 0x4f57, {0xb8, 0xf5, 0x76, 0xb4, 0xd5, 0x74, 0x3e, 0xab}};

const com::TypeLibDesc& TypeLib() {
  static const com::TypeLibDesc lib{
      u"Idrell",
      kLibId,
      1,
      0,
      0,
      u"Idrell: the identifier issuer",
      0,
      {},
      {&com::Describe<_IdIssuer>()},
      {datatier::CreatableClass(u"IdIssuer", kIdIssuer, u"Idrell.IdIssuer",
                                com::Describe<_IdIssuer>(), &com::CreateObjectOf<IdIssuer>)}};
  return lib;
}

const com::VersionInfo& Version() {
  static const com::VersionInfo version = datatier::ModuleVersion(u"Idrell", u"Idrell.so");
  return version;
}

}  // namespace
}  // namespace idrell

PARVOLIN_SERVER_ENTRY_POINTS(idrell::TypeLib, idrell::Version)

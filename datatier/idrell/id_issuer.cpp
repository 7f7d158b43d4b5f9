// Idrell: the identifier issuer, one plain class that works through the data tier's session
// (core/session.h), in a server module of its own.
//
// An identifier is never one the table holds as the caller's transaction sees it (its own rows
// included), nor one issued before; gaps are allowed. It is issued inside the caller's
// transaction, with no transaction of its own:
//  - where the database keeps sequences (a server database), from the table's sequence
//    (schema::IdSequence), passing over values the table holds; concurrent savers on any
//    number of hosts draw from it without waiting for each other, and a save that rolls back
//    does not give its identifiers back;
//  - otherwise (a file database, whose writers take turns anyway), as one more than the larger
//    of the last one issued for the table (kept in QXIdCounter) and the largest the table
//    holds; a transaction that rolls back gives its identifiers back with the rows that used
//    them.
// An identifier beyond the 32-bit range is refused, on every database alike, before anything
// is written.
#include <algorithm>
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
  // A new identifier for `table_name` (any table of the schema with an integer key).
  virtual HRESULT STDMETHODCALLTYPE GetMaxID(BSTR connect_string, BSTR table_name, LONG* id) = 0;
};

template <>
const com::InterfaceDesc& com::Describe<_IdIssuer>() {
  static const InterfaceDesc desc =
      InterfaceBuilder<_IdIssuer>()
          .DispIdsFrom(1)
          .Method<&_IdIssuer::GetMaxID, kRetval>({u"sConnectString", u"sTableName"})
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
  if (!table || !schema::IssuesIdentifiers(*table))
    throw com::ComError(E_INVALIDARG,
                        u"no identifiers are issued for table '" + std::u16string(name) + u"'");
  return *table;
}

// One more than the larger of the table's counter and its largest identifier. Read first and
// moved only once the identifier is known to fit: the caller holds the database's only write
// lock, so nothing moves in between.
std::int64_t NextFromCounter(db::Connection& connection, const schema::TableSpec& table) {
  db::Value name[] = {std::string(table.name)};
  db::Rows last = connection.Query("SELECT (SELECT max(" + std::string(table.id_column) +
                                       ") FROM " + std::string(table.name) +
                                       "), (SELECT FLastID FROM QXIdCounter WHERE FTableName = ?)",
                                   name);
  std::int64_t next = 1;
  for (const db::Value& v : last.cells)
    if (const auto* n = std::get_if<std::int64_t>(&v)) next = std::max(next, *n + 1);
  if (next > INT32_MAX) return next;
  db::Value moved[] = {std::string(table.name), next};
  connection.Execute(
      "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES (?, ?) "
      "ON CONFLICT (FTableName) DO UPDATE SET FLastID = excluded.FLastID",
      moved);
  return next;
}

LONG Issue(db::Connection& connection, const schema::TableSpec& table) {
  std::int64_t next = connection.HasSequences() ? connection.NextUnused(schema::IdSequence(table),
                                                                        table.name, table.id_column)
                                                : NextFromCounter(connection, table);
  if (next > INT32_MAX)
    throw com::ComError(CTL_E_OVERFLOW, datatier::FromDb("the identifiers of table " +
                                                         std::string(table.name) + " are used up"));
  return static_cast<LONG>(next);
}

class IdIssuer final : public com::Dispatch<IdIssuer, _IdIssuer> {
 public:
  HRESULT STDMETHODCALLTYPE GetMaxID(BSTR connect_string, BSTR table_name, LONG* id) override {
    return datatier::Serve(kProgId, u"GetMaxID", [&] {
      com::CheckOut(id);
      const schema::TableSpec& issuing = IssuingTable(com::View(table_name));
      datatier::RunWork(com::View(connect_string), datatier::Access::kWrite,
                        [&](db::Connection& c) { *id = Issue(c, issuing); });
    });
  }
};

constexpr GUID kLibId{0x0891afe5, 0x359a, 0x45c8, {0x85, 0x4b, 0xff, 0xd5, 0x81, 0x9e, 0xc2, 0xf0}};
constexpr CLSID kIdIssuer{
    0xfcba0079, 0x48a7, 0x4f57, {0xb8, 0xf5, 0x76, 0xb4, 0xd5, 0x74, 0x3e, 0xab}};

const com::TypeLibDesc& TypeLib() {
  static const com::TypeLibDesc lib = datatier::ModuleTypeLib(
      u"Idrell", kLibId, u"Idrell: the identifier issuer", {&com::Describe<_IdIssuer>()},
      {datatier::CreatableClass(u"IdIssuer", kIdIssuer, kProgId, com::Describe<_IdIssuer>(),
                                &com::CreateObjectOf<IdIssuer>)});
  return lib;
}

const com::VersionInfo& Version() {
  static const com::VersionInfo version = datatier::ModuleVersion(u"Idrell", u"Idrell.so");
  return version;
}

}  // namespace
}  // namespace idrell

PARVOLIN_SERVER_ENTRY_POINTS(idrell::TypeLib, idrell::Version)

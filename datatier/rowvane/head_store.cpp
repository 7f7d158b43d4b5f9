/*
 * Reads, checks, inserts and deletes template header rows, running the database work of the
 * checks, the delete and the insert through RunWork on the connection the caller's connect string
 * names. The two checks turn their arguments into a UniqueTest, look for another template holding
 * the same value in the same class, and throw a clash error if there is one. Insert runs no such
 * check first: it relies on the table's unique constraints, and only when one fails does it use
 * the same lookup to say which value clashed. No state is kept between calls.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/table_access.h"
#include "datatier/core/values.h"
#include "datatier/db/connection_string.h"
#include "datatier/rowvane/rowvane.h"
#include "platform/com/ascii.h"

namespace rowvane {
namespace {

using datatier::Access;
using datatier::RunWork;
namespace db = datatier::db;
namespace schema = datatier::schema;

constexpr std::u16string_view kProgId = kHeadStoreProgId;

// What CheckNumber and CheckName test: the template `column` ("FNumber" or "FName") holding
// `value` in class `parent`, other than template `id`.
struct UniqueTest {
  // Pasted into the SQL text as it stands, so it must be a fixed column name and never caller
  // input. Both views refer to string literals, which outlive the test.
  std::string_view column;
  std::string_view label;  // "number", "name"
  // Null here or in `parent` means there is nothing to test; Null in `id` means no template is
  // left out of the search.
  db::Value value;
  db::Value parent;
  db::Value id;
};

// The column types chosen here matter later: FindClash and ExplainConstraint read the value as a
// string and the parent as a 64-bit integer, and std::get throws on any other alternative.
UniqueTest MakeTest(std::string_view column, std::string_view label, const VARIANT& value,
                    const VARIANT& parent, const VARIANT& id) {
  using db::ColumnType;
  std::string table(schema::kTemplates);
  return {column, label,
          datatier::ToCell(value, ColumnType::kText, table + "." + std::string(column)),
          datatier::ToCell(parent, ColumnType::kInteger, table + ".FParentID"),
          datatier::ToCell(id, ColumnType::kInteger, table + ".FID")};
}

// The description of the clash, when another template already holds the value.
std::optional<std::string> FindClash(db::Connection& connection, const UniqueTest& test) {
  // The early return also protects the std::get calls below, which need both values present.
  if (db::IsNull(test.value) || db::IsNull(test.parent)) return std::nullopt;  // nothing to clash
  // The LEFT JOIN keeps a template whose class has no row of its own; an inner join would drop it
  // and miss the clash. Its class name then comes back Null and is left out of the message.
  std::string sql =
      "SELECT t.FID, c.FName FROM QXVoucherTpl t LEFT JOIN QXVoucherTplClass c ON c.FID = "
      "t.FParentID WHERE t.FParentID = ? AND t." +
      std::string(test.column) + " = ?";
  std::vector<db::Value> params{test.parent, test.value};
  // The condition is added only for a known identifier: in SQL, `FID <> NULL` is never true, so
  // binding a Null would hide every clash.
  if (!db::IsNull(test.id)) {
    sql += " AND t.FID <> ?";
    params.push_back(test.id);
  }
  db::Rows rows = connection.Query(sql + " LIMIT 1", params);
  if (rows.RowCount() == 0) return std::nullopt;
  // For number 'A1' in class 5, named 'Sales', held by template 12, the text reads: template
  // number 'A1' is already used in class 5 ('Sales') by template 12.
  std::string text = "template " + std::string(test.label) + " '" +
                     std::get<std::string>(test.value) + "' is already used in class " +
                     std::to_string(std::get<std::int64_t>(test.parent));
  if (const auto* class_name = std::get_if<std::string>(&rows.At(0, 1)))
    text += " ('" + *class_name + "')";
  if (const auto* other = std::get_if<std::int64_t>(&rows.At(0, 0)))
    text += " by template " + std::to_string(*other);
  return text;
}

[[noreturn]] void RaiseClash(const std::string& text) {
  throw com::ComError(datatier::kClashError, datatier::FromDb(text));
}

void Check(BSTR connect_string, const UniqueTest& test) {
  RunWork(com::View(connect_string), Access::kRead, [&](db::Connection& connection) {
    if (auto clash = FindClash(connection, test)) RaiseClash(*clash);
  });
}

// A unique constraint failing on insert means a concurrent save took the number or the name
// after this one's checks; say which, as the checks would have. The other template may be gone
// again by the time this looks (deleted right after its save committed); the constraint the
// database says failed still tells which value clashed. Any other (the identifier's) is left to
// the database's own message.
void ExplainConstraint(db::Connection& connection, const datatier::RecordValues& values,
                       const db::Error& error) {
  // Returned for a column the record lacks. It is declared outside the lambda because value_of
  // returns a reference, which must stay valid after the call.
  const VARIANT empty{};
  // The record's keys name their columns in any case, as InsertRow took them.
  auto value_of = [&](std::string_view column) -> const VARIANT& {
    for (const auto& [k, v] : values)
      if (db::SameName(datatier::ToDb(k.View()), column)) return v.Raw();
    return empty;
  };
  const std::vector<std::string_view> failed =
      schema::ConstraintColumns(schema::Table(schema::kTemplates), error.constraint());
  auto names = [&](std::string_view column) {
    return std::any_of(failed.begin(), failed.end(),
                       [&](std::string_view f) { return db::SameName(f, column); });
  };
  std::optional<std::string> taken_meanwhile;
  // The number is tried before the name, so when both clash the number is reported.
  for (auto [column, label] : {std::pair{"FNumber", "number"}, std::pair{"FName", "name"}}) {
    UniqueTest test =
        MakeTest(column, label, value_of(column), value_of("FParentID"), value_of("FID"));
    if (auto clash = FindClash(connection, test)) RaiseClash(*clash);
    // Only remembered, not raised yet: a name clash with a row that can still be seen, found on
    // the next pass, takes precedence over a number clash inferred from the constraint.
    if (!taken_meanwhile && names(column) && !db::IsNull(test.value) && !db::IsNull(test.parent))
      taken_meanwhile = "template " + std::string(label) + " '" +
                        std::get<std::string>(test.value) + "' is already used in class " +
                        std::to_string(std::get<std::int64_t>(test.parent)) +
                        " by a template saved at the same time";
  }
  // When neither applies the function returns normally, and Insert rethrows the database's error.
  if (taken_meanwhile) RaiseClash(*taken_meanwhile);
}

class HeadStore final : public com::Dispatch<HeadStore, _HeadStore> {
 public:
  HRESULT STDMETHODCALLTYPE Query(BSTR connect_string, VARIANT filter, BSTR id_field,
                                  IDispatch** rows) override {
    return datatier::Serve(kProgId, u"Query", [&] {
      // Detach gives up the local reference to the recordset, so the caller owns it and must
      // release it.
      com::CheckOut(rows);
      *rows = datatier::QueryTable(com::View(connect_string), schema::kTemplates, filter,
                                   com::View(id_field))
                  .Detach();
    });
  }

  HRESULT STDMETHODCALLTYPE CheckNumber(BSTR connect_string, VARIANT number, VARIANT parent_id,
                                        VARIANT id) override {
    return datatier::Serve(kProgId, u"CheckNumber", [&] {
      Check(connect_string, MakeTest("FNumber", "number", number, parent_id, id));
    });
  }

  HRESULT STDMETHODCALLTYPE CheckName(BSTR connect_string, VARIANT name, VARIANT parent_id,
                                      VARIANT id) override {
    return datatier::Serve(kProgId, u"CheckName", [&] {
      Check(connect_string, MakeTest("FName", "name", name, parent_id, id));
    });
  }

  HRESULT STDMETHODCALLTYPE Delete(BSTR connect_string, VARIANT* id) override {
    return datatier::Serve(kProgId, u"Delete", [&] {
      db::Value header = datatier::ToCell(*id, db::ColumnType::kInteger, "QXVoucherTpl.FID");
      // Refused before any database work starts; the std::get below relies on the identifier being
      // present.
      if (db::IsNull(header))
        throw com::ComError(CTL_E_INVALIDUSEOFNULL, u"the template identifier is Null");
      RunWork(com::View(connect_string), Access::kWrite, [&](db::Connection& connection) {
        // The template is locked before either delete, and the entries go before the header they
        // refer to through FParentID, so no step leaves entries without their header.
        datatier::LockTemplate(connection, std::get<std::int64_t>(header));
        db::Value params[] = {header};
        connection.Write("DELETE FROM QXVoucherTplEntry WHERE FParentID = ?", params);
        connection.Write("DELETE FROM QXVoucherTpl WHERE FID = ?", params);
      });
    });
  }

  HRESULT STDMETHODCALLTYPE Insert(BSTR connect_string, VARIANT* record) override {
    return datatier::Serve(kProgId, u"Insert", [&] {
      // The fields are read before the work begins and outlive it, since the catch block needs
      // them again to explain a failed constraint.
      auto values = records::Fields(datatier::RecordArgument(*record, "the header record").Get());
      RunWork(com::View(connect_string), Access::kWrite, [&](db::Connection& connection) {
        try {
          // Undone alone: a clash is explained in the same transaction afterwards.
          datatier::InsertRow(connection, schema::Table(schema::kTemplates), values,
                              datatier::Failing::kUndoesItself);
        } catch (const db::Error& e) {
          // ExplainConstraint leaves by throwing when it can name the clash; otherwise the bare
          // throw passes on the original error unchanged, as it does for errors of other kinds.
          if (e.kind() == db::Error::Kind::kConstraint) ExplainConstraint(connection, values, e);
          throw;
        }
      });
    });
  }
};

}  // namespace

// HeadStore sits in an unnamed namespace, so code elsewhere creates it through this function.
HRESULT CreateHeadStore(REFIID riid, void** ppv) {
  return com::CreateObjectOf<HeadStore>(riid, ppv);
}

}  // namespace rowvane

template <>
const com::InterfaceDesc& com::Describe<_HeadStore>() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Query lists three names for its four parameters, as the last one is its return value.
  static const InterfaceDesc desc =
      InterfaceBuilder<_HeadStore>()
          .DispIdsFrom(1)
          .Method<&_HeadStore::Query, kRetval>(
              {u"sConnectString", Optional(u"sFilter"), u"sIDField"})
          .Method<&_HeadStore::CheckNumber>({u"sConnectString", u"vNumber", u"vParentID", u"vID"})
          .Method<&_HeadStore::CheckName>({u"sConnectString", u"vName", u"vParentID", u"vID"})
          .Method<&_HeadStore::Delete>({u"sConnectString", u"vID"})
          .Method<&_HeadStore::Insert>({u"sConnectString", u"Record"})
          .Build();
  return desc;
}

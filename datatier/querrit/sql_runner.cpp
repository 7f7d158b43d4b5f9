#include "datatier/core/serve.h"
#include "datatier/core/session.h"
#include "datatier/core/sql_compat.h"
#include "datatier/core/table_access.h"
#include "datatier/core/values.h"
#include "datatier/querrit/querrit.h"
#include "datatier/schema/schema.h"

namespace querrit {
namespace {

namespace db = datatier::db;
using datatier::Access;

constexpr std::u16string_view kProgId = kSqlRunnerProgId;

class SqlRunner final : public com::Dispatch<SqlRunner, _SqlRunner> {
 public:
  HRESULT STDMETHODCALLTYPE ExecSql(BSTR connect_string, VARIANT* sql) override {
    return datatier::Serve(kProgId, u"ExecSql", [&] {
      const std::string text = datatier::ToDb(com::ToText(*sql));
      std::string statement;
      // A query's rows are never read here, so running one can only tell whether the database
      // accepts it (the expression and filter checks): it runs as a check, which leaves
      // nothing behind and is stopped after its limit. Any other statement that only reads
      // needs no write lock either; one that writes must take it before it reads, so which it
      // is is known before it runs.
      bool ran = false;
      std::optional<std::int64_t> deleted;
      datatier::RunWork(com::View(connect_string), Access::kRead, [&](db::Connection& c) {
        const db::SqlSyntax syntax = c.SqlDialect().syntax;
        statement = datatier::AddFromToDelete(text, syntax);
        deleted = datatier::DeletedTemplate(statement, syntax);
        if (!datatier::IsQueryForm(statement, syntax) && !c.IsReadOnly(statement)) return;
        c.LimitChecksTo(datatier::schema::TableNames());
        c.Check(statement, datatier::CheckTimeLimit());
        ran = true;
      });
      if (ran) return;
      datatier::RunWork(com::View(connect_string), Access::kWrite, [&](db::Connection& c) {
        if (deleted) datatier::LockTemplate(c, *deleted);
        c.Execute(statement);
      });
    });
  }
};

}  // namespace

HRESULT CreateSqlRunner(REFIID riid, void** ppv) {
  return com::CreateObjectOf<SqlRunner>(riid, ppv);
}

}  // namespace querrit

template <>
const com::InterfaceDesc& com::Describe<_SqlRunner>() {
  static const InterfaceDesc desc = InterfaceBuilder<_SqlRunner>()
                                        .DispIdsFrom(1)
                                        .Method<&_SqlRunner::ExecSql>({u"sConnectString", u"sSql"})
                                        .Build();
  return desc;
}

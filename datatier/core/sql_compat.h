// Statement forms callers send that the databases behind the seam do not all take, each read
// as the engine that runs it reads SQL text (`syntax`).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatier/db/sql_scanner.h"

namespace datatier {

// "Delete QXVoucherTpl where FID= 12", the DELETE without FROM that older databases accept,
// becomes "Delete FROM QXVoucherTpl where FID= 12". Anything else comes back unchanged: only
// a DELETE (after leading blanks and comments) whose next word is not FROM gains one.
std::string AddFromToDelete(std::string_view sql, db::SqlSyntax syntax);

// Whether the statement has the form of a query: SELECT, VALUES or TABLE first (after blanks,
// comments and opening parentheses). Through the SQL runner such a statement can only be
// asked whether the database accepts it; its rows are never read.
bool IsQueryForm(std::string_view sql, db::SqlSyntax syntax);

// The template a statement of the form "Delete [FROM] QXVoucherTpl where FID= 12" deletes (12),
// or nothing for any other statement. The component deletes a template with exactly this
// statement and then its entries with a second one; the SQL runner takes the template's lock
// for it, as a re-save does, so that the two take turns.
std::optional<std::int64_t> DeletedTemplate(std::string_view sql, db::SqlSyntax syntax);

}  // namespace datatier

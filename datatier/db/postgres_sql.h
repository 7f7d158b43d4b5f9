// SQL text as the PostgreSQL provider reads it before it sends it: the policy built on the
// scanning of a statement (SqlScanner) (what is refused before it reaches the server, what counts
// as a plain read). What a check may reach is not read from its text: the check login's privileges
// decide.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace datatier::db {

// Why a statement with this first word is not for callers to send (it would end or change the
// connection's transaction or settings, or reach outside the database), or null.
const char* RefusalOfKeyword(std::string_view keyword);

// Without asking the server: whether a statement whose first word is `keyword` starts as a
// plain read and stores nothing. Anything else counts as writing, which only costs it the
// write path; a misjudged read still cannot write, since reads run in read-only transactions.
bool LooksReadOnly(std::string_view sql, std::string_view keyword);

// Identifiers held by a transaction (Connection::HoldIdentifier): an advisory lock of two keys,
// the table's and the identifier, the same for every provider and process; locks of names
// (LockUntilEnd) have one key and never meet these.
std::string HoldIdentifierSql(std::string_view table, std::int64_t id);

// The queries of Connection::NextUnused for sequence `sequence` issuing `column` of `table`:
// `first` draws one value and answers it with 1 when it is taken (the table holds it, or another
// transaction holds it), else 0, holding it then; `batch` draws `?` values and answers the least
// that is free, holding it. A value beyond the 32-bit range is answered as free, for the caller
// to refuse.
struct NextUnusedQueries {
  std::string first, batch;
};
NextUnusedQueries NextUnusedSql(std::string_view sequence, std::string_view table,
                                std::string_view column);

}  // namespace datatier::db

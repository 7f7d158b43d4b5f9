// SQL text as the PostgreSQL provider reads it before it sends it: the scanning of a statement
// (its first word, its `?` placeholders outside literals, quoted names and comments) and the
// policy built on it (what is refused before it reaches the server, what a check may not call,
// what counts as a plain read).
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace datatier::db {

// The statement's first word after blanks, comments and opening parentheses, upper-cased (""
// when it starts otherwise).
std::string LeadingKeyword(std::string_view sql);

// Why a statement with this first word is not for callers to send (it would end or change the
// connection's transaction or settings, or reach outside the database), or null.
const char* RefusalOfKeyword(std::string_view keyword);

// Why a check's text is refused for what it calls, or null. A check runs read-only and is
// rolled back, which undoes every row, object and setting it could make; the functions refused
// act on other sessions or on the server itself, which no rollback undoes. A name spelled in
// Unicode escapes could hide one of them, so such names are refused in checks too.
const char* ReachOfCheck(std::string_view sql);

// Without asking the server: whether a statement whose first word is `keyword` starts as a
// plain read and stores nothing. Anything else counts as writing, which only costs it the
// write path; a misjudged read still cannot write, since reads run in read-only transactions.
bool LooksReadOnly(std::string_view sql, std::string_view keyword);

// `?` placeholders as `$n`, outside quotes and comments; `count` receives how many there were.
std::string NumberPlaceholders(std::string_view sql, int* count);

}  // namespace datatier::db

/*
 * Recognizes a few statement forms by their leading words, without parsing SQL. A position moves
 * through the text: the db scanner skips blanks and comments as the given syntax reads them, and
 * WordAt compares the word found there. No state is kept, and text that does not match yields no
 * value, false or an unchanged copy.
 */
#include "datatier/core/sql_compat.h"

#include <cctype>

#include "platform/com/ascii.h"

namespace datatier {
namespace {

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// `word` must be in capitals, since only the text is folded; `at` must not pass the end, or the
// subtraction wraps.
bool WordAt(std::string_view sql, std::size_t at, std::string_view word) {
  if (sql.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (com::AsciiUpper(sql[at + i]) != word[i]) return false;
  return at + word.size() == sql.size() || !IsWordChar(sql[at + word.size()]);
}

}  // namespace

std::optional<std::int64_t> DeletedTemplate(std::string_view sql, db::SqlSyntax syntax) {
  std::size_t at = db::SkipBlanksAndComments(sql, syntax, 0);
  auto word = [&](std::string_view w) {
    if (!WordAt(sql, at, w)) return false;
    at = db::SkipBlanksAndComments(sql, syntax, at + w.size());
    return true;
  };
  if (!word("DELETE")) return std::nullopt;
  // FROM is optional, so the result is ignored; a miss leaves `at` unmoved.
  word("FROM");
  if (!word("QXVOUCHERTPL") || !word("WHERE") || !word("FID")) return std::nullopt;
  if (at == sql.size() || sql[at] != '=') return std::nullopt;
  at = db::SkipBlanksAndComments(sql, syntax, at + 1);
  std::size_t digits = at + (at < sql.size() && sql[at] == '-' ? 1 : 0);
  std::size_t end = digits;
  while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end]))) ++end;
  // Ten digits at most keep stoll from overflowing: 2147483647 passes, 99999999999 does not. Text
  // left over, such as "or 1=1", also refuses the statement.
  if (end == digits || end - digits > 10 ||
      db::SkipBlanksAndComments(sql, syntax, end) != sql.size())
    return std::nullopt;
  return std::stoll(std::string(sql.substr(at, end - at)));
}

bool IsQueryForm(std::string_view sql, db::SqlSyntax syntax) {
  std::size_t at = db::SkipToFirstWord(sql, syntax);
  return WordAt(sql, at, "SELECT") || WordAt(sql, at, "VALUES") || WordAt(sql, at, "TABLE");
}

std::string AddFromToDelete(std::string_view sql, db::SqlSyntax syntax) {
  std::size_t keyword = db::SkipBlanksAndComments(sql, syntax, 0);
  if (!WordAt(sql, keyword, "DELETE")) return std::string(sql);
  std::size_t next = db::SkipBlanksAndComments(sql, syntax, keyword + 6);
  if (next == sql.size() || next == keyword + 6 || WordAt(sql, next, "FROM"))
    return std::string(sql);
  std::string fixed(sql.substr(0, next));
  fixed += "FROM ";
  fixed += sql.substr(next);
  return fixed;
}

}  // namespace datatier

/*
 * Splits SQL text into consecutive pieces by the lexical rules of one engine, and answers
 * questions about a statement from those pieces. Next picks a branch by the byte at the current
 * position and the one after it, finds where the piece ends, and moves there, so the pieces joined
 * together give back the scanned text. The functions after it drive a scanner of their own and
 * look at piece kinds, which is why a `?` or `;` inside a quote or comment never reaches them as a
 * mark. Pieces are views into the caller's text, which must outlive them.
 */
#include "datatier/db/sql_scanner.h"

#include <array>

#include "platform/com/ascii.h"

namespace datatier::db {
namespace {

// The classes of a byte, by table: this runs over every statement a provider sends, and the
// <cctype> calls would read the locale's tables besides, which may count bytes from 0x80 on
// otherwise than the engines do.
enum : unsigned char { kBlankByte = 1, kNameStart = 2, kDigit = 4 };
// Built at compile time. Bytes not set here keep class 0, so they neither start nor continue a
// word, `$` excepted through ContinuesWord.
constexpr auto kClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (unsigned char c : {' ', '\t', '\n', '\r', '\f', '\v'}) classes[c] = kBlankByte;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = classes[c - 'a' + 'A'] = kNameStart;
  for (int c = 0x80; c <= 0xff; ++c) classes[c] = kNameStart;
  classes['_'] = kNameStart;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  return classes;
}();

bool Is(char c, unsigned char classes) {
  return (kClasses[static_cast<unsigned char>(c)] & classes) != 0;
}
bool IsBlank(char c) {
  return Is(c, kBlankByte);
}
bool StartsName(char c) {
  return Is(c, kNameStart);
}
bool IsDigit(char c) {
  return Is(c, kDigit);
}
bool ContinuesWord(char c) {
  return Is(c, kNameStart | kDigit) || c == '$';
}
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// Past the `close` that ends a literal or quoted name whose opening quote stands before `from`;
// a doubled `close` stands for itself.
std::size_t SqlScanner::QuotedEnd(std::size_t from, char close, bool backslashes) const {
  for (std::size_t i = from; i < sql_.size(); ++i) {
    if (backslashes && sql_[i] == '\\') {
      // Together with the loop's own step this passes the escaped character, so \' does not close
      // the literal. A backslash as the last byte takes i past the end, and the text's size is
      // returned.
      ++i;
    } else if (sql_[i] == close) {
      // Brackets have no doubling: [a]] ends at the first ].
      if (i + 1 < sql_.size() && sql_[i + 1] == close && close != ']') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return sql_.size();
}

std::size_t SqlScanner::BlockCommentEnd(std::size_t from) const {
  const bool nests = syntax_ == SqlSyntax::kPostgres;
  int depth = 1;
  for (std::size_t i = from; i + 1 < sql_.size(); ++i) {
    if (nests && sql_[i] == '/' && sql_[i + 1] == '*') {
      ++depth;
      ++i;
    } else if (sql_[i] == '*' && sql_[i + 1] == '/') {
      if (--depth == 0) return i + 2;
      ++i;
    }
  }
  return sql_.size();
}

// A dollar quote: $tag$ ... $tag$, the tag empty or a name without `$` ($1 is a parameter).
std::size_t SqlScanner::DollarQuoteEnd(std::size_t from) const {
  std::size_t i = from + 1;
  if (i < sql_.size() && StartsName(sql_[i]))
    while (i < sql_.size() && ContinuesWord(sql_[i]) && sql_[i] != '$') ++i;
  if (i >= sql_.size() || sql_[i] != '$') return from;
  // The tag includes both dollar signs. For $q$?$q$ from 0, i stops at 2, the tag is $q$, the
  // search from 3 finds 4, and the end is 7.
  const std::string_view tag = sql_.substr(from, i + 1 - from);
  const std::size_t close = sql_.find(tag, i + 1);
  return close == std::string_view::npos ? sql_.size() : close + tag.size();
}

std::optional<SqlPiece> SqlScanner::Next() {
  if (at_ >= sql_.size()) return std::nullopt;
  const bool postgres = syntax_ == SqlSyntax::kPostgres;
  const std::size_t start = at_;
  const char c = sql_[at_];
  const char next = at_ + 1 < sql_.size() ? sql_[at_ + 1] : '\0';
  SqlPiece::Kind kind = SqlPiece::kMark;
  std::size_t end = at_ + 1;
  if (IsBlank(c)) {
    kind = SqlPiece::kBlank;
    while (end < sql_.size() && IsBlank(sql_[end])) ++end;
  } else if (c == '-' && next == '-') {
    kind = SqlPiece::kComment;
    end = sql_.find_first_of(postgres ? std::string_view("\n\r") : std::string_view("\n"), at_);
    end = end == std::string_view::npos ? sql_.size() : end + 1;
  } else if (c == '/' && next == '*') {
    kind = SqlPiece::kComment;
    end = BlockCommentEnd(at_ + 2);
  } else if (postgres && (c == 'E' || c == 'e') && next == '\'') {
    // This branch has to precede the one for words, which would otherwise take the E as a name and
    // leave the quote to be read without escapes.
    kind = SqlPiece::kQuoted;
    end = QuotedEnd(at_ + 2, '\'', true);
  } else if (StartsName(c)) {
    kind = SqlPiece::kWord;
    while (end < sql_.size() && ContinuesWord(sql_[end])) ++end;
  } else if (IsDigit(c)) {
    kind = SqlPiece::kWord;  // a number: a `$` after it may open a dollar quote
    while (end < sql_.size() && ContinuesWord(sql_[end]) && sql_[end] != '$') ++end;
  } else if (c == '\'' || c == '"') {
    kind = SqlPiece::kQuoted;
    end = QuotedEnd(at_ + 1, c, false);
  } else if (!postgres && (c == '[' || c == '`')) {
    kind = SqlPiece::kQuoted;
    end = QuotedEnd(at_ + 1, c == '[' ? ']' : '`', false);
  } else if (postgres && c == '$') {
    std::size_t quote_end = DollarQuoteEnd(at_);
    // When no quote opens, the `$` stays a mark of one character: $1 gives the mark `$` and then
    // the word 1.
    if (quote_end != at_) {
      kind = SqlPiece::kQuoted;
      end = quote_end;
    }
  }
  at_ = end;
  return SqlPiece{kind, sql_.substr(start, end - start)};
}

std::size_t SkipBlanksAndComments(std::string_view sql, SqlSyntax syntax, std::size_t at) {
  SqlScanner scanner(sql, syntax, at);
  for (std::size_t before = at;; before = scanner.at()) {
    std::optional<SqlPiece> piece = scanner.Next();
    // The piece that stops the loop has already been consumed, so the answer is the position noted
    // before it was read.
    if (!piece || (piece->kind != SqlPiece::kBlank && piece->kind != SqlPiece::kComment))
      return before;
  }
}

std::size_t SkipToFirstWord(std::string_view sql, SqlSyntax syntax) {
  std::size_t at = SkipBlanksAndComments(sql, syntax, 0);
  while (at < sql.size() && sql[at] == '(') at = SkipBlanksAndComments(sql, syntax, at + 1);
  return at;
}

std::string LeadingKeyword(std::string_view sql, SqlSyntax syntax) {
  std::string word;
  for (std::size_t at = SkipToFirstWord(sql, syntax); at < sql.size() && IsAsciiLetter(sql[at]);
       ++at)
    word.push_back(com::AsciiUpper(sql[at]));
  return word;
}

bool HoldsMoreThanOneStatement(std::string_view sql, SqlSyntax syntax) {
  SqlScanner scanner(sql, syntax);
  bool ended = false;
  while (std::optional<SqlPiece> piece = scanner.Next()) {
    if (piece->kind == SqlPiece::kBlank || piece->kind == SqlPiece::kComment) continue;
    const bool end_mark = piece->kind == SqlPiece::kMark && piece->text == ";";
    // Further semicolons are no statement: "SELECT 1;;" gives false, "SELECT 1; x" true.
    if (ended && !end_mark) return true;
    ended = ended || end_mark;
  }
  return false;
}

std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  std::size_t copied = 0;  // the text before it is in `out`
  SqlScanner scanner(sql, SqlSyntax::kPostgres);
  // at trails the scanner by one piece, so in the body it is where the current piece starts;
  // `continue` still updates it.
  for (std::size_t at = 0; std::optional<SqlPiece> piece = scanner.Next(); at = scanner.at()) {
    if (piece->kind != SqlPiece::kMark || piece->text != "?") continue;
    // For "a = ?, ?" the first mark is at 4: "a = " and $1 go out and copied becomes 5. The
    // second, at 7, adds ", " and $2.
    out.append(sql, copied, at - copied);
    out += "$" + std::to_string(++n);
    copied = at + 1;
  }
  out.append(sql, copied);
  *count = n;
  return out;
}

}  // namespace datatier::db

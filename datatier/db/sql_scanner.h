// SQL text as each engine's own tokenizer reads it, for the places that look at a statement
// before a database does: its first word, its `?` placeholders, where it ends. One scanner, its
// rules varied by the engine's syntax, so that every reader of a text agrees on what is code and
// what sits inside a literal, a quoted name or a comment.
//
//                   SQLite                      PostgreSQL
//   -- comment      ends at a line feed         ends at a line feed or a carriage return
//   /* comment */   the first */ ends it        nests
//   quoted names    "a", [a], `a`               "a"
//   literals        'a' ('' inside)             'a', E'a\'' (backslash escapes), $tag$a$tag$
//   a word          letters, digits, _, $ and bytes from 0x80 on; a quote or `$` right after
//                   one opens nothing of its own (tablE'x' is a name and a plain literal; a$b$
//                   is a name). On PostgreSQL only E'...' standing alone takes escapes.
//
// A comment or quote that is not closed runs to the text's end, as the engine reads it (and
// then refuses the text whole).
//
// Thread safety: pure functions; a scanner belongs to its caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace datatier::db {

enum class SqlSyntax { kSqlite, kPostgres };

// One piece of a text: blanks, a comment, a literal or quoted name (kQuoted), a word (a name, a
// keyword or a number), or any other single character (kMark: `?`, `;`, `(`, an operator's).
struct SqlPiece {
  enum Kind { kBlank, kComment, kQuoted, kWord, kMark } kind;
  std::string_view text;
};

class SqlScanner {
 public:
  SqlScanner(std::string_view sql, SqlSyntax syntax, std::size_t at = 0)
      : sql_(sql), syntax_(syntax), at_(at) {}

  // The piece at the current position, moving past it; nothing at the text's end.
  std::optional<SqlPiece> Next();
  // Where the next piece starts.
  std::size_t at() const { return at_; }

 private:
  std::size_t QuotedEnd(std::size_t from, char close, bool backslashes) const;
  std::size_t BlockCommentEnd(std::size_t from) const;
  std::size_t DollarQuoteEnd(std::size_t from) const;  // `from` itself when no quote opens there

  std::string_view sql_;
  SqlSyntax syntax_;
  std::size_t at_;
};

// The position after the blanks and comments that start at `at`.
std::size_t SkipBlanksAndComments(std::string_view sql, SqlSyntax syntax, std::size_t at);

// The same, passing opening parentheses too: where the first word of a statement such as
// "(SELECT 1)" stands.
std::size_t SkipToFirstWord(std::string_view sql, SqlSyntax syntax);

// The statement's first word after blanks, comments and opening parentheses, its letters
// upper-cased ("" when it starts otherwise).
std::string LeadingKeyword(std::string_view sql, SqlSyntax syntax);

// Whether anything but blanks, comments and `;` follows the first `;` outside literals, quoted
// names and comments. A text whose quote is never closed counts as one statement: the engine
// refuses it whole.
bool HoldsMoreThanOneStatement(std::string_view sql, SqlSyntax syntax);

// PostgreSQL's text with its `?` placeholders outside literals, quoted names and comments as `$n`,
// in order from 1; `count` receives how many there were. Every other byte stays as it was.
std::string NumberPlaceholders(std::string_view sql, int* count);

}  // namespace datatier::db

/*
 * Runs tables of statements through the three functions, under both syntaxes, and prints the
 * statement when an expectation fails. Accepted forms stand beside near misses that differ by one
 * word, a longer name or a trailing condition, since matching too much would be as wrong as
 * matching too little.
 */
#include "datatier/core/sql_compat.h"

#include <gtest/gtest.h>

namespace datatier {
namespace {

// These forms read the same on every engine.
constexpr db::SqlSyntax kSyntaxes[] = {db::SqlSyntax::kSqlite, db::SqlSyntax::kPostgres};

// "fromage" still gains a FROM because the keyword must end where the word does, and
// "deleted_rows" stays for the same reason. After "-- x" the FROM lands on the next line, outside
// the comment.
TEST(AddFromToDelete, GivesADeleteWithoutFromItsFromAndLeavesAllElse) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Delete QXVoucherTpl where FID= 12", "Delete FROM QXVoucherTpl where FID= 12"},
      {"Delete QXVoucherTplEntry where FParentID= -3",
       "Delete FROM QXVoucherTplEntry where FParentID= -3"},
      {"  delete\tt", "  delete\tFROM t"},
      {"/* c */ DELETE -- x\n t", "/* c */ DELETE -- x\n FROM t"},
      {"DELETE FROM t WHERE a = 1", "DELETE FROM t WHERE a = 1"},
      {"delete from t", "delete from t"},
      {"DELETE fromage", "DELETE FROM fromage"},
      {"DELETE", "DELETE"},
      {"deleted_rows", "deleted_rows"},
      {"SELECT 'Delete x'", "SELECT 'Delete x'"},
      {"Update qxtranstables set FFilter='Delete a' where FID=1",
       "Update qxtranstables set FFilter='Delete a' where FID=1"},
  };
  for (db::SqlSyntax syntax : kSyntaxes)
    for (const Case& c : cases) EXPECT_EQ(AddFromToDelete(c.in, syntax), c.out) << c.in;
}

TEST(IsQueryForm, TellsAQueryByItsFirstWord) {
  for (db::SqlSyntax syntax : kSyntaxes) {
    for (const char* sql : {"select 1", " (SELECT 1)", "/* c */ -- d\n select", "VALUES (1)",
                            "table qxtranstables", "Select 1 into t"})
      EXPECT_TRUE(IsQueryForm(sql, syntax)) << sql;
    // Only the first word counts, so the WITH statement is no query form although it ends in a
    // SELECT. The last text has its word inside a comment, which leaves nothing to compare.
    for (const char* sql : {"Update t set a = 'select'", "Delete t", "selected", "",
                            "WITH x AS "
                            "(DELETE FROM t RETURNING 1) SELECT 1",
                            "-- select"})
      EXPECT_FALSE(IsQueryForm(sql, syntax)) << sql;
  }
}

TEST(DeletedTemplate, KnowsTheTemplateDeleteAndNothingElse) {
  struct Case {
    const char* sql;
    std::optional<std::int64_t> id;
  };
  // The largest identifier here has ten digits, the most that is accepted; 99999999999 has eleven.
  // QXVoucherTplEntry begins with the template table's name but runs on past it, so it does not
  // match.
  const Case cases[] = {
      {"Delete FROM QXVoucherTpl where FID= 12", 12},
      {"delete from qxvouchertpl WHERE fid=-3 ", -3},
      {" /* x */ DELETE QXVoucherTpl where FID = 2147483647", 2147483647},
      {"Delete FROM QXVoucherTplEntry where FParentID= 12", std::nullopt},
      {"Delete FROM QXVoucherTpl where FID= 12 or 1=1", std::nullopt},
      {"Delete FROM QXVoucherTpl where FID= 12; select 1", std::nullopt},
      {"Delete FROM QXVoucherTpl where FID= ", std::nullopt},
      {"Delete FROM QXVoucherTpl where FID= 99999999999", std::nullopt},
      {"Delete FROM QXVoucherTpl where FName= 12", std::nullopt},
      {"Update QXVoucherTpl set FID=1 where FID= 12", std::nullopt},
  };
  for (db::SqlSyntax syntax : kSyntaxes)
    for (const Case& c : cases) EXPECT_EQ(DeletedTemplate(c.sql, syntax), c.id) << c.sql;
}

}  // namespace
}  // namespace datatier

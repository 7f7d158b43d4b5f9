/*
 * Checks the table descriptions against real SQLite databases, a fresh one for each test that
 * needs data. One group of tests runs Ensure and looks at what it creates or refuses. Another
 * sends raw SQL at a database that already has the schema, so that the uniqueness and parent rules
 * are seen to be enforced by the database itself. The last needs no database and compares the
 * descriptions with each other.
 */
#include "datatier/schema/schema.h"

#include <gtest/gtest.h>

#include "datatier/testing/test_database.h"

namespace datatier::schema {
namespace {

using testing::SQLiteTestDatabase;

TEST(Schema, IsCreatedOnAnEmptyDatabaseAndLeftAloneWhenCurrent) {
  SQLiteTestDatabase db(SQLiteTestDatabase::Contents::kNothing);
  auto connection = db.Open();
  EXPECT_EQ(Version(*connection), 0);
  Ensure(*connection);
  Ensure(*connection);
  EXPECT_EQ(Version(*connection), kCurrentVersion);
  EXPECT_EQ(db.Count(kSchemaVersion), 1);
  std::vector<std::string> names = connection->TableNames();
  for (const TableSpec& table : Tables()) {
    SCOPED_TRACE(table.name);
    EXPECT_NE(std::find(names.begin(), names.end(), std::string(table.name)), names.end());
    std::string columns;
    for (const ColumnSpec& column : table.columns)
      columns += (columns.empty() ? "" : ", ") + std::string(column.name);
    // Naming the columns makes the query fail if the table lacks one, and puts the result in the
    // description's order, so that index i means the same column on both sides.
    db::Rows rows = connection->Query("SELECT " + columns + " FROM " + std::string(table.name));
    // This has to stop the test, because the loop below indexes table.columns by the result's
    // column count.
    ASSERT_EQ(rows.columns.size(), table.columns.size());
    for (std::size_t i = 0; i < rows.columns.size(); ++i) {
      EXPECT_EQ(rows.columns[i].name, table.columns[i].name);
      // SQL reads an amount as a number of currency units; the exact one is the data tier's.
      db::ColumnType sql_type = table.columns[i].type == db::ColumnType::kMoney
                                    ? db::ColumnType::kReal
                                    : table.columns[i].type;
      EXPECT_EQ(rows.columns[i].type, sql_type);
    }
  }
}

TEST(Schema, RefusesADatabaseOfSomeoneElseAndANewerOne) {
  SQLiteTestDatabase foreign(SQLiteTestDatabase::Contents::kNothing);
  foreign.Execute("CREATE TABLE payroll (id INTEGER)");
  EXPECT_THROW(Ensure(*foreign.Open()), db::Error);
  // The table list is unchanged, so the refusal has to come before anything is created.
  EXPECT_EQ(foreign.Open()->TableNames(), std::vector<std::string>{"payroll"});

  SQLiteTestDatabase newer;
  // Version 99 is above kCurrentVersion, which makes an otherwise current database look newer than
  // this code.
  newer.Execute("INSERT INTO QXSchemaVersion (FVersion) VALUES (99)");
  try {
    Ensure(*newer.Open());
    ADD_FAILURE();
  } catch (const db::Error& e) {
    EXPECT_NE(std::string(e.what()).find("schema version 99, newer"), std::string::npos);
  }
}

TEST(Schema, NumberAndNameAreUniqueWithinAClassOnly) {
  SQLiteTestDatabase db;
  auto c = db.Open();
  c->Execute("INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (1, 7, 'A', 'a')");
  c->Execute("INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (2, 8, 'A', 'a')");
  // Against row 1, which is (7, 'A', 'a'), the first statement repeats the number within class 7,
  // the second the name, and the third only the key FID 1. FID 3 can be used twice because the
  // first attempt fails and stores nothing.
  for (const char* clash :
       {"INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (3, 7, 'A', 'b')",
        "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (3, 7, 'B', 'a')",
        "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (1, 9, 'C', 'c')"}) {
    SCOPED_TRACE(clash);
    try {
      c->Execute(clash);
      ADD_FAILURE();
    } catch (const db::Error& e) {
      EXPECT_EQ(e.kind(), db::Error::Kind::kConstraint);
    }
  }
}

TEST(Schema, EntriesBelongToAnExistingHeaderAndGoWithIt) {
  SQLiteTestDatabase db;
  auto c = db.Open();
  // Header 42 does not exist yet. SQLite checks foreign keys only on connections that have this
  // switched on, so the test also covers how the data tier opens them.
  EXPECT_THROW(c->Execute("INSERT INTO QXVoucherTplEntry (FID, FParentID) VALUES (1, 42)"),
               db::Error);
  c->Execute("INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (42, 1, 'A', 'a')");
  c->Execute("INSERT INTO QXVoucherTplEntry (FID, FParentID) VALUES (1, 42)");
  c->Execute("INSERT INTO QXVoucherTplEntry (FID, FParentID) VALUES (2, 42)");
  // Only the header is deleted by hand; both entries must go through the cascade.
  c->Execute("DELETE FROM QXVoucherTpl WHERE FID = 42");
  EXPECT_EQ(db.Count(kEntries), 0);
}

}  // namespace
}  // namespace datatier::schema

namespace datatier::schema {
namespace {

// Result columns take the spelling and type of the first table that has the name, so every
// table must agree on them.
TEST(Schema, TablesSharingAColumnNameSpellAndTypeItAlike) {
  for (const TableSpec& table : Tables()) {
    for (const ColumnSpec& column : table.columns) {
      const ColumnSpec* first = FindAnyColumn(column.name);
      ASSERT_NE(first, nullptr) << column.name;
      // The lookup ignores case but this comparison does not, so two tables spelling a shared name
      // differently fail here.
      EXPECT_EQ(first->name, column.name) << table.name;
      EXPECT_EQ(first->type, column.type) << table.name << "." << column.name;
    }
  }
  EXPECT_EQ(FindAnyColumn("fparentid")->name, "FParentID");
  EXPECT_EQ(FindAnyColumn("no_such_column"), nullptr);
}

}  // namespace
}  // namespace datatier::schema

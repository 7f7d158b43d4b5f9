/*
 * Creates the schema and fills a database with a small set of linked accounting rows. Each public
 * function leases a pooled connection through the same helper. The two that fill it run the check
 * for existing rows and all inserts in one write transaction, so a failure leaves none of the set
 * behind. They differ when rows are found: one throws, the other leaves the data alone and returns
 * false.
 */
#include "datatier/demo_data.h"

#include <algorithm>
#include <string>
#include <vector>

#include "datatier/core/table_access.h"
#include "datatier/db/pool.h"
#include "datatier/schema/schema.h"

namespace datatier {
namespace {

using db::Value;
using Row = std::vector<Value>;
Value N() {
  return std::monostate{};
}
Value I(std::int64_t n) {
  return n;
}
Value T(const char* text) {
  return std::string(text);
}
// Takes whole currency units and returns the scaled integer that money columns store: Money(250)
// gives 2500000, which SQLite's computed column divides by 10000.0 to show 250.0.
Value Money(std::int64_t units) {
  return units * 10'000;
}

// The names in columns must be separated by exactly a comma and one space, and each row must list
// its values in that order. It opens no transaction, so if a row fails, the caller's rollback
// removes the earlier ones.
void InsertAll(db::Connection& c, std::string_view table, std::string_view columns,
               const std::vector<Row>& rows) {
  std::vector<std::string_view> names;
  // For "FID, FName" (size 10) the first pass takes FID and moves to 5. The next search finds
  // nothing, so min turns npos into 10, FName is taken, and at becomes 12, which ends the loop.
  for (std::size_t at = 0; at <= columns.size();) {
    std::size_t comma = std::min(columns.find(", ", at), columns.size());
    names.push_back(columns.substr(at, comma - at));
    at = comma + 2;
  }
  std::string sql = InsertSql(c, schema::Table(table), names);
  for (const Row& row : rows) c.Execute(sql, row);
}

// The first table of the demo set's that holds rows, or empty.
std::string_view FilledTable(db::Connection& c) {
  for (std::string_view table :
       {schema::kTemplateClasses, schema::kTemplates, schema::kAccounts, schema::kItemClasses,
        schema::kItems, schema::kTransTables, schema::kVoucherTypes}) {
    // count(*) returns one row even for an empty table, so At(0, 0) is there to read.
    db::Rows rows = c.Query("SELECT count(*) FROM " + std::string(table));
    if (std::get<std::int64_t>(rows.At(0, 0)) != 0) return table;
  }
  return {};
}

void RefuseFilledDatabase(db::Connection& c) {
  std::string_view table = FilledTable(c);
  if (!table.empty())
    throw db::Error(db::Error::Kind::kDatabase,
                    c.Description() + " already holds rows in " + std::string(table) +
                        "; the demo set goes only into an empty database");
}

// Ids are written out and repeated as references in later tables, so a changed id must be changed
// everywhere. Rows referred to go in before the rows that name them.
void Fill(db::Connection& c) {
  InsertAll(c, schema::kVoucherTypes, "FVoucherID, FNumber, FName",
            {{I(1), T("01"), T("Receipt")},
             {I(2), T("02"), T("Payment")},
             {I(3), T("03"), T("Journal")}});
  InsertAll(c, schema::kCurrencies, "FCurrencyID, FNumber, FName",
            {{I(1), T("USD"), T("US dollar")}, {I(2), T("EUR"), T("Euro")}});
  InsertAll(c, schema::kItemClasses, "FItemClassID, FNumber, FName",
            {{I(1), T("01"), T("Customers")},
             {I(2), T("02"), T("Suppliers")},
             {I(3), T("03"), T("Departments")},
             {I(4), T("04"), T("Employees")}});
  InsertAll(c, schema::kItems, "FItemID, FItemClassID, FNumber, FName",
            {{I(1), I(1), T("C001"), T("Northwind Traders")},
             {I(2), I(1), T("C002"), T("Blue Harbor Foods")},
             {I(3), I(2), T("S001"), T("Granite Paper Mills")},
             {I(4), I(2), T("S002"), T("Orchard Logistics")},
             {I(5), I(3), T("D01"), T("Sales")},
             {I(6), I(3), T("D02"), T("Administration")},
             {I(7), I(4), T("E001"), T("Maria Lindqvist")},
             {I(8), I(4), T("E002"), T("Tomas Okafor")}});
  // FDC: 1 debit, 0 credit.
  InsertAll(c, schema::kAccounts, "FAccountID, FNumber, FName, FDC, FCurrencyID",
            {{I(1), T("1001"), T("Cash"), I(1), I(1)},
             {I(2), T("1002"), T("Bank"), I(1), I(1)},
             {I(3), T("1122"), T("Accounts receivable"), I(1), I(1)},
             {I(4), T("1405"), T("Inventory"), I(1), I(1)},
             {I(5), T("2202"), T("Accounts payable"), I(0), I(1)},
             {I(6), T("2221"), T("Sales tax payable"), I(0), I(1)},
             {I(7), T("6001"), T("Sales revenue"), I(0), I(1)},
             {I(8), T("6601"), T("Selling expenses"), I(1), I(1)}});
  // An account may have several classes, as account 8 has 3 and 4. Entries below that name an item
  // class use a pair listed here.
  InsertAll(c, schema::kAccountItemClasses, "FAccountID, FItemClassID",
            {{I(3), I(1)}, {I(5), I(2)}, {I(7), I(3)}, {I(8), I(3)}, {I(8), I(4)}});
  InsertAll(c, schema::kTemplateClasses, "FID, FNumber, FName",
            {{I(1), T("01"), T("Sales vouchers")},
             {I(2), T("02"), T("Purchase vouchers")},
             {I(3), T("03"), T("Expense vouchers")}});
  // Read once, so that all four templates carry the same timestamp.
  Value today = c.CurrentTimestamp();
  InsertAll(c, schema::kTemplates, "FID, FParentID, FNumber, FName, FDate, FVoucherID, FBillerID",
            {{I(1), I(1), T("S001"), T("Cash sale"), today, I(1), I(1)},
             {I(2), I(1), T("S002"), T("Sale on account"), today, I(1), I(1)},
             {I(3), I(2), T("P001"), T("Purchase on account"), today, I(2), I(1)},
             {I(4), I(3), T("E001"), T("Travel expense"), today, I(3), I(1)}});
  // Each entry has either a fixed amount or an expression, the other being null. Debits equal
  // credits within each template: in the first, 1190 against 1000 + 190.
  InsertAll(
      c, schema::kEntries,
      "FID, FParentID, FEntryID, FExplanation, FAccountID, FDC, FAmount, FAmountExp, "
      "FCurrencyID, FItemClassID",
      {{I(1), I(1), I(1), T("Cash received"), I(1), I(1), N(), T("1000 * 1.19"), I(1), N()},
       {I(2), I(1), I(2), T("Goods sold"), I(7), I(0), N(), T("1000 * 1.19 - 1000 * 0.19"), I(1),
        I(3)},
       {I(3), I(1), I(3), T("Sales tax"), I(6), I(0), N(), T("1000 * 0.19"), I(1), N()},
       {I(4), I(2), I(1), T("Invoice to customer"), I(3), I(1), N(), T("2500 * 1.19"), I(1), I(1)},
       {I(5), I(2), I(2), T("Goods sold"), I(7), I(0), N(), T("2500 * 1.19"), I(1), I(3)},
       {I(6), I(3), I(1), T("Goods received"), I(4), I(1), N(), T("640 + 640 * 0.19"), I(1), N()},
       {I(7), I(3), I(2), T("Invoice from supplier"), I(5), I(0), N(), T("640 + 640 * 0.19"), I(1),
        I(2)},
       {I(8), I(4), I(1), T("Travel allowance"), I(8), I(1), Money(250), N(), I(1), I(4)},
       {I(9), I(4), I(2), T("Paid in cash"), I(1), I(0), Money(250), N(), I(1), N()}});
  // Repeats the item class of each entry above that has one, under the entry's FID; keep the two
  // in step.
  InsertAll(c, schema::kClassLinks, "FID, FItemClassID",
            {{I(2), I(3)}, {I(4), I(1)}, {I(5), I(3)}, {I(7), I(2)}, {I(8), I(4)}});
  InsertAll(c, schema::kTransTables, "FID, FName, FTableName, FFilter",
            {{I(1), T("Sales invoices"), T("Item"), T("FItemClassID=1")},
             {I(2), T("Purchase invoices"), T("Item"), T("FItemClassID=2")},
             {I(3), T("Expense claims"), T("Item"), N()}});
}

db::Pool::Lease Connect(std::string_view connect_string) {
  return db::Pool::Instance().Acquire(db::Resolve(connect_string), &schema::Ensure);
}

}  // namespace

// The temporary lease lives until the end of the full expression, so the connection stays leased
// while Ensure runs.
void CreateSchema(std::string_view connect_string) {
  schema::Ensure(*Connect(connect_string));
}

void FillDemoData(std::string_view connect_string) {
  db::Pool::Lease connection = Connect(connect_string);
  // Begun before the check: on SQLite this takes the write lock, so no other writer can add rows
  // between the check and the inserts. It stands outside the try because a failed begin leaves
  // nothing to roll back.
  connection->BeginWrite();
  try {
    RefuseFilledDatabase(*connection);
    Fill(*connection);
    connection->Commit();
  } catch (...) {
    connection->Rollback();
    throw;
  }
}

// Returns true only if this call inserted the rows and committed them.
bool EnsureDemoData(std::string_view connect_string) {
  db::Pool::Lease connection = Connect(connect_string);
  connection->BeginWrite();
  try {
    bool empty = FilledTable(*connection).empty();
    if (empty) Fill(*connection);
    connection->Commit();
    return empty;
  } catch (...) {
    connection->Rollback();
    throw;
  }
}

}  // namespace datatier

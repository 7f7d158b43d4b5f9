/*
 * Answers two questions about the database a connection string names: can it serve a call, and
 * which rows does it hold. The fitness check opens a connection of its own and leaves out
 * schema::Ensure, so an empty database stays empty. List instead takes a pooled connection with
 * schema::Ensure, turns the Listing into a table, columns and an order, and runs the resulting
 * SELECT in a transaction. Accounts need a second query in that transaction, whose result is
 * merged in memory.
 */
#include "datatier/catalog.h"

#include <filesystem>
#include <map>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/schema/schema.h"

namespace datatier {
namespace {

struct ListingSql {
  std::string_view table;
  std::vector<std::string_view> columns;
  std::string_view order;
};

// The column order matters beyond the SELECT: List renames the result's columns by position, and
// AddCarriedItemClasses expects the account identifier in column 0.
ListingSql SqlOf(Listing what) {
  switch (what) {
    case Listing::kTemplateClasses:
      return {schema::kTemplateClasses, {"FID", "FNumber", "FName"}, "FID"};
    case Listing::kTemplates:
      // Sorted by class first, so a listing without a given class still keeps each class's
      // templates together.
      return {schema::kTemplates,
              {"FID", "FParentID", "FNumber", "FName", "FDate", "FVoucherID", "FBillerID"},
              "FParentID, FID"};
    case Listing::kAccounts:
      return {schema::kAccounts,
              {"FAccountID", "FNumber", "FName", "FDC", "FCurrencyID"},
              "FAccountID"};
    case Listing::kVoucherTypes:
      return {schema::kVoucherTypes, {"FVoucherID", "FNumber", "FName"}, "FVoucherID"};
    case Listing::kCurrencies:
      return {schema::kCurrencies, {"FCurrencyID", "FNumber", "FName"}, "FCurrencyID"};
    case Listing::kItemClasses:
      return {schema::kItemClasses, {"FItemClassID", "FNumber", "FName"}, "FItemClassID"};
    case Listing::kItems:
      return {
          schema::kItems, {"FItemID", "FItemClassID", "FNumber", "FName"}, "FItemClassID, FItemID"};
    case Listing::kTransferTables:
      return {schema::kTransTables, {"FID", "FName", "FTableName", "FFilter"}, "FID"};
  }
  // Every enumerator returns above, so only a value cast from outside the enumeration gets here.
  return {};
}

std::string Joined(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::string_view n : names) text += (text.empty() ? "" : ", ") + std::string(n);
  return text;
}

// Each account's row with the item classes it carries appended as "3,4".
void AddCarriedItemClasses(db::Connection& c, db::Rows& accounts) {
  // The second sort key puts each account's classes in ascending order, as the loop below appends
  // them in the order read.
  db::Rows links =
      c.Query("SELECT FAccountID, FItemClassID FROM " + std::string(schema::kAccountItemClasses) +
              " ORDER BY FAccountID, FItemClassID");
  std::map<std::int64_t, std::string> carried;
  for (std::size_t r = 0; r < links.RowCount(); ++r) {
    // The first link of an account creates an empty list: links (5, 3) and (5, 4) make it "3",
    // then "3,4".
    std::string& list = carried[std::get<std::int64_t>(links.At(r, 0))];
    list += (list.empty() ? "" : ",") + std::to_string(std::get<std::int64_t>(links.At(r, 1)));
  }
  // The loop reads the old cells through At, so the wider rows are built aside and replace them,
  // with the new heading, only after the last row is copied.
  const std::size_t width = accounts.columns.size();
  std::vector<db::Value> cells;
  for (std::size_t r = 0; r < accounts.RowCount(); ++r) {
    for (std::size_t i = 0; i < width; ++i) cells.push_back(accounts.At(r, i));
    const auto* id = std::get_if<std::int64_t>(&accounts.At(r, 0));
    auto found = id ? carried.find(*id) : carried.end();
    // An account without links gets empty text rather than no cell, which keeps every row at width
    // + 1 cells.
    cells.push_back(found == carried.end() ? db::Value{std::string()} : db::Value{found->second});
  }
  accounts.cells = std::move(cells);
  accounts.columns.push_back({"FItemClassIDs", db::ColumnType::kText});
}

}  // namespace

constexpr ListingName kListings[] = {
    {"classes", "the template classes (lClassID of GetTplData)", Listing::kTemplateClasses},
    {"templates", "the templates, of one class when CLASS is given (lFID, FID)",
     Listing::kTemplates},
    {"accounts", "the accounts and the item classes each carries (FAccountID)", Listing::kAccounts},
    {"vouchertypes", "the voucher types a template makes (FVoucherID)", Listing::kVoucherTypes},
    {"currencies", "the currencies (FCurrencyID)", Listing::kCurrencies},
    {"itemclasses", "the item classes (FItemClassID)", Listing::kItemClasses},
    {"items", "the items with their item class", Listing::kItems},
    {"transtables", "the transfer tables and their filter options (lngFID of UpdateOption)",
     Listing::kTransferTables},
};

std::span<const ListingName> Listings() {
  return kListings;
}

// Matches the exact spelling, case included. The pointer leads into the static table, so the
// caller must not free it.
const ListingName* FindListing(std::string_view name) {
  for (const ListingName& listing : kListings)
    if (listing.name == name) return &listing;
  return nullptr;
}

std::optional<std::string> MissingSqliteFile(std::string_view connect_string) {
  db::Target target;
  try {
    target = db::Resolve(connect_string);
  } catch (const db::Error&) {
    // DatabaseProblem resolves the string itself before calling this, so there the fault is
    // reported and not lost.
    return std::nullopt;
  }
  if (target.provider != "SQLite") return std::nullopt;
  std::string file = target.settings.Require("Data Source");
  std::error_code ec;
  // A path that cannot even be looked at is left to the open, which says why.
  if (std::filesystem::exists(file, ec) || ec) return std::nullopt;
  return file;
}

std::optional<std::string> DatabaseProblem(std::string_view connect_string) {
  try {
    db::Target target = db::Resolve(connect_string);
    // Must come before db::Open, since opening a missing SQLite file can create it.
    if (auto missing = MissingSqliteFile(connect_string))
      return "no database at '" + *missing + "'";
    std::unique_ptr<db::Connection> c = db::Open(target);
    std::vector<std::string> tables = c->TableNames();
    if (tables.empty()) return std::nullopt;
    // Version 0 means that no version table was found. Older versions than the current one pass;
    // only 0 and newer ones are refused.
    int version = schema::Version(*c);
    if (version == 0)
      return c->Description() + " holds tables but no " + std::string(schema::kSchemaVersion) +
             " table: it was not made by this data tier";
    if (version > schema::kCurrentVersion)
      return c->Description() + " has schema version " + std::to_string(version) +
             ", newer than this data tier's " + std::to_string(schema::kCurrentVersion);
    return std::nullopt;
  } catch (const db::Error& e) {
    // Only db::Error becomes an answer; other exceptions reach the caller.
    return std::string(e.what());
  }
}

db::Rows List(std::string_view connect_string, Listing what,
              std::optional<std::int64_t> template_class) {
  db::Pool::Lease c = db::Pool::Instance().Acquire(db::Resolve(connect_string), &schema::Ensure);
  ListingSql sql = SqlOf(what);
  // For currencies the columns give "SELECT FCurrencyID, FNumber, FName FROM ...". Only constants
  // enter the text; the caller's class is bound as a parameter.
  std::string text = "SELECT " + Joined(sql.columns) + " FROM " + std::string(sql.table);
  std::vector<db::Value> params;
  // A class given with another listing is ignored.
  if (what == Listing::kTemplates && template_class) {
    text += " WHERE FParentID = ?";
    params.emplace_back(*template_class);
  }
  text += " ORDER BY " + std::string(sql.order);
  c->Begin();  // one snapshot for the rows and, for accounts, their item classes
  try {
    db::Rows rows = c->Query(text, params);
    // The schema's spelling, whatever case the database reports the names in.
    for (std::size_t i = 0; i < rows.columns.size(); ++i)
      rows.columns[i].name = std::string(sql.columns[i]);
    // Must follow the renaming loop, which would index past the end of sql.columns on the added
    // column.
    if (what == Listing::kAccounts) AddCarriedItemClasses(*c, rows);
    c->Commit();
    return rows;
  } catch (...) {
    // Ends the transaction before the lease gives up the connection.
    c->Rollback();
    throw;
  }
}

}  // namespace datatier

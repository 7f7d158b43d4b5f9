/*
 * Answers the seam's dialect calls from the provider's Dialect table, so a provider supplies
 * spellings and not code for them. Table names and the clock come from running the table's queries
 * through the virtual Query; money forms come from filling its templates.
 */
#include "datatier/db/connection.h"

namespace datatier::db {
namespace {

// `form` with {table}, {column} and {qualified} replaced; any other brace stays as it is.
std::string Filled(std::string_view form, std::string_view table, std::string_view column,
                   std::string_view alias) {
  std::string out;
  out.reserve(form.size() + 2 * column.size() + alias.size());
  // Consumes `form` from the front. Inserted names go straight to `out` and are not scanned again,
  // so a brace inside a name is left alone.
  while (!form.empty()) {
    std::size_t open = form.find('{');
    // With no brace left, `open` is npos and this copies the whole rest.
    out += form.substr(0, open);
    if (open == std::string_view::npos) break;
    form.remove_prefix(open);
    if (form.starts_with("{table}")) {
      out += table;
      form.remove_prefix(7);
    } else if (form.starts_with("{column}")) {
      out += column;
      form.remove_prefix(8);
    } else if (form.starts_with("{qualified}")) {
      // Alias "a" and column "FAmount" give "a.FAmount"; an empty alias adds no dot either.
      if (!alias.empty()) (out += alias) += '.';
      out += column;
      form.remove_prefix(11);
    } else {
      // Taking just the brace keeps the loop moving and still finds a placeholder right behind it.
      out += '{';
      form.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> Connection::TableNames() {
  Rows rows = Query(SqlDialect().table_names, {});
  std::vector<std::string> names;
  // Relies on the query yielding a single text column; std::get throws for another kind of cell.
  for (const Value& v : rows.cells) names.push_back(std::get<std::string>(v));
  return names;
}

std::string Connection::CurrentTimestamp() {
  Rows rows = Query(SqlDialect().clock, {});
  return std::get<std::string>(rows.At(0, 0));
}

std::string_view Connection::TypeName(ColumnType type) const {
  const Dialect& d = SqlDialect();
  switch (type) {
    case ColumnType::kInteger:
      return d.integer;
    case ColumnType::kReal:
      return d.real;
    case ColumnType::kText:
      return d.text;
    case ColumnType::kDate:
      return d.date;
    case ColumnType::kMoney:
      return d.money;
    case ColumnType::kOther:
      break;
  }
  return "";
}

MoneySql Connection::Money(std::string_view table, std::string_view column,
                           std::string_view alias) const {
  const Dialect::MoneyForm& form = SqlDialect().money_form;
  // The order must follow MoneySql's members: all four are strings, so a swap would still compile.
  MoneySql money{Filled(form.definition, table, column, alias),
                 Filled(form.column, table, column, alias),
                 Filled(form.value, table, column, alias),
                 Filled(form.scaled, table, column, alias),
                 {}};
  money.migration.reserve(form.migration.size());
  for (std::string_view statement : form.migration)
    money.migration.push_back(Filled(statement, table, column, alias));
  return money;
}

}  // namespace datatier::db

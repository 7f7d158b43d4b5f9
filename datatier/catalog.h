// What the client tool reads of a data-tier database outside the components: whether the
// database a connection string names is there and fit to serve, and read-only lists of the rows
// a caller needs to know the identifiers of (template classes and their templates, accounts
// with the item classes they carry, currencies, item classes, items, transfer tables).
//
// Thread safety: the functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"

namespace datatier {

// The Data Source, as written, of a connection string that names a SQLite file which does not
// exist; nullopt for any other database, and for a string that does not resolve (using it
// reports that).
std::optional<std::string> MissingSqliteFile(std::string_view connect_string);

// Why the database `connect_string` names cannot serve a call, found by reading only (nothing
// is created, neither a file nor a schema): the connection string's fault, a database that
// cannot be opened, or a schema the data tier refuses. Nullopt when none of these holds; an
// empty database is fit, since the data tier creates its schema on first use.
std::optional<std::string> DatabaseProblem(std::string_view connect_string);

enum class Listing {
  kTemplateClasses,
  kTemplates,
  kAccounts,
  kCurrencies,
  kItemClasses,
  kItems,
  kTransferTables,
};

// The rows of one kind, ordered by identifier, under the schema's column names. Templates are
// those of `template_class` when given; accounts carry a column FItemClassIDs listing the
// item classes they carry ("3,4"). The schema is checked (and created on an empty database)
// as on a component's first call. Throws db::Error saying what failed.
db::Rows List(std::string_view connect_string, Listing what,
              std::optional<std::int64_t> template_class = std::nullopt);

}  // namespace datatier

// What the client tool reads of a data-tier database outside the components: whether the
// database a connection string names is there and fit to serve, and read-only lists of the rows
// a caller needs to know the identifiers of (template classes and their templates, accounts
// with the item classes they carry, voucher types, currencies, item classes, items, transfer
// tables), under the one table of names that the client tool and the network host both read.
//
// Thread safety: the functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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
  kVoucherTypes,
  kCurrencies,
  kItemClasses,
  kItems,
  kTransferTables,
};

// One list a caller may read: the name that the client tool's `list` and the network host's
// /api/v1/lists/NAME both take, and what it holds. Only templates take a template class.
struct ListingName {
  std::string_view name;
  std::string_view description;
  Listing listing;
};

// Every list, in the order above: the one table both the tool and the host read.
std::span<const ListingName> Listings();
// The list called `name`, or null.
const ListingName* FindListing(std::string_view name);

// The rows of one kind, ordered by identifier, under the schema's column names. Templates are
// those of `template_class` when given; accounts carry a column FItemClassIDs listing the
// item classes they carry ("3,4"). The schema is checked (and created on an empty database)
// as on a component's first call. Throws db::Error saying what failed.
db::Rows List(std::string_view connect_string, Listing what,
              std::optional<std::int64_t> template_class = std::nullopt);

}  // namespace datatier

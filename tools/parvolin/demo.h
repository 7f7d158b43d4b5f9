// `init` and `demo`: a database made ready by the data tier, and a guided round trip through
// every kind of method of the component on it.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "tools/parvolin/commands.h"

namespace client {

// Creates the schema in the database `connect` names; with `demo`, fills the demo set; with
// `check_login`, makes that PostgreSQL login for the checks (datatier::CreateCheckLogin).
int RunInit(const std::string& connect, bool demo, const std::optional<std::string>& check_login,
            std::ostream& out);

// On the SQLite file `file` (created when missing), or on the existing database `connect` names
// when given (schema and demo set created where the database holds none yet): save a template
// with entries, read it back, change and save it again, check expressions and filters, store a
// filter option, list items and item classes, save item-class assignments, delete the template.
// The classes, accounts and item classes it uses are found in the database. Every step is
// printed with its result. The demo writes, so it takes no connection string from the
// environment or the config file: only what its command line names.
int RunDemo(const std::string& file, const std::optional<std::string>& connect,
            std::optional<LONG> user_id, std::ostream& out, std::ostream& err);

}  // namespace client

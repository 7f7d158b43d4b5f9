// Administration of a data-tier database outside the components: creating its schema, and
// filling a small, realistic demo set (template classes, currencies, accounts with the item
// classes they carry, items, templates with entries, item-class links and transfer tables).
//
// Thread safety: the functions are thread-safe.
#pragma once

#include <string_view>

namespace datatier {

// Creates the schema on the database `connect_string` names (a no-op on a current one).
// Throws db::Error saying what failed.
void CreateSchema(std::string_view connect_string);

// Creates the schema and fills the demo set in one transaction. A database that already holds
// any template class, template, account, item class, item or transfer table is refused and
// left as it was.
void FillDemoData(std::string_view connect_string);
// Creates the schema and, when the database holds none of the demo set's kinds of rows yet,
// fills the demo set; true when it filled it.
bool EnsureDemoData(std::string_view connect_string);

}  // namespace datatier

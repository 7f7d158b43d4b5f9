/*
 * Holds the fixed list of database engines and finds one by name, in any ASCII case, by walking
 * that list; an unlisted name gives null.
 */
#include "datatier/db/engine_rules.h"

#include "datatier/db/postgres_rules.h"
#include "datatier/db/sqlite_rules.h"
#include "platform/com/ascii.h"

namespace datatier::db {

std::span<const EngineRules* const> Engines() {
  static const EngineRules* const kEngines[] = {&kSqliteRules, &kPostgresRules};
  return kEngines;
}

const EngineRules* EngineNamed(std::string_view name) {
  for (const EngineRules* engine : Engines())
    if (com::EqualsIgnoringAsciiCase(engine->name(), name)) return engine;
  return nullptr;
}

}  // namespace datatier::db

// What the tool finds out for itself about the database a call names, through the data tier
// and never through the component, whose results stay as they are:
//   before a call, that the database is there (only `init` creates one);
//   after a failed call, the likely cause, as hints for the diagnostic stream. The read, save
//   and delete methods answer "Recordset is nothing" for every failure, as they must.
#pragma once

#include <string>
#include <vector>

#include "platform/com/dispatch.h"

namespace client {

// ToolError "no database at 'FILE' (parvolin init creates one)" when `connect` names a SQLite
// file that does not exist.
void RequireExistingDatabase(const std::string& connect);

// UsageError naming `source` ("--connect", "profile work of FILE") when `connect` cannot name a
// database at all (an unknown key or provider, a key missing, a slip the message names): a
// mistake of the command line, said before any call is made.
void RequireSoundConnectString(const std::string& connect, const std::string& source);

// The connection string of a properties string, as the component reads it.
std::string ConnectStringOf(const std::string& properties);

// After `method` failed with the properties string `properties`: the causes found, each a
// sentence, naming the option that supplies what was missing. `built` tells whether the tool
// built the properties string (from --connect or its other sources) or the user gave it.
std::vector<std::string> FailureHints(const com::MethodDesc& method, const std::string& properties,
                                      bool built);

}  // namespace client

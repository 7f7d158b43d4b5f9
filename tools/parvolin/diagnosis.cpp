/*
 * Checks a connection string before a call and explains a failed call afterwards. The two Require
 * functions turn a missing database file, or a string that does not resolve, into the tool's own
 * exceptions. FailureHints reads the properties string through the same MData functions as the
 * component, then asks the data tier about the database that string names.
 */
#include "tools/parvolin/diagnosis.h"

#include "datatier/catalog.h"
#include "datatier/db/provider.h"
#include "parvolin/frame/MData.h"
#include "platform/com/error.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/arguments.h"

namespace client {
namespace {

// The methods that read "UserID" from the properties string.
bool ReadsUserId(const com::MethodDesc& method) {
  return com::Utf16ToUtf8(method.name) == "SaveTemplate";
}

bool HasUserId(const std::string& properties) {
  try {
    MData::GetUserID(com::Utf8ToUtf16(properties));
    return true;
  } catch (const com::ComError&) {
    return false;
  }
}

}  // namespace

void RequireExistingDatabase(const std::string& connect) {
  if (auto file = datatier::MissingSqliteFile(connect))
    throw ToolError("no database at '" + *file + "' (parvolin init creates one)");
}

void RequireSoundConnectString(const std::string& connect, const std::string& source) {
  // The resolved value is dropped: only the exception matters, reworded to name where the string
  // came from.
  try {
    datatier::db::Resolve(connect);
  } catch (const datatier::db::Error& e) {
    throw UsageError(source + ": " + e.what());
  }
}

std::string ConnectStringOf(const std::string& properties) {
  try {
    return Utf8(MData::GetConnectString(com::Utf8ToUtf16(properties)));
  } catch (const com::ComError&) {
    // Text that cannot be read counts as holding no connection string, so FailureHints gives one
    // hint for both cases.
    return {};
  }
}

std::vector<std::string> FailureHints(const com::MethodDesc& method, const std::string& properties,
                                      bool built) {
  std::vector<std::string> hints;
  // Without a leading string parameter there is no properties string to explain.
  if (method.params.empty() || method.params[0].vt != VT_BSTR) return hints;
  const std::string connect = ConnectStringOf(properties);
  if (connect.empty())
    hints.push_back(
        "the properties string holds no ConnectString: give the connection string with "
        "--connect (or PARVOLIN_CONNECT, or the config file)");
  else if (auto problem = datatier::DatabaseProblem(connect))
    hints.push_back(*problem);
  // Independent of the check above, so one failure can yield two hints.
  if (ReadsUserId(method) && !HasUserId(properties))
    hints.push_back(Utf8(method.name) +
                    (built ? " needs a UserID (the biller of the template): give --user ID"
                           : " needs a UserID (the biller of the template): add UserID=ID to "
                             "the properties string, or give --connect with --user ID"));
  return hints;
}

}  // namespace client

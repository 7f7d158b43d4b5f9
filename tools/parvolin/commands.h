// The tool's commands. Each returns the process's exit status: 0 success, 1 a failed call (the
// component's or the platform's error, reported) or a database that is not there (ToolError),
// 2 a usage error (thrown as UsageError, for main to report).
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/catalog.h"
#include "platform/com/types.h"
#include "tools/parvolin/settings.h"
#include "tools/parvolin/table_output.h"

namespace client {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Options shared by the commands.
struct GlobalOptions {
  Connection connection;  // builds sProsString for `call` when it holds a connection string
  TableStyle output;      // format kJson: one JSON document on the output
};

// `methods`: every method with its dispatch id, parameters and result, from the type
// information.
int RunMethods(const TableStyle& output, std::ostream& out, std::ostream& err);

// `call`: `args` are the method's parameters in order; without a connection string sProsString
// is the first of them, with one the tool builds sProsString and `args` start at the second.
struct CallRequest {
  std::string method;
  std::vector<std::string> args;
  // The first of `args` that names one of the tool's options ("--json"): when the arguments do
  // not fit the method, the error tells that options go before METHOD.
  std::string misplaced_option;
};
int RunCall(const GlobalOptions& options, const CallRequest& request, std::ostream& out,
            std::ostream& err);

// `list KIND [CLASS]`: rows of the database read through the data tier, under the data tier's
// names of its lists.
using ListKind = datatier::ListingName;
std::span<const ListKind> ListKinds();
struct ListRequest {
  std::string kind;
  std::optional<std::string> template_class;  // for "templates"
};
int RunList(const GlobalOptions& options, const ListRequest& request, std::ostream& out);

// A failure of the tool's own (not the component's) in the output's form: a line on `err`, or
// with JSON {"error": {"description": ...}} on `out`, plus "usage": true for a usage error.
void ReportToolError(std::string_view message, bool usage, bool json, std::ostream& out,
                     std::ostream& err);

}  // namespace client

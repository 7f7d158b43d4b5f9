// The tool's commands. Each returns the process's exit status: 0 success, 1 a failed call (the
// component's or the platform's error, reported), 2 a usage error (thrown as UsageError, for
// main to report).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/com/types.h"

namespace client {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Options shared by the commands.
struct GlobalOptions {
  std::string connect;          // builds sProsString for `call` when set
  std::optional<LONG> user_id;  // the "UserID" of that properties string
};

// `methods`: every method with its dispatch id, parameters and result, from the type
// information.
int RunMethods(bool json, std::ostream& out, std::ostream& err);

// `call`: `args` are the method's parameters in order; without --connect sProsString is the
// first of them, with it the tool builds sProsString and `args` start at the second.
struct CallRequest {
  std::string method;
  std::vector<std::string> args;
  bool json = false;
};
int RunCall(const GlobalOptions& options, const CallRequest& request, std::ostream& out,
            std::ostream& err);

}  // namespace client

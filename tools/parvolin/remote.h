// `parvolin --remote URL call ...`: the same call through a network host (parvolin-serve), with
// the same output and exit status as in process. The arguments are converted here by the local
// type information exactly as for an in-process call and sent by name; the host answers in the
// --format json form, which is printed as it came or, for the other formats, turned back into
// values and written as tables.
//
// The token comes from $PARVOLIN_TOKEN or --token-file, never from the command line, where
// other users of the machine could read it; `parvolin --remote URL login NAME` prints a session
// token for the password it reads from stdin.
#pragma once

#include <ostream>
#include <string>

#include "tools/parvolin/commands.h"

namespace client {

struct RemoteOptions {
  std::string url;         // "https://host:8443" or "http://127.0.0.1:8750"
  std::string token_file;  // empty: $PARVOLIN_TOKEN
};

// Exit status as RunCall's; UsageError for arguments that do not fit the method or a request
// the host refuses as malformed, ToolError for a host that cannot be reached or refuses.
int RunRemoteCall(const RemoteOptions& remote, const TableStyle& output, const CallRequest& request,
                  std::ostream& out, std::ostream& err);

// Prints a session token for `name` and the password read from stdin.
int RunRemoteLogin(const RemoteOptions& remote, const std::string& name, std::ostream& out);

}  // namespace client

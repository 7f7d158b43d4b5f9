// parvolin: the client of the Parvolin.DataObject component. It uses the component exactly as
// a client program does: creates it by ProgID and calls its methods late-bound by name.
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/commands.h"
#include "tools/parvolin/component.h"
#include "tools/parvolin/demo.h"

namespace {

constexpr const char* kDescription =
    "The client of the Parvolin.DataObject component: calls any of its methods late-bound by\n"
    "name, creates and fills a database, and runs a guided demo.\n"
    "\n"
    "Exit status: 0 success, 1 a failed call (with --json the error is on stdout as\n"
    "{\"error\": {\"hresult\": ..., \"description\": ...}}), 2 a usage error.";

constexpr const char* kCallFooter =
    "Arguments are the method's parameters in order (see `parvolin methods`), sProsString\n"
    "first, e.g. \"ConnectString={Provider=SQLite;Data Source=acct.db};UserID=7\". With\n"
    "--connect the tool builds sProsString itself and the arguments start at the second\n"
    "parameter. A long is decimal text; text is taken as it is; a _KeyedRecord or\n"
    "_RecordVector is JSON text or @FILE (@- for stdin): object -> record, array -> vector,\n"
    "integer -> I4, other number -> R8, string -> text, true/false -> boolean, null -> Null.\n"
    "Options go before METHOD: every word after it is an argument, as it is.\n"
    "\n"
    "Example:\n"
    "  parvolin --connect 'Provider=SQLite;Data Source=acct.db' call GetTplData 1\n"
    "  parvolin --connect 'Provider=SQLite;Data Source=acct.db' --user 7 call SaveTemplate \\\n"
    "      '{\"FID\": -1, \"FParentID\": 1, \"FNumber\": \"T-9\", \"FName\": \"Rent\", \"Entry\": "
    "[]}'";

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "parvolin"};
  app.require_subcommand(1);

  std::string registry;
  client::GlobalOptions options;
  app.add_option("--registry", registry,
                 "The registry file naming the servers (default: $PARVOLIN_REGISTRY, else the "
                 "one installed beside the platform library)");
  std::string progid;
  app.add_option("--progid", progid,
                 "The class to create and call (default: Parvolin.DataObject); any class whose "
                 "type information describes its methods serves");
  app.add_option("--connect", options.connect,
                 "Connection string: with it `call` builds sProsString as "
                 "ConnectString={CONNECTSTRING}[;UserID=ID] and takes it from no argument");
  app.add_option("--user", options.user_id, "UserID for the sProsString that --connect builds");

  CLI::App* init = app.add_subcommand("init", "Create the schema in a database");
  bool init_demo = false;
  std::string init_connect;
  init->add_flag("--demo", init_demo, "Also fill a small demo set");
  init->add_option("CONNECTSTRING", init_connect, "e.g. \"Provider=SQLite;Data Source=acct.db\"")
      ->required();

  CLI::App* methods = app.add_subcommand("methods", "List the methods and their parameters");
  bool methods_json = false;
  methods->add_flag("--json", methods_json, "As JSON");

  CLI::App* call = app.add_subcommand("call", "Call one method of the component");
  client::CallRequest request;
  call->add_flag("--json", request.json, "Print one JSON object instead of tables");
  call->add_option("METHOD", request.method, "The method's name (any case)")->required();
  // Everything after METHOD is an argument, taken as it is, even when it starts with '-'.
  call->prefix_command();
  call->footer(kCallFooter);

  CLI::App* demo = app.add_subcommand(
      "demo", "A guided round trip on a SQLite file, or on the database --connect names");
  std::string demo_file = "parvolin-demo.db";
  demo->add_option("FILE", demo_file, "The SQLite file (created when missing)")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : client::kExitUsage;
  }

  try {
    if (!registry.empty()) com::SetRegistryPath(registry);
    if (!progid.empty()) client::SetComponentProgId(com::Utf8ToUtf16(progid));
    com::Apartment apartment;
    if (*init) return client::RunInit(init_connect, init_demo, std::cout);
    if (*methods) return client::RunMethods(methods_json, std::cout, std::cerr);
    if (*call) {
      request.args = call->remaining();
      return client::RunCall(options, request, std::cout, std::cerr);
    }
    if (*demo) return client::RunDemo(demo_file, options, std::cout, std::cerr);
  } catch (const client::UsageError& e) {
    std::cerr << "parvolin: " << e.what() << '\n';
    return client::kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "parvolin: " << e.what() << '\n';
    return client::kExitFailure;
  }
  return client::kExitUsage;
}

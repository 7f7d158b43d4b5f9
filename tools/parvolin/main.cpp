// parvolin: the client of the Parvolin.DataObject component. It uses the component exactly as
// a client program does: creates it by ProgID and calls its methods late-bound by name.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

#include "datatier/db/connection.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "tools/accounts/account_commands.h"
#include "tools/callkit/component.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/command_line.h"
#include "tools/parvolin/commands.h"
#include "tools/parvolin/demo.h"
#include "tools/parvolin/diagnosis.h"
#include "tools/parvolin/docs.h"
#include "tools/parvolin/remote.h"
#include "tools/parvolin/settings.h"
#include "tools/parvolin/standard_output.h"

namespace {

constexpr const char* kDescription =
    "The client of the Parvolin.DataObject component: calls any of its methods late-bound by\n"
    "name, lists what a database holds, creates and fills a database, and runs a guided demo.";

constexpr const char* kExitStatus =
    "Exit status: 0 success, 1 a failed call or a database that is not there (with\n"
    "--format json the error is on stdout as {\"error\": {\"hresult\": ..., \"description\":\n"
    "...}}), 2 a usage error (with json too: {\"error\": {\"description\": ..., \"usage\": "
    "true}}).";

constexpr const char* kCallFooter =
    "Arguments are the method's parameters in order (see `parvolin methods`), sProsString\n"
    "first, e.g. \"ConnectString={Provider=SQLite;Data Source=acct.db};UserID=7\". With a\n"
    "connection string (--connect, --profile, PARVOLIN_CONNECT or the config file) the tool\n"
    "builds sProsString itself and the arguments start at the second parameter. A long is\n"
    "decimal text; text is taken as it is; a _KeyedRecord or _RecordVector is JSON text or\n"
    "@FILE (@- for stdin): object -> record, array -> vector, integer -> I4, other number ->\n"
    "R8, string -> text, true/false -> boolean, null -> Null.\n"
    "Options go before `call` (--format and --json also after it), never after METHOD: every\n"
    "word after METHOD is an argument, as it is.\n"
    "\n"
    "Example:\n"
    "  parvolin --connect 'Provider=SQLite;Data Source=acct.db' call GetTplData 1\n"
    "  parvolin --connect 'Provider=SQLite;Data Source=acct.db' --user 7 call SaveTemplate \\\n"
    "      '{\"FID\": -1, \"FParentID\": 1, \"FNumber\": \"T-9\", \"FName\": \"Rent\", \"Entry\": "
    "[]}'";

// The usage line of a command that takes its remaining words as they are says so.
class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (app->get_prefix_command() && !usage.empty() && usage.back() == '\n')
      usage.insert(usage.size() - 1, " [ARGS...]");
    return usage;
  }
};

// The program, but for the end of its standard output.
int Run(int argc, char** argv, client::StandardOutput& output) {
  CLI::App app{kDescription, "parvolin"};
  app.formatter(std::make_shared<UsageFormatter>());
  app.require_subcommand(1);
  app.footer(std::string(client::kConnectionPrecedence) + "\n\n" + kExitStatus);
  app.set_version_flag("--version", "parvolin " PARVOLIN_VERSION);

  std::string registry;
  client::ConnectionFlags flags;
  std::string format_name = "table";
  bool json = false;
  app.add_option("--registry", registry,
                 "The registry file naming the servers (default: $PARVOLIN_REGISTRY, else the "
                 "one installed beside the platform library)")
      ->type_name("FILE");
  std::string progid;
  app.add_option("--progid", progid,
                 "The class to create and call (default: Parvolin.DataObject); any class whose "
                 "type information describes its methods serves")
      ->type_name("PROGID");
  app.add_option("--connect", flags.connect,
                 "Connection string: the tool builds sProsString as "
                 "ConnectString={CONNECTSTRING}[;UserID=ID] and takes it from no argument")
      ->type_name("CONNECTSTRING");
  std::optional<std::string> user_text;  // read by the tool, which names a bad value
  app.add_option("--user", user_text, "UserID for the sProsString the tool builds")
      ->type_name("ID");
  app.add_option("--profile", flags.profile, "The section of the config file to use")
      ->type_name("NAME");
  app.add_option("--format", format_name, "Output: table (the default), json, csv or tsv")
      ->type_name("FORMAT");
  app.add_flag("--json", json, "The same as --format json");
  bool no_pager = false;
  app.add_flag("--no-pager", no_pager,
               "Write to the terminal directly, never through $PAGER (default: less -FRX)");
  client::RemoteOptions remote;
  app.add_option("--remote", remote.url,
                 "Call through the network host at URL (parvolin-serve) instead of in process; "
                 "the token comes from $PARVOLIN_TOKEN or --token-file")
      ->type_name("URL");
  app.add_option("--token-file", remote.token_file, "The file holding the token for --remote")
      ->type_name("FILE");

  CLI::App* init = app.add_subcommand("init",
                                      "Create the schema in a database (only init "
                                      "creates one)");
  bool init_demo = false;
  std::optional<std::string> init_connect;
  init->add_flag("--demo", init_demo, "Also fill a small demo set");
  std::optional<std::string> init_check_login;
  init->add_option("--check-login", init_check_login,
                   "Also make the PostgreSQL login NAME that a network host runs the checks as "
                   "(CheckUser=NAME): it may read the data tier's tables and nothing else")
      ->type_name("NAME");
  init->add_option("CONNECTSTRING", init_connect,
                   "e.g. \"Provider=SQLite;Data Source=acct.db\" (or as --connect gives it)");

  CLI::App* methods = app.add_subcommand("methods", "List the methods and their parameters");

  CLI::App* call = app.add_subcommand("call", "Call one method of the component");
  client::CallRequest request;
  // The output options again, since a command that takes every word after METHOD as it is
  // cannot pass options up to the program's own.
  call->add_option("--format", format_name, "Output: table (the default), json, csv or tsv")
      ->type_name("FORMAT");
  call->add_flag("--json", json, "The same as --format json");
  call->add_option("METHOD", request.method, "The method's name (any case)")->required();
  // Everything after METHOD is an argument, taken as it is, even when it starts with '-'.
  call->prefix_command();
  call->footer(kCallFooter);

  CLI::App* list = app.add_subcommand("list",
                                      "List what the database holds, read through the "
                                      "data tier");
  client::ListRequest list_request;
  std::string kinds_help = "One of:";
  for (const client::ListKind& kind : client::ListKinds())
    kinds_help += "\n  " + std::string(kind.name) + ": " + std::string(kind.description);
  list->add_option("KIND", list_request.kind, kinds_help)->required();
  list->add_option("CLASS", list_request.template_class,
                   "For templates: the template class (its FID, as `list classes` shows)");

  // The network host's users and tokens, in the database the connection string names.
  accounts::AccountCommands account_commands(app);

  CLI::App* login = app.add_subcommand(
      "login", "With --remote: print a session token for NAME and the password on stdin");
  std::string login_name;
  login->add_option("NAME", login_name, "The user's name on the host")->required();

  CLI::App* demo = app.add_subcommand(
      "demo", "A guided round trip on a SQLite file, or on the database --connect names");
  std::string demo_file = "parvolin-demo.db";
  demo->add_option("FILE", demo_file, "The SQLite file (created when missing)")
      ->capture_default_str();

  // The shell completions and the manual page, from these same definitions (the build runs it).
  CLI::App* generate = app.add_subcommand("generate", "Print a completion script or the manual");
  generate->group("");
  std::string generate_what;
  generate->add_option("WHAT", generate_what, "bash, zsh or man")->required();

  for (CLI::App* sub : app.get_subcommands({}))
    if (sub != call) sub->fallthrough();

  const client::CommandLineOutline outline =
      client::ReadCommandLine(app, std::span<char* const>(argv + 1, argc - 1));
  auto usage_error = [&](const std::string& message) {
    client::ReportToolError(message, true, outline.json, std::cout, std::cerr);
    return client::kExitUsage;
  };
  if (outline.problem) return usage_error(*outline.problem);
  try {
    app.parse(static_cast<int>(outline.parsed_words) + 1, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(client::UsageMessage(e, outline));
  }

  client::GlobalOptions options;
  try {
    options.output.format = client::ParseFormat(format_name);
    if (json && options.output.format != client::Format::kJson &&
        options.output.format != client::Format::kTable)
      throw client::UsageError("--json and --format " + format_name + " ask for two formats");
    if (json) options.output.format = client::Format::kJson;
    options.output.terminal = isatty(STDOUT_FILENO) != 0;
    if (user_text) flags.user_id = client::ParseLong(*user_text, "--user");
    // What can be long goes through the pager; what asks for input or tells of progress not.
    if (!no_pager && (*call || *list || *methods)) output.StartPager();
    if (*generate) {
      const std::vector<std::string> kinds{"bash", "zsh", "man"};
      if (std::find(kinds.begin(), kinds.end(), generate_what) == kinds.end())
        throw client::UsageError("generate: '" + generate_what + "' is not one of bash, zsh, man" +
                                 client::DidYouMean(generate_what, kinds));
      return client::WriteGenerated(app, generate_what, std::cout);
    }
    if (!registry.empty()) com::SetRegistryPath(registry);
    if (!progid.empty()) callkit::SetComponentProgId(com::Utf8ToUtf16(progid));
    com::Apartment apartment;
    if (*init) {
      if (init_connect && flags.connect)
        throw client::UsageError(
            "init: give the connection string once, as CONNECTSTRING or "
            "with --connect");
      if (init_connect) flags.connect = init_connect;
      client::Connection connection = client::ResolveConnection(flags);
      if (!connection.connect)
        throw client::UsageError(
            "init needs a connection string: CONNECTSTRING, --connect, "
            "--profile, PARVOLIN_CONNECT or the config file");
      client::RequireSoundConnectString(*connection.connect,
                                        init_connect ? "init CONNECTSTRING" : connection.source);
      return client::RunInit(*connection.connect, init_demo, init_check_login, std::cout);
    }
    if (*methods) return client::RunMethods(options.output, std::cout, std::cerr);
    if (*demo) {
      if (flags.connect) client::RequireSoundConnectString(*flags.connect, "--connect");
      return client::RunDemo(demo_file, flags.connect, flags.user_id, std::cout, std::cerr);
    }
    if (account_commands.Chosen()) {
      client::Connection connection = client::ResolveConnection(flags);
      if (!connection.connect)
        throw client::UsageError(
            "user and token need the host's database: --connect, "
            "--profile, PARVOLIN_CONNECT or the config file");
      client::RequireSoundConnectString(*connection.connect, connection.source);
      client::RequireExistingDatabase(*connection.connect);  // only init creates one
      account_commands.Run(accounts::Accounts(*connection.connect, {}), std::cout);
      return 0;
    }
    if (*login && remote.url.empty()) throw client::UsageError("login needs --remote URL");
    if (*login) return client::RunRemoteLogin(remote, login_name, std::cout);
    if (!remote.url.empty()) {
      if (!*call) throw client::UsageError("--remote serves `call` and `login` only");
      request.args = outline.method_arguments;
      return client::RunRemoteCall(remote, options.output, request, std::cout, std::cerr);
    }
    options.connection = client::ResolveConnection(flags);
    if (*call) {
      request.args = outline.method_arguments;
      for (const std::string& word : request.args)
        if (client::NamesOption(app, word) && request.misplaced_option.empty())
          request.misplaced_option = word;
      return client::RunCall(options, request, std::cout, std::cerr);
    }
    if (*list) return client::RunList(options, list_request, std::cout);
  } catch (const client::UsageError& e) {
    return usage_error(e.what());
  } catch (const client::ToolError& e) {
    client::ReportToolError(e.what(), false, outline.json, std::cout, std::cerr);
    return client::kExitFailure;
  } catch (const com::ComError& e) {
    client::ReportToolError(client::Utf8(e.description()), false, outline.json, std::cout,
                            std::cerr);
    return client::kExitFailure;
  } catch (const client::Json::exception&) {
    // The JSON library's own text names its internals, never what the user gave.
    client::ReportToolError("a value could not be written as JSON", false, outline.json, std::cout,
                            std::cerr);
    return client::kExitFailure;
  } catch (const std::exception& e) {
    client::ReportToolError(e.what(), false, outline.json, std::cout, std::cerr);
    return client::kExitFailure;
  }
  return client::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  client::StandardOutput output;
  int status = Run(argc, argv, output);
  if (std::optional<std::string> failure = output.Close()) {
    std::cerr << "parvolin: " << *failure << '\n';
    if (status == 0) status = client::kExitFailure;
  }
  return status;
}

// parvolin: the client of the Parvolin.DataObject component. It uses the component exactly as
// a client program does: creates it by ProgID and calls its methods late-bound by name.
//
// The commands are one table (kCommands): each defines its words on its own CLI::App and hands
// back what runs it, so that main only reads the command line, sets up what every command
// shares, and runs the one chosen.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>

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
  // Adds the words before the final line break, so a usage line ending in METHOD ends in METHOD
  // [ARGS...].
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (app->get_prefix_command() && !usage.empty() && usage.back() == '\n')
      usage.insert(usage.size() - 1, " [ARGS...]");
    return usage;
  }
};

// The program's own options, which every command may read.
struct ProgramOptions {
  std::string registry;
  std::string progid;
  client::ConnectionFlags flags;
  std::optional<std::string> user_text;  // read by the tool, which names a bad value
  std::string format_name = "table";
  bool json = false;
  bool no_pager = false;
  client::RemoteOptions remote;
};

// What a command runs with: the program's options as given and the output they chose.
struct Invocation {
  const CLI::App& app;
  const client::CommandLineOutline& outline;
  ProgramOptions& program;
  client::TableStyle output;
};

// A command's own part: whether the command line chose it, and what runs it.
struct CommandRun {
  std::function<bool()> chosen;
  std::function<int(Invocation&)> run;
};

// Whether a command's output may be long, so that it goes through the pager, and whether it
// runs in an apartment with the component's registry (every command but the build's
// `generate`).
enum class Output { kDirect, kPaged };
enum class Needs { kNothing, kComponent };

// One of the tool's commands. `define` adds its command (or commands) to the program's and
// keeps the values of their words in the run it returns.
struct Command {
  Output output;
  Needs needs;
  CommandRun (*define)(CLI::App& app, ProgramOptions& program);
};

// Chosen when the command line named `sub`.
std::function<bool()> Named(const CLI::App* sub) {
  return [sub] { return sub->parsed(); };
}

CommandRun DefineInit(CLI::App& app, ProgramOptions&) {
  CLI::App* init = app.add_subcommand("init",
                                      "Create the schema in a database (only init "
                                      "creates one)");
  struct Words {
    bool demo = false;
    std::optional<std::string> connect;
    std::optional<std::string> check_login;
  };
  auto words = std::make_shared<Words>();
  init->add_flag("--demo", words->demo, "Also fill a small demo set");
  init->add_option("--check-login", words->check_login,
                   "Also make the PostgreSQL login NAME that a network host runs the checks as "
                   "(CheckUser=NAME): it may read the data tier's tables and nothing else")
      ->type_name("NAME");
  init->add_option("CONNECTSTRING", words->connect,
                   "e.g. \"Provider=SQLite;Data Source=acct.db\" (or as --connect gives it)");
  return {Named(init), [words](Invocation& run) {
            client::ConnectionFlags flags = run.program.flags;
            if (words->connect && flags.connect)
              throw client::UsageError(
                  "init: give the connection string once, as CONNECTSTRING or "
                  "with --connect");
            if (words->connect) flags.connect = words->connect;
            client::Connection connection = client::ResolveConnection(flags);
            if (!connection.connect)
              throw client::UsageError(
                  "init needs a connection string: CONNECTSTRING, --connect, "
                  "--profile, PARVOLIN_CONNECT or the config file");
            client::RequireSoundConnectString(
                *connection.connect, words->connect ? "init CONNECTSTRING" : connection.source);
            return client::RunInit(*connection.connect, words->demo, words->check_login, std::cout);
          }};
}

CommandRun DefineMethods(CLI::App& app, ProgramOptions&) {
  CLI::App* methods = app.add_subcommand("methods", "List the methods and their parameters");
  return {Named(methods),
          [](Invocation& run) { return client::RunMethods(run.output, std::cout, std::cerr); }};
}

CommandRun DefineCall(CLI::App& app, ProgramOptions& program) {
  CLI::App* call = app.add_subcommand("call", "Call one method of the component");
  auto request = std::make_shared<client::CallRequest>();
  // The output options again, since a command that takes every word after METHOD as it is
  // cannot pass options up to the program's own.
  call->add_option("--format", program.format_name, "Output: table (the default), json, csv or tsv")
      ->type_name("FORMAT");
  call->add_flag("--json", program.json, "The same as --format json");
  call->add_option("METHOD", request->method, "The method's name (any case)")->required();
  // Everything after METHOD is an argument, taken as it is, even when it starts with '-'.
  call->prefix_command();
  call->footer(kCallFooter);
  return {Named(call), [request](Invocation& run) {
            request->args = run.outline.method_arguments;
            if (!run.program.remote.url.empty())
              return client::RunRemoteCall(run.program.remote, run.output, *request, std::cout,
                                           std::cerr);
            for (const std::string& word : request->args)
              if (client::NamesOption(run.app, word) && request->misplaced_option.empty())
                request->misplaced_option = word;
            client::GlobalOptions options{client::ResolveConnection(run.program.flags), run.output};
            return client::RunCall(options, *request, std::cout, std::cerr);
          }};
}

CommandRun DefineList(CLI::App& app, ProgramOptions&) {
  CLI::App* list = app.add_subcommand("list",
                                      "List what the database holds, read through the "
                                      "data tier");
  auto request = std::make_shared<client::ListRequest>();
  std::string kinds_help = "One of:";
  for (const client::ListKind& kind : client::ListKinds())
    kinds_help += "\n  " + std::string(kind.name) + ": " + std::string(kind.description);
  list->add_option("KIND", request->kind, kinds_help)->required();
  list->add_option("CLASS", request->template_class,
                   "For templates: the template class (its FID, as `list classes` shows)");
  return {Named(list), [request](Invocation& run) {
            if (!run.program.remote.url.empty())
              throw client::UsageError("--remote serves `call` and `login` only");
            client::GlobalOptions options{client::ResolveConnection(run.program.flags), run.output};
            return client::RunList(options, *request, std::cout);
          }};
}

// The network host's users and tokens, in the database the connection string names.
CommandRun DefineAccounts(CLI::App& app, ProgramOptions&) {
  auto commands = std::make_shared<accounts::AccountCommands>(app);
  return {[commands] { return commands->Chosen(); },
          [commands](Invocation& run) {
            client::Connection connection = client::ResolveConnection(run.program.flags);
            if (!connection.connect)
              throw client::UsageError(
                  "user and token need the host's database: --connect, "
                  "--profile, PARVOLIN_CONNECT or the config file");
            client::RequireSoundConnectString(*connection.connect, connection.source);
            client::RequireExistingDatabase(*connection.connect);  // only init creates one
            commands->Run(accounts::Accounts(*connection.connect, {}), std::cout);
            return 0;
          }};
}

CommandRun DefineLogin(CLI::App& app, ProgramOptions&) {
  CLI::App* login = app.add_subcommand(
      "login", "With --remote: print a session token for NAME and the password on stdin");
  auto name = std::make_shared<std::string>();
  login->add_option("NAME", *name, "The user's name on the host")->required();
  return {Named(login), [name](Invocation& run) {
            if (run.program.remote.url.empty())
              throw client::UsageError("login needs --remote URL");
            return client::RunRemoteLogin(run.program.remote, *name, std::cout);
          }};
}

CommandRun DefineDemo(CLI::App& app, ProgramOptions&) {
  CLI::App* demo = app.add_subcommand(
      "demo", "A guided round trip on a SQLite file, or on the database --connect names");
  auto file = std::make_shared<std::string>("parvolin-demo.db");
  demo->add_option("FILE", *file, "The SQLite file (created when missing)")->capture_default_str();
  return {Named(demo), [file](Invocation& run) {
            const client::ConnectionFlags& flags = run.program.flags;
            if (flags.connect) client::RequireSoundConnectString(*flags.connect, "--connect");
            return client::RunDemo(*file, flags.connect, flags.user_id, std::cout, std::cerr);
          }};
}

// The shell completions and the manual page, from these same definitions (the build runs it).
CommandRun DefineGenerate(CLI::App& app, ProgramOptions&) {
  CLI::App* generate = app.add_subcommand("generate", "Print a completion script or the manual");
  generate->group("");
  auto what = std::make_shared<std::string>();
  generate->add_option("WHAT", *what, "bash, zsh or man")->required();
  return {Named(generate), [what](Invocation& run) {
            const std::vector<std::string> kinds{"bash", "zsh", "man"};
            if (std::find(kinds.begin(), kinds.end(), *what) == kinds.end())
              throw client::UsageError("generate: '" + *what + "' is not one of bash, zsh, man" +
                                       client::DidYouMean(*what, kinds));
            return client::WriteGenerated(run.app, *what, std::cout);
          }};
}

// In the order `parvolin --help` lists them.
constexpr Command kCommands[] = {
    {Output::kDirect, Needs::kComponent, DefineInit},
    {Output::kPaged, Needs::kComponent, DefineMethods},
    {Output::kPaged, Needs::kComponent, DefineCall},
    {Output::kPaged, Needs::kComponent, DefineList},
    {Output::kDirect, Needs::kComponent, DefineAccounts},
    {Output::kDirect, Needs::kComponent, DefineLogin},
    {Output::kDirect, Needs::kComponent, DefineDemo},
    {Output::kDirect, Needs::kNothing, DefineGenerate},
};

void AddProgramOptions(CLI::App& app, ProgramOptions& program) {
  app.add_option("--registry", program.registry,
                 "The registry file naming the servers (default: $PARVOLIN_REGISTRY, else the "
                 "one installed beside the platform library)")
      ->type_name("FILE");
  app.add_option("--progid", program.progid,
                 "The class to create and call (default: Parvolin.DataObject); any class whose "
                 "type information describes its methods serves")
      ->type_name("PROGID");
  app.add_option("--connect", program.flags.connect,
                 "Connection string: the tool builds sProsString as "
                 "ConnectString={CONNECTSTRING}[;UserID=ID] and takes it from no argument")
      ->type_name("CONNECTSTRING");
  app.add_option("--user", program.user_text, "UserID for the sProsString the tool builds")
      ->type_name("ID");
  app.add_option("--profile", program.flags.profile, "The section of the config file to use")
      ->type_name("NAME");
  app.add_option("--format", program.format_name, "Output: table (the default), json, csv or tsv")
      ->type_name("FORMAT");
  app.add_flag("--json", program.json, "The same as --format json");
  app.add_flag("--no-pager", program.no_pager,
               "Write to the terminal directly, never through $PAGER (default: less -FRX)");
  app.add_option("--remote", program.remote.url,
                 "Call through the network host at URL (parvolin-serve) instead of in process; "
                 "the token comes from $PARVOLIN_TOKEN or --token-file")
      ->type_name("URL");
  app.add_option("--token-file", program.remote.token_file,
                 "The file holding the token for --remote")
      ->type_name("FILE");
}

// The output the options ask for; UsageError for two formats at once.
client::TableStyle ChosenOutput(const ProgramOptions& program) {
  client::TableStyle output;
  output.format = client::ParseFormat(program.format_name);
  if (program.json && output.format != client::Format::kJson &&
      output.format != client::Format::kTable)
    throw client::UsageError("--json and --format " + program.format_name + " ask for two formats");
  if (program.json) output.format = client::Format::kJson;
  output.terminal = isatty(STDOUT_FILENO) != 0;
  return output;
}

// The program, but for the end of its standard output.
int Run(int argc, char** argv, client::StandardOutput& standard_output) {
  CLI::App app{kDescription, "parvolin"};
  app.formatter(std::make_shared<UsageFormatter>());
  app.require_subcommand(1);
  app.footer(std::string(client::kConnectionPrecedence) + "\n\n" + kExitStatus);
  app.set_version_flag("--version", "parvolin " PARVOLIN_VERSION);
  ProgramOptions program;
  AddProgramOptions(app, program);
  std::vector<CommandRun> runs;
  for (const Command& command : kCommands) runs.push_back(command.define(app, program));
  // Every command but `call` passes the program's options up; `call` takes every word after
  // METHOD as it is.
  for (CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_prefix_command()) sub->fallthrough();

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

  try {
    Invocation invocation{app, outline, program, ChosenOutput(program)};
    if (program.user_text) program.flags.user_id = client::ParseLong(*program.user_text, "--user");
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i].chosen()) continue;
      const Command& command = kCommands[i];
      // What can be long goes through the pager; what asks for input or tells of progress not.
      if (!program.no_pager && command.output == Output::kPaged) standard_output.StartPager();
      if (command.needs == Needs::kNothing) return runs[i].run(invocation);
      if (!program.registry.empty()) com::SetRegistryPath(program.registry);
      if (!program.progid.empty()) callkit::SetComponentProgId(com::Utf8ToUtf16(program.progid));
      com::Apartment apartment;
      return runs[i].run(invocation);
    }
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

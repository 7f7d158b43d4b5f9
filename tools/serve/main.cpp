// parvolin-serve: the network host of the Parvolin.DataObject component (tools/serve/host.h),
// and the management of its users and API tokens.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "datatier/catalog.h"
#include "platform/com/activation.h"
#include "tools/accounts/account_commands.h"
#include "tools/serve/host.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDescription =
    "The network host of the Parvolin.DataObject component: JSON over HTTP, one endpoint per\n"
    "method, for signed-in users. Settings come from flags or from a config file of the same\n"
    "names (--config FILE, `key = value` lines). Users and tokens live in the database:\n"
    "  parvolin-serve --connect CS user add NAME --user-id 7 --role clerk   (password on stdin)";

// The web client installed with the host: share/parvolin/web beside the program's bin/, as the
// build tree and an install both lay it out; empty when there is none.
std::string InstalledWebRoot() {
  // The error code overloads keep a failed lookup from throwing; it ends as an empty string, which
  // means no installed client.
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // The first parent_path drops the program's name and the second its folder:
  // /opt/p/bin/parvolin-serve leads to /opt/p/share/parvolin/web.
  std::filesystem::path web = program.parent_path().parent_path() / "share" / "parvolin" / "web";
  return std::filesystem::is_directory(web, error) ? web.string() : std::string();
}

// Only `parvolin init` makes a database: a missing file is a mistake (a wrong path, or a file
// removed), never a new empty database without the host's users.
void RequireExistingDatabase(const std::string& connect) {
  if (std::optional<std::string> file = datatier::MissingSqliteFile(connect))
    throw std::runtime_error("no database at '" + *file + "' (parvolin init creates one)");
}

// Serves until SIGINT or SIGTERM, then shuts down gracefully.
int Serve(serve::HostConfig config) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so that every thread inherits the mask and only the
  // waiting thread below takes them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::string connect = config.connect;
  const std::string checks_connect = config.read_connect.empty() ? connect : config.read_connect;
  serve::Host host(std::move(config), std::clog);
  // The checks run the callers' SQL: whatever their login may read, a caller can read.
  if (std::optional<std::string> problem = serve::ChecksReachProblem(connect, checks_connect)) {
    std::cerr << "parvolin-serve: will not serve: " << *problem << '\n';
    return kExitFailure;
  }
  int port = host.Bind();
  std::clog << R"({"event": "listening", "port": )" << port << "}" << std::endl;
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    host.Stop();
  });
  host.Run();
  if (stopper.joinable()) {
    pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it when Run ended by itself
    stopper.join();
  }
  return 0;
}

// What the command line and the config file set: the host's configuration, and the settings
// kept in whole units until they become its durations.
struct Settings {
  serve::HostConfig config;
  std::string registry;
  long long io_timeout_ms = config.io_timeout.count();
  long long keep_alive_s = config.keep_alive.count();
  long long grace_ms = config.shutdown_grace.count();
  long long session_s = config.login.session_lifetime.count();
  long long call_timeout_ms = 0;

  void ApplyDurations() {
    config.io_timeout = std::chrono::milliseconds(io_timeout_ms);
    config.keep_alive = std::chrono::seconds(keep_alive_s);
    config.shutdown_grace = std::chrono::milliseconds(grace_ms);
    config.login.session_lifetime = std::chrono::seconds(session_s);
    config.call_timeout = std::chrono::milliseconds(call_timeout_ms);
  }
};

// One option, which the config file may give under the same name: what it sets (a flag when that
// is a bool), its help, whether the help shows its default, and the environment variable that
// may give it instead.
struct Option {
  const char* name;
  std::variant<std::string*, int*, std::size_t*, long long*, bool*> target;
  const char* help;
  bool show_default = false;
  const char* env = nullptr;
};

std::vector<Option> Options(Settings& s) {
  serve::HostConfig& c = s.config;
  return {
      {"--registry", &s.registry, "The registry file naming the servers"},
      {"--connect", &c.connect, "The database every call and every user is on", false,
       "PARVOLIN_SERVE_CONNECT"},
      {"--read-connect", &c.read_connect,
       "Where the calls that only read go (standbys); default: --connect", false,
       "PARVOLIN_SERVE_READ_CONNECT"},
      {"--address", &c.address, "The address to listen on", true},
      {"--port", &c.port, "The port (0: any free one)", true},
      {"--tls-cert", &c.cert_file, "The TLS certificate chain (PEM)"},
      {"--tls-key", &c.key_file, "The TLS private key (PEM)"},
      {"--web-root", &c.web_root,
       "The web client's folder (default: the one installed with the host; 'none' serves no "
       "pages)"},
      {"--allow-plain-http", &c.allow_plain_http,
       "Serve plain HTTP on an address that is not loopback (behind a TLS proxy)"},
      {"--workers", &c.workers, "Worker threads (apartments)", true},
      {"--max-connections", &c.max_connections, "Connections open at once", true},
      {"--max-body", &c.max_body, "Largest request body in bytes", true},
      {"--max-entries", &c.max_entries,
       "Most entries (items of arrays, such as a template's entries) in one request body", true},
      {"--io-timeout-ms", &s.io_timeout_ms,
       "Longest time for a whole request to arrive, or an answer to be written", true},
      {"--keep-alive-s", &s.keep_alive_s, "Idle connections close after this", true},
      {"--shutdown-grace-ms", &s.grace_ms, "Time for calls in flight at shutdown", true},
      {"--call-timeout-ms", &s.call_timeout_ms,
       "Longest run of one call's transaction (0: PARVOLIN_TX_TIMEOUT, else 60 s)", true},
      {"--session-s", &s.session_s, "Lifetime of a login's session token", true},
      {"--login-max-failures", &c.login.max_failures,
       "Wrong passwords per user and address, and per address, before logins wait", true},
  };
}

void AddOptions(CLI::App& app, const std::vector<Option>& options) {
  for (const Option& o : options) {
    CLI::Option* added = std::visit(
        [&](auto* target) -> CLI::Option* {
          if constexpr (std::is_same_v<decltype(target), bool*>)
            return app.add_flag(o.name, *target, o.help);
          else
            return app.add_option(o.name, *target, o.help);
        },
        o.target);
    if (o.show_default) added->capture_default_str();
    if (o.env) added->envname(o.env);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "parvolin-serve"};
  app.set_config("--config", "", "A file of settings, one `name = value` per line");
  Settings settings;
  AddOptions(app, Options(settings));

  accounts::AccountCommands accounts_commands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }
  settings.ApplyDurations();
  serve::HostConfig& config = settings.config;

  try {
    if (!settings.registry.empty()) com::SetRegistryPath(settings.registry);
    if (!accounts_commands.Chosen()) {
      RequireExistingDatabase(config.connect);
      if (!config.read_connect.empty()) RequireExistingDatabase(config.read_connect);
      if (config.web_root.empty()) config.web_root = InstalledWebRoot();
      if (config.web_root == "none") config.web_root.clear();
      return Serve(std::move(config));
    }
    if (config.connect.empty()) throw std::invalid_argument("--connect names no database");
    RequireExistingDatabase(config.connect);
    com::Apartment apartment;
    accounts_commands.Run(serve::Accounts(config.connect, config.login), std::cout);
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "parvolin-serve: " << e.what() << '\n';
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "parvolin-serve: " << e.what() << '\n';
    return kExitFailure;
  }
}

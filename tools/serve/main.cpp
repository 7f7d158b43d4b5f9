// parvolin-serve: the network host of the Parvolin.DataObject component (tools/serve/host.h),
// and the management of its users and API tokens.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "platform/com/activation.h"
#include "tools/serve/accounts.h"
#include "tools/serve/host.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kDescription =
    "The network host of the Parvolin.DataObject component: JSON over HTTP, one endpoint per\n"
    "method, for signed-in users. Settings come from flags or from a config file of the same\n"
    "names (--config FILE, `key = value` lines). Users and tokens live in the database:\n"
    "  parvolin-serve --connect CS user add NAME --user-id 7 --role clerk   (password on stdin)";

// The password from stdin: one line, without its line break. Never from the command line,
// where other users of the machine could read it.
std::string ReadPassword() {
  if (isatty(STDIN_FILENO)) std::cerr << "password: " << std::flush;
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

void PrintUsers(const serve::Accounts& accounts) {
  for (const serve::User& u : accounts.ListUsers())
    std::cout << u.name << '\t' << u.user_id << '\t' << serve::RoleName(u.role) << '\n';
}

void PrintTokens(const serve::Accounts& accounts) {
  for (const serve::TokenInfo& t : accounts.ListTokens())
    std::cout << t.id << '\t' << t.name << '\t' << t.kind << '\t' << t.label << '\t'
              << "expires " << t.expires << (t.revoked ? "\trevoked" : "") << '\n';
}

// The web client installed with the host: share/parvolin/web beside the program's bin/, as the
// build tree and an install both lay it out; empty when there is none.
std::string InstalledWebRoot() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  std::filesystem::path web = program.parent_path().parent_path() / "share" / "parvolin" / "web";
  return std::filesystem::is_directory(web, error) ? web.string() : std::string();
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
  serve::Host host(std::move(config), std::clog);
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "parvolin-serve"};
  app.set_config("--config", "", "A file of settings, one `name = value` per line");
  serve::HostConfig config;
  std::string registry;
  long long io_timeout_ms = config.io_timeout.count();
  long long keep_alive_s = config.keep_alive.count();
  long long grace_ms = config.shutdown_grace.count();
  long long session_s = config.login.session_lifetime.count();
  app.add_option("--registry", registry, "The registry file naming the servers");
  app.add_option("--connect", config.connect, "The database every call and every user is on")
      ->envname("PARVOLIN_SERVE_CONNECT");
  app.add_option("--address", config.address, "The address to listen on")->capture_default_str();
  app.add_option("--port", config.port, "The port (0: any free one)")->capture_default_str();
  app.add_option("--tls-cert", config.cert_file, "The TLS certificate chain (PEM)");
  app.add_option("--tls-key", config.key_file, "The TLS private key (PEM)");
  app.add_option("--web-root", config.web_root,
                 "The web client's folder (default: the one installed with the host; 'none' "
                 "serves no pages)");
  app.add_flag("--allow-plain-http", config.allow_plain_http,
               "Serve plain HTTP on an address that is not loopback (behind a TLS proxy)");
  app.add_option("--workers", config.workers, "Worker threads (apartments)")->capture_default_str();
  app.add_option("--max-connections", config.max_connections, "Connections open at once")
      ->capture_default_str();
  app.add_option("--max-body", config.max_body, "Largest request body in bytes")
      ->capture_default_str();
  app.add_option("--max-entries", config.max_entries, "Most JSON values in one request body")
      ->capture_default_str();
  app.add_option("--io-timeout-ms", io_timeout_ms, "Longest wait for one read or write")
      ->capture_default_str();
  app.add_option("--keep-alive-s", keep_alive_s, "Idle connections close after this")
      ->capture_default_str();
  app.add_option("--shutdown-grace-ms", grace_ms, "Time for calls in flight at shutdown")
      ->capture_default_str();
  app.add_option("--session-s", session_s, "Lifetime of a login's session token")
      ->capture_default_str();
  app.add_option("--login-max-failures", config.login.max_failures,
                 "Wrong passwords per user and per address before logins wait")
      ->capture_default_str();

  CLI::App* user = app.add_subcommand("user", "Manage the users (in the database)");
  user->require_subcommand(1);
  std::string name, role = "reader";
  LONG user_id = 0;
  CLI::App* user_add = user->add_subcommand("add", "Add a user; the password is read from stdin");
  user_add->add_option("NAME", name)->required();
  user_add->add_option("--user-id", user_id, "The UserID its calls act as")->required();
  user_add->add_option("--role", role, "reader or clerk")->capture_default_str();
  CLI::App* user_passwd = user->add_subcommand("passwd", "Set a user's password (stdin)");
  user_passwd->add_option("NAME", name)->required();
  CLI::App* user_role = user->add_subcommand("role", "Change a user's role");
  user_role->add_option("NAME", name)->required();
  user_role->add_option("ROLE", role, "reader or clerk")->required();
  CLI::App* user_remove = user->add_subcommand("remove", "Remove a user and its tokens");
  user_remove->add_option("NAME", name)->required();
  CLI::App* user_list = user->add_subcommand("list", "List the users");

  CLI::App* token = app.add_subcommand("token", "Manage API tokens for scripts");
  token->require_subcommand(1);
  int days = 90;
  std::string label;
  std::int64_t token_id = 0;
  CLI::App* token_create = token->add_subcommand("create", "Make an API token (printed once)");
  token_create->add_option("NAME", name, "The user it acts for")->required();
  token_create->add_option("--days", days, "Days until it expires")->capture_default_str();
  token_create->add_option("--label", label, "What it is for");
  CLI::App* token_list = token->add_subcommand("list", "List the tokens (never their text)");
  CLI::App* token_revoke = token->add_subcommand("revoke", "Revoke a token by its number");
  token_revoke->add_option("ID", token_id)->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }
  config.io_timeout = std::chrono::milliseconds(io_timeout_ms);
  config.keep_alive = std::chrono::seconds(keep_alive_s);
  config.shutdown_grace = std::chrono::milliseconds(grace_ms);
  config.login.session_lifetime = std::chrono::seconds(session_s);

  try {
    if (!registry.empty()) com::SetRegistryPath(registry);
    if (!*user && !*token) {
      if (config.web_root.empty()) config.web_root = InstalledWebRoot();
      if (config.web_root == "none") config.web_root.clear();
      return Serve(std::move(config));
    }
    if (config.connect.empty()) throw std::invalid_argument("--connect names no database");
    com::Apartment apartment;
    serve::Accounts accounts(config.connect, config.login);
    if (*user_add) {
      accounts.AddUser({name, user_id, serve::ParseRole(role)}, ReadPassword());
    } else if (*user_passwd) {
      accounts.SetPassword(name, ReadPassword());
    } else if (*user_role) {
      accounts.SetRole(name, serve::ParseRole(role));
    } else if (*user_remove) {
      accounts.RemoveUser(name);
    } else if (*user_list) {
      PrintUsers(accounts);
    } else if (*token_create) {
      std::cout << accounts.CreateApiToken(name, std::chrono::hours(24) * days, label) << '\n';
    } else if (*token_list) {
      PrintTokens(accounts);
    } else if (*token_revoke) {
      if (!accounts.RevokeById(token_id))
        throw serve::AccountError("there is no token " + std::to_string(token_id));
    }
    return 0;
  } catch (const std::invalid_argument& e) {
    std::cerr << "parvolin-serve: " << e.what() << '\n';
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "parvolin-serve: " << e.what() << '\n';
    return kExitFailure;
  }
}

// The network host: an HTTP/1.1 server (tools/serve/http_server.h, TLS through OpenSSL when
// given a certificate and key) in front of the component, one more client of
// Parvolin.DataObject like `parvolin call`. Every worker thread is an apartment of its own; each
// request creates its own component object there and releases it when its answer has been
// written, so that whatever a call leaves open (a transaction of a method that does not vote)
// ends with its request, and nothing of one request reaches the next.
//
//   POST /api/v1/login      {"name": ..., "password": ...} -> {"token": ..., "expires_in": s}
//   POST /api/v1/logout     ends the session of the token it carries
//   POST /api/v1/<Method>   one per method of DataObject, body as tools/serve/request.h says;
//                           200 with the outcome `parvolin call --json` prints, 422 with the
//                           {"error": {"hresult", "description"}} of a failed call
//   GET  /api/v1/health     whether the database answers (no token needed)
//   GET  /api/v1/openapi.json
//   GET  /api/v1/session    the signed-in user: {"name", "user_id", "role"}
//   GET  /api/v1/lists/NAME the lists of tools/serve/lists.h, for readers and clerks alike
//   GET  /...               the web client's static files, from `web_root` when it is set
//
// Calls carry "Authorization: Bearer TOKEN" (tools/accounts/accounts.h). The host builds every
// properties string itself, the connection string from its configuration and the UserID from
// the signed-in user: a caller chooses neither. Refusals: 400 a malformed body, 401 no valid
// token, 403 a reader calling a method that writes, 404 no such method, 413 a body too large or
// holding too many entries, 415 a body that is not JSON, 429 too many failed logins, 503 too many
// connections or the database unavailable (both with Retry-After): a call that failed while the
// database does not answer is answered 503, never 422 or success. Every API answer carries
// `Cache-Control: no-store`.
//
// One access-log line per request (JSON): time, address, user, method, HTTP status, the call's
// outcome, milliseconds. Never an argument, a password or a token.
//
// Thread safety: Start, Stop and port may be called from any thread; Stop ends Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "tools/accounts/accounts.h"

namespace serve {

// The host's users and tokens, as the accounts library keeps them.
using accounts::Accounts;
using accounts::ChecksReachProblem;
using accounts::LoginPolicy;
using accounts::RateLimited;
using accounts::Role;
using accounts::RoleName;
using accounts::User;

struct HostConfig {
  std::string address = "127.0.0.1";
  int port = 8750;  // 0: any free port (see Host::port)
  std::string cert_file, key_file;
  // Plain HTTP is served only on a loopback address unless this is set.
  bool allow_plain_http = false;
  std::string connect;  // the database, for every call and for the accounts
  // Where the calls that only read (the template reads, the lists, the checks) go instead, such
  // as the standbys of a replicated database; empty for `connect`. A standby may lag behind
  // the primary: a read there may miss what was committed on the primary moments before.
  std::string read_connect;
  int workers = 8;
  int max_connections = 1024;  // open at once; more are answered 503
  // The limits bound what one request makes the host hold, not how large a template may be: a
  // template of tens of thousands of entries fits under both.
  std::size_t max_body = 8 << 20;     // bytes
  std::size_t max_entries = 100'000;  // items of arrays in one body, in all
  // For a whole request (headers and body) to arrive, and for an answer to be written.
  std::chrono::milliseconds io_timeout{10'000};
  std::chrono::seconds keep_alive{5};                // an idle connection is closed after it
  std::chrono::milliseconds shutdown_grace{10'000};  // for calls in flight at Stop
  // The longest a call's transaction may run before it is stopped and rolled back (the
  // transaction server's timeout, for the whole process); 0 keeps the platform's own
  // (PARVOLIN_TX_TIMEOUT, else 60 s).
  std::chrono::milliseconds call_timeout{0};
  LoginPolicy login;
  // The folder of the web client's files; empty serves none.
  std::string web_root;
};

// Throws std::invalid_argument saying which setting is wrong (a connection string holding "}",
// plain HTTP off loopback, half a TLS pair, a limit below 1).
void Validate(const HostConfig& config);

class Host {
 public:
  // Validates, opens the accounts (creating their tables), loads the component's description.
  // `log` receives the access log; it must outlive the host.
  Host(HostConfig config, std::ostream& log);
  ~Host();

  // Binds the listening socket; returns the port (the chosen one when config.port is 0).
  // Throws std::runtime_error when it cannot bind or the TLS files do not load.
  int Bind();
  // Serves until Stop. REQUIRES: Bind succeeded.
  void Run();
  // Stops accepting, lets calls in flight end within the grace period, then lets Run return.
  void Stop();
  // How many requests are being answered by the component now (for a test to wait on one).
  int RequestsBeingHandled() const;

  const Accounts& accounts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace serve

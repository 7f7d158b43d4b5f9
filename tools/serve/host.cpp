#include "tools/serve/host.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <streambuf>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/mts/context.h"
#include "tools/parvolin/arguments.h"
#include "tools/parvolin/component.h"
#include "tools/parvolin/json_output.h"
#include "tools/parvolin/records.h"
#include "tools/parvolin/values.h"
#include "tools/serve/lists.h"
#include "tools/serve/openapi.h"
#include "tools/serve/request.h"

namespace serve {
namespace {

using client::Json;
using Clock = std::chrono::steady_clock;

// With the charset named, the HTTP library does not compress answers: it would brotli every
// one at its slowest setting, which costs more than sending a call's answer as it is.
constexpr const char* kJson = "application/json; charset=utf-8";

// The methods a reader may call: those that only read, and the checks. Every other method,
// including any the component may gain, is a clerk's.
const std::set<std::string, std::less<>> kReaderMethods = {
    "GetTplData", "GetTlpEntrysData", "CheckExp",    "CheckFilter",
    "GetAdds",    "GetAllItems",      "GetItemClass"};

// What one request leaves for its access-log line; set on the worker thread that serves it.
struct RequestNote {
  Clock::time_point start;
  std::string user;
  std::string outcome;
};
thread_local RequestNote t_note;

// The methods that only read, which may go to `read_connect`: the template reads, the lists and
// the checks.
const std::set<std::string, std::less<>> kReadMethods = {
    "GetTplData", "GetTlpEntrysData", "CheckExp", "CheckFilter", "GetAllItems", "GetItemClass"};

// The worker thread's own apartment objects: the component, created on its first call.
struct WorkerObjects {
  std::optional<client::Component> component;
};
thread_local WorkerObjects* t_objects = nullptr;
// Set on the thread that answers connections beyond the limit.
thread_local bool t_refusing = false;

// Worker threads for the server's connections, each an apartment of its own. Connections beyond
// `max_connections` (queued and served) go to one more thread that answers each 503 at once.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(int workers, int max_connections) : max_connections_(max_connections) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(false); });
    threads_.emplace_back([this] { Work(true); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (static_cast<int>(jobs_.size()) + busy_ >= max_connections_)
        refusals_.push_back(std::move(fn));
      else
        jobs_.push_back(std::move(fn));
    }
    ready_.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work(bool refuser) {
    com::Apartment apartment;
    WorkerObjects objects;
    t_objects = &objects;
    t_refusing = refuser;
    std::deque<std::function<void()>>& queue = refuser ? refusals_ : jobs_;
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue.empty(); });
        if (queue.empty()) break;  // stopping, and nothing left to serve
        job = std::move(queue.front());
        queue.pop_front();
        if (!refuser) ++busy_;
      }
      job();
      if (!refuser) {
        std::lock_guard lock(mutex_);
        --busy_;
      }
    }
    t_objects = nullptr;
  }

  const int max_connections_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_, refusals_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The library listens with a backlog of 5, which a burst of clients connecting at once
// overflows: the kernel then drops their handshakes and they see a connection cut. Listening
// again on the bound socket raises it.
template <class Base>
class WideBacklog : public Base {
 public:
  using Base::Base;
  void RaiseBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};
using PlainServer = WideBacklog<httplib::Server>;
using TlsServer = WideBacklog<httplib::SSLServer>;

bool IsLoopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump() + "\n", kJson);
}

void SendProblem(httplib::Response& res, int status, std::string_view message) {
  t_note.outcome = std::to_string(status);
  SendJson(res, status, Json{{"message", message}});
}

// Clients may try again shortly: a failover takes seconds.
void SendDatabaseUnavailable(httplib::Response& res) {
  res.set_header("Retry-After", "1");
  SendProblem(res, 503, "database unavailable");
}

// An ostream that hands what is written to the response in pieces, as it is written.
class SinkBuffer : public std::streambuf {
 public:
  explicit SinkBuffer(httplib::DataSink& sink) : sink_(sink) {
    setp(buffer_, buffer_ + sizeof buffer_);
  }
  ~SinkBuffer() override { sync(); }

 protected:
  int overflow(int c) override {
    if (sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) sputc(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    std::size_t size = pptr() - pbase();
    if (size > 0 && !sink_.write(pbase(), size)) return -1;
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  httplib::DataSink& sink_;
  char buffer_[16 * 1024];
};

std::string TimeText() {
  std::time_t now = std::time(nullptr);
  std::tm utc;
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string BearerToken(const httplib::Request& req) {
  const std::string& header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() <= kScheme.size() || !std::string_view(header).starts_with(kScheme)) return {};
  return header.substr(kScheme.size());
}

}  // namespace

void Validate(const HostConfig& c) {
  if (c.connect.empty()) throw std::invalid_argument("no connection string: set connect");
  if (c.connect.find('}') != std::string::npos)
    throw std::invalid_argument(
        "the connection string cannot hold '}', which would end it early in the properties "
        "string");
  if (c.read_connect.find('}') != std::string::npos)
    throw std::invalid_argument("the read connection string cannot hold '}'");
  if (c.cert_file.empty() != c.key_file.empty())
    throw std::invalid_argument("TLS needs both a certificate (tls-cert) and a key (tls-key)");
  if (c.cert_file.empty() && !c.allow_plain_http && !IsLoopback(c.address))
    throw std::invalid_argument("plain HTTP on '" + c.address +
                                "', which is not a loopback address: give tls-cert and tls-key, "
                                "or allow-plain-http to mean it");
  if (c.port < 0 || c.port > 65535)
    throw std::invalid_argument("port " + std::to_string(c.port) + " is not a TCP port");
  if (c.workers < 1 || c.max_connections < 1 || c.max_body < 1 || c.max_entries < 1)
    throw std::invalid_argument(
        "workers, max-connections, max-body and max-entries must be at "
        "least 1");
}

struct Host::Impl {
  HostConfig config;
  std::ostream& log;
  std::mutex log_mutex;
  Accounts accounts;
  std::unique_ptr<httplib::Server> server;
  std::function<void()> raise_backlog;
  std::string openapi;
  std::mutex run_mutex;
  std::condition_variable run_ended;
  bool running = false;

  Impl(HostConfig c, std::ostream& l)
      : config((Validate(c), std::move(c))), log(l), accounts(config.connect, config.login) {
    if (config.call_timeout.count() > 0) mts::SetTransactionTimeout(config.call_timeout);
    {
      com::Apartment apartment;
      client::Component component;
      openapi = OpenApiDocument(component.Interface()).dump(2);
    }
    if (config.cert_file.empty()) {
      auto plain = std::make_unique<PlainServer>();
      raise_backlog = [s = plain.get()] { s->RaiseBacklog(); };
      server = std::move(plain);
    } else {
      auto tls = std::make_unique<TlsServer>(config.cert_file.c_str(), config.key_file.c_str());
      raise_backlog = [s = tls.get()] { s->RaiseBacklog(); };
      server = std::move(tls);
    }
    if (!server->is_valid())
      throw std::runtime_error("the TLS certificate '" + config.cert_file + "' or key '" +
                               config.key_file + "' cannot be loaded");
    Configure();
  }

  void Configure() {
    httplib::Server& s = *server;
    s.new_task_queue = [this] { return new WorkerPool(config.workers, config.max_connections); };
    s.set_payload_max_length(config.max_body);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(config.io_timeout).count();
    s.set_read_timeout(us / 1'000'000, us % 1'000'000);
    s.set_write_timeout(us / 1'000'000, us % 1'000'000);
    s.set_keep_alive_timeout(config.keep_alive.count());
    s.set_keep_alive_max_count(1000);
    s.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
      t_note = {Clock::now(), {}, {}};
      if (!t_refusing) return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("Connection", "close");
      res.set_header("Retry-After", "1");
      SendProblem(res, 503, "the host has as many connections open as it takes; try again");
      return httplib::Server::HandlerResponse::Handled;
    });
    s.set_logger(
        [this](const httplib::Request& req, const httplib::Response& res) { AccessLog(req, res); });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 413)
        SendProblem(res, 413, "the body is larger than this host takes");
      else if (res.status == 404)
        SendProblem(res, 404, "no such endpoint");
      else
        SendProblem(res, res.status, "the request cannot be served");
    });
    s.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          SendProblem(res, 500, "the host failed to answer this request");
        });
    s.Get("/api/v1/health", [this](const httplib::Request&, httplib::Response& res) {
      try {
        accounts.Ping();
        SendJson(res, 200, Json{{"status", "ok"}});
      } catch (const std::exception& e) {
        t_note.outcome = e.what();
        res.set_header("Retry-After", "1");
        SendJson(res, 503, Json{{"status", "unavailable"}});
      }
    });
    s.Get("/api/v1/openapi.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(openapi, kJson);
    });
    s.Post("/api/v1/login",
           [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
    s.Post("/api/v1/logout", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token = BearerToken(req);
      if (token.empty() || !accounts.Authenticate(token)) return Unauthorized(res);
      accounts.Revoke(token);
      res.status = 204;
    });
    s.Post(R"(/api/v1/([A-Za-z]+))",
           [this](const httplib::Request& req, httplib::Response& res) { Call(req, res); });
    s.Get("/api/v1/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<User> user = SignedIn(req);
      if (!user) return Unauthorized(res);
      SendJson(
          res, 200,
          Json{{"name", user->name}, {"user_id", user->user_id}, {"role", RoleName(user->role)}});
    });
    s.Get(R"(/api/v1/lists/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!SignedIn(req)) return Unauthorized(res);
      try {
        std::optional<Json> rows = ReadList(ReadConnect(), req.matches[1].str());
        if (!rows) return SendProblem(res, 404, "there is no list '" + req.matches[1].str() + "'");
        SendJson(res, 200, Json{{"result", std::move(*rows)}});
      } catch (const std::exception& e) {
        t_note.outcome = "database";
        res.set_header("Retry-After", "1");
        SendProblem(res, 503, std::string("the list cannot be read: ") + e.what());
      }
    });
    ServeWebClient(s);
  }

  const std::string& ReadConnect() const {
    return config.read_connect.empty() ? config.connect : config.read_connect;
  }

  // Whether the database the accounts are on answers now.
  bool DatabaseAnswers() {
    try {
      accounts.Ping();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<User> SignedIn(const httplib::Request& req) {
    std::string token = BearerToken(req);
    std::optional<User> user;
    if (!token.empty()) user = accounts.Authenticate(token);
    if (user) t_note.user = user->name;
    return user;
  }

  // The pages load nothing from elsewhere and run no inline script, and no other site may
  // frame them.
  void ServeWebClient(httplib::Server& s) {
    if (config.web_root.empty()) return;
    if (!s.set_mount_point("/", config.web_root))
      throw std::invalid_argument("the web client's folder '" + config.web_root +
                                  "' is not a folder");
    s.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
    s.set_file_request_handler([](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                     "base-uri 'none'; form-action 'self'");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_header("Cache-Control", "no-cache");
    });
  }

  void AccessLog(const httplib::Request& req, const httplib::Response& res) {
    // A request refused before routing (a malformed request line) has no start of its own.
    Clock::time_point start = t_note.start == Clock::time_point{} ? Clock::now() : t_note.start;
    auto ms = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count() /
              1000.0;
    // The path only: a query string could carry anything.
    std::string path = req.path.substr(0, req.path.find('?'));
    Json line = {{"time", TimeText()},
                 {"address", req.remote_addr},
                 {"user", t_note.user.empty() ? Json(nullptr) : Json(t_note.user)},
                 {"request", req.method + " " + path},
                 {"status", res.status},
                 {"outcome", t_note.outcome.empty() ? "ok" : t_note.outcome},
                 {"ms", ms}};
    t_note = {};
    std::lock_guard lock(log_mutex);
    log << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }

  void Unauthorized(httplib::Response& res) {
    res.set_header("WWW-Authenticate", "Bearer");
    SendProblem(res, 401, "a valid token is needed: log in at /api/v1/login");
  }

  void Login(const httplib::Request& req, httplib::Response& res) {
    Json body;
    try {
      body = ParseBody(req.body, 16);
    } catch (const BadRequest& e) {
      return SendProblem(res, 400, e.what());
    }
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
      return SendProblem(res, 400, R"(the body is {"name": "...", "password": "..."})");
    std::string name = body["name"].get<std::string>();
    t_note.user = name;
    try {
      std::optional<std::string> token =
          accounts.Login(name, body["password"].get<std::string>(), req.remote_addr);
      if (!token) {
        t_note.outcome = "401";
        return SendJson(res, 401, Json{{"message", "wrong name or password"}});
      }
      SendJson(res, 200,
               Json{{"token", *token}, {"expires_in", config.login.session_lifetime.count()}});
    } catch (const RateLimited& e) {
      res.set_header("Retry-After", std::to_string(e.retry_after.count()));
      SendProblem(res, 429, e.what());
    }
  }

  void Call(const httplib::Request& req, httplib::Response& res) {
    std::optional<User> user;
    try {
      user = SignedIn(req);
    } catch (const std::exception& e) {
      t_note.outcome = e.what();
      return SendDatabaseUnavailable(res);
    }
    if (!user) return Unauthorized(res);
    if (!t_objects) return SendProblem(res, 500, "no worker apartment");
    WorkerObjects& objects = *t_objects;
    if (!objects.component) objects.component.emplace();
    const client::Component& component = *objects.component;

    const std::string name = req.matches[1];
    const com::MethodDesc* method = component.Interface().FindByName(com::Utf8ToUtf16(name));
    // Names are exact here, as the API describes them; late binding would accept any case.
    if (!method || client::Utf8(method->name) != name)
      return SendProblem(res, 404, "the component has no method '" + name + "'");
    if (user->role != Role::kClerk && !kReaderMethods.contains(name))
      return SendProblem(
          res, 403, "the user '" + user->name + "' is a reader: " + name + " needs the clerk role");

    std::vector<std::string> texts;
    try {
      texts = DecodeCallBody(*method, req.body, config.max_entries);
    } catch (const TooManyValues& e) {
      return SendProblem(res, 413, e.what());
    } catch (const BadRequest& e) {
      return SendProblem(res, 400, e.what());
    }
    const std::string& connect = kReadMethods.contains(name) ? ReadConnect() : config.connect;
    texts.insert(texts.begin(), client::BuildPropertiesString(connect, &user->user_id));

    auto call = std::make_shared<CallState>();
    try {
      call->args.emplace(*method, texts);
      call->result = component.Call(*method, call->args->Values());
      call->outs = call->args->OutValues();
    } catch (const client::UsageError& e) {
      return SendProblem(res, 400, e.what());
    } catch (const com::ComError& e) {
      t_note.outcome = client::HresultText(e.hr());
      // The component reports a lost database as any other failure; asking the database tells
      // the two apart, at a cost to failed calls alone.
      if (!DatabaseAnswers()) return SendDatabaseUnavailable(res);
      res.status = 422;
      std::ostringstream out;
      client::WriteJsonError(out, e.hr(), e.description());
      res.set_content(out.str(), kJson);
      return;
    }
    res.status = 200;
    if (!client::IsObject(call->result.Raw())) {
      std::ostringstream out;
      client::WriteJsonOutcome(out, call->result.Raw(), call->outs);
      res.set_content(out.str(), kJson);
      return;
    }
    // Rows start on their way while the rest are still being read; the provider runs on this
    // same worker thread, in this apartment, and ends with the response.
    res.set_chunked_content_provider(kJson, [call](std::size_t, httplib::DataSink& sink) {
      try {
        {
          SinkBuffer buffer(sink);
          std::ostream out(&buffer);
          client::WriteJsonOutcome(out, call->result.Raw(), call->outs);
          out.flush();
          if (!out) return false;
        }
        sink.done();
        return true;
      } catch (const std::exception&) {
        return false;  // the client sees a cut-off body, never a complete-looking one
      }
    });
  }

  struct CallState {
    std::optional<client::CallArguments> args;
    com::Variant result;
    std::vector<client::OutValue> outs;
  };
};

Host::Host(HostConfig config, std::ostream& log)
    : impl_(std::make_unique<Impl>(std::move(config), log)) {}

Host::~Host() = default;

int Host::Bind() {
  if (impl_->config.port == 0) {
    int port = impl_->server->bind_to_any_port(impl_->config.address);
    if (port < 0) throw std::runtime_error("cannot bind to " + impl_->config.address);
    impl_->config.port = port;
  } else if (!impl_->server->bind_to_port(impl_->config.address, impl_->config.port)) {
    throw std::runtime_error("cannot bind to " + impl_->config.address + " port " +
                             std::to_string(impl_->config.port));
  }
  impl_->raise_backlog();
  return impl_->config.port;
}

void Host::Run() {
  {
    std::lock_guard lock(impl_->run_mutex);
    impl_->running = true;
  }
  impl_->server->listen_after_bind();
  {
    std::lock_guard lock(impl_->run_mutex);
    impl_->running = false;
  }
  impl_->run_ended.notify_all();
}

void Host::Stop() {
  impl_->server->stop();
  std::unique_lock lock(impl_->run_mutex);
  if (!impl_->run_ended.wait_for(lock, impl_->config.shutdown_grace,
                                 [&] { return !impl_->running; })) {
    std::lock_guard log_lock(impl_->log_mutex);
    impl_->log << Json{{"time", TimeText()},
                       {"event", "calls still running after the grace period; exiting"}}
                      .dump()
               << std::endl;
    std::_Exit(EXIT_FAILURE);
  }
}

const Accounts& Host::accounts() const {
  return impl_->accounts;
}

}  // namespace serve

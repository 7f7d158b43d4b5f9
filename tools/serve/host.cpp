/*
 * Serves the component's methods over HTTP as JSON, along with sign-in, lists, a health check and,
 * when a folder is configured, the web client's files. Impl checks the configuration, builds the
 * API document once and gives HttpServer callbacks that route a request, wrap a worker's work in
 * an apartment and log the outcome. Route sends /api/ paths to Api, which picks the handler; Call
 * authenticates and CallAs runs the method. Results that are objects are streamed, others are
 * answered whole. Workers share the configuration, the accounts and the log, whose lines are
 * written under log_mutex.
 */
#include "tools/serve/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <streambuf>

#include "datatier/db/connection.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "parvolin/frame/MData.h"
#include "platform/com/activation.h"
#include "platform/com/error.h"
#include "platform/mts/context.h"
#include "tools/callkit/arguments.h"
#include "tools/callkit/component.h"
#include "tools/callkit/json_output.h"
#include "tools/callkit/records.h"
#include "tools/callkit/values.h"
#include "tools/serve/http_server.h"
#include "tools/serve/lists.h"
#include "tools/serve/openapi.h"
#include "tools/serve/request.h"

namespace serve {
namespace {

using callkit::Json;

constexpr const char* kJson = "application/json; charset=utf-8";

// The methods that only read, which may go to `read_connect`: the template reads, the lists and
// the checks.
const std::set<std::string, std::less<>> kReadMethods = {
    "GetTplData", "GetTlpEntrysData", "CheckExp", "CheckFilter", "GetAllItems", "GetItemClass"};

const std::map<std::string, std::string, std::less<>> kFileTypes = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"}};

// Validate uses this to decide whether plain HTTP needs an explicit permission, so whatever is not
// plainly loopback gives false: a host name other than localhost is not looked up. For IPv4 the
// first byte decides: 0x7F000002 shifted right by 24 bits is 127.
bool IsLoopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Clients may try again shortly: a failover takes seconds.
Answer DatabaseUnavailable(std::string outcome) {
  Answer answer = Problem(503, "database unavailable");
  answer.response.set(http::field::retry_after, "1");
  answer.outcome = std::move(outcome);
  return answer;
}

Answer JsonAnswer(int status, const Json& body) {
  Answer answer;
  answer.response.result(static_cast<unsigned>(status));
  answer.response.set(http::field::content_type, kJson);
  answer.response.body() = body.dump() + "\n";
  return answer;
}

// An ostream that hands what is written to a streamed answer, as it is written.
class SinkBuffer : public std::streambuf {
 public:
  explicit SinkBuffer(ChunkSink& sink) : sink_(sink) { setp(buffer_, buffer_ + sizeof buffer_); }
  // Sends on what is still buffered; a failure here has nobody left to hear of it, so its result
  // is dropped.
  ~SinkBuffer() override { sync(); }

 protected:
  int overflow(int c) override {
    // A successful sync empties the buffer, so the sputc below has room and cannot come back into
    // overflow. When the sink refuses the data, eof marks the ostream as bad.
    if (sync() != 0) return traits_type::eof();
    if (c != traits_type::eof()) sputc(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    std::size_t size = pptr() - pbase();
    // On failure the pointers stay where they are; they are reset only after the sink has taken
    // the whole block. An empty buffer does not reach the sink.
    if (size > 0 && !sink_.Write(std::string_view(pbase(), size))) return -1;
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  ChunkSink& sink_;
  char buffer_[16 * 1024];
};

std::string TimeText() {
  std::time_t now = std::time(nullptr);
  std::tm utc;
  // gmtime_r fills a local struct instead of the shared one that gmtime returns, which matters
  // because several workers log at once.
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string BearerToken(const HttpRequest& req) {
  std::string_view header = req[http::field::authorization];
  constexpr std::string_view kScheme = "Bearer ";
  // An empty string means no token. The size test also turns away a header that holds the scheme
  // and nothing after it.
  if (header.size() <= kScheme.size() || !header.starts_with(kScheme)) return {};
  return std::string(header.substr(kScheme.size()));
}

// Whether the request's body, if it has one, is declared JSON.
bool BodyIsJson(const HttpRequest& req) {
  if (req.body().empty()) return true;
  std::string_view type = req[http::field::content_type];
  // Parameters do not count: "application/json; charset=utf-8" is cut at the semicolon. With no
  // semicolon, find gives npos and substr keeps the whole value.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  constexpr std::string_view kWanted = "application/json";
  return type.size() == kWanted.size() &&
         std::equal(type.begin(), type.end(), kWanted.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// The path with its %XX escapes decoded; nullopt for a malformed escape or a NUL.
std::optional<std::string> DecodedPath(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must lie inside the path: in a path that ends in "%4", i + 2 equals the size and
    // the escape is refused. "%41" gives 'A', and i then steps over the two digits.
    if (i + 2 >= path.size() || !std::isxdigit(path[i + 1]) || !std::isxdigit(path[i + 2]))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(path.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  // A NUL would end the name early once the path is handed to the system as a C string.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// What one call keeps until its answer is written: the component object (whose release ends
// the transaction of a method that did not vote), the arguments and the result.
struct CallState {
  // Declared first and so destroyed last, after the destructor's body has let go of the result,
  // the out values and the arguments.
  std::optional<callkit::Component> component;
  std::optional<callkit::CallArguments> args;
  com::Variant result;
  std::vector<callkit::OutValue> outs;
  ~CallState() {
    // The result's objects before the component whose transaction they may belong to.
    result = com::Variant();
    outs.clear();
    args.reset();
  }
};

// The value of `key` in the query of `target` (`/path?key=value&...`), as sent; nullopt when
// the query does not hold it.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  std::size_t start = target.find('?');
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(start + 1);
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair and its '&'. The last pair has no '&' after it, and min keeps the prefix from
    // running past the end.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // For the key class, "class=12" gives "12" and "class=" gives an empty value, while a bare
    // "class" is passed over because it has no '='. Of several matching pairs the first wins.
    if (pair.substr(0, pair.find('=')) == key && pair.size() > key.size())
      return pair.substr(key.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

// Throws std::invalid_argument for the first rule broken, so that a host with a bad configuration
// is never built. Port 0 is accepted: Host::Bind stores the port that the server reports back.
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
  if (c.workers < 1 || c.max_connections < 1 || c.max_body < 1 || c.max_entries < 1 ||
      c.io_timeout.count() < 1)
    throw std::invalid_argument(
        "workers, max-connections, max-body, max-entries and io-timeout-ms must be at least 1");
}

// The order of the members matters. config comes before accounts, which is built from it, and
// server comes last, so it is destroyed first, while everything its callbacks use through this
// still exists.
struct Host::Impl {
  HostConfig config;
  std::ostream& log;
  std::mutex log_mutex;
  Accounts accounts;
  std::string openapi;
  std::filesystem::path web_root;  // canonical; empty when no pages are served
  std::unique_ptr<HttpServer> server;

  Impl(HostConfig c, std::ostream& l)
      : config((Validate(c), std::move(c))), log(l), accounts(config.connect, config.login) {
    // A call timeout of zero leaves the transaction timeout of the platform layer as it stands.
    if (config.call_timeout.count() > 0) mts::SetTransactionTimeout(config.call_timeout);
    {
      // The apartment is declared before the component, so it outlives it. The document depends on
      // the interface alone, which is why one copy made here can serve later requests.
      com::Apartment apartment;
      callkit::Component component;
      openapi = OpenApiDocument(component.Interface()).dump(2);
    }
    if (!config.web_root.empty()) {
      std::error_code error;
      // StaticFile compares resolved paths with this one part by part, so the folder must be
      // resolved as well. A folder that does not exist stops the start instead of failing request
      // by request.
      web_root = std::filesystem::canonical(config.web_root, error);
      if (error || !std::filesystem::is_directory(web_root))
        throw std::invalid_argument("the web client's folder '" + config.web_root +
                                    "' is not a folder");
    }
    HttpServerConfig http;
    http.address = config.address;
    http.port = config.port;
    http.cert_file = config.cert_file;
    http.key_file = config.key_file;
    http.workers = config.workers;
    http.max_connections = config.max_connections;
    http.max_body = config.max_body;
    http.request_timeout = config.io_timeout;
    http.keep_alive = config.keep_alive;
    http.shutdown_grace = config.shutdown_grace;
    // Created last, once openapi and web_root are set, because the callbacks read both.
    server = std::make_unique<HttpServer>(
        http,
        [this](const HttpRequest& req, const std::string& address) { return Route(req, address); },
        [](const std::function<void()>& work) {
          // Stays alive until the work has returned, so the component objects that a request
          // creates are used and released inside it.
          com::Apartment apartment;
          work();
        },
        [this](const RequestRecord& record) { AccessLog(record); });
  }

  // On a worker thread, in its apartment.
  Answer Route(const HttpRequest& req, const std::string& address) {
    // Splits off the query, so that only the path chooses the endpoint; List reads the query from
    // the target again. HEAD is routed as GET.
    std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    if (!path.starts_with("/api/")) {
      if (get && !web_root.empty()) return StaticFile(path);
      return Problem(404, "no such endpoint");
    }
    Answer answer;
    try {
      // A database error that a handler lets through becomes a 503 here. Session, List, Logout and
      // Login rely on this for the account lookups they do not guard themselves.
      answer = Api(req, path, get, address);
    } catch (const datatier::db::Error& e) {
      answer = DatabaseUnavailable(e.what());
    }
    // Set after the handlers, so it covers their error answers as well; tokens and ledger data
    // must not stay in a cache.
    answer.response.set(http::field::cache_control, "no-store");
    return answer;
  }

  Answer Api(const HttpRequest& req, std::string_view path, bool get, const std::string& address) {
    // The expressions are static, so they are compiled once, at the first request, and then shared
    // by the workers.
    static const std::regex kMethodPath("/api/v1/([A-Za-z]+)");
    static const std::regex kListPath("/api/v1/lists/([a-z]+)");
    const std::string p(path);
    std::smatch match;
    if (get) {
      if (p == "/api/v1/health") return Health();
      if (p == "/api/v1/openapi.json") {
        Answer answer;
        answer.response.set(http::field::content_type, kJson);
        answer.response.body() = openapi;
        return answer;
      }
      if (p == "/api/v1/session") return Session(req);
      if (std::regex_match(p, match, kListPath)) return List(req, match[1].str());
      return Problem(404, "no such endpoint");
    }
    if (req.method() != http::verb::post) return Problem(404, "no such endpoint");
    if (!BodyIsJson(req))
      return Problem(415, "the body must be JSON, sent as Content-Type: application/json");
    // Login and logout are tested before the method pattern, which would match both words and take
    // them for component methods.
    if (p == "/api/v1/login") return Login(req, address);
    if (p == "/api/v1/logout") return Logout(req);
    if (std::regex_match(p, match, kMethodPath)) return Call(req, match[1].str());
    return Problem(404, "no such endpoint");
  }

  Answer Health() {
    try {
      // Needs no token, so a monitor can call it. The cause of a failure goes into the outcome for
      // the log, while the body says no more than "unavailable".
      accounts.Ping();
      return JsonAnswer(200, Json{{"status", "ok"}});
    } catch (const std::exception& e) {
      Answer answer = JsonAnswer(503, Json{{"status", "unavailable"}});
      answer.response.set(http::field::retry_after, "1");
      answer.outcome = e.what();
      return answer;
    }
  }

  const std::string& ReadConnect() const {
    return config.read_connect.empty() ? config.connect : config.read_connect;
  }

  // Whether the database a call was sent to answers now: the accounts' one, or the reads' one
  // (the standbys), which may be lost while the primary answers.
  bool DatabaseAnswers(const std::string& connect) {
    try {
      // Without a separate read connection ReadConnect returns config.connect, so this branch
      // covers that case too. Otherwise a pooled connection to the read database runs a trivial
      // query; whatever is thrown counts as no answer.
      if (connect == config.connect)
        accounts.Ping();
      else
        datatier::db::Pool::Instance()
            .Acquire(datatier::db::Resolve(connect), nullptr)
            ->Query("SELECT 1");
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<User> SignedIn(const HttpRequest& req) {
    std::string token = BearerToken(req);
    // A request without a token is turned away before the accounts are asked.
    if (token.empty()) return std::nullopt;
    return accounts.Authenticate(token);
  }

  Answer Unauthorized() {
    Answer answer = Problem(401, "a valid token is needed: log in at /api/v1/login");
    answer.response.set(http::field::www_authenticate, "Bearer");
    return answer;
  }

  Answer Session(const HttpRequest& req) {
    std::optional<User> user = SignedIn(req);
    if (!user) return Unauthorized();
    Answer answer = JsonAnswer(
        200,
        Json{{"name", user->name}, {"user_id", user->user_id}, {"role", RoleName(user->role)}});
    answer.user = user->name;
    return answer;
  }

  Answer List(const HttpRequest& req, const std::string& name) {
    std::optional<User> user = SignedIn(req);
    if (!user) return Unauthorized();
    std::optional<std::int64_t> template_class;
    if (std::optional<std::string_view> given = QueryValue(req.target(), "class")) {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), value);
      // The whole value must be a number: "12x" stops from_chars at the x and gives 400, as do an
      // empty value and one too large for 64 bits. At most 32 characters of it are repeated in the
      // message.
      if (ec != std::errc() || end != given->data() + given->size())
        return Problem(400, "the class must be a whole number, not '" +
                                std::string(given->substr(0, 32)) + "'");
      template_class = value;
    }
    Answer answer;
    try {
      std::optional<Json> rows = ReadList(ReadConnect(), name, template_class);
      // ReadList gives nullopt for a name it does not know, which is a 404; a list with no rows is
      // still a 200.
      answer = rows ? JsonAnswer(200, Json{{"result", std::move(*rows)}})
                    : Problem(404, "there is no list '" + name + "'");
    } catch (const std::exception& e) {
      answer = Problem(503, std::string("the list cannot be read: ") + e.what());
      answer.response.set(http::field::retry_after, "1");
      answer.outcome = "database";
    }
    answer.user = user->name;
    return answer;
  }

  Answer Logout(const HttpRequest& req) {
    // The token itself is kept here, which SignedIn would not hand back, because Revoke needs it.
    // The user is looked up first, so an unknown token gets 401 and the log can name who signed
    // out.
    std::string token = BearerToken(req);
    std::optional<User> user;
    if (!token.empty()) user = accounts.Authenticate(token);
    if (!user) return Unauthorized();
    accounts.Revoke(token);
    Answer answer;
    answer.response.result(http::status::no_content);
    answer.user = user->name;
    return answer;
  }

  Answer Login(const HttpRequest& req, const std::string& address) {
    Json body;
    try {
      body = ParseBody(req.body(), 16);
    } catch (const BadRequest& e) {
      return Problem(400, e.what());
    }
    // The object test has to come first, since the key lookups after it are meant for an object.
    // Each key is then checked for presence before its type is read.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
        !body.contains("password") || !body["password"].is_string())
      return Problem(400, R"(the body is {"name": "...", "password": "..."})");
    // The name is logged only once it is known to be a user's: a password typed into the name
    // field, or any text a stranger sends, never reaches the log.
    const std::string name = body["name"].get<std::string>();
    try {
      std::optional<std::string> token =
          accounts.Login(name, body["password"].get<std::string>(), address);
      if (!token) {
        // A wrong name and a wrong password get the same words, so the answer does not tell which
        // names exist. answer.user stays empty, and the configured delay is handed on with the
        // answer.
        Answer answer = JsonAnswer(401, Json{{"message", "wrong name or password"}});
        answer.outcome = "401";
        answer.delay = config.login.failure_delay;
        return answer;
      }
      Answer answer = JsonAnswer(
          200, Json{{"token", *token}, {"expires_in", config.login.session_lifetime.count()}});
      answer.user = name;
      return answer;
    } catch (const RateLimited& e) {
      Answer answer = Problem(429, e.what());
      answer.response.set(http::field::retry_after, std::to_string(e.retry_after.count()));
      return answer;
    }
  }

  Answer Call(const HttpRequest& req, const std::string& name) {
    std::optional<User> user;
    try {
      // Caught here and not left to Route, whose handler takes database errors only: whatever goes
      // wrong while the token is checked is answered with 503.
      user = SignedIn(req);
    } catch (const std::exception& e) {
      return DatabaseUnavailable(e.what());
    }
    if (!user) return Unauthorized();
    Answer answer = CallAs(*user, req, name);
    answer.user = user->name;
    return answer;
  }

  Answer CallAs(const User& user, const HttpRequest& req, const std::string& name) {
    // Held by a shared pointer because a streamed answer outlives this function: the stream's
    // lambda takes a copy, and the last copy to go releases the objects. On an early return they
    // are released at once.
    auto call = std::make_shared<CallState>();
    const callkit::Component& component = call->component.emplace();
    const com::MethodDesc* method = component.Interface().FindByName(com::Utf8ToUtf16(name));
    // Names are exact here, as the API describes them; late binding would accept any case.
    if (!method || callkit::Utf8(method->name) != name)
      return Problem(404, "the component has no method '" + name + "'");
    // A reader may call what the component declares reads only (the template reads, the lists,
    // the checks); every other method, any the component may gain included, is a clerk's.
    if (user.role != Role::kClerk && !method->reads_only)
      return Problem(403,
                     "the user '" + user.name + "' is a reader: " + name + " needs the clerk role");

    std::vector<Json> values;
    try {
      // Decoded before the component is called, so a body that is malformed or holds too many
      // values costs no transaction.
      values = DecodeCallBody(*method, req.body(), config.max_entries);
    } catch (const TooManyValues& e) {
      return Problem(413, e.what());
    } catch (const BadRequest& e) {
      return Problem(400, e.what());
    }
    // The role check above goes by reads_only, while the choice of database goes by the names in
    // kReadMethods. A method added to the component therefore uses the main database until its
    // name is listed there.
    const std::string& connect = kReadMethods.contains(name) ? ReadConnect() : config.connect;
    // The method's first argument is the properties string, built from the host's own connection
    // string and the id of the user who signed in.
    values.insert(values.begin(), MData::MakeProperties(connect, user.user_id));

    try {
      call->args.emplace(*method, values, callkit::Naming::kByName);
      call->result = component.Call(*method, call->args->Values());
      call->outs = call->args->OutValues();
    } catch (const callkit::ArgumentError& e) {
      return Problem(400, e.what());
    } catch (const com::ComError& e) {
      // The component reports a lost database as any other failure; asking the database tells
      // the two apart, at a cost to failed calls alone.
      if (!DatabaseAnswers(connect)) return DatabaseUnavailable(callkit::HresultText(e.hr()));
      Answer answer;
      // The database answers, so the component itself refused the call. The body carries its error
      // code and description, and the log gets the code.
      answer.response.result(422);
      answer.response.set(http::field::content_type, kJson);
      std::ostringstream out;
      callkit::WriteJsonError(out, e.hr(), e.description());
      answer.response.body() = out.str();
      answer.outcome = callkit::HresultText(e.hr());
      return answer;
    }
    Answer answer;
    answer.response.set(http::field::content_type, kJson);
    // A plain value is written out whole, so its body is complete before the answer leaves; only
    // objects take the streamed way below.
    if (!callkit::IsObject(call->result.Raw())) {
      std::ostringstream out;
      callkit::WriteJsonOutcome(out, call->result.Raw(), call->outs);
      answer.response.body() = out.str();
      return answer;
    }
    // Rows start on their way while the rest are still being read; the stream runs on this same
    // worker thread, in this apartment, and the call's objects go with it.
    answer.stream = [call](ChunkSink& sink) -> std::string {
      SinkBuffer buffer(sink);
      std::ostream out(&buffer);
      try {
        callkit::WriteJsonOutcome(out, call->result.Raw(), call->outs);
      } catch (const std::exception& e) {
        // The answer has already begun, so its status can no longer change; the text goes back to
        // the server instead. An empty string means that the stream ended well.
        return e.what();
      }
      out.flush();
      return {};
    };
    return answer;
  }

  // The web client's files, from its folder and nowhere else: no path that climbs out of it,
  // and no link inside it that leads out. The pages load nothing from elsewhere and run no
  // inline script, and no other site may frame them.
  Answer StaticFile(std::string_view path) {
    std::optional<std::string> decoded = DecodedPath(path);
    if (!decoded || decoded->empty() || decoded->front() != '/')
      return Problem(400, "the path is malformed");
    // Decoding came first, so "%2e%2e" is already ".." here. Normalizing turns "a/../b" into "b",
    // whereas "a/../../b" keeps a leading ".." and is refused below.
    std::filesystem::path relative = std::filesystem::path(decoded->substr(1)).lexically_normal();
    for (const std::filesystem::path& part : relative)
      if (part == "..") return Problem(404, "no such file");
    std::filesystem::path file = web_root / relative;
    std::error_code error;
    // The root path "/" leaves an empty relative path, so it names the folder itself and is
    // answered with its index.html.
    if (std::filesystem::is_directory(file, error)) file /= "index.html";
    std::filesystem::path real = std::filesystem::canonical(file, error);
    // Compares whole path parts, not characters, so a sibling folder web2 is not taken for a part
    // of web. This also stops a path such as "//x": its rest "/x" is absolute and replaces
    // web_root when the two are joined.
    auto [root_end, ignored] =
        std::mismatch(web_root.begin(), web_root.end(), real.begin(), real.end());
    if (error || root_end != web_root.end() || !std::filesystem::is_regular_file(real, error))
      return Problem(404, "no such file");
    std::string body;
    {
      // A resolved path holds no links, so O_NOFOLLOW refuses only a last part that has become a
      // link since it was resolved.
      int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return Problem(404, "no such file");
      char buffer[16 * 1024];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) body.append(buffer, n);
      ::close(fd);
    }
    Answer answer;
    auto type = kFileTypes.find(real.extension().string());
    answer.response.set(http::field::content_type,
                        type == kFileTypes.end() ? "application/octet-stream" : type->second);
    answer.response.set("Content-Security-Policy",
                        "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
                        "base-uri 'none'; form-action 'self'");
    answer.response.set("Referrer-Policy", "no-referrer");
    // no-cache lets a browser keep the file but makes it ask again before each use, so a new
    // version of the client shows at once.
    answer.response.set(http::field::cache_control, "no-cache");
    answer.response.body() = std::move(body);
    return answer;
  }

  void AccessLog(const RequestRecord& r) {
    // The line is built before the lock is taken, so the workers wait for each other only while
    // writing.
    Json line = {{"time", TimeText()},
                 {"address", r.address},
                 {"user", r.user.empty() ? Json(nullptr) : Json(r.user)},
                 {"request", r.method + " " + r.path},
                 {"status", r.status},
                 {"outcome", r.outcome.empty() ? "ok" : r.outcome},
                 {"ms", r.milliseconds}};
    std::lock_guard lock(log_mutex);
    // The path comes from the client and may not be valid UTF-8, on which dump would throw by
    // default; replace puts a substitute character there. JSON escapes line breaks, so each record
    // stays on one line.
    log << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }
};

Host::Host(HostConfig config, std::ostream& log)
    : impl_(std::make_unique<Impl>(std::move(config), log)) {}

// Defined here, where Impl is complete, because unique_ptr needs the whole type to delete it.
Host::~Host() = default;

int Host::Bind() {
  // Stores the port that the server reports, which differs from the configured one when that was
  // 0.
  impl_->config.port = impl_->server->Bind();
  return impl_->config.port;
}

void Host::Run() {
  impl_->server->Run();
}

void Host::Stop() {
  if (impl_->server->Stop()) return;
  // The lock is held until the process ends, so no worker can write into the log after this last
  // line.
  std::lock_guard log_lock(impl_->log_mutex);
  impl_->log << Json{{"time", TimeText()},
                     {"event", "calls still running after the grace period; exiting"}}
                    .dump()
             << std::endl;
  // Ends the process without running destructors, since the calls still running use the objects
  // these would destroy. Nothing flushes streams after this point, hence the std::endl above.
  std::_Exit(EXIT_FAILURE);
}

int Host::RequestsBeingHandled() const {
  return impl_->server->RequestsBeingHandled();
}

const Accounts& Host::accounts() const {
  return impl_->accounts;
}

}  // namespace serve

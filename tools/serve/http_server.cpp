#include "tools/serve/http_server.h"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace serve {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Enough for the few requests' I/O beside the workers; the work is the workers'.
constexpr int kIoThreads = 2;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Connections beyond the limit answered 503 at once; more than these at a time are closed
// unanswered, so that refusing costs bounded descriptors too.
constexpr int kMaxRefusals = 64;
// After an answer that closes the connection, what the client still sends (the rest of a body
// refused 413) is read and dropped for this long, so that the answer is not lost to a reset.
constexpr std::chrono::milliseconds kLinger{2'000};
constexpr std::size_t kLingerBytes = 16 << 20;
// Descriptors beside the connections: the database's connections, the log, files.
constexpr int kSpareDescriptors = 256;
// A streamed answer queues at most this much ahead of the client.
constexpr std::size_t kStreamAhead = 256 * 1024;
constexpr std::size_t kChunkSize = 16 * 1024;

constexpr const char* kJson = "application/json; charset=utf-8";

// Forward-secret AEAD suites only (TLS 1.3's are all of that kind).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string Hex(std::size_t n) {
  char text[24];
  int size = std::snprintf(text, sizeof text, "%zx", n);
  return std::string(text, size);
}

// Worker threads, each running its frame (an apartment) around its loop.
class WorkerPool {
 public:
  WorkerPool(int workers, const HttpServer::WorkerFrame& frame) {
    for (int i = 0; i < workers; ++i)
      threads_.emplace_back([this, frame] { frame([this] { Work(); }); });
  }
  ~WorkerPool() { Shutdown(); }

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  // Runs what is queued, then ends the threads.
  void Shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// What Stop needs of every open connection.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Closes the connection unless a request of it is being answered; that one closes after.
  virtual void Shutdown() = 0;
};

// The bytes of a streamed answer between the worker that writes them and the I/O side.
struct StreamState {
  std::mutex mutex;
  std::condition_variable taken;
  std::string pending;
  bool writing = false;  // an asynchronous write is under way
  bool failed = false;   // the connection is gone or the client too slow
  bool done = false;     // the worker has queued the end
};

// Reads and drops what the client still sends, until it closes or the linger passes, then
// closes. `self` keeps the owner alive meanwhile.
template <class Self>
void Linger(beast::tcp_stream& tcp, std::shared_ptr<Self> self, std::size_t dropped = 0) {
  auto buffer = std::make_shared<std::array<char, 4096>>();
  tcp.async_read_some(net::buffer(*buffer),
                      [&tcp, self, buffer, dropped](beast::error_code ec, std::size_t n) {
                        if (ec || dropped + n > kLingerBytes) {
                          tcp.close();
                          return;
                        }
                        Linger(tcp, self, dropped + n);
                      });
}

void BeginLinger(beast::tcp_stream& tcp) {
  beast::error_code ignored;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ignored);
  tcp.expires_after(kLinger);
}

}  // namespace

Answer Problem(int status, std::string_view message) {
  Answer answer;
  answer.response.result(static_cast<unsigned>(status));
  answer.response.set(http::field::content_type, kJson);
  answer.response.body() = nlohmann::json{{"message", message}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           "\n";
  answer.outcome = std::to_string(status);
  return answer;
}

struct HttpServer::Impl {
  HttpServerConfig config;
  Handler handler;
  Log log;
  // Declared before the I/O context, whose end destroys the sessions still waiting in it.
  std::mutex mutex;
  std::condition_variable all_closed;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};
  std::atomic<int> refusals{0};
  std::atomic<int> handling{0};  // requests whose handler is running on a worker
  std::optional<net::ssl::context> tls;
  net::io_context io{kIoThreads};
  // Keeps Run going while requests are with the workers and nothing waits on a socket.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> running{
      io.get_executor()};
  tcp::acceptor acceptor{net::make_strand(io)};
  net::steady_timer accept_pause{acceptor.get_executor()};
  WorkerPool pool;

  Impl(HttpServerConfig c, Handler h, const WorkerFrame& frame, Log l)
      : config(std::move(c)),
        handler(std::move(h)),
        log(std::move(l)),
        pool(config.workers, frame) {
    if (!config.cert_file.empty()) LoadTls();
  }

  void LoadTls() {
    tls.emplace(net::ssl::context::tls_server);
    tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use |
                     SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
    beast::error_code ec;
    tls->use_certificate_chain_file(config.cert_file, ec);
    if (!ec) tls->use_private_key_file(config.key_file, net::ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(tls->native_handle()) != 1)
      throw std::runtime_error("the TLS certificate '" + config.cert_file + "' or key '" +
                               config.key_file + "' cannot be loaded");
    if (SSL_CTX_set_cipher_list(tls->native_handle(), kTls12Ciphers) != 1)
      throw std::runtime_error("the TLS library offers none of the host's cipher suites");
  }

  // Every connection and refusal costs a descriptor: the limit must allow them all.
  void ReserveDescriptors() const {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t needed = static_cast<rlim_t>(config.max_connections) + kMaxRefusals +
                          kSpareDescriptors + 2 * static_cast<rlim_t>(config.workers);
    if (limit.rlim_cur >= needed) return;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
      limit.rlim_cur = needed;
      if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
    }
    throw std::runtime_error("max-connections " + std::to_string(config.max_connections) +
                             " needs " + std::to_string(needed) +
                             " open files, beyond the limit of " + std::to_string(limit.rlim_max) +
                             ": raise it (LimitNOFILE=, ulimit -n) or lower max-connections");
  }

  int Bind() {
    ReserveDescriptors();
    beast::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(config.address, std::to_string(config.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    auto fail = [&](const beast::error_code& e) {
      throw std::runtime_error("cannot bind to " + config.address + " port " +
                               std::to_string(config.port) + ": " + e.message());
    };
    if (ec) fail(ec);
    if (endpoints.empty()) fail(net::error::host_not_found);
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) fail(ec);
    return acceptor.local_endpoint().port();
  }

  void Accept();
  void Refuse(tcp::socket socket);
  template <class Stream>
  void Open(Stream stream, std::string address);

  std::size_t OpenSessions() {
    std::lock_guard lock(mutex);
    return sessions.size();
  }
  void Closed(SessionBase* session) {
    std::lock_guard lock(mutex);
    sessions.erase(session);
    if (sessions.empty()) all_closed.notify_all();
  }
};

namespace {

// One connection: reads a request, hands it to a worker, writes its answer, and again while
// the connection is kept alive (see the header comment).
template <class Stream>
class Session : public SessionBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Session(HttpServer::Impl& server, Stream stream, std::string address)
      : server_(server), stream_(std::move(stream)), address_(std::move(address)) {}
  ~Session() override { server_.Closed(this); }

  void Start() {
    // The first request's deadline runs from the accept (and covers the TLS handshake).
    Tcp().expires_after(server_.config.request_timeout);
    if constexpr (kTls) {
      stream_.async_handshake(net::ssl::stream_base::server, [self = Self()](beast::error_code ec) {
        if (ec) return self->Close();
        self->ReadHeader();
      });
    } else {
      ReadHeader();
    }
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = Self()] {
      self->stopping_ = true;
      if (!self->answering_) self->Close();
    });
  }

 private:
  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  // Between requests: the connection may idle for keep_alive; the next request's deadline runs
  // from its first byte.
  void AwaitRequest() {
    if (stopping_) return Close();
    if (buffer_.size() > 0) return BeginRequest();
    Tcp().expires_after(server_.config.keep_alive);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->BeginRequest();
                            });
  }

  void BeginRequest() {
    Tcp().expires_after(server_.config.request_timeout);
    ReadHeader();
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(server_.config.max_body);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = Self()](beast::error_code ec, std::size_t) {
                              if (ec) return self->ReadFailed(ec);
                              self->ReadBody();
                            });
  }

  void ReadBody() {
    start_ = Clock::now();
    // A body declared too large is refused before any of it is read.
    if (boost::optional<std::uint64_t> length = parser_->content_length();
        length && *length > server_.config.max_body)
      return ReadFailed(http::error::body_limit);
    // A client that waits to be asked for its body (curl does, for a large one) is asked.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(kContinue),
                              [self = Self()](beast::error_code ec, std::size_t) {
                                if (ec) return self->Close();
                                self->ReadRest();
                              });
    }
    ReadRest();
  }

  void ReadRest() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](beast::error_code ec, std::size_t) {
                       if (ec) return self->ReadFailed(ec);
                       self->Dispatch();
                     });
  }

  void ReadFailed(beast::error_code ec) {
    request_ = parser_->release();
    if (start_ == Clock::time_point{}) start_ = Clock::now();
    if (ec == http::error::body_limit)
      return Refuse(Problem(413, "the body is larger than this host takes"));
    if (ec == http::error::header_limit)
      return Refuse(Problem(431, "the request's headers are larger than this host takes"));
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Refuse(Problem(400, "the request is not well-formed HTTP"));
    Close();  // the client went, or did not send its request in time
  }

  void Refuse(Answer answer) {
    keep_alive_ = false;
    answering_ = true;
    Write(std::move(answer));
  }

  void Dispatch() {
    request_ = parser_->release();
    keep_alive_ = request_.keep_alive() && server_.config.keep_alive.count() > 0 && !stopping_;
    answering_ = true;
    {
      std::lock_guard lock(stream_state_.mutex);
      stream_state_.pending.clear();
      stream_state_.writing = stream_state_.failed = stream_state_.done = false;
    }
    Tcp().expires_never();
    server_.pool.Post([self = Self()] { self->Handle(); });
  }

  // On a worker thread.
  void Handle() {
    Answer answer;
    ++server_.handling;
    try {
      answer = server_.handler(request_, address_);
    } catch (const std::exception&) {
      answer = Problem(500, "the host failed to answer this request");
    }
    --server_.handling;
    if constexpr (!kTls) {
      if (!answer.stream && answer.delay.count() <= 0) return WriteHere(std::move(answer));
    }
    if (!answer.stream) {
      net::post(stream_.get_executor(), [self = Self(), a = std::move(answer)]() mutable {
        if (a.delay.count() <= 0) return self->Write(std::move(a));
        self->delay_.expires_after(a.delay);
        self->delay_.async_wait(
            [self, a = std::move(a)](beast::error_code) mutable { self->Write(std::move(a)); });
      });
      return;
    }
    StreamAnswer(answer);
    answer.stream = nullptr;  // here, in the apartment of what it holds
  }

  void Decorate(HttpResponse& res) {
    res.version(request_.version() == 10 ? 10 : 11);
    res.set("X-Content-Type-Options", "nosniff");
    if constexpr (kTls) res.set(http::field::strict_transport_security, "max-age=31536000");
    res.keep_alive(keep_alive_);
  }

  void Prepare(Answer answer) {
    response_ = std::move(answer.response);
    user_ = std::move(answer.user);
    outcome_ = std::move(answer.outcome);
    Decorate(response_);
    response_.prepare_payload();
    if (request_.method() == http::verb::head) response_.body().clear();  // its length stays
    LogRequest();
    serializer_.emplace(response_);
  }

  void Write(Answer answer) {
    Prepare(std::move(answer));
    WriteRest();
  }

  // On the I/O side: what the serializer has not written yet.
  void WriteRest() {
    Tcp().expires_after(server_.config.request_timeout);
    http::async_write(stream_, *serializer_,
                      [self = Self()](beast::error_code ec, std::size_t) { self->Answered(!ec); });
  }

  // On the worker, for a plain connection: the answer goes out from here as far as the socket
  // takes it without waiting (all of it, as a rule), which spares its way through the I/O
  // side; only what is left, and what follows, goes there. Nothing else touches the socket
  // meanwhile: the I/O side has no operation on it while a worker has its request.
  void WriteHere(Answer answer) {
    Prepare(std::move(answer));
    beast::error_code ec;
    Tcp().socket().non_blocking(true, ec);
    if (!ec) http::write(Tcp().socket(), *serializer_, ec);
    const bool written = !ec;
    const bool wait = ec == net::error::would_block || ec == net::error::try_again;
    net::post(stream_.get_executor(), [self = Self(), written, wait] {
      if (wait) return self->WriteRest();
      self->Answered(written);
    });
  }

  // On the worker: the head, the chunks as the handler writes them, the end; the I/O side
  // writes what is queued, one write at a time.
  void StreamAnswer(Answer& answer) {
    HttpResponse& res = answer.response;
    // An HTTP/1.0 client takes no chunks: its body ends where the connection does.
    const bool chunked = request_.version() != 10;
    if (!chunked) keep_alive_ = false;
    Decorate(res);
    std::string head = "HTTP/1.1 " + std::to_string(res.result_int()) + " " +
                       std::string(http::obsolete_reason(res.result())) + "\r\n";
    for (const auto& field : res.base())
      head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    if (chunked) head += "Transfer-Encoding: chunked\r\nTrailer: Parvolin-Error\r\n";
    head += "\r\n";
    status_ = res.result_int();
    user_ = answer.user;
    outcome_ = answer.outcome;

    struct Sink : ChunkSink {
      Session& session;
      bool chunked;
      std::string piece;
      bool ok = true;
      Sink(Session& s, bool c) : session(s), chunked(c) {}
      bool Write(std::string_view data) override {
        piece.append(data);
        if (piece.size() >= kChunkSize) Flush();
        return ok;
      }
      void Flush() {
        if (piece.empty() || !ok) return;
        ok = session.Queue(chunked ? Hex(piece.size()) + "\r\n" + piece + "\r\n" : piece, false);
        piece.clear();
      }
    } sink(*this, chunked);
    if (!Queue(std::move(head), false)) return;
    std::string error;
    try {
      error = answer.stream(sink);
    } catch (const std::exception& e) {
      error = std::string("the host failed while writing the answer: ") + e.what();
    }
    if (!sink.ok) return;
    sink.Flush();
    std::string end;
    if (chunked) {
      end = "0\r\n";
      if (!error.empty()) {
        for (char& c : error)
          if (c == '\r' || c == '\n') c = ' ';
        end += "Parvolin-Error: " + error + "\r\n";
      }
      end += "\r\n";
    }
    Queue(std::move(end), true, error.empty() ? std::string() : "stream: " + error);
  }

  // On the worker: hands `data` to the I/O side, waiting while too much is queued ahead of the
  // client. False once the stream has failed.
  bool Queue(std::string data, bool last, std::string outcome = {}) {
    std::unique_lock lock(stream_state_.mutex);
    bool room = stream_state_.taken.wait_for(lock, server_.config.request_timeout, [&] {
      return stream_state_.failed || stream_state_.pending.size() < kStreamAhead;
    });
    if (!room) stream_state_.failed = true;
    if (stream_state_.failed) {
      net::post(stream_.get_executor(), [self = Self()] { self->Close(); });
      return false;
    }
    stream_state_.pending += data;
    stream_state_.done = last;
    if (!outcome.empty()) outcome_ = std::move(outcome);
    if (!stream_state_.writing) {
      stream_state_.writing = true;
      net::post(stream_.get_executor(), [self = Self()] { self->Pump(); });
    }
    return true;
  }

  // On the I/O side: writes what is queued.
  void Pump() {
    bool last;
    {
      std::lock_guard lock(stream_state_.mutex);
      if (stream_state_.pending.empty()) {
        stream_state_.writing = false;
        return;
      }
      out_ = std::move(stream_state_.pending);
      stream_state_.pending.clear();
      last = stream_state_.done;
      stream_state_.taken.notify_all();
    }
    if (last) LogRequest();
    Tcp().expires_after(server_.config.request_timeout);
    net::async_write(stream_, net::buffer(out_),
                     [self = Self(), last](beast::error_code ec, std::size_t) {
                       if (ec) {
                         {
                           std::lock_guard lock(self->stream_state_.mutex);
                           self->stream_state_.failed = true;
                           self->stream_state_.writing = false;
                           self->stream_state_.taken.notify_all();
                           self->outcome_ = "cut off: " + ec.message();
                         }
                         return self->Answered(false);
                       }
                       if (!last) return self->Pump();
                       {
                         std::lock_guard lock(self->stream_state_.mutex);
                         self->stream_state_.writing = false;
                         self->stream_state_.done = false;
                       }
                       self->Answered(true);
                     });
  }

  // Once per request, before its answer's last write begins: whoever has the answer finds it
  // logged.
  void LogRequest() {
    if (logged_) return;
    logged_ = true;
    RequestRecord record;
    record.address = address_;
    record.method = std::string(request_.method_string());
    std::string_view target = request_.target();
    record.path = std::string(target.substr(0, target.find('?')));
    {
      // A worker that streams may still be ending its part.
      std::lock_guard lock(stream_state_.mutex);
      record.status = status_ ? status_ : response_.result_int();
      record.user = std::move(user_);
      record.outcome = std::move(outcome_);
      status_ = 0;
    }
    record.milliseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count() /
        1000.0;
    server_.log(record);
  }

  void Answered(bool written) {
    LogRequest();  // a stream cut off before its end
    logged_ = false;
    answering_ = false;
    start_ = {};
    serializer_.reset();
    response_ = {};
    if (!written) return Close();
    if (!keep_alive_ || stopping_) {
      BeginLinger(Tcp());
      return Linger(Tcp(), Self());
    }
    AwaitRequest();
  }

  void Close() {
    beast::error_code ignored;
    Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Tcp().close();
  }

  HttpServer::Impl& server_;
  Stream stream_;
  net::steady_timer delay_{stream_.get_executor()};
  const std::string address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpRequest request_;
  HttpResponse response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  StreamState stream_state_;
  std::string out_;
  Clock::time_point start_;
  int status_ = 0;
  std::string user_, outcome_;
  bool keep_alive_ = false;
  bool logged_ = false;
  bool answering_ = false;  // a request of this connection is with a worker or being answered
  bool stopping_ = false;
};

// A connection beyond the limit: one fixed answer, then closed.
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  Refusal(tcp::socket socket, std::atomic<int>& count) : tcp_(std::move(socket)), count_(count) {}
  ~Refusal() { --count_; }

  void Start() {
    static const std::string answer = [] {
      Answer a = Problem(503, "the host has as many connections open as it takes; try again");
      HttpResponse& res = a.response;
      res.set(http::field::retry_after, "1");
      res.set(http::field::cache_control, "no-store");
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(false);
      res.prepare_payload();
      std::ostringstream text;
      text << res;
      return text.str();
    }();
    tcp_.expires_after(kLinger);
    net::async_write(tcp_, net::buffer(answer),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->tcp_.close();
                       BeginLinger(self->tcp_);
                       Linger(self->tcp_, self);
                     });
  }

 private:
  beast::tcp_stream tcp_;
  std::atomic<int>& count_;
};

}  // namespace

template <class Stream>
void HttpServer::Impl::Open(Stream stream, std::string address) {
  auto session = std::make_shared<Session<Stream>>(*this, std::move(stream), std::move(address));
  {
    std::lock_guard lock(mutex);
    sessions.emplace(session.get(), session);
  }
  session->Start();
}

void HttpServer::Impl::Refuse(tcp::socket socket) {
  if (tls || refusals.fetch_add(1) >= kMaxRefusals) {
    if (!tls) --refusals;
    return;  // closed unanswered: a TLS client could not read a plain answer anyway
  }
  std::make_shared<Refusal>(std::move(socket), refusals)->Start();
}

void HttpServer::Impl::Accept() {
  acceptor.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin on the same failure.
      accept_pause.expires_after(std::chrono::milliseconds(50));
      accept_pause.async_wait([this](beast::error_code e) {
        if (!e && !stopping) Accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (OpenSessions() >= static_cast<std::size_t>(config.max_connections)) {
      Refuse(std::move(socket));
    } else {
      std::string address = socket.remote_endpoint(ignored).address().to_string();
      if (tls)
        Open(beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls), std::move(address));
      else
        Open(beast::tcp_stream(std::move(socket)), std::move(address));
    }
    Accept();
  });
}

HttpServer::HttpServer(HttpServerConfig config, Handler handler, WorkerFrame frame, Log log)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(handler), frame, std::move(log))) {}

HttpServer::~HttpServer() {
  impl_->io.stop();
}

int HttpServer::Bind() {
  return impl_->Bind();
}

void HttpServer::Run() {
  impl_->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < kIoThreads; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (std::thread& t : threads) t.join();
}

int HttpServer::RequestsBeingHandled() const {
  return impl_->handling.load();
}

bool HttpServer::Stop() {
  Impl& s = *impl_;
  s.stopping = true;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ignored;
    s.acceptor.close(ignored);
    s.accept_pause.cancel();
  });
  std::vector<std::shared_ptr<SessionBase>> open;
  {
    std::lock_guard lock(s.mutex);
    for (auto& [raw, weak] : s.sessions)
      if (std::shared_ptr<SessionBase> session = weak.lock()) open.push_back(std::move(session));
  }
  for (const std::shared_ptr<SessionBase>& session : open) session->Shutdown();
  open.clear();
  bool closed;
  {
    std::unique_lock lock(s.mutex);
    closed =
        s.all_closed.wait_for(lock, s.config.shutdown_grace, [&] { return s.sessions.empty(); });
  }
  net::post(s.io, [&s] { s.running.reset(); });
  return closed;
}

}  // namespace serve

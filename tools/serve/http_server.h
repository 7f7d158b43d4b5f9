// The host's HTTP/1.1 server: asynchronous I/O (Boost.Beast on Asio, TLS through OpenSSL) on a
// few I/O threads, and a pool of worker threads that run the handler, one request at a time
// each. The two sides never wait on each other: a connection is only a socket and a timer until
// a whole request has arrived, so idle, slow and silent connections hold no worker.
//
// Per connection:
//  1. Accepted while fewer than `max_connections` are open, else answered 503 at once and
//     closed (kept only long enough for the answer to be read, and only a few at a time).
//  2. A request (headers and body together) must arrive within `request_timeout` of its first
//     byte, or of the accept for a connection's first request; between requests a connection may
//     idle `keep_alive` (0: one request per connection). Past either, the connection is closed.
//  3. A body longer than `max_body` is answered 413 before it is read; a malformed request 400.
//  4. The whole request goes to the worker pool; the answer comes back to the I/O side and is
//     written in one write (headers and body together), within `request_timeout`. A streamed
//     answer is written as the handler produces it, in chunks; a handler that outruns the
//     client waits for it, at most `request_timeout` for each piece.
//  5. Stop: no more connections are accepted, idle ones are closed, requests in flight are
//     answered (closing their connection after), within the grace period.
//
// Every answer carries `X-Content-Type-Options: nosniff`, and on TLS
// `Strict-Transport-Security`. Every socket has TCP_NODELAY: an answer in one write needs no
// delay, and a delay would hold each answer until the peer's delayed acknowledgement.
//
// Thread safety: Bind, Run, Stop as for serve::Host; the handler runs on the worker threads, the
// log callback on the I/O threads.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace serve {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Where the body of a streamed answer goes, on the worker thread that produces it.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // Queues `data` for the client; false once the connection is gone or the client has not taken
  // what was queued before within the request timeout: the producer should stop.
  virtual bool Write(std::string_view data) = 0;
};

struct Answer {
  HttpResponse response;
  // When set, the body is this function's output, sent chunked as it writes; it runs on the
  // worker thread and is destroyed there (it may hold objects of that thread's apartment).
  // It returns the empty text when the body is whole, else what failed: the chunked body then
  // ends with that text in the trailer field "Parvolin-Error", never as a complete-looking end.
  std::function<std::string(ChunkSink&)> stream;
  // Held back this long before it is written, on the I/O side: no worker waits for it.
  std::chrono::milliseconds delay{0};
  // For the access log.
  std::string user;
  std::string outcome;
};

// What the server tells its log of each request.
struct RequestRecord {
  std::string address;
  std::string method;
  std::string path;  // without the query
  int status = 0;
  std::string user, outcome;
  double milliseconds = 0;
};

struct HttpServerConfig {
  std::string address;
  int port = 0;
  std::string cert_file, key_file;  // TLS when set
  int workers = 8;
  int max_connections = 1024;
  std::size_t max_body = 1 << 20;
  std::chrono::milliseconds request_timeout{10'000};
  std::chrono::seconds keep_alive{5};
  std::chrono::milliseconds shutdown_grace{10'000};
};

// `{"message": message}` with that status, as every refusal of the host is written.
Answer Problem(int status, std::string_view message);

class HttpServer {
 public:
  using Handler = std::function<Answer(const HttpRequest&, const std::string& address)>;
  // Runs on each worker thread, for its whole life: calls `work` inside whatever the thread needs
  // (an apartment).
  using WorkerFrame = std::function<void(const std::function<void()>& work)>;
  using Log = std::function<void(const RequestRecord&)>;

  // Throws std::runtime_error when the TLS files do not load.
  HttpServer(HttpServerConfig config, Handler handler, WorkerFrame frame, Log log);
  ~HttpServer();

  // Binds and listens; returns the port. Throws std::runtime_error when it cannot.
  int Bind();
  // Serves until Stop.
  void Run();
  // Stops accepting and closes the connections as the header comment says; false when some were
  // still open after the grace period (a call that does not end, say).
  bool Stop();
  // How many requests a worker is running the handler of now.
  int RequestsBeingHandled() const;

  struct Impl;  // the server's own, in http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace serve

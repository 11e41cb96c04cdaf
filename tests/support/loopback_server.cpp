/*
 * Runs an Asio io_context on a background thread and plays each accepted connection as its own
 * coroutine. A session reads one request, records it, wakes whoever waits for hits, looks up the
 * handler by path and sends the reply with the faults it asks for. Test threads share the handler
 * map and the request list with that thread under one mutex, while the stall state belongs to the
 * io thread and is reached by posting to it. The public class only forwards to Impl.
 */
#include "support/loopback_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "support/time_scale.hpp"

namespace testing_support {

// Returns a copy of the value; nullopt means the header is absent, which differs from a header
// sent with an empty value.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

class LoopbackServer::Impl {
 public:
  using Handler = LoopbackServer::Handler;

  Impl() { start(); }
  // The TLS context is filled before start(), because the io thread may take a connection as soon
  // as it runs.
  explicit Impl(const PemPair& certificate)
      : tls_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)) {
    tls_->use_certificate_chain(boost::asio::buffer(certificate.cert_pem));
    tls_->use_private_key(boost::asio::buffer(certificate.key_pem), boost::asio::ssl::context::pem);
    start();
  }
  // stop() abandons waiting coroutines, so a stalled or endless reply cannot hold up the join. The
  // join comes before the members go, since the thread uses them.
  ~Impl() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string origin() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  // A fixed reply becomes a handler that returns a fresh copy for each request.
  void on(const std::string& path, Reply reply) {
    on(path, Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
  }
  void on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t hits() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Counts requests since the server started, so ones that arrived before the call satisfy it at
  // once. Returns false if fewer than n came within the scaled timeout.
  bool wait_for_hits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, scaled(timeout), [&] { return requests_.size() >= n; });
  }

  // Posted, because released_ and stalls_ are touched without a lock. Cancelling only queues the
  // waiting coroutines, so none erases itself from the list during this loop.
  void release() {
    boost::asio::post(io_, [this] {
      released_ = true;
      for (auto* timer : stalls_) timer->cancel();
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  void start() {
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    // Listening starts before the constructor returns, so a client can connect at once. Port 0
    // lets the system choose, hence the port is read back after the bind.
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Spawned before run(), which would return immediately if it found no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      // Detached, so a stalled or slow session does not keep later connections from being
      // accepted.
      boost::asio::co_spawn(io_, session(std::move(socket)), boost::asio::detached);
    }
  }

  awaitable<void> session(tcp::socket socket) {
    // Reads and writes awaited with plain use_awaitable throw on error; this is also how an
    // endless body stops once its client leaves.
    try {
      if (tls_) {
        boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
        co_await stream.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
        co_await serve(stream, stream.next_layer());
      } else {
        co_await serve(socket, socket);
      }
    } catch (const std::exception&) {
      // The client left or the handshake failed: nothing to answer.
    }
  }

  // The handler is copied under the lock and called outside it, so it may call on() or requests()
  // without deadlock. It runs on the io thread: one that blocks holds up every connection.
  Reply reply_for(const RecordedRequest& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(request.path);
      if (it != handlers_.end()) handler = it->second;
    }
    return handler ? handler(request) : Reply::with_status(404);
  }

  // The long timer serves as an event that release() cancels. The error code is redirected so that
  // the cancel resumes the session instead of throwing, and a list iterator stays valid while
  // other stalls come and go.
  awaitable<void> stall() {
    if (released_) co_return;
    boost::asio::steady_timer timer(io_, std::chrono::hours(24));
    auto it = stalls_.insert(stalls_.end(), &timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    stalls_.erase(it);
  }

  awaitable<void> pause(std::chrono::milliseconds d) {
    boost::asio::steady_timer timer(io_, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

  template <class Stream>
  awaitable<void> write(Stream& stream, std::string_view bytes) {
    co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::use_awaitable);
  }

  template <class Stream>
  awaitable<void> serve(Stream& stream, tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raises the parser's limit to 64 MiB; a larger body fails the read, and the request is then
    // neither recorded nor answered.
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read(stream, buffer, parser, boost::asio::use_awaitable);
    const auto& message = parser.get();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // "/a?x=1" gives "/a"; without a "?" find returns npos and the whole target is kept.
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    {
      // Recorded before the reply is chosen, so requests that end in a reset or a stall count as
      // hits too.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();

    Reply reply = reply_for(request);
    if (reply.delay.count() > 0) co_await pause(reply.delay);
    if (reply.reset) {
      // Linger with a zero timeout makes close() send an RST rather than an orderly end.
      socket.set_option(tcp::socket::linger(true, 0));
      socket.close();
      co_return;
    }
    if (reply.stall == Reply::Stall::BeforeResponse) co_await stall();
    if (reply.raw) {
      co_await write(stream, *reply.raw);
      socket.close();
      co_return;
    }
    // An endless body has no length to announce, so it must be chunked.
    bool chunked = reply.chunked || reply.endless;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // A 3-byte body with content_length 10 announces 10 and sends 3, so the client sees the body
      // cut short.
      head += "Content-Length: " + std::to_string(reply.content_length.value_or(reply.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    co_await write(stream, head);
    if (reply.stall == Reply::Stall::AfterHeaders) co_await stall();

    // Sends one chunk, or bare bytes when not chunked: "hello" goes out as "5", CRLF, "hello",
    // CRLF. Empty input is skipped because a zero-size chunk would end the body.
    auto send_body = [&](std::string_view bytes) -> awaitable<void> {
      if (bytes.empty()) co_return;
      if (chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
        co_await write(stream, size);
      }
      if (reply.drip.count() > 0) {
        // Only the payload drips, not the chunk framing; 3 bytes at 50 ms take about 150 ms, as
        // the pause follows the last byte too.
        for (char c : bytes) {
          co_await write(stream, std::string_view(&c, 1));
          co_await pause(reply.drip);
        }
      } else {
        co_await write(stream, bytes);
      }
      if (chunked) co_await write(stream, "\r\n");
    };
    co_await send_body(reply.body);
    if (reply.endless) {
      const std::string chunk(16 * 1024, 'x');
      for (;;) co_await send_body(chunk);
    }
    if (chunked) co_await write(stream, "0\r\n\r\n");
    boost::system::error_code ec;
    // Ends only the sending side, then discards input until the client closes. Closing with unread
    // input could reset the connection and lose the end of the reply.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Let the client read to the end before the socket goes.
    char sink[256];
    for (;;) {
      co_await socket.async_read_some(boost::asio::buffer(sink),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
  }

  // Declared first so that it outlives the acceptor built on it.
  boost::asio::io_context io_;
  // Null means plain HTTP; origin() and session() both decide by it.
  std::unique_ptr<boost::asio::ssl::context> tls_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  bool released_ = false;                         // io thread only
  std::list<boost::asio::steady_timer*> stalls_;  // io thread only
  // Guards handlers_ and requests_.
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {}
LoopbackServer::LoopbackServer(const PemPair& certificate) : impl_(std::make_unique<Impl>(certificate)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
LoopbackServer::~LoopbackServer() = default;

unsigned short LoopbackServer::port() const { return impl_->port(); }
std::string LoopbackServer::origin() const { return impl_->origin(); }
void LoopbackServer::on(const std::string& path, Reply reply) { impl_->on(path, std::move(reply)); }
void LoopbackServer::on(const std::string& path, Handler handler) { impl_->on(path, std::move(handler)); }
std::vector<RecordedRequest> LoopbackServer::requests() const { return impl_->requests(); }
std::size_t LoopbackServer::hits() const { return impl_->hits(); }
bool LoopbackServer::wait_for_hits(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_hits(n, timeout);
}
void LoopbackServer::release() { impl_->release(); }

}  // namespace testing_support

/*
 * Runs WebSocket clients on one private I/O thread and hands their frames to another thread
 * through a bounded queue. Opening a URL splits it into a target, builds a connection on its own
 * strand, and runs a coroutine through resolve, connect, optional TLS and handshake before the
 * first read. From then on each finished read queues an event and starts the next read while there
 * is room. Sends, closes and aborts are posted to the strand, where the stream is used without a
 * lock; a mutex guards the queue and its pause flag. The runtime must outlive its connections,
 * because they run on its thread.
 */
#include "presence/adapters/websocket.hpp"

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <future>
#include <mutex>

#include "base/thread.hpp"
#include "base/url.hpp"
#include "presence/adapters/any_stream.hpp"

namespace presence::adapters {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Done = base::Result<void, AdapterError>;

struct Target {
  bool tls = false;
  std::string host;  // as resolved and verified: no brackets
  bool host_is_name = false;
  std::string port;
  std::string host_header;
  std::string path;  // path and query
};

std::optional<Target> target_of(std::string_view text) {
  auto url = base::url::parse(text);
  if (!url || (url->scheme != "ws" && url->scheme != "wss")) return std::nullopt;
  Target t;
  t.tls = url->scheme == "wss";
  t.host = url->host;
  // Resolver and certificate check take the bare address, so the brackets go here; host_header
  // below keeps them, as HTTP requires.
  if (url->host_kind == base::url::HostKind::Ipv6) t.host = t.host.substr(1, t.host.size() - 2);
  t.host_is_name = url->host_kind == base::url::HostKind::Domain;
  t.port = std::to_string(url->port.value_or(t.tls ? 443 : 80));
  // The port is included if the URL named one; a default filled in above stays out of the header.
  t.host_header = url->host + (url->port ? ":" + t.port : "");
  t.path = url->path + (url->query ? "?" + *url->query : "");
  return t;
}

// One type for ws and wss: the stream below the websocket hides which.
class Connection final : public WebSocketConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Strand strand, std::thread::id io_thread, AnyStream stream)
      : strand_(strand), io_thread_(io_thread), ws_(std::move(stream)), resolver_(strand) {}

  // On the strand: resolve, connect, TLS, handshake, then the first read.
  void open(Target target, HeaderList headers, std::shared_ptr<AsyncState<SocketOpen>> state) {
    // The coroutine and its completion handler both hold self, so the connection lives until
    // opening has finished, even if the caller lets go of it.
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, run_open(self, std::move(target), std::move(headers)),
                   [self, state](std::exception_ptr failure, std::optional<AdapterError> error) {
                     // An exception that escapes the coroutine becomes an ordinary error, so the
                     // waiting operation is completed on this path too.
                     if (failure) error = AdapterError{"socket opening failed"};
                     if (error) {
                       state->complete(base::err(std::move(*error)));
                       return;
                     }
                     // Reading starts before the handle is handed over; frames that arrive in
                     // between wait in queue_.
                     self->read_next();
                     state->complete(SocketHandle(self));
                   });
  }

  std::optional<SocketEvent> next_event(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex_);
    // A timeout gives nullopt. After a Closed or Dropped has been taken nothing more is queued, so
    // a further call waits its full time and also gives nullopt.
    if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
    SocketEvent event = std::move(queue_.front());
    queue_.pop_front();
    // The reader stopped at a full queue and nothing else restarts it. Clearing the flag under the
    // lock posts a single read_next for each pause; two reads at once are not allowed on the
    // stream. It is posted because ws_ belongs to the strand.
    if (paused_) {
      paused_ = false;
      asio::post(strand_, [self = this->shared_from_this()] { self->read_next(); });
    }
    return event;
  }

  bool has_event() override {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

  AsyncOperation<Done> send_text(std::string text) override {
    auto self = this->shared_from_this();
    // async_write keeps a view of the bytes, not a copy, so the completion handler shares
    // ownership of the payload until the write ends.
    auto payload = std::make_shared<std::string>(std::move(text));
    return AsyncOperation<Done>(
        [self, payload](std::shared_ptr<AsyncState<Done>> state) {
          asio::post(self->strand_, [self, payload, state] {
            self->ws_.text(true);
            self->ws_.async_write(asio::buffer(*payload), [payload, state](beast::error_code ec, std::size_t) {
              state->complete(ec ? Done(base::err(AdapterError{ec.message()})) : Done());
            });
          });
        },
        [self] { asio::post(self->strand_, [self] { self->abort_now(); }); });
  }

  // async_close sends the close frame and waits for the peer's, within the two seconds set at the
  // end of run_open. As in send_text, the second function closes the whole connection, which ends
  // its other pending operations as well.
  AsyncOperation<Done> close() override {
    auto self = this->shared_from_this();
    return AsyncOperation<Done>(
        [self](std::shared_ptr<AsyncState<Done>> state) {
          asio::post(self->strand_, [self, state] {
            self->ws_.async_close(websocket::close_code::normal, [state](beast::error_code ec) {
              state->complete(ec ? Done(base::err(AdapterError{ec.message()})) : Done());
            });
          });
        },
        [self] { asio::post(self->strand_, [self] { self->abort_now(); }); });
  }

  void abort() override {
    // Waiting on the I/O thread would block the one thread able to run the posted handler, so
    // there the work is done directly.
    if (std::this_thread::get_id() == io_thread_) {
      abort_now();
      return;
    }
    // Shared with the handler because the wait below is bounded: if it gives up after five
    // seconds, the handler can still set the promise after this call has returned.
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    asio::post(strand_, [self = this->shared_from_this(), ran] {
      self->abort_now();
      ran->set_value();
    });
    // The I/O thread only stops with the runtime, which outlives every socket.
    future.wait_for(std::chrono::seconds(5));
  }

  Strand strand() const { return strand_; }

  // On the strand: every pending operation ends with an error.
  void abort_now() {
    beast::error_code ignored;
    // Cancelling covers an open that is still resolving, when there is no connected socket yet.
    // Closing the socket ends the rest; an outstanding read then reaches on_read with an error and
    // queues Dropped.
    resolver_.cancel();
    ws_.next_layer().tcp().socket().close(ignored);
  }

 private:
  // Static, with its arguments taken by value: they are kept in the coroutine frame across
  // suspensions, where references to the caller's locals would dangle.
  static asio::awaitable<std::optional<AdapterError>> run_open(std::shared_ptr<Connection> self, Target target,
                                                               HeaderList headers) {
    beast::error_code ec;
    // Makes each awaited step store its error in ec instead of throwing. The next step overwrites
    // ec, so it has to be checked after each one.
    auto on_error = asio::redirect_error(asio::use_awaitable, ec);
    auto results = co_await self->resolver_.async_resolve(target.host, target.port, on_error);
    if (ec) co_return AdapterError{"resolve: " + ec.message()};
    co_await self->ws_.next_layer().tcp().async_connect(results, on_error);
    if (ec) co_return AdapterError{"connect: " + ec.message()};
    if (auto* tls = self->ws_.next_layer().tls_stream()) {
      // Server name indication carries DNS names and not IP literals, so it is skipped for an
      // address. The certificate is still checked against the address below.
      if (target.host_is_name && !SSL_set_tlsext_host_name(tls->native_handle(), target.host.c_str())) {
        co_return AdapterError{"server name"};
      }
      tls->set_verify_mode(asio::ssl::verify_peer);
      tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
      co_await self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client, on_error);
      if (ec) co_return AdapterError{"tls: " + ec.message()};
    }
    // A message above the limit of 65536 bytes makes the read fail, which on_read reports as
    // Dropped.
    self->ws_.read_message_max(kMaxSocketMessage);
    // Runs while the handshake request is built, with its own copy of the headers. insert adds a
    // field beside an existing one of the same name; it does not replace it.
    self->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    co_await self->ws_.async_handshake(target.host_header, target.path, on_error);
    if (ec) co_return AdapterError{"handshake: " + ec.message()};
    // Bounds the closing handshake (ours or the peer's) if the peer goes silent.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(2), websocket::stream_base::none(), false};
    // Set after the opening handshake, so the two seconds do not apply to that. With no idle
    // timeout, a quiet connection stays open.
    self->ws_.set_option(timeouts);
    co_return std::nullopt;
  }

  // On the strand. One read is outstanding until the queue is full or the stream ends.
  void read_next() {
    ws_.async_read(buffer_,
                   [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      SocketEvent event{SocketEvent::Dropped{}};
      // Only a completed close by frame counts as Closed; all other read errors, including our own
      // abort, are reported as Dropped.
      if (ec == websocket::error::closed) {
        const auto& reason = ws_.reason();
        auto code = static_cast<std::uint16_t>(reason.code);
        // A close frame without a status code.
        if (code == 0) code = 1005;
        event.value = SocketEvent::Closed{code, std::string(reason.reason.data(), reason.reason.size())};
      }
      push(std::move(event), false);
      return;
    }
    bool text = ws_.got_text();
    std::string payload = beast::buffers_to_string(buffer_.data());
    // The buffer is reused, and a read appends to it; without this the next payload would begin
    // with this one.
    buffer_.consume(buffer_.size());
    // Binary messages are skipped without being queued, so they take no room and the reader goes
    // straight on.
    if (!text) {
      read_next();
      return;
    }
    if (push(SocketEvent{SocketEvent::Text{std::move(payload)}}, true)) read_next();
  }

  // Answers whether to read on.
  bool push(SocketEvent event, bool more) {
    bool go_on = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(event));
      go_on = more && queue_.size() < kSocketQueueFrames;
      if (more && !go_on) paused_ = true;
    }
    cv_.notify_all();
    return go_on;
  }

  Strand strand_;
  std::thread::id io_thread_;
  websocket::stream<AnyStream> ws_;
  tcp::resolver resolver_;
  beast::flat_buffer buffer_;
  // Guards queue_ and paused_, which the strand and the caller of next_event share. ws_, resolver_
  // and buffer_ are used on the strand instead.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SocketEvent> queue_;
  bool paused_ = false;
};

}  // namespace

struct WebSocketRuntime::Impl {
  asio::io_context io{1};
  asio::ssl::context tls{asio::ssl::context::tls_client};
  // Keeps io.run() from returning while no connection has work pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
};

WebSocketRuntime::WebSocketRuntime(const base::http::Trust& trust) : impl_(std::make_unique<Impl>()) {
  impl_->tls.set_verify_mode(asio::ssl::verify_peer);
  // A supplied CA replaces the system's default trust paths; the two are not combined.
  if (trust.ca_pem) {
    impl_->tls.add_certificate_authority(asio::buffer(*trust.ca_pem));
  } else {
    impl_->tls.set_default_verify_paths();
  }
  // Started last, once the TLS context is set up. It captures the Impl pointer, which stays valid
  // until the destructor has joined the thread.
  impl_->thread = base::spawn_named("pelorine-presence-io", [impl = impl_.get()] { impl->io.run(); });
}

WebSocketRuntime::~WebSocketRuntime() {
  impl_->work.reset();
  // Makes run() return without waiting for pending operations; the join must come before Impl and
  // its io_context are destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

AsyncOperation<SocketOpen> WebSocketRuntime::open(std::string url, HeaderList headers) {
  auto target = target_of(url);
  if (!target) {
    return AsyncOperation<SocketOpen>(
        [](std::shared_ptr<AsyncState<SocketOpen>> state) {
          state->complete(base::err(AdapterError{"not a ws or wss URL"}));
        },
        [] {});
  }
  auto strand = asio::make_strand(impl_->io);
  auto io_thread = impl_->thread.get_id();
  // The TCP stream is built on the connection's strand, so its completions run there in turn with
  // the posted work. Nothing connects until the operation's first function runs.
  auto connection = std::make_shared<Connection>(strand, io_thread,
                                                 target->tls ? AnyStream::tls(beast::tcp_stream(strand), impl_->tls)
                                                             : AnyStream::plain(beast::tcp_stream(strand)));
  return AsyncOperation<SocketOpen>(
      [connection, target = *target, headers = std::move(headers)](std::shared_ptr<AsyncState<SocketOpen>> state) {
        asio::dispatch(connection->strand(),
                       [connection, target, headers, state] { connection->open(target, headers, state); });
      },
      [connection] { asio::post(connection->strand(), [connection] { connection->abort_now(); }); });
}

}  // namespace presence::adapters

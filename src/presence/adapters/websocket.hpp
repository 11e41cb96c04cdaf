#pragma once
// The pool WebSocket: Boost.Beast over Asio (and OpenSSL for wss) on a
// private io_context with one thread of its own. Every call here is made on
// the presence worker; the connection's own work runs on its strand.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/http/client.hpp"
#include "base/result.hpp"
#include "presence/adapters/async_operation.hpp"
#include "presence/adapters/http.hpp"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace presence::adapters {

// Longest message read; a longer one drops the socket.
inline constexpr std::size_t kMaxSocketMessage = 64 * 1024;
// Frames read ahead of the worker; a full queue stops reading, so a flooding
// server meets TCP back-pressure.
inline constexpr std::size_t kSocketQueueFrames = 64;

// What a connection yields, before the transport adds its epoch.
struct SocketEvent {
  struct Text {
    std::string text;
  };
  struct Closed {
    std::uint16_t code = 0;
    std::string reason;
  };
  struct Dropped {};
  std::variant<Text, Closed, Dropped> value;
};

class WebSocketRuntime;

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next event, waiting at most `wait`. A Closed or Dropped is the last.
  virtual std::optional<SocketEvent> next_event(std::chrono::milliseconds wait) = 0;
  // Whether an event is queued (next_event would not wait).
  virtual bool has_event() = 0;
  // One text frame.
  virtual AsyncOperation<base::Result<void, AdapterError>> send_text(std::string text) = 0;
  // A close frame (normal closure); the peer's answer is not awaited beyond the operation.
  virtual AsyncOperation<base::Result<void, AdapterError>> close() = 0;
  // Closes the TCP connection (no close frame) and returns once that ran on the strand.
  virtual void abort() = 0;
};

// Owns an open connection; dropping it aborts the connection.
class SocketHandle {
 public:
  SocketHandle() = default;
  explicit SocketHandle(std::shared_ptr<WebSocketConnection> connection) : c_(std::move(connection)) {}
  SocketHandle(SocketHandle&& other) noexcept : c_(std::move(other.c_)) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      reset();
      c_ = std::move(other.c_);
    }
    return *this;
  }
  ~SocketHandle() { reset(); }
  void reset() {
    if (c_) c_->abort();
    c_.reset();
  }
  explicit operator bool() const { return c_ != nullptr; }
  WebSocketConnection* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<WebSocketConnection> c_;
};

using SocketOpen = base::Result<SocketHandle, AdapterError>;

class WebSocketRuntime {
 public:
  // Throws when the io_context, the TLS context or the thread cannot be made.
  explicit WebSocketRuntime(const base::http::Trust& trust);
  ~WebSocketRuntime();
  WebSocketRuntime(const WebSocketRuntime&) = delete;
  WebSocketRuntime& operator=(const WebSocketRuntime&) = delete;

  // Opens ws:// or wss:// with these headers (already checked by the caller),
  // trying the resolved addresses in turn; wss verifies the chain and the
  // host name and sends the host as SNI. Reading starts once it is open.
  AsyncOperation<SocketOpen> open(std::string url, HeaderList headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace presence::adapters

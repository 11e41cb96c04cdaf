#pragma once
// The application's DriverTransport: HTTPS through the shared HTTP client,
// driven on the presence worker, and the pool WebSocket on a private I/O
// thread. Every call is made on the presence worker.
#include <chrono>
#include <memory>
#include <optional>

#include "base/http/client.hpp"
#include "presence/adapters/transport.hpp"
#include "presence/adapters/websocket.hpp"

namespace presence::adapters {

struct TransportOptions {
  // TLS trust for both stacks: the system's roots, or a test CA.
  base::http::Trust trust = base::http::Trust::system();
  // Upper bound on activation, token, join and a socket opening, whatever
  // deadline the driver set (none included): a silent server must not hold
  // the worker.
  std::chrono::milliseconds bound{30'000};
  // How long the leave message and the closing handshake may take once
  // shutdown begins, and any close toward a peer that does not answer.
  std::chrono::milliseconds shutdown_bound{100};
};

class RuntimeTransport final : public DriverTransport {
 public:
  explicit RuntimeTransport(TransportOptions options = {});
  ~RuntimeTransport() override;

  void start_session(OperationToken token) override;
  void set_operation_deadline(std::optional<Instant> deadline) override;
  base::Result<std::string, credential::ActivationFailure> activate(
      std::string_view origin, const credential::CredentialCommand& command) override;
  base::Result<TokenReply, token::TokenFailure> token(std::string_view origin,
                                                      const token::TokenCommand& command) override;
  base::Result<session::JoinResponse, JoinFailure> join(std::string_view origin, const SecretText& authorization,
                                                        const session::JoinRequest& request) override;
  base::Result<void, SocketOpenError> open_socket(std::string_view url, const SocketHeaders& headers,
                                                  std::uint64_t epoch) override;
  void close_socket() override;
  std::optional<DriverSocketEvent> next_socket_event() override;
  bool has_socket_event() const override { return socket_ && socket_->has_event(); }
  std::optional<std::uint64_t> socket_epoch() const override {
    return socket_ ? std::optional<std::uint64_t>(epoch_) : std::nullopt;
  }
  base::Result<void, SendFailure> send_text(std::string_view text) override;
  base::Result<transfer::RecoverResponse, RecoverFailure> recover_transfer(
      std::string_view origin, const RecoveryCredential& credential, const transfer::RecoverRequest& request) override;
  void begin_shutdown() override;

  // Whether a socket is in the slot (for tests).
  bool has_socket() const { return static_cast<bool>(socket_); }

 private:
  using Exchange = base::Result<HttpResponse, AdapterError>;
  std::optional<Instant> effective_deadline() const;
  std::optional<Instant> bounded(std::optional<Instant> deadline) const;
  // nullopt: cancelled, past the deadline, or an AdapterError.
  std::optional<HttpResponse> post(const base::http::Client& client, std::string_view origin, std::string_view path,
                                   HeaderList headers, const base::Json& body, std::optional<Instant> deadline);
  const base::http::Client& default_client(std::string_view origin) const;

  TransportOptions options_;
  std::unique_ptr<base::http::Client> default_https_;     // redirects to https only
  std::unique_ptr<base::http::Client> default_loopback_;  // a loopback origin may redirect to loopback http
  std::unique_ptr<base::http::Client> transfer_;          // no redirects
  std::unique_ptr<WebSocketRuntime> runtime_;
  OperationToken token_;
  std::optional<Instant> operation_deadline_;
  std::optional<Instant> shutdown_deadline_;
  SocketHandle socket_;
  std::uint64_t epoch_ = 0;
};

}  // namespace presence::adapters

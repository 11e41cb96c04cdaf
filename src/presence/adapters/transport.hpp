#pragma once
// Every network operation of presence, as the driver sees it. Each call blocks
// the presence worker until the exchange is over, its session's token is
// cancelled, or its deadline passes; every failure is a returned value and
// nothing is retried here. RuntimeTransport is the application's
// implementation; the driver's tests script a fake of this interface.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/presence/credential/secret_text.hpp"
#include "base/result.hpp"
#include "base/timer/clock.hpp"
#include "presence/credential/credential.hpp"
#include "presence/operation.hpp"
#include "presence/session/session.hpp"
#include "presence/token/token.hpp"
#include "presence/transfer/transfer.hpp"

namespace presence::adapters {

using credential::SecretText;
using operation::Instant;
using operation::OperationToken;

// What next_socket_event yields; every event carries the epoch of its socket.
struct DriverSocketEvent {
  struct Text {
    std::uint64_t epoch = 0;
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Closed {
    std::uint64_t epoch = 0;
    std::uint16_t code = 0;  // 1005 when the close frame carried none
    std::string reason;
    bool operator==(const Closed&) const = default;
  };
  // The stream ended or a read failed without a close frame.
  struct Dropped {
    std::uint64_t epoch = 0;
    bool operator==(const Dropped&) const = default;
  };
  std::variant<Text, Closed, Dropped> value;
  bool operator==(const DriverSocketEvent&) const = default;
};

enum class SocketOpenError : std::uint8_t { Failed = 0, Cancelled = 1, DeadlineExceeded = 2 };

// Logged as "network_unavailable", "rate_limited", "unauthorized", "unsupported_protocol".
enum class JoinFailure : std::uint8_t { Unavailable = 0, RateLimited = 1, Unauthorized = 2, UnsupportedProtocol = 3 };

struct RecoverFailure {
  struct GrantExpired {
    bool operator==(const GrantExpired&) const = default;
  };
  struct CredentialRequired {
    bool operator==(const CredentialRequired&) const = default;
  };
  struct Rejected {
    bool operator==(const Rejected&) const = default;
  };
  struct RetryAfter {
    timer::Duration delay;
    bool operator==(const RetryAfter&) const = default;
  };
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<GrantExpired, CredentialRequired, Rejected, RetryAfter, Unavailable> value;
  bool operator==(const RecoverFailure&) const = default;
};

// The credential of a recovery request: the offer's grant (X-Transfer-Grant)
// or a presence token (Authorization "Bearer ...").
struct RecoveryCredential {
  struct Grant {
    SecretText grant;
    bool operator==(const Grant&) const = default;
  };
  struct Token {
    SecretText token;
    bool operator==(const Token&) const = default;
  };
  std::variant<Grant, Token> value;
  bool operator==(const RecoveryCredential&) const = default;
};

// A successful token exchange: the challenge of a RequestChallenge, or the
// presence token of a RequestToken.
struct TokenReply {
  struct Challenge {
    std::string challenge;
    bool operator==(const Challenge&) const = default;
  };
  struct PresenceToken {
    SecretText token;
    bool operator==(const PresenceToken&) const = default;
  };
  std::variant<Challenge, PresenceToken> value;
  bool operator==(const TokenReply&) const = default;
};

// A failed socket write (no socket, the write failed, cancelled or past its
// deadline); the socket stays in place either way.
struct SendFailure {
  bool operator==(const SendFailure&) const = default;
};

using SocketHeaders = std::map<std::string, SecretText>;

class DriverTransport {
 public:
  virtual ~DriverTransport() = default;

  // A session starts: its token becomes the transport's, both deadlines are cleared.
  virtual void start_session(OperationToken token) = 0;
  // Set and cleared by the driver around its calls (only while a transfer runs).
  virtual void set_operation_deadline(std::optional<Instant> deadline) = 0;

  virtual base::Result<std::string, credential::ActivationFailure> activate(
      std::string_view origin, const credential::CredentialCommand& command) = 0;
  virtual base::Result<TokenReply, token::TokenFailure> token(std::string_view origin,
                                                              const token::TokenCommand& command) = 0;
  virtual base::Result<session::JoinResponse, JoinFailure> join(std::string_view origin,
                                                                const SecretText& authorization,
                                                                const session::JoinRequest& request) = 0;
  // Replaces any open socket (without a closing handshake) once the new one is open.
  virtual base::Result<void, SocketOpenError> open_socket(std::string_view url, const SocketHeaders& headers,
                                                          std::uint64_t epoch) = 0;
  // Sends a close frame within the shutdown deadline (else 100 ms) and drops the socket.
  virtual void close_socket() = 0;
  // At most one event of the open socket, waiting at most 1 ms.
  virtual std::optional<DriverSocketEvent> next_socket_event() = 0;
  // Whether next_socket_event has an event of the open socket at hand.
  virtual bool has_socket_event() const = 0;
  // The epoch of the socket in the slot; nothing when none is open.
  virtual std::optional<std::uint64_t> socket_epoch() const = 0;
  // One text frame on the open socket.
  virtual base::Result<void, SendFailure> send_text(std::string_view text) = 0;
  virtual base::Result<transfer::RecoverResponse, RecoverFailure> recover_transfer(
      std::string_view origin, const RecoveryCredential& credential, const transfer::RecoverRequest& request) = 0;
  // A fresh token replaces the session's, the operation deadline is cleared
  // and the shutdown deadline becomes now + the shutdown bound (100 ms unless
  // the options say otherwise): the leave message and the close still go out,
  // briefly, after the session was cancelled.
  virtual void begin_shutdown() = 0;
};

}  // namespace presence::adapters

#pragma once
// Presence tokens: ask for a challenge under the credential id, sign a proof
// that embeds the id and the challenge with the device key, and trade both
// for a token. The machine does no I/O; failures set a back-off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/presence/credential/secret_text.hpp"
#include "base/timer/clock.hpp"
#include "presence/credential/credential.hpp"

namespace presence::token {

using credential::Instant;
using timer::Duration;

// First line of every device proof; the service verifies over the same text.
inline constexpr std::string_view kProofLabel = "pelorine-presence-device-proof-v1";
static_assert(kProofLabel.size() == 33);

// Failure kinds, in the order of the log's reasons.
enum class TokenFailure : std::uint8_t {
  ChallengeExpired = 0,
  ChallengeInvalid = 1,
  ChallengeUsed = 2,
  CredentialExpired = 3,
  CredentialInvalid = 4,
  RateLimited = 5,
  RevocationPropagationFailed = 6,
  SignatureInvalid = 7,
  NetworkUnavailable = 8,
};

// The kind of an error reply body (its "/error/code"); anything unreadable
// or unknown is NetworkUnavailable.
TokenFailure token_failure_from_reply(std::string_view body);

struct BackoffPolicy {
  double jitter_fraction = 0.2;
  Duration base = Duration::from_secs(1);
  Duration maximum = Duration::from_secs(60);

  Duration delay(std::uint32_t attempt, std::optional<Duration> retry_after, double jitter) const;
};

struct TokenCommand {
  struct RequestChallenge {
    std::string credential_id;
    bool operator==(const RequestChallenge&) const = default;
  };
  struct RequestToken {
    std::string credential_id;
    std::string challenge;
    std::string signature;  // base64 of 64 bytes: 88 characters
    bool operator==(const RequestToken&) const = default;
  };
  std::variant<RequestChallenge, RequestToken> value;
  // Members sorted by name, all strings.
  base::Json body() const;
  bool operator==(const TokenCommand&) const = default;
};

enum class TokenState : std::uint8_t {
  Idle = 0,
  ChallengeRequested = 1,
  TokenRequested = 2,
  Issued = 3,
  RetryTransient = 4,
  Stopped = 5,
  RetryRejected = 6,
};

// The proof text the key signs.
std::string proof_text(std::string_view credential_id, std::string_view challenge);

class TokenMachine {
 public:
  TokenMachine(std::string credential_id, credential::SigningKey key, BackoffPolicy policy = {});

  // Starts the flow from Idle, Issued or a due retry state.
  std::optional<TokenCommand> begin(Instant now);
  std::optional<TokenCommand> challenge_succeeded(std::string_view challenge);
  void token_succeeded(credential::SecretText token);
  void fail(TokenFailure kind, Instant now, std::optional<Duration> retry_after, double jitter);
  std::optional<TokenCommand> retry(Instant now);
  // Back to Idle (a finished pool transfer).
  void reset_to_idle();
  // The issued token, taken out.
  std::optional<credential::SecretText> take_token() { return std::exchange(token_, std::nullopt); }

  TokenState state() const { return state_; }
  std::optional<TokenFailure> failure() const { return failure_; }
  std::optional<Instant> until() const { return until_; }
  std::uint32_t failures() const { return failures_; }
  bool holds_token() const { return token_.has_value(); }

 private:
  TokenCommand request_challenge();

  std::string credential_id_;
  credential::SigningKey key_;
  BackoffPolicy policy_;
  std::optional<credential::SecretText> token_;
  TokenState state_ = TokenState::Idle;
  std::optional<TokenFailure> failure_;
  std::optional<Instant> until_;
  std::uint32_t failures_ = 0;
};

}  // namespace presence::token

/*
 * Gets an access token by challenge and signature, as a state machine that does no I/O: it returns
 * the command to send, and the caller reports the outcome. The path runs from request_challenge
 * through challenge_succeeded, which signs the proof, to token_succeeded. fail either stops the
 * machine or sets a time before which retry returns nothing. The failure count ties the attempts
 * together and makes the waits grow until a token arrives.
 */
#include "presence/token/token.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace presence::token {
namespace {

// Doubles step by step and stops at the maximum on overflow: 1 s doubled 5 times is 32 s.
Duration doubled(Duration d, std::uint32_t times) {
  for (std::uint32_t i = 0; i < times; ++i) {
    auto next = d.checked_add(d);
    if (!next) return Duration::max();
    d = *next;
  }
  return d;
}

Duration from_secs_f64(double secs) {
  // Written as a negation so that NaN, which fails every comparison, gives zero as well.
  if (!(secs > 0)) return Duration{};
  // As a double this literal is 2^64, and converting that or more to 64 bits would be undefined.
  if (secs >= 18446744073709551615.0) return Duration::max();
  const double whole = std::floor(secs);
  auto nanos = static_cast<std::uint64_t>(std::llround((secs - whole) * 1e9));
  auto s = static_cast<std::uint64_t>(whole);
  // Rounding can fill up the second: 1.9999999999 gives 1 s and 1,000,000,000 ns, which must
  // become 2 s and 0 ns.
  if (nanos >= Duration::kNanosPerSec) {
    nanos -= Duration::kNanosPerSec;
    ++s;
  }
  return Duration{s, static_cast<std::uint32_t>(nanos)};
}

bool acceptable_challenge(std::string_view c) {
  if (c.empty() || c.size() > 256) return false;
  return std::none_of(c.begin(), c.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass. Newline is refused, which matters because proof_text separates its
    // fields with it.
    const auto b = static_cast<unsigned char>(ch);
    return b < 0x20 || b == 0x7F;
  });
}

}  // namespace

TokenFailure token_failure_from_reply(std::string_view body) {
  static constexpr std::pair<std::string_view, TokenFailure> kCodes[] = {
      {"challenge_expired", TokenFailure::ChallengeExpired},
      {"challenge_invalid", TokenFailure::ChallengeInvalid},
      {"challenge_used", TokenFailure::ChallengeUsed},
      {"credential_expired", TokenFailure::CredentialExpired},
      {"credential_invalid", TokenFailure::CredentialInvalid},
      {"rate_limited", TokenFailure::RateLimited},
      {"revocation_propagation_failed", TokenFailure::RevocationPropagationFailed},
      {"signature_invalid", TokenFailure::SignatureInvalid},
  };
  auto v = base::parse_json(body);
  if (!v || !v->is_object()) return TokenFailure::NetworkUnavailable;
  auto error = v->find("error");
  if (error == v->end() || !error->is_object()) return TokenFailure::NetworkUnavailable;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return TokenFailure::NetworkUnavailable;
  const auto& text = code->get_ref<const std::string&>();
  for (const auto& [name, kind] : kCodes) {
    if (text == name) return kind;
  }
  // Anything unreadable or unknown counts as a network failure, which fail() treats as transient,
  // so the machine tries again.
  return TokenFailure::NetworkUnavailable;
}

Duration BackoffPolicy::delay(std::uint32_t attempt, std::optional<Duration> retry_after, double jitter) const {
  // A wait set by the server replaces the computed one, without jitter, but is still held to the
  // maximum.
  if (retry_after) return std::min(*retry_after, maximum);
  const Duration d = doubled(base, std::min<std::uint32_t>(attempt, 31));
  const Duration e = std::min(d, maximum);
  // std::clamp would let NaN through, so it is taken as no jitter. With an 8 s delay, a fraction
  // of 0.2 and jitter -1, the wait is 8 × 0.8 = 6.4 s.
  const double clamped = std::isnan(jitter) ? 0.0 : std::clamp(jitter, -1.0, 1.0);
  const double factor = 1.0 + jitter_fraction * clamped;
  const double secs = static_cast<double>(e.secs) + static_cast<double>(e.nanos) / 1e9;
  return from_secs_f64(secs * factor);
}

base::Json TokenCommand::body() const {
  base::Json body = base::Json::object();
  if (auto* c = std::get_if<RequestChallenge>(&value)) {
    body["credential_id"] = c->credential_id;
  } else {
    const auto& t = std::get<RequestToken>(value);
    body["challenge"] = t.challenge;
    body["credential_id"] = t.credential_id;
    body["signature"] = t.signature;
  }
  return body;
}

std::string proof_text(std::string_view credential_id, std::string_view challenge) {
  std::string proof;
  // The fixed text between the fields takes 39 bytes, so 40 avoids growing the string.
  proof.reserve(kProofLabel.size() + credential_id.size() + challenge.size() + 40);
  proof += kProofLabel;
  proof += "\ncredential_id:";
  proof += credential_id;
  proof += "\nchallenge:";
  proof += challenge;
  proof += "\naud:presence";
  return proof;
}

TokenMachine::TokenMachine(std::string credential_id, credential::SigningKey key, BackoffPolicy policy)
    : credential_id_(std::move(credential_id)), key_(key), policy_(policy) {}

TokenCommand TokenMachine::request_challenge() {
  // Drops the old token but keeps the failure count, so repeated attempts go on backing off.
  token_.reset();
  state_ = TokenState::ChallengeRequested;
  failure_.reset();
  until_.reset();
  return TokenCommand{TokenCommand::RequestChallenge{credential_id_}};
}

std::optional<TokenCommand> TokenMachine::begin(Instant now) { return retry(now); }

std::optional<TokenCommand> TokenMachine::challenge_succeeded(std::string_view challenge) {
  // A late or unacceptable challenge changes nothing: the state stays and nothing is signed.
  if (state_ != TokenState::ChallengeRequested || !acceptable_challenge(challenge)) return std::nullopt;
  const std::string proof = proof_text(credential_id_, challenge);
  const auto signature = key_.sign({reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()});
  state_ = TokenState::TokenRequested;
  return TokenCommand{
      TokenCommand::RequestToken{credential_id_, std::string(challenge), credential::base64(signature)}};
}

void TokenMachine::token_succeeded(credential::SecretText token) {
  token_ = std::move(token);
  failures_ = 0;
  state_ = TokenState::Issued;
  failure_.reset();
  until_.reset();
}

void TokenMachine::fail(TokenFailure kind, Instant now, std::optional<Duration> retry_after, double jitter) {
  token_.reset();
  failure_ = kind;
  // Trying again cannot help a credential that is expired or invalid, so no wait is set, and retry
  // returns nothing while the state is Stopped.
  if (kind == TokenFailure::CredentialExpired || kind == TokenFailure::CredentialInvalid) {
    state_ = TokenState::Stopped;
    until_.reset();
    return;
  }
  // Uses the count before raising it, so the first failure waits the base delay. The count stops
  // at its maximum, since wrapping to 0 would shorten the waits again.
  const Duration wait = policy_.delay(failures_, retry_after, jitter);
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  until_ = now.saturating_add(wait);
  const bool transient = kind == TokenFailure::RateLimited || kind == TokenFailure::RevocationPropagationFailed ||
                         kind == TokenFailure::NetworkUnavailable;
  state_ = transient ? TokenState::RetryTransient : TokenState::RetryRejected;
}

std::optional<TokenCommand> TokenMachine::retry(Instant now) {
  switch (state_) {
    case TokenState::ChallengeRequested:
    case TokenState::TokenRequested:
    case TokenState::Stopped:
      return std::nullopt;
    case TokenState::RetryTransient:
    case TokenState::RetryRejected:
      // At exactly the set time the retry goes ahead.
      if (until_ && now < *until_) return std::nullopt;
      break;
    case TokenState::Idle:
    case TokenState::Issued:
      break;
  }
  return request_challenge();
}

// The failure count stays, so a failure after this still waits according to the earlier ones.
void TokenMachine::reset_to_idle() {
  token_.reset();
  state_ = TokenState::Idle;
}

}  // namespace presence::token

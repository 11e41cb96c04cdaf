/*
 * Carries the presence worker's calls: activation, token, join and transfer recovery as JSON POSTs
 * through post, and one WebSocket held in socket_. Operations run under token_, which
 * start_session sets and begin_shutdown replaces, with a deadline drawn from operation_deadline_,
 * shutdown_deadline_ or the options. HTTP replies are sorted into each call's own failure type by
 * status and body. open_socket fills the slot and sets epoch_, which next_socket_event stamps on
 * the events it returns; a close or a drop empties the slot.
 */
#include "presence/adapters/runtime_transport.hpp"

#include <algorithm>
#include <exception>

#include "base/fatal.hpp"

namespace presence::adapters {
namespace {

using Clock = std::chrono::steady_clock;

// How long next_socket_event may block while nothing is waiting; a polling caller gets its pause
// from this.
constexpr std::chrono::milliseconds kEventWait{1};
constexpr long kMaxRedirects = 5;

// The three clients differ only in how many redirects they follow and to which schemes; with 0
// redirects a client follows none.
base::http::Policy policy(long redirects, std::string redirect_schemes) {
  base::http::Policy p;
  p.schemes = "http,https";
  p.plain_http_loopback_only = true;
  p.max_redirects = redirects;
  p.redirect_schemes = std::move(redirect_schemes);
  // The operation's deadline bounds the exchange, nothing else.
  p.total_timeout = std::chrono::milliseconds(0);
  p.body_cap = 64 * 1024;
  p.proxy_from_environment = true;
  return p;
}

// Looks up body[a][b] without throwing: a body that is not an object, a missing member or an outer
// value that is not an object gives nullptr. The pointer leads into body and is good only as long
// as body is.
const base::Json* at(const base::Json& body, std::string_view a, std::string_view b) {
  if (!body.is_object()) return nullptr;
  auto outer = body.find(a);
  if (outer == body.end() || !outer->is_object()) return nullptr;
  auto inner = outer->find(b);
  return inner == outer->end() ? nullptr : &*inner;
}

std::optional<std::string> error_code(const base::Json& body) {
  const auto* code = at(body, "error", "code");
  if (code == nullptr || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

// A missing flag, or one that is not a boolean, counts as not retryable.
bool retryable(const base::Json& body) {
  const auto* flag = at(body, "error", "retryable");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

const std::string* string_member(const base::Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

RuntimeTransport::RuntimeTransport(TransportOptions options) : options_(std::move(options)) {
  // The other methods use these clients without a null check, so a failure to build one goes to
  // base::fatal instead of leaving a half-built transport.
  try {
    default_https_ = std::make_unique<base::http::Client>(policy(kMaxRedirects, "https"), options_.trust);
    default_loopback_ = std::make_unique<base::http::Client>(policy(kMaxRedirects, "http,https"), options_.trust);
    runtime_ = std::make_unique<WebSocketRuntime>(options_.trust);
  } catch (const std::exception&) {
    base::fatal("create presence runtime");
  }
  try {
    transfer_ = std::make_unique<base::http::Client>(policy(0, ""), options_.trust);
  } catch (const std::exception&) {
    base::fatal("create transfer HTTP client");
  }
}

// Drops the socket while runtime_, which opened it, is still alive.
RuntimeTransport::~RuntimeTransport() { socket_.reset(); }

void RuntimeTransport::start_session(OperationToken token) {
  token_ = std::move(token);
  // Clears what an earlier session or shutdown left, or the new session could run under a deadline
  // already past.
  operation_deadline_.reset();
  shutdown_deadline_.reset();
}

void RuntimeTransport::set_operation_deadline(std::optional<Instant> deadline) { operation_deadline_ = deadline; }

// Once shutdown has begun, its deadline replaces the operation's, even where the operation's is
// earlier.
std::optional<Instant> RuntimeTransport::effective_deadline() const {
  return shutdown_deadline_ ? shutdown_deadline_ : operation_deadline_;
}

// The result is never empty. With a bound of 30 s, no deadline becomes now + 30 s, one 5 s away
// stays, and one 60 s away is cut to 30 s.
std::optional<Instant> RuntimeTransport::bounded(std::optional<Instant> deadline) const {
  Instant cap = Clock::now() + options_.bound;
  return deadline ? std::min(*deadline, cap) : cap;
}

const base::http::Client& RuntimeTransport::default_client(std::string_view origin) const {
  // A loopback http origin (tests, development) may redirect to loopback http;
  // anything else redirects to https only.
  return origin.starts_with("https:") ? *default_https_ : *default_loopback_;
}

std::optional<HttpResponse> RuntimeTransport::post(const base::http::Client& client, std::string_view origin,
                                                   std::string_view path, HeaderList headers, const base::Json& body,
                                                   std::optional<Instant> deadline) {
  std::string url(origin);
  url += path;
  auto outcome = token_.run(deadline, HttpExchange(client, std::move(url), std::move(headers), base::to_line(body)));
  // Two layers can fail: the outer result is the token's (cancelled or past the deadline), the
  // inner one the exchange's. An HTTP error status with a JSON body is neither, and goes back to
  // the caller to sort.
  if (!outcome.ok() || !outcome.value().ok()) return std::nullopt;
  return std::move(outcome.value()).value();
}

base::Result<std::string, credential::ActivationFailure> RuntimeTransport::activate(
    std::string_view origin, const credential::CredentialCommand& command) {
  using F = credential::ActivationFailure;
  auto reply = post(default_client(origin), origin, "/activate", {}, command.body(), bounded(effective_deadline()));
  if (!reply) return base::err(F{F::NetworkUnavailable{}});
  switch (reply->status) {
    case 201:
      if (const auto* id = string_member(reply->body, "credential_id")) return *id;
      return base::err(F{F::Rejected{}});
    case 403:
      if (error_code(reply->body) == "activation_cap_reached") return base::err(F{F::CapacityReached{}});
      return base::err(F{F::Rejected{}});
    case 429: {
      // An absent or unreadable Retry-After becomes 1 second: "30s" gives 1, while "+30" gives 30.
      auto seconds = retry_after_seconds(reply->retry_after).value_or(1);
      return base::err(F{F::RateLimited{timer::Duration::from_secs(seconds)}});
    }
    default:
      return base::err(F{F::Rejected{}});
  }
}

base::Result<TokenReply, token::TokenFailure> RuntimeTransport::token(std::string_view origin,
                                                                      const token::TokenCommand& command) {
  using token::TokenFailure;
  bool challenge = std::holds_alternative<token::TokenCommand::RequestChallenge>(command.value);
  auto reply = post(default_client(origin), origin, challenge ? "/presence-token/challenge" : "/presence-token", {},
                    command.body(), bounded(effective_deadline()));
  if (!reply) return base::err(TokenFailure::NetworkUnavailable);
  // The error code in the body decides, not the exact status. A 3xx still here after redirect
  // handling takes this path too.
  if (reply->status >= 300) return base::err(token::token_failure_from_reply(base::to_line(reply->body)));
  if (challenge) {
    if (const auto* text = string_member(reply->body, "challenge")) return TokenReply{TokenReply::Challenge{*text}};
    return base::err(TokenFailure::ChallengeInvalid);
  }
  if (const auto* text = string_member(reply->body, "presence_token")) {
    return TokenReply{TokenReply::PresenceToken{SecretText(std::string_view(*text))}};
  }
  return base::err(TokenFailure::SignatureInvalid);
}

base::Result<session::JoinResponse, JoinFailure> RuntimeTransport::join(std::string_view origin,
                                                                        const SecretText& authorization,
                                                                        const session::JoinRequest& request) {
  HeaderList headers{{"Authorization", std::string(authorization.view())}};
  auto reply = post(default_client(origin), origin, "/v1/join", std::move(headers), request.body(),
                    bounded(effective_deadline()));
  if (!reply) return base::err(JoinFailure::Unavailable);
  switch (reply->status) {
    case 200:
      if (auto response = session::read_join_response(reply->body)) return std::move(*response);
      return base::err(JoinFailure::Unavailable);
    case 401:
      return base::err(JoinFailure::Unauthorized);
    case 426:
      return base::err(JoinFailure::UnsupportedProtocol);
    case 429:
      return base::err(JoinFailure::RateLimited);
    default:
      return base::err(JoinFailure::Unavailable);
  }
}

base::Result<transfer::RecoverResponse, RecoverFailure> RuntimeTransport::recover_transfer(
    std::string_view origin, const RecoveryCredential& credential, const transfer::RecoverRequest& request) {
  using F = RecoverFailure;
  HeaderList headers;
  if (const auto* grant = std::get_if<RecoveryCredential::Grant>(&credential.value)) {
    headers.emplace_back("X-Transfer-Grant", std::string(grant->grant.view()));
  } else {
    const auto& token = std::get<RecoveryCredential::Token>(credential.value);
    headers.emplace_back("Authorization", std::string(SecretText::concat("Bearer ", token.token.view()).view()));
  }
  // Unlike the other posts this one skips bounded(), so options_.bound does not limit it; only the
  // operation's or the shutdown's deadline does. transfer_ follows no redirect, so the grant or
  // token is not carried on to another address.
  auto reply =
      post(*transfer_, origin, "/v2/transfers/recover", std::move(headers), request.body(), effective_deadline());
  if (!reply) return base::err(F{F::Unavailable{}});
  switch (reply->status) {
    case 200:
      if (auto response = transfer::read_recover_response(reply->body)) return std::move(*response);
      return base::err(F{F::Unavailable{}});
    case 401: {
      // Both renewable outcomes need their code and a true retryable flag together. A missing code
      // is nullopt, which equals neither string, and falls through to Rejected.
      auto code = error_code(reply->body);
      if (code == "transfer_grant_expired" && retryable(reply->body)) return base::err(F{F::GrantExpired{}});
      if (code == "transfer_credential_required" && retryable(reply->body)) {
        return base::err(F{F::CredentialRequired{}});
      }
      return base::err(F{F::Rejected{}});
    }
    case 403:
      return base::err(F{F::Rejected{}});
    case 429: {
      // Kept between one second and one hour: "0" gives 1, "7200" gives 3600, and no readable
      // value gives 60.
      auto seconds = std::clamp<std::uint64_t>(retry_after_seconds(reply->retry_after).value_or(60), 1, 3600);
      return base::err(F{F::RetryAfter{timer::Duration::from_secs(seconds)}});
    }
    default:
      return base::err(F{F::Unavailable{}});
  }
}

base::Result<void, SocketOpenError> RuntimeTransport::open_socket(std::string_view url, const SocketHeaders& headers,
                                                                  std::uint64_t epoch) {
  HeaderList list;
  for (const auto& [name, value] : headers) {
    // Checked before the runtime is asked for a socket, so a bad header fails without touching the
    // network or the socket in the slot.
    if (!valid_header_name(name) || !valid_header_value(value.view())) return base::err(SocketOpenError::Failed);
    list.emplace_back(name, std::string(value.view()));
  }
  auto outcome = token_.run(bounded(operation_deadline_), runtime_->open(std::string(url), std::move(list)));
  if (!outcome.ok()) {
    return base::err(outcome.error() == operation::OperationError::Cancelled ? SocketOpenError::Cancelled
                                                                             : SocketOpenError::DeadlineExceeded);
  }
  if (!outcome.value().ok()) return base::err(SocketOpenError::Failed);
  // The old socket goes without a closing handshake.
  socket_ = std::move(outcome.value()).value();
  // Reached only on success: a failed open returns above and leaves the old socket in place with
  // its old epoch.
  epoch_ = epoch;
  return {};
}

void RuntimeTransport::close_socket() {
  if (!socket_) return;
  // The slot is emptied first, so has_socket() is false afterwards whatever becomes of the closing
  // handshake. The local handle goes on return.
  SocketHandle socket = std::move(socket_);
  // Outside a shutdown the bound counts from this call; within one, time already spent since
  // begin_shutdown is gone from it.
  auto deadline = shutdown_deadline_.value_or(Clock::now() + options_.shutdown_bound);
  (void)token_.run(deadline, socket->close());
}

std::optional<DriverSocketEvent> RuntimeTransport::next_socket_event() {
  if (!socket_) return std::nullopt;
  auto event = socket_->next_event(kEventWait);
  if (!event) return std::nullopt;
  if (auto* text = std::get_if<SocketEvent::Text>(&event->value)) {
    return DriverSocketEvent{DriverSocketEvent::Text{epoch_, std::move(text->text)}};
  }
  // A closed or dropped socket leaves the slot before its event is returned.
  socket_.reset();
  if (auto* closed = std::get_if<SocketEvent::Closed>(&event->value)) {
    return DriverSocketEvent{DriverSocketEvent::Closed{epoch_, closed->code, std::move(closed->reason)}};
  }
  return DriverSocketEvent{DriverSocketEvent::Dropped{epoch_}};
}

base::Result<void, SendFailure> RuntimeTransport::send_text(std::string_view text) {
  if (!socket_) return base::err(SendFailure{});
  auto outcome = token_.run(effective_deadline(), socket_->send_text(std::string(text)));
  if (!outcome.ok() || !outcome.value().ok()) return base::err(SendFailure{});
  return {};
}

void RuntimeTransport::begin_shutdown() {
  // The session's token may already be cancelled, which would end further operations too; a fresh
  // one lets the leave message and the close still run. The deadline below is one fixed instant
  // that both share: with 100 ms, a send that takes 30 leaves 70 for the close.
  token_ = OperationToken();
  operation_deadline_.reset();
  shutdown_deadline_ = Clock::now() + options_.shutdown_bound;
}

}  // namespace presence::adapters

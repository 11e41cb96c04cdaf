#include "presence/adapters/runtime_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "support/fake_presence.hpp"
#include "support/test_ca.hpp"

namespace presence::adapters {
namespace {

using testing_support::FakeFrame;
using testing_support::FakePresence;
using testing_support::FakeReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TransportOptions options(std::chrono::milliseconds bound = 30s) {
  TransportOptions o;
  o.bound = bound;
  return o;
}

credential::SigningKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return credential::signing_key_from_slice(seed).value();
}

credential::CredentialCommand activation() {
  return credential::CredentialCommand{credential::base64(test_key().public_key())};
}

session::JoinRequest join_request() { return session::JoinRequest{"25m", 2}; }

FakeReply with_retry_after(unsigned status, std::optional<std::string> value, std::string body = "{}") {
  auto reply = FakeReply::json(status, std::move(body));
  if (value) reply.headers.emplace_back("Retry-After", *value);
  return reply;
}

FakeReply html_503() {
  FakeReply r;
  r.status = 503;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<html><body>busy</body></html>";
  return r;
}

std::string error_body(const std::string& code, std::optional<bool> retryable = std::nullopt) {
  nlohmann::json error{{"code", code}};
  if (retryable) error["retryable"] = *retryable;
  return nlohmann::json{{"error", error}}.dump();
}

// The next socket event, polling as the worker does, for at most `limit`.
std::optional<DriverSocketEvent> next_event(RuntimeTransport& transport, std::chrono::milliseconds limit = 5s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto event = transport.next_socket_event()) return event;
  }
  return std::nullopt;
}

SecretText secret(std::string_view text) { return SecretText(text); }

// A joined session: the transport holds a token the fake accepts, and a ticket.
struct Joined {
  std::string token;
  session::JoinResponse response;
};

Joined join_through_the_fake(RuntimeTransport& transport, const std::string& origin) {
  auto id = transport.activate(origin, activation());
  EXPECT_TRUE(id.ok());
  auto challenge = transport.token(origin, token::TokenCommand{token::TokenCommand::RequestChallenge{id.value()}});
  EXPECT_TRUE(challenge.ok());
  const auto& text = std::get<TokenReply::Challenge>(challenge.value().value).challenge;
  auto proof = token::proof_text(id.value(), text);
  auto signature = credential::base64(test_key().sign({reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()}));
  auto issued = transport.token(origin, token::TokenCommand{token::TokenCommand::RequestToken{id.value(), text, signature}});
  EXPECT_TRUE(issued.ok());
  std::string token(std::get<TokenReply::PresenceToken>(issued.value().value).token.view());
  auto joined = transport.join(origin, SecretText::concat("Bearer ", token), join_request());
  EXPECT_TRUE(joined.ok());
  return {token, joined.ok() ? joined.value() : session::JoinResponse{}};
}

SocketHeaders join_headers(const Joined& joined) {
  SocketHeaders headers;
  headers.emplace("Authorization", SecretText::concat("Bearer ", joined.token));
  headers.emplace("X-Assignment-Ticket", joined.response.assignment_ticket);
  return headers;
}

TEST(PresenceTransport, ActivatesSignsJoinsAndTalksOnThePoolSocket) {
  FakePresence fake;
  RuntimeTransport transport(options());
  auto joined = join_through_the_fake(transport, fake.origin());
  EXPECT_EQ(joined.response.pool_id, "pool-a");
  EXPECT_EQ(joined.response.websocket_url, fake.socket_url("pool-a"));

  // Bodies go out compact with members sorted; the join carries the bearer.
  auto join = fake.requests_to("/v1/join");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].body, R"({"planned_duration_bucket":"25m","protocol_version":2})");
  EXPECT_EQ(join[0].header("Authorization"), "Bearer " + joined.token);
  EXPECT_EQ(join[0].header("Content-Type"), "application/json");

  ASSERT_TRUE(transport.open_socket(joined.response.websocket_url, join_headers(joined), 3).ok());
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{3, "pong"}}));

  // The ticket was single use.
  EXPECT_EQ(transport.open_socket(joined.response.websocket_url, join_headers(joined), 4).error(),
            SocketOpenError::Failed);
  EXPECT_TRUE(transport.has_socket());
}

TEST(PresenceTransport, ClassifiesActivationReplies) {
  using F = credential::ActivationFailure;
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> id;
    std::optional<std::size_t> failure;  // index in F::value
    std::uint64_t retry_secs = 0;
  };
  const Case cases[] = {
      {"201 with an id", FakeReply::json(201, R"({"credential_id":"c-1"})"), "c-1", {}},
      {"201 without", FakeReply::json(201, R"({"id":"c-1"})"), {}, 3},
      {"201 with a number", FakeReply::json(201, R"({"credential_id":5})"), {}, 3},
      {"403 cap", FakeReply::json(403, error_body("activation_cap_reached")), {}, 0},
      {"403 other", FakeReply::json(403, error_body("banned")), {}, 3},
      {"429 30", with_retry_after(429, "30"), {}, 2, 30},
      {"429 +30", with_retry_after(429, "+30"), {}, 2, 30},
      {"429 30s", with_retry_after(429, "30s"), {}, 2, 1},
      {"429 -1", with_retry_after(429, "-1"), {}, 2, 1},
      {"429 empty", with_retry_after(429, ""), {}, 2, 1},
      {"429 none", with_retry_after(429, std::nullopt), {}, 2, 1},
      {"200 with an id", FakeReply::json(200, R"({"credential_id":"c-1"})"), {}, 3},
      {"503 HTML", html_503(), {}, 1},
      {"reset mid-reply", [] { auto r = FakeReply::json(201, R"({"credential_id":"c-1"})"); r.reset_mid_reply = true; return r; }(), {}, 1},
      {"body over 64 KiB", FakeReply::json(201, R"({"credential_id":"c-1","pad":")" + std::string(65 * 1024, 'x') + "\"}"), {}, 1},
      {"JSON deeper than 128", FakeReply::json(201, std::string(129, '[') + std::string(129, ']')), {}, 1},
  };
  FakePresence fake;
  RuntimeTransport transport(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/activate", c.reply);
    auto result = transport.activate(fake.origin(), activation());
    if (c.id) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.id);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().value.index(), *c.failure);
    if (auto* limited = std::get_if<F::RateLimited>(&result.error().value)) {
      EXPECT_EQ(limited->retry_after, timer::Duration::from_secs(c.retry_secs));
    }
  }
}

TEST(PresenceTransport, ClassifiesTokenReplies) {
  using token::TokenFailure;
  const token::TokenCommand challenge{token::TokenCommand::RequestChallenge{"c-1"}};
  const token::TokenCommand request{token::TokenCommand::RequestToken{"c-1", "ch", std::string(88, 'A')}};
  struct Case {
    const char* name;
    bool challenge;
    FakeReply reply;
    TokenFailure failure;
  };
  std::vector<Case> cases = {
      {"challenge a number", true, FakeReply::json(200, R"({"challenge":12})"), TokenFailure::ChallengeInvalid},
      {"no presence_token", false, FakeReply::json(200, R"({"token":"t"})"), TokenFailure::SignatureInvalid},
      {"an unknown code", false, FakeReply::json(401, error_body("teapot")), TokenFailure::NetworkUnavailable},
      {"503 HTML", false, html_503(), TokenFailure::NetworkUnavailable},
  };
  const std::pair<const char*, TokenFailure> codes[] = {
      {"challenge_expired", TokenFailure::ChallengeExpired},
      {"challenge_invalid", TokenFailure::ChallengeInvalid},
      {"challenge_used", TokenFailure::ChallengeUsed},
      {"credential_expired", TokenFailure::CredentialExpired},
      {"credential_invalid", TokenFailure::CredentialInvalid},
      {"rate_limited", TokenFailure::RateLimited},
      {"revocation_propagation_failed", TokenFailure::RevocationPropagationFailed},
      {"signature_invalid", TokenFailure::SignatureInvalid},
  };
  for (const auto& [code, kind] : codes) cases.push_back({code, false, FakeReply::json(400, error_body(code)), kind});
  FakePresence fake;
  RuntimeTransport transport(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script(c.challenge ? "/presence-token/challenge" : "/presence-token", c.reply);
    auto result = transport.token(fake.origin(), c.challenge ? challenge : request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
  }
}

TEST(PresenceTransport, ClassifiesJoinReplies) {
  FakePresence fake;
  RuntimeTransport transport(options());
  fake.accept_token("tok");
  struct Case {
    const char* name;
    FakeReply reply;
    JoinFailure failure;
  };
  const Case cases[] = {
      {"200 missing a member", FakeReply::json(200, R"({"pool_id":"p"})"), JoinFailure::Unavailable},
      {"401", FakeReply::json(401, "{}"), JoinFailure::Unauthorized},
      {"426", FakeReply::json(426, "{}"), JoinFailure::UnsupportedProtocol},
      {"429", with_retry_after(429, "5"), JoinFailure::RateLimited},
      {"500", FakeReply::json(500, "{}"), JoinFailure::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/v1/join", c.reply);
    auto result = transport.join(fake.origin(), secret("Bearer tok"), join_request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
  }
  // A bearer holding a line break fails before any connection.
  auto before = fake.connections();
  EXPECT_EQ(transport.join(fake.origin(), secret("Bearer tok\r\nX-Evil: 1"), join_request()).error(),
            JoinFailure::Unavailable);
  EXPECT_EQ(fake.connections(), before);
}

TEST(PresenceTransport, ClassifiesRecoveryRepliesAndFollowsNoRedirect) {
  using F = RecoverFailure;
  FakePresence fake;
  RuntimeTransport transport(options());
  const transfer::RecoverRequest request{"t1", "op-1", transfer::RecoverAction::Resume};
  const RecoveryCredential grant{RecoveryCredential::Grant{secret("g-1")}};
  FakeReply redirect = FakeReply::json(302, "{}");
  redirect.headers.emplace_back("Location", fake.origin() + "/elsewhere");
  struct Case {
    const char* name;
    FakeReply reply;
    F failure;
  };
  const Case cases[] = {
      {"expired, retryable", FakeReply::json(401, error_body("transfer_grant_expired", true)), F{F::GrantExpired{}}},
      {"expired, not retryable", FakeReply::json(401, error_body("transfer_grant_expired", false)), F{F::Rejected{}}},
      {"expired, retryable missing", FakeReply::json(401, error_body("transfer_grant_expired")), F{F::Rejected{}}},
      {"credential required, retryable", FakeReply::json(401, error_body("transfer_credential_required", true)),
       F{F::CredentialRequired{}}},
      {"credential required, not retryable",
       FakeReply::json(401, error_body("transfer_credential_required", false)), F{F::Rejected{}}},
      {"403", FakeReply::json(403, "{}"), F{F::Rejected{}}},
      {"429 0", with_retry_after(429, "0"), F{F::RetryAfter{timer::Duration::from_secs(1)}}},
      {"429 7200", with_retry_after(429, "7200"), F{F::RetryAfter{timer::Duration::from_secs(3600)}}},
      {"429 abc", with_retry_after(429, "abc"), F{F::RetryAfter{timer::Duration::from_secs(60)}}},
      {"429 none", with_retry_after(429, std::nullopt), F{F::RetryAfter{timer::Duration::from_secs(60)}}},
      {"200 unreadable", FakeReply::json(200, R"({"outcome":"pending"})"), F{F::Unavailable{}}},
      {"302", redirect, F{F::Unavailable{}}},
      {"503 HTML", html_503(), F{F::Unavailable{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/v2/transfers/recover", c.reply);
    auto result = transport.recover_transfer(fake.origin(), grant, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.failure);
  }
  EXPECT_TRUE(fake.requests_to("/elsewhere").empty());

  // A repeated member in the reply keeps its last value.
  fake.script("/v2/transfers/recover", FakeReply::json(200, R"({"outcome":"ended","transfer_id":"a","transfer_id":"t1"})"));
  auto ended = transport.recover_transfer(fake.origin(), grant, request);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(std::get<transfer::RecoverResponse::Ended>(ended.value().value).transfer_id, "t1");

  fake.script("/v2/transfers/recover", FakeReply::json(200, R"({"outcome":"ended","transfer_id":"t1"})"));
  ASSERT_TRUE(transport.recover_transfer(fake.origin(), RecoveryCredential{RecoveryCredential::Token{secret("tok")}}, request).ok());
  auto sent = fake.requests_to("/v2/transfers/recover");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front().header("X-Transfer-Grant"), "g-1");
  EXPECT_EQ(sent.front().header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.front().body, R"({"action":"resume","operation_id":"op-1","transfer_id":"t1"})");
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.back().header("X-Transfer-Grant"), std::nullopt);
  EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
}

TEST(PresenceTransport, AJoinRedirectedToAnotherOriginCarriesNoAuthorization) {
  FakePresence fake, other;
  other.accept_token("tok");
  FakeReply redirect = FakeReply::json(307, "{}");
  redirect.headers.emplace_back("Location", other.origin() + "/v1/join");
  fake.script("/v1/join", redirect);
  RuntimeTransport transport(options());
  EXPECT_EQ(transport.join(fake.origin(), secret("Bearer tok"), join_request()).error(), JoinFailure::Unauthorized);
  auto followed = other.requests_to("/v1/join");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].header("Authorization"), std::nullopt);
}

TEST(PresenceTransport, CancellationAndTheBoundEndAHungExchange) {
  FakePresence fake;
  fake.accept_token("tok");
  {
    // Cancelled from another thread while the server holds the reply.
    RuntimeTransport transport(options());
    OperationToken token;
    transport.start_session(token);
    FakeReply hung = FakeReply::json(200, "{}");
    hung.hang = true;
    fake.script("/v1/join", hung);
    std::thread canceller([&] {
      fake.wait_for_requests("/v1/join");
      token.cancel();
    });
    auto started = Clock::now();
    EXPECT_EQ(transport.join(fake.origin(), secret("Bearer tok"), join_request()).error(), JoinFailure::Unavailable);
    EXPECT_LT(Clock::now() - started, 10s);
    canceller.join();

    // A cancelled token opens no connection at all.
    auto before = fake.connections();
    EXPECT_EQ(transport.activate(fake.origin(), activation()).error().value.index(), 1u);
    EXPECT_EQ(transport.open_socket(fake.socket_url("pool-a"), {}, 1).error(), SocketOpenError::Cancelled);
    EXPECT_EQ(fake.connections(), before);
  }
  {
    // No deadline from the driver: the injected bound still ends a hang.
    RuntimeTransport transport(options(200ms));
    FakeReply hung = FakeReply::json(201, "{}");
    hung.hang = true;
    fake.script("/activate", hung);
    EXPECT_EQ(transport.activate(fake.origin(), activation()).error().value.index(), 1u);
  }
  fake.release();
}

class PoolSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.accept_token("tok");
    for (int i = 0; i < 4; ++i) fake.add_ticket("ticket-" + std::to_string(i));
  }
  SocketHeaders headers(int ticket) {
    SocketHeaders h;
    h.emplace("Authorization", secret("Bearer tok"));
    h.emplace("X-Assignment-Ticket", secret("ticket-" + std::to_string(ticket)));
    return h;
  }
  void open(std::uint64_t epoch = 1, int ticket = 0) {
    ASSERT_TRUE(transport.open_socket(fake.socket_url("pool-a"), headers(ticket), epoch).ok());
    // The client may see the handshake's answer before the fake has its side in place.
    ASSERT_TRUE(fake.wait_for_sockets(++opened));
  }
  std::size_t opened = 0;

  FakePresence fake;
  RuntimeTransport transport{options()};
};

TEST_F(PoolSocket, CloseFramesPassWithTheirCodeAndEmptyTheSlot) {
  open(1, 0);
  ASSERT_TRUE(fake.send({FakeFrame::close(4001, "superseded")}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Closed{1, 4001, "superseded"}}));
  EXPECT_FALSE(transport.has_socket());
  EXPECT_EQ(transport.next_socket_event(), std::nullopt);

  open(2, 1);
  ASSERT_TRUE(fake.send({FakeFrame::close(std::nullopt)}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Closed{2, 1005, ""}}));
  EXPECT_FALSE(transport.has_socket());
}

TEST_F(PoolSocket, SkipsBinaryAndPingFramesAndDropsOnResetOrAnOversizedMessage) {
  open(1, 0);
  const std::string long_text(4097, 'a');
  ASSERT_TRUE(fake.send({FakeFrame::binary("bin"), FakeFrame::ping(), FakeFrame::text("first"), FakeFrame::text(long_text)}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, "first"}}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, long_text}}));
  ASSERT_TRUE(fake.send({FakeFrame::reset()}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Dropped{1}}));
  EXPECT_FALSE(transport.has_socket());

  open(2, 1);
  ASSERT_TRUE(fake.send({FakeFrame::text(std::string(70 * 1024, 'x'))}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Dropped{2}}));
  EXPECT_EQ(transport.send_text("ping").error(), SendFailure{});
}

TEST_F(PoolSocket, AHeaderWithALineFeedFailsBeforeAnyConnection) {
  auto h = headers(0);
  h["X-Assignment-Ticket"] = secret("ticket-0\nX-Evil: 1");
  EXPECT_EQ(transport.open_socket(fake.socket_url("pool-a"), h, 1).error(), SocketOpenError::Failed);
  EXPECT_EQ(transport.open_socket("http://127.0.0.1:1/v1/pools/a/connect", headers(0), 1).error(),
            SocketOpenError::Failed);
  EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(PoolSocket, ASecondOpenReplacesTheFirst) {
  open(1, 0);
  open(2, 1);
  EXPECT_TRUE(fake.wait_for_socket_ends(1));
  ASSERT_TRUE(fake.send({FakeFrame::text("to the second")}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{2, "to the second"}}));
}

TEST_F(PoolSocket, AfterShutdownBeginsACloseTowardASilentPeerEndsQuickly) {
  fake.silent_sockets(true);
  open(1, 0);
  transport.begin_shutdown();
  auto started = Clock::now();
  transport.close_socket();
  // About 100 ms; loosely, for a loaded machine.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(transport.has_socket());
}

TEST(PresenceTransportTls, VerifiesTheChainAndTheHostName) {
  testing_support::TestCa ca;
  FakePresence fake(ca.issue());
  FakePresence wrong_name(ca.issue({"DNS:elsewhere.example"}, "elsewhere.example"));
  TransportOptions trusted = options();
  trusted.trust = shell::http::Trust::pem(ca.cert_pem());

  RuntimeTransport transport(trusted);
  auto joined = join_through_the_fake(transport, fake.tls_origin());
  auto url = fake.socket_url("pool-a", true);
  EXPECT_EQ(joined.response.websocket_url, url);
  ASSERT_TRUE(transport.open_socket(url, join_headers(joined), 1).ok());
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, "pong"}}));

  // Another name, or no test CA: both stacks refuse.
  fake.add_ticket("t-2");
  wrong_name.accept_token(joined.token);
  wrong_name.add_ticket("t-2");
  SocketHeaders h;
  h.emplace("Authorization", SecretText::concat("Bearer ", joined.token));
  h.emplace("X-Assignment-Ticket", secret("t-2"));
  EXPECT_EQ(transport.activate(wrong_name.tls_origin(), activation()).error().value.index(), 1u);
  EXPECT_EQ(transport.open_socket(wrong_name.socket_url("pool-a", true), h, 2).error(), SocketOpenError::Failed);
  RuntimeTransport untrusting(options());
  EXPECT_EQ(untrusting.activate(fake.tls_origin(), activation()).error().value.index(), 1u);
  EXPECT_EQ(untrusting.open_socket(url, h, 2).error(), SocketOpenError::Failed);
  EXPECT_TRUE(transport.has_socket());
}

}  // namespace
}  // namespace presence::adapters

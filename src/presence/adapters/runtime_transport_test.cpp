/*
 * Exercises the transport against a FakePresence server. The first helpers build requests and
 * replies; join_through_the_fake walks activation, challenge, signature, token and join, and its
 * Joined result feeds socket and transfer tests. Table tests script one reply per case and check
 * how the transport classifies it. The fixtures PoolSocket and PoolTransfer give each test its own
 * fake and transport, and the remaining tests cover cancellation, deadlines, redirects and TLS.
 */
#include "presence/adapters/runtime_transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <variant>

#include "support/fake_presence.hpp"
#include "support/test_ca.hpp"
#include "support/time_scale.hpp"

namespace presence::adapters {
namespace {

using testing_support::FakeFrame;
using testing_support::FakePresence;
using testing_support::FakeReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The 30 s default is far above what a test should take, so a test that needs the bound to strike
// passes a short one, such as 200 ms.
TransportOptions options(std::chrono::milliseconds bound = 30s) {
  TransportOptions o;
  o.bound = bound;
  return o;
}

// The seed is fixed, so each call yields the same key. That matters: activation() sends the public
// half, and join_through_the_fake signs with a key built anew, and the two must match.
credential::SigningKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return credential::signing_key_from_slice(seed).value();
}

credential::CredentialCommand activation() {
  return credential::CredentialCommand{credential::base64(test_key().public_key())};
}

session::JoinRequest join_request() { return session::JoinRequest{"25m", 2}; }

// nullopt leaves the header out, while an empty string sends it with no value; the activation
// table tests these as two cases.
FakeReply with_retry_after(unsigned status, std::optional<std::string> value, std::string body = "{}") {
  auto reply = FakeReply::json(status, std::move(body));
  if (value) reply.headers.emplace_back("Retry-After", *value);
  return reply;
}

// The body is not JSON, so the exchange itself fails and the callers see a network-type failure;
// the 503 is never looked at.
FakeReply html_503() {
  FakeReply r;
  r.status = 503;
  r.headers.emplace_back("Content-Type", "text/html");
  r.body = "<html><body>busy</body></html>";
  return r;
}

// Without a value for retryable the member is left out, which lets tests tell a missing flag from
// a false one.
std::string error_body(const std::string& code, std::optional<bool> retryable = std::nullopt) {
  nlohmann::json error{{"code", code}};
  if (retryable) error["retryable"] = *retryable;
  return nlohmann::json{{"error", error}}.dump();
}

// The next socket event, polling as the worker does, for at most `limit`.
std::optional<DriverSocketEvent> next_event(RuntimeTransport& transport, std::chrono::milliseconds limit = 5s) {
  // There is no sleep in the loop because next_socket_event waits briefly by itself while a socket
  // is in the slot.
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (auto event = transport.next_socket_event()) return event;
  }
  return std::nullopt;
}

SecretText secret(std::string_view text) { return SecretText(text); }

// A joined session: the transport holds a token the fake accepts, and a ticket.
struct Joined {
  // The bare token, without "Bearer "; users of it add the prefix.
  std::string token;
  session::JoinResponse response;
};

// Runs the whole sequence, where each step needs the last one's result: the credential id, the
// challenge for that id, a signature over both, the token, then the join. It returns a value, so
// it can use EXPECT but not ASSERT.
Joined join_through_the_fake(RuntimeTransport& transport, const std::string& origin) {
  auto id = transport.activate(origin, activation());
  EXPECT_TRUE(id.ok());
  auto challenge = transport.token(origin, token::TokenCommand{token::TokenCommand::RequestChallenge{id.value()}});
  EXPECT_TRUE(challenge.ok());
  const auto& text = std::get<TokenReply::Challenge>(challenge.value().value).challenge;
  // The signed text comes from the same id and challenge that go into the token request, so the
  // server can rebuild it and check the signature.
  auto proof = token::proof_text(id.value(), text);
  auto signature =
      credential::base64(test_key().sign({reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()}));
  auto issued =
      transport.token(origin, token::TokenCommand{token::TokenCommand::RequestToken{id.value(), text, signature}});
  EXPECT_TRUE(issued.ok());
  std::string token(std::get<TokenReply::PresenceToken>(issued.value().value).token.view());
  auto joined = transport.join(origin, SecretText::concat("Bearer ", token), join_request());
  EXPECT_TRUE(joined.ok());
  // A failed join gives an empty response instead of reading a value that is not there; the EXPECT
  // above has already marked the test as failed.
  return {token, joined.ok() ? joined.value() : session::JoinResponse{}};
}

SocketHeaders join_headers(const Joined& joined) {
  SocketHeaders headers;
  headers.emplace("Authorization", SecretText::concat("Bearer ", joined.token));
  headers.emplace("X-Assignment-Ticket", joined.response.assignment_ticket);
  return headers;
}

// Follows one session from activation to a message and its answer on the socket, and checks on the
// fake's side what was really sent.
TEST(PresenceTransport, ActivatesSignsJoinsAndTalksOnThePoolSocket) {
  FakePresence fake;
  RuntimeTransport transport(options());
  auto joined = join_through_the_fake(transport, fake.origin());
  EXPECT_EQ(joined.response.pool_id, "pool-a");
  EXPECT_EQ(joined.response.websocket_url, fake.socket_url("pool-a"));

  // Bodies go out compact with members sorted; the join carries the bearer.
  auto join = fake.requests_to("/v1/join");
  // ASSERT rather than EXPECT, since join[0] below needs an element.
  ASSERT_EQ(join.size(), 1u);
  EXPECT_EQ(join[0].body, R"({"planned_duration_bucket":"25m","protocol_version":2})");
  EXPECT_EQ(join[0].header("Authorization"), "Bearer " + joined.token);
  EXPECT_EQ(join[0].header("Content-Type"), "application/json");

  // The epoch 3 is chosen by the caller and handed back on the event below, which shows that
  // events carry the number given to the open that made their socket.
  ASSERT_TRUE(transport.open_socket(joined.response.websocket_url, join_headers(joined), 3).ok());
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{3, "pong"}}));

  // The ticket was single use.
  EXPECT_EQ(transport.open_socket(joined.response.websocket_url, join_headers(joined), 4).error(),
            SocketOpenError::Failed);
  // A failed open must not cost the working socket: open_socket replaces the slot only after
  // success.
  EXPECT_TRUE(transport.has_socket());
}

// Runs each reply through activate and checks the id or the kind of failure, including the waits
// read from Retry-After.
TEST(PresenceTransport, ClassifiesActivationReplies) {
  using F = credential::ActivationFailure;
  // A case sets either id, for success, or failure. The indexes, as the cases use them, are 0 for
  // the cap, 1 for the network, 2 for a rate limit and 3 for a rejection. retry_secs counts only
  // with index 2.
  struct Case {
    const char* name;
    FakeReply reply;
    std::optional<std::string> id;
    std::optional<std::size_t> failure;  // index in F::value
    std::uint64_t retry_secs = 0;
  };
  // The last rows send status 201 and still expect index 1: the exchange fails before the status
  // is looked at. The padded body has 65 * 1024 = 66560 filler bytes, over the cap of 64 * 1024 =
  // 65536, and the nested arrays go 129 deep.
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
      {"reset mid-reply",
       [] {
         // The body would be a good answer if it arrived whole, so the failure can only come from
         // the broken connection.
         auto r = FakeReply::json(201, R"({"credential_id":"c-1"})");
         r.reset_mid_reply = true;
         return r;
       }(),
       {},
       1},
      {"body over 64 KiB",
       FakeReply::json(201, R"({"credential_id":"c-1","pad":")" + std::string(65 * 1024, 'x') + "\"}"),
       {},
       1},
      {"JSON deeper than 128", FakeReply::json(201, std::string(129, '[') + std::string(129, ']')), {}, 1},
  };
  FakePresence fake;
  RuntimeTransport transport(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fake and one transport serve all the cases, so this also shows that a failed exchange
    // does not spoil the next one.
    fake.script("/activate", c.reply);
    auto result = transport.activate(fake.origin(), activation());
    if (c.id) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.value(), *c.id);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().value.index(), *c.failure);
    // The wait is compared only for a rate limit; for other kinds retry_secs keeps its 0 and is
    // not read.
    if (auto* limited = std::get_if<F::RateLimited>(&result.error().value)) {
      EXPECT_EQ(limited->retry_after, timer::Duration::from_secs(c.retry_secs));
    }
  }
}

// Checks both token endpoints. Each has its own failure for a success status that lacks the
// expected member, and the error codes map one to one onto the failures.
TEST(PresenceTransport, ClassifiesTokenReplies) {
  using token::TokenFailure;
  const token::TokenCommand challenge{token::TokenCommand::RequestChallenge{"c-1"}};
  const token::TokenCommand request{token::TokenCommand::RequestToken{"c-1", "ch", std::string(88, 'A')}};
  // challenge selects both the path that is scripted and the command that is sent; the two must
  // agree, or the scripted reply would wait on a path nobody asks for.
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
  // All the known codes are sent with status 400, including rate_limited, so only the code in the
  // body can tell them apart.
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

// Join failures follow the status alone. The 429 row sends a Retry-After of 5, but JoinFailure has
// no room for a wait, so only the kind is checked.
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
  // The line break is refused when the exchange starts, which comes back as an adapter failure.
  // Hence Unavailable and not Unauthorized, though no server has answered.
  EXPECT_EQ(transport.join(fake.origin(), secret("Bearer tok\r\nX-Evil: 1"), join_request()).error(),
            JoinFailure::Unavailable);
  EXPECT_EQ(fake.connections(), before);
}

// Covers the reply table for recovery, then how a successful reply is read, and last which
// credential header went out for a grant and for a token.
TEST(PresenceTransport, ClassifiesRecoveryRepliesAndFollowsNoRedirect) {
  using F = RecoverFailure;
  FakePresence fake;
  RuntimeTransport transport(options());
  const transfer::RecoverRequest request{"t1", "op-1", transfer::RecoverAction::Resume};
  const RecoveryCredential grant{RecoveryCredential::Grant{secret("g-1")}};
  // The target is on the same fake, so a followed redirect would show up as a request to
  // /elsewhere; the check after the loop finds none.
  FakeReply redirect = FakeReply::json(302, "{}");
  redirect.headers.emplace_back("Location", fake.origin() + "/elsewhere");
  struct Case {
    const char* name;
    FakeReply reply;
    F failure;
  };
  // The 401 rows show that the code alone is not enough: the same code gives a renewable failure
  // only when retryable is present and true. The 429 rows show the limits: 0 is raised to 1, 7200
  // is cut to 3600, and an unreadable or missing value gives 60.
  const Case cases[] = {
      {"expired, retryable", FakeReply::json(401, error_body("transfer_grant_expired", true)), F{F::GrantExpired{}}},
      {"expired, not retryable", FakeReply::json(401, error_body("transfer_grant_expired", false)), F{F::Rejected{}}},
      {"expired, retryable missing", FakeReply::json(401, error_body("transfer_grant_expired")), F{F::Rejected{}}},
      {"credential required, retryable", FakeReply::json(401, error_body("transfer_credential_required", true)),
       F{F::CredentialRequired{}}},
      {"credential required, not retryable", FakeReply::json(401, error_body("transfer_credential_required", false)),
       F{F::Rejected{}}},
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
  fake.script("/v2/transfers/recover",
              FakeReply::json(200, R"({"outcome":"ended","transfer_id":"a","transfer_id":"t1"})"));
  auto ended = transport.recover_transfer(fake.origin(), grant, request);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(std::get<transfer::RecoverResponse::Ended>(ended.value().value).transfer_id, "t1");

  fake.script("/v2/transfers/recover", FakeReply::json(200, R"({"outcome":"ended","transfer_id":"t1"})"));
  ASSERT_TRUE(
      transport.recover_transfer(fake.origin(), RecoveryCredential{RecoveryCredential::Token{secret("tok")}}, request)
          .ok());
  // The fake keeps requests in the order they came, so the first is from the table, sent with the
  // grant, and the last is the one sent with the token. Each must carry its own header and not the
  // other's.
  auto sent = fake.requests_to("/v2/transfers/recover");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.front().header("X-Transfer-Grant"), "g-1");
  EXPECT_EQ(sent.front().header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.front().body, R"({"action":"resume","operation_id":"op-1","transfer_id":"t1"})");
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.back().header("X-Transfer-Grant"), std::nullopt);
  EXPECT_EQ(sent.back().header("Content-Type"), "application/json");
}

// A 307 keeps the method and body, so the join does reach the second server, but the bearer must
// stay behind with the first.
TEST(PresenceTransport, AJoinRedirectedToAnotherOriginCarriesNoAuthorization) {
  FakePresence fake, other;
  // The second server would accept this token, so the Unauthorized below speaks for a header that
  // was not sent and not for a wrong one.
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

// Shows the two ways out of an exchange whose server never answers: cancelling the token from
// another thread, and the transport's own bound.
TEST(PresenceTransport, CancellationAndTheBoundEndAHungExchange) {
  FakePresence fake;
  fake.accept_token("tok");
  {
    // Cancelled from another thread while the server holds the reply.
    RuntimeTransport transport(options());
    // The test keeps its copy after start_session; both copies share one state, so cancelling this
    // one reaches the transport.
    OperationToken token;
    transport.start_session(token);
    FakeReply hung = FakeReply::json(200, "{}");
    hung.hang = true;
    fake.script("/v1/join", hung);
    std::thread canceller([&] {
      // Waits until the request has arrived, so the cancel strikes an exchange under way and not
      // one that has yet to start.
      fake.wait_for_requests("/v1/join");
      token.cancel();
    });
    auto started = Clock::now();
    EXPECT_EQ(transport.join(fake.origin(), secret("Bearer tok"), join_request()).error(), JoinFailure::Unavailable);
    // The transport's bound is 30 s here, so ending before the limit, 10 s before scaling, shows
    // that the cancel and not the bound ended the call.
    EXPECT_LT(Clock::now() - started, testing_support::scaled(10s));
    canceller.join();

    // A cancelled token opens no connection at all.
    auto before = fake.connections();
    // Activation has no failure of its own for a cancelled call and reports the network kind,
    // index 1; opening a socket does tell Cancelled apart.
    EXPECT_EQ(transport.activate(fake.origin(), activation()).error().value.index(), 1u);
    EXPECT_EQ(transport.open_socket(fake.socket_url("pool-a"), {}, 1).error(), SocketOpenError::Cancelled);
    EXPECT_EQ(fake.connections(), before);
  }
  {
    // No deadline from the driver: the injected bound still ends a hang.
    RuntimeTransport transport(options(200ms));
    // An answer of 201 with an empty object would be a rejection, index 3. Getting index 1 shows
    // that the call ended without a reply.
    FakeReply hung = FakeReply::json(201, "{}");
    hung.hang = true;
    fake.script("/activate", hung);
    EXPECT_EQ(transport.activate(fake.origin(), activation()).error().value.index(), 1u);
  }
  fake.release();
}

// Socket tests that skip the HTTP steps: the fake is told directly which token and tickets to
// accept, and open() takes care of the wait on the server's side.
class PoolSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.accept_token("tok");
    // A ticket works once, so a test that opens several sockets needs several; four are ready,
    // numbered 0 to 3.
    for (int i = 0; i < 4; ++i) fake.add_ticket("ticket-" + std::to_string(i));
  }
  SocketHeaders headers(int ticket) {
    SocketHeaders h;
    h.emplace("Authorization", secret("Bearer tok"));
    h.emplace("X-Assignment-Ticket", secret("ticket-" + std::to_string(ticket)));
    return h;
  }
  // Each open in a test needs a ticket number not used before. The ASSERTs leave only this helper
  // and not the calling test.
  void open(std::uint64_t epoch = 1, int ticket = 0) {
    ASSERT_TRUE(transport.open_socket(fake.socket_url("pool-a"), headers(ticket), epoch).ok());
    // The client may see the handshake's answer before the fake has its side in place.
    ASSERT_TRUE(fake.wait_for_sockets(++opened));
  }
  // Counts all sockets this test has opened, closed ones included: the second open waits for 2
  // even when the first socket has already gone.
  std::size_t opened = 0;

  // Declared before the transport so that it is destroyed after it, and the server outlives the
  // client's socket.
  FakePresence fake;
  RuntimeTransport transport{options()};
};

// Checks a close with a code and one without. In both the event comes once, and the slot is
// already empty when it is returned.
TEST_F(PoolSocket, CloseFramesPassWithTheirCodeAndEmptyTheSlot) {
  open(1, 0);
  ASSERT_TRUE(fake.send({FakeFrame::close(4001, "superseded")}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Closed{1, 4001, "superseded"}}));
  EXPECT_FALSE(transport.has_socket());
  // A second call finds no socket, so the close is not reported again.
  EXPECT_EQ(transport.next_socket_event(), std::nullopt);

  open(2, 1);
  // A close frame without a code is reported as 1005, the number the WebSocket standard keeps for
  // "no status received", with an empty reason.
  ASSERT_TRUE(fake.send({FakeFrame::close(std::nullopt)}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Closed{2, 1005, ""}}));
  EXPECT_FALSE(transport.has_socket());
}

// Messages the driver has no use for are passed over without an event, while a broken connection
// or a message that is too large ends the socket as Dropped.
TEST_F(PoolSocket, SkipsBinaryAndPingFramesAndDropsOnResetOrAnOversizedMessage) {
  open(1, 0);
  // Well under the size that is refused further down, so it must arrive whole and as one event.
  const std::string long_text(4097, 'a');
  ASSERT_TRUE(
      fake.send({FakeFrame::binary("bin"), FakeFrame::ping(), FakeFrame::text("first"), FakeFrame::text(long_text)}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, "first"}}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, long_text}}));
  ASSERT_TRUE(fake.send({FakeFrame::reset()}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Dropped{1}}));
  EXPECT_FALSE(transport.has_socket());

  open(2, 1);
  // 70 * 1024 = 71680 bytes is more than the socket takes. The whole connection goes, not just the
  // message, and the send after it fails because the slot is empty.
  ASSERT_TRUE(fake.send({FakeFrame::text(std::string(70 * 1024, 'x'))}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Dropped{2}}));
  EXPECT_EQ(transport.send_text("ping").error(), SendFailure{});
}

TEST_F(PoolSocket, AHeaderWithALineFeedFailsBeforeAnyConnection) {
  auto h = headers(0);
  // The value begins with a ticket the fake knows, so nothing but the line feed can be the reason
  // for refusing it.
  h["X-Assignment-Ticket"] = secret("ticket-0\nX-Evil: 1");
  EXPECT_EQ(transport.open_socket(fake.socket_url("pool-a"), h, 1).error(), SocketOpenError::Failed);
  EXPECT_EQ(transport.open_socket("http://127.0.0.1:1/v1/pools/a/connect", headers(0), 1).error(),
            SocketOpenError::Failed);
  EXPECT_EQ(fake.connections(), 0u);
}

// The driver need not close the old socket first: the fake sees the first one end, and the text
// then comes with the second epoch.
TEST_F(PoolSocket, ASecondOpenReplacesTheFirst) {
  open(1, 0);
  open(2, 1);
  EXPECT_TRUE(fake.wait_for_socket_ends(1));
  ASSERT_TRUE(fake.send({FakeFrame::text("to the second")}));
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{2, "to the second"}}));
}

// A close toward a peer that never answers ends at the shutdown bound: 100 ms
// unless set, from begin_shutdown or, outside a shutdown, from the close.
TEST(PresenceTransport, ACloseTowardASilentPeerEndsAtTheShutdownBound) {
  // Pins the default, which the first case relies on by setting no bound of its own.
  EXPECT_EQ(TransportOptions{}.shutdown_bound, 100ms);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> bound;  // none: the default
    bool shutdown_first;
  };
  const Case cases[] = {
      {"default, after begin_shutdown", std::nullopt, true},
      {"300 ms, after begin_shutdown", 300ms, true},
      {"300 ms, a close alone", 300ms, false},
  };
  FakePresence fake;
  fake.accept_token("tok");
  // Sockets still open as usual, but the fake leaves the closing handshake unanswered, so only the
  // deadline can end the close.
  fake.silent_sockets(true);
  int ticket = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options();
    if (c.bound) o.shutdown_bound = *c.bound;
    RuntimeTransport transport(o);
    fake.add_ticket("ticket-" + std::to_string(ticket));
    SocketHeaders headers;
    headers.emplace("Authorization", secret("Bearer tok"));
    headers.emplace("X-Assignment-Ticket", secret("ticket-" + std::to_string(ticket)));
    ASSERT_TRUE(transport.open_socket(fake.socket_url("pool-a"), headers, 1).ok());
    // The number does two jobs: ticket-0 is used first, then the increment makes it 1, which is
    // both the count of sockets to wait for and the next case's ticket.
    ASSERT_TRUE(fake.wait_for_sockets(++ticket));
    auto started = Clock::now();
    // When this comes first it fixes the deadline; without it close_socket takes the same bound
    // from its own start. The time measured is therefore compared with one value in all cases.
    if (c.shutdown_first) transport.begin_shutdown();
    transport.close_socket();
    const auto took = Clock::now() - started;
    // The silent peer holds the close to the full bound; the upper limit only
    // catches a close that waits on the peer, so it grows on a loaded machine.
    EXPECT_GE(took, o.shutdown_bound);
    EXPECT_LT(took, o.shutdown_bound + testing_support::scaled(2s));
    EXPECT_FALSE(transport.has_socket());
  }
}

// Checks HTTP and WebSocket alike: a trusted chain with the right name works, while a wrong name
// or an unknown issuer is refused.
TEST(PresenceTransportTls, VerifiesTheChainAndTheHostName) {
  testing_support::TestCa ca;
  FakePresence fake(ca.issue());
  // Signed by the same CA as the good server, so its chain is accepted and only the host name can
  // be the reason to refuse it.
  FakePresence wrong_name(ca.issue({"DNS:elsewhere.example"}, "elsewhere.example"));
  TransportOptions trusted = options();
  trusted.trust = base::http::Trust::pem(ca.cert_pem());

  RuntimeTransport transport(trusted);
  auto joined = join_through_the_fake(transport, fake.tls_origin());
  // The flag asks for the TLS form of the URL, which must equal the one the join handed out.
  auto url = fake.socket_url("pool-a", true);
  EXPECT_EQ(joined.response.websocket_url, url);
  ASSERT_TRUE(transport.open_socket(url, join_headers(joined), 1).ok());
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, "pong"}}));

  // Another name, or no test CA: both stacks refuse.
  fake.add_ticket("t-2");
  // The wrong server knows the token and the ticket, so a refusal cannot come from the
  // credentials.
  wrong_name.accept_token(joined.token);
  wrong_name.add_ticket("t-2");
  SocketHeaders h;
  h.emplace("Authorization", SecretText::concat("Bearer ", joined.token));
  h.emplace("X-Assignment-Ticket", secret("t-2"));
  EXPECT_EQ(transport.activate(wrong_name.tls_origin(), activation()).error().value.index(), 1u);
  EXPECT_EQ(transport.open_socket(wrong_name.socket_url("pool-a", true), h, 2).error(), SocketOpenError::Failed);
  // Uses the default trust, the system's roots, which do not include the test CA.
  RuntimeTransport untrusting(options());
  EXPECT_EQ(untrusting.activate(fake.tls_origin(), activation()).error().value.index(), 1u);
  EXPECT_EQ(untrusting.open_socket(url, h, 2).error(), SocketOpenError::Failed);
  // The refused open above has left the first socket in the slot.
  EXPECT_TRUE(transport.has_socket());
}

// A live session on the join pool; the fake runs transfers from it by itself.
class PoolTransfer : public ::testing::Test {
 protected:
  using State = testing_support::FakeTransferState;
  using Outcome = transfer::RecoverResponse;
  // A failure cannot hide as a crash of the test.
  using Answer = std::variant<Outcome, RecoverFailure>;

  // Uses epoch 1 for the source socket, which is why the frame readers below default to 1.
  void SetUp() override {
    joined = join_through_the_fake(transport, fake.origin());
    ASSERT_TRUE(transport.open_socket(joined.response.websocket_url, join_headers(joined), 1).ok());
    ASSERT_TRUE(fake.wait_for_sockets(1));
  }

  // The next text on the socket of `epoch`, read as a transfer frame.
  std::optional<transfer::TransferFrame> next_frame(std::uint64_t epoch = 1) {
    auto event = next_event(transport);
    auto* text = event ? std::get_if<DriverSocketEvent::Text>(&event->value) : nullptr;
    // A text from another epoch gives nullopt, as do a timeout, a close and a drop, so a test
    // cannot mistake a frame from the wrong socket for its own.
    if (text == nullptr || text->epoch != epoch) return std::nullopt;
    return transfer::parse_frame(text->text);
  }
  template <class T>
  T next(std::uint64_t epoch = 1) {
    // A wrong or missing frame marks the test as failed and gives back an empty T, so the caller
    // goes on and shows its own mismatches instead of stopping on a bad std::get.
    auto frame = next_frame(epoch);
    EXPECT_TRUE(frame && std::holds_alternative<T>(frame->value));
    return frame && std::holds_alternative<T>(frame->value) ? std::get<T>(frame->value) : T{};
  }

  // Offered by the fake and read off the socket.
  testing_support::FakeTransfer offer(testing_support::FakeTransferPlan plan = {}) {
    // Reads the offer off the socket as well, so that the next call to next() sees the frame after
    // it and not this one.
    auto offered = fake.offer_transfer(plan);
    EXPECT_TRUE(offered);
    auto read = next<transfer::TransferOffer>();
    EXPECT_EQ(read.transfer_id, offered ? offered->transfer_id : "");
    return offered.value_or(testing_support::FakeTransfer{});
  }
  // Tells the server that the device is ready to move, which is what makes it assign a destination
  // and, unless told to withhold it, send the ticket.
  void ready(const std::string& transfer_id) {
    ASSERT_TRUE(
        transport.send_text(R"({"type":"transfer_ready","transfer_id":")" + transfer_id + R"(","client_seq":1})").ok());
  }

  static RecoveryCredential grant(const std::string& text) { return {RecoveryCredential::Grant{secret(text)}}; }
  static RecoveryCredential token(const std::string& text) { return {RecoveryCredential::Token{secret(text)}}; }
  Answer recover(const std::string& id, const RecoveryCredential& credential,
                 transfer::RecoverAction action = transfer::RecoverAction::Resume) {
    // The operation id ends in the action's wire name, for example 1-1-leave, so a resume and a
    // leave for one transfer have different ids.
    auto r = transport.recover_transfer(fake.origin(), credential,
                                        transfer::RecoverRequest{id, "1-1-" + std::string(wire_name(action)), action});
    // The index is 0 for an outcome and 1 for a failure, and the two can be compared as one value
    // with EXPECT_EQ.
    if (r.ok()) return Answer{std::in_place_index<0>, std::move(r).value()};
    return Answer{std::in_place_index<1>, r.error()};
  }
  // Only for an answer known to be an assignment: std::get throws for a failure or any other
  // outcome.
  static transfer::TransferAssignment assignment_of(const Answer& a) {
    return std::get<transfer::TransferAssignment>(std::get<Outcome>(a).value);
  }

  // The destination's connect: the assignment's ticket beside one credential.
  base::Result<void, SocketOpenError> connect(const transfer::TransferAssignment& a, const SocketHeaders& credential,
                                              std::uint64_t epoch) {
    SocketHeaders h = credential;
    // The ticket names the place and the credential proves who is asking; the destination wants
    // both, and the caller chooses which credential goes along.
    h.emplace("X-Assignment-Ticket", a.assignment_ticket);
    return transport.open_socket(a.websocket_url, h, epoch);
  }
  static SocketHeaders by_grant(const std::string& g) { return {{"X-Transfer-Grant", secret(g)}}; }
  SocketHeaders by_token() const { return {{"Authorization", SecretText::concat("Bearer ", joined.token)}}; }

  FakePresence fake;
  RuntimeTransport transport{options()};
  Joined joined;
};

// Follows a transfer without trouble: offer, ready, ticket, then a connect to pool-b that takes
// the place of the socket to pool-a.
TEST_F(PoolTransfer, OfferReadyTicketAndTheDestinationConnect) {
  auto offered = fake.offer_transfer();
  ASSERT_TRUE(offered);
  auto offer = next<transfer::TransferOffer>();
  EXPECT_EQ(offer.transfer_id, offered->transfer_id);
  EXPECT_EQ(offer.source_generation, joined.response.generation);
  EXPECT_EQ(offer.destination_pool_id, "pool-b");
  EXPECT_EQ(offer.recovery_grant.view(), offered->recovery_grant);
  EXPECT_GT(offer.ready_expires_at_ms, 0u);

  // Until the device says it is ready, recovery is pending.
  EXPECT_EQ(recover(offered->transfer_id, grant(offered->recovery_grant)),
            Answer(Outcome{Outcome::Pending{offered->transfer_id, 1000}}));

  // From here the fake moves on by itself: it assigns pool-b and sends the ticket down the source
  // socket, which is still epoch 1.
  ready(offered->transfer_id);
  auto ticket = next<transfer::TransferAssignment>();
  EXPECT_EQ(ticket.transfer_id, offered->transfer_id);
  EXPECT_EQ(ticket.pool_id, "pool-b");
  EXPECT_EQ(ticket.protocol_version, 2);
  // Each assignment raises the generation, so the newer place can be told from the older one.
  EXPECT_GT(ticket.generation, offer.source_generation);
  EXPECT_GT(ticket.ticket_expires_at_ms, 0u);
  EXPECT_EQ(ticket.websocket_url, fake.socket_url("pool-b"));
  EXPECT_EQ(ticket.connection_auth, transfer::ConnectionAuth::TransferGrant);
  EXPECT_EQ(ticket.assignment_ticket.view(), fake.transfer(offered->transfer_id)->assignment_ticket);

  // A successful open replaces the socket in the slot, so the device leaves pool-a just by
  // connecting to pool-b. Both member counts are waited for because the server notices at its own
  // pace.
  ASSERT_TRUE(connect(ticket, by_grant(offered->recovery_grant), 2).ok());
  EXPECT_TRUE(fake.wait_for_members("pool-b", 1));
  EXPECT_TRUE(fake.wait_for_members("pool-a", 0));
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{2, "pong"}}));

  // The ticket was single use; the socket stays in place.
  EXPECT_FALSE(connect(ticket, by_grant(offered->recovery_grant), 3).ok());
  EXPECT_TRUE(transport.has_socket());
}

// Sets the transfer's state on the fake directly and checks that recovery reports it, without a
// ready message or a ticket frame.
TEST_F(PoolTransfer, RecoveryAnswersFromTheTransfersState) {
  testing_support::FakeTransferPlan plan;
  // Set to something other than the usual 1000, so the 250 in the answer must come from the plan.
  plan.retry_after_ms = 250;
  auto t = offer(plan);
  const auto g = grant(t.recovery_grant);
  EXPECT_EQ(recover(t.transfer_id, g), Answer(Outcome{Outcome::Pending{t.transfer_id, 250}}));

  // Assigned (no ticket frame needed): the assignment carries a usable ticket,
  // and a fresh one once that was used.
  fake.set_transfer_state(t.transfer_id, State::Assigned);
  auto first = recover(t.transfer_id, g);
  auto assignment = assignment_of(first);
  EXPECT_EQ(assignment.pool_id, "pool-b");
  EXPECT_EQ(assignment.generation, 2u);
  EXPECT_EQ(assignment.connection_auth, transfer::ConnectionAuth::TransferGrant);
  // Asking again before the ticket is used gives the same answer, ticket included, so a lost reply
  // can simply be asked for once more.
  EXPECT_EQ(recover(t.transfer_id, g), first);
  ASSERT_TRUE(connect(assignment, by_grant(t.recovery_grant), 2).ok());
  // The connect above has used the ticket up, so recovery must now hand out a different one.
  EXPECT_NE(assignment_of(recover(t.transfer_id, g)).assignment_ticket, assignment.assignment_ticket);

  // A presence token is as good as the grant.
  fake.set_transfer_state(t.transfer_id, State::Ended);
  EXPECT_EQ(recover(t.transfer_id, token(joined.token)), Answer(Outcome{Outcome::Ended{t.transfer_id}}));
}

// Covers the two ways a transfer ends without a move: the server calls it off and the device stays
// at generation 1, or the device leaves.
TEST_F(PoolTransfer, ACancelledTransferRetainsTheSourceAndLeavingEndsOne) {
  auto t = offer();
  ASSERT_TRUE(fake.cancel_transfer(t.transfer_id));
  EXPECT_EQ(next<transfer::TransferCancelled>(), (transfer::TransferCancelled{t.transfer_id, 1}));
  EXPECT_EQ(recover(t.transfer_id, grant(t.recovery_grant)),
            Answer(Outcome{Outcome::SourceRetained{t.transfer_id, 1}}));

  auto left = offer();
  EXPECT_EQ(recover(left.transfer_id, grant(left.recovery_grant), transfer::RecoverAction::Leave),
            Answer(Outcome{Outcome::Ended{left.transfer_id}}));
  EXPECT_EQ(fake.transfer(left.transfer_id)->state, State::Ended);
  auto sent = fake.requests_to("/v2/transfers/recover");
  ASSERT_FALSE(sent.empty());
  // Shows the leave as it was sent: compact, members in sorted order, with the action and an
  // operation id to match.
  EXPECT_EQ(sent.back().body,
            R"({"action":"leave","operation_id":"1-1-leave","transfer_id":")" + left.transfer_id + "\"}");

  // Scripted replies still come first.
  fake.script("/v2/transfers/recover", FakeReply::json(403, "{}"));
  EXPECT_EQ(recover(t.transfer_id, grant(t.recovery_grant)), Answer(RecoverFailure{RecoverFailure::Rejected{}}));
}

// The ticket frame never comes, as if lost, so the device has to get its assignment over HTTP.
TEST_F(PoolTransfer, AWithheldTicketLeavesTheDeviceToRecovery) {
  testing_support::FakeTransferPlan plan;
  plan.withhold_ticket = true;
  auto t = offer(plan);
  ready(t.transfer_id);
  // Waits until the assignment exists, since recovery before that would answer pending.
  ASSERT_TRUE(fake.wait_for_transfer(t.transfer_id, State::Assigned));
  // The fake answers in order: a ticket would have come before this pong.
  ASSERT_TRUE(transport.send_text("ping").ok());
  EXPECT_EQ(next_event(transport), (DriverSocketEvent{DriverSocketEvent::Text{1, "pong"}}));

  auto assignment = assignment_of(recover(t.transfer_id, grant(t.recovery_grant)));
  EXPECT_EQ(assignment.assignment_ticket.view(), fake.transfer(t.transfer_id)->assignment_ticket);

  // Sent late on request, it is the same assignment.
  ASSERT_TRUE(fake.send_ticket(t.transfer_id));
  // The frame that comes late equals the recovered assignment in full, so a device that sees both
  // has nothing to choose between.
  EXPECT_EQ(next<transfer::TransferAssignment>(), assignment);
  ASSERT_TRUE(connect(assignment, by_grant(t.recovery_grant), 2).ok());
  EXPECT_TRUE(fake.wait_for_members("pool-b", 1));
}

// The assignment says which credential its destination takes. Here it is the presence token, so
// the grant that works elsewhere is refused.
TEST_F(PoolTransfer, TheDestinationAsksForTheCredentialTheAssignmentNames) {
  testing_support::FakeTransferPlan plan;
  plan.connection_auth = transfer::ConnectionAuth::PresenceToken;
  auto t = offer(plan);
  ready(t.transfer_id);
  auto ticket = next<transfer::TransferAssignment>();
  EXPECT_EQ(ticket.connection_auth, transfer::ConnectionAuth::PresenceToken);
  // A refusal leaves the ticket unused.
  EXPECT_FALSE(connect(ticket, by_grant(t.recovery_grant), 2).ok());
  // The same ticket again with the right credential: it still works, because the refusal above
  // came before it was used.
  ASSERT_TRUE(connect(ticket, by_token(), 3).ok());
  EXPECT_TRUE(fake.wait_for_members("pool-b", 1));
}

// Separates credentials that are simply wrong, which are rejected for good, from those that have
// run out, which the device can renew.
TEST_F(PoolTransfer, RecoveryRefusesForeignAndExpiredCredentials) {
  auto t = offer();
  auto other = offer();
  using F = RecoverFailure;
  // The answer expected whenever a good credential is shown, used again below; 1000 is the wait
  // the fake gives when the plan sets none.
  const Answer pending{Outcome{Outcome::Pending{t.transfer_id, 1000}}};
  // This grant is real but belongs to the other transfer: a grant opens only its own.
  EXPECT_EQ(recover(t.transfer_id, grant(other.recovery_grant)), Answer(F{F::Rejected{}}));
  EXPECT_EQ(recover(t.transfer_id, grant("grant-unknown")), Answer(F{F::Rejected{}}));
  EXPECT_EQ(recover(t.transfer_id, token("tok-unknown")), Answer(F{F::Rejected{}}));
  // An unknown transfer is Unavailable and not Rejected, although the grant itself is known.
  EXPECT_EQ(recover("tr-unknown", grant(t.recovery_grant)), Answer(F{F::Unavailable{}}));

  // An expired grant or token can be renewed: the reply says which.
  fake.expire_grants();
  EXPECT_EQ(recover(t.transfer_id, grant(t.recovery_grant)), Answer(F{F::GrantExpired{}}));
  // Only the grants have run out so far, so the token still gets an answer. Once it has expired
  // too, the failure names the token's renewal instead.
  EXPECT_EQ(recover(t.transfer_id, token(joined.token)), pending);
  fake.expire_tokens();
  EXPECT_EQ(recover(t.transfer_id, token(joined.token)), Answer(F{F::CredentialRequired{}}));
  fake.accept_token("tok-fresh");
  EXPECT_EQ(recover(t.transfer_id, token("tok-fresh")), pending);

  // The destination refuses the expired grant too, and the ticket survives it.
  fake.set_transfer_state(t.transfer_id, State::Assigned);
  auto assignment = assignment_of(recover(t.transfer_id, token("tok-fresh")));
  EXPECT_FALSE(connect(assignment, by_grant(t.recovery_grant), 2).ok());
  EXPECT_EQ(fake.members("pool-b"), 0u);
  fake.accept_grant(t.recovery_grant);
  // The same ticket that was refused a moment ago with the expired grant now opens the socket, so
  // the refusal did not use it up.
  EXPECT_TRUE(connect(assignment, by_grant(t.recovery_grant), 2).ok());
}

// Shows an expired token refused at the join and at the socket, and that a renewed token works
// with the ticket from before.
TEST(PresenceTransport, AnExpiredTokenIsRefusedWithItsOwnCodeWhereverItGoes) {
  FakePresence fake;
  RuntimeTransport transport(options());
  auto joined = join_through_the_fake(transport, fake.origin());
  fake.expire_tokens();

  auto refused = transport.join(fake.origin(), SecretText::concat("Bearer ", joined.token), join_request());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), JoinFailure::Unauthorized);
  // join() reduces the reply to Unauthorized and drops the body, so the same request is sent again
  // with a plain HTTP client to read the error code itself.
  base::http::Policy policy;
  policy.schemes = "http";
  base::http::Request request;
  request.method = "POST";
  request.url = fake.origin() + "/v1/join";
  request.headers = {{"Authorization", "Bearer " + joined.token}, {"Content-Type", "application/json"}};
  request.body = R"({"planned_duration_bucket":"25m","protocol_version":2})";
  auto reply = base::http::Client(policy).perform(request);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 401);
  EXPECT_EQ(nlohmann::json::parse(reply.value().body)["error"]["code"], FakePresence::kTokenExpired);

  // The socket refuses it before taking the ticket; a new token then opens.
  EXPECT_FALSE(transport.open_socket(joined.response.websocket_url, join_headers(joined), 1).ok());
  auto renewed = join_through_the_fake(transport, fake.origin());
  SocketHeaders h = join_headers(joined);
  // Only the token is swapped; the ticket is still the one from the first join, which the refused
  // open above has left usable.
  h["Authorization"] = SecretText::concat("Bearer ", renewed.token);
  EXPECT_TRUE(transport.open_socket(joined.response.websocket_url, h, 2).ok());
}

}  // namespace
}  // namespace presence::adapters

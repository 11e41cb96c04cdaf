/*
 * Steps a PresenceDriver poll by poll against a scripted transport, a hand-moved clock and an
 * in-memory keychain, then checks what it sent, showed, logged and counted. Tests talk to the fake
 * transport through the shared Net: replies and socket events are queued in it before the poll
 * that consumes them, and calls, headers and deadlines are read back afterwards. A poll does one
 * bounded piece of work, so the number of polls between two checks is part of what is being
 * tested. Taking the calls or the log also empties them, so a later comparison sees just what
 * happened since. The second half takes an already live session through pool transfers, where the
 * wall clock is pinned because offers expire at a wall-clock time.
 */
#include "presence/driver/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_runtime_clock.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_transport.hpp"

namespace presence::driver {
namespace {

using adapters::DriverSocketEvent;
using adapters::JoinFailure;
using adapters::SocketOpenError;
using measurement::attempt::AttemptResult;
using scripted::FakeTransport;
using scripted::join_reply;
using scripted::kOrigin;
using scripted::Net;
using testing_support::LogCapture;
using testing_support::ManualRuntimeClock;
using testing_support::MemoryKeychain;
using token::TokenFailure;
using F = credential::ActivationFailure;

using Calls = std::vector<std::string>;

// The number at the end is the socket epoch. The first socket a fresh driver opens has epoch 1,
// and a reconnect shows up as 2.
const std::string kOpenA = "open " + scripted::socket_url("pool-a") + " 1";

// Ids and states are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes. The caller picks the revision: 1 for the first roster on a socket, a higher one for
// a later change.
std::string roster(std::uint64_t revision, std::vector<std::pair<std::string, std::string>> members) {
  std::string out = R"({"type":"presence_snapshot","revision":)" + std::to_string(revision) + R"(,"members":[)";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"ephemeral_id":")" + members[i].first + R"(","state":")" + members[i].second + R"("})";
  }
  return out + "]}";
}

// The members are public because the scripts of the failure table are plain functions that receive
// the fixture and call its helpers from outside the class.
class DriverTest : public ::testing::Test {
 public:
  void SetUp() override { make(std::string(kOrigin)); }

  // Replaces the net and the driver but keeps the clock, keychain, token, attempts and connection
  // counter. A test that needs a first activation again must assign a new keychain before calling
  // this, since the driver is handed the keychain at construction and a stored key makes it skip
  // activation.
  void make(std::optional<std::string> origin) {
    net = std::make_shared<Net>();
    DriverOptions options;
    // Reads the same manual clock as the driver's own time, so a deadline handed to the transport
    // equals `instant(...)` computed in a test exactly, with no tolerance.
    options.instant_now = [this] { return instant(clock->now()); };
    driver = std::make_unique<PresenceDriver>(std::move(origin), clock, std::make_unique<FakeTransport>(net), keychain,
                                              std::move(options));
    // Hands out a completion that records how the attempt ended. The order of `attempts` is
    // therefore the order in which attempts finished.
    driver->install_attempts([this](measurement::attempt::Kind kind) {
      EXPECT_EQ(kind, measurement::attempt::Kind::PresenceConnection);
      return std::optional<measurement::attempt::Completion>([this](AttemptResult r) { attempts.push_back(r); });
    });
    driver->share_connection_counter(connections);
  }

  // Seconds and nanoseconds are separate parts of one duration: 4.5 s is 4 in `secs` plus
  // 500,000,000 in `nanos`, and both have to be added.
  operation::Instant instant(Duration d) const {
    return base + std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
  }

  // start_session returns true when the start failed, hence the EXPECT_FALSE. The fixture's token
  // is passed in, so a test can cancel the running session by cancelling `token`.
  void start(std::uint64_t generation = 1) { EXPECT_FALSE(driver->start_session("25m", token, generation)); }
  void polls(int n) {
    for (int i = 0; i < n; ++i) driver->poll();
  }
  // Start, activation, challenge, token, join and socket, then the first roster.
  void go_live(std::vector<std::pair<std::string, std::string>> members = {{"e-b", "focus"}}) {
    start();
    // Poll 1 activates the credential, poll 2 fetches the challenge, poll 3 trades it for a token,
    // and poll 4 does both the join and the socket open. With a key already in the keychain the
    // activation drops out and three polls are enough.
    polls(4);
    // The first argument is the epoch the frame claims to come from. It must match the driver's
    // current socket, so this helper needs a fresh driver whose first socket has epoch 1.
    net->text(1, roster(1, std::move(members)));
    driver->poll();
    // An open socket is still Connecting; the first roster makes it Connected. A failing ASSERT
    // returns from this helper alone, so the calling test would carry on.
    ASSERT_EQ(driver->snapshot().connection, ConnectionStatus::Connected);
    // Drops the calls and log lines of the way up, so that tests compare just what they cause
    // themselves.
    net->take_calls();
    (void)log.take();
  }
  std::uint64_t epoch() const { return driver->session().socket_epoch().value_or(0); }

  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>();
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<std::atomic<std::uint64_t>> connections = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Net> net;
  std::unique_ptr<PresenceDriver> driver;
  std::vector<AttemptResult> attempts;
  runtime::OperationToken token;
  // A fixed point instead of the real current time keeps the computed deadlines the same on each
  // run.
  operation::Instant base = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  LogCapture log;
};

TEST_F(DriverTest, AVisitReachesALiveRoster) {
  start();
  // The start itself makes no network call. It queues the activation, and that is enough for the
  // snapshot to say Connecting.
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Connecting);
  EXPECT_TRUE(driver->has_pending_action());
  polls(4);
  EXPECT_EQ(net->take_calls(), (Calls{"activate", "challenge", "token", "join", kOpenA}));
  // The socket carries the token and the join's ticket.
  EXPECT_EQ(net->open_headers.at(0).at("Authorization").view(), "Bearer tok-1");
  EXPECT_EQ(net->open_headers.at(0).at("X-Assignment-Ticket").view(), "ticket-pool-a");
  EXPECT_EQ(net->open_deadlines.at(0), std::nullopt);  // outside a transfer the driver sets no limit
  // The counter goes up and the attempt succeeds when the socket opens, before any roster has
  // arrived; the snapshot below still says Connecting.
  EXPECT_EQ(connections->load(), 1u);
  EXPECT_EQ(attempts, (std::vector<AttemptResult>{AttemptResult::Succeeded}));
  EXPECT_TRUE(keychain->contains(credential::kDeviceKeyAccount));
  EXPECT_TRUE(keychain->contains(credential::kCredentialMetadataAccount));
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Connecting);

  // Three members are sent and two are shown, because the driver leaves out its own id, `e-self`.
  // Slots do not follow the order of arrival: `e-c` comes first in the frame but is the resting
  // member in slot 1, and `e-b` gets slot 0.
  net->text(1, roster(1, {{"e-c", "rest"}, {"e-self", "focus"}, {"e-b", "focus"}}));
  driver->poll();
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Connected);
  EXPECT_EQ(s.visit_generation, 1u);
  EXPECT_EQ(s.members, (std::vector<DriverMember>{{0, false, false}, {1, true, false}}));
  EXPECT_EQ(s.visible_count, 2u);
  EXPECT_EQ(log.take(), (Calls{"presence_session_live"}));

  // Emotes from the pool show with the sender's slot.
  net->text(1, R"({"type":"emote","ephemeral_id":"e-c","kind":"kira"})");
  driver->poll();
  ASSERT_TRUE(driver->snapshot().received_emote);
  EXPECT_EQ(*driver->snapshot().received_emote, (ReceivedEmote{EmoteKind::Kira, 1, 1}));
}

// Emotes streamed by the pool do not hold back the roster change behind
// them: a worker cycle takes every queued socket event up to the socket
// queue's size, so 200 emotes and the change are through in four cycles
// (about a second), where one event a cycle took two hundred.
TEST_F(DriverTest, AStreamOfEmotesDoesNotHoldBackTheRosterChangeBehindIt) {
  // The driver moves into ManagedPresence here, so `driver` is empty for the rest of the test and
  // the fixture's start and poll helpers must not be used. The worker is run by hand with zero
  // waits, which makes cycles countable.
  auto presence = std::make_shared<runtime::ManagedPresence>(
      std::move(driver), std::make_shared<testing_support::ManualClock>(), runtime::WorkerStart::Manual,
      runtime::WorkerTiming{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
  auto worker = presence->take_worker();
  presence->start_visit_session("25m", 1);
  // One cycle does many driver steps: this one and the next are enough to get from the start to a
  // live roster, which takes five single polls elsewhere.
  ASSERT_TRUE(worker->cycle());
  net->text(1, roster(1, {{"e-b", "focus"}}));
  ASSERT_TRUE(worker->cycle());
  ASSERT_EQ(presence->poll()->members.size(), 1u);

  for (int i = 0; i < 200; ++i) net->text(1, R"({"type":"emote","ephemeral_id":"e-b","kind":"kira"})");
  // Queued last, as event 201. Its effect, a second member, can be seen once the 200 emotes ahead
  // of it have been taken.
  net->text(1, roster(2, {{"e-b", "focus"}, {"e-c", "rest"}}));
  int cycles = 0;
  // The limit lies above the 201 cycles that one event a cycle would need, so a slower worker ends
  // in a wrong count below and not in an endless loop.
  while (presence->poll()->members.size() != 2 && cycles < 300) {
    ASSERT_TRUE(worker->cycle());
    ++cycles;
  }
  // 201 events in exactly four cycles fit a batch of 51 to 66 events a cycle: 4 x 51 = 204 is
  // enough, while 3 x 66 = 198 is not. Changing the batch size outside that range changes this
  // number.
  EXPECT_EQ(cycles, 4);
  EXPECT_TRUE(net->events.empty());
}

TEST_F(DriverTest, SocketEventsAreReportedOnlyWhereAPollWouldTakeThem) {
  EXPECT_FALSE(driver->has_socket_event()) << "no session";
  go_live();
  EXPECT_FALSE(driver->has_socket_event());
  net->text(1, R"({"type":"emote","ephemeral_id":"e-b","kind":"kira"})");
  EXPECT_TRUE(driver->has_socket_event());
  driver->poll();
  EXPECT_FALSE(driver->has_socket_event());
  // Queued before the session ends, so that the false answer below comes from the session
  // expecting no socket and not from a test that forgot to send an event.
  net->text(1, R"({"type":"emote","ephemeral_id":"e-b","kind":"kira"})");
  driver->end_session();
  EXPECT_FALSE(driver->has_socket_event()) << "the session no longer expects a socket";
}

TEST_F(DriverTest, PresenceOffDoesNothing) {
  for (const char* origin : {"", " \t "}) {
    make(std::string(origin));
    // With presence off the start still counts as successful and the visit's generation is
    // recorded, yet neither the network nor the keychain is touched. The second origin checks that
    // white space alone is trimmed to nothing.
    start();
    polls(3);
    EXPECT_TRUE(net->calls.empty());
    EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Offline);
    EXPECT_EQ(driver->snapshot().visit_generation, 1u);
    EXPECT_TRUE(keychain->calls().empty());
  }
}

// One row per line of the failure table, plus the mended challenge fault and
// an unknown protocol version.
struct FailureRow {
  const char* name;
  // Runs after the driver is built and before the polls, to queue the failing reply. It may also
  // bring the session live itself, as the close row does.
  std::function<void(DriverTest&, Net&)> script;
  // Polls needed to reach the failing step: 1 for activation, 2 for the challenge, 3 for the
  // token, 4 for the join or the socket. A larger number could run into the next retry.
  int polls;
  std::vector<std::string> log;
  std::optional<ConnectionFailure> failure;
  // Expected consecutive_failures. Activation failures leave it at 0, because the credential
  // machine keeps its own retries.
  std::uint32_t counted;
  bool stopped;
  ConnectionStatus connection;
};

class DriverFailureTable : public DriverTest {};

// The rows fall into groups. Token, join and socket faults that may pass are counted and stay
// Connecting while a retry is due. Activation faults are not counted, and show Offline when the
// credential machine will not retry by itself. Faults that cannot mend set `stopped`, whether or
// not they were counted. Offline without `stopped` can still be retried by the user.
TEST_F(DriverFailureTable, EachFailureIsLoggedShownAndCounted) {
  // A challenge that arrives as a successful reply. The empty, 257-byte and newline rows use it,
  // so their `challenge_invalid` comes from the driver's own check of the text and not from an
  // error the transport reported.
  auto token_reply = [](std::string challenge) {
    return Net::TokenReply(adapters::TokenReply{adapters::TokenReply::Challenge{std::move(challenge)}});
  };
  // Fits both the challenge and the token queue, since the two requests share one reply type. The
  // queue a row pushes to decides which step fails.
  auto token_fail = [](TokenFailure k) { return Net::TokenReply(base::err(k)); };
  // One row a line reads as a table; the formatter would spread each over eight.
  // clang-format off
  const std::vector<FailureRow> rows = {
      {"activation capacity", [](DriverTest&, Net& n) { n.activate.push_back(base::err(F{F::CapacityReached{}})); }, 1,
       {"presence_activate_failed reason=capacity_reached"}, ConnectionFailure::CapacityReached, 0, false,
       ConnectionStatus::Offline},
      {"activation network", [](DriverTest&, Net& n) { n.activate.push_back(base::err(F{F::NetworkUnavailable{}})); }, 1,
       {"presence_activate_failed reason=network_unavailable"}, ConnectionFailure::NetworkUnavailable, 0, false,
       ConnectionStatus::Connecting},
      {"activation rate limited",
       [](DriverTest&, Net& n) { n.activate.push_back(base::err(F{F::RateLimited{Duration::from_secs(5)}})); }, 1,
       {"presence_activate_failed reason=rate_limited"}, ConnectionFailure::RateLimited, 0, false,
       ConnectionStatus::Connecting},
      {"activation rejected", [](DriverTest&, Net& n) { n.activate.push_back(base::err(F{F::Rejected{}})); }, 1,
       {"presence_activate_failed reason=rejected"}, ConnectionFailure::CredentialUnavailable, 0, false,
       ConnectionStatus::Offline},
      {"activation id refused", [](DriverTest&, Net& n) { n.activate.push_back(std::string("bad id!")); }, 1, {},
       ConnectionFailure::CredentialUnavailable, 0, false, ConnectionStatus::Offline},
      {"token rate limited", [=](DriverTest&, Net& n) { n.challenge.push_back(token_fail(TokenFailure::RateLimited)); },
       2, {"presence_token_failed reason=rate_limited"}, ConnectionFailure::RateLimited, 1, false,
       ConnectionStatus::Connecting},
      {"token network",
       [=](DriverTest&, Net& n) { n.token.push_back(token_fail(TokenFailure::NetworkUnavailable)); }, 3,
       {"presence_token_failed reason=network_unavailable"}, ConnectionFailure::NetworkUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"token challenge used", [=](DriverTest&, Net& n) { n.token.push_back(token_fail(TokenFailure::ChallengeUsed)); },
       3, {"presence_token_failed reason=challenge_used"}, ConnectionFailure::CredentialUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"token credential invalid",
       [=](DriverTest&, Net& n) { n.challenge.push_back(token_fail(TokenFailure::CredentialInvalid)); }, 2,
       {"presence_token_failed reason=credential_invalid"}, ConnectionFailure::CredentialUnavailable, 1, true,
       ConnectionStatus::Offline},
      {"challenge missing", [=](DriverTest&, Net& n) { n.challenge.push_back(token_fail(TokenFailure::ChallengeInvalid)); },
       2, {"presence_token_failed reason=challenge_invalid"}, ConnectionFailure::CredentialUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"challenge empty", [=](DriverTest&, Net& n) { n.challenge.push_back(token_reply("")); }, 2,
       {"presence_token_failed reason=challenge_invalid"}, ConnectionFailure::CredentialUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"challenge too long", [=](DriverTest&, Net& n) { n.challenge.push_back(token_reply(std::string(257, 'c'))); }, 2,
       {"presence_token_failed reason=challenge_invalid"}, ConnectionFailure::CredentialUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"challenge control byte", [=](DriverTest&, Net& n) { n.challenge.push_back(token_reply("ch\n1")); }, 2,
       {"presence_token_failed reason=challenge_invalid"}, ConnectionFailure::CredentialUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"join unavailable", [](DriverTest&, Net& n) { n.join.push_back(base::err(JoinFailure::Unavailable)); }, 4,
       {"presence_join_failed reason=network_unavailable"}, ConnectionFailure::NetworkUnavailable, 1, false,
       ConnectionStatus::Connecting},
      {"join rate limited", [](DriverTest&, Net& n) { n.join.push_back(base::err(JoinFailure::RateLimited)); }, 4,
       {"presence_join_failed reason=rate_limited"}, ConnectionFailure::RateLimited, 1, false,
       ConnectionStatus::Connecting},
      {"join unauthorized", [](DriverTest&, Net& n) { n.join.push_back(base::err(JoinFailure::Unauthorized)); }, 4,
       {"presence_join_failed reason=unauthorized"}, ConnectionFailure::ServiceUnavailable, 1, true,
       ConnectionStatus::Offline},
      {"join protocol refused",
       [](DriverTest&, Net& n) { n.join.push_back(base::err(JoinFailure::UnsupportedProtocol)); }, 4,
       {"presence_join_failed reason=unsupported_protocol"}, ConnectionFailure::ServiceUnavailable, 1, true,
       ConnectionStatus::Offline},
      {"join protocol version 3",
       [](DriverTest&, Net& n) {
         auto reply = join_reply();
         // The rest of the reply is valid, so the version number alone must lead to the same
         // outcome as an explicit protocol refusal.
         reply.protocol_version = 3;
         n.join.push_back(std::move(reply));
       },
       4, {"presence_join_failed reason=unsupported_protocol"}, ConnectionFailure::ServiceUnavailable, 1, true,
       ConnectionStatus::Offline},
      {"join socket address refused",
       [](DriverTest&, Net& n) {
         auto reply = join_reply();
         // A well-formed address on another host. The driver stops without opening a socket, shows
         // no failure reason and counts nothing, unlike the other join rows.
         reply.websocket_url = "wss://elsewhere.test/v1/pools/pool-a/connect";
         n.join.push_back(std::move(reply));
       },
       4, {"presence_join_failed reason=network_unavailable"}, std::nullopt, 0, true, ConnectionStatus::Offline},
      {"socket open failed", [](DriverTest&, Net& n) { n.open.push_back(base::err(SocketOpenError::Failed)); }, 4,
       {"presence_socket_failed"}, ConnectionFailure::NetworkUnavailable, 1, false, ConnectionStatus::Connecting},
      {"socket open past its deadline",
       [](DriverTest&, Net& n) { n.open.push_back(base::err(SocketOpenError::DeadlineExceeded)); }, 4,
       {"presence_socket_failed"}, ConnectionFailure::NetworkUnavailable, 1, false, ConnectionStatus::Connecting},
      {"socket closed 4003",
       [](DriverTest& t, Net& n) {
         // Uses up the start and the five polls to a live session, and empties the log. That is
         // why this row polls once more and not five times.
         t.go_live();
         n.events.push_back({DriverSocketEvent::Closed{1, 4003, "credential_revoked"}});
       },
       1, {}, ConnectionFailure::CredentialUnavailable, 0, true, ConnectionStatus::Offline},
  };
  // clang-format on
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without a new keychain the second row would find the first row's key, skip the activation
    // and reach its failing step one poll early.
    keychain = std::make_shared<MemoryKeychain>();
    make(std::string(kOrigin));
    (void)log.take();
    row.script(*this, *net);
    // A script that went live has already started the visit; starting again is for the rows that
    // merely queued a reply.
    if (!driver->wanted()) start();
    polls(row.polls);
    EXPECT_EQ(log.take(), row.log);
    EXPECT_EQ(driver->failure(), row.failure);
    EXPECT_EQ(driver->consecutive_failures(), row.counted);
    EXPECT_EQ(driver->stopped(), row.stopped);
    auto s = driver->snapshot();
    EXPECT_EQ(s.connection_failure, row.failure);
    if (row.failure) {
      // A failure is offered for retry exactly when the driver has not stopped, including the ones
      // that are Offline.
      EXPECT_EQ(s.connection_retryable, !row.stopped);
    }
    EXPECT_EQ(s.connection, row.connection);
    if (row.stopped) {
      // Stopped lasts through a new visit and a retry.
      driver->retry_connection();
      // Generation 2 makes this a new visit. The helper also checks the return value: a stopped
      // driver accepts the start and does nothing, so being stopped is not reported as a failed
      // start.
      start(2);
      polls(2);
      EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Offline);
    }
  }
}

TEST_F(DriverTest, ASocketThatFailsToOpenIsAFailedAttempt) {
  net->open.push_back(base::err(SocketOpenError::Failed));
  start();
  polls(4);
  auto s = driver->snapshot();
  EXPECT_TRUE(s.attempt_failed);
  // Counts changes of the flag in both directions: 1 when the attempt fails, 2 when the next token
  // flow clears it. A reader that missed the moment of failure can still tell that something
  // happened.
  EXPECT_EQ(s.attempt_failed_changes, 1u);
  EXPECT_EQ(attempts, (std::vector<AttemptResult>{AttemptResult::Failed}));
  EXPECT_EQ(connections->load(), 0u);
  // The session machine's reconnect (1 s) starts a new token flow, which
  // clears the failed attempt.
  clock->advance_secs(1);
  // The first poll notices that the reconnect is due and queues the token flow; the second sends
  // the challenge.
  polls(2);
  EXPECT_FALSE(driver->snapshot().attempt_failed);
  EXPECT_EQ(driver->snapshot().attempt_failed_changes, 2u);
  EXPECT_EQ(net->calls.back(), "challenge");
}

TEST_F(DriverTest, AKeychainThatFailsFailsTheStart) {
  // The device key is read inside start_session and not in a later poll, so the error comes back
  // from the start itself. Nothing is queued and the failure does not count towards the fail-out.
  keychain->fail(MemoryKeychain::Op::Get, std::string(credential::kDeviceKeyAccount));
  EXPECT_TRUE(driver->start_session("25m", token, 1));
  EXPECT_EQ(driver->failure(), ConnectionFailure::CredentialUnavailable);
  EXPECT_EQ(driver->consecutive_failures(), 0u);
  EXPECT_FALSE(driver->has_pending_action());
}

TEST_F(DriverTest, ThreeCountedFailuresStopPollingUntilRetryOrANewVisit) {
  // Scripts exactly three failures. Once the queue is empty the fake join succeeds, which the
  // retry at the end depends on.
  for (int i = 0; i < 3; ++i) net->join.push_back(base::err(JoinFailure::Unavailable));
  start();
  polls(4);
  EXPECT_EQ(driver->consecutive_failures(), 1u);
  // Each reconnect waits min(2^n, 30) s, then fetches a token and joins again.
  clock->advance_secs(1);
  // Four polls again, but made up differently from the first round: one to queue the due
  // reconnect, then challenge, token and join. The activation is already done.
  polls(4);
  EXPECT_EQ(driver->consecutive_failures(), 2u);
  // The second wait is 2 s, after 1 s for the first. Advancing less would leave the reconnect not
  // yet due.
  clock->advance_secs(2);
  polls(4);
  EXPECT_TRUE(driver->failed_out());
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Offline);
  EXPECT_EQ(s.connection_failure, ConnectionFailure::NetworkUnavailable);
  EXPECT_EQ(s.connection_retryable, true);
  net->take_calls();
  // Longer than the 30 s cap on the reconnect wait, so a reconnect that was still planned would
  // have to show up in these polls.
  clock->advance_secs(60);
  polls(5);
  EXPECT_TRUE(net->calls.empty());

  // The page's retry starts over from the credential (already active).
  driver->retry_connection();
  EXPECT_FALSE(driver->failed_out());
  polls(4);
  EXPECT_EQ(net->take_calls(), (Calls{"challenge", "token", "join", kOpenA}));
  EXPECT_EQ(driver->consecutive_failures(), 0u);
}

TEST_F(DriverTest, ANewVisitClearsAFailOut) {
  for (int i = 0; i < 3; ++i) net->token.push_back(Net::TokenReply(base::err(TokenFailure::NetworkUnavailable)));
  start();
  polls(3);
  // Each round takes three polls: one queues the due reconnect, one fetches the challenge and one
  // meets the scripted token failure.
  for (std::uint64_t wait : {1, 2}) {
    clock->advance_secs(wait);
    polls(3);
  }
  ASSERT_TRUE(driver->failed_out());
  net->take_calls();
  start(2);
  EXPECT_FALSE(driver->failed_out());
  EXPECT_EQ(driver->failure(), std::nullopt);
  polls(4);
  // The shutdown comes from ending visit 1. No leave or close follows it, as there would be with a
  // live socket, and the activation is not repeated because the credential is still active.
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown", "challenge", "token", "join", kOpenA}));
}

// Offline here does not come from the driver's fail-out, since its count stays at 0, but from the
// credential machine giving up. The two limits are separate, though both happen to be three.
TEST_F(DriverTest, ActivationFailuresAreNeverCounted) {
  for (int i = 0; i < 3; ++i) net->activate.push_back(base::err(F{F::NetworkUnavailable{}}));
  start();
  driver->poll();
  // Waits of 1 and 2 s; each due retry is queued by one step and sent by the next.
  clock->advance_secs(1);
  polls(2);
  clock->advance_secs(2);
  polls(2);
  EXPECT_EQ(net->take_calls(), (Calls{"activate", "activate", "activate"}));
  EXPECT_EQ(driver->consecutive_failures(), 0u);
  EXPECT_FALSE(driver->failed_out());
  // The credential machine gave up after its third network failure.
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Offline);
  clock->advance_secs(60);
  polls(3);
  EXPECT_TRUE(net->calls.empty());
  // A retry forces a new activation.
  driver->retry_connection();
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"activate"}));
}

TEST_F(DriverTest, AJoinAddressThatDiffersInAnyWayStopsPresence) {
  // The addresses differ from the expected one by scheme, port, query and a trailing slash. The
  // comparison must be exact, because the token and the ticket are sent along when the socket
  // opens.
  for (const char* url :
       {"ws://presence.test/v1/pools/pool-a/connect", "wss://presence.test:444/v1/pools/pool-a/connect",
        "wss://presence.test/v1/pools/pool-a/connect?x=1", "wss://presence.test/v1/pools/pool-a/connect/"}) {
    SCOPED_TRACE(url);
    keychain = std::make_shared<MemoryKeychain>();
    make(std::string(kOrigin));
    auto reply = join_reply();
    reply.websocket_url = url;
    net->join.push_back(std::move(reply));
    start();
    polls(4);
    // No open appears, so the address is checked before anything is sent to it. The close comes
    // from stopping, even though no socket was opened.
    EXPECT_EQ(net->calls, (Calls{"activate", "challenge", "token", "join", "close"}));
    EXPECT_TRUE(driver->stopped());
    EXPECT_EQ(log.take(), (Calls{"presence_join_failed reason=network_unavailable"}));
    EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Offline);
  }
}

TEST_F(DriverTest, AnOpenCutShortByTheSessionsEndIsNoFailure) {
  // Runs in the middle of the open, which imitates another thread cancelling the token while the
  // driver is blocked in the call.
  net->during_open = [this] { token.cancel(); };
  net->open.push_back(base::err(SocketOpenError::Cancelled));
  start();
  polls(4);
  EXPECT_EQ(driver->failure(), std::nullopt);
  EXPECT_EQ(driver->consecutive_failures(), 0u);
  EXPECT_FALSE(driver->snapshot().attempt_failed);
  // A cancelled open is neither a success nor a failure of the connection, so the measured attempt
  // ends as Unknown.
  EXPECT_EQ(attempts, (std::vector<AttemptResult>{AttemptResult::Unknown}));

  // A failure reported after cancellation is not counted either.
  keychain = std::make_shared<MemoryKeychain>();
  make(std::string(kOrigin));
  // make does not replace the token, and the one cancelled above would hold back the new session.
  token = runtime::OperationToken{};
  net->during_open = [this] { token.cancel(); };
  // This time the transport reports a plain failure although the token was cancelled. The driver
  // therefore has to look at the token as well as the error code before it counts.
  net->open.push_back(base::err(SocketOpenError::Failed));
  start();
  polls(4);
  EXPECT_EQ(driver->consecutive_failures(), 0u);
  EXPECT_EQ(driver->failure(), std::nullopt);
}

TEST_F(DriverTest, StateAndEmotesGoOutOnlyWhileLive) {
  start();
  // The state is remembered until the session is live; the emote is not. Rest is chosen because it
  // differs from the initial Focus: a session that goes live in Focus sends no state message,
  // which is why other tests see their first message numbered 1.
  driver->change_state(PresenceState::Rest);
  driver->send_emote(EmoteKind::Fuu);
  polls(4);
  EXPECT_TRUE(net->sent.empty());
  // A roster without members is still a roster and makes the session live.
  net->text(1, roster(1, {}));
  driver->poll();
  EXPECT_EQ(net->sent, (std::vector<std::string>{R"({"type":"state_changed","client_seq":1,"state":"rest"})"}));
  driver->send_emote(EmoteKind::Fuu);
  driver->change_state(PresenceState::Focus);
  // Emotes carry no `client_seq` and do not use one up, so the state change after it is number 2,
  // not 3.
  EXPECT_EQ(net->sent.at(1), R"({"type":"emote","kind":"fuu"})");
  EXPECT_EQ(net->sent.at(2), R"({"type":"state_changed","client_seq":2,"state":"focus"})");
}

TEST_F(DriverTest, ANewGenerationEndsTheOldSessionFirst) {
  go_live();
  start(2);
  // The order matters: the transport enters shutdown first, which bounds what follows, and the
  // leave must go out before the close because it travels on that socket.
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown", R"(send {"type":"leave","client_seq":1})", "close"}));
  EXPECT_FALSE(net->shutting_down);  // the new session's start ended the shutdown
  EXPECT_EQ(driver->snapshot().visit_generation, 2u);
  EXPECT_TRUE(driver->snapshot().members.empty());
  // The credential outlives the visit, so visit 2 begins with the challenge.
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"challenge"}));
}

TEST_F(DriverTest, EndingTheSessionLeavesThenCloses) {
  go_live();
  driver->end_session();
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown", R"(send {"type":"leave","client_seq":1})", "close"}));
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Offline);
  EXPECT_TRUE(s.members.empty());
  // The visit is no longer wanted, so closing the socket must not be taken for a drop that calls
  // for a reconnect.
  polls(3);
  EXPECT_TRUE(net->calls.empty());
}

TEST_F(DriverTest, WakingClosesAndRejoinsWithStaleMembers) {
  go_live();
  driver->sleep_resumed();
  // A close without a leave, since the visit goes on and the member is to come back.
  EXPECT_EQ(net->take_calls(), (Calls{"close"}));
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_TRUE(s.members[0].stale);
  // Stale members stay in the list but are not counted as visible.
  EXPECT_EQ(s.visible_count, 0u);
  // No time passes before these polls: waking queues the token flow at once, whereas a dropped
  // socket first waits 1 s.
  polls(3);
  EXPECT_EQ(net->take_calls(), (Calls{"challenge", "token", "join", "open " + scripted::socket_url("pool-a") + " 2"}));
}

TEST_F(DriverTest, ADroppedSocketReconnectsWithStaleMembers) {
  go_live();
  net->events.push_back({DriverSocketEvent::Dropped{1}});
  driver->poll();
  EXPECT_EQ(log.take(), (Calls{"presence_socket_failed"}));
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  EXPECT_TRUE(s.members.at(0).stale);
  // Losing a live socket is shown as Reconnecting and not as a connection failure; just a failed
  // attempt to get back would set one.
  EXPECT_EQ(driver->failure(), std::nullopt);
  clock->advance_secs(1);
  // One poll queues the due reconnect, three run the challenge, the token, and the join with its
  // open, and the last finds nothing to do.
  polls(5);
  EXPECT_EQ(net->take_calls(), (Calls{"challenge", "token", "join", "open " + scripted::socket_url("pool-a") + " 2"}));
  // The new socket has epoch 2. Its roster replaces the stale one, so `e-b` is fresh again and now
  // resting.
  net->text(2, roster(2, {{"e-b", "rest"}}));
  driver->poll();
  s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Connected);
  EXPECT_EQ(s.members, (std::vector<DriverMember>{{0, true, false}}));
}

TEST_F(DriverTest, EventsOfAnOldSocketAreDropped) {
  go_live();
  // Epoch 7 was never issued. The frame carries a higher revision and an empty list, so accepting
  // it would visibly empty the roster.
  net->text(7, roster(5, {}));
  driver->poll();
  EXPECT_EQ(driver->snapshot().members.size(), 1u);
}

TEST_F(DriverTest, ACredentialExpiresTwice) {
  net->token.push_back(Net::TokenReply(base::err(TokenFailure::CredentialExpired)));
  net->token.push_back(Net::TokenReply(base::err(TokenFailure::CredentialExpired)));
  start();
  polls(3);
  // The first: one silent renewal, no failure shown.
  EXPECT_EQ(log.take(), (Calls{"presence_token_failed reason=credential_expired"}));
  EXPECT_EQ(driver->failure(), std::nullopt);
  EXPECT_EQ(driver->consecutive_failures(), 0u);
  // The renewal is already queued, so activation, challenge and token run again without the clock
  // moving.
  polls(3);
  EXPECT_EQ(net->take_calls(), (Calls{"activate", "challenge", "token", "activate", "challenge", "token"}));
  // The second: shown, counted, stopped until the identity is reset.
  EXPECT_EQ(log.take(), (Calls{"presence_token_failed reason=credential_expired"}));
  EXPECT_EQ(driver->failure(), ConnectionFailure::CredentialUnavailable);
  EXPECT_EQ(driver->consecutive_failures(), 1u);
  EXPECT_TRUE(driver->stopped());
  EXPECT_EQ(driver->snapshot().connection_retryable, false);
  // Neither a new visit nor a retry lifts the stop; the single shutdown below is the end of visit
  // 1.
  start(2);
  driver->retry_connection();
  polls(2);
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown"}));

  driver->forget_identity();
  EXPECT_FALSE(driver->stopped());
  start(3);
  polls(4);
  // The key stays in the keychain, so the next start loads it: no new activation.
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown", "shutdown", "challenge", "token", "join", kOpenA}));
}

TEST_F(DriverTest, ASecondStartForTheSameVisit) {
  go_live();
  runtime::OperationToken other;
  // The same generation means the same visit. While it is healthy a second start changes nothing,
  // even with a different token.
  EXPECT_FALSE(driver->start_session("25m", other, 1));
  EXPECT_TRUE(net->calls.empty());
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Connected);

  // With a failure shown it starts over from the credential step.
  net->events.push_back({DriverSocketEvent::Dropped{1}});
  driver->poll();
  clock->advance_secs(1);
  net->join.push_back(base::err(JoinFailure::Unavailable));
  // The polls queue the reconnect, fetch the challenge and the token, and run into the scripted
  // join failure.
  polls(4);
  ASSERT_EQ(driver->failure(), ConnectionFailure::NetworkUnavailable);
  net->take_calls();
  // Starting over skips the reconnect wait, as the clock does not move before the challenge goes
  // out. There is no shutdown either, because the visit stays the same.
  EXPECT_FALSE(driver->start_session("25m", other, 1));
  EXPECT_EQ(driver->failure(), std::nullopt);
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"challenge"}));
}

// ---- pool transfer

constexpr std::uint64_t kWallMs = 1'700'000'000'000;

// `ms_left` counts from kWallMs and not from the current clock, so an offer built later in a test
// still expires at the same moment. The default source generation 1 matches the pool joined by
// go_live; an offer with another one is refused.
std::string offer(std::uint64_t ms_left, const std::string& id = "t1", const std::string& pool = "pool-b",
                  std::uint64_t source_generation = 1, const std::string& grant = "g-1") {
  return R"({"type":"transfer_offer","transfer_id":")" + id + R"(","source_generation":)" +
         std::to_string(source_generation) + R"(,"destination_pool_id":")" + pool + R"(","ready_expires_at_ms":)" +
         std::to_string(kWallMs + ms_left) + R"(,"recovery_grant":")" + grant + R"("})";
}

// The assignment as a recovery reply delivers it. It holds the same values as the ticket frame
// below, so that both ways to the destination can be checked against one address and epoch; change
// the two together.
transfer::TransferAssignment assignment(transfer::ConnectionAuth auth = transfer::ConnectionAuth::TransferGrant) {
  transfer::TransferAssignment a;
  a.transfer_id = "t1";
  a.protocol_version = 2;
  a.pool_id = "pool-b";
  a.ephemeral_id = "e-self-b";
  a.generation = 2;
  a.assignment_ticket = credential::SecretText(std::string_view("tk-b"));
  a.ticket_expires_at_ms = kWallMs + 30'000;
  a.websocket_url = scripted::socket_url("pool-b");
  a.connection_auth = auth;
  return a;
}

std::string ticket(const std::string& auth = "transfer_grant") {
  return R"({"type":"transfer_ticket","transfer_id":"t1","protocol_version":2,"pool_id":"pool-b",)"
         R"("ephemeral_id":"e-self-b","generation":2,"assignment_ticket":"tk-b","ticket_expires_at_ms":)" +
         std::to_string(kWallMs + 30'000) + R"(,"websocket_url":")" + scripted::socket_url("pool-b") +
         R"(","connection_auth":")" + auth + R"("})";
}

// Number 1 because going live in Focus sends no numbered message before it. The leave that ends a
// visit during a transfer is number 2 for the same reason.
const std::string kReady = R"({"type":"transfer_ready","transfer_id":"t1","client_seq":1})";

class TransferTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Offers carry their expiry as unix milliseconds, and the driver turns that into time left
    // with this clock. Without it the offers would be measured against an unrelated time.
    clock->set_unix_millis(kWallMs);
    go_live();
  }
  // An offer with `ms_left` on the live source socket.
  void offered(std::uint64_t ms_left = 25'000) {
    // Taking the offer makes the driver answer with transfer_ready in the same poll. That call is
    // dropped below, so tests see what comes after it.
    net->text(1, offer(ms_left));
    driver->poll();
    ASSERT_TRUE(driver->active_transfer());
    net->take_calls();
  }
  // The ready window passes without a ticket: the recovery request goes out.
  void recovering(Net::RecoverReply reply) {
    net->recover.push_back(std::move(reply));
    // Ten seconds is the longest ready window the driver grants, so the window is over whatever
    // the offer said, and a single poll sends the request.
    clock->advance_secs(10);
    driver->poll();
  }
  Duration now() const { return clock->now(); }
};

TEST_F(TransferTest, OffersThatCannotBeTakenAreIgnored) {
  // One offer taken and finished, so its id is a recent one.
  offered();
  net->text(1, R"({"type":"transfer_cancelled","transfer_id":"t1","source_generation":1})");
  driver->poll();
  ASSERT_FALSE(driver->active_transfer());
  net->take_calls();
  // Rows use the unused id `t2` except the one about recent transfers, so each has a single reason
  // to be refused. The row past its expiry is written out by hand because `ms_left` is unsigned
  // and cannot go below zero.
  const struct {
    const char* name;
    std::string frame;
  } rows[] = {
      {"expiring now", offer(0, "t2")},
      {"past its expiry",
       R"({"type":"transfer_offer","transfer_id":"t2","source_generation":1,"destination_pool_id":"pool-b","ready_expires_at_ms":)" +
           std::to_string(kWallMs - 5) + R"(,"recovery_grant":"g"})"},
      {"the current pool", offer(25'000, "t2", "pool-a")},
      {"finished recently", offer(25'000, "t1")},
      {"pool id not one segment", offer(25'000, "t2", "pool/b")},
      {"no grant", offer(25'000, "t2", "pool-b", 1, "")},
      {"another pool generation", offer(25'000, "t2", "pool-b", 9)},
  };
  // The rows can share one driver because a refused offer leaves no transfer behind. The empty
  // call list also shows that no transfer_ready was sent.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    net->text(1, row.frame);
    driver->poll();
    EXPECT_FALSE(driver->active_transfer());
    EXPECT_TRUE(net->take_calls().empty());
  }
}

TEST_F(TransferTest, TheReadyWindowIsAtMostTenSeconds) {
  const struct {
    std::uint64_t ms_left;
    // The window is the smaller of the time left and ten seconds: 25 s is cut to 10 s, while 4.5 s
    // stays as it is.
    Duration window;
  } rows[] = {{25'000, Duration::from_secs(10)}, {4'500, Duration::from_millis(4'500)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ms_left);
    keychain = std::make_shared<MemoryKeychain>();
    make(std::string(kOrigin));
    // A driver holds at most one transfer, so each row needs a fresh one; the new keychain keeps
    // the poll count of go_live right.
    go_live();
    net->text(1, offer(row.ms_left));
    driver->poll();
    ASSERT_TRUE(driver->active_transfer());
    const auto& t = *driver->active_transfer();
    EXPECT_EQ(t.ready_deadline, now() + row.window);
    // The same moment as ready_deadline, expressed as the instant that the transport's deadlines
    // are measured against.
    EXPECT_EQ(t.operation_deadline, instant(now() + row.window));
    // transfer_ready goes out bounded by the transfer's deadline.
    EXPECT_EQ(net->sent.back(), kReady);
    EXPECT_EQ(net->send_deadlines.back(), t.operation_deadline);
  }
}

TEST_F(TransferTest, ATicketInTimeTakesTheSessionToTheDestination) {
  offered();
  // A ticket that asks for a presence token while only the grant is held is ignored.
  net->text(1, ticket("presence_token"));
  driver->poll();
  EXPECT_TRUE(net->take_calls().empty());

  net->text(1, ticket());
  driver->poll();
  // No close comes with it: the source socket stays open until the destination has proved itself,
  // so the session can still return to it.
  EXPECT_EQ(net->take_calls(), (Calls{"open " + scripted::socket_url("pool-b") + " 2"}));
  const auto& headers = net->open_headers.back();
  // The grant stands in for the presence token, so exactly one of the two kinds of proof goes out
  // with the ticket.
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_EQ(headers.at("X-Transfer-Grant").view(), "g-1");
  EXPECT_EQ(headers.at("X-Assignment-Ticket").view(), "tk-b");
  EXPECT_EQ(net->open_deadlines.back(), driver->active_transfer()->operation_deadline);
  // The limit set for the open must not stay on the transport and cut off later requests.
  EXPECT_EQ(net->deadline, std::nullopt);
  EXPECT_EQ(driver->active_transfer()->destination_epoch, 2u);

  // The transfer remains active after the open and ends with this first roster. The destination
  // counts its own revisions, so revision 1 is accepted although the source was at 1 already.
  net->text(2, roster(1, {{"e-x", "focus"}, {"e-y", "rest"}}));
  driver->poll();
  EXPECT_FALSE(driver->active_transfer());
  // The finished id is remembered, so a repeated offer of `t1` is ignored.
  EXPECT_EQ(driver->recent_transfers(), (std::deque<std::string>{"t1"}));
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Connected);
  EXPECT_EQ(s.members.size(), 2u);
  EXPECT_EQ(s.socket_epoch, 2u);
  EXPECT_EQ(connections->load(), 2u);
}

TEST_F(TransferTest, ALateTicketIsIgnoredAndRecoveryAsksForTheAssignment) {
  offered(4'500);
  // Exactly the deadline, which already counts as too late.
  clock->advance(Duration::from_millis(4'500));
  net->text(1, ticket());
  // The poll does the transfer step before it takes a socket event. Recovery therefore goes out
  // while the ticket is still queued, and the next poll throws the ticket away.
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"recover 1-1-resume"}));
  EXPECT_EQ(net->recover_deadlines.back(), instant(now()) + std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<adapters::RecoveryCredential::Grant>(net->recover_credentials.back().value));
  EXPECT_EQ(net->recover_requests.back().action, transfer::RecoverAction::Resume);
  // Now in recovery: reconnecting, every member stale.
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  EXPECT_TRUE(s.members.at(0).stale);
  driver->poll();  // the late ticket
  EXPECT_TRUE(net->take_calls().empty());

  // Unavailable: the next request no sooner than 1 s later; then the assignment.
  clock->advance(Duration::from_millis(999));
  driver->poll();
  EXPECT_TRUE(net->take_calls().empty());
  clock->advance(Duration::from_millis(1));
  net->recover.push_back(transfer::RecoverResponse{assignment()});
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"recover 1-1-resume", "open " + scripted::socket_url("pool-b") + " 2"}));
  EXPECT_EQ(net->open_deadlines.back(), instant(now()) + std::chrono::seconds(10));
  // The next recovery request is put off by the same ten seconds the open was given, so the
  // destination has time to go live before the driver asks again.
  EXPECT_EQ(driver->active_transfer()->recovery_due, now() + Duration::from_secs(10));
}

TEST_F(TransferTest, PendingWaitsBetweenOneAndTenSeconds) {
  const struct {
    std::uint64_t ms;
    // The pool's suggested wait is held between 1 and 10 s: 200 ms becomes 1 s, 60 s becomes 10 s,
    // and 2.5 s is used unchanged. The 2.5 s row has to stay last, because the code after the loop
    // advances by exactly that wait.
    Duration wait;
  } rows[] = {{200, Duration::from_secs(1)}, {60'000, Duration::from_secs(10)}, {2'500, Duration::from_millis(2'500)}};
  for (const auto& [ms, wait] : rows) {
    SCOPED_TRACE(ms);
    keychain = std::make_shared<MemoryKeychain>();
    make(std::string(kOrigin));
    go_live();
    offered();
    recovering(transfer::RecoverResponse{transfer::RecoverResponse::Pending{"t1", ms}});
    EXPECT_EQ(driver->active_transfer()->recovery_due, now() + wait);
  }
  // A reply for another transfer is dropped.
  net->recover.push_back(transfer::RecoverResponse{transfer::RecoverResponse::Pending{"t9", 60'000}});
  clock->advance(Duration::from_millis(2'500));
  driver->poll();
  // Taken at its word the foreign reply would have meant 10 s. The driver falls back to the 1 s it
  // uses when a request brought no usable answer.
  EXPECT_EQ(driver->active_transfer()->recovery_due, now() + Duration::from_secs(1));
}

TEST_F(TransferTest, CredentialRequiredFetchesTokensWithBackOff) {
  offered();
  clock->advance_secs(10);
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 7; ++i) {
    net->recover.push_back(base::err(adapters::RecoverFailure{adapters::RecoverFailure::CredentialRequired{}}));
    // Recovery, challenge, token (the first without a wait).
    driver->poll();
    ASSERT_TRUE(driver->active_transfer());
    ASSERT_TRUE(driver->active_transfer()->waiting_for_token);
    // A retry time that has already passed gives 0 and does not wrap around, which is what the
    // first round shows.
    const Duration wait = driver->active_transfer()->token_retry_at.saturating_sub(now());
    waits.push_back(wait.secs);
    clock->advance(wait);
    // One poll for the challenge and one for the token. Holding the token makes recovery due again
    // at once, so the next round starts without moving the clock.
    polls(2);
    ASSERT_FALSE(driver->active_transfer()->waiting_for_token);
  }
  // The first token is fetched at once, then the wait doubles from 2 s; the seventh would be 64 s
  // and is capped at 60.
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{0, 2, 4, 8, 16, 32, 60}));
  // The token replaces the grant, and no join is started for it.
  driver->poll();
  EXPECT_TRUE(std::holds_alternative<adapters::RecoveryCredential::Token>(net->recover_credentials.back().value));
  auto calls = net->take_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "join"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "challenge"), 7);
  EXPECT_EQ(driver->failure(), std::nullopt);

  // A grant expiry while holding a token: the transfer has failed for good.
  net->recover.push_back(base::err(adapters::RecoverFailure{adapters::RecoverFailure::GrantExpired{}}));
  // The request before this one had no scripted reply and counted as unavailable, so the next is
  // due after 1 s.
  clock->advance_secs(1);
  driver->poll();
  EXPECT_TRUE(driver->active_transfer()->failed);
  clock->advance_secs(30);
  polls(3);
  // Counted since the calls were last taken: the one that brought the grant expiry, and none in
  // the 30 s after it. A failed transfer stays in place and shows Reconnecting, not Offline.
  EXPECT_EQ(std::count(net->calls.begin(), net->calls.end(), "recover 1-1-resume"), 1);
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Reconnecting);
}

TEST_F(TransferTest, EndedLeavesPresenceOfflineUntilTheNextVisit) {
  offered();
  recovering(transfer::RecoverResponse{transfer::RecoverResponse::Ended{"t1"}});
  // The pool has ended the membership itself, so the socket is closed without a leave.
  EXPECT_EQ(net->take_calls(), (Calls{"recover 1-1-resume", "shutdown", "close"}));
  EXPECT_TRUE(driver->transfer_ended());
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Offline);
  clock->advance_secs(60);
  polls(3);
  EXPECT_TRUE(net->calls.empty());
  // A new generation clears the ended state; time alone does not, as the polls after 60 s show.
  start(2);
  EXPECT_EQ(driver->snapshot().connection, ConnectionStatus::Connecting);
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"shutdown", "challenge"}));
}

TEST_F(TransferTest, SourceRetainedReturnsToTheOpenSourceWithoutAJoin) {
  offered();
  // The destination's socket fails to open; the source socket stays.
  net->open.push_back(base::err(SocketOpenError::Failed));
  net->text(1, ticket());
  driver->poll();
  // The session is that of the destination now and has no socket after the failed open. The source
  // session is kept aside in the transfer, with its socket still open.
  EXPECT_EQ(driver->session().socket_epoch(), std::nullopt);
  // A failed open does not wait for the rest of the window; recovery is due immediately.
  EXPECT_EQ(driver->active_transfer()->recovery_due, now());
  net->take_calls();

  net->recover.push_back(transfer::RecoverResponse{transfer::RecoverResponse::SourceRetained{"t1", 1}});
  driver->poll();
  EXPECT_EQ(net->take_calls(), (Calls{"recover 1-1-resume"}));
  EXPECT_FALSE(driver->active_transfer());
  // The source session is restored with its old epoch, so frames from its socket are accepted
  // again.
  EXPECT_EQ(driver->session().socket_epoch(), 1u);
  // The counter is not set back with the session. Epoch 2 was given to the failed destination, and
  // reusing it would let a late event from that socket pass for one of a new socket.
  EXPECT_EQ(driver->session().epochs_issued(), 2u);
  // The destination's failed open had set this flag; returning to a working source clears it.
  EXPECT_FALSE(driver->snapshot().attempt_failed);
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Connected);
  EXPECT_EQ(s.members, (std::vector<DriverMember>{{0, false, false}}));
  // The source roster goes on.
  net->text(1, R"({"type":"presence_changed","revision":2,"changes":[{"event":"left","ephemeral_id":"e-b"}]})");
  driver->poll();
  EXPECT_TRUE(driver->snapshot().members.empty());
}

TEST_F(TransferTest, SourceRetainedWithTheSourceGoneJoinsAfresh) {
  offered();
  // Now there is no open source to return to, so the same reply has to lead to a full join.
  net->events.push_back({DriverSocketEvent::Dropped{1}});
  driver->poll();
  net->take_calls();
  recovering(transfer::RecoverResponse{transfer::RecoverResponse::SourceRetained{"t1", 1}});
  EXPECT_FALSE(driver->active_transfer());
  // Challenge, token, and the join with its open. The new socket has epoch 2, since no destination
  // socket was opened in between.
  polls(3);
  EXPECT_EQ(net->take_calls(), (Calls{"recover 1-1-resume", "close", "challenge", "token", "join",
                                      "open " + scripted::socket_url("pool-a") + " 2"}));
}

TEST_F(TransferTest, EndingTheVisitDuringATransferSendsOneLeave) {
  offered();
  driver->end_session();
  // The pool is told twice in different ways: a recovery request with the leave action for the
  // transfer, then one leave on the source socket. Both have to come before the close.
  EXPECT_EQ(net->take_calls(),
            (Calls{"shutdown", "recover 1-1-leave", R"(send {"type":"leave","client_seq":2})", "close"}));
  EXPECT_EQ(net->recover_requests.back().action, transfer::RecoverAction::Leave);
  EXPECT_EQ(net->recover_deadlines.back(), std::nullopt);  // the transport's shutdown deadline bounds it
  EXPECT_TRUE(net->shutting_down);
  EXPECT_FALSE(driver->active_transfer());
}

TEST_F(TransferTest, DuringATransferReconnectsAndRetriesWait) {
  offered();
  // The source drops: its reconnect is suppressed while the transfer runs.
  net->events.push_back({DriverSocketEvent::Dropped{1}});
  driver->poll();
  // Past the 1 s after which a dropped socket normally reconnects, but within the 10 s ready
  // window, so neither a reconnect nor a recovery request is expected.
  clock->advance_secs(5);
  polls(3);
  EXPECT_EQ(std::count(net->calls.begin(), net->calls.end(), "challenge"), 0);
  auto s = driver->snapshot();
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  EXPECT_EQ(s.received_emote, std::nullopt);
}

}  // namespace
}  // namespace presence::driver

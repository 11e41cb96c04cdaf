// Presence end to end: ManagedPresence with its worker, the real driver and
// RuntimeTransport against the in-process presence service, with a memory
// keychain and a driver clock moved by hand (heartbeats, back-offs and
// transfer windows pass when the test says so).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/presence/credential/keychain_store.hpp"
#include "base/timer/clock.hpp"
#include "presence/runtime.hpp"
#include "support/fake_presence.hpp"
#include "support/log_capture.hpp"
#include "support/manual_runtime_clock.hpp"
#include "support/memory_keychain.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using presence::driver::ConnectionFailure;
using presence::driver::ConnectionStatus;
using presence::driver::DriverSnapshot;
using presence::runtime::ManagedPresence;
using testing_support::FakeFrame;
using testing_support::FakePresence;
using testing_support::FakeReply;
using testing_support::LogCapture;
using testing_support::ManualRuntimeClock;
using testing_support::MemoryKeychain;

// Keeps the members in the order given, which the tests rely on when they check by position. With
// {"e-p1", "focus"} and {"e-p2", "rest"}, the snapshot later lists {0, false, false} and {1, true,
// false}.
std::string roster(std::uint64_t revision, const std::vector<std::pair<std::string, std::string>>& members) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [id, state] : members) list.push_back({{"ephemeral_id", id}, {"state", state}});
  return nlohmann::json{{"type", "presence_snapshot"}, {"revision", revision}, {"members", list}}.dump();
}

std::string error_body(const std::string& code, bool retryable = false) {
  return nlohmann::json{{"error", {{"code", code}, {"retryable", retryable}}}}.dump();
}

// Presence with its worker on a thread of the test's own, joined at the end.
struct Rig {
  // Declared first so that it is destroyed last: the presence and its worker still talk to this
  // service while they shut down.
  FakePresence fake;
  // Shared with the driver, so advance_secs on the test's thread moves the time the worker sees.
  // The expiry times in the transfer messages are taken from it too.
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>();
  // The rig keeps its own reference so that a test can look up, or remove, what the presence
  // stored.
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<ManagedPresence> presence;
  std::unique_ptr<presence::runtime::Worker> worker;
  std::jthread thread;

  Rig() {
    presence::runtime::PresenceParts parts;
    // Members are built before the constructor body runs, so the service already has its origin
    // here.
    parts.origin = fake.origin();
    parts.keychain = keychain;
    parts.clock = clock;
    parts.continuous = std::make_shared<timer::MacClock>();
    parts.transport_options.bound = 5s;
    // The leave and the close after a session ends run on the wall clock; a
    // busy machine misses the program's 100 ms, and no test here closes
    // toward a peer that stays silent, so a generous bound costs nothing.
    parts.transport_options.shutdown_bound = testing_support::scaled(1s);
    // Manual leaves the cycling to the rig: the worker is taken out below and driven by the rig's
    // thread.
    parts.start = presence::runtime::WorkerStart::Manual;
    parts.timing = presence::runtime::WorkerTiming{2ms, 2ms};
    presence = ManagedPresence::with_parts(std::move(parts));
    worker = presence->take_worker();
    // The lambda holds a bare pointer, valid because the destructor joins this thread before it
    // frees the worker. The loop ends on a stop request or when cycle() returns false.
    thread = std::jthread([w = worker.get()](std::stop_token stop) {
      while (!stop.stop_requested() && w->cycle()) {
      }
    });
  }
  ~Rig() {
    // The order matters. The stop is noticed only between cycles, so the join waits for the
    // running cycle to end; resetting the worker before that would leave the thread with a
    // dangling pointer.
    thread.request_stop();
    thread.join();
    worker.reset();
  }

  // Waits, bounded, until the published snapshot satisfies `ok`.
  bool wait_for(const std::function<bool(const DriverSnapshot&)>& ok, std::chrono::milliseconds limit = 10s) {
    // The limit runs on the real clock, stretched for slow machines, and never moves the driver's
    // clock: a back-off cannot expire merely because a test waits.
    const auto until = std::chrono::steady_clock::now() + testing_support::scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      // An empty poll counts as "not yet". As this only samples about once a millisecond, callers
      // should wait for states that hold until the test acts, not for ones that flash by.
      auto s = presence->poll();
      if (s && ok(*s)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool connected_with(std::size_t members) {
    return wait_for([&](const DriverSnapshot& s) {
      // The member count alone would not do: after a dropped socket the old members stay listed as
      // stale while visible_count is 0. All three conditions together mean a live roster of that
      // size.
      return s.connection == ConnectionStatus::Connected && s.visible_count == members && s.members.size() == members;
    });
  }
  bool client_sent(const std::string& text, std::size_t times = 1) {
    // Matches the whole text of a client frame, so key order and the client_seq number count. It
    // succeeds once at least `times` such frames are there, and gives up after ten scaled seconds.
    const auto until = std::chrono::steady_clock::now() + testing_support::scaled(10s);
    while (std::chrono::steady_clock::now() < until) {
      auto frames = fake.frames();
      if (static_cast<std::size_t>(std::count_if(
              frames.begin(), frames.end(), [&](const auto& f) { return f.from_client && f.text == text; })) >= times) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Start a visit and go live in pool-a with two others.
  void go_live(std::uint64_t generation = 1, std::size_t sockets = 1) {
    // `sockets` is the running total the service has seen, not the number for this visit: a second
    // visit on the same rig passes 2. The roster goes out only once that socket exists. A failed
    // ASSERT here leaves just this helper, not the calling test.
    presence->start_visit_session("25m", generation);
    ASSERT_TRUE(fake.wait_for_sockets(sockets));
    ASSERT_TRUE(fake.send({FakeFrame::text(roster(1, {{"e-p1", "focus"}, {"e-p2", "rest"}}))}));
    ASSERT_TRUE(connected_with(2));
  }
  std::vector<std::string> paths() const {
    // In the order the service recorded them, so comparing the whole list also catches a repeated
    // or additional request.
    std::vector<std::string> out;
    for (const auto& r : fake.requests()) out.push_back(r.request.path);
    return out;
  }
};

// No log line carries a token, a ticket, a grant, a challenge or a key.
void expect_no_secrets(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    // Mostly prefixes, matched anywhere in a line, so a token such as the "tok-" ones in the
    // Authorization header is caught whatever follows the prefix.
    for (const char* secret : {"tok-", "ticket-", "Bearer", "ch-", "g-live", "tk-b", "public_key"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

class PresenceLive : public ::testing::Test {
 protected:
  // Declared before the rig, so capturing begins before the worker starts and lasts until its
  // thread has been joined.
  LogCapture log;
  Rig rig;
};

TEST_F(PresenceLive, AVisitConnectsExchangesEmotesAndLeaves) {
  rig.go_live();
  // The whole first connection, each step once: activation, challenge, token, join, then the
  // socket of the pool.
  EXPECT_EQ(rig.paths(), (std::vector<std::string>{"/activate", "/presence-token/challenge", "/presence-token",
                                                   "/v1/join", "/v1/pools/pool-a/connect"}));
  auto join = rig.fake.requests_to("/v1/join").at(0);
  EXPECT_TRUE(join.header("Authorization").value_or("").starts_with("Bearer tok-"));
  EXPECT_EQ(join.body, R"({"planned_duration_bucket":"25m","protocol_version":2})");
  EXPECT_EQ(rig.presence->connection_counter()->load(), 1u);
  EXPECT_TRUE(rig.keychain->contains(presence::credential::kDeviceKeyAccount));
  EXPECT_TRUE(rig.keychain->contains(presence::credential::kCredentialMetadataAccount));
  auto s = *rig.presence->poll();
  EXPECT_EQ(s.visit_generation, 1u);
  EXPECT_EQ(s.members, (std::vector<presence::driver::DriverMember>{{0, false, false}, {1, true, false}}));

  // Emotes both ways.
  EXPECT_TRUE(rig.presence->send_emote(presence::EmoteKind::Kira));
  // An emote carries no client_seq, which is why the state change below is number 1 and the leave
  // number 2.
  EXPECT_TRUE(rig.client_sent(R"({"type":"emote","kind":"kira"})"));
  ASSERT_TRUE(rig.fake.send({FakeFrame::text(R"({"type":"emote","ephemeral_id":"e-p2","kind":"note"})")}));
  EXPECT_TRUE(rig.wait_for([](const DriverSnapshot& s) {
    return s.received_emote == presence::driver::ReceivedEmote{presence::EmoteKind::Note, 1, 1};
  }));

  // Rest is sent as it changes.
  EXPECT_TRUE(rig.presence->change_state(presence::PresenceState::Rest));
  EXPECT_TRUE(rig.client_sent(R"({"type":"state_changed","client_seq":1,"state":"rest"})"));

  // The end: a leave, then the socket closes.
  rig.presence->end_session();
  EXPECT_TRUE(rig.client_sent(R"({"type":"leave","client_seq":2})"));
  EXPECT_TRUE(rig.fake.wait_for_socket_ends(1));
  EXPECT_TRUE(rig.wait_for([](const DriverSnapshot& s) { return s.connection == ConnectionStatus::Offline; }));
  // Taken last, so that the lines logged while leaving are searched as well.
  expect_no_secrets(log.take());
}

struct HttpFault {
  const char* path;
  unsigned status;
  std::string body;
  ConnectionFailure shown;
  // How the driver gets past it: the clock (seconds), or the page's retry.
  std::uint64_t wait_secs;
};

TEST(PresenceLiveFaults, ARefusalAtEachStepIsShownThenOvercome) {
  // A 429 shows as RateLimited at every step. A 503 differs: from /activate it shows
  // CredentialUnavailable and needs the page's retry (wait_secs 0), while from the other steps it
  // shows NetworkUnavailable and passes with the clock.
  const HttpFault faults[] = {
      {"/activate", 429, "{}", ConnectionFailure::RateLimited, 1},
      {"/activate", 503, "{}", ConnectionFailure::CredentialUnavailable, 0},
      {"/presence-token/challenge", 429, error_body("rate_limited"), ConnectionFailure::RateLimited, 1},
      {"/presence-token/challenge", 503, "{}", ConnectionFailure::NetworkUnavailable, 1},
      {"/presence-token", 429, error_body("rate_limited"), ConnectionFailure::RateLimited, 1},
      {"/presence-token", 503, "{}", ConnectionFailure::NetworkUnavailable, 1},
      {"/v1/join", 429, "{}", ConnectionFailure::RateLimited, 1},
      {"/v1/join", 503, "{}", ConnectionFailure::NetworkUnavailable, 1},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(std::string(fault.path) + " " + std::to_string(fault.status));
    // A fresh rig for each row, so the visit begins without a stored credential and walks through
    // every step, the faulty one included.
    Rig rig;
    auto reply = FakeReply::json(fault.status, fault.body);
    // One second, the same as wait_secs in these rows, so the advance below is just enough to pass
    // the wait.
    if (fault.status == 429) reply.headers.emplace_back("Retry-After", "1");
    // The scripted reply serves one request; the next attempt gets the ordinary answer, or the
    // socket awaited below would not open.
    rig.fake.script(fault.path, reply);
    rig.presence->start_visit_session("25m", 1);
    // The failure has to be visible before the clock moves. Advancing earlier could use up the
    // second before the wait had begun, and nothing would move the clock again.
    ASSERT_TRUE(rig.wait_for([&](const DriverSnapshot& s) { return s.connection_failure == fault.shown; }));
    if (fault.wait_secs > 0) {
      rig.clock->advance_secs(fault.wait_secs);
    } else {
      EXPECT_TRUE(rig.presence->retry_connection());
    }
    ASSERT_TRUE(rig.fake.wait_for_sockets(1));
    ASSERT_TRUE(rig.fake.send({FakeFrame::text(roster(1, {{"e-p1", "focus"}}))}));
    EXPECT_TRUE(rig.connected_with(1));
    EXPECT_EQ(rig.presence->poll()->connection_failure, std::nullopt);
  }
}

// While a request of the connection hangs, the page already sees the
// connection being made: from the moment the service holds the request,
// every snapshot shows it, none the state from before.
TEST(PresenceLiveHangs, TheConnectionShowsWhileARequestHangs) {
  struct Case {
    const char* what;
    bool wake;             // live first, then a wake rejoins; else a visit starts
    const char* held;      // the path whose request the service holds
    std::size_t requests;  // of that path, the held one included
    ConnectionStatus shown;
  };
  // The starting visit makes the first /activate, hence 1. The wake makes the second /v1/join,
  // hence 2, because go_live has already joined once.
  for (const Case c : {Case{"a visit starts", false, "/activate", 1, ConnectionStatus::Connecting},
                       Case{"a wake rejoins", true, "/v1/join", 2, ConnectionStatus::Reconnecting}}) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.wake) rig.go_live();
    // Scripted after go_live; earlier, the first join would be the one held and the session would
    // not go live.
    rig.fake.script(c.held, FakeReply::held());
    if (c.wake) {
      rig.presence->sleep_resumed();
    } else {
      rig.presence->start_visit_session("25m", 1);
    }
    // Sampling starts only when the service holds the request, since a snapshot from before that
    // may still show the previous state.
    ASSERT_TRUE(rig.fake.wait_for_requests(c.held, c.requests));
    std::vector<ConnectionStatus> seen;
    // The predicate also records each change of status. It runs on the test's thread, so `seen`
    // needs no lock. A leftover Offline followed by Connecting would give two entries and fail the
    // comparison below.
    EXPECT_TRUE(rig.wait_for(
        [&](const DriverSnapshot& s) {
          if (seen.empty() || seen.back() != s.connection) seen.push_back(s.connection);
          return s.connection == c.shown && s.visit_generation == 1;
        },
        5s));
    EXPECT_EQ(seen, std::vector<ConnectionStatus>{c.shown}) << "an older state showed while the request hung";
    // The held path is still the latest request, so the snapshots above were taken while it hung
    // and not after the connection had moved on.
    EXPECT_EQ(rig.paths().back(), c.held) << "the request was released too early";

    rig.fake.release();
    // The same number serves both cases: a starting visit opens the first socket, a rejoin the
    // second.
    ASSERT_TRUE(rig.fake.wait_for_sockets(c.requests));
    ASSERT_TRUE(rig.fake.send({FakeFrame::text(roster(1, {{"e-p1", "focus"}}))}));
    EXPECT_TRUE(rig.connected_with(1));
  }
}

TEST_F(PresenceLive, ADroppedSocketShowsStaleMembersUntilTheRejoin) {
  rig.go_live();
  ASSERT_TRUE(rig.fake.send({FakeFrame::reset()}));
  // The members stay listed but stale, and none counts as visible.
  ASSERT_TRUE(rig.wait_for([](const DriverSnapshot& s) {
    return s.connection == ConnectionStatus::Reconnecting && s.members.size() == 2 && s.visible_count == 0 &&
           s.members[0].stale;
  }));
  // Passes the back-off before the rejoin, which the hand-moved clock would otherwise never reach.
  rig.clock->advance_secs(1);
  ASSERT_TRUE(rig.fake.wait_for_sockets(2));
  // One member instead of two, so the check cannot pass on the stale list from before the drop.
  ASSERT_TRUE(rig.fake.send({FakeFrame::text(roster(1, {{"e-p1", "focus"}}))}));
  EXPECT_TRUE(rig.connected_with(1));
  EXPECT_EQ(rig.presence->connection_counter()->load(), 2u);
}

TEST_F(PresenceLive, AWakeRejoins) {
  rig.go_live();
  rig.presence->sleep_resumed();
  // Unlike after a drop, the clock is not moved: a wake rejoins without a back-off.
  ASSERT_TRUE(rig.fake.wait_for_sockets(2));
  EXPECT_TRUE(rig.fake.wait_for_socket_ends(1));
  EXPECT_EQ(rig.fake.requests_to("/v1/join").size(), 2u);
  ASSERT_TRUE(rig.fake.send({FakeFrame::text(roster(1, {{"e-p1", "focus"}}))}));
  EXPECT_TRUE(rig.connected_with(1));
}

TEST_F(PresenceLive, AWithheldPongReconnects) {
  rig.go_live();
  // Switched off before the clock moves, or the first ping would be answered.
  rig.fake.answer_pings(false);
  // The fake asks for a ping every second and gives up on a pong after two.
  rig.clock->advance_secs(1);
  // The ping must be out before the next advance, so that it is the missing pong that ends the
  // connection.
  ASSERT_TRUE(rig.client_sent(FakePresence::kPing));
  rig.clock->advance_secs(1);
  ASSERT_TRUE(rig.wait_for([](const DriverSnapshot& s) { return s.connection == ConnectionStatus::Reconnecting; }));
  EXPECT_TRUE(rig.fake.wait_for_socket_ends(1));
  // The third second is the back-off before the rejoin.
  rig.clock->advance_secs(1);
  EXPECT_TRUE(rig.fake.wait_for_sockets(2));
}

TEST_F(PresenceLive, AnIdentityDeleteIsConfirmedAndTheNextVisitMakesANewKey) {
  rig.go_live();
  auto guard = rig.presence->reserve_identity_delete();
  ASSERT_TRUE(guard.ok());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(guard.value()->await_confirmation(testing_support::scaled(2s)));
  // Shows that the confirmation arrived, rather than the wait running to its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, testing_support::scaled(2s));
  // What the store's delete-all does with the keychain.
  ASSERT_TRUE(rig.keychain->remove(presence::credential::kCredentialMetadataAccount).ok());
  ASSERT_TRUE(rig.keychain->remove(presence::credential::kDeviceKeyAccount).ok());
  // The commit follows the removal of both entries, so the next visit finds neither the old key
  // nor its metadata.
  ASSERT_TRUE(guard.value()->commit().ok());

  // Generation 2, and the second socket this service has seen.
  rig.go_live(2, 2);
  auto activations = rig.fake.requests_to("/activate");
  ASSERT_EQ(activations.size(), 2u);
  // A second activation shows that the old credential was not reused, and the different body that
  // it is not a repeat of the first.
  EXPECT_NE(activations[0].body, activations[1].body);
}

// ---- pool transfer

class PresenceTransfer : public PresenceLive {
 protected:
  void SetUp() override {
    // The grant and the ticket are known to the service before the offer goes out. Waiting for
    // transfer_ready leaves every test at the same point: the driver has accepted and awaits its
    // ticket. A fatal failure in here keeps the test body from running.
    rig.go_live();
    rig.fake.accept_grant("g-live");
    rig.fake.add_ticket("tk-b");
    ASSERT_TRUE(rig.fake.send({FakeFrame::text(offer().dump())}));
    ASSERT_TRUE(rig.client_sent(R"({"type":"transfer_ready","transfer_id":"t1","client_seq":1})"));
  }
  nlohmann::json offer() const {
    // Expires 25 seconds ahead on the hand-moved clock, so the recovery tests, which advance 10,
    // stay within the window.
    return {{"type", "transfer_offer"},
            {"transfer_id", "t1"},
            {"source_generation", 1},
            {"destination_pool_id", "pool-b"},
            {"ready_expires_at_ms", rig.clock->unix_millis() + 25'000},
            {"recovery_grant", "g-live"}};
  }
  nlohmann::json assignment(const std::string& auth = "transfer_grant") const {
    // Shared by both ways of delivery: the caller adds "type" for a ticket frame or "outcome" for
    // a recovery reply. `auth` selects what the destination socket presents, the transfer grant or
    // a presence token. The expiry is fixed at the call, so after a 10-second advance 20 seconds
    // remain.
    return {{"transfer_id", "t1"},
            {"protocol_version", 2},
            {"pool_id", "pool-b"},
            {"ephemeral_id", "e-self-b"},
            {"generation", 2},
            {"assignment_ticket", "tk-b"},
            {"ticket_expires_at_ms", rig.clock->unix_millis() + 30'000},
            {"websocket_url", rig.fake.socket_url("pool-b")},
            {"connection_auth", auth}};
  }
  // The destination's socket opens; its roster makes the session live there.
  void destination_goes_live() {
    // Two sockets in total, the one in pool-a included. The roster has three members where pool-a
    // had two, so the old pool's snapshot cannot satisfy the check.
    ASSERT_TRUE(rig.fake.wait_for_sockets(2));
    ASSERT_TRUE(rig.fake.send({FakeFrame::text(roster(1, {{"e-q1", "focus"}, {"e-q2", "focus"}, {"e-q3", "rest"}}))}));
    EXPECT_TRUE(rig.connected_with(3));
  }
};

TEST_F(PresenceTransfer, ATicketTakesTheSessionToTheDestination) {
  auto ticket = assignment();
  ticket["type"] = "transfer_ticket";
  ASSERT_TRUE(rig.fake.send({FakeFrame::text(ticket.dump())}));
  destination_goes_live();
  auto opened = rig.fake.requests_to("/v1/pools/pool-b/connect").at(0);
  // The destination is entered with the grant and the ticket alone, without a bearer token.
  EXPECT_EQ(opened.header("X-Transfer-Grant"), "g-live");
  EXPECT_EQ(opened.header("X-Assignment-Ticket"), "tk-b");
  EXPECT_EQ(opened.header("Authorization"), std::nullopt);
  EXPECT_TRUE(rig.fake.requests_to("/v2/transfers/recover").empty());
  expect_no_secrets(log.take());
}

TEST_F(PresenceTransfer, AWithheldTicketIsRecovered) {
  auto reply = assignment();
  reply["outcome"] = "assignment";
  // Scripted before the clock moves, as the worker may ask for recovery as soon as the ten seconds
  // have passed.
  rig.fake.script("/v2/transfers/recover", FakeReply::json(200, reply.dump()));
  rig.clock->advance_secs(10);
  // Stays Reconnecting until the destination's roster arrives, which is sent only in the next
  // step, so the sampling cannot miss it.
  ASSERT_TRUE(rig.wait_for([](const DriverSnapshot& s) { return s.connection == ConnectionStatus::Reconnecting; }));
  destination_goes_live();
  auto recover = rig.fake.requests_to("/v2/transfers/recover").at(0);
  EXPECT_EQ(recover.header("X-Transfer-Grant"), "g-live");
  EXPECT_EQ(recover.body, R"({"action":"resume","operation_id":"1-1-resume","transfer_id":"t1"})");
}

TEST_F(PresenceTransfer, ARecoveryThatNeedsATokenFetchesOne) {
  // The two replies are used in order: the first attempt, with the grant, gets the 401, and the
  // second, with a token, gets the assignment.
  rig.fake.script("/v2/transfers/recover", FakeReply::json(401, error_body("transfer_credential_required", true)));
  auto reply = assignment("presence_token");
  reply["outcome"] = "assignment";
  rig.fake.script("/v2/transfers/recover", FakeReply::json(200, reply.dump()));
  rig.clock->advance_secs(10);
  destination_goes_live();
  auto recovers = rig.fake.requests_to("/v2/transfers/recover");
  ASSERT_EQ(recovers.size(), 2u);
  EXPECT_EQ(recovers[0].header("X-Transfer-Grant"), "g-live");
  // Kept whole, to compare with the header of the destination socket.
  const auto bearer = recovers[1].header("Authorization").value_or("");
  EXPECT_TRUE(bearer.starts_with("Bearer tok-"));
  EXPECT_EQ(recovers[1].header("X-Transfer-Grant"), std::nullopt);
  // The destination socket carries the same token; no second join.
  EXPECT_EQ(rig.fake.requests_to("/v1/pools/pool-b/connect").at(0).header("Authorization"), bearer);
  EXPECT_EQ(rig.fake.requests_to("/v1/join").size(), 1u);
  // One token from going live in pool-a and one fetched for the recovery.
  EXPECT_EQ(rig.fake.requests_to("/presence-token").size(), 2u);
  expect_no_secrets(log.take());
}

}  // namespace

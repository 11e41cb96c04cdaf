/*
 * Walks the session machine through join, socket, snapshot, deltas, heartbeat, closing and
 * rejoining, and checks the phase and the commands each call returns. The machine does no I/O
 * here: the tests play server and socket, and hand the epoch from OpenSocket back with each socket
 * event. Time comes from a manual clock shared with the machine, so a deadline passes only when a
 * test moves it and then calls poll. Two suites at the end need no machine: one turns wall-clock
 * times into milliseconds, the other reads join replies from JSON.
 */
#include "presence/session/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "presence/session/clock.hpp"
#include "support/manual_runtime_clock.hpp"

namespace presence::session {
namespace {

using protocol::ClientMessage;
using testing_support::ManualRuntimeClock;
using SC = SessionCommand;

// Version and generation are parameters because the join and transfer tests vary them. The other
// values are fixed, and later tests count on them: heartbeat 10 s, pong time-out 30 s, and "me" as
// the id that must stay out of the roster.
JoinResponse reply(std::uint16_t version = 2, std::optional<std::uint64_t> generation = 7) {
  JoinResponse r;
  r.assignment_ticket = SecretText(std::string_view("ticket-1"));
  r.ephemeral_id = "me";
  r.grace_sec = 5;
  r.heartbeat_interval_sec = 10;
  r.ping = "ping";
  r.pool_id = "pool-1";
  r.pong = "pong";
  r.pong_timeout_sec = 30;
  r.protocol_version = version;
  r.generation = generation;
  r.ttl_sec = 60;
  r.websocket_url = "wss://presence.example/v1/pools/pool-1/connect";
  return r;
}

// Commands compare by value, so a test can state the whole expected list instead of unpacking
// variants.
SC send(ClientMessage m) { return SC{SC::SendMessage{std::move(m)}}; }
SC close_socket() { return SC{SC::CloseSocket{}}; }

class SessionTest : public ::testing::Test {
 protected:
  // Declared before the machine, because members are initialised in declaration order and the
  // machine takes this pointer.
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>();
  SessionMachine m{clock};

  // Joins and opens a socket; answers its epoch.
  std::uint64_t open(JoinResponse r = reply()) {
    (void)m.begin_join(SecretText(std::string_view("tok")), "25m");
    auto cmds = m.join_succeeded(SecretText(std::string_view("tok")), std::move(r));
    // Both at() and std::get throw when the join yields no OpenSocket, so this helper suits only
    // replies the machine accepts; a refused version needs the calls written out.
    const auto epoch = std::get<SC::OpenSocket>(cmds.at(0).value).epoch;
    m.socket_opened(epoch);
    return epoch;
  }
  // Goes one step beyond open(): the first snapshot turns AwaitingSnapshot into Live. The checks
  // are EXPECT and not ASSERT because a fatal assertion cannot be used in a function that returns
  // a value.
  std::uint64_t live(std::uint64_t revision = 7, const std::string& members = "[]") {
    const auto epoch = open();
    EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_snapshot","revision":)" + std::to_string(revision) +
                                         R"(,"members":)" + members + "}")
                    .empty());
    EXPECT_EQ(m.phase(), SessionPhase::Live);
    return epoch;
  }
};

TEST_F(SessionTest, JoinPlanAndOpenSocket) {
  auto plan = m.begin_join(SecretText(std::string_view("tok")), "25m");
  EXPECT_EQ(plan.authorization.view(), "Bearer tok");
  EXPECT_EQ(plan.request, (JoinRequest{"25m", 2}));
  // The body is compared as text, which pins the member names, their order and the absence of
  // spaces.
  EXPECT_EQ(base::to_line(plan.request.body()), R"({"planned_duration_bucket":"25m","protocol_version":2})");
  EXPECT_EQ(m.phase(), SessionPhase::Joining);

  auto cmds = m.join_succeeded(SecretText(std::string_view("tok")), reply());
  ASSERT_EQ(cmds.size(), 1u);
  const auto& open = std::get<SC::OpenSocket>(cmds[0].value);
  EXPECT_EQ(open.url, "wss://presence.example/v1/pools/pool-1/connect");
  // Counting starts at 1, so an epochs_issued() of 0 means that no socket was ever asked for.
  EXPECT_EQ(open.epoch, 1u);
  ASSERT_EQ(open.headers.size(), 2u);
  EXPECT_EQ(open.headers.at("Authorization").view(), "Bearer tok");
  EXPECT_EQ(open.headers.at("X-Assignment-Ticket").view(), "ticket-1");
  EXPECT_EQ(m.phase(), SessionPhase::Connecting);
  EXPECT_EQ(m.parameters()->heartbeat_interval, Duration::from_secs(10));
}

// The counter must outlive terminal_stop. If it began again at 1, a late event of the first socket
// would carry the same number as the second and be taken for it.
TEST_F(SessionTest, EpochsAreNeverReused) {
  const auto first = open();
  EXPECT_EQ(first, 1u);
  m.terminal_stop();
  EXPECT_EQ(m.phase(), SessionPhase::Idle);
  EXPECT_EQ(open(), 2u);
  // An older socket's open, text and close change nothing, 4003 included.
  m.socket_opened(first);
  EXPECT_TRUE(m.server_text(first, R"({"type":"presence_snapshot","revision":1,"members":[]})").empty());
  (void)m.socket_closed(first, 4003, "");
  // Had the old snapshot counted, the phase would be Live; had the old 4003 counted, it would be
  // Stopped.
  EXPECT_EQ(m.phase(), SessionPhase::AwaitingSnapshot);
  EXPECT_EQ(m.socket_epoch(), 2u);
}

TEST_F(SessionTest, UnsupportedProtocolVersionWaitsWithoutDeadline) {
  (void)m.begin_join(SecretText(std::string_view("tok")), "mid");
  EXPECT_TRUE(m.join_succeeded(SecretText(std::string_view("tok")), reply(3)).empty());
  EXPECT_EQ(m.phase(), SessionPhase::ReconnectWait);
  // ReconnectWait without a deadline: poll has nothing to wait for, so even an hour later it asks
  // for no Rejoin. The refusal comes before an epoch is drawn, hence the count of 0.
  EXPECT_FALSE(m.reconnect_at());
  EXPECT_EQ(m.epochs_issued(), 0u);
  clock->advance_secs(3600);
  EXPECT_TRUE(m.poll().empty());
}

TEST_F(SessionTest, CloseOutcomes) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string reason;
    bool leaving;
    SessionPhase phase;
  };
  // The reason matters for 4001, and its case too: "superseded" ends in Idle, while "Superseded"
  // or an empty reason reconnects. A leave in progress outranks the code, so 4003 gives Idle there
  // and not Stopped.
  const Case cases[] = {
      {"1000 reconnects", 1000, "", false, SessionPhase::ReconnectWait},
      {"4001 superseded", 4001, "superseded", false, SessionPhase::Idle},
      {"4001 other case", 4001, "Superseded", false, SessionPhase::ReconnectWait},
      {"4001 empty", 4001, "", false, SessionPhase::ReconnectWait},
      {"4003 empty", 4003, "", false, SessionPhase::Stopped},
      {"4003 while leaving", 4003, "x", true, SessionPhase::Idle},
      {"1011 while leaving", 1011, "transport_drop", true, SessionPhase::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One machine serves all cases, so each starts by dropping what the last one left, such as
    // Stopped or a pending reconnect.
    m.terminal_stop();
    const auto epoch = live(7, R"([{"ephemeral_id":"a","state":"focus"}])");
    if (c.leaving) {
      ASSERT_TRUE(m.leave_message());
    }
    EXPECT_TRUE(m.socket_closed(epoch, c.code, c.reason).empty());
    EXPECT_EQ(m.phase(), c.phase);
    EXPECT_FALSE(m.socket_epoch());
    EXPECT_FALSE(m.leaving());
    // Only Stopped empties the roster and forgets the revision. The other outcomes keep the one
    // member on show but mark it stale, even when they end in Idle.
    if (c.phase == SessionPhase::Stopped) {
      EXPECT_EQ(m.stopped_reason(), c.reason);
      EXPECT_TRUE(m.members().empty());
      EXPECT_FALSE(m.members_stale());
      EXPECT_FALSE(m.last_revision());
    } else {
      EXPECT_EQ(m.members().size(), 1u);
      EXPECT_TRUE(m.members_stale());
    }
    // A deadline exists exactly when the machine means to come back by itself.
    EXPECT_EQ(m.reconnect_at().has_value(), c.phase == SessionPhase::ReconnectWait);
  }
}

TEST_F(SessionTest, BackoffDoublesToThirtyAndASnapshotResetsIt) {
  // Each round opens a socket but gets no snapshot, so the attempts add up: 1, 2, 4, 8, 16, then
  // 32 cut to 30, and 30 from there on.
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (auto secs : expected) {
    const auto epoch = open();
    const auto now = clock->now();
    (void)m.socket_closed(epoch, 1006, "");
    EXPECT_EQ(*m.reconnect_at(), now + Duration::from_secs(secs));
  }
  // Opening the socket is not enough to reset the count, as the loop showed; the snapshot inside
  // live() does it, and the next wait is 1 s again.
  const auto epoch = live();
  EXPECT_EQ(m.reconnect_attempts(), 0u);
  const auto now = clock->now();
  (void)m.socket_closed(epoch, 1006, "");
  EXPECT_EQ(*m.reconnect_at(), now + Duration::from_secs(1));
}

TEST_F(SessionTest, ReconnectDeadlineSaturates) {
  // With the clock at its maximum, adding the wait would overflow. The deadline must stick at the
  // maximum, since a wrapped one would lie in the past and fire at once.
  clock->set(Duration::max());
  m.schedule_reconnect();
  EXPECT_EQ(*m.reconnect_at(), Duration::max());
}

TEST_F(SessionTest, RejoinExactlyAtTheDeadline) {
  m.schedule_reconnect();
  // The first wait is 1 s. One nanosecond short of it poll stays silent, and at exactly 1 s it
  // fires, so the comparison includes the deadline itself.
  clock->advance(Duration{0, 999'999'999});
  EXPECT_TRUE(m.poll().empty());
  clock->advance_nanos(1);
  EXPECT_EQ(m.poll(), SessionCommands{SC{SC::Rejoin{}}});
  // The deadline is used up with the command, so the next poll does not ask for a second Rejoin.
  // The phase stays put because Rejoin only asks the caller to start a join.
  EXPECT_FALSE(m.reconnect_at());
  EXPECT_EQ(m.phase(), SessionPhase::ReconnectWait);
  EXPECT_TRUE(m.poll().empty());
}

TEST_F(SessionTest, TextSizePongAndShapes) {
  const auto epoch = live();
  const std::string pad_object_prefix = R"({"type":"other","pad":")";
  // Makes a text of exactly n bytes: the prefix takes 23 and the closing quote and brace 2, so
  // 4096 needs 4071 fill characters. n must be at least 25, or the unsigned subtraction wraps.
  auto sized = [&](std::size_t n) {
    return pad_object_prefix + std::string(n - pad_object_prefix.size() - 2, 'x') + "\"}";
  };
  ASSERT_EQ(sized(4096).size(), 4096u);
  // 4096 bytes is the longest text accepted; 4097 stands among the violations below.
  EXPECT_TRUE(m.server_text(epoch, sized(4096)).empty());
  EXPECT_EQ(m.phase(), SessionPhase::Live);

  clock->advance_secs(3);
  EXPECT_TRUE(m.server_text(epoch, "pong").empty());
  EXPECT_EQ(m.last_pong_at(), clock->now());
  // Unknown type ignored; known type that does not read ignored.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"hello"})").empty());
  // Kinds are matched by case: "zz" reads as an emote in the next test, "ZZ" does not. A bad value
  // in a known message costs only that message, not the socket.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"emote","ephemeral_id":"a","kind":"ZZ"})").empty());
  EXPECT_EQ(m.phase(), SessionPhase::Live);

  // An unknown type nested 128 levels in all is still ignored; one level
  // more and the text is not JSON at all.
  auto nested = [](int arrays) {
    return R"({"type":"hello","x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // 127 arrays plus the object around them make 128 levels; nested(128) below makes 129.
  EXPECT_TRUE(m.server_text(epoch, nested(127)).empty());
  EXPECT_EQ(m.phase(), SessionPhase::Live);

  // A text must be exactly "pong" or a JSON object whose "type" is a string. The space in " pong"
  // is enough to make it neither, and "{} x" fails for what follows the object.
  const std::string violations[] = {sized(4097),  " pong", "[1,2]",     R"({"type":1})",
                                    R"({"a":1})", "{} x",  nested(128), std::string(200, '[') + std::string(200, ']')};
  for (const auto& text : violations) {
    SCOPED_TRACE(text.substr(0, 40));
    // Each violation costs the socket, so every round needs a new live session.
    m.terminal_stop();
    const auto e = live();
    EXPECT_EQ(m.server_text(e, text), SessionCommands{close_socket()});
    EXPECT_EQ(m.phase(), SessionPhase::ReconnectWait);
    // The epoch is gone as soon as the close command is returned, without waiting for
    // socket_closed.
    EXPECT_FALSE(m.socket_epoch());
  }
}

TEST_F(SessionTest, AwaitingSnapshotDropsDeltasAndEmotes) {
  const auto epoch = open();
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"emote","ephemeral_id":"a","kind":"zz"})").empty());
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_changed","revision":1,"changes":[]})").empty());
  // The delta is dropped without asking for a resync, as the snapshot this phase waits for is
  // still to come.
  EXPECT_FALSE(m.resync_pending());
  EXPECT_EQ(m.phase(), SessionPhase::AwaitingSnapshot);
  // The first snapshot on a socket applies whatever its revision.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_snapshot","revision":0,"members":[]})").empty());
  EXPECT_EQ(m.phase(), SessionPhase::Live);
  // The same emote that was dropped above now comes out as a command.
  EXPECT_EQ(m.server_text(epoch, R"({"type":"emote","ephemeral_id":"a","kind":"zz"})"),
            (SessionCommands{SC{SC::EmoteReceived{"a", EmoteKind::Zz}}}));
}

TEST_F(SessionTest, SnapshotRoster) {
  const auto epoch = live(7, R"([{"ephemeral_id":"me","state":"focus"},{"ephemeral_id":"b","state":"focus"},
                                 {"ephemeral_id":"b","state":"rest"},{"ephemeral_id":"a","state":"focus"}])");
  // "me" is left out because it is this session's own id from the join reply. "b" came twice and
  // the later entry wins, so it rests.
  EXPECT_EQ(m.members(), (Roster{{"a", PresenceState::Focus}, {"b", PresenceState::Rest}}));
  // Equal revision ignored.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_snapshot","revision":7,"members":[]})").empty());
  // An empty snapshot at revision 7 would have cleared the roster; the same one at 8 does.
  EXPECT_EQ(m.members().size(), 2u);
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_snapshot","revision":8,"members":[]})").empty());
  EXPECT_TRUE(m.members().empty());
  EXPECT_EQ(m.last_revision(), 8u);
}

TEST_F(SessionTest, DeltasAndResync) {
  const auto epoch = live(7, R"([{"ephemeral_id":"a","state":"focus"}])");
  // After 7 the machine can apply only 8. A delta at 9 shows that one was missed, so it is not
  // applied, and the resync names 7, the last revision held.
  EXPECT_EQ(m.server_text(epoch, R"({"type":"presence_changed","revision":9,"changes":[]})"),
            SessionCommands{send({ClientMessage::Resync{7}})});
  EXPECT_TRUE(m.resync_pending());
  // Revision 8 would fit right after 7, yet deltas are dropped while a resync is pending; only a
  // snapshot ends that state.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_changed","revision":8,"changes":[
                                     {"event":"left","ephemeral_id":"a"}]})")
                  .empty());
  EXPECT_EQ(m.members().size(), 1u);
  EXPECT_EQ(m.last_revision(), 7u);
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_snapshot","revision":9,"members":[
                                     {"ephemeral_id":"a","state":"focus"}]})")
                  .empty());
  EXPECT_FALSE(m.resync_pending());
  // 10 follows the snapshot's 9 and applies. Leaving with an unknown id does nothing, a state for
  // an unknown id adds that member, and the entry for "me" is skipped.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_changed","revision":10,"changes":[
                                     {"event":"left","ephemeral_id":"zz"},
                                     {"event":"state","ephemeral_id":"new","state":"rest"},
                                     {"event":"joined","ephemeral_id":"me","state":"rest"},
                                     {"event":"state","ephemeral_id":"a","state":"rest"}]})")
                  .empty());
  EXPECT_EQ(m.members(), (Roster{{"a", PresenceState::Rest}, {"new", PresenceState::Rest}}));
  EXPECT_EQ(m.last_revision(), 10u);
  // Not newer: ignored.
  EXPECT_TRUE(m.server_text(epoch, R"({"type":"presence_changed","revision":10,"changes":[
                                     {"event":"left","ephemeral_id":"a"}]})")
                  .empty());
  EXPECT_EQ(m.members().size(), 2u);
}

TEST_F(SessionTest, DeltaWithoutAnyRevisionAsksForZero) {
  using SM = protocol::ServerMessage;
  // Handing over the message directly goes round text reading and the phase, which gives a delta
  // with no snapshot before it. With no revision held, the resync asks from 0.
  EXPECT_EQ(m.apply_server_message({SM::PresenceChanged{4, {}}}), SessionCommands{send({ClientMessage::Resync{0}})});
  EXPECT_TRUE(m.resync_pending());
  // One resync at a time: a further delta sends nothing while the first request is open.
  EXPECT_TRUE(m.apply_server_message({SM::PresenceChanged{5, {}}}).empty());
}

TEST_F(SessionTest, HeartbeatAndPongTimeout) {
  auto r = reply();
  r.heartbeat_interval_sec = 0;
  r.pong_timeout_sec = 0;
  auto epoch = open(r);
  EXPECT_EQ(m.poll(), SessionCommands{close_socket()});  // pong time-out 0: the first poll closes
  EXPECT_EQ(m.phase(), SessionPhase::ReconnectWait);

  r = reply();
  r.heartbeat_interval_sec = 0;
  m.terminal_stop();
  epoch = open(r);
  // An interval of 0 is due at every poll, but each poll still sends just one ping.
  EXPECT_EQ(m.poll(), SessionCommands{SC{SC::SendText{"ping"}}});
  EXPECT_EQ(m.poll(), SessionCommands{SC{SC::SendText{"ping"}}});

  m.terminal_stop();
  epoch = open();  // heartbeat 10 s, pong time-out 30 s
  // Times from here count from opening: nothing at 9.999999999 s, the first ping at exactly 10 s.
  clock->advance(Duration{9, 999'999'999});
  EXPECT_TRUE(m.poll().empty());
  clock->advance_nanos(1);
  EXPECT_EQ(m.poll(), SessionCommands{SC{SC::SendText{"ping"}}});
  // The pong arrives at 20 s and moves the time-out from 30 s to 50 s. Without it, the poll at 49
  // s would close the socket.
  clock->advance_secs(10);
  EXPECT_TRUE(m.server_text(epoch, "pong").empty());
  clock->advance_secs(29);
  // At 49 s, 39 s have passed since the last ping, yet only one is sent: missed heartbeats are not
  // made up.
  EXPECT_EQ(m.poll(), SessionCommands{SC{SC::SendText{"ping"}}});
  clock->advance_secs(1);
  // 50 s is 30 s after the last pong, so reaching the time-out exactly is enough to close.
  EXPECT_EQ(m.poll(), SessionCommands{close_socket()});
}

TEST_F(SessionTest, ClientMessagesAndSequence) {
  // Before the session is live there is nobody to send to, so each builder returns nothing.
  EXPECT_FALSE(m.state_message(PresenceState::Rest));
  EXPECT_FALSE(m.emote_message(EmoteKind::Fuu));
  EXPECT_FALSE(m.leave_message());
  (void)live();
  // State, transfer and leave messages share one counter and get 1, 2 and 3. The emote between
  // them carries no number and must not use one up.
  EXPECT_EQ(m.state_message(PresenceState::Rest), send({ClientMessage::StateChanged{1, PresenceState::Rest}}));
  EXPECT_EQ(m.emote_message(EmoteKind::Fuu), send({ClientMessage::Emote{EmoteKind::Fuu}}));
  EXPECT_EQ(m.transfer_ready(7, "t"), send({ClientMessage::TransferReady{"t", 2}}));
  EXPECT_EQ(m.leave_message(), send({ClientMessage::Leave{3}}));
  EXPECT_TRUE(m.leaving());
}

TEST_F(SessionTest, SeqRejectedClosesOnlyWhileLeaving) {
  const auto epoch = live();
  const std::string text = R"({"type":"error","code":"seq_rejected","retryable":false})";
  // Outside a leave the error is ignored. During one, the server has turned down a numbered
  // message, and the machine closes the socket itself.
  EXPECT_TRUE(m.server_text(epoch, text).empty());
  ASSERT_TRUE(m.leave_message());
  EXPECT_EQ(m.server_text(epoch, text), SessionCommands{close_socket()});
}

TEST_F(SessionTest, TransferReadyPreconditions) {
  struct Case {
    const char* name;
    std::uint16_t version;
    std::optional<std::uint64_t> generation;
    std::uint64_t asked;
  };
  // Each case breaks one condition and keeps the others, so a pass shows that this condition alone
  // refuses the transfer.
  const Case cases[] = {
      {"protocol 1", 1, 7, 7},
      {"no generation", 2, std::nullopt, 7},
      {"other generation", 2, 7, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.terminal_stop();
    const auto epoch = open(reply(c.version, c.generation));
    (void)m.server_text(epoch, R"({"type":"presence_snapshot","revision":1,"members":[]})");
    // Protocol 1 does reach Live, so it is accepted for a session and only rules out the transfer.
    ASSERT_EQ(m.phase(), SessionPhase::Live);
    EXPECT_FALSE(m.transfer_ready(c.asked, "t"));
    // A refused message must not use up a sequence number, or the next one sent would leave a gap.
    EXPECT_EQ(m.client_seq(), 0u);
  }
}

TEST_F(SessionTest, SleepClearAndStop) {
  (void)live(3, R"([{"ephemeral_id":"a","state":"focus"}])");
  // The old socket is closed first, then the join is asked for. Unlike a Rejoin from poll, this
  // moves the phase to Joining at once.
  EXPECT_EQ(m.resume_after_sleep(), (SessionCommands{close_socket(), SC{SC::Rejoin{}}}));
  EXPECT_EQ(m.phase(), SessionPhase::Joining);
  EXPECT_TRUE(m.members_stale());
  EXPECT_FALSE(m.socket_epoch());
  // Clears only what is shown; the join under way and the parameters stay. terminal_stop below
  // drops the parameters too, but not the epoch count.
  m.clear_view();
  EXPECT_TRUE(m.members().empty());
  EXPECT_FALSE(m.members_stale());
  EXPECT_EQ(m.phase(), SessionPhase::Joining);
  EXPECT_TRUE(m.parameters());
  m.terminal_stop();
  EXPECT_FALSE(m.parameters());
  EXPECT_EQ(m.epochs_issued(), 1u);
}

TEST_F(SessionTest, CloneIsIndependent) {
  const auto epoch = live(3, R"([{"ephemeral_id":"a","state":"focus"}])");
  SessionMachine copy = m.clone();
  (void)m.socket_closed(epoch, 4003, "gone");
  // The original has stopped and lost its roster, while the copy still holds its member: session
  // state is not shared, though both report the same clock.
  EXPECT_EQ(copy.phase(), SessionPhase::Live);
  EXPECT_EQ(copy.members().size(), 1u);
  EXPECT_EQ(copy.clock(), m.clock());
}

TEST(RuntimeClock, UnixMillisOfTheWallClock) {
  using std::chrono::nanoseconds;
  using std::chrono::system_clock;
  struct Case {
    system_clock::time_point at;
    std::uint64_t millis;
  };
  // Times before 1970 give 0 instead of wrapping to a huge unsigned number. Part milliseconds are
  // cut, not rounded: 999,999 ns is still 0. The last value is computed because the clock's range
  // depends on the platform.
  const Case cases[] = {
      {system_clock::time_point::min(), 0},
      {system_clock::time_point(nanoseconds(-1)), 0},
      {system_clock::time_point(), 0},
      {system_clock::time_point(nanoseconds(999'999)), 0},
      {system_clock::time_point(nanoseconds(1'700'000'000'123'999'999)), 1'700'000'000'123},
      {system_clock::time_point::max(),
       static_cast<std::uint64_t>(system_clock::time_point::max().time_since_epoch() / std::chrono::milliseconds(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at.time_since_epoch().count());
    EXPECT_EQ(runtime::unix_millis_of(c.at), c.millis);
  }
}

TEST(JoinResponseRead, FormsAndRefusals) {
  const std::string full = R"({"assignment_ticket":"t","ephemeral_id":"e","grace_sec":1,"heartbeat_interval_sec":2,
      "ping":"pi","pool_id":"p","pong":"po","pong_timeout_sec":3,"protocol_version":2,"generation":4,"ttl_sec":5,
      "websocket_url":"wss://h/v1/pools/p/connect","extra":[1]})";
  auto r = read_join_response(*base::parse_json(full));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->assignment_ticket.view(), "t");
  EXPECT_EQ(r->generation, 4u);
  EXPECT_EQ(r->ttl_sec, 5u);

  // The same reply as a bare array, with values in the member order used above and no names. It
  // must give an equal result, which also shows that "extra" was ignored.
  auto array =
      read_join_response(*base::parse_json(R"(["t","e",1,2,"pi","p","po",3,2,4,5,"wss://h/v1/pools/p/connect"])"));
  EXPECT_EQ(array, r);

  // Parses the full reply anew each time, so a case differs from it in one member only.
  auto without = [&](const std::string& key) {
    auto v = *base::parse_json(full);
    v.erase(key);
    return read_join_response(v);
  };
  auto with = [&](const std::string& key, base::Json value) {
    auto v = *base::parse_json(full);
    v[key] = std::move(value);
    return read_join_response(v);
  };
  // Generation is the one member shown here that may be absent, and null counts as absent. The
  // ASSERT comes first because the next line dereferences the result.
  ASSERT_TRUE(without("generation"));
  EXPECT_FALSE(without("generation")->generation);
  ASSERT_TRUE(with("generation", nullptr));
  EXPECT_FALSE(with("generation", nullptr)->generation);
  ASSERT_TRUE(with("protocol_version", 3u));
  EXPECT_EQ(with("protocol_version", 3u)->protocol_version, 3u);  // read; the machine refuses it

  EXPECT_FALSE(without("pool_id"));
  EXPECT_FALSE(without("ttl_sec"));
  // 65536 is one more than 16 bits can hold, and is refused instead of being cut to 0.
  EXPECT_FALSE(with("protocol_version", 65536u));
  EXPECT_FALSE(with("grace_sec", -1));
  // Being whole is not enough: 1.0 is a floating-point value in JSON terms, and integers are
  // required.
  EXPECT_FALSE(with("grace_sec", 1.0));
  EXPECT_FALSE(with("generation", "4"));
  EXPECT_FALSE(with("ping", 1));
  // Eleven values, with the URL missing: the array form has to be complete.
  EXPECT_FALSE(read_join_response(*base::parse_json(R"(["t","e",1,2,"pi","p","po",3,2,4,5])")));
  EXPECT_FALSE(read_join_response(base::Json("x")));
}

}  // namespace
}  // namespace presence::session

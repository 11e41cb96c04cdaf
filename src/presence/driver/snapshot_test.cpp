/*
 * Covers the snapshot's JSON text, the order of the connection rules, and the slots and emotes of
 * the roster view. The JSON and ladder tests fill plain structs by hand. The fixture tests drive a
 * real session machine with a manual clock: roster() feeds it a server message and synchronizes
 * the view, then snap() builds a snapshot from both. Tests that change the session directly have
 * to call synchronize themselves before looking at the slots.
 */
#include "presence/driver/snapshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/manual_runtime_clock.hpp"

namespace presence::driver {
namespace {

using session::SessionMachine;
using session::SessionPhase;
using testing_support::ManualRuntimeClock;

// A session machine brought to Live with the given roster (ids in `members`,
// "r" prefix = resting).
class RosterFixture : public ::testing::Test {
 protected:
  // Declared before session, which is constructed from it; members are initialised in declaration
  // order. Session and snap() share this clock, so time moves only when a test advances it.
  std::shared_ptr<ManualRuntimeClock> clock = std::make_shared<ManualRuntimeClock>();
  SessionMachine session{clock};
  RosterView view;
  std::uint64_t epoch = 0;
  // Raised before each server message, so the first roster carries revision 1 and later ones are
  // newer.
  std::uint64_t revision = 0;

  // Takes the session through a join up to an open socket. The first command returned has to be
  // OpenSocket, since at() and std::get throw otherwise, and its epoch is kept because later
  // socket events must name it.
  void join() {
    session::JoinResponse r;
    r.ephemeral_id = "me";
    r.ping = "ping";
    r.pong = "pong";
    r.pool_id = "p";
    r.heartbeat_interval_sec = 10;
    r.pong_timeout_sec = 30;
    r.protocol_version = 2;
    auto cmds = session.join_succeeded(credential::SecretText(std::string_view("t")), std::move(r));
    epoch = std::get<session::SessionCommand::OpenSocket>(cmds.at(0).value).epoch;
    session.socket_opened(epoch);
  }
  void roster(const std::vector<std::string>& ids) {
    if (!session.socket_epoch()) join();
    std::string members = "[";
    // Ids go into the JSON unescaped, so they must not contain quotes or backslashes. The first
    // letter alone picks the state: "rb" rests, "a" is focused.
    for (const auto& id : ids) {
      if (members.size() > 1) members += ",";
      members += R"({"ephemeral_id":")" + id + R"(","state":")" + (id[0] == 'r' ? "rest" : "focus") + "\"}";
    }
    members += "]";
    // Read before the message is handled, because a new snapshot may end the staleness that
    // synchronize needs to hear about.
    const bool stale_before = session.members_stale();
    (void)session.server_text(epoch, R"({"type":"presence_snapshot","revision":)" + std::to_string(++revision) +
                                         R"(,"members":)" + members + "}");
    view.synchronize(session, stale_before);
  }
  // Reads the session's phase at the time of the call, so it belongs after roster().
  // nothing_in_progress is cleared because its default is true.
  SnapshotInputs live_inputs() {
    SnapshotInputs in;
    in.flags.has_origin = true;
    in.flags.wanted = true;
    in.flags.phase = session.phase();
    in.flags.been_live = true;
    in.flags.nothing_in_progress = false;
    in.visit_generation = 3;
    in.attempt_failed_changes = 0;
    return in;
  }
  DriverSnapshot snap(const SnapshotInputs& in) { return build_snapshot(in, session, view, clock->now()); }
};

TEST(SnapshotJson, ThePagesExample) {
  DriverSnapshot s;
  s.connection_failure = ConnectionFailure::NetworkUnavailable;
  s.connection_retryable = true;
  s.measurement_revision = 7;
  s.visit_generation = 3;
  s.connection = ConnectionStatus::Offline;
  s.members = {{0, false, true}};
  s.socket_epoch = 4;  // never written
  s.published_at = timer::Duration{1, 2};
  EXPECT_EQ(to_text(s),
            R"({"connectionFailure":"network_unavailable","connectionRetryable":true,"measurementRevision":7,)"
            R"("visitGeneration":3,"connection":"offline","visibleCount":0,)"
            R"("members":[{"slot":0,"resting":false,"stale":true}],"receivedEmote":null})");
}

TEST(SnapshotJson, OptionalMembers) {
  DriverSnapshot s;
  // A default snapshot leaves out both failure keys but still writes receivedEmote as null.
  EXPECT_EQ(to_text(s), R"({"measurementRevision":0,"visitGeneration":0,"connection":"offline","visibleCount":0,)"
                        R"("members":[],"receivedEmote":null})");
  s.received_emote = ReceivedEmote{EmoteKind::Note, 5, 2};
  s.connection = ConnectionStatus::Connected;
  EXPECT_EQ(to_text(s), R"({"measurementRevision":0,"visitGeneration":0,"connection":"connected","visibleCount":0,)"
                        R"("members":[],"receivedEmote":{"kind":"note","sequence":5,"slot":2}})");
  DriverSnapshot copy = s;
  copy.published_at = timer::Duration{9, 0};
  copy.measurement_revision = 8;
  // The text up to the revision's colon is 23 characters; one digit and a comma make 25. This
  // holds only while both revisions have one digit and no failure key comes first.
  EXPECT_EQ(to_text(copy).substr(25), to_text(s).substr(25));  // equal snapshots, equal text after the revision
  EXPECT_FALSE(differs_for_publication(s, copy));
  copy.last_revision = 1;  // unserialised members count as changes
  EXPECT_TRUE(differs_for_publication(s, copy));
}

TEST(ConnectionLadder, FirstRuleThatApplies) {
  using S = ConnectionStatus;
  // The starting flags give Connecting, so each row shows what its own change does. Rows that set
  // two competing flags pin down which rule is asked first.
  auto base = [] {
    ConnectionFlags f;
    f.has_origin = true;
    f.wanted = true;
    f.phase = SessionPhase::Connecting;
    f.nothing_in_progress = false;
    return f;
  };
  struct Case {
    const char* name;
    void (*change)(ConnectionFlags&);
    S expected;
  };
  const Case cases[] = {
      {"connecting", [](ConnectionFlags&) {}, S::Connecting},
      {"failed out beats recovery", [](ConnectionFlags& f) { f.failed_out = f.in_recovery = true; }, S::Offline},
      {"credential gave up", [](ConnectionFlags& f) { f.credential_gave_up = true; }, S::Offline},
      {"transfer ended", [](ConnectionFlags& f) { f.transfer_ended = true; }, S::Offline},
      {"recovery beats stopped", [](ConnectionFlags& f) { f.in_recovery = f.stopped = true; }, S::Reconnecting},
      {"presence off", [](ConnectionFlags& f) { f.has_origin = false; }, S::Offline},
      {"stopped", [](ConnectionFlags& f) { f.stopped = true; }, S::Offline},
      {"not wanted", [](ConnectionFlags& f) { f.wanted = false; }, S::Offline},
      {"session stopped", [](ConnectionFlags& f) { f.phase = SessionPhase::Stopped; }, S::Offline},
      {"live", [](ConnectionFlags& f) { f.phase = SessionPhase::Live, f.been_live = true; }, S::Connected},
      {"live, not yet counted", [](ConnectionFlags& f) { f.phase = SessionPhase::Live; }, S::Connecting},
      {"nothing in progress", [](ConnectionFlags& f) { f.nothing_in_progress = true; }, S::Offline},
      {"lost after live", [](ConnectionFlags& f) { f.phase = SessionPhase::ReconnectWait, f.been_live = true; },
       S::Reconnecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set for each row, so no change carries over to the next.
    auto f = base();
    c.change(f);
    EXPECT_EQ(connection_status(f), c.expected);
  }
}

TEST_F(RosterFixture, FailureRetryableAndPresenceOff) {
  // The default inputs have no origin and no visit generation; the latter appears in the snapshot
  // as 0.
  SnapshotInputs off;  // no origin, not wanted
  auto s = snap(off);
  EXPECT_EQ(s.connection, ConnectionStatus::Offline);
  EXPECT_FALSE(s.connection_failure);
  EXPECT_FALSE(s.connection_retryable);
  EXPECT_TRUE(s.members.empty());
  EXPECT_EQ(s.visit_generation, 0u);

  auto in = live_inputs();
  in.failure = ConnectionFailure::CredentialUnavailable;
  in.flags.stopped = true;
  s = snap(in);
  // An empty optional does not equal false, so this also proves that the value is present. The
  // inputs still say wanted, but the stop overrides it.
  EXPECT_EQ(s.connection_retryable, false);
  EXPECT_EQ(s.connection, ConnectionStatus::Offline);

  in.flags.stopped = false;
  in.flags.failed_out = true;
  in.failure = ConnectionFailure::NetworkUnavailable;
  s = snap(in);
  // failed_out makes the connection Offline without touching retryable, which still follows
  // wanted.
  EXPECT_EQ(s.connection_retryable, true);
  EXPECT_EQ(s.connection, ConnectionStatus::Offline);
}

TEST_F(RosterFixture, LostSocketKeepsMembersAsStale) {
  roster({"a", "rb"});
  auto s = snap(live_inputs());
  EXPECT_EQ(s.connection, ConnectionStatus::Connected);
  // a takes slot 0 and rb slot 1, the order of their ids.
  EXPECT_EQ(s.members, (std::vector<DriverMember>{{0, false, false}, {1, true, false}}));
  EXPECT_EQ(s.visible_count, 2u);
  EXPECT_EQ(s.socket_epoch, epoch);
  EXPECT_EQ(s.last_revision, 1u);

  const bool stale_before = session.members_stale();
  (void)session.socket_closed(epoch, 1006, "");
  view.synchronize(session, stale_before);
  auto in = live_inputs();
  in.flags.phase = session.phase();
  s = snap(in);
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  // The lost socket leaves the members and their slots in place and only marks them stale, which
  // is why the count falls to 0.
  EXPECT_EQ(s.members, (std::vector<DriverMember>{{0, false, true}, {1, true, true}}));
  EXPECT_EQ(s.visible_count, 0u);
  EXPECT_FALSE(s.socket_epoch);
}

TEST_F(RosterFixture, RecoveryShowsAllStaleWithoutEmote) {
  roster({"a"});
  view.record_emote("a", EmoteKind::Kira, clock->now());
  auto in = live_inputs();
  EXPECT_TRUE(snap(in).received_emote);
  // The session itself is still live and its roster fresh; the driver's flag alone makes the
  // members stale and hides the emote.
  in.flags.in_recovery = true;
  auto s = snap(in);
  EXPECT_EQ(s.connection, ConnectionStatus::Reconnecting);
  EXPECT_TRUE(s.members.at(0).stale);
  EXPECT_FALSE(s.received_emote);
}

TEST_F(RosterFixture, SlotsAreReusedAndTheEighthWaits) {
  // Slots 0 to 6 go to a to g, which leaves none for h.
  roster({"a", "b", "c", "d", "e", "f", "g", "h"});
  EXPECT_EQ(snap(live_inputs()).members.size(), 7u);
  EXPECT_FALSE(view.slot_of("h"));
  // c (slot 2) leaves: h, the first waiting member, takes slot 2.
  roster({"a", "b", "d", "e", "f", "g", "h"});
  EXPECT_EQ(view.slot_of("h"), 2u);
  // h and d leave, newcomers in id order take the freed slots in queue order.
  roster({"a", "b", "e", "f", "g", "x", "y"});
  EXPECT_EQ(view.slot_of("x"), 3u);  // d's slot went back first (d < h)
  EXPECT_EQ(view.slot_of("y"), 2u);
  EXPECT_EQ(view.slot_of("a"), 0u);
  auto s = snap(live_inputs());
  ASSERT_EQ(s.members.size(), 7u);
  // Members are listed by id and not by slot, so y comes last although its slot number is low.
  EXPECT_EQ(s.members.back().slot, 2u);  // y, last in id order
  // A cleared roster releases every slot.
  session.terminal_stop();
  view.synchronize(session, false);
  // They return in id order of their holders, so the queue now reads 0, 1, 4, 5, 6, 3, 2 and no
  // longer ascends.
  EXPECT_EQ(view.free_slots().size(), 7u);
}

TEST_F(RosterFixture, EmoteLifetime) {
  roster({"a", "b", "c", "d", "e", "f", "g", "h"});
  view.record_emote("h", EmoteKind::Zz, clock->now());  // no slot: never shown
  EXPECT_EQ(view.emote_sequence(), 0u);
  EXPECT_FALSE(snap(live_inputs()).received_emote);

  view.record_emote("b", EmoteKind::Dots, clock->now());
  view.record_emote("b", EmoteKind::Dots, clock->now());
  // The same emote sent twice gives sequence 2, which lets a repeat be told from the first; b
  // holds slot 1.
  EXPECT_EQ(snap(live_inputs()).received_emote, (ReceivedEmote{EmoteKind::Dots, 2, 1}));
  // One nanosecond short of the 2.2 seconds the emote still shows; the next one reaches the
  // deadline, which is already too late.
  clock->advance(Duration{2, 199'999'999});
  EXPECT_TRUE(snap(live_inputs()).received_emote);
  clock->advance_nanos(1);
  EXPECT_FALSE(snap(live_inputs()).received_emote);

  // The sender leaving drops it; so does a stale hint.
  view.record_emote("b", EmoteKind::Fuu, clock->now());
  roster({"a", "c", "d", "e", "f", "g", "h"});
  EXPECT_FALSE(snap(live_inputs()).received_emote);
  view.record_emote("a", EmoteKind::Fuu, clock->now());
  // The roster is unchanged and a is still in it, so only the hint can drop the emote here.
  view.synchronize(session, true);
  EXPECT_FALSE(snap(live_inputs()).received_emote);
}

}  // namespace
}  // namespace presence::driver

// Measurement in the shell: activation, the withdrawal sequence, turning on
// and off, the status command and the native sources.
#include "measurement/managed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/shell_shutdown.hpp"
#include "presence/runtime.hpp"
#include "shell/headless.hpp"
#include "store/database.hpp"
#include "store/ipc.hpp"
#include "support/fake_desktop.hpp"
#include "support/manual_clock.hpp"
#include "support/memory_keychain.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "windows/pair.hpp"

namespace {

namespace mr = measurement::runtime;
using measurement::DeletionStatus;
using measurement::MeasurementStatus;

constexpr std::int64_t kNow = 1'704'067'200;  // 2024-01-01T00:00:00Z
// This is 2^32 - 1, an odd number. The withdrawal sequence is odd while the intake is withdrawn
// and even while it may be open, so a sequence that stops here stays withdrawn.
constexpr std::uint64_t kCap = 4'294'967'295;

// The address is loopback, so nothing a test sends can leave the machine. An empty optional is how
// a transport factory reports that it has no client, which the activation tests use as a failure.
std::optional<measurement::transport::HttpTransport> closed_port() {
  return measurement::transport::HttpTransport::client("https://127.0.0.1:9", std::chrono::seconds(5), true);
}

struct Rig {
  // An empty path puts the database in the Rig's own folder. Passing the keychain of an earlier
  // Rig lets a second runtime start from what the first one stored there.
  explicit Rig(std::filesystem::path db = {}, std::shared_ptr<testing_support::MemoryKeychain> kc = nullptr)
      : keychain(kc ? std::move(kc) : std::make_shared<testing_support::MemoryKeychain>()),
        runtime(db.empty() ? dir / "measurement.sqlite3" : db,
                std::make_shared<measurement::MacProtectedStore>(keychain), mr::kChannelCapacity,
                [this] { return now.load(); }) {}
  // The recorder and the sender end before the folder goes away.
  ~Rig() { (void)measurement::shutdown::flush_measurement(runtime.flush_targets(), std::chrono::seconds(2)); }

  bool activate() { return runtime.activate_with(closed_port).ok(); }
  // Success maps to the empty string, so a table can hold "" for a call that must pass and compare
  // it in the same way as an error code.
  std::string code_of(const measurement::Result<MeasurementStatus>& r) {
    return r.ok() ? std::string() : std::string(r.error().code);
  }
  std::uint64_t sequence() const { return runtime.gate()->sequence.load(); }
  bool withdrawal_pending() { return runtime.lazy()->lock()->pending_withdrawal.has_value(); }

  // Members are built in this order, whatever the initializer list says, and destroyed in reverse.
  // The folder must exist before the runtime takes its path, the clock value before the runtime's
  // callback can read it, and the runtime has to go first on the way out.
  testing_support::TempDir dir;
  std::atomic<std::int64_t> now{kNow};
  std::shared_ptr<testing_support::MemoryKeychain> keychain;
  mr::Runtime runtime;
};

// Follows one runtime through 0, 3, 5, 7, 9 and 10. Turning on is allowed only when
// completed_withdrawal has caught up with an odd sequence, and it then moves to the next even
// number.
TEST(MeasurementRuntime, TurningOffAdvancesTheSequenceAndOnlyItsCompletionLetsOnThrough) {
  Rig r;
  ASSERT_TRUE(r.activate());
  auto on = r.runtime.set_enabled(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on.value().enabled);
  EXPECT_EQ(r.sequence(), 0u);

  auto off = r.runtime.set_enabled(false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(off.value().enabled);
  EXPECT_EQ(off.value().deletion_status, DeletionStatus::Pending);
  // Leaving the even value 0 lands on 3, not 1; from an odd value each further withdrawal adds 2,
  // as in 3 to 5. The result is odd in both cases.
  EXPECT_EQ(r.sequence(), 3u);
  ASSERT_TRUE(r.runtime.set_enabled(false).ok());
  EXPECT_EQ(r.sequence(), 5u) << "each turning off moves on";
  // A turning off that succeeds records its own sequence as completed, and that is what a later
  // turning on compares against.
  EXPECT_EQ(r.runtime.gate()->completed_withdrawal.load(), 5u);

  // The delete reservation closes the intake without completing anything.
  r.runtime.begin_withdrawal();
  // The sequence is now 7 while the completed value is still 5, so the turning on below is refused
  // and must leave the sequence alone.
  EXPECT_EQ(r.sequence(), 7u);
  EXPECT_EQ(r.code_of(r.runtime.set_enabled(true)), "measurement_withdrawal_pending");
  EXPECT_EQ(r.sequence(), 7u);

  // A full turning off moves 7 to 9 and completes 9, which also covers the reservation at 7.
  // Turning on then opens interval 10.
  ASSERT_TRUE(r.runtime.set_enabled(false).ok());
  EXPECT_EQ(r.sequence(), 9u);
  on = r.runtime.set_enabled(true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on.value().enabled);
  EXPECT_EQ(r.sequence(), 10u);
  auto permit = r.runtime.gate()->capture_with_loss(false);
  ASSERT_TRUE(permit) << "the new interval's permit is published";
  EXPECT_EQ(permit->sequence, 10u);
}

// Sets the gate's two counters directly and checks the decision for each pair. An even sequence is
// already open and stays as it is: 4 with 3 completed remains 4. An odd one needs its own
// withdrawal completed: 3 with 3 becomes 4, while 3 with 1 is refused. At the cap there is no
// higher even number to move to, so even a completed withdrawal is refused.
TEST(MeasurementRuntime, TurningOnFromEachSequence) {
  struct Case {
    std::uint64_t sequence, completed;
    const char* code;  // empty: turned on
    std::uint64_t after;
  };
  const Case cases[] = {
      {0, 0, "", 0},
      {4, 3, "", 4},
      {3, 3, "", 4},
      {3, 1, "measurement_withdrawal_pending", 3},
      {kCap - 2, kCap - 2, "", kCap - 1},
      {kCap, kCap, "measurement_withdrawal_pending", kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    Rig r;
    ASSERT_TRUE(r.activate());
    r.runtime.gate()->sequence = c.sequence;
    r.runtime.gate()->completed_withdrawal = c.completed;
    EXPECT_EQ(r.code_of(r.runtime.set_enabled(true)), c.code);
    EXPECT_EQ(r.sequence(), c.after);
  }
}

TEST(MeasurementRuntime, TheSequenceStopsAtTheCap) {
  Rig r;
  ASSERT_TRUE(r.activate());
  // The first start is even and reaches the cap exactly, since kCap - 3 goes up by 3. The other
  // two would pass it and are held at kCap instead of wrapping round to a small, open-looking
  // value.
  for (std::uint64_t from : {kCap - 3, kCap - 1, kCap}) {
    r.runtime.gate()->sequence = from;
    r.runtime.begin_withdrawal();
    EXPECT_EQ(r.sequence(), kCap) << from;
  }
  // Turning off still succeeds at the cap; only turning on is lost for good.
  ASSERT_TRUE(r.runtime.set_enabled(false).ok());
  EXPECT_EQ(r.sequence(), kCap);
  EXPECT_EQ(r.code_of(r.runtime.set_enabled(true)), "measurement_withdrawal_pending")
      << "a withdrawal that can never complete";
}

TEST(MeasurementRuntime, OnlyTheReadyStateAdmitsTheCommands) {
  struct Case {
    const char* name;
    std::uint8_t readiness;
  };
  const Case cases[] = {{"new", 0}, {"starting", 1}, {"shutting down", 6}, {"failed", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    std::vector<std::string> answers;
    bool pending = false;
    // The pending flag is read straight after the refused turning off. In the "starting" case
    // activation carries on afterwards, and a later open of the store may write the withdrawal and
    // clear the flag.
    auto ask = [&] {
      answers.push_back(r.code_of(r.runtime.status()));
      answers.push_back(r.code_of(r.runtime.set_enabled(true)));
      answers.push_back(r.code_of(r.runtime.set_enabled(false)));
      pending = r.withdrawal_pending();
    };
    switch (c.readiness) {
      case 0:
        ask();
        break;
      case 1:
        // Activation asks for its transport while readiness is still 1, so the commands are issued
        // from inside the factory. Activation itself must still succeed.
        ASSERT_TRUE(r.runtime
                        .activate_with([&] {
                          ask();
                          return closed_port();
                        })
                        .ok());
        break;
      case 6:
        ASSERT_TRUE(r.activate());
        // As the exit's flush leaves it.
        r.runtime.mark_shutting_down();
        r.runtime.gate()->closed = true;
        // With the intake closed the recorder ends by itself; waiting for it means the commands
        // meet the state a finished shutdown leaves.
        ASSERT_TRUE(r.runtime.recorder_owner()->wait(std::chrono::steady_clock::now() +
                                                     testing_support::scaled(std::chrono::seconds(5))));
        ask();
        break;
      case 7:
        ASSERT_FALSE(
            r.runtime.activate_with([] { return std::optional<measurement::transport::HttpTransport>(); }).ok());
        ask();
        break;
    }
    // The starting case has moved on by now, because activation finished after its commands were
    // asked.
    if (c.readiness != 1) {
      EXPECT_EQ(r.runtime.readiness(), c.readiness);
    }
    EXPECT_EQ(answers, std::vector<std::string>(3, "measurement_not_ready"));
    EXPECT_TRUE(pending) << "turning off is remembered for the next open";
    // The refused turning off still advanced the sequence to an odd value, so the intake is
    // withdrawn even though the command answered with an error.
    EXPECT_EQ(r.sequence() % 2, 1u);
  }
}

// Breaks activation at a different step in each case and expects one outcome: the same error text,
// the failed state, a closed gate and an odd sequence.
TEST(MeasurementRuntime, ActivationFailuresCloseTheIntakeForGood) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> before;
    std::function<std::optional<measurement::transport::HttpTransport>(Rig&)> transport;
    bool recorder_starts = true;
    bool sender_starts = true;
  };
  auto fine = [](Rig&) { return closed_port(); };
  const Case cases[] = {
      {"no client", [](Rig&) {}, [](Rig&) { return std::optional<measurement::transport::HttpTransport>(); }},
      {"store lock poisoned", [](Rig& r) { r.runtime.lazy()->lock().poison(); }, fine},
      {"a shutdown began meanwhile", [](Rig&) {},
       [](Rig& r) {
         // The shutdown mark arrives while activation is waiting for its transport. A usable
         // transport is returned all the same, so the failure can come only from the changed
         // state.
         r.runtime.mark_shutting_down();
         return closed_port();
       }},
      {"receiver already taken", [](Rig& r) { (void)r.runtime.take_receiver(); }, fine},
      {"recorder thread cannot start", [](Rig&) {}, fine, false},
      {"sender fails its start", [](Rig&) {}, fine, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.before(r);
    mr::ActivationHooks hooks;
    // An empty optional in place of a thread stands for a thread that could not be created,
    // without having to exhaust the system.
    if (!c.recorder_starts) hooks.spawn_recorder = [](std::function<void()>) { return std::optional<std::thread>(); };
    if (!c.sender_starts) hooks.prepare_sender = [] { return false; };
    auto done = r.runtime.activate_with([&] { return c.transport(r); }, hooks);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "measurement activation failed");
    EXPECT_EQ(r.runtime.readiness(), mr::kReadinessFailed);
    EXPECT_TRUE(r.runtime.gate()->closed.load());
    EXPECT_EQ(r.sequence() % 2, 1u);
    // No recorder thread exists here, so its owner has to report Failed; a waiter would otherwise
    // have nothing that ever finishes.
    if (!c.recorder_starts) {
      EXPECT_EQ(r.runtime.recorder_owner()->status(), mr::WorkerStatus::Failed);
      EXPECT_FALSE(r.runtime.gate()->recording.load());
    }
    // The sender is prepared after the recorder is running. Its control is still published,
    // already failed and expired, and the recorder has to be wound down through the closed gate.
    if (!c.sender_starts) {
      auto sender = r.runtime.sender_control();
      ASSERT_TRUE(sender);
      EXPECT_TRUE(sender->failed());
      EXPECT_TRUE(sender->expired());
      EXPECT_TRUE(r.runtime.recorder_owner()->wait(std::chrono::steady_clock::now() +
                                                   testing_support::scaled(std::chrono::seconds(5))))
          << "the recorder started meanwhile ends with the closed intake";
    }
    // A working transport and no hooks are used this time, so only the failed state itself can
    // refuse the call.
    EXPECT_FALSE(r.runtime.activate_with(closed_port).ok()) << "nothing leaves the failed state";
    EXPECT_EQ(r.runtime.readiness(), mr::kReadinessFailed);
  }
}

TEST(MeasurementRuntime, ASecondActivationChangesNothing) {
  Rig r;
  ASSERT_TRUE(r.activate());
  EXPECT_EQ(r.runtime.readiness(), mr::kReadinessReady);
  // The second call reports failure but must not take the failure path, which would close the gate
  // and make the sequence odd for a runtime that is working.
  EXPECT_FALSE(r.activate());
  EXPECT_EQ(r.runtime.readiness(), mr::kReadinessReady);
  EXPECT_FALSE(r.runtime.gate()->closed.load());
  EXPECT_EQ(r.sequence(), 0u);
  EXPECT_TRUE(r.runtime.set_enabled(true).ok());
}

TEST(MeasurementRuntime, TurningOffWithoutTheDatabaseWithdrawsTheKeychainAndKeepsItPending) {
  auto keychain = std::make_shared<testing_support::MemoryKeychain>();
  testing_support::TempDir dir;
  {
    // This Rig ends with its block, leaving only the shared keychain in the enabled state. The
    // second Rig uses a different database path, so whatever it knows of that interval comes from
    // the keychain.
    Rig earlier(dir / "first.sqlite3", keychain);
    ASSERT_TRUE(earlier.activate());
    ASSERT_TRUE(earlier.runtime.set_enabled(true).ok());
  }
  const auto blocked = dir / "measurement.sqlite3";
  // A directory at the database path makes the open fail, and removing it later makes the same
  // path usable without a new runtime.
  std::filesystem::create_directories(blocked);
  Rig r(blocked, keychain);
  ASSERT_TRUE(r.activate());

  auto off = r.runtime.set_enabled(false);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().code, "measurement_store_unavailable");
  EXPECT_TRUE(r.withdrawal_pending());
  // The sequence moved from 0 to 3 although the command failed, but 3 was not completed. That is
  // why turning on answers "pending" and not "store unavailable".
  EXPECT_EQ(r.sequence(), 3u);
  EXPECT_EQ(r.code_of(r.runtime.status()), "measurement_store_unavailable");
  EXPECT_EQ(r.code_of(r.runtime.set_enabled(true)), "measurement_withdrawal_pending");

  // The next open (the sender's or this status) writes the withdrawal.
  std::filesystem::remove(blocked);
  auto status = r.runtime.status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_FALSE(status.value().enabled);
  EXPECT_EQ(status.value().deletion_status, DeletionStatus::Pending);
  // Only one turning on has succeeded so far, in the first Rig, and it accounts for the single
  // deletion.
  EXPECT_EQ(status.value().pending_deletion_count, 1u);
  EXPECT_FALSE(r.withdrawal_pending());
  ASSERT_TRUE(r.runtime.set_enabled(false).ok());
  EXPECT_TRUE(r.runtime.set_enabled(true).ok()) << "a completed turning off lets on through";
}

TEST(MeasurementRuntime, AKeychainThatFailsIsTheProtectedStoreCode) {
  Rig r;
  ASSERT_TRUE(r.activate());
  r.keychain->fail(testing_support::MemoryKeychain::Op::Get, std::string(measurement::kProtectedAccount));
  EXPECT_EQ(r.code_of(r.runtime.status()), "measurement_protected_store_unavailable");
  EXPECT_EQ(r.code_of(r.runtime.set_enabled(true)), "measurement_protected_store_unavailable");
  // A poisoned lock on the lazy store is reported under the same code as a failing keychain, for
  // turning off as well as for status.
  r.runtime.lazy()->lock().poison();
  EXPECT_EQ(r.code_of(r.runtime.set_enabled(false)), "measurement_protected_store_unavailable");
  EXPECT_EQ(r.code_of(r.runtime.status()), "measurement_protected_store_unavailable");
}

TEST(MeasurementRuntime, StatusPublishesTheCurrentPermit) {
  Rig r;
  ASSERT_TRUE(r.activate());
  ASSERT_TRUE(r.runtime.set_enabled(true).ok());
  // Takes the permit away without touching the sequence or the stored state, so a capture that
  // works afterwards can only come from what status published.
  r.runtime.gate()->publish(0, std::nullopt);
  EXPECT_FALSE(r.runtime.gate()->capture_with_loss(false));
  auto status = r.runtime.status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(measurement::to_json(status.value()).dump(),
            R"({"available":true,"enabled":true,"deletionStatus":"none","pendingDeletionCount":0})");
  // The recorder's idle flush try-locks the permit too; a producer that meets it there just misses once.
  bool captured = false;
  for (auto until = std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(2));
       !captured && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
    captured = r.runtime.gate()->capture_with_loss(false) != nullptr;
  }
  EXPECT_TRUE(captured);
}

TEST(MeasurementRuntime, DroppingTheRuntimeClosesTheIntakeAndStopsItsThreads) {
  testing_support::TempDir dir;
  auto runtime = std::make_unique<mr::Runtime>(
      dir / "measurement.sqlite3",
      std::make_shared<measurement::MacProtectedStore>(std::make_shared<testing_support::MemoryKeychain>()));
  ASSERT_TRUE(runtime->activate_with(closed_port).ok());
  // These handles share ownership with the runtime, so the gate and both worker owners can still
  // be inspected after it is destroyed.
  auto gate = runtime->gate();
  auto recorder = runtime->recorder_owner();
  auto sender = runtime->sender_control();
  ASSERT_TRUE(sender);
  EXPECT_FALSE(sender->expired());
  runtime.reset();
  EXPECT_TRUE(gate->closed.load());
  EXPECT_TRUE(sender->expired()) << "the sender is stopped at once";
  // Dropping the runtime signals the threads and need not join them, so each end is awaited with
  // its own deadline.
  EXPECT_EQ(recorder->wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(5))),
            mr::WorkerStatus::Finished);
  EXPECT_EQ(sender->owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(std::chrono::seconds(5))),
            mr::WorkerStatus::Finished);
}

// ---- native sources

struct ScriptedPresence final : presence::runtime::PresenceWorkerDriver {
  explicit ScriptedPresence(presence::driver::DriverSnapshot s) : snap(std::move(s)) {
    snap.attempt_failed_changes = 0;
  }
  // Copies the generation it is given into the snapshot, which is how the session started by the
  // test shows up as generation 1 in the gathered sources.
  bool start_session(const std::string&, const presence::operation::OperationToken&, std::uint64_t g) override {
    snap.visit_generation = g;
    return false;
  }
  void end_session() override {}
  void forget_identity() override {}
  void retry_connection() override {}
  void change_state(presence::PresenceState) override {}
  void send_emote(presence::EmoteKind) override {}
  void sleep_resumed() override {}
  void poll() override {}
  presence::driver::DriverSnapshot snapshot() override { return snap; }
  bool has_pending_action() const override { return false; }
  bool has_socket_event() const override { return false; }
  presence::driver::DriverSnapshot snap;
};

TEST(NativeSources, GatheredFromThePairTheStoreAndAFreshPresenceSnapshot) {
  using presence::driver::DriverMember;
  using windows::visibility::OpKind;
  using windows::visibility::Shown;
  enum class Pair { Shown, Hidden, Pending, Missing };
  struct Case {
    const char* name;
    Pair pair = Pair::Shown;
    // The stored text becomes the mode number: "normal" gives 0, "weak" 1 and "hidden" 2. Any
    // other text, such as "loud", leaves the sources empty rather than falling back to a default.
    const char* strength = "weak";  // the stored setting; nullptr: no store
    std::vector<DriverMember> members;
    bool attempt_failed = false;
    bool presence = true;
    std::uint64_t stale_millis = 0;  // age of presence's snapshot
    std::optional<measurement::NativeSources> expected;
  };
  // The last flag marks a member as stale. A stale member does not count as someone else present,
  // so {stale, active} gives true and {stale} alone gives false.
  const DriverMember active{1, false, false}, stale{2, false, true};
  // Visibility is 1 for shown, 2 for hidden and 0 while a pair operation is unfinished. The 7
  // matches the value passed to start_visit_session below.
  auto sources = [](std::uint64_t generation, std::uint8_t visibility, std::uint8_t mode, bool failed, bool others) {
    return measurement::NativeSources{generation, visibility, 1, 7, mode, failed, others};
  };
  const Case cases[] = {
      {"shown, someone there", Pair::Shown, "weak", {stale, active}, true, true, 0, sources(1, 1, 1, true, true)},
      {"hidden, only stale members", Pair::Hidden, "normal", {stale}, false, true, 0, sources(1, 2, 0, false, false)},
      {"pair operation in flight", Pair::Pending, "hidden", {}, false, true, 0, sources(1, 0, 2, false, false)},
      {"snapshot exactly 0.5 s old", Pair::Shown, "weak", {}, false, true, 500, sources(1, 1, 1, false, false)},
      {"snapshot older than 0.5 s", Pair::Shown, "weak", {}, false, true, 501, std::nullopt},
      {"no presence", Pair::Shown, "weak", {}, false, false, 0, std::nullopt},
      {"no store", Pair::Shown, nullptr, {}, false, true, 0, std::nullopt},
      {"display mode unknown", Pair::Shown, "loud", {}, false, true, 0, std::nullopt},
      {"no window pair", Pair::Missing, "weak", {}, false, true, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the shell so that the folder is removed only after the shell has let go of
    // the store it manages.
    testing_support::TempDir dir;
    shell::HeadlessShell app;
    auto clock = std::make_shared<testing_support::ManualClock>();
    if (c.presence) {
      presence::driver::DriverSnapshot snap;
      snap.members = c.members;
      snap.attempt_failed = c.attempt_failed;
      auto p = std::make_shared<presence::runtime::ManagedPresence>(
          std::make_unique<ScriptedPresence>(snap), clock, presence::runtime::ManagedPresence::WorkerStart::Manual);
      auto worker = p->take_worker();
      // The worker is driven by hand: starting the session only takes effect in the snapshot once
      // a cycle has run. The clock moves after that cycle, so the snapshot's age is exactly
      // stale_millis; 500 is still accepted and 501 is not.
      p->start_visit_session("25m", 7);
      ASSERT_TRUE(worker->cycle());
      clock->advance_millis(c.stale_millis);
      app.manage(p);
    }
    if (c.strength) {
      auto opened = store::SqliteStore::open(dir / "pelorine.sqlite3");
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened.value().put_setting("strength", c.strength).ok());
      app.manage(std::make_shared<store::ipc::StoreIpc>(std::move(opened).value()));
    }
    // Lives outside the block below so that the unfinished ticket is still held while the sources
    // are read. Finishing or dropping it earlier would end the pending state under test.
    std::optional<windows::visibility::PairTicket> in_flight;
    if (c.pair != Pair::Missing) {
      auto log = std::make_shared<testing_support::FakeDesktopLog>();
      auto make = [&](const char* label) {
        shell::WindowOptions o;
        o.label = label;
        return std::make_shared<testing_support::FakeWindow>(o, log);
      };
      auto pair = std::make_shared<windows::pair::WindowPair>(make("capsule"), make("overlay"));
      // Finishing the ticket with true settles the pair on the requested visibility. Pending cases
      // request Shown too, yet must read 0 until that happens.
      auto ticket = pair->pair_state.begin(OpKind::Pair, c.pair == Pair::Hidden ? Shown::Hidden : Shown::Shown);
      if (c.pair == Pair::Pending) {
        in_flight.emplace(std::move(ticket));
      } else {
        ticket.finish(true);
      }
      app.manage(pair);
    }
    EXPECT_EQ(measurement::shell_commands::native_sources(app), c.expected);

    measurement::shell_commands::MeasurementOptions options;
    options.protected_store =
        std::make_shared<measurement::MacProtectedStore>(std::make_shared<testing_support::MemoryKeychain>());
    // Built over the same shell, so both ways of gathering see identical state and must agree,
    // including on an empty result.
    auto managed = measurement::shell_commands::make_managed_measurement(app, dir / "measurement.sqlite3", options);
    EXPECT_EQ(managed->native_sources(), c.expected) << "the timer's path reads the same";
    if (in_flight) in_flight->finish(true);
  }
}

}  // namespace

// Delete-all end to end on a headless app: the reservation, presence's
// identity delete, measurement, the store's files and the keychain items.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/delete_all.hpp"
#include "base/presence/credential/keychain_store.hpp"
#include "support/app_fixture.hpp"
#include "support/store_fixture.hpp"

namespace {

using presence::credential::kCredentialMetadataAccount;
using presence::credential::kDeviceKeyAccount;
using store::SettingKey;
using testing_support::AppFixture;
using testing_support::MemoryKeychain;

// Presence whose identity delete can be refused, left unconfirmed or fail to
// commit, and which can run something while delete-all waits for it.
class ScriptedPresence final : public presence::TimerPresence {
 public:
  // When set, the reservation is refused before anything is counted, so `reservations` stays where
  // it was.
  bool busy = false;
  bool confirms = true;
  // Looked at only once the guard is confirmed; with `confirms` false, commit() answers its own
  // unavailable code and this text is not used.
  std::optional<std::string> commit_error;
  // Runs inside await_confirmation(), that is, while delete-all is under way and holds presence's
  // guard. An empty function is skipped.
  std::function<void()> while_waiting;

  // Counts granted reservations; a refusal through `busy` leaves it alone.
  int reservations = 0;
  int commits = 0;
  // Goes up in Guard's constructor and down in its destructor, so 0 after a run means that the
  // guard was given back on whichever path the run took.
  int guards_alive = 0;
  // Empty until await_confirmation() is called, so comparing it with a duration also proves that
  // delete-all did wait.
  std::optional<std::chrono::milliseconds> waited;

  bool change_state(presence::PresenceState) override { return false; }
  bool send_emote(presence::EmoteKind) override { return false; }
  bool retry_connection() override { return false; }
  base::Result<std::unique_ptr<presence::IdentityDeleteGuard>, std::string> reserve_identity_delete() override {
    if (busy) return base::err(std::string("presence_identity_delete_busy"));
    ++reservations;
    return std::unique_ptr<presence::IdentityDeleteGuard>(std::make_unique<Guard>(*this));
  }

 private:
  // Holds a reference to its ScriptedPresence, which therefore has to outlive the guard.
  class Guard final : public presence::IdentityDeleteGuard {
   public:
    explicit Guard(ScriptedPresence& p) : p_(p) { ++p_.guards_alive; }
    ~Guard() override { --p_.guards_alive; }
    // Returns at once instead of waiting. The hook runs before the confirmation is noted, so a
    // hook that throws leaves the guard unconfirmed.
    bool await_confirmation(std::chrono::milliseconds limit) override {
      p_.waited = limit;
      if (p_.while_waiting) p_.while_waiting();
      if (p_.confirms) unconfirmed_ = false;
      return p_.confirms;
    }
    // The count goes up before the checks, so `commits` counts attempts and includes the refused
    // ones.
    base::Result<void, std::string> commit() override {
      ++p_.commits;
      if (unconfirmed_) return base::err(std::string("presence_identity_reset_unavailable"));
      if (p_.commit_error) return base::err(*p_.commit_error);
      return {};
    }

   private:
    ScriptedPresence& p_;
    bool unconfirmed_ = true;
  };
};

struct Outcome {
  std::string code;  // empty: full success
  // Whether the local_data_deleted line was printed; it is independent of `code`, since a partly
  // failed delete can still have removed the local data.
  bool logged = false;
};

class DeleteAll : public ::testing::Test {
 protected:
  // The two puts made here are the calls that later tests expect to find alone in the keychain's
  // record when a delete stopped before reaching it.
  void SetUp() override {
    ASSERT_TRUE(fx_.activate_measurement());
    put(kCredentialMetadataAccount);
    put(kDeviceKeyAccount);
  }

  void put(std::string_view account) {
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(fx_.keychain.put(account, bytes).ok());
  }

  Outcome run() { return run_with(presence_); }
  // Captures stdout around the call to find the log line. If the delete throws, the capture is
  // left open and the caller has to close it.
  Outcome run_with(presence::TimerPresence& presence) {
    testing::internal::CaptureStdout();
    auto r = store::shell_commands::delete_all_with(*fx_.timer, *fx_.store, presence, *fx_.measurement);
    const std::string out = testing::internal::GetCapturedStdout();
    return {r.ok() ? "" : std::string(r.error().code),
            out.find("{\"event\":\"local_data_deleted\"}") != std::string::npos};
  }

  // A failed read also returns nullopt, the same as an unset key; the EXPECT is what tells the two
  // apart in the test's result.
  std::optional<std::string> setting(SettingKey key) {
    auto r = fx_.store->get_setting(key);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  }

  std::string count(const std::string& table) {
    // Opens the database by path on each call, so the count comes from the file that is there now
    // and not from one the delete removed.
    testing_support::RawDb db(fx_.store_path());
    return db.scalar("SELECT COUNT(*) FROM " + table);
  }

  // A completed ten-minute session of today, recorded through the observer.
  void complete_a_session() {
    ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx_.timer, 10, true, std::nullopt, std::nullopt, std::nullopt,
                                                        std::nullopt)
                    .ok());
    // 10 minutes are 600 seconds, so the clock lands exactly on the session's end; the poll then
    // lets the timer see this before the visit is ended.
    fx_.clock->advance_secs(600);
    ASSERT_TRUE(fx_.timer->poll().ok());
    ASSERT_TRUE(fx_.timer->end_visit(std::nullopt).ok());
  }

  AppFixture fx_;
  ScriptedPresence presence_;
};

TEST_F(DeleteAll, CodesCombineWhatFailed) {
  using Op = MemoryKeychain::Op;
  // The defaults describe a delete in which everything succeeds, so each row below names just what
  // differs from that.
  struct Case {
    const char* name;
    bool measurement_ready = true;
    bool presence_confirms = true;
    std::optional<std::string> commit_error = std::nullopt;
    std::optional<std::string_view> failing_remove = std::nullopt;
    bool items_present = true;
    const char* code = "";
    // Whether a commit was made and accepted, not merely attempted: with presence unconfirmed,
    // commit() is called once yet this is false.
    bool committed = true;
    // The two flags say which items are still in the keychain afterwards. Metadata that cannot be
    // removed leaves both, because the device key is then not tried.
    bool metadata_left = false;
    bool device_key_left = false;
  };
  const Case cases[] = {
      {.name = "everything deleted"},
      {.name = "items already absent", .items_present = false},
      {.name = "presence does not confirm",
       .presence_confirms = false,
       .code = "credential_delete_failed",
       .committed = false},
      {.name = "presence cannot clear its pending mark",
       .commit_error = "presence_operation_unavailable",
       .code = "credential_delete_failed",
       .committed = false},
      {.name = "measurement not ready",
       .measurement_ready = false,
       .code = "local_data_deleted_measurement_delete_failed"},
      {.name = "measurement not ready and presence does not confirm",
       .measurement_ready = false,
       .presence_confirms = false,
       .code = "local_data_deleted_measurement_and_credential_delete_failed",
       .committed = false},
      {.name = "metadata cannot be deleted",
       .failing_remove = kCredentialMetadataAccount,
       .code = "credential_delete_failed",
       .committed = false,
       .metadata_left = true,
       .device_key_left = true},
      {.name = "device key cannot be deleted",
       .failing_remove = kDeviceKeyAccount,
       .code = "credential_delete_failed",
       .committed = false,
       .device_key_left = true},
      {.name = "metadata cannot be deleted and measurement not ready",
       .measurement_ready = false,
       .failing_remove = kCredentialMetadataAccount,
       .code = "local_data_deleted_measurement_and_credential_delete_failed",
       .committed = false,
       .metadata_left = true,
       .device_key_left = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app and a new presence for each row keep the call records and counters from running
    // over into the next one.
    AppFixture fx;
    // A row without readiness simply skips the activation; nothing else about the app changes.
    if (c.measurement_ready) {
      ASSERT_TRUE(fx.activate_measurement());
    }
    const std::uint8_t bytes[] = {7};
    if (c.items_present) {
      ASSERT_TRUE(fx.keychain.put(kCredentialMetadataAccount, bytes).ok());
      ASSERT_TRUE(fx.keychain.put(kDeviceKeyAccount, bytes).ok());
    }
    // The failure is set after the puts and for one account's Remove alone, so the other account
    // can still be deleted.
    if (c.failing_remove) fx.keychain.fail(Op::Remove, std::string(*c.failing_remove));
    ASSERT_TRUE(fx.store->set_setting(SettingKey::FocusMinutes, "50").ok());
    ScriptedPresence presence;
    presence.confirms = c.presence_confirms;
    presence.commit_error = c.commit_error;

    testing::internal::CaptureStdout();
    auto r = store::shell_commands::delete_all_with(*fx.timer, *fx.store, presence, *fx.measurement);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(r.ok() ? std::string() : std::string(r.error().code), c.code);
    EXPECT_NE(out.find("{\"event\":\"local_data_deleted\"}"), std::string::npos) << "the local data is gone";
    // This holds for the failing rows too: a keychain, presence or measurement failure does not
    // bring the settings back.
    EXPECT_EQ(fx.store->get_setting(SettingKey::FocusMinutes).value(), std::nullopt);
    EXPECT_EQ(presence.waited, timer::ipc::TimerIpc::kIdentityDeleteWait);
    // A store failure never reaches the commit; the others commit unless the
    // keychain failed, and a refused commit counts as not committed.
    const bool store_deleted_keychain = !c.failing_remove;
    EXPECT_EQ(presence.commits, store_deleted_keychain ? 1 : 0);
    // For example, "presence cannot clear its pending mark" has commits == 1 but a commit_error,
    // so the left side is false and matches `committed`.
    EXPECT_EQ(presence.commits == 1 && !c.commit_error && c.presence_confirms, c.committed);
    EXPECT_EQ(presence.guards_alive, 0) << "presence's lock is released either way";
    EXPECT_EQ(fx.keychain.contains(kCredentialMetadataAccount), c.metadata_left);
    EXPECT_EQ(fx.keychain.contains(kDeviceKeyAccount), c.device_key_left);
    std::vector<MemoryKeychain::Call> removes;
    // The record also holds the puts from the set-up, so the removals are picked out before the
    // order is compared.
    for (const auto& call : fx.keychain.calls()) {
      if (call.op == Op::Remove) removes.push_back(call);
    }
    std::vector<MemoryKeychain::Call> expected = {{Op::Remove, std::string(kCredentialMetadataAccount)}};
    // An empty failing_remove compares unequal, so both removals are expected. With the device key
    // failing, both are expected as well, because a refused removal is still recorded as a call.
    if (c.failing_remove != kCredentialMetadataAccount) {
      expected.push_back({Op::Remove, std::string(kDeviceKeyAccount)});
    }
    EXPECT_EQ(removes, expected) << "metadata first, the device key only after it";
    // An odd sequence number stands for closed intake, so the check is on parity and works for
    // rows with and without activation.
    EXPECT_EQ(fx.measurement->withdrawal_sequence() % 2, 1u) << "measurement's intake stays closed";
    EXPECT_EQ(fx.timer->reservation(), timer::ipc::Reservation::Free);
  }
}

TEST_F(DeleteAll, AfterSuccessNothingOfTheUserIsLeft) {
  ASSERT_TRUE(fx_.store->set_setting(SettingKey::Strength, "weak").ok());
  ASSERT_TRUE(fx_.store->set_setting(SettingKey::FocusMinutes, "50").ok());
  // Shows that the setting had taken effect, so that the return to Normal after the delete means
  // something.
  EXPECT_EQ(fx_.store->display_mode(), store::ipc::DisplayMode::Weak);
  complete_a_session();
  // Without one recorded session beforehand, the zero counts after the delete would prove nothing.
  ASSERT_EQ(fx_.store->today_stats().value().completed_sessions, 1u);
  ASSERT_TRUE(fx_.store->record_event(events::AnalyticsEvent::app_opened({})).ok());
  testing_support::RawDb before(fx_.store_path());
  // The old id has to be read before the run, as its row goes with the settings.
  const std::string old_install = before.scalar("SELECT value FROM settings WHERE key = 'install_id'");

  const Outcome o = run();
  EXPECT_EQ(o.code, "");
  EXPECT_TRUE(o.logged);
  EXPECT_EQ(presence_.commits, 1);

  EXPECT_EQ(fx_.store->display_mode(), store::ipc::DisplayMode::Normal);
  for (SettingKey key : {SettingKey::Strength, SettingKey::FocusMinutes}) EXPECT_EQ(setting(key), std::nullopt);
  auto today = fx_.store->today_stats();
  ASSERT_TRUE(today.ok());
  EXPECT_EQ(today.value().completed_sessions, 0u);
  EXPECT_EQ(today.value().focused_minutes, 0u);
  for (const auto& day : today.value().recent_days) EXPECT_EQ(day.completed_sessions, 0u) << day.date;
  EXPECT_EQ(count("sessions"), "0");
  EXPECT_EQ(count("events"), "0");
  // A second connection is opened because `before` belongs to the file as it was ahead of the
  // delete.
  testing_support::RawDb after(fx_.store_path());
  EXPECT_EQ(after.scalar("SELECT dropped_count FROM event_queue_meta"), "0");
  // SQLite gives a new file user_version 0, so 2 shows that the schema was set up again and not
  // just an empty file left behind.
  EXPECT_EQ(after.scalar("PRAGMA user_version"), "2");

  // The new install id is read from an event's payload, so one has to be recorded first. The table
  // was empty above, which makes this the single row that the SELECT finds.
  ASSERT_TRUE(fx_.store->record_event(events::AnalyticsEvent::app_opened({})).ok());
  auto payload = base::parse_json(after.scalar("SELECT payload_json FROM events"));
  ASSERT_TRUE(payload.has_value());
  const std::string new_install = (*payload)["installId"].get<std::string>();
  EXPECT_TRUE(new_install.starts_with("install_"));
  EXPECT_NE(new_install, old_install);
}

TEST_F(DeleteAll, RunningFocusSessionEndsAndIsGoneAfterwards) {
  ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx_.timer, 25, true, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt)
                  .ok());
  // 120 of the 1500 seconds have passed, so the delete meets a session in mid-run.
  fx_.clock->advance_secs(120);

  EXPECT_EQ(run().code, "");

  auto poll = fx_.timer->poll();
  ASSERT_TRUE(poll.ok());
  EXPECT_EQ(poll.value().visit, presence::visit::VisitPhase::Absent);
  EXPECT_NE(poll.value().state, timer::TimerStateKind::Running);
  EXPECT_EQ(count("sessions"), "0");
  EXPECT_EQ(count("events"), "0") << "the session's analytics went with the old file";
  // The delete must not leave the store refusing focus sessions; the user can start again straight
  // away.
  EXPECT_TRUE(fx_.store->admits_focus_session());
}

TEST_F(DeleteAll, TheStoreForgetsWhatItHeldInMemory) {
  // A session that began before the files went is not recorded when it ends.
  ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx_.timer, 10, true, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt)
                  .ok());
  // Connections presence opened before are not reported afterwards.
  fx_.presence->connection_counter()->store(3);
  // An analytics session open before does not take later session events.
  ASSERT_TRUE(
      fx_.store
          ->record_event(events::AnalyticsEvent::session_started(
              {25, events::PresenceBand::Zero, events::EntrySurface::WaitingCard, events::StartTrigger::Manual}))
          .ok());

  // Calls the store's own delete, not delete_all_with, so the timer is neither reserved nor ended
  // and its session runs on past the delete.
  ASSERT_TRUE(fx_.store->delete_all().ok());

  // The ten-minute session now reaches its end, with a store that has forgotten its beginning.
  fx_.clock->advance_secs(600);
  ASSERT_TRUE(fx_.timer->poll().ok());
  ASSERT_TRUE(fx_.timer->end_visit(std::nullopt).ok());
  EXPECT_EQ(count("sessions"), "0");
  // The counter still stands at 3 from before the delete; the event count below shows that those
  // connections were not turned into an event.
  ASSERT_TRUE(fx_.store->observe_connections().ok());
  auto completed = fx_.store->record_event(events::AnalyticsEvent::session_completed({25, false}));
  ASSERT_TRUE(completed.ok());
  // The call succeeds but answers false: a completed event without an open analytics session is
  // turned down, not treated as an error.
  EXPECT_FALSE(completed.value());
  EXPECT_EQ(count("events"), "0");
}

TEST_F(DeleteAll, ASecondDeleteWhileTheFirstRunsIsRefused) {
  std::optional<std::string> second;
  ScriptedPresence other;
  // The hook starts the second delete on the same thread from inside the first one's wait, so the
  // overlap does not depend on timing.
  presence_.while_waiting = [&] {
    auto r = store::shell_commands::delete_all_with(*fx_.timer, *fx_.store, other, *fx_.measurement);
    second = r.ok() ? "" : std::string(r.error().code);
  };

  const Outcome first = run();
  EXPECT_EQ(first.code, "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "local_delete_in_progress");
  EXPECT_EQ(other.reservations, 0) << "presence is not even asked";
  EXPECT_EQ(fx_.timer->reservation(), timer::ipc::Reservation::Free);
  // The hook is still installed, so this run makes a nested attempt of its own and has to succeed
  // all the same.
  EXPECT_EQ(run().code, "") << "the reservation is free again afterwards";
}

TEST_F(DeleteAll, RefusedWhileAnotherHolderIsBusy) {
  ASSERT_TRUE(fx_.store->set_setting(SettingKey::FocusMinutes, "50").ok());
  ASSERT_TRUE(timer::ipc::shell_commands::timer_start(*fx_.timer, 25, true, std::nullopt, std::nullopt, std::nullopt,
                                                      std::nullopt)
                  .ok());
  // Taken before the refused run, so that the steps the run adds can be counted.
  const auto sequence = fx_.measurement->withdrawal_sequence();

  presence_.busy = true;
  Outcome o = run();
  EXPECT_EQ(o.code, "local_delete_in_progress");
  EXPECT_FALSE(o.logged);
  // Adding 3 flips the parity between open and closed intake, so the refusal by presence does not
  // undo the closing.
  EXPECT_EQ(fx_.measurement->withdrawal_sequence(), sequence + 3) << "the gate closed before presence answered";
  EXPECT_EQ(fx_.timer->poll().value().state, timer::TimerStateKind::Running) << "the visit goes on";
  presence_.busy = false;

  // An update restart holds the reservation while the timer is idle.
  ASSERT_TRUE(fx_.timer->end_visit(std::nullopt).ok());
  auto restart = fx_.timer->reserve_restart();
  ASSERT_TRUE(restart.ok());
  // `restart` stays in scope to the end of the test, which keeps the lease held during the run
  // below.
  ASSERT_TRUE(restart.value().lease.has_value());
  o = run();
  EXPECT_EQ(o.code, "local_delete_in_progress");
  // Still 0 after both refusals: the busy answer is not counted, and the second run stopped at the
  // timer's reservation.
  EXPECT_EQ(presence_.reservations, 0);

  EXPECT_EQ(setting(SettingKey::FocusMinutes), "50");
  EXPECT_TRUE(fx_.keychain.contains(kCredentialMetadataAccount));
  EXPECT_TRUE(fx_.keychain.contains(kDeviceKeyAccount));
  EXPECT_TRUE(fx_.keychain.calls().size() == 2) << "only the two puts of the set-up";
}

TEST_F(DeleteAll, AFileThatCannotBeDeletedLeavesTheKeychainAlone) {
  ASSERT_TRUE(fx_.store->set_setting(SettingKey::FocusMinutes, "50").ok());
  // SQLite names its rollback journal after the database with "-journal" added, so the directory
  // stands where the delete expects a file. The entry inside matters, because an empty directory
  // could still be removed.
  const auto blocker = fx_.store_path().string() + "-journal";
  std::filesystem::create_directories(blocker + "/inside");  // cannot be unlinked
  const auto sequence = fx_.measurement->withdrawal_sequence();

  const Outcome o = run();
  EXPECT_EQ(o.code, "local_store_unavailable");
  EXPECT_FALSE(o.logged);
  EXPECT_EQ(presence_.commits, 0);
  EXPECT_EQ(presence_.guards_alive, 0);
  EXPECT_EQ(fx_.keychain.calls().size(), 2u) << "only the two puts of the set-up";
  EXPECT_TRUE(fx_.keychain.contains(kCredentialMetadataAccount));
  EXPECT_TRUE(fx_.keychain.contains(kDeviceKeyAccount));
  EXPECT_GT(fx_.measurement->withdrawal_sequence(), sequence + 2) << "measurement was turned off all the same";
  EXPECT_EQ(fx_.timer->reservation(), timer::ipc::Reservation::Free);

  // Once the obstacle is gone the store works again.
  std::filesystem::remove_all(blocker);
  // The failed delete is not rolled back: the value "50" is gone although the run answered an
  // error.
  EXPECT_EQ(setting(SettingKey::FocusMinutes), std::nullopt);
  EXPECT_TRUE(fx_.store->set_setting(SettingKey::FocusMinutes, "25").ok());
}

TEST_F(DeleteAll, AThrowingStepReleasesEverything) {
  presence_.while_waiting = [] { throw std::runtime_error("worker gone"); };
  // The exception skips the end of the capture in run_with(), so the next line closes it;
  // googletest allows one stdout capture at a time, and the later run() opens another.
  EXPECT_THROW((void)run(), std::runtime_error);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(fx_.timer->reservation(), timer::ipc::Reservation::Free);
  EXPECT_EQ(presence_.guards_alive, 0);
  // The hook has to go first, or the next run would throw again.
  presence_.while_waiting = nullptr;
  EXPECT_EQ(run().code, "");
}

}  // namespace

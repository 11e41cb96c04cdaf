// The sender's cycle against the real store (temporary folder, in-memory
// keychain), the service fake over HTTPS, a hand-set clock and random source.
#include "measurement/sender.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/thread.hpp"
#include "support/measurement_rig.hpp"
#include "support/measurement_service.hpp"
#include "support/memory_keychain.hpp"
#include "support/scripted_random.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace measurement::runtime::sender {
namespace {

using namespace std::chrono_literals;
using testing_support::MeasurementService;
using testing_support::Reply;
using Kind = Sender::Next::Kind;

// Midnight UTC (19,723 whole days of 86,400 s), so kStart plus a whole number of days, as in the
// deletion test, is again a day boundary.
constexpr std::int64_t kStart = 1'704'067'200;  // 2024-01-01T00:00:00Z

// Two separately movable time scales. The fields are atomic because some tests move the clock from
// one thread while the sender reads it on another.
class ManualClock final : public DeliveryClock {
 public:
  // Each read is counted, so a test can tell how far a sender on its own thread has got without
  // changing its timing.
  Duration monotonic() override {
    ++reads_;
    return Duration(mono_.load());
  }
  int monotonic_reads() const { return reads_.load(); }
  std::int64_t utc() override { return utc_.load(); }
  // Moves both scales, but UTC by whole seconds with the rest dropped: 1 ns or 150 ms moves the
  // monotonic time and leaves UTC where it was.
  void advance(Duration d) {
    mono_ += d.count();
    utc_ += std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  // Only the wall clock moves (the computer slept).
  void slept(std::int64_t s) { utc_ += s; }
  // Leaves the monotonic scale alone, so a deadline in UTC can be reached without making a retry
  // or an upload due.
  void set_utc(std::int64_t t) { utc_ = t; }

 private:
  std::atomic<std::int64_t> mono_{0};
  std::atomic<std::int64_t> utc_{kStart};
  std::atomic<int> reads_{0};
};

// Draws a fixed 64-bit value, or fails.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(std::optional<std::uint64_t> value) : value_(value) {}
  bool fill(std::span<std::uint8_t> out) override {
    if (!value_) return false;
    // Writes the value highest byte first and repeats it every 8 bytes. For 63,699 (0xF8D3), bytes
    // 6 and 7 are F8 and D3 and the six before them are 0.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(*value_ >> (8 * (7 - i % 8)));
    return true;
  }

 private:
  std::optional<std::uint64_t> value_;
};

// Runs eight failures in a row for the smallest draw, the largest draw and a failed draw, which
// has to give the same times as a draw of 0.
TEST(MeasurementSenderBackoff, DoublesToFifteenMinutesWithBoundedJitter) {
  const std::int64_t base[] = {30, 60, 120, 240, 480, 900, 900, 900};
  const std::int64_t jitter[] = {3, 6, 12, 24, 48, 0, 0, 0};
  // 63,699 = lcm(4, 7, 13, 25, 49) - 1 draws the largest jitter of every step.
  constexpr std::uint64_t kLargest = 63'699;
  // The largest jitter is a tenth of the step, so the draw is reduced modulo that tenth plus one:
  // at 30 s, 63,699 mod 4 = 3, and at 480 s, 63,699 mod 49 = 48. At 900 s the cap leaves no room
  // for jitter.
  for (std::optional<std::uint64_t> r :
       {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(kLargest), std::optional<std::uint64_t>()}) {
    FixedRandom random(r);
    std::uint8_t n = 0;
    for (std::size_t i = 0; i < std::size(base); ++i) {
      // The answer is a point in time, not a length: with now at 100 s, the first failure with a
      // draw of 0 is due at 130 s.
      const Duration due = backoff(n, 100s, random);
      const std::int64_t expected = base[i] + (r == kLargest ? jitter[i] : 0);
      EXPECT_EQ(due, 100s + std::chrono::seconds(expected)) << i;
      EXPECT_EQ(n, i + 1);
    }
  }
  FixedRandom zero(0);
  // The counter must stick at 255. Wrapping to 0 would put the next delay back to 30 s instead of
  // 900 s.
  std::uint8_t n = 254;
  EXPECT_EQ(backoff(n, 0s, zero), 900s);
  EXPECT_EQ(n, 255);
  EXPECT_EQ(backoff(n, 0s, zero), 900s);
  EXPECT_EQ(n, 255);
}

// Builds a sender that has no thread: tests call cycle() themselves and move the clock between
// calls, so a wait of hours costs no real time. Tests that need the real thread call start() with
// the same parts.
class MeasurementSender : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<LazyMeasurement>(dir_ / "measurement.sqlite3",
                                               std::make_shared<MacProtectedStore>(keychain_), store_random_);
    // As long as this is true a requested stop does not begin the flush pass; tests set it to
    // false to say that the recorder has ended.
    gate_->recording = true;
    // The 30 s time-out is real time, not hand-set. The tests with hanging replies rely on it
    // being far longer than the guard needs to end an exchange.
    auto t = transport::HttpTransport::client(service_.origin(), 30s, true,
                                              base::http::Trust::pem(service_.ca().cert_pem()));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
    // transport.
    ASSERT_TRUE(t);
    transport_ = std::make_shared<const transport::HttpTransport>(std::move(*t));
    make_sender();
  }

  // Replaces both the control and the sender, so the new one starts with an empty schedule and no
  // stop request. The store, the gate and the service keep their state.
  void make_sender(bool sending_enabled = true) {
    control_ = std::make_shared<Control>(clock_);
    sender_.emplace(Dependencies{store_, gate_, transport_, clock_, &jitter_, sending_enabled}, control_);
  }

  template <class F>
  auto with(F&& op) {
    return store_->with(clock_->utc(), std::forward<F>(op));
  }

  // Changes the store alone: it neither publishes the permit to the gate nor notifies a sender, so
  // a test with a sleeping thread has to do both itself. Answers an empty string if there is no
  // permit. EXPECT is used because ASSERT cannot leave a function that returns a value.
  std::string turn_on() {
    EXPECT_TRUE(with([&](Measurement& m) { return m.set_enabled(true, clock_->utc()); }).ok());
    auto permit = with([&](Measurement& m) { return m.current_permit(clock_->utc()); });
    return permit.ok() && *permit ? (*permit)->measurement_id : std::string();
  }
  // One counted day for `app_version` (each version is its own row).
  void record_day(const std::string& id, const std::string& app_version = "1.4.0") {
    // Ends in one of three ways: an error from the store, false when there is no operation to
    // record under this id, or the answer of apply. The assertion below accepts only a true
    // answer.
    auto r = with([&](Measurement& m) -> Result<bool> {
      auto op = m.prepare_captured_operation(id, daily::OperationKind::update(), clock_->utc(), clock_->utc());
      if (!op) return fail(op.error());
      if (!*op) return false;
      auto data = **op;
      // Changed before apply, so that calls with different versions on one day make separate
      // outbox rows instead of adding to one.
      data.build.app_version = app_version;
      return m.apply(data, OperationEvent::start(), clock_->utc());
    });
    ASSERT_TRUE(r.ok() && *r);
  }
  // Counts the rows still waiting for upload. A store failure answers -1, which no real count can
  // equal, so it cannot pass for an empty outbox.
  std::int64_t outbox() {
    auto r = with([](Measurement& m) -> Result<std::int64_t> {
      auto s = m.connection().prepare("SELECT count(*) FROM measurement_payload_outbox");
      if (!s.ok() || !s->step().ok()) return fail(codes::kStoreUnavailable);
      return s->column_int64(0);
    });
    return r.ok() ? *r : -1;
  }
  // 99 stands for a failed read, so that an error is not taken for "nothing pending".
  std::size_t pending_deletions() {
    auto r = with([&](Measurement& m) { return m.pending_deletions(clock_->utc()); });
    return r.ok() ? r->size() : 99;
  }

  // Runs cycles until one asks to sleep (or the sender ends); answers that.
  Sender::Next settle(int limit = 50) {
    // The limit turns a sender that keeps asking for another pass into a test failure instead of
    // an endless loop.
    for (int i = 0; i < limit; ++i) {
      auto next = sender_->cycle();
      if (next.kind != Kind::Again) {
        // The 50 ms wait means "not ready yet", not "nothing due", so the next cycle follows at
        // once and the clock stays put. Tests that check this wait must call cycle() directly,
        // because settle never answers it.
        if (next.kind == Kind::Sleep && next.sleep == kPreparationWait) continue;
        return next;
      }
    }
    ADD_FAILURE() << "the sender never settled";
    return {};
  }

  // Members are destroyed in reverse order, so the sender goes first, then the store, and the
  // folder with the database last. The random sources must also stay above their users: the sender
  // keeps a plain pointer to jitter_.
  testing_support::TempDir dir_;
  std::shared_ptr<testing_support::MemoryKeychain> keychain_ = std::make_shared<testing_support::MemoryKeychain>();
  testing_support::ScriptedRandom store_random_;
  // Draws of 0 add no jitter, so the tests can expect backoffs of exactly 30 s and 60 s.
  FixedRandom jitter_{0};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<LazyMeasurement> store_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  MeasurementService service_;
  std::shared_ptr<const transport::HttpTransport> transport_;
  std::shared_ptr<Control> control_;
  std::optional<Sender> sender_;
};

TEST_F(MeasurementSender, WithoutConsentNothingIsSentAllDay) {
  auto next = settle();
  ASSERT_EQ(next.kind, Kind::Sleep);
  EXPECT_EQ(next.sleep, kMaxSleep);
  // Moves the clock by just what the sender asked for, so each pass runs at the moment it would
  // have woken. With sleeps of an hour that is 24 passes.
  for (Duration slept{0}; slept < 24h;) {
    clock_->advance(next.sleep);
    slept += next.sleep;
    next = settle();
    ASSERT_EQ(next.kind, Kind::Sleep);
  }
  EXPECT_EQ(service_.server().hits(), 0u);
}

TEST_F(MeasurementSender, AStoreThatCannotBeOpenedPostponesPlanningWithBackoff) {
  // A folder in the place of the database file makes every attempt to open the store fail.
  std::filesystem::create_directories(dir_ / "measurement.sqlite3");
  // Each planning attempt shows up as two cycles here: the first answers the 50 ms preparation
  // wait, the second finds the failure and answers the backoff.
  EXPECT_EQ(sender_->cycle().sleep, kPreparationWait);
  for (std::uint8_t n = 1; n <= 2; ++n) {
    auto next = sender_->cycle();
    ASSERT_EQ(next.kind, Kind::Sleep);
    EXPECT_EQ(next.sleep, n == 1 ? 30s : 60s);
    EXPECT_EQ(sender_->schedule().planning_failures, n);
    // Lands exactly on the retry time: an attempt is due when its time is reached, not only after
    // it. The second failure then doubles the wait to 60 s.
    clock_->advance(next.sleep);
    EXPECT_EQ(sender_->cycle().sleep, kPreparationWait) << "planned again, failed again";
  }
  EXPECT_EQ(service_.server().hits(), 0u);
}

TEST_F(MeasurementSender, RegistersThenUploadsEveryFifteenMinutes) {
  const std::string id = turn_on();
  record_day(id);
  auto next = settle();
  EXPECT_TRUE(service_.registered(id));
  // Registration does not bring an upload with it: the first batch is due 900 s later, even though
  // a day is already waiting.
  EXPECT_EQ(service_.hits("/api/usage-days"), 0u);
  ASSERT_EQ(next.kind, Kind::Sleep);
  EXPECT_EQ(next.sleep, kUploadEvery);
  clock_->advance(kUploadEvery);
  next = settle();
  EXPECT_EQ(service_.rows().size(), 1u);
  EXPECT_EQ(outbox(), 0);
  // The day was recorded as an update operation, so its row arrives with no manual start counted.
  EXPECT_EQ(service_.rows().begin()->second.snapshot["counters"]["manualStarts"], 0);
  EXPECT_EQ(next.sleep, kUploadEvery);
  EXPECT_EQ(service_.hits("/api/registrations"), 1u);
}

TEST_F(MeasurementSender, RefusedIdentitiesStopUntilANewOne) {
  for (const auto& [code, status] : {std::pair("schema", 400u), std::pair("revoked", 410u)}) {
    SCOPED_TRACE(code);
    const std::string id = turn_on();
    service_.fault("/api/registrations", MeasurementService::json_reply(status, {{"code", code}}));
    settle();
    ASSERT_TRUE(sender_->schedule().progress);
    EXPECT_EQ(sender_->schedule().progress->measurement_id, id);
    EXPECT_TRUE(sender_->schedule().progress->stopped);
    const auto hits = service_.server().hits();
    // Two hours is well past both the longest backoff (900 s) and the upload interval, so silence
    // here means stopped, not waiting.
    clock_->advance(2h);
    settle();
    EXPECT_EQ(service_.server().hits(), hits);
    // Withdrawn (the deletion goes out), then on again: a new identity.
    ASSERT_TRUE(with([&](Measurement& m) { return m.set_enabled(false, clock_->utc()); }).ok());
    // Advancing the sequence makes work planned under the old consent out of date. Storing the new
    // number as the completed withdrawal tells the sender that the store already holds the
    // deletion.
    gate_->completed_withdrawal = gate_->advance_sequence();
    settle();
    EXPECT_EQ(pending_deletions(), 0u);
    // Moves on once more for the next consent, so that the second round does not run under the
    // number of the finished withdrawal.
    gate_->sequence = gate_->sequence.load() + 1;
  }
  // One registration for each of the two identities: neither refusal was tried again.
  EXPECT_EQ(service_.hits("/api/registrations"), 2u);
}

TEST_F(MeasurementSender, AnUnknownRegistrationIsRegisteredAgain) {
  const std::string id = turn_on();
  record_day(id);
  settle();
  // The fault answers one request. The registration that follows it meets the service's normal
  // behaviour.
  service_.fault("/api/usage-days", MeasurementService::json_reply(404, {{"code", "registration_not_found"}}));
  clock_->advance(kUploadEvery);
  auto next = settle();
  ASSERT_TRUE(sender_->schedule().progress);
  EXPECT_FALSE(sender_->schedule().progress->registered);
  EXPECT_EQ(next.sleep, 30s);  // the registration backoff at r = 0
  clock_->advance(30s);
  settle();
  EXPECT_EQ(service_.hits("/api/registrations"), 2u);
  EXPECT_TRUE(sender_->schedule().progress->registered);
}

TEST_F(MeasurementSender, ABatchWithOneStaleDayIsSettled) {
  const std::string id = turn_on();
  for (int i = 0; i < 20; ++i) record_day(id, "1.4." + std::to_string(i));
  settle();
  // The service already holds a newer revision of one day.
  auto material = with([&](Measurement& m) { return m.upload_material(clock_->utc()); });
  // Reads the batch from the store without sending it, to learn the identity and the revision of
  // one row that the sender will upload later.
  ASSERT_TRUE(material.ok() && *material);
  ASSERT_EQ((*material)->rows.size(), 20u);
  const auto& held = (*material)->rows[7].snapshot;
  // With the service three revisions ahead, the eighth row is stale when it arrives, while the
  // other 19 are new to it.
  service_.store_row(*transport::AckIdentity::from_snapshot((*material)->rows[7]), held.revision + 3);
  clock_->advance(kUploadEvery);
  auto next = settle();
  EXPECT_EQ(outbox(), 1);  // the stale one is quarantined, not removed
  // A stale row does not make the batch a failure: the usual 900 s follow, not a 30 s backoff, and
  // no attempt is counted.
  EXPECT_EQ(next.sleep, kUploadEvery);
  EXPECT_EQ(sender_->schedule().progress->upload_attempts, 0);
}

TEST_F(MeasurementSender, AWithdrawalStopsAnUploadInFlight) {
  const std::string id = turn_on();
  record_day(id);
  settle();
  Reply hung;
  hung.stall = Reply::Stall::BeforeResponse;
  service_.fault("/api/usage-days", hung);
  clock_->advance(kUploadEvery);
  std::thread withdraw([&] {
    // The registration was the first hit, so the second is the upload. Waiting for it makes sure
    // that the withdrawal comes while the exchange is under way and not before it was planned.
    service_.server().wait_for_hits(2);
    gate_->advance_sequence();
  });
  const auto began = std::chrono::steady_clock::now();
  auto attempts = [&] { return sender_->schedule().progress ? sender_->schedule().progress->upload_attempts : 0; };
  // Both conditions are needed: the request has reached the service, and the sender has come back
  // from it and counted the attempt.
  while (service_.hits("/api/usage-days") == 0 || attempts() == 0) {
    ASSERT_NE(sender_->cycle().kind, Kind::End);
    ASSERT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(10s));
  }
  withdraw.join();
  service_.server().release();
  // The scaled limit allows for slow machines, but the cap of 20 s keeps it below the 30 s
  // time-out. Otherwise an exchange that merely timed out could pass.
  EXPECT_LT(std::chrono::steady_clock::now() - began,
            std::min<std::chrono::milliseconds>(testing_support::scaled(5s), 20s))
      << "ended by the gate, not by the 30 s time-out";
  // The abandoned upload brought no receipt, so its row stays in the outbox.
  EXPECT_EQ(outbox(), 1);
  EXPECT_TRUE(service_.rows().empty());
}

TEST_F(MeasurementSender, ADeletionIsSentUntilConfirmedOrExpired) {
  const std::string id = turn_on();
  settle();
  // Withdrawn 10 s before the interval's end: the deletion expires with it.
  clock_->set_utc(kStart + 90 * 86'400 - 10);
  ASSERT_TRUE(with([&](Measurement& m) { return m.set_enabled(false, clock_->utc()); }).ok());
  gate_->completed_withdrawal = gate_->advance_sequence();
  Reply hung;
  hung.stall = Reply::Stall::BeforeResponse;
  service_.fault("/api/deletions", hung);
  std::atomic<bool> moved{false};
  // The second hit is the deletion, after the registration. Moving UTC to the interval's end
  // reaches the deadline of the exchange while the service holds back its reply.
  std::thread expire([&] {
    service_.server().wait_for_hits(2);
    clock_->set_utc(kStart + 90 * 86'400);
    moved = true;
  });
  const auto began = std::chrono::steady_clock::now();
  sender_->cycle();
  while (sender_->schedule().retries.empty() || sender_->schedule().retries.begin()->second.attempts == 0) {
    sender_->cycle();
    ASSERT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(10s));
  }
  expire.join();
  service_.server().release();
  EXPECT_LT(std::chrono::steady_clock::now() - began,
            std::min<std::chrono::milliseconds>(testing_support::scaled(5s), 20s));
  EXPECT_TRUE(moved);
  // Expired in the store: the retry entry goes at the next planning.
  settle();
  EXPECT_TRUE(sender_->schedule().retries.empty());
  EXPECT_EQ(pending_deletions(), 0u);
}

TEST_F(MeasurementSender, WithoutSendingOnlyDeletionsGo) {
  // Replaces the sender from SetUp before any cycle has run, so the service has had no request
  // yet.
  make_sender(false);
  const std::string id = turn_on();
  record_day(id);
  settle();
  EXPECT_EQ(service_.server().hits(), 0u);
  ASSERT_TRUE(with([&](Measurement& m) { return m.set_enabled(false, clock_->utc()); }).ok());
  gate_->completed_withdrawal = gate_->advance_sequence();
  settle();
  EXPECT_EQ(service_.hits("/api/deletions"), 1u);
  EXPECT_EQ(service_.server().hits(), 1u);
  EXPECT_EQ(pending_deletions(), 0u);
}

TEST_F(MeasurementSender, TheFlushPassSendsOnceTheRecorderHasEnded) {
  const std::string id = turn_on();
  record_day(id);
  settle();
  // The hand-set clock does not move after this, so the 2 s deadline cannot pass and End can come
  // only from a finished flush.
  control_->request_stop(2s);
  // The recorder still runs: planning every 50 ms, nothing due.
  for (int i = 0; i < 3; ++i) {
    auto next = sender_->cycle();
    EXPECT_EQ(next.kind, Kind::Sleep);
    EXPECT_EQ(next.sleep, kPreparationWait);
  }
  EXPECT_EQ(service_.hits("/api/usage-days"), 0u);
  gate_->recording = false;
  Sender::Next next;
  // A fresh Next has the kind Again, so the loop is entered. Ten passes are the limit if the
  // sender does not end.
  for (int i = 0; i < 10 && next.kind != Kind::End; ++i) next = sender_->cycle();
  EXPECT_EQ(next.kind, Kind::End);
  EXPECT_EQ(service_.hits("/api/usage-days"), 1u) << "the 900 s wait does not hold the flush";
  EXPECT_EQ(outbox(), 0);
}

// A short run: the program quits a few seconds after it started, the
// recorder ends and the flush pass runs until the sender ends.
Sender::Next quit_after_a_few_seconds(ManualClock& clock, Control& control, Gate& gate, Sender& sender) {
  // 5 s is less than the first backoff of 30 s and the upload interval of 900 s, so whatever is
  // sent from here on goes out because of the flush.
  clock.advance(5s);
  control.request_stop(2s);
  gate.recording = false;
  Sender::Next next;
  for (int i = 0; i < 20 && next.kind != Kind::End; ++i) next = sender.cycle();
  return next;
}

TEST_F(MeasurementSender, AStoreBusyAtTheCredentialsCheckIsTriedAgainNotCountedAsAFailure) {
  const std::string id = turn_on();
  record_day(id);
  // The recorder holds the store at the first check only (its start-up work).
  std::optional<testing_support::HeldElsewhere<LazyMeasurement>> held;
  int checks = 0;
  Dependencies deps{store_, gate_, transport_, clock_, &jitter_, true};
  // Takes the store between planning and the credentials check, so the work is already planned
  // when the check finds the store busy.
  deps.before_check = [&] {
    if (++checks == 1) held.emplace(*store_);
  };
  sender_.emplace(std::move(deps), control_);

  auto next = sender_->cycle();
  EXPECT_EQ(next.kind, Kind::Sleep);
  EXPECT_EQ(next.sleep, kPreparationWait);
  held.reset();
  ASSERT_TRUE(sender_->schedule().progress);
  // Nothing was sent, so nothing may count as failed: an attempt here would have put the
  // registration off by 30 s.
  EXPECT_EQ(sender_->schedule().progress->registration_attempts, 0);
  EXPECT_EQ(sender_->schedule().progress->registration_due, 0s);
  EXPECT_EQ(service_.server().hits(), 0u);

  settle();
  EXPECT_TRUE(service_.registered(id));
  EXPECT_EQ(quit_after_a_few_seconds(*clock_, *control_, *gate_, *sender_).kind, Kind::End);
  EXPECT_EQ(service_.hits("/api/registrations"), 1u);
  EXPECT_EQ(service_.hits("/api/usage-days"), 1u);
  EXPECT_EQ(outbox(), 0);
}

// A registration that failed just before the quit is not yet due again; the
// flush pass tries it once all the same, and only once.
struct FlushCase {
  const char* name;
  int failures;         // registrations the service refuses, from the first
  std::size_t uploads;  // at the quit
  friend void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.name; }
};

class MeasurementSenderFlush : public MeasurementSender, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(MeasurementSenderFlush, TriesOneRegistrationNotYetDue) {
  const std::string id = turn_on();
  record_day(id);
  for (int i = 0; i < GetParam().failures; ++i) {
    // Queues one refusal for each call, used up by one registration each; after the last, the
    // service answers normally.
    service_.fault("/api/registrations", MeasurementService::json_reply(503, {{"code", "maintenance"}}));
  }
  auto next = settle();
  ASSERT_TRUE(sender_->schedule().progress);
  EXPECT_EQ(sender_->schedule().progress->registration_attempts, 1);
  EXPECT_EQ(next.sleep, 30s);
  EXPECT_EQ(quit_after_a_few_seconds(*clock_, *control_, *gate_, *sender_).kind, Kind::End);
  // Two in both cases: the failed first attempt and the single one of the flush. A second refusal
  // must not lead to a third request, and without a registration the day stays in the outbox.
  EXPECT_EQ(service_.hits("/api/registrations"), 2u);
  EXPECT_EQ(service_.hits("/api/usage-days"), GetParam().uploads);
  EXPECT_EQ(outbox(), GetParam().uploads == 1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Quit, MeasurementSenderFlush,
                         ::testing::Values(FlushCase{"TheServiceIsBack", 1, 1},
                                           FlushCase{"TheServiceStillFails", 2, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MeasurementSenderControl, TheStopDeadlineIsSetOnceAndAtMostTwoSecondsAway) {
  struct Case {
    Duration timeout;
    Duration limit;
  };
  // For a request of 5 s the limit is 2 s. Asked again at 1 s, the deadline stays at 2 s: not
  // expired 1 ns before, expired exactly on it. Had the second call moved it, it would lie at 3 s.
  for (const Case& c : {Case{5s, 2s}, Case{2s, 2s}, Case{300ms, 300ms}}) {
    auto clock = std::make_shared<ManualClock>();
    Control control(clock);
    EXPECT_FALSE(control.expired());
    EXPECT_FALSE(control.stop_requested());
    EXPECT_EQ(control.request_stop(c.timeout), c.limit);
    EXPECT_TRUE(control.stop_requested());
    clock->advance(c.limit / 2);
    control.request_stop(c.timeout);  // does not move the deadline
    clock->advance(c.limit / 2 - 1ns);
    EXPECT_FALSE(control.expired());
    clock->advance(1ns);
    EXPECT_TRUE(control.expired());
  }
  Control stopped(std::make_shared<ManualClock>());
  // Ends the sender without asking for a flush: expired at once, though no stop was requested.
  stopped.stop_now();
  EXPECT_TRUE(stopped.expired());
  EXPECT_FALSE(stopped.stop_requested());
}

TEST_F(MeasurementSender, RunsOnItsNamedThreadSleepsUntilNotifiedAndEndsAfterTheFlush) {
  std::promise<std::pair<std::string, std::string>> names;
  auto seen = names.get_future();
  auto control = start(Dependencies{store_, gate_, transport_, clock_, &jitter_, true}, [&names] {
    // Linux limits a thread name to 16 bytes with its terminator, hence the shorter second name.
    char os[16] = {};
    pthread_getname_np(pthread_self(), os, sizeof os);
    names.set_value({base::current_thread_name().value_or(""), os});
    return true;
  });
  ASSERT_FALSE(control->failed());
  auto [name, os_name] = seen.get();
  EXPECT_EQ(name, "pelorine-measurement-sender");
  EXPECT_EQ(os_name, "pelorine-msend");

  // Planned once, found nothing, asked for the hour's sleep: only a
  // notification can wake it now (the hand-set clock does not move).
  const auto began = std::chrono::steady_clock::now();
  // Depends on how often one pass reads the monotonic clock. A change to the number of reads
  // before the sleep needs a new count here.
  while (clock_->monotonic_reads() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(10s));
    std::this_thread::yield();
  }
  const std::string id = turn_on();
  auto permit = with([&](Measurement& m) { return m.current_permit(clock_->utc()); });
  ASSERT_TRUE(permit.ok() && *permit);
  gate_->publish(gate_->sequence.load(), *permit);
  EXPECT_EQ(service_.server().hits(), 0u);
  control->notify();
  ASSERT_TRUE(service_.server().wait_for_hits(1, 10s));
  EXPECT_EQ(service_.server().requests()[0].path, "/api/registrations");

  // The recorder has ended: one flush pass (nothing to upload), then the end.
  gate_->recording = false;
  // The 5 s are cut to 2 s, in real time for the wait. No day was recorded, so the flush has
  // nothing to upload and ends early.
  EXPECT_EQ(control->shutdown(5s), WorkerStatus::Finished);
  EXPECT_TRUE(control->expired());
  EXPECT_TRUE(service_.registered(id));
}

TEST_F(MeasurementSender, AShutdownWaitGivesUpAtItsDeadlineAndStopNowEndsTheThread) {
  auto control = start(Dependencies{store_, gate_, transport_, clock_, &jitter_, true});
  ASSERT_FALSE(control->failed());
  // The recorder still runs and the stop deadline (on the hand-set clock)
  // never comes: the sender keeps planning, the wait gives up.
  EXPECT_EQ(control->shutdown(100ms), std::nullopt);
  EXPECT_TRUE(control->expired()) << "the wait is over: stopped for good";
  // Being stopped this way still ends the thread as Finished; Failed is kept for a thread that
  // went wrong.
  EXPECT_EQ(control->owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(10s)),
            WorkerStatus::Finished);
}

TEST_F(MeasurementSender, AFailedStartStopsEverything) {
  // A set-up can fail by answering false or by throwing, and both must end as Failed. The second
  // lambda needs its written return type: one that only throws would otherwise return void and not
  // fit std::function<bool()>.
  const std::function<bool()> failures[] = {[] { return false; },
                                            []() -> bool { throw std::runtime_error("no runtime"); }};
  for (const auto& make_runtime : failures) {
    auto control = start(Dependencies{store_, gate_, transport_, clock_, &jitter_, true}, make_runtime);
    EXPECT_TRUE(control->failed());
    EXPECT_TRUE(control->expired());
    EXPECT_EQ(control->owner->wait(std::chrono::steady_clock::now() + testing_support::scaled(10s)),
              WorkerStatus::Failed);
  }
  EXPECT_EQ(service_.server().hits(), 0u);
}

}  // namespace
}  // namespace measurement::runtime::sender

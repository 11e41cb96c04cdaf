/*
 * Tests the coordinator through a scripted backend, a recording observer and a list of attempt
 * results, all wired together by one rig per case. Simple runs go start to end on the test's
 * thread. Where timing matters, the run goes to a second thread and is parked inside the backend
 * or the observer, the test acts while it is parked, then releases or stops it. Condition
 * variables signal that the parking point is reached, so those steps need no sleeps.
 */
#include "updates/coordinator.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

using namespace updates::coordinator;
namespace policy = updates::policy;
using measurement::attempt::AttemptResult;
using Kind = UpdateRunOutcome::Kind;
using Stage = UpdateFailureStage;

// The coordinator and the fake backend read only the version; the other two fields are just
// carried along.
PendingUpdate offer(const char* version) { return PendingUpdate{base::parse_semver(version), "https://h/a", "sig"}; }

// A backend whose answers the test scripts; with `hold` set, each call waits
// until the test releases it (or the run is stopped).
class FakeBackend : public UpdateBackend {
 public:
  // Set these while no backend call is reading them: before a run, or while the call is parked in
  // wait().
  CheckOutcome check_answer = NoUpdate{};
  std::optional<Stage> install_answer;
  bool hold = false;

  CheckOutcome check(std::stop_token stop) override {
    wait(stop, "check");
    // Read after the wait, so a test can still choose the answer while the call is held.
    return check_answer;
  }
  std::optional<Stage> download_and_install(PendingUpdate update, std::stop_token stop) override {
    installed_version = base::to_string(update.version);
    wait(stop, "install");
    return install_answer;
  }
  // Matches the latest call entered, so "install" cannot be satisfied by the earlier check of the
  // same run.
  void wait_until_entered(const std::string& call) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_ == call; });
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::string installed_version;

 private:
  // The entry is announced and released_ is cleared under one hold of m_. A test woken by the
  // announcement gets the lock only once this thread waits, so its release() cannot be wiped out
  // by the reset. Clearing it on each call also makes check and install need a release each.
  void wait(std::stop_token stop, const std::string& call) {
    std::unique_lock lock(m_);
    entered_ = call;
    cv_.notify_all();
    if (!hold) return;
    released_ = false;
    // Ends on release or on a stop request; this overload taking a stop token is why cv_ is a
    // condition_variable_any.
    cv_.wait(lock, stop, [&] { return released_; });
  }
  std::mutex m_;
  std::condition_variable_any cv_;
  std::string entered_;
  bool released_ = false;
};

// Records each phase once its delivery ends; with `hold_failed`, a Failed
// delivery waits until the test releases it.
class RecordingObserver : public UpdateObserver {
 public:
  // The phase is stored after the hold, so `phases` shows the order in which deliveries ended.
  // Waiting gives up `m`, which lets the test call seen() and release_held() meanwhile.
  void phase_changed(const policy::UpdatePhase& p) override {
    std::unique_lock lock(m);
    if (hold_failed && std::holds_alternative<policy::Failed>(p)) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold_failed; });
    }
    phases.push_back(p);
  }
  void wait_holding() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
  }
  void release_held() {
    std::lock_guard lock(m);
    hold_failed = false;
    cv.notify_all();
  }
  std::vector<policy::UpdatePhase> seen() {
    std::lock_guard lock(m);
    return phases;
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold_failed = false;
  bool holding = false;
  std::vector<policy::UpdatePhase> phases;
};

// Counts attempts started and collects their results, under a lock because runs may report from
// other threads. The callables keep `this`, so the object must outlive the coordinator that holds
// them.
struct Attempts {
  std::mutex m;
  int started = 0;
  std::vector<AttemptResult> results;
  measurement::attempt::Attempts callable() {
    return [this](measurement::attempt::Kind kind) -> std::optional<measurement::attempt::Completion> {
      EXPECT_EQ(kind, measurement::attempt::Kind::Update);
      std::lock_guard lock(m);
      ++started;
      return [this](AttemptResult r) {
        std::lock_guard lock(m);
        results.push_back(r);
      };
    };
  }
};

// The coordinator is declared last and so destroyed first, while the attempts its callables point
// to still exist. `backend` is a plain pointer to an object the coordinator owns, valid only as
// long as the coordinator is.
struct Rig {
  explicit Rig(policy::UpdatePolicy initial = {}) {
    auto b = std::make_unique<FakeBackend>();
    backend = b.get();
    observer = std::make_shared<RecordingObserver>();
    coordinator = std::make_unique<UpdateCoordinator>(std::move(b), observer, attempts.callable(), initial);
  }
  FakeBackend* backend;
  std::shared_ptr<RecordingObserver> observer;
  Attempts attempts;
  std::unique_ptr<UpdateCoordinator> coordinator;
};

// Each row gives the starting phase and the backend's answers, then the full list of
// notifications, the outcome and the attempt result. The last notification must also be the phase
// left behind.
TEST(UpdateCoordinator, RunsMovePhasesNotifyAndReportTheAttempt) {
  using P = policy::UpdatePhase;
  const P checking = policy::Checking{policy::UpdateTrigger::Manual};
  struct Case {
    const char* name;
    policy::UpdatePhase start;
    CheckOutcome check;
    std::optional<Stage> install;
    std::vector<P> notified;
    UpdateRunOutcome outcome;
    AttemptResult attempt;
  };
  const Case cases[] = {
      {"no newer release",
       policy::Idle{},
       NoUpdate{},
       {},
       {checking, policy::Idle{}},
       {Kind::UpToDate, {}},
       AttemptResult::Succeeded},
      {"installed",
       policy::Idle{},
       offer("1.5.0"),
       {},
       {checking, policy::Downloading{"1.5.0"}, policy::ReadyToRestart{"1.5.0"}},
       {Kind::Installed, {}},
       AttemptResult::Succeeded},
      {"from failed",
       policy::Failed{Stage::Download},
       NoUpdate{},
       {},
       {checking, policy::Idle{}},
       {Kind::UpToDate, {}},
       AttemptResult::Succeeded},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // InstallLocation appears in both loops, because either backend call may report it and the phase
  // before Failed differs: Checking here, Downloading in the next loop.
  for (Stage s : {Stage::Check, Stage::Metadata, Stage::InstallLocation}) {
    all.push_back({"check fails",
                   policy::Idle{},
                   s,
                   {},
                   {checking, policy::Failed{s}},
                   {Kind::Failed, s},
                   AttemptResult::Failed});
  }
  for (Stage s : {Stage::Download, Stage::Signature, Stage::InstallLocation, Stage::Install}) {
    all.push_back({"download fails",
                   policy::Idle{},
                   offer("1.5.0-beta.1"),
                   s,
                   {checking, policy::Downloading{"1.5.0-beta.1"}, policy::Failed{s}},
                   {Kind::Failed, s},
                   AttemptResult::Failed});
  }
  for (const auto& c : all) {
    Rig rig(policy::UpdatePolicy{c.start, 7});
    rig.backend->check_answer = c.check;
    rig.backend->install_answer = c.install;
    EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Manual), c.outcome) << c.name;
    EXPECT_EQ(rig.observer->seen(), c.notified) << c.name;
    EXPECT_EQ(rig.coordinator->phase(), c.notified.back()) << c.name;
    // Comparing the whole list also proves that the attempt is reported exactly once.
    EXPECT_EQ(rig.attempts.results, std::vector<AttemptResult>{c.attempt}) << c.name;
  }
}

// One run is held first in the check and then in the install, and other triggers are tried at each
// point. After it ends, ReadyToRestart and RestartDeferred must turn new runs away too.
TEST(UpdateCoordinator, IsBusyWhileARunBlocksAndOnceAnUpdateIsInstalled) {
  Rig rig;
  rig.backend->hold = true;
  auto first = std::async(std::launch::async, [&] { return rig.coordinator->run(policy::UpdateTrigger::Startup); });
  rig.backend->wait_until_entered("check");
  EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Manual).kind, Kind::Busy);
  // The single entry is the first run's Checking.
  EXPECT_EQ(rig.observer->seen().size(), 1u) << "a busy run notifies nobody";
  // The first run is still parked in check(), so it picks this answer up when released.
  rig.backend->check_answer = offer("1.5.0");
  rig.backend->release();
  rig.backend->wait_until_entered("install");
  EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Interval).kind, Kind::Busy);
  rig.backend->release();
  EXPECT_EQ(first.get().kind, Kind::Installed);
  EXPECT_EQ(rig.attempts.started, 1);

  rig.backend->hold = false;
  EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Manual).kind, Kind::Busy);
  EXPECT_EQ(rig.coordinator->request_restart(true), RestartDecision::Deferred);
  EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Manual).kind, Kind::Busy);
  EXPECT_EQ(rig.attempts.started, 1) << "busy runs start no attempt";
}

// Holds the delivery of Failed while a second run tries to start. If deliveries were not
// serialized, the second run could finish first and the record would read Checking, Checking,
// Idle, Failed.
TEST(UpdateCoordinator, ChangesReachTheObserverInTheOrderTheyHappened) {
  Rig rig;
  rig.observer->hold_failed = true;
  rig.backend->check_answer = Stage::Check;
  auto failing = std::async(std::launch::async, [&] { return rig.coordinator->run(policy::UpdateTrigger::Manual); });
  rig.observer->wait_holding();
  // The phase already reads Failed, so a click may start the next run while
  // the failure is still being delivered.
  EXPECT_EQ(rig.coordinator->phase(), (policy::UpdatePhase{policy::Failed{Stage::Check}}));
  // The failing run has already taken its answer, so this one is for the next run.
  rig.backend->check_answer = NoUpdate{};
  auto next = std::async(std::launch::async, [&] { return rig.coordinator->run(policy::UpdateTrigger::Manual); });
  // A slow machine cannot make this fail, since a run that has not started yet is not ready
  // either. The recorded order below is the stronger check.
  EXPECT_NE(next.wait_for(std::chrono::milliseconds(50)), std::future_status::ready)
      << "the next run's changes wait for the failure's delivery";
  rig.observer->release_held();
  EXPECT_EQ(failing.get().kind, Kind::Failed);
  EXPECT_EQ(next.get().kind, Kind::UpToDate);
  const policy::UpdatePhase checking = policy::Checking{policy::UpdateTrigger::Manual};
  EXPECT_EQ(rig.observer->seen(),
            (std::vector<policy::UpdatePhase>{checking, policy::Failed{Stage::Check}, checking, policy::Idle{}}));
}

// Each phase is asked twice, with and without a reason to wait. Only a deferral may write the
// phase or notify, and one from RestartDeferred still notifies once although the phase stays
// equal.
TEST(UpdateCoordinator, RestartRequestsByPhase) {
  struct Case {
    policy::UpdatePhase phase;
    RestartDecision wait, now;
  };
  const Case cases[] = {
      {policy::Idle{}, RestartDecision::NotReady, RestartDecision::NotReady},
      {policy::Checking{policy::UpdateTrigger::Startup}, RestartDecision::NotReady, RestartDecision::NotReady},
      {policy::Downloading{"1.5.0"}, RestartDecision::NotReady, RestartDecision::NotReady},
      {policy::Failed{Stage::Check}, RestartDecision::NotReady, RestartDecision::NotReady},
      {policy::ReadyToRestart{"1.5.0"}, RestartDecision::Deferred, RestartDecision::RestartNow},
      {policy::RestartDeferred{"1.5.0"}, RestartDecision::Deferred, RestartDecision::RestartNow},
  };
  for (const auto& c : cases) {
    for (bool must_wait : {true, false}) {
      Rig rig(policy::UpdatePolicy{c.phase, 3});
      RestartDecision d = rig.coordinator->request_restart(must_wait);
      EXPECT_EQ(d, must_wait ? c.wait : c.now) << c.phase.index() << must_wait;
      if (d == RestartDecision::Deferred) {
        EXPECT_EQ(rig.coordinator->phase(), (policy::UpdatePhase{policy::RestartDeferred{"1.5.0"}}));
        EXPECT_EQ(rig.observer->seen().size(), 1u);
      } else {
        EXPECT_EQ(rig.coordinator->phase(), c.phase) << "unchanged";
        EXPECT_TRUE(rig.observer->seen().empty());
      }
    }
  }
}

// The run adds one to the largest value and must land on 1, not 0.
TEST(UpdateCoordinator, GenerationWrapsToOne) {
  Rig rig(policy::UpdatePolicy{policy::Idle{}, UINT64_MAX});
  EXPECT_EQ(rig.coordinator->run(policy::UpdateTrigger::Manual).kind, Kind::UpToDate);
  EXPECT_EQ(rig.coordinator->snapshot().generation, 1u);
  EXPECT_EQ(rig.coordinator->phase(), policy::UpdatePhase{policy::Idle{}});
}

// The fake answers NoUpdate when stopped, which would normally lead to Idle and Succeeded.
// Superseded, the kept Checking phase and the Unknown result show that the stop takes precedence
// over the answer.
TEST(UpdateCoordinator, AStoppedRunKeepsThePhaseAndReportsAbandoned) {
  Rig rig;
  rig.backend->hold = true;
  std::stop_source stop;
  auto run = std::async(std::launch::async,
                        [&] { return rig.coordinator->run(policy::UpdateTrigger::Startup, stop.get_token()); });
  // Makes the stop arrive while the backend call is blocked.
  rig.backend->wait_until_entered("check");
  stop.request_stop();
  EXPECT_EQ(run.get().kind, Kind::Superseded);
  EXPECT_EQ(rig.coordinator->phase(), policy::UpdatePhase{policy::Checking{policy::UpdateTrigger::Startup}});
  EXPECT_EQ(rig.attempts.results, std::vector<AttemptResult>{AttemptResult::Unknown});
}

}  // namespace

/*
 * Drives the coordinator with a fake work object that logs its steps, mostly on real shutdown
 * threads. Promises make the timing certain: one holds flush so that the phase stays Running while
 * a test makes further requests, another tells when finish is over. The tests cover the order of
 * steps, the exit gate, restart, a failed thread start, a shell's event loop and the exit without
 * a loop.
 */
#include "measurement/shutdown.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "shell/headless.hpp"
#include "support/time_scale.hpp"

namespace {

using measurement::shutdown::kRestartCode;
using measurement::shutdown::Phase;
using measurement::shutdown::ShutdownCoordinator;
using measurement::shutdown::ShutdownWork;

// Records the steps; flush can be held until the test releases it.
class FakeWork : public ShutdownWork {
 public:
  // Called from finish, normally on the shutdown thread; it may stay empty.
  std::function<void(bool, std::int32_t)> on_finish;
  std::promise<void> release_flush;
  bool hold_flush = false;

  void prepare() override { record("prepare"); }
  void flush(std::chrono::milliseconds timeout) override {
    record("flush:" + std::to_string(timeout.count()));
    // Holds the shutdown in Running. A test that sets hold_flush must also fulfil release_flush,
    // or the thread waits here for good.
    if (hold_flush) gate_.wait();
  }
  void finish(bool restart, std::int32_t code) override {
    record(std::string("finish:") + (restart ? "restart:" : "exit:") + std::to_string(code));
    if (on_finish) on_finish(restart, code);
    // Set last, so a return from wait_finished means the step is logged and on_finish has run. A
    // second finish on the same object would throw here, as a promise takes one value.
    finished_.set_value();
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(m_);
    return steps_;
  }
  void wait_finished() { finished_future_.wait(); }

 private:
  void record(std::string s) {
    // Steps are logged on the shutdown thread while the test thread may be copying them.
    std::lock_guard lock(m_);
    steps_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> steps_;
  std::promise<void> finished_;
  std::shared_future<void> finished_future_ = finished_.get_future().share();
  // Initialised from release_flush, which must stay declared above it: members are constructed in
  // declaration order. The same holds for finished_ and finished_future_.
  std::shared_future<void> gate_ = release_flush.get_future().share();
};

TEST(ShutdownCoordinator, RunsOnceInOrderAndLetsOnlyItsOwnExitPass) {
  ShutdownCoordinator c;
  auto work = std::make_shared<FakeWork>();
  work->hold_flush = true;
  int works_made = 0;
  auto make = [&] {
    ++works_made;
    return std::static_pointer_cast<ShutdownWork>(work);
  };

  EXPECT_TRUE(c.request_exit(0, make));
  EXPECT_EQ(c.phase(), Phase::Running);
  // A second quit while the first runs is held back and changes nothing.
  EXPECT_TRUE(c.request_exit(5, make));
  EXPECT_EQ(c.recorded_code(), 0);
  work->release_flush.set_value();
  work->wait_finished();
  EXPECT_EQ(work->steps(), (std::vector<std::string>{"prepare", "flush:2000", "finish:exit:0"}));
  // The phase became Finished before finish was called, so it is certain once wait_finished
  // returns.
  EXPECT_EQ(c.phase(), Phase::Finished);

  EXPECT_TRUE(c.request_exit(7, make)) << "a different code is held back";
  EXPECT_FALSE(c.request_exit(0, make)) << "the recorded code passes";
  EXPECT_EQ(c.phase(), Phase::ExitAllowed);
  EXPECT_TRUE(c.request_exit(0, make)) << "held back once the exit is under way";
  EXPECT_EQ(work->steps().size(), 3u);
  // Requests 0, 5, 7 and the last 0 each made a work object, even though just the first was used.
  // The 0 that passed returned before make was called.
  EXPECT_EQ(works_made, 4);
}

TEST(ShutdownCoordinator, RestartRecordsTheRestartCode) {
  ShutdownCoordinator c;
  auto work = std::make_shared<FakeWork>();
  c.request_with(true, 0, work);
  work->wait_finished();
  EXPECT_EQ(c.recorded_code(), kRestartCode);
  EXPECT_EQ(work->steps().back(), "finish:restart:" + std::to_string(kRestartCode));
  auto unused = [] { return std::shared_ptr<ShutdownWork>(std::make_shared<FakeWork>()); };
  // The code given to request_with was 0, but the restart code was recorded in its place, so 0 is
  // held back and kRestartCode passes.
  EXPECT_TRUE(c.request_exit(0, unused));
  EXPECT_FALSE(c.request_exit(kRestartCode, unused));
}

TEST(ShutdownCoordinator, SpawnFailureFinishesAtOnceWithoutPrepareOrFlush) {
  ShutdownCoordinator c;
  auto work = std::make_shared<FakeWork>();
  // The failing spawner makes finish run inside this call, so the steps can be checked without
  // waiting.
  c.request_with(false, 1, work, [](std::function<void()>) { return false; });
  EXPECT_EQ(work->steps(), (std::vector<std::string>{"finish:exit:1"}));
  EXPECT_EQ(c.phase(), Phase::Finished);
}

TEST(ShutdownCoordinator, GatesTheShellsExitPath) {
  // Two quick quits and a setup-failure style code: the process exits once,
  // with the first code, after the three steps.
  shell::HeadlessShell app;
  ShutdownCoordinator c;
  auto work = std::make_shared<FakeWork>();
  // finish asks the shell to exit again with the recorded code 1; this is the request that the
  // gate lets through.
  work->on_finish = [&app](bool, std::int32_t code) { app.request_exit(code); };
  int held = 0;
  auto outcome = app.run([&](shell::App& a, shell::RunEvent& ev) {
    if (ev.kind == shell::RunEventKind::Ready) {
      a.request_exit(1);
      a.request_exit(0);
      return;
    }
    if (ev.kind != shell::RunEventKind::ExitRequested) return;
    int code = ev.exit_request->code().value_or(0);
    // The first request starts the shutdown with code 1; the request for 0 finds it started and is
    // merely held back. That makes two held, and the third, coming from on_finish, ends the run.
    if (c.request_exit(code, [&] { return std::static_pointer_cast<ShutdownWork>(work); })) {
      ++held;
      ev.exit_request->prevent_exit();
    }
  });
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(held, 2);
  EXPECT_EQ(work->steps(), (std::vector<std::string>{"prepare", "flush:2000", "finish:exit:1"}));
}

// The exit that no main loop will see: prepare and flush run once, whoever
// started them, finish never does, and the wait for them is bounded.
TEST(ShutdownCoordinator, WithoutTheLoopPreparesAndFlushesOnceAndNeverFinishes) {
  {
    SCOPED_TRACE("nothing ran before");
    ShutdownCoordinator c;
    auto work = std::make_shared<FakeWork>();
    // The ten seconds are an upper limit: the wait ends as soon as the phase is Finished.
    EXPECT_TRUE(c.run_without_loop(1, work, testing_support::scaled(std::chrono::seconds(10))));
    EXPECT_EQ(work->steps(), (std::vector<std::string>{"prepare", "flush:2000"}));
    EXPECT_EQ(c.phase(), Phase::Finished);
    EXPECT_EQ(c.recorded_code(), 1);
  }
  {
    SCOPED_TRACE("a quit is under way");
    ShutdownCoordinator c;
    auto quit = std::make_shared<FakeWork>();
    quit->hold_flush = true;
    EXPECT_TRUE(c.request_exit(0, [&] { return std::static_pointer_cast<ShutdownWork>(quit); }));
    auto lost = std::make_shared<FakeWork>();
    // The held flush keeps the phase at Running, so the 20 ms run out. Code 1 is not recorded
    // either, because the quit already owns the shutdown.
    EXPECT_FALSE(c.run_without_loop(1, lost, std::chrono::milliseconds(20))) << "gives up at its bound";
    quit->release_flush.set_value();
    // The same call now succeeds by waiting for the quit's thread, whether that has already
    // finished or is about to.
    EXPECT_TRUE(c.run_without_loop(1, lost, testing_support::scaled(std::chrono::seconds(10))));
    EXPECT_TRUE(lost->steps().empty()) << "the quit's own preparation is the one";
    quit->wait_finished();
    EXPECT_EQ(quit->steps(), (std::vector<std::string>{"prepare", "flush:2000", "finish:exit:0"}));
  }
  {
    SCOPED_TRACE("no thread can be started");
    ShutdownCoordinator c;
    auto work = std::make_shared<FakeWork>();
    // Returns false at once instead of waiting out the second, and still leaves the phase
    // Finished, so later waiters are not stuck.
    EXPECT_FALSE(c.run_without_loop(1, work, std::chrono::seconds(1), [](std::function<void()>) { return false; }));
    EXPECT_TRUE(work->steps().empty());
    EXPECT_EQ(c.phase(), Phase::Finished);
  }
}

}  // namespace

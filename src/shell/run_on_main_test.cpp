/*
 * Checks that a call handed to the main loop returns its result, is dropped when it starts too
 * late, and is waited for once it runs. Where the call should run, a second thread makes it while
 * the test thread pumps the headless shell. The last test checks that this shell offers no
 * clipboard.
 */
#include "shell/run_on_main.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/headless.hpp"
#include "support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

// The test thread plays the main loop through run_pending().
std::size_t pump_until_posted(shell::HeadlessShell& app) {
  // Stays 0 if nothing was posted before the wait ends, which fails the callers' check for exactly
  // one call.
  std::size_t n = 0;
  (void)testing_support::eventually([&] { return (n = app.run_pending()) != 0; }, 10s, 1ms);
  return n;
}

TEST(RunOnMainWithin, AnswersWhatTheMainLoopDid) {
  shell::HeadlessShell app;
  auto r = std::async(std::launch::async, [&] {
    return shell::run_on_main_within(
        app, [] { return true; }, 10s);
  });
  EXPECT_EQ(pump_until_posted(app), 1u);
  EXPECT_EQ(r.get(), std::optional<bool>(true));
}

TEST(RunOnMainWithin, ACallNotStartedInTimeNeverRuns) {
  shell::HeadlessShell app;
  std::atomic<bool> ran{false};
  // Called on the test thread itself, so nobody pumps the loop during the 20 ms.
  auto r = shell::run_on_main_within(
      app, [&] { return ran = true; }, 20ms);
  EXPECT_EQ(r, std::nullopt);
  app.run_pending();  // the main loop gets to it late
  EXPECT_FALSE(ran.load());
}

TEST(RunOnMainWithin, ACallAlreadyRunningIsWaitedFor) {
  shell::HeadlessShell app;
  auto r = std::async(std::launch::async, [&] {
    return shell::run_on_main_within(
        app,
        [] {
          std::this_thread::sleep_for(100ms);  // outlives the bound while running
          return true;
        },
        20ms);
  });
  EXPECT_EQ(pump_until_posted(app), 1u);
  EXPECT_EQ(r.get(), std::optional<bool>(true));
}

TEST(RunOnMainWithin, HeadlessHasNoClipboard) {
  shell::HeadlessShell app;
  EXPECT_EQ(app.clipboard(), nullptr);
}

}  // namespace

// What an update phase shows in the tray's item and writes to the log.
#include "updates/runtime.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shell/headless.hpp"
#include "support/log_capture.hpp"
#include "support/recording_tray_item.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"

namespace {

namespace policy = updates::policy;
namespace runtime = updates::runtime;
using policy::UpdateFailureStage;
using policy::UpdateTrigger;

using testing_support::RecordingItem;

TEST(PhaseMirror, TextEnabledAndLogLinePerPhase) {
  struct Case {
    policy::UpdatePhase phase;
    const char* text;
    bool enabled;
    const char* line;
  };
  // Checking appears once per trigger and Failed once per stage, so the two log mappings are
  // covered along with the texts. InstallLocation is the only failure expected to be disabled.
  const Case cases[] = {
      {policy::Idle{}, "更新を確認", true, R"({"event":"update_not_available"})"},
      {policy::Checking{UpdateTrigger::Startup}, "更新を確認中…", false,
       R"({"event":"update_check_started","trigger":"startup"})"},
      {policy::Checking{UpdateTrigger::Interval}, "更新を確認中…", false,
       R"({"event":"update_check_started","trigger":"interval"})"},
      {policy::Checking{UpdateTrigger::Manual}, "更新を確認中…", false,
       R"({"event":"update_check_started","trigger":"manual"})"},
      {policy::Downloading{"1.5.0"}, "更新をダウンロード中…", false, R"({"event":"update_available"})"},
      {policy::ReadyToRestart{"1.5.0"}, "再起動して更新を反映", true, R"({"event":"update_install_ready"})"},
      {policy::RestartDeferred{"1.5.0"}, "集中終了後に再起動できます", true, R"({"event":"update_restart_deferred"})"},
      {policy::Failed{UpdateFailureStage::InstallLocation}, "インストールしたPELORINEから起動してください", false,
       R"({"event":"update_failed","stage":"install_location"})"},
      {policy::Failed{UpdateFailureStage::Check}, "更新を確認できませんでした（再試行）", true,
       R"({"event":"update_failed","stage":"check"})"},
      {policy::Failed{UpdateFailureStage::Metadata}, "更新を確認できませんでした（再試行）", true,
       R"({"event":"update_failed","stage":"metadata"})"},
      {policy::Failed{UpdateFailureStage::Download}, "更新を確認できませんでした（再試行）", true,
       R"({"event":"update_failed","stage":"download"})"},
      {policy::Failed{UpdateFailureStage::Signature}, "更新を確認できませんでした（再試行）", true,
       R"({"event":"update_failed","stage":"signature"})"},
      {policy::Failed{UpdateFailureStage::Install}, "更新を確認できませんでした（再試行）", true,
       R"({"event":"update_failed","stage":"install"})"},
  };
  for (const auto& c : cases) {
    auto m = runtime::mirror_of(c.phase);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.enabled, c.enabled) << c.text;
    EXPECT_EQ(logging::render(m.event), c.line);
  }

  // From here the observer is tested and not just the mapping, so the log has to be captured
  // before the first phase change.
  testing_support::LogCapture log;
  auto item = std::make_shared<RecordingItem>();
  runtime::ShellUpdateObserver observer(item);
  observer.phase_changed(policy::Downloading{"9.9.9"});
  EXPECT_EQ(item->state(), (std::pair<std::string, bool>{"更新をダウンロード中…", false}));
  // Pins the order of the setters as well as the final state.
  EXPECT_EQ(item->calls, (std::vector<std::string>{"text", "enabled"}));
  // Both setters are made to fail from here on, yet the second log line is still expected.
  item->fail = true;
  observer.phase_changed(policy::Failed{UpdateFailureStage::InstallLocation});
  EXPECT_EQ(log.take(), (std::vector<std::string>{"update_available", "update_failed stage=install_location"}))
      << "a failing setter still logs; no version is logged";
}

// The quit asks the update run to stop and removes its folder once the run
// has let go of it, not under it.
TEST(QuitStopsTheUpdate, TheRunIsAskedToStopAndItsFolderGoesAfterIt) {
  testing_support::TempDir tmp;
  shell::HeadlessShell app;
  auto managed = std::make_shared<runtime::ManagedUpdateCoordinator>();
  ASSERT_TRUE(app.manage(managed));
  // A registry of its own keeps the test away from the process-wide one that stop_for_quit uses by
  // default.
  updates::leftovers::Registry registry;
  std::string made = (tmp / ".pelorine-update-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so made holds the real folder name afterwards.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  // A run that holds its folder until it is asked to stop (or the test ends).
  std::atomic<bool> adopted = false;
  // Stays empty if the run never gets past its wait, which the last expectation tells apart from
  // false, a folder removed too early.
  std::optional<bool> folder_there_at_stop;
  std::stop_source test_over;
  std::jthread run([&, token = managed->stop.get_token(), over = test_over.get_token()] {
    // own lives until the lambda ends, so the folder check below is made while the run still holds
    // the folder.
    auto own = updates::leftovers::OwnFolder::adopt(made, registry);
    // A failure here only leaves the lambda. adopted then stays false, and the main thread's wait
    // for it reports the problem.
    ASSERT_TRUE(own.ok());
    adopted = true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The wait below watches only token, so a stop on over needs this callback to wake it and have
    // the predicate read again.
    std::stop_callback wake(over, [&] { cv.notify_all(); });
    cv.wait(lock, token, [&] { return over.stop_requested(); });
    folder_there_at_stop = std::filesystem::exists(made);
  });
  // The quit may start only after the folder is adopted; before that the registry does not know of
  // it and the test would prove nothing.
  ASSERT_TRUE(testing_support::eventually([&] { return adopted.load(); }));
  // The scaled ten seconds are an upper limit for a slow machine, not a fixed delay.
  runtime::stop_for_quit(app, registry, testing_support::scaled(std::chrono::seconds(10)));
  EXPECT_TRUE(managed->stop.stop_requested());
  EXPECT_FALSE(std::filesystem::exists(made));
  // Releases the run even if the quit failed to stop it, so that join returns and the failed
  // expectations are reported instead of a hang.
  test_over.request_stop();
  // The join must come before folder_there_at_stop is read: it is a plain variable written by the
  // other thread.
  run.join();
  EXPECT_EQ(folder_there_at_stop, std::optional<bool>(true)) << "removed before the run stopped";
}

}  // namespace

// What an update phase shows in the tray's item and writes to the log.
#include "updates/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_tray_item.hpp"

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

  testing_support::LogCapture log;
  auto item = std::make_shared<RecordingItem>();
  runtime::ShellUpdateObserver observer(item);
  observer.phase_changed(policy::Downloading{"9.9.9"});
  EXPECT_EQ(item->state(), (std::pair<std::string, bool>{"更新をダウンロード中…", false}));
  EXPECT_EQ(item->calls, (std::vector<std::string>{"text", "enabled"}));
  item->fail = true;
  observer.phase_changed(policy::Failed{UpdateFailureStage::InstallLocation});
  EXPECT_EQ(log.take(), (std::vector<std::string>{"update_available", "update_failed stage=install_location"}))
      << "a failing setter still logs; no version is logged";
}

}  // namespace

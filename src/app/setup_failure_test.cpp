// The setup hook's failure path with and without a window pair.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/update_wiring.hpp"
#include "shell/headless.hpp"
#include "support/fake_desktop.hpp"
#include "support/log_capture.hpp"
#include "windows/windows.hpp"

namespace {

using Lines = std::vector<std::string>;

TEST(SetupFailurePath, HidesAnExistingPairAndLogsOnlyWhatItAchieved) {
  struct Case {
    const char* failing;  // a hide request that fails, or none
    Lines logged;
  };
  const Case cases[] = {
      {nullptr, {"window_pair_hidden"}},
      {"overlay.hide", {}},
      {"capsule.hide", {}},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    testing_support::FakeDesktopShell app;
    // As start-up does before the tray exists; this test program is no
    // installed copy, so no update run asks for anything.
    auto updates = std::make_shared<updates::runtime::UpdateSettings>();
    updates->backend.executable = [] { return std::optional<std::filesystem::path>(); };
    app.manage(std::move(updates));
    ASSERT_TRUE(windows::initialize(app, app::update_item(app)).ok());
    log.take();
    app.log->take();
    if (c.failing) app.log->failing.insert(c.failing);
    app::run_setup_failure_path(app);
    EXPECT_EQ(log.take(), c.logged) << (c.failing ? c.failing : "no failure");
    EXPECT_EQ(app.log->take().front(), "overlay.hide");
  }
}

TEST(SetupFailurePath, WithoutWindowsNothingIsHiddenOrLogged) {
  testing_support::LogCapture log;
  shell::HeadlessShell app;
  app::run_setup_failure_path(app);
  EXPECT_EQ(log.take(), Lines{});
}

}  // namespace
